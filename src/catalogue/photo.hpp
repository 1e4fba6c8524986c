// One photo as the detail view shows it, and the current readings of photos: a photo whose file
// is unchanged since its last successful read is answered from the answer JSON the index kept; a
// changed or never-read one is read again through ExifTool and stored.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "catalogue/library.hpp"
#include "catalogue/library_commands.hpp"
#include "exiftool/metadata.hpp"

namespace tamrel {

class SharedExifTool;

// Photos read afresh go to ExifTool in runs of at most this many, the scan's batch size.
inline constexpr std::size_t kCurrentReadingBatch = 50;

// What get_photo answers. The raw fields are left out: get_raw_metadata serves them.
struct PhotoDetail {
    PhotoSummary summary;
    FriendlyMetadata friendly;
    TechnicalMetadata technical;
    std::vector<ReadIssue> read_issues;

    // {"summary", "friendly", "technical", "readIssues"}
    Json to_json() const;
    friend bool operator==(const PhotoDetail&, const PhotoDetail&) = default;
};

// One entry per id, in the ids' order: the photo's reading as its file is now, or why there is
// none (the file is gone or cannot be examined, or ExifTool could not read it). The whole call
// fails when an id is not a photo of the open library, on an index failure, or when stored JSON
// cannot be rebuilt into a reading.
Result<std::vector<Result<PhotoReading>>> current_readings(Libraries& libraries, SharedExifTool& exiftool,
                                                           std::span<const PhotoId> ids);
// The same with the batch read supplied by the caller.
Result<std::vector<Result<PhotoReading>>> current_readings(Libraries& libraries, const BatchRead& read_batch,
                                                           std::span<const PhotoId> ids);

// A current reading with where its photo lies, for callers that look at the file too.
struct CurrentReading {
    std::string path;  // relative to the library folder
    std::filesystem::path absolute_path;
    Result<PhotoReading> reading;
};

// `current_readings` with each photo's paths; readings from the index leave their raw fields out
// when asked to.
Result<std::vector<CurrentReading>> current_readings_at(Libraries& libraries, const BatchRead& read_batch,
                                                        std::span<const PhotoId> ids, metadata::RawFields raw);
// The same for photos already opened (one per id, as `Libraries::open_photos` answers), so that a
// caller can read the next photos' rows from the index while these are worked on. `alongside`,
// when given, is called once for each opened photo with its position, on the threads that look
// at the files.
Result<std::vector<CurrentReading>> current_readings_of(
    Libraries& libraries, const BatchRead& read_batch, std::span<const PhotoId> ids,
    std::vector<Result<OpenPhoto>> photos, metadata::RawFields raw,
    const std::function<void(std::size_t, const OpenPhoto&)>& alongside = {});

Result<PhotoDetail> get_photo(Libraries& libraries, SharedExifTool& exiftool, PhotoId photo_id);
Result<PhotoDetail> get_photo(Libraries& libraries, const BatchRead& read_batch, PhotoId photo_id);

// The raw fields of the last successful read, without looking at the file.
Result<std::vector<RawField>> get_raw_metadata(Libraries& libraries, PhotoId photo_id);


}  // namespace tamrel
