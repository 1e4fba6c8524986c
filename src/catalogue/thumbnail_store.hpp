// Where thumbnails live and how they are written and deleted: root/<library id>/<photo id>-<version>.jpg.
// Every new thumbnail of a photo has a new version and so a new name; a thumbnail appears complete or
// not at all, because it is written to a temporary file in the same folder and renamed into place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/error.hpp"

namespace tamrel {

class ThumbnailStore {
public:
    explicit ThumbnailStore(std::filesystem::path root) : root_(std::move(root)) {}

    const std::filesystem::path& root() const { return root_; }

    std::filesystem::path folder(std::int64_t library_id) const;
    std::filesystem::path path(std::int64_t library_id, std::int64_t photo_id, std::uint32_t version) const;

    // Writes the JPEG bytes as the thumbnail of that version, replacing a file of the same name.
    Result<void> store(std::int64_t library_id, std::int64_t photo_id, std::uint32_t version,
                       std::string_view jpeg) const;
    // Deletes one thumbnail; one that is already gone counts as deleted.
    Result<void> remove(std::int64_t library_id, std::int64_t photo_id, std::uint32_t version) const;
    // Deletes a library's folder with every thumbnail in it; a missing folder counts as deleted.
    Result<void> remove_library(std::int64_t library_id) const;

private:
    std::filesystem::path root_;
};

}  // namespace tamrel
