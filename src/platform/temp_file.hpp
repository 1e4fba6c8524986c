// Temporary files that become their target by a rename, and temporary folders that remove
// themselves: the way Tamrel writes files that must never be seen half-written.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/process.hpp"

namespace tamrel {

// A failed system call of this module: its error number and the text to show for it. The text of
// creating and writing a temporary file names that file (" at path " and the path quoted with
// escapes), because the caller's message names only the folder or the target.
struct SystemFailure {
    int error_number = 0;
    std::string text;

    static SystemFailure of(int error_number);
    static SystemFailure at_path(int error_number, const std::filesystem::path& path);

    // context, a blank, the path between double quotes, ": " and the text; kind from the error.
    AppError to_app_error(std::string_view context, const std::filesystem::path& path) const;
};

// Six characters from [A-Za-z0-9], drawn from the system's random source.
std::string random_name_part();

// A new file "<folder>/<prefix>XXXXXX", created exclusively with mode 0600. Until `persist`
// succeeds, dropping it closes and deletes the file.
class TempFile {
public:
    static std::expected<TempFile, SystemFailure> create(const std::filesystem::path& folder, std::string_view prefix);
    // The same in an open folder, reached through its descriptor and never through a path again
    // (the file is deleted from that folder too); `folder` is its path for messages.
    static std::expected<TempFile, SystemFailure> create_in(int folder_fd, const std::filesystem::path& folder,
                                                            std::string_view prefix);
    // The same with the whole name given (EEXIST when it is taken): for a name that must be known
    // before the file exists.
    static std::expected<TempFile, SystemFailure> create_named_in(int folder_fd, const std::filesystem::path& folder,
                                                                  const std::string& name);

    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    const std::filesystem::path& path() const { return path_; }
    int fd() const { return fd_.get(); }

    // Writes all the bytes at the current position.
    std::expected<void, SystemFailure> write(std::string_view bytes);
    // A full file sync.
    std::expected<void, SystemFailure> sync();
    // Renames the file over `target`, replacing it, and closes it; afterwards nothing is deleted
    // on drop. On failure the file is still there (and still deleted on drop).
    std::expected<void, SystemFailure> persist(const std::filesystem::path& target);
    // For a file made by `create_in`: renames it over `name` in the same folder.
    std::expected<void, SystemFailure> persist_as(const std::string& name);

private:
    TempFile(UniqueFd fd, std::filesystem::path path, UniqueFd folder = {})
        : fd_(std::move(fd)), path_(std::move(path)), folder_(std::move(folder)) {}
    void discard() noexcept;

    UniqueFd fd_;
    std::filesystem::path path_;  // empty once persisted or moved from
    UniqueFd folder_;             // the folder of `create_in`, else none: the path is used
};

// The system's temporary folder: TMPDIR when it is set and not empty, else "/tmp".
std::filesystem::path system_temp_folder();

// A new folder "<system temporary folder>/<prefix>XXXXXX" with mode 0700, removed with its content
// when dropped (unless `remove` already did). It holds a lock on the folder (flock) for as long as
// it lives, which tells `sweep_temp_folders` of another run that the folder is in use; a run that
// is killed loses the lock with its process.
class TempFolder {
public:
    // Failures: "Could not make a temporary folder in" the system's temporary folder; and a folder
    // whose path holds "%" is refused (ExifTool reads "%" in a file name as a code), kind io.
    static Result<TempFolder> create(std::string_view prefix);

    TempFolder(TempFolder&& other) noexcept : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}
    TempFolder& operator=(TempFolder&&) = delete;
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder();

    const std::filesystem::path& path() const { return path_; }

    // Removes the folder with its content now; answers the system's error on failure.
    std::expected<void, SystemFailure> remove();

private:
    TempFolder(std::filesystem::path path, UniqueFd lock) : path_(std::move(path)), lock_(std::move(lock)) {}
    std::filesystem::path path_;
    UniqueFd lock_;  // the folder, opened and locked; closed only after the folder is removed
};

// Removes this user's folders "<system temporary folder>/<prefix>*" whose lock no process holds:
// those that a run which was killed left behind. It never follows a link and never touches another
// user's folder or one that a running process is using; what it cannot remove stays for later.
void sweep_temp_folders(std::string_view prefix);

// Takes the exclusive lock (flock) of an open file or folder without waiting. A file system
// without such locks answers that it has none; the caller decides what that means for it.
enum class Locked { Yes, HeldElsewhere, Unsupported };
Locked try_lock(int fd);

// The names in the folder open at `fd` (without "." and ".."); the descriptor stays open.
std::vector<std::string> names_in(int fd);

// Flushes a folder's entries (a rename or a new file in it) to disk. File systems that cannot
// flush a folder (they answer EINVAL or ENOTSUP) count as done: there is nothing more to ask of them.
std::expected<void, SystemFailure> flush_folder(const std::filesystem::path& folder);
// The same for an open folder (an O_PATH descriptor will do).
std::expected<void, SystemFailure> flush_folder(int folder_fd);

}  // namespace tamrel
