// The scan's catalogue in the application: the index, the thumbnail store, the photo reading and
// the library state's job slot.
#pragma once

#include <functional>
#include <memory>

#include "exiftool/exiftool.hpp"
#include "catalogue/index.hpp"
#include "catalogue/library.hpp"
#include "scanning/scan.hpp"
#include "catalogue/thumbnail_store.hpp"

namespace tamrel {

// Reads a batch of photos and stores the outcome in the index (the shared library state's
// read-and-store); one entry per photo: nothing, or why that photo could not be read. `cancelled`
// is asked between the one-photo reads that follow a failed batch.
using PhotoReader = std::function<Result<std::vector<std::optional<AppError>>>(
    std::span<const std::pair<PhotoId, std::filesystem::path>> photos, const std::function<bool()>& cancelled)>;

class LibraryCatalogue : public ScanCatalogue {
public:
    LibraryCatalogue(Libraries& libraries, Index& index, const ThumbnailStore& thumbnails, PhotoReader reader)
        : libraries_(libraries), index_(index), thumbnails_(thumbnails), reader_(std::move(reader)) {}

    Result<MergedWalk> merge_walk(LibraryId library, const ScanWalk& walk, std::int64_t now) override {
        std::vector<DeletedPhoto> deleted;
        auto merged = index_.merge_walk(library, walk, now, &deleted);
        // The rows that a merge which failed part-way deleted are gone as after one that
        // succeeded, and so are their thumbnails; the merge's failure is what the scan reports.
        if (!merged) {
            for (const auto& photo : deleted) {
                if (photo.thumbnail_version) (void)thumbnails_.remove(library, photo.id, *photo.thumbnail_version);
            }
        }
        return merged;
    }
    Result<std::vector<std::optional<AppError>>> read_and_store(
        std::span<const std::pair<PhotoId, std::filesystem::path>> photos,
        const std::function<bool()>& cancelled) override {
        return reader_(photos, cancelled);
    }
    Result<std::vector<ThumbnailToMake>> thumbnails_to_make(LibraryId library) override {
        return index_.thumbnails_to_make(library);
    }
    Result<void> store_thumbnail_file(LibraryId library, PhotoId photo, ThumbnailVersion version,
                                      const std::string& jpeg) override {
        return thumbnails_.store(library, photo, version, jpeg);
    }
    Result<void> remove_thumbnail_file(LibraryId library, PhotoId photo, ThumbnailVersion version) override {
        return thumbnails_.remove(library, photo, version);
    }
    Result<void> update_thumbnail(PhotoId photo, std::optional<ThumbnailVersion> version,
                                  const std::optional<std::string>& error) override {
        return index_.update_thumbnail(photo, version, error);
    }
    Result<void> store_scan_finished(LibraryId library, std::int64_t now) override {
        return index_.store_scan_finished(library, now);
    }
    void finish_scan(const ScanJob& job) override { libraries_.finish_scan(job); }

private:
    Libraries& libraries_;
    Index& index_;
    const ThumbnailStore& thumbnails_;
    PhotoReader reader_;
};

// The application's reader: the shared library state's read-and-store over the shared ExifTool.
// Both are shared so that a scan thread keeps them alive however long it runs.
inline PhotoReader library_reader(std::shared_ptr<Libraries> libraries, std::shared_ptr<SharedExifTool> exiftool) {
    return [libraries = std::move(libraries), exiftool = std::move(exiftool)](
               std::span<const std::pair<PhotoId, std::filesystem::path>> photos,
               const std::function<bool()>& cancelled) -> Result<std::vector<std::optional<AppError>>> {
        auto results = libraries->read_and_store(shared_batch_read(*exiftool), photos, cancelled);
        if (!results) return fail(results.error());
        std::vector<std::optional<AppError>> outcomes;
        outcomes.reserve(results->size());
        for (auto& result : *results) {
            // A photo that a cancel left unread is no failure: its row stays as it was, and the
            // next scan reads it.
            if (!result || *result) {
                outcomes.emplace_back();
            } else {
                outcomes.emplace_back(std::move(result->error()));
            }
        }
        return outcomes;
    };
}

}  // namespace tamrel
