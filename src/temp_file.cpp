/*
 * Makes temporary files and folders with random six-character names, removes them when their
 * owners go away, and turns errno values into messages and app errors. TempFile::create opens a
 * name that must not exist yet; write and sync then fill it, and persist renames it onto a target,
 * after which the destructor no longer unlinks anything. TempFolder::create makes a folder under
 * TMPDIR or /tmp that only its owner may enter, and removes it whole on destruction or remove.
 * flush_folder syncs a folder's own entry list.
 */
#include "temp_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "fatal.hpp"
#include "text.hpp"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// Enough attempts that only a folder full of our own names, or an attacker, exhausts them.
constexpr int kNameAttempts = 1000;

}  // namespace

SystemFailure SystemFailure::of(int error_number) { return SystemFailure{error_number, io_error_text(error_number)}; }

SystemFailure SystemFailure::at_path(int error_number, const fs::path& path) {
    return SystemFailure{error_number, io_error_text(error_number) + " at path " + quoted_path(path)};
}

// Builds a message of the form: context "shown path": error text. The shown path is also stored in
// the error by itself, and the error kind follows from the errno.
AppError SystemFailure::to_app_error(std::string_view context, const fs::path& path) const {
    std::string shown = lossy_path(path);
    std::string message(context);
    message += " \"";
    message += shown;
    message += "\": ";
    message += text;
    return AppError{error_kind_of_errno(error_number), std::move(message), std::move(shown)};
}

// Draws 16 bytes at a time, so a short read or many rejected bytes simply loops again. Any failure
// of the random source other than an interrupt ends the program. With 62 characters over 6 places
// there are about 5.7e10 names.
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

// O_EXCL makes the open fail when the name exists, so a clash is retried with a fresh name, while
// any other error stops at once. After 1000 clashes the error is EEXIST at the last name tried.
// The new file is readable and writable by its owner only.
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

// The moved-from object is left with an empty path, so its discard unlinks nothing.
TempFile::TempFile(TempFile&& other) noexcept : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, {})) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        // Any file this object still owns is closed and unlinked before it takes over the other's.
        discard();
        fd_ = std::move(other.fd_);
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

TempFile::~TempFile() { discard(); }

void TempFile::discard() noexcept {
    fd_.reset();
    // An empty path means the file was persisted or moved away, so nothing is removed.
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

std::expected<void, SystemFailure> TempFile::write(std::string_view bytes) {
    if (auto written = write_all(fd_.get(), bytes); !written) return std::unexpected(SystemFailure::at_path(written.error(), path_));
    return {};
}

std::expected<void, SystemFailure> TempFile::sync() {
    // An fsync interrupted by a signal is retried; any other error is returned.
    while (::fsync(fd_.get()) != 0) {
        if (errno != EINTR) return std::unexpected(SystemFailure::of(errno));
    }
    return {};
}

std::expected<void, SystemFailure> TempFile::persist(const fs::path& target) {
    // On failure the path is kept, so the destructor still removes the temporary file; on success
    // it is cleared, so the renamed file survives.
    if (::rename(path_.c_str(), target.c_str()) != 0) return std::unexpected(SystemFailure::of(errno));
    path_.clear();
    fd_.reset();
    return {};
}

fs::path system_temp_folder() {
    const char* tmpdir = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    if (tmpdir && *tmpdir) return fs::path(tmpdir);
    return fs::path("/tmp");
}

Result<TempFolder> TempFolder::create(std::string_view prefix) {
    const fs::path parent = system_temp_folder();
    fs::path path;
    // Starts at EEXIST so that using up every attempt reports a clash; it becomes 0 only when
    // mkdir succeeds.
    int error_number = EEXIST;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        path = parent / (std::string(prefix) + random_name_part());
        if (::mkdir(path.c_str(), 0700) == 0) {
            error_number = 0;
            break;
        }
        error_number = errno;
        if (error_number != EEXIST) break;
    }
    if (error_number != 0) return fail(AppError::from_io("Could not make a temporary folder in", parent, error_number));

    TempFolder folder(path);
    const std::string shown = lossy_path(path);
    if (shown.find('%') != std::string::npos) {
        (void)folder.remove();
        return fail(AppError::io("The temporary folder \"" + shown +
                                     "\" holds a %, which ExifTool reads as a file name code; set TMPDIR to a folder "
                                     "without %",
                                 path));
    }
    return folder;
}

TempFolder::~TempFolder() {
    if (!path_.empty()) {
        // Errors from removal are ignored here; remove is the call that reports them.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
}

std::expected<void, SystemFailure> TempFolder::remove() {
    if (path_.empty()) return {};
    std::error_code error;
    fs::remove_all(path_, error);
    // On failure the path is kept, so the destructor tries once more.
    if (error) return std::unexpected(SystemFailure::of(error.value()));
    path_.clear();
    return {};
}

std::expected<void, SystemFailure> flush_folder(const fs::path& folder) {
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(SystemFailure::of(errno));
    while (::fsync(fd.get()) != 0) {
        if (errno == EINTR) continue;
        // File systems that cannot sync a folder answer EINVAL or ENOTSUP, and these count as
        // success.
        if (errno == EINVAL || errno == ENOTSUP) return {};
        return std::unexpected(SystemFailure::of(errno));
    }
    return {};
}

}  // namespace tamrel
