#include "platform/live_processes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    if (auto leader = start_ticks(group); leader && *leader != leader_started) return false;
    for (const std::string& pid : process_ids()) {
        auto stat = stat_of(pid);
        if (stat && stat->group == group && stat->state != 'Z' && stat->state != 'X') return true;
    }
    return false;
}

bool open_anywhere(dev_t device, ino_t inode) {
    for (const std::string& pid : process_ids()) {
        const std::string folder = "/proc/" + pid + "/fd";
        UniqueFd fds(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fds) continue;  // gone meanwhile, or another user's
        for (const std::string& fd : names_in(fds.get())) {
            struct stat facts {};
            if (::fstatat(fds.get(), fd.c_str(), &facts, 0) == 0 && facts.st_dev == device && facts.st_ino == inode)
                return true;
        }
    }
    return false;
}

}  // namespace tamrel::live
