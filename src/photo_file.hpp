// The checks on a photo file right before Tamrel changes it, and the backup rule: a photo's
// untouched copy is its path with "_original" appended, and counts only as a regular file.
#pragma once

#include <filesystem>

#include "error.hpp"

namespace tamrel {

namespace photo_file {

// The same path with "_original" appended (IMG_1.jpg -> IMG_1.jpg_original).
std::filesystem::path backup_path_of(const std::filesystem::path& photo);

// True when the backup path names a regular file (a symbolic link there does not count). Never fails.
bool has_backup(const std::filesystem::path& photo);

}  // namespace photo_file

// A photo file checked right before it is changed: at the check it was a regular file, not itself
// a symbolic link, and lay inside the library folder. Holds the canonical path, the one to work on.
class CheckedPhotoFile {
public:
    static Result<CheckedPhotoFile> resolve(const std::filesystem::path& library_root,
                                            const std::filesystem::path& photo);

    const std::filesystem::path& path() const { return path_; }

private:
    explicit CheckedPhotoFile(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

}  // namespace tamrel
