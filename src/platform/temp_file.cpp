/*
 * Makes temporary files and folders under random names with exclusive creation, then either
 * renames a file into place or deletes it on drop, and clears away temporary folders that dead
 * runs left behind. A TempFile holds its open descriptor, its path and, when made in an open
 * folder, its own duplicate of that folder's descriptor, so deleting and renaming go through the
 * folder it was created in. Persisting clears the path, so `discard`, run by the destructor and by
 * move assignment, then deletes nothing. A TempFolder keeps an flock on its folder while it lives,
 * and `sweep_temp_folders` removes only folders whose lock it can take, so that lock is how runs
 * tell each other a folder is in use.
 */
#include "platform/temp_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/fatal.hpp"
#include "platform/text.hpp"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// Enough attempts that only a folder full of our own names, or an attacker, exhausts them.
constexpr int kNameAttempts = 1000;

// Two stats name the same object only when both device and inode match; used to check that a name
// still leads to the folder that was opened.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

struct DirClose {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

// Only EINTR is retried; EWOULDBLOCK means another open description holds the lock, and any other
// errno is answered as Unsupported rather than as a failure.
Locked try_lock(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        return errno == EWOULDBLOCK ? Locked::HeldElsewhere : Locked::Unsupported;
    }
    return Locked::Yes;
}

// The listing works on a duplicate because closedir closes the descriptor fdopendir took over, and
// the caller's fd must stay open. A failure to duplicate or to open answers an empty list, so an
// unreadable folder reads as an empty one; rewinddir starts at the first entry even if the shared
// offset was moved before.
std::vector<std::string> names_in(int fd) {
    std::vector<std::string> names;
    const int listing_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (listing_fd < 0) return names;
    std::unique_ptr<DIR, DirClose> listing(::fdopendir(listing_fd));
    // fdopendir took no ownership when it failed, so the duplicate is closed by hand.
    if (!listing) {
        ::close(listing_fd);
        return names;
    }
    ::rewinddir(listing.get());
    while (const dirent* entry = ::readdir(listing.get())) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    return names;
}

namespace {

// Removes the folder `name` in `parent` if it is a folder of this user whose lock it can take.
void sweep_one(int parent, const std::string& name) {
    // O_NOFOLLOW: a link named like a value folder is not followed to whatever it points at.
    UniqueFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    // A name that is gone, a link or not a folder fails the open and is left alone.
    if (!folder) return;
    struct stat facts {};
    // The checks are made on the opened folder itself, so they describe exactly what will be
    // emptied; only folders owned by the effective user go on.
    if (::fstat(folder.get(), &facts) != 0 || !S_ISDIR(facts.st_mode) || facts.st_uid != ::geteuid()) return;
    // A folder on a file system without locks cannot be told from one in use: it stays.
    if (try_lock(folder.get()) != Locked::Yes) return;
    // Under the lock, through the opened folder: entries are unlinked, never followed. A folder
    // inside (not something Tamrel makes) keeps the folder in place.
    for (const auto& entry : names_in(folder.get())) (void)::unlinkat(folder.get(), entry.c_str(), 0);
    // The name is looked up again without following links, and rmdir is asked only while it is
    // still the emptied folder; rmdir fails if anything remains inside, which leaves the folder.
    struct stat now {};
    if (::fstatat(parent, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, facts))
        (void)::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

}  // namespace

SystemFailure SystemFailure::of(int error_number) { return SystemFailure{error_number, io_error_text(error_number)}; }

SystemFailure SystemFailure::at_path(int error_number, const fs::path& path) {
    return SystemFailure{error_number, io_error_text(error_number) + " at path " + quoted_path(path)};
}

// With context "Could not write", path /a/b and text "No space left" the message is: Could not
// write "/a/b": No space left. The path is shown as lossy UTF-8 and also kept on its own in the
// AppError.
AppError SystemFailure::to_app_error(std::string_view context, const fs::path& path) const {
    std::string shown = lossy_path(path);
    std::string message(context);
    message += " \"";
    message += shown;
    message += "\": ";
    message += text;
    return AppError{error_kind_of_errno(error_number), std::move(message), std::move(shown)};
}

// getrandom may answer fewer than 16 bytes, and bytes from 248 up are dropped, so the loop draws
// again until six characters are kept; a failure other than an interrupted call is fatal.
std::string random_name_part() {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    while (out.size() < 6) {
        unsigned char bytes[16];
        ssize_t got = ::getrandom(bytes, sizeof bytes, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            fatal("the system's random source answers");
        }
        for (ssize_t i = 0; i < got && out.size() < 6; ++i) {
            // 248 is the largest multiple of 62 below 256: rejecting the rest keeps the draw uniform.
            if (bytes[i] < 248) out += alphabet[bytes[i] % alphabet.size()];
        }
    }
    return out;
}

// O_EXCL makes a taken name answer EEXIST, which only moves on to a new name; any other error ends
// at once, naming the path. After kNameAttempts collisions the answer is EEXIST with the last name
// tried.
std::expected<TempFile, SystemFailure> TempFile::create(const fs::path& folder, std::string_view prefix) {
    fs::path path;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        path = folder / (std::string(prefix) + random_name_part());
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) return TempFile(UniqueFd(fd), path);
        if (errno != EEXIST) return std::unexpected(SystemFailure::at_path(errno, path));
    }
    return std::unexpected(SystemFailure::at_path(EEXIST, path));
}

// The folder descriptor is duplicated so the file owns a copy that stays valid after the caller
// closes its own; `folder` serves only for messages and for the file name.
std::expected<TempFile, SystemFailure> TempFile::create_in(int folder_fd, const fs::path& folder, std::string_view prefix) {
    UniqueFd held(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
    if (!held) return std::unexpected(SystemFailure::of(errno));
    fs::path path;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        const std::string name = std::string(prefix) + random_name_part();
        path = folder / name;
        int fd = ::openat(held.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) return TempFile(UniqueFd(fd), path, std::move(held));
        if (errno != EEXIST) return std::unexpected(SystemFailure::at_path(errno, path));
    }
    return std::unexpected(SystemFailure::at_path(EEXIST, path));
}

// One try, no new name: a taken name fails with EEXIST.
std::expected<TempFile, SystemFailure> TempFile::create_named_in(int folder_fd, const fs::path& folder,
                                                                 const std::string& name) {
    UniqueFd held(::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0));
    if (!held) return std::unexpected(SystemFailure::of(errno));
    const fs::path path = folder / name;
    int fd = ::openat(held.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(SystemFailure::at_path(errno, path));
    return TempFile(UniqueFd(fd), path, std::move(held));
}

// The exchange leaves the moved-from path empty, so its destructor deletes nothing.
TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, {})), folder_(std::move(other.folder_)) {}

// The file held here is deleted before the other's is taken; the self check keeps it from deleting
// its own file.
TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        discard();
        fd_ = std::move(other.fd_);
        path_ = std::exchange(other.path_, {});
        folder_ = std::move(other.folder_);
    }
    return *this;
}

TempFile::~TempFile() { discard(); }

// The descriptor is closed before the name is unlinked, relative to the folder descriptor when
// there is one, else by full path. Errors are ignored, and the cleared path makes a second call do
// nothing.
void TempFile::discard() noexcept {
    fd_.reset();
    if (!path_.empty()) {
        if (folder_) {
            ::unlinkat(folder_.get(), path_.filename().c_str(), 0);
        } else {
            ::unlink(path_.c_str());
        }
    }
    path_.clear();
    folder_.reset();
}

std::expected<void, SystemFailure> TempFile::write(std::string_view bytes) {
    if (auto written = write_all(fd_.get(), bytes); !written) return std::unexpected(SystemFailure::at_path(written.error(), path_));
    return {};
}

// fsync is retried only when interrupted.
std::expected<void, SystemFailure> TempFile::sync() {
    while (::fsync(fd_.get()) != 0) {
        if (errno != EINTR) return std::unexpected(SystemFailure::of(errno));
    }
    return {};
}

// On failure the path stays, so a drop still deletes the file; on success the cleared path keeps
// `discard` from unlinking anything. The folder descriptor is kept until drop.
std::expected<void, SystemFailure> TempFile::persist(const fs::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0) return std::unexpected(SystemFailure::of(errno));
    path_.clear();
    fd_.reset();
    return {};
}

// Both names are taken relative to the one folder descriptor, and only the file name of the path
// is used; a file made by path has no descriptor, which is fatal here.
std::expected<void, SystemFailure> TempFile::persist_as(const std::string& name) {
    if (!folder_) fatal("a temporary file made by its path is persisted by its name");
    if (::renameat(folder_.get(), path_.filename().c_str(), folder_.get(), name.c_str()) != 0)
        return std::unexpected(SystemFailure::of(errno));
    path_.clear();
    fd_.reset();
    folder_.reset();
    return {};
}

fs::path system_temp_folder() {
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir && *tmpdir) return fs::path(tmpdir);
    return fs::path("/tmp");
}

// error_number starts at EEXIST so that running out of names reports EEXIST; it is 0 only after
// the checks below pass. Each new try closes the previous descriptor through `reset`.
Result<TempFolder> TempFolder::create(std::string_view prefix) {
    const fs::path parent = system_temp_folder();
    fs::path path;
    UniqueFd lock;
    int error_number = EEXIST;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        path = parent / (std::string(prefix) + random_name_part());
        if (::mkdir(path.c_str(), 0700) != 0) {
            error_number = errno;
            if (error_number != EEXIST) break;
            continue;
        }
        // Until the lock is taken, another run's sweep may take the new folder for a stale one
        // and remove it: a folder that is no longer the one made here is given up for a new name.
        lock.reset(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // ENOENT means the folder vanished between mkdir and open (a sweep removed it), so a new
        // name is tried; any other open failure removes the folder just made and stops.
        if (!lock) {
            error_number = errno;
            if (error_number != ENOENT) {
                (void)::rmdir(path.c_str());
                break;
            }
            continue;
        }
        // An Unsupported answer is accepted: the folder is then used without a lock.
        if (try_lock(lock.get()) == Locked::HeldElsewhere) continue;  // the sweep removes it
        struct stat opened {}, named {};
        // If the name no longer leads to the opened folder, it was removed and its name reused, so
        // a new name is tried.
        if (::fstat(lock.get(), &opened) != 0 || ::lstat(path.c_str(), &named) != 0 || !same_file(opened, named)) {
            continue;
        }
        error_number = 0;
        break;
    }
    if (error_number != 0) return fail(AppError::from_io("Could not make a temporary folder in", parent, error_number));

    TempFolder folder(path, std::move(lock));
    const std::string shown = lossy_path(path);
    // A path with '%' is removed again and refused, for the reason the message gives.
    if (shown.find('%') != std::string::npos) {
        (void)folder.remove();
        return fail(AppError::io("The temporary folder \"" + shown +
                                     "\" holds a %, which ExifTool reads as a file name code; set TMPDIR to a folder "
                                     "without %",
                                 path));
    }
    return folder;
}

// remove_all errors are ignored here; a moved-from folder has an empty path and removes nothing.
TempFolder::~TempFolder() {
    // The lock is let go only after the folder is gone (the member is closed after this body).
    if (!path_.empty()) {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
}

// On failure the path and lock are kept, so the destructor tries once more.
std::expected<void, SystemFailure> TempFolder::remove() {
    if (path_.empty()) return {};
    std::error_code error;
    fs::remove_all(path_, error);
    if (error) return std::unexpected(SystemFailure::of(error.value()));
    path_.clear();
    lock_.reset();
    return {};
}

// Names are matched by prefix only; `sweep_one` makes every other check. A parent that cannot be
// opened means nothing is swept.
void sweep_temp_folders(std::string_view prefix) {
    UniqueFd parent(::open(system_temp_folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return;
    for (const auto& name : names_in(parent.get())) {
        if (name.starts_with(prefix)) sweep_one(parent.get(), name);
    }
}

namespace {

// The descriptor is taken by value and closed on return. An invalid one means its open failed, and
// errno still holds the reason, so this test must come first.
std::expected<void, SystemFailure> flush_open_folder(UniqueFd fd) {
    if (!fd) return std::unexpected(SystemFailure::of(errno));
    while (::fsync(fd.get()) != 0) {
        if (errno == EINTR) continue;
        if (errno == EINVAL || errno == ENOTSUP) return {};
        return std::unexpected(SystemFailure::of(errno));
    }
    return {};
}

}  // namespace

std::expected<void, SystemFailure> flush_folder(const fs::path& folder) {
    return flush_open_folder(UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
}

// Reopening "." gives a descriptor opened for reading that fsync can use, whatever kind the given
// descriptor is.
std::expected<void, SystemFailure> flush_folder(int folder_fd) {
    return flush_open_folder(UniqueFd(::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
}

}  // namespace tamrel
