// A catalogue for scan tests: it numbers found photos from 1, answers reads from a rule, keeps
// thumbnail files in memory, records every call, and lets a test act at chosen points.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "scanning/scan.hpp"

namespace tamrel::testing {

// Stands in for the index and the thumbnail store behind ScanCatalogue. Each call is logged to
// calls before any configured error is returned, so a test can check that a step was reached even
// when it failed. The hooks run inside the calls, which lets a test cancel or reopen the library
// at that exact point.
class FakeCatalogue : public ScanCatalogue {
public:
    // Configuration.
    Libraries* libraries = nullptr;  // finish_scan goes there when set
    std::vector<DeletedPhoto> deleted;
    // The match is on the file name alone, not on the whole relative path.
    std::set<std::string> unreadable_names;  // read_and_store fails these relative paths
    // When left empty, thumbnails_to_make lists every photo merge_walk gave to read, including
    // those whose reading failed, and none of them has a current version.
    std::optional<std::vector<ThumbnailToMake>> thumbnails;  // default: every photo read
    std::optional<AppError> merge_error, read_error, list_error, finish_error;
    std::map<PhotoId, AppError> remove_errors;  // by photo id
    // Compared against the store counter before it goes up, so 0 fails the first store and -1
    // fails none.
    int store_fails_at = -1;                    // the store call (0-based) that fails
    std::function<void()> on_merge;
    // Gets the 0-based index of the batch. It runs before read_error is checked and before the
    // outcomes are built, so cancelling here still lets that batch finish.
    std::function<void(std::size_t batch)> on_batch;
    std::function<void()> on_list;
    std::function<void()> on_store;

    // What happened, in order: "merge", "read N", "list", "store P-V", "update P", "remove P-V",
    // "finished", "release".
    std::vector<std::string> calls;
    std::vector<std::vector<PhotoId>> batches;
    std::map<PhotoId, std::optional<ThumbnailVersion>> thumbnail_rows;
    std::map<PhotoId, std::string> thumbnail_errors;
    // The keys are built the same way as the "1/1-1" keys that the checks look up.
    std::map<std::string, std::string> files;  // "library/photo-version" -> bytes
    ScanWalk merged_walk;
    std::vector<PhotoToRead> to_read;
    // Atomic because thumbnail workers may store at the same time; it also gives the 0-based index
    // that store_fails_at is compared with.
    std::atomic<int> stores{0};

    // Ids are handed out from 1 in walk order, so with walk order a, b, c the ids are 1, 2, 3;
    // every walked photo goes to read, and the configured deleted photos come back as they are.
    Result<MergedWalk> merge_walk(LibraryId, const ScanWalk& walk, std::int64_t) override {
        calls.push_back("merge");
        merged_walk = walk;
        if (on_merge) on_merge();
        if (merge_error) return fail(*merge_error);
        MergedWalk merged;
        for (std::size_t i = 0; i < walk.photos.size(); ++i)
            merged.to_read.push_back({static_cast<PhotoId>(i + 1), walk.photos[i].path});
        // Kept so that the default thumbnails_to_make can list the same photos.
        to_read = merged.to_read;
        merged.deleted = deleted;
        return merged;
    }

    // The cancel predicate is ignored, so a batch that has begun always finishes; each photo gets
    // its own outcome, empty on success.
    Result<std::vector<std::optional<AppError>>> read_and_store(
        std::span<const std::pair<PhotoId, std::filesystem::path>> photos, const std::function<bool()>&) override {
        calls.push_back("read " + std::to_string(photos.size()));
        batches.emplace_back();
        for (const auto& photo : photos) batches.back().push_back(photo.first);
        if (on_batch) on_batch(batches.size() - 1);
        if (read_error) return fail(*read_error);
        std::vector<std::optional<AppError>> outcomes;
        for (const auto& [id, path] : photos) {
            if (unreadable_names.contains(path.filename().string()))
                outcomes.push_back(AppError::exiftool("Unreadable " + path.filename().string(), path));
            else
                outcomes.push_back(std::nullopt);
        }
        return outcomes;
    }

    Result<std::vector<ThumbnailToMake>> thumbnails_to_make(LibraryId) override {
        calls.push_back("list");
        if (on_list) on_list();
        if (list_error) return fail(*list_error);
        if (thumbnails) return *thumbnails;
        std::vector<ThumbnailToMake> items;
        for (const auto& photo : to_read) items.push_back({photo.id, photo.path, std::nullopt});
        return items;
    }

    Result<void> store_thumbnail_file(LibraryId library, PhotoId photo, ThumbnailVersion version,
                                      const std::string& jpeg) override {
        const std::string key = std::to_string(library) + "/" + std::to_string(photo) + "-" + std::to_string(version);
        calls.push_back("store " + std::to_string(photo) + "-" + std::to_string(version));
        if (on_store) on_store();
        // With store_fails_at 1, the second store fails with ENOSPC and its bytes are not kept in
        // files.
        if (stores++ == store_fails_at)
            return fail(AppError::from_io("Could not write the thumbnail", "/thumbs/" + key, ENOSPC));
        files[key] = jpeg;
        return {};
    }

    Result<void> remove_thumbnail_file(LibraryId library, PhotoId photo, ThumbnailVersion version) override {
        calls.push_back("remove " + std::to_string(photo) + "-" + std::to_string(version));
        // Errors are looked up by photo id alone, whatever the version.
        if (auto error = remove_errors.find(photo); error != remove_errors.end()) return fail(error->second);
        files.erase(std::to_string(library) + "/" + std::to_string(photo) + "-" + std::to_string(version));
        return {};
    }

    Result<void> update_thumbnail(PhotoId photo, std::optional<ThumbnailVersion> version,
                                  const std::optional<std::string>& error) override {
        calls.push_back("update " + std::to_string(photo));
        // An empty version records a thumbnail that failed; the error text is kept apart from it.
        thumbnail_rows[photo] = version;
        if (error) thumbnail_errors[photo] = *error;
        return {};
    }

    Result<void> store_scan_finished(LibraryId, std::int64_t now) override {
        calls.push_back("finished");
        // The end time passed in must be above this fixed floor.
        EXPECT_GT(now, 1'600'000'000);
        if (finish_error) return fail(*finish_error);
        return {};
    }

    void finish_scan(const ScanJob& job) override {
        calls.push_back("release");
        // Without a Libraries set, the release is only logged and no job slot is freed.
        if (libraries) libraries->finish_scan(job);
    }

    // Matches on prefixes, so "remove 41" finds a removal of photo 41 at any version, and "read"
    // finds any batch.
    bool called(std::string_view what) const {
        for (const auto& call : calls)
            if (call.starts_with(what)) return true;
        return false;
    }
};

}  // namespace tamrel::testing
