/*
 * Keeps JPEG thumbnails as files under the store's root, one folder per library and one file per
 * photo and version. `store` writes the bytes to a temporary file in the library's folder, syncs
 * it, then persists it under the final name. `remove` and `remove_library` delete one file or a
 * whole library's folder, and treat one that is already gone as removed.
 */
#include "catalogue/thumbnail_store.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/temp_file.hpp"

namespace tamrel {

namespace fs = std::filesystem;

// The library id in decimal names the folder, so two libraries never share thumbnails.
fs::path ThumbnailStore::folder(std::int64_t library_id) const { return root_ / std::to_string(library_id); }

// For example, library 3, photo 42 and version 7 give "<root>/3/42-7.jpg"; a new version gets a
// new name.
fs::path ThumbnailStore::path(std::int64_t library_id, std::int64_t photo_id, std::uint32_t version) const {
    return folder(library_id) / (std::to_string(photo_id) + "-" + std::to_string(version) + ".jpg");
}

Result<void> ThumbnailStore::store(std::int64_t library_id, std::int64_t photo_id, std::uint32_t version,
                                   std::string_view jpeg) const {
    const fs::path library_folder = folder(library_id);
    std::error_code made;
    // A folder that already exists raises no error here.
    fs::create_directories(library_folder, made);
    if (made) return fail(AppError::from_io("Could not make the thumbnail folder", library_folder, made.value()));

    auto file = TempFile::create(library_folder, ".thumbnail-");
    if (!file) return fail(file.error().to_app_error("Could not create a temporary file in", library_folder));

    // Every early return below drops `file`, which deletes the temporary file.
    if (auto written = file->write(jpeg); !written)
        return fail(written.error().to_app_error("Could not write the thumbnail", file->path()));
    // Synced before it takes the final name, so that name never points at bytes not yet on disk.
    if (auto synced = file->sync(); !synced)
        return fail(synced.error().to_app_error("Could not write the thumbnail", file->path()));

    const fs::path target = path(library_id, photo_id, version);
    if (auto moved = file->persist(target); !moved)
        return fail(moved.error().to_app_error("Could not put the thumbnail in place", target));
    return {};
}

Result<void> ThumbnailStore::remove(std::int64_t library_id, std::int64_t photo_id, std::uint32_t version) const {
    const fs::path target = path(library_id, photo_id, version);
    if (::unlink(target.c_str()) != 0) {
        const int error_number = errno;
        // A thumbnail that is already absent counts as removed.
        if (error_number != ENOENT) return fail(AppError::from_io("Could not delete the thumbnail", target, error_number));
    }
    return {};
}

Result<void> ThumbnailStore::remove_library(std::int64_t library_id) const {
    const fs::path library_folder = folder(library_id);
    std::error_code error;
    fs::remove_all(library_folder, error);
    if (error && error.value() != ENOENT)
        return fail(AppError::from_io("Could not delete the thumbnail folder", library_folder, error.value()));
    return {};
}

}  // namespace tamrel
