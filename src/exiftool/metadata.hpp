// What Tamrel read of one photo (the editable metadata, the technical values, every raw field and
// a read issue for each value that was there but could not be used), how an ExifTool answer item
// becomes such a reading, and reading photo files in batches through ExifTool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "exiftool/date_taken.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"

namespace tamrel {

class ExifTool;

// The metadata fields, in this order; a read issue names one.
enum class MetadataField {
    DateTaken,
    Coordinates,
    Altitude,
    Country,
    Region,
    City,
    LocationName,
    Title,
    Description,
    Creator,
    Copyright,
    Keywords,
    Rating,
    CameraMake,
    CameraModel,
    Lens,
    FocalLength,
    ExposureTime,
    Aperture,
    Iso,
    Orientation,
    Dimensions,
    SubSeconds,
};
// "dateTaken", "coordinates", … as the interface names them.
std::string_view metadata_field_name(MetadataField field);

enum class ReadIssueReason {
    NotANumber,
    OutOfRange,
    NotText,
    UnknownValue,
    MissingPartner,
    IgnoredByMwg,
};
// "notANumber", "outOfRange", "notText", "unknownValue", "missingPartner", "ignoredByMwg".
std::string_view read_issue_reason_name(ReadIssueReason reason);

// A value that was present but could not be used; the field stays empty.
struct ReadIssue {
    MetadataField field = MetadataField::DateTaken;
    std::string standard_field;  // the tag looked at, e.g. "Composite:GPSLatitude"
    std::string value;           // what was found there, as text
    ReadIssueReason reason = ReadIssueReason::NotText;

    // {"field", "standardField", "value", "reason"}
    Json to_json() const;
    friend bool operator==(const ReadIssue&, const ReadIssue&) = default;
};

using Degrees = double;
using Meters = double;
using Millimeters = double;
using Bytes = std::uint64_t;

struct Coordinates {
    Degrees latitude = 0;
    Degrees longitude = 0;
    // {"latitude", "longitude"}
    Json to_json() const;
    friend bool operator==(const Coordinates&, const Coordinates&) = default;
};

// The exposure in seconds with the text it was read from; the text is what is shown.
struct ExposureSeconds {
    double seconds = 0;
    std::string text;
    friend bool operator==(const ExposureSeconds&, const ExposureSeconds&) = default;
};

struct Rating {
    struct Value {
        std::uint8_t stars = 0;  // 0 to 5
        friend bool operator==(const Value&, const Value&) = default;
    };
    struct Foreign {
        std::string raw;
        friend bool operator==(const Foreign&, const Foreign&) = default;
    };

    std::variant<Value, Foreign> content;

    static Rating value(std::uint8_t stars) { return Rating{Value{stars}}; }
    static Rating foreign(std::string raw) { return Rating{Foreign{std::move(raw)}}; }
    const Value* as_value() const { return std::get_if<Value>(&content); }
    const Foreign* as_foreign() const { return std::get_if<Foreign>(&content); }

    // {"kind":"value","stars":n} or {"kind":"foreign","raw":text}
    Json to_json() const;
    friend bool operator==(const Rating&, const Rating&) = default;
};

enum class PhotoFormat { Jpeg, Heic, Png, Tiff };
// "jpeg", "heic", "png", "tiff".
std::string_view photo_format_name(PhotoFormat format);

// A file's modification time as ExifTool states it: local date and time with its offset.
struct FileModifiedAt {
    DateTakenLocal local;
    ZoneOffset offset;
    // The local text immediately followed by the offset, e.g. "2024-05-01T10:20:30+02:00".
    std::string text() const { return local.text() + offset.text(); }
    friend bool operator==(const FileModifiedAt&, const FileModifiedAt&) = default;
};

struct Dimensions {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const Dimensions&, const Dimensions&) = default;
};

// The editable part of a reading.
struct FriendlyMetadata {
    std::optional<DateTaken> date_taken;
    std::optional<Coordinates> coordinates;
    std::optional<Meters> altitude;
    std::optional<std::string> country;
    std::optional<std::string> region;
    std::optional<std::string> city;
    std::optional<std::string> location_name;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> creator;
    std::optional<std::string> copyright;
    std::vector<std::string> keywords;
    Rating rating = Rating::value(0);

    // Keys in field order: dateTaken, coordinates, altitude, country, region, city, locationName,
    // title, description, creator, copyright, keywords, rating.
    Json to_json() const;
    friend bool operator==(const FriendlyMetadata&, const FriendlyMetadata&) = default;
};

struct TechnicalMetadata {
    std::optional<std::string> camera_make;
    std::optional<std::string> camera_model;
    std::optional<std::string> lens;
    std::optional<Millimeters> focal_length;
    std::optional<ExposureSeconds> exposure_time;
    std::optional<double> aperture;
    std::optional<std::uint32_t> iso;
    std::optional<std::string> orientation;  // one of the eight orientation names
    std::optional<Dimensions> dimensions;
    PhotoFormat format = PhotoFormat::Jpeg;
    Bytes file_size = 0;
    FileModifiedAt file_modified_at;
    std::optional<std::string> sub_seconds;

    // Keys: cameraMake, cameraModel, lens, focalLength, exposureTime, aperture, iso, orientation,
    // width, height, format, fileSize, fileModifiedAt, subSeconds.
    Json to_json() const;
    friend bool operator==(const TechnicalMetadata&, const TechnicalMetadata&) = default;
};

// One key of an answer item: the text before its first ":" and the rest.
struct RawField {
    std::string group;
    std::string name;
    std::string value;
    // {"group", "name", "value"}
    Json to_json() const;
    friend bool operator==(const RawField&, const RawField&) = default;
};

// What Tamrel read of one photo. It has no JSON form of its own: the photo detail writes the
// friendly and technical objects and the issues.
struct PhotoReading {
    FriendlyMetadata friendly;
    TechnicalMetadata technical;
    std::vector<RawField> raw_fields;  // in the answer's key order
    std::vector<ReadIssue> read_issues;  // in the order the checks ran
    friend bool operator==(const PhotoReading&, const PhotoReading&) = default;
};

// A photo that ExifTool answered for: its reading and its answer item as compact JSON in
// ExifTool's key order, which the index keeps to rebuild the reading later.
struct Answered {
    PhotoReading reading;
    std::string answer_json;
    friend bool operator==(const Answered&, const Answered&) = default;
};

// A JSON number for a float: the shortest form that reads back the same, null when not finite.
Json float_json(double value);

namespace metadata {

// The reading arguments, before the paths.
inline constexpr std::string_view kReadingArguments[] = {
    "-j", "-G1", "-a", "-n", "-struct", "-api", "StructFormat=JSONQ", "-use", "MWG", "-All",
};

// The text of a JSON string; for any other value its compact JSON text (keys in their order).
std::string json_text(const Json& value);

// Whether a reading carries its raw fields: they are most of its size, and a merge over many
// photos never looks at them. Rebuilt from JSON the index wrote, a reading without them fails
// where one with them would; the values it never looks at are stepped over, not checked.
enum class RawFields { keep, leave_out };

// One answer item (a JSON object) of the photo at `path`.
Result<PhotoReading> parse_reading(const Json& item, const std::filesystem::path& path,
                                   RawFields raw = RawFields::keep);
Result<FileModifiedAt> parse_file_modified_at(std::string_view text);
Result<std::vector<RawField>> raw_fields(const Json& item);

// Reads a batch of photo files with one ExifTool command: one entry per path in the given order,
// or one error for the whole batch. Paths must be distinct (a repeat is a fatal error).
Result<std::vector<Result<Answered>>> read_metadata_batch(ExifTool& exiftool,
                                                          std::span<const std::filesystem::path> paths);
// The batch read of one path, for a caller that already holds the ExifTool process.
Result<PhotoReading> read_metadata(ExifTool& exiftool, const std::filesystem::path& path);

// A photo read through another path than its own (a path through a held folder): each text of the
// answer goes through `shown` before the reading is made and kept, and the reading names `path`.
struct ReadAs {
    std::filesystem::path path;
    std::function<std::string(std::string)> shown;
};

// The one-photo read of `access`, told as `as` says.
Result<Answered> read_metadata_as(ExifTool& exiftool, const std::filesystem::path& access, const ReadAs& as);
// A reading rebuilt from an answer item's JSON text that the index kept.
Result<PhotoReading> reading_from_json(const std::filesystem::path& path, std::string_view text,
                                       RawFields raw = RawFields::keep);

}  // namespace metadata

}  // namespace tamrel
