// What the running system says about its processes, read from /proc: whether a process group is
// still at work and whether any process holds a given file open. Used to tell what a run that was
// killed left behind from what a live program is still using.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace tamrel::live {

// The kernel's id of this boot; empty when it cannot be read. Process ids and device numbers are
// only comparable between two moments of the same boot.
std::string boot_id();

// When the process started, in clock ticks since boot; nullopt when there is no such process.
std::optional<std::uint64_t> start_ticks(pid_t pid);

// Whether a process of the group `group` still runs (a zombie holds nothing and does not count),
// where the group's leader, when it is still there, started at `leader_started`. A leader with
// another start time means the id now names another process, and no member of the old group can
// be left (the kernel keeps a group's id while any member lives).
bool group_running(pid_t group, std::uint64_t leader_started);

// Tests imitate a process that no kill ends for a while (one stuck in the kernel on a dead
// network mount): while held, `group_running` answers true for the group whatever the system says.
void hold_group_running(pid_t group, bool held);

// Whether a process that this one may look at (every process of this user; every process for
// root) has the file `device`/`inode` open, this process included.
bool open_anywhere(dev_t device, ino_t inode);

}  // namespace tamrel::live
