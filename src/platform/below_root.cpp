#include "platform/below_root.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tamrel::below_root {

namespace fs = std::filesystem;

namespace {

// O_PATH: walking a folder needs only the right to pass through it, as resolving a path does,
// and the descriptor still serves every *at call and the "/proc/<pid>/fd" path. A link met with
// O_NOFOLLOW and O_DIRECTORY answers ENOTDIR.
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

std::unexpected<int> failure() { return std::unexpected(errno); }

// Opens with EINTR retried.
int open_at(int folder, const char* name, int flags) {
    for (;;) {
        const int fd = ::openat(folder, name, flags);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

}  // namespace

std::expected<UniqueFd, int> open_root(const fs::path& folder) {
    UniqueFd fd(open_at(AT_FDCWD, folder.c_str(), kFolderFlags));
    if (!fd) return failure();
    return fd;
}

std::expected<UniqueFd, int> open_folder(int root, const fs::path& relative) {
    if (relative.is_absolute() || relative.has_root_name()) return std::unexpected(EINVAL);
    UniqueFd current(open_at(root, ".", kFolderFlags));
    if (!current) return failure();
    for (const fs::path& component : relative) {
        const std::string& name = component.native();
        if (name.empty() || name == "." || name == "..") return std::unexpected(EINVAL);
        UniqueFd next(open_at(current.get(), name.c_str(), kFolderFlags | O_NOFOLLOW));
        if (!next) return failure();
        current = std::move(next);
    }
    return current;
}

std::expected<struct stat, int> entry_facts(int folder, const std::string& name) {
    struct stat facts {};
    if (::fstatat(folder, name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0) return failure();
    return facts;
}

std::expected<UniqueFd, int> open_regular_file(int folder, const std::string& name, int flags) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return std::unexpected(EINVAL);
    // O_PATH opens no file (no driver's open, no FIFO rendezvous) and, with O_NOFOLLOW, names a
    // link itself rather than its target.
    UniqueFd handle(open_at(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!handle) return failure();
    struct stat facts {};
    if (::fstat(handle.get(), &facts) != 0) return failure();
    if (S_ISLNK(facts.st_mode)) return std::unexpected(ELOOP);
    if (!S_ISREG(facts.st_mode)) return std::unexpected(kNotRegular);
    // Reopening through the descriptor opens the very file examined, whatever its name means now.
    const std::string self = "/proc/self/fd/" + std::to_string(handle.get());
    UniqueFd file(open_at(AT_FDCWD, self.c_str(), (flags & ~O_NOFOLLOW) | O_CLOEXEC | O_NOCTTY));
    if (!file) return failure();
    return file;
}

std::string descriptor_path(int fd) { return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd); }

}  // namespace tamrel::below_root
