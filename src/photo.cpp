#include "photo.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "exiftool.hpp"
#include "fatal.hpp"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// A photo that must go to ExifTool: where its entry goes, and what to read.
struct ToRead {
    std::size_t position = 0;
    PhotoAt photo;
};

}  // namespace

Json PhotoDetail::to_json() const {
    Json json = Json::object();
    json["summary"] = summary.to_json();
    json["friendly"] = friendly.to_json();
    json["technical"] = technical.to_json();
    Json issues = Json::array();
    for (const auto& issue : read_issues) issues.push_back(issue.to_json());
    json["readIssues"] = std::move(issues);
    return json;
}

Result<std::vector<Result<PhotoReading>>> current_readings(Libraries& libraries, SharedExifTool& exiftool,
                                                           std::span<const PhotoId> ids) {
    return current_readings(libraries, shared_batch_read(exiftool), ids);
}

Result<std::vector<Result<PhotoReading>>> current_readings(Libraries& libraries, const BatchRead& read_batch,
                                                           std::span<const PhotoId> ids) {
    std::vector<std::optional<Result<PhotoReading>>> entries(ids.size());
    std::vector<ToRead> to_read;

    for (std::size_t position = 0; position < ids.size(); ++position) {
        const PhotoId id = ids[position];
        auto photo = libraries.open_photo(id);
        if (!photo) return fail(photo.error());

        auto facts = FileFacts::read(photo->absolute_path);
        if (!facts) {
            if (facts.error().error_number == ENOENT) {
                // Only a scan error is a read that failed; a file that is gone is a missing photo,
                // and it leaves the photo lists until a scan or a read finds it again.
                if (auto marked = libraries.index().mark_missing(id, unix_seconds_now()); !marked) {
                    return fail(marked.error());
                }
            }
            entries[position] = fail(facts.error().describe("Could not open the photo", photo->absolute_path));
            continue;
        }

        const StoredPhoto& stored = photo->stored;
        if (stored.missing) {
            // The file is back (an unmounted disk, say). A fresh read would clear the mark too;
            // an unchanged file must not stay hidden from the photo lists because it needs none.
            if (auto marked = libraries.index().mark_present(id); !marked) return fail(marked.error());
        }
        if (stored.exiftool_json && stored.facts && *stored.facts == *facts) {
            auto reading = metadata::reading_from_json(photo->absolute_path, *stored.exiftool_json);
            if (!reading) return fail(reading.error());
            entries[position] = std::move(*reading);
            continue;
        }
        if (stored.facts && *stored.facts != *facts) {
            // The file changed, so the thumbnail the next scan finds is out of date too.
            if (auto marked = libraries.index().mark_thumbnail_needed(id); !marked) return fail(marked.error());
        }
        to_read.push_back(ToRead{position, PhotoAt{id, photo->absolute_path}});
    }

    for (std::size_t start = 0; start < to_read.size(); start += kCurrentReadingBatch) {
        const std::size_t end = std::min(to_read.size(), start + kCurrentReadingBatch);
        std::vector<PhotoAt> chunk;
        chunk.reserve(end - start);
        for (std::size_t i = start; i < end; ++i) chunk.push_back(to_read[i].photo);
        auto results = libraries.read_and_store(read_batch, chunk);
        if (!results) return fail(results.error());
        expect_that(results->size() == chunk.size(), "every photo got an answer above");
        for (std::size_t i = start; i < end; ++i) entries[to_read[i].position] = std::move((*results)[i - start]);
    }

    std::vector<Result<PhotoReading>> answered;
    answered.reserve(entries.size());
    for (auto& entry : entries) {
        expect_that(entry.has_value(), "every photo got an answer above");
        answered.push_back(std::move(*entry));
    }
    return answered;
}

Result<PhotoDetail> get_photo(Libraries& libraries, SharedExifTool& exiftool, PhotoId photo_id) {
    return get_photo(libraries, shared_batch_read(exiftool), photo_id);
}

Result<PhotoDetail> get_photo(Libraries& libraries, const BatchRead& read_batch, PhotoId photo_id) {
    const PhotoId ids[] = {photo_id};
    auto entries = current_readings(libraries, read_batch, ids);
    if (!entries) return fail(entries.error());
    if (entries->size() != 1) {
        fatal("get_photo expects one answer per photo, got " + std::to_string(entries->size()));
    }
    auto& entry = entries->front();
    if (!entry) return fail(std::move(entry.error()));

    // Opened again so that the summary shows the row as the read above left it.
    auto photo = libraries.open_photo(photo_id);
    if (!photo) return fail(photo.error());
    PhotoDetail detail;
    detail.summary = summary(photo->root, libraries.thumbnails(), photo->stored.library_id, photo->stored.listed);
    detail.friendly = std::move(entry->friendly);
    detail.technical = std::move(entry->technical);
    detail.read_issues = std::move(entry->read_issues);
    return detail;
}

Result<std::vector<RawField>> get_raw_metadata(Libraries& libraries, PhotoId photo_id) {
    auto photo = libraries.open_photo(photo_id);
    if (!photo) return fail(photo.error());
    if (!photo->stored.exiftool_json) {
        return fail(AppError::invalid_input("Photo " + std::to_string(photo_id) + " has no metadata read yet"));
    }
    auto reading = metadata::reading_from_json(photo->absolute_path, *photo->stored.exiftool_json);
    if (!reading) return fail(reading.error());
    return std::move(reading->raw_fields);
}

}  // namespace tamrel
