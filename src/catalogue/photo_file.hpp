// The checks on a photo file right before Tamrel changes it, and the backup rule: a photo's
// untouched copy is its path with "_original" appended, and counts only as a regular file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/process.hpp"

namespace tamrel {

namespace photo_file {

inline constexpr std::string_view kBackupSuffix = "_original";

// The same path with "_original" appended (IMG_1.jpg -> IMG_1.jpg_original).
std::filesystem::path backup_path_of(const std::filesystem::path& photo);

// True when the backup path names a regular file (a symbolic link there does not count). Never fails.
bool has_backup(const std::filesystem::path& photo);

}  // namespace photo_file

// The library folder of one job, opened once by its path (a link there followed, as the user
// named it): every photo of the job is reached from it, so a library folder, or a folder above
// it, swapped for a link during the job cannot send the rest of the job elsewhere. Between jobs
// the library is its path.
class LibraryFolder {
public:
    // Fails with "Could not open the library folder" and the path.
    static Result<LibraryFolder> open(const std::filesystem::path& root);

    const std::filesystem::path& path() const { return path_; }
    int fd() const { return fd_.get(); }

private:
    LibraryFolder(std::filesystem::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    std::filesystem::path path_;
    UniqueFd fd_;
};

// A photo file checked right before it is changed: at the check it was a regular file, not itself
// a symbolic link, and lay inside the library folder. It holds the photo's folder open, reached
// from the library folder without following any link, for as long as it lives: every file
// operation on the photo goes through that folder, so swapping a folder on its way for a link
// after the check changes nothing of what is touched.
class CheckedPhotoFile {
public:
    // The photo `relative` ("/"-separated, as the index keeps it) below the open library folder.
    static Result<CheckedPhotoFile> resolve(const LibraryFolder& library, std::string_view relative);
    // The same with the library folder opened for this one photo, and the photo given by its path.
    static Result<CheckedPhotoFile> resolve(const std::filesystem::path& library_root,
                                            const std::filesystem::path& photo);

    // The photo's path as the library names it (the library's path and the photo's below it):
    // what messages, reports and stored readings show. Never opened by that path.
    const std::filesystem::path& path() const { return path_; }
    // The held folder and the photo's name in it, for *at calls.
    int folder() const { return folder_.get(); }
    const std::string& name() const { return name_; }
    // The held folder as another process of this user reaches it ("/proc/<pid>/fd/<n>"), and the
    // photo below it: what ExifTool is given.
    std::string access_folder() const;
    std::string access_path() const { return access_folder() + "/" + name_; }
    // `text` with the access folder put back as the photo's real folder, for ExifTool's messages
    // and answers about the access path.
    std::string shown(std::string text) const;
    // The library folder's path, and the held folder's path below it as it was walked (no link
    // on it): how a later run finds the folder again.
    const std::filesystem::path& library_root() const { return root_; }
    const std::filesystem::path& folder_below() const { return below_; }

private:
    // The photo `name` in `folder_below` (a path below the open library folder), named `path`.
    static Result<CheckedPhotoFile> checked_in(const LibraryFolder& library, const std::filesystem::path& folder_below,
                                               std::string name, std::filesystem::path path);
    CheckedPhotoFile(std::filesystem::path path, UniqueFd folder, std::string name, std::filesystem::path root,
                     std::filesystem::path below)
        : path_(std::move(path)), folder_(std::move(folder)), name_(std::move(name)), root_(std::move(root)),
          below_(std::move(below)) {}
    std::filesystem::path path_;
    UniqueFd folder_;
    std::string name_;
    std::filesystem::path root_;
    std::filesystem::path below_;
};

}  // namespace tamrel
