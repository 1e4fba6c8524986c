#include "platform/cpu_cores.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <exception>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/text.hpp"

namespace tamrel {
namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

std::optional<std::int64_t> parse_int(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The whole CPUs of a quota over a period; nullopt for "no limit" or nonsense.
std::optional<std::size_t> cpus_of(std::optional<std::int64_t> quota, std::optional<std::int64_t> period) {
    if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
    const auto cpus = *quota / *period;
    return static_cast<std::size_t>(cpus < 1 ? 1 : cpus);
}

void tighten(std::optional<std::size_t>& limit, std::optional<std::size_t> found) {
    if (found && (!limit || *found < *limit)) limit = found;
}

// One mount of a cgroup hierarchy, from /proc/self/mountinfo.
struct CgroupMount {
    std::string root;         // the hierarchy's folder that is mounted
    std::string mount_point;  // where it is mounted
};

// Octal escapes (\040 for a blank) in mountinfo paths.
std::string unescape_mount_path(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            int value = 0;
            bool octal = true;
            for (std::size_t k = 1; k <= 3; ++k) {
                if (text[i + k] < '0' || text[i + k] > '7') {
                    octal = false;
                    break;
                }
                value = value * 8 + (text[i + k] - '0');
            }
            if (octal) {
                out.push_back(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

// Finds the mount of the cgroup2 hierarchy (v1 false) or of the v1 hierarchy with the "cpu"
// controller (v1 true).
std::optional<CgroupMount> find_mount(std::string_view mountinfo, bool v1) {
    for (auto line : split(mountinfo, '\n')) {
        const auto dash = line.find(" - ");
        if (dash == std::string_view::npos) continue;
        const auto before = split(line.substr(0, dash), ' ');
        const auto after = split(line.substr(dash + 3), ' ');
        if (before.size() < 5 || after.size() < 3) continue;
        if (!v1 && after[0] == "cgroup2") return CgroupMount{unescape_mount_path(before[3]), unescape_mount_path(before[4])};
        if (v1 && after[0] == "cgroup") {
            for (auto option : split(after[2], ','))
                if (option == "cpu")
                    return CgroupMount{unescape_mount_path(before[3]), unescape_mount_path(before[4])};
        }
    }
    return std::nullopt;
}

// The folders from the process's own cgroup up to the mount point, the process's first.
std::vector<std::string> cgroup_folders(const CgroupMount& mount, std::string_view cgroup_path) {
    std::string relative(cgroup_path);
    // The mounted folder may itself be below the hierarchy's root (in a container it often is).
    if (mount.root != "/") {
        if (relative.compare(0, mount.root.size(), mount.root) != 0) return {};
        relative.erase(0, mount.root.size());
    }
    std::vector<std::string> folders;
    while (true) {
        while (!relative.empty() && relative.back() == '/') relative.pop_back();
        folders.push_back(mount.mount_point + relative);
        if (relative.empty()) return folders;
        relative.erase(relative.rfind('/'));
    }
}

}  // namespace

std::optional<std::size_t> cgroup_cpu_limit(const ReadSmallFile& read) {
    const auto membership = read("/proc/self/cgroup");
    const auto mountinfo = read("/proc/self/mountinfo");
    if (!membership || !mountinfo) return std::nullopt;

    std::optional<std::size_t> limit;
    for (auto line : split(*membership, '\n')) {
        // "hierarchy-id:controllers:path"; the path may itself hold colons.
        const auto first = line.find(':');
        if (first == std::string_view::npos) continue;
        const auto second = line.find(':', first + 1);
        if (second == std::string_view::npos) continue;
        const auto controllers = line.substr(first + 1, second - first - 1);
        const auto path = line.substr(second + 1);
        if (line.substr(0, first) == "0" && controllers.empty()) {
            const auto mount = find_mount(*mountinfo, false);
            if (!mount) continue;
            for (const auto& folder : cgroup_folders(*mount, path)) {
                const auto max = read(folder + "/cpu.max");
                if (!max) continue;
                const auto fields = split(*max, ' ');
                if (fields.size() < 2 || fields[0] == "max") continue;
                tighten(limit, cpus_of(parse_int(fields[0]), parse_int(fields[1])));
            }
        } else {
            bool has_cpu = false;
            for (auto controller : split(controllers, ','))
                if (controller == "cpu") has_cpu = true;
            if (!has_cpu) continue;
            const auto mount = find_mount(*mountinfo, true);
            if (!mount) continue;
            for (const auto& folder : cgroup_folders(*mount, path)) {
                const auto quota = read(folder + "/cpu.cfs_quota_us");
                const auto period = read(folder + "/cpu.cfs_period_us");
                if (!quota || !period) continue;
                tighten(limit, cpus_of(parse_int(*quota), parse_int(*period)));
            }
        }
    }
    return limit;
}

Result<std::size_t> available_cores() {
    // The set must be large enough for the kernel's CPU count; grow it until the call fits.
    std::size_t cores = 0;
    for (int capacity = 1024;; capacity *= 2) {
        cpu_set_t* set = CPU_ALLOC(capacity);
        if (!set) return fail(AppError::internal("Could not count the CPU cores", io_error_text(ENOMEM)));
        const std::size_t size = CPU_ALLOC_SIZE(capacity);
        CPU_ZERO_S(size, set);
        const int rc = sched_getaffinity(0, size, set);
        const int error = errno;
        if (rc == 0) cores = static_cast<std::size_t>(CPU_COUNT_S(size, set));
        CPU_FREE(set);
        if (rc == 0) break;
        if (error != EINVAL || capacity >= (1 << 20))
            return fail(AppError::internal("Could not count the CPU cores", io_error_text(error)));
    }
    if (cores == 0) cores = 1;

    const auto limit = cgroup_cpu_limit([](const std::string& path) -> std::optional<std::string> {
        std::ifstream file(path);
        if (!file) return std::nullopt;
        std::stringstream content;
        content << file.rdbuf();
        if (file.bad()) return std::nullopt;
        return content.str();
    });
    if (limit && *limit < cores) cores = *limit;
    return cores;
}

void for_each_on_cores(std::size_t count, std::size_t per_thread, const std::function<void(std::size_t)>& work) {
    const std::size_t threads = std::min<std::size_t>(available_cores().value_or(1), count / std::max<std::size_t>(per_thread, 1));
    if (threads <= 1) {
        for (std::size_t i = 0; i < count; ++i) work(i);
        return;
    }
    // Indices are handed out a few at a time rather than in one share per thread: on a busy
    // machine a thread may stall, and the others then take over its part instead of waiting.
    const std::size_t block = std::clamp<std::size_t>(count / (threads * 8), 1, 64);
    std::atomic<std::size_t> next{0};
    // The first exception of any thread ends the handing out and is thrown again in the caller,
    // as it would be had the work run on the calling thread alone; escaping a worker thread it
    // would end the process.
    std::mutex failure_lock;
    std::exception_ptr failure;
    const auto take_blocks = [&] {
        try {
            for (;;) {
                const std::size_t start = next.fetch_add(block, std::memory_order_relaxed);
                if (start >= count) return;
                for (std::size_t i = start; i < std::min(count, start + block); ++i) work(i);
            }
        } catch (...) {
            next.store(count, std::memory_order_relaxed);
            std::lock_guard lock(failure_lock);
            if (!failure) failure = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> workers;
        workers.reserve(threads - 1);
        for (std::size_t t = 1; t < threads; ++t) {
            try {
                workers.emplace_back(take_blocks);
            } catch (const std::system_error&) {
                break;  // the threads that did start, and this one, share the work
            }
        }
        take_blocks();
    }
    if (failure) std::rethrow_exception(failure);
}

void lower_this_threads_priority(int steps) {
    const auto thread = static_cast<id_t>(::gettid());
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, thread);
    // Failure leaves the thread as it was: it only runs at its usual priority.
    if (now == -1 && errno != 0) return;
    (void)::setpriority(PRIO_PROCESS, thread, std::min(now + steps, 19));
}

}  // namespace tamrel
