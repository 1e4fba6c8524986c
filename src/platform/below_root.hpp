// Opening what lies below a folder one path component at a time, never following a link on the
// way. A folder swapped for a link while Tamrel works on it then fails the walk instead of leading
// it somewhere else, and the descriptor it answers keeps naming the folder that was walked
// whatever later happens to its path.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <string>

#include "platform/process.hpp"

namespace tamrel::below_root {

// The error number answered for an entry that exists but is not a regular file (a folder, a FIFO,
// a device). A link is ELOOP.
inline constexpr int kNotRegular = -1;

// Opens a folder the ordinary way, links followed: the folder the user picked is taken as they
// named it; only what lies below it is walked without links.
std::expected<UniqueFd, int> open_root(const std::filesystem::path& folder);

// Opens the folder `relative` below the open folder `root`, each component with O_NOFOLLOW, so a
// link anywhere on the way answers ENOTDIR (or ELOOP). Folders are opened O_PATH: good for *at
// calls and descriptor paths, not for reading or flushing. An empty relative path opens `root` again.
// A relative path that is absolute or holds ".", ".." or an empty component answers EINVAL:
// those could climb out of `root` without any link.
std::expected<UniqueFd, int> open_folder(int root, const std::filesystem::path& relative);

// The facts of the entry `name` in the open folder, without following a link.
std::expected<struct stat, int> entry_facts(int folder, const std::string& name);

// Opens the regular file `name` in the open folder with `flags` (O_CLOEXEC and O_NOCTTY are
// added). Its type is told before it is opened for real, through a descriptor that opens nothing
// (O_PATH), so a FIFO or a device is never opened, and the file opened is that same one. A link
// answers ELOOP, anything else that is not a regular file kNotRegular.
std::expected<UniqueFd, int> open_regular_file(int folder, const std::string& name, int flags);

// The path through which another process of this user reaches the open folder `fd`:
// "/proc/<this process's id>/fd/<fd>". Any path below it resolves inside that very folder.
std::string descriptor_path(int fd);

}  // namespace tamrel::below_root
