#include "platform/live_processes.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "platform/temp_file.hpp"
#include "platform/text.hpp"

namespace tamrel::live {

namespace {

std::optional<std::string> read_small(const char* path) {
    UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    auto text = read_all(fd.get());
    if (!text) return std::nullopt;
    return std::move(*text);
}

bool is_number(std::string_view name) {
    return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
}

// The fields of /proc/<pid>/stat after the command name (which may hold blanks and parentheses):
// the state first, the parent, the group, ..., the start time 20th.
struct Stat {
    char state = '?';
    pid_t group = 0;
    std::uint64_t started = 0;
};

std::optional<Stat> stat_of(std::string_view pid) {
    const std::string path = "/proc/" + std::string(pid) + "/stat";
    auto text = read_small(path.c_str());
    if (!text) return std::nullopt;
    const auto close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::vector<std::string_view> fields;
    std::string_view rest = std::string_view(*text).substr(close + 1);
    while (!rest.empty() && fields.size() < 20) {
        rest = trim_white_space(rest);
        const auto end = rest.find(' ');
        fields.push_back(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
    Stat stat;
    stat.state = fields[0][0];
    long long group = 0;
    if (std::from_chars(fields[2].data(), fields[2].data() + fields[2].size(), group).ec != std::errc() ||
        std::from_chars(fields[19].data(), fields[19].data() + fields[19].size(), stat.started).ec != std::errc())
        return std::nullopt;
    stat.group = static_cast<pid_t>(group);
    return stat;
}

std::vector<std::string> process_ids() {
    std::vector<std::string> ids;
    UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc) return ids;
    for (std::string& name : names_in(proc.get())) {
        if (is_number(name)) ids.push_back(std::move(name));
    }
    return ids;
}

}  // namespace

std::string boot_id() {
    static const std::string id = [] {
        auto text = read_small("/proc/sys/kernel/random/boot_id");
        return text ? std::string(trim_white_space(*text)) : std::string();
    }();
    return id;
}

std::optional<std::uint64_t> start_ticks(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto stat = stat_of(std::to_string(pid));
    if (!stat) return std::nullopt;
    return stat->started;
}

namespace {

struct HeldGroups {
    std::mutex lock;
    std::set<pid_t> groups;
};

HeldGroups& held_groups() {
    static HeldGroups* const shared = new HeldGroups();
    return *shared;
}

bool is_held(pid_t group) {
    HeldGroups& held = held_groups();
    std::lock_guard lock(held.lock);
    return held.groups.contains(group);
}

}  // namespace

void hold_group_running(pid_t group, bool held) {
    HeldGroups& all = held_groups();
    std::lock_guard lock(all.lock);
    if (held) {
        all.groups.insert(group);
    } else {
        all.groups.erase(group);
    }
}

bool group_running(pid_t group, std::uint64_t leader_started) {
    if (group <= 0) return false;
    if (is_held(group)) return true;
    // No process at all in the group: said by the kernel at once, without reading every process.
    if (::kill(-group, 0) != 0 && errno == ESRCH) return false;
    if (auto leader = stat_of(std::to_string(group))) {
        if (leader->started != leader_started) return false;
        if (leader->group == group && leader->state != 'Z' && leader->state != 'X') return true;
    }
    // The leader gone or a zombie, and something still in the group (perhaps only zombies, which
    // hold nothing): each process is looked at.
    for (const std::string& pid : process_ids()) {
        auto stat = stat_of(pid);
        if (stat && stat->group == group && stat->state != 'Z' && stat->state != 'X') return true;
    }
    return false;
}

namespace {

// A field "NAME:\tVALUE" of a /proc/<pid>/fdinfo/<fd> text, as a number.
std::optional<std::uint64_t> fdinfo_field(std::string_view text, std::string_view name) {
    for (std::size_t at = 0; at < text.size();) {
        const auto end = std::min(text.find('\n', at), text.size());
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (!line.starts_with(name) || line.size() <= name.size() || line[name.size()] != ':') continue;
        line = trim_white_space(line.substr(name.size() + 1));
        std::uint64_t value = 0;
        if (std::from_chars(line.data(), line.data() + line.size(), value).ec != std::errc()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

// The device of the mount `mount_id` as the process `pid` sees its mounts.
std::optional<dev_t> mount_device(const std::string& pid, std::uint64_t mount_id) {
    const std::string path = "/proc/" + pid + "/mountinfo";
    auto text = read_small(path.c_str());
    if (!text) return std::nullopt;
    const std::string id = std::to_string(mount_id) + " ";
    for (std::size_t at = 0; at < text->size();) {
        const auto end = std::min(text->find('\n', at), text->size());
        const std::string_view line = std::string_view(*text).substr(at, end - at);
        at = end + 1;
        if (!line.starts_with(id)) continue;
        // "ID PARENT MAJOR:MINOR ..."
        const auto first = line.find(' ');
        const auto second = line.find(' ', first + 1);
        const auto third = line.find(' ', second + 1);
        if (second == std::string_view::npos) return std::nullopt;
        const std::string_view numbers = line.substr(second + 1, third - second - 1);
        const auto colon = numbers.find(':');
        unsigned major = 0;
        unsigned minor = 0;
        if (colon == std::string_view::npos ||
            std::from_chars(numbers.data(), numbers.data() + colon, major).ec != std::errc() ||
            std::from_chars(numbers.data() + colon + 1, numbers.data() + numbers.size(), minor).ec != std::errc())
            return std::nullopt;
        return makedev(major, minor);
    }
    return std::nullopt;
}

}  // namespace

bool open_anywhere(dev_t device, ino_t inode) {
    for (const std::string& pid : process_ids()) {
        const std::string folder = "/proc/" + pid + "/fd";
        UniqueFd fds(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fds) continue;  // gone meanwhile, or another user's
        const std::string info_folder = "/proc/" + pid + "/fdinfo/";
        for (const std::string& fd : names_in(fds.get())) {
            // What the kernel says of the descriptor (its inode and mount) never reaches into the
            // file's own file system, so a dead network mount that another program has a file open
            // on cannot hang this; only a descriptor of the same inode is looked at further.
            const auto info = read_small((info_folder + fd).c_str());
            const auto ino = info ? fdinfo_field(*info, "ino") : std::nullopt;
            if (ino && *ino != inode) continue;
            const auto mount = info ? fdinfo_field(*info, "mnt_id") : std::nullopt;
            if (mount && mount_device(pid, *mount) == device) return true;
            // A kernel that does not say, or a mount of another device number (a subvolume's files
            // have their own): the descriptor's file itself.
            struct stat facts {};
            if (::fstatat(fds.get(), fd.c_str(), &facts, 0) == 0 && facts.st_dev == device && facts.st_ino == inode)
                return true;
        }
    }
    return false;
}

}  // namespace tamrel::live
