// The merged view of a selection of photos: per field the one value they share or how many
// different values they have, the keywords with how many photos carry each, the ratings, the
// camera, lens and format, the total size, the backups, and the photos that could not be read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "catalogue/library.hpp"
#include "exiftool/metadata.hpp"

namespace tamrel {

class SharedExifTool;

// All readable photos have this value (null when none of them has one).
struct SameValue {
    Json value;
    friend bool operator==(const SameValue&, const SameValue&) = default;
};
// The photos differ; an absent value counts as one of the different values.
struct MixedValues {
    std::uint64_t distinct_count = 0;
    friend bool operator==(const MixedValues&, const MixedValues&) = default;
};
using FieldView = std::variant<SameValue, MixedValues>;
// {"kind":"same","value":...} or {"kind":"mixed","distinctCount":n}
Json field_view_json(const FieldView& view);

struct KeywordCount {
    std::string keyword;
    std::uint64_t count = 0;
    // {"keyword", "count"}
    Json to_json() const;
    friend bool operator==(const KeywordCount&, const KeywordCount&) = default;
};

// One rating shared by all readable photos, or the different ones in order of first appearance.
using RatingView = std::variant<Rating, std::vector<Rating>>;
// {"kind":"same","value":rating} or {"kind":"mixed","values":[...]}
Json rating_view_json(const RatingView& view);

struct TechnicalView {
    FieldView camera_model;
    FieldView lens;
    FieldView format;
    Bytes total_size = 0;
    // {"cameraModel", "lens", "format", "totalSize"}
    Json to_json() const;
    friend bool operator==(const TechnicalView&, const TechnicalView&) = default;
};

struct MergedFields {
    FieldView date_taken;
    FieldView coordinates;
    FieldView altitude;
    FieldView country;
    FieldView region;
    FieldView city;
    FieldView location_name;
    FieldView title;
    FieldView description;
    FieldView creator;
    FieldView copyright;
    std::vector<KeywordCount> keywords;
    RatingView rating = Rating::value(0);
    TechnicalView technical;

    // Keys in field order, then "keywords", "rating", "technical".
    Json to_json() const;
    friend bool operator==(const MergedFields&, const MergedFields&) = default;
};

struct UnreadablePhoto {
    PhotoId photo_id = 0;
    std::string path;    // relative to the library folder
    std::string detail;  // the message of the error its reading failed with
    // {"photoId", "path", "detail"}
    Json to_json() const;
    friend bool operator==(const UnreadablePhoto&, const UnreadablePhoto&) = default;
};

struct SelectionView {
    std::vector<PhotoId> photo_ids;  // as received
    std::uint64_t backup_count = 0;
    std::optional<MergedFields> merged;  // none when no photo could be read
    std::vector<UnreadablePhoto> unreadable;

    // {"photoIds", "backupCount", "merged", "unreadable"}
    Json to_json() const;
    friend bool operator==(const SelectionView&, const SelectionView&) = default;
};

// The merge of one optional text over the readings: same when all JSON forms are equal.
FieldView field(std::span<const PhotoReading* const> readings,
                const std::function<const std::optional<std::string>&(const PhotoReading&)>& pick);

// Every field merged over the readings, in their order; there must be at least one.
MergedFields merge_readings(std::span<const PhotoReading* const> readings);

Result<SelectionView> get_selection(Libraries& libraries, SharedExifTool& exiftool, std::span<const PhotoId> ids);
// The same with the batch read supplied by the caller.
Result<SelectionView> get_selection(Libraries& libraries, const BatchRead& read_batch, std::span<const PhotoId> ids);

}  // namespace tamrel
