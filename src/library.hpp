// The shared library state: the index, the thumbnail store, and behind the library state lock the
// one open library with its running jobs and the job counter.
#pragma once

#include <filesystem>

namespace tamrel {

class Libraries {
public:
    Libraries(std::filesystem::path index_path, std::filesystem::path thumbnails_root)
        : index_path_(std::move(index_path)), thumbnails_root_(std::move(thumbnails_root)) {}

    const std::filesystem::path& index_path() const { return index_path_; }
    const std::filesystem::path& thumbnails_root() const { return thumbnails_root_; }

private:
    std::filesystem::path index_path_;
    std::filesystem::path thumbnails_root_;
};

}  // namespace tamrel
