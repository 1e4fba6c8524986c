#include "catalogue/photo.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>

#include "platform/cpu_cores.hpp"
#include "exiftool/exiftool.hpp"
#include "platform/fatal.hpp"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// Fewer photos than this per thread are not worth a thread of their own.
constexpr std::size_t kPhotosPerThread = 64;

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
    auto entries = current_readings_at(libraries, read_batch, ids, metadata::RawFields::keep);
    if (!entries) return fail(entries.error());
    std::vector<Result<PhotoReading>> readings;
    readings.reserve(entries->size());
    for (auto& entry : *entries) readings.push_back(std::move(entry.reading));
    return readings;
}

Result<std::vector<CurrentReading>> current_readings_at(Libraries& libraries, const BatchRead& read_batch,
                                                        std::span<const PhotoId> ids, metadata::RawFields raw) {
    auto photos = libraries.open_photos(ids);
    if (!photos) return fail(photos.error());
    return current_readings_of(libraries, read_batch, ids, std::move(*photos), raw);
}

Result<std::vector<CurrentReading>> current_readings_of(Libraries& libraries, const BatchRead& read_batch,
                                                        std::span<const PhotoId> ids,
                                                        std::vector<Result<OpenPhoto>> photos, metadata::RawFields raw,
                                                        const std::function<void(std::size_t, const OpenPhoto&)>& alongside) {
    expect_that(photos.size() == ids.size(), "one opened photo per id");
    std::vector<std::optional<Result<PhotoReading>>> entries(ids.size());
    std::vector<std::optional<std::expected<FileFacts, FileFactsError>>> all_facts(ids.size());
    // Which entries were rebuilt from a stored answer: such an entry's failure fails the call.
    std::vector<char> rebuilt(ids.size());
    // The files are looked at side by side, and an unchanged photo's stored answer is rebuilt
    // right there: with many photos, that is most of the work.
    for_each_on_cores(ids.size(), kPhotosPerThread, [&](std::size_t position) {
        if (!photos[position]) return;
        OpenPhoto& photo = *photos[position];
        if (alongside) alongside(position, photo);
        const auto& facts = all_facts[position] = FileFacts::read(photo.absolute_path);
        StoredPhoto& stored = photo.stored;
        if (*facts && stored.exiftool_json && stored.facts && *stored.facts == **facts) {
            entries[position] = metadata::reading_from_json(photo.absolute_path, *stored.exiftool_json, raw);
            rebuilt[position] = 1;
            stored.exiftool_json.reset();
        }
    });
    // The first stored answer before `end` that could not be rebuilt.
    const auto unrebuilt = [&](std::size_t end) -> std::optional<AppError> {
        for (std::size_t position = 0; position < end; ++position) {
            if (rebuilt[position] && !*entries[position]) return entries[position]->error();
        }
        return std::nullopt;
    };
    // A failure of the whole call: a stored answer before it that cannot be rebuilt comes first.
    const auto failed = [&](std::size_t position, AppError error) -> Result<std::vector<CurrentReading>> {
        if (auto first = unrebuilt(position)) return fail(std::move(*first));
        return fail(std::move(error));
    };

    std::vector<std::pair<std::string, fs::path>> paths;
    paths.reserve(ids.size());
    // The photos that must go to ExifTool, and where their entries go.
    std::vector<PhotoAt> to_read;
    std::vector<std::size_t> to_read_positions;
    for (std::size_t position = 0; position < ids.size(); ++position) {
        const PhotoId id = ids[position];
        auto& photo = photos[position];
        if (!photo) return failed(position, photo.error());
        paths.emplace_back(photo->stored.listed.path, photo->absolute_path);

        const auto& facts = *all_facts[position];
        if (!facts) {
            if (facts.error().error_number == ENOENT) {
                // Only a scan error is a read that failed; a file that is gone is a missing photo,
                // and it leaves the photo lists until a scan or a read finds it again.
                if (auto marked = libraries.index().mark_missing(id, unix_seconds_now()); !marked) {
                    return failed(position, marked.error());
                }
            }
            entries[position] = fail(facts.error().describe("Could not open the photo", photo->absolute_path));
            continue;
        }

        const StoredPhoto& stored = photo->stored;
        if (stored.missing) {
            // The file is back (an unmounted disk, say). A fresh read would clear the mark too;
            // an unchanged file must not stay hidden from the photo lists because it needs none.
            if (auto marked = libraries.index().mark_present(id); !marked) return failed(position, marked.error());
        }
        if (rebuilt[position]) continue;
        if (stored.facts && *stored.facts != *facts) {
            // The file changed, so the thumbnail the next scan finds is out of date too.
            if (auto marked = libraries.index().mark_thumbnail_needed(id); !marked) return failed(position, marked.error());
        }
        to_read.push_back(PhotoAt{id, photo->absolute_path});
        to_read_positions.push_back(position);
    }
    if (auto first = unrebuilt(ids.size())) return fail(std::move(*first));
    photos.clear();

    for (std::size_t start = 0; start < to_read.size(); start += kCurrentReadingBatch) {
        const std::size_t end = std::min(to_read.size(), start + kCurrentReadingBatch);
        const std::span<const PhotoAt> chunk(to_read.data() + start, end - start);
        auto results = libraries.read_and_store(read_batch, chunk);
        if (!results) return fail(results.error());
        expect_that(results->size() == chunk.size(), "every photo got an answer above");
        for (std::size_t i = start; i < end; ++i) entries[to_read_positions[i]] = std::move((*results)[i - start]);
    }

    std::vector<CurrentReading> answered;
    answered.reserve(entries.size());
    for (std::size_t position = 0; position < entries.size(); ++position) {
        expect_that(entries[position].has_value(), "every photo got an answer above");
        answered.push_back(CurrentReading{std::move(paths[position].first), std::move(paths[position].second),
                                          std::move(*entries[position])});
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
