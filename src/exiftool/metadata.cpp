/*
 * Turns ExifTool's JSON answers for photos into readings: the file type, size and modification
 * time that a reading cannot do without, technical and descriptive metadata, and a list of read
 * issues for values that could not be used. Both paths run through parse_reading and its
 * ItemReader. read_batch checks each path, sends every acceptable one in a single ExifTool
 * exchange, matches the answer's items back to paths by their SourceFile text and gives each path
 * its own result. reading_from_json reparses an answer the index holds; when raw fields are left
 * out, LeanScanner first tries to pull just the read tags and falls back to a full JSON parse. The
 * to_json methods and the name functions turn readings back into JSON with camelCase keys.
 */
#include "exiftool/metadata.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <bitset>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "exiftool/argfile.hpp"
#include "exiftool/exiftool.hpp"
#include "platform/fatal.hpp"
#include "platform/json_reader.hpp"
#include "platform/number_text.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace tamrel {

// The names match the JSON keys that FriendlyMetadata and TechnicalMetadata write, except
// Dimensions, which those objects split into width and height.
std::string_view metadata_field_name(MetadataField field) {
    switch (field) {
        case MetadataField::DateTaken: return "dateTaken";
        case MetadataField::Coordinates: return "coordinates";
        case MetadataField::Altitude: return "altitude";
        case MetadataField::Country: return "country";
        case MetadataField::Region: return "region";
        case MetadataField::City: return "city";
        case MetadataField::LocationName: return "locationName";
        case MetadataField::Title: return "title";
        case MetadataField::Description: return "description";
        case MetadataField::Creator: return "creator";
        case MetadataField::Copyright: return "copyright";
        case MetadataField::Keywords: return "keywords";
        case MetadataField::Rating: return "rating";
        case MetadataField::CameraMake: return "cameraMake";
        case MetadataField::CameraModel: return "cameraModel";
        case MetadataField::Lens: return "lens";
        case MetadataField::FocalLength: return "focalLength";
        case MetadataField::ExposureTime: return "exposureTime";
        case MetadataField::Aperture: return "aperture";
        case MetadataField::Iso: return "iso";
        case MetadataField::Orientation: return "orientation";
        case MetadataField::Dimensions: return "dimensions";
        case MetadataField::SubSeconds: return "subSeconds";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer.
    return "dateTaken";
}

std::string_view read_issue_reason_name(ReadIssueReason reason) {
    switch (reason) {
        case ReadIssueReason::NotANumber: return "notANumber";
        case ReadIssueReason::OutOfRange: return "outOfRange";
        case ReadIssueReason::NotText: return "notText";
        case ReadIssueReason::UnknownValue: return "unknownValue";
        case ReadIssueReason::MissingPartner: return "missingPartner";
        case ReadIssueReason::IgnoredByMwg: return "ignoredByMwg";
    }
    // As in metadata_field_name, this is the answer for a value no case names.
    return "notText";
}

std::string_view photo_format_name(PhotoFormat format) {
    switch (format) {
        case PhotoFormat::Jpeg: return "jpeg";
        case PhotoFormat::Heic: return "heic";
        case PhotoFormat::Png: return "png";
        case PhotoFormat::Tiff: return "tiff";
    }
    // As in metadata_field_name, this is the answer for a value no case names.
    return "jpeg";
}

Json float_json(double value) {
    // JSON has no form for NaN or infinity, so these become null.
    if (!std::isfinite(value)) return nullptr;
    // A whole number is written without a fraction ("12", not "12.0"); -0 keeps its sign.
    if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0 && !(value == 0 && std::signbit(value))) {
        // The 2^53 bound keeps the cast exact and inside int64: 12.0 becomes 12, while 1e20 stays
        // a double and 12.5 stays 12.5.
        return static_cast<std::int64_t>(value);
    }
    return value;
}

namespace {

// An absent optional becomes null, so each key is always present in the object.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

Json optional_float(const std::optional<double>& value) { return value ? float_json(*value) : Json(nullptr); }

}  // namespace

Json ReadIssue::to_json() const {
    Json json = Json::object();
    json["field"] = metadata_field_name(field);
    json["standardField"] = standard_field;
    json["value"] = value;
    json["reason"] = read_issue_reason_name(reason);
    return json;
}

Json Coordinates::to_json() const {
    Json json = Json::object();
    json["latitude"] = float_json(latitude);
    json["longitude"] = float_json(longitude);
    return json;
}

// A rating is either a star count or foreign text. When as_value gives null, the rating is taken
// to be foreign.
Json Rating::to_json() const {
    Json json = Json::object();
    if (const Value* stars = as_value()) {
        json["kind"] = "value";
        json["stars"] = stars->stars;
    } else {
        json["kind"] = "foreign";
        json["raw"] = as_foreign()->raw;
    }
    return json;
}

// dateTaken and coordinates become null when absent, while rating is always an object because
// FriendlyMetadata holds one either way.
Json FriendlyMetadata::to_json() const {
    Json json = Json::object();
    json["dateTaken"] = date_taken ? date_taken->to_json() : Json(nullptr);
    json["coordinates"] = coordinates ? coordinates->to_json() : Json(nullptr);
    json["altitude"] = optional_float(altitude);
    json["country"] = optional_text(country);
    json["region"] = optional_text(region);
    json["city"] = optional_text(city);
    json["locationName"] = optional_text(location_name);
    json["title"] = optional_text(title);
    json["description"] = optional_text(description);
    json["creator"] = optional_text(creator);
    json["copyright"] = optional_text(copyright);
    json["keywords"] = keywords;
    json["rating"] = rating.to_json();
    return json;
}

// The exposure time is written as the text ExifTool gave rather than its parsed seconds. format,
// fileSize and fileModifiedAt are always set, because parse_reading fails without them.
Json TechnicalMetadata::to_json() const {
    Json json = Json::object();
    json["cameraMake"] = optional_text(camera_make);
    json["cameraModel"] = optional_text(camera_model);
    json["lens"] = optional_text(lens);
    json["focalLength"] = optional_float(focal_length);
    json["exposureTime"] = exposure_time ? Json(exposure_time->text) : Json(nullptr);
    json["aperture"] = optional_float(aperture);
    json["iso"] = iso ? Json(*iso) : Json(nullptr);
    json["orientation"] = optional_text(orientation);
    json["width"] = dimensions ? Json(dimensions->width) : Json(nullptr);
    json["height"] = dimensions ? Json(dimensions->height) : Json(nullptr);
    json["format"] = photo_format_name(format);
    json["fileSize"] = file_size;
    json["fileModifiedAt"] = file_modified_at.text();
    json["subSeconds"] = optional_text(sub_seconds);
    return json;
}

Json RawField::to_json() const {
    Json json = Json::object();
    json["group"] = group;
    json["name"] = name;
    json["value"] = value;
    return json;
}

namespace metadata {

// A string comes back without quotes. Any other value comes back as its JSON text, so an array of
// keywords stays one readable line.
std::string json_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    return to_json_text(value);
}

namespace {

// Every tag a reading looks at. A stored answer read without its raw fields is parsed down to
// these, which spares building the hundred or more other values of a camera file.
constexpr std::string_view kReadTags[] = {
    "File:FileType",        "System:FileSize",          "System:FileModifyDate",   "Composite:ImageSize",
    "IFD0:Make",            "IFD0:Model",               "ExifIFD:LensModel",       "ExifIFD:FocalLength",
    "ExifIFD:ExposureTime", "ExifIFD:FNumber",          "ExifIFD:ISO",             "MWG:Orientation",
    "ExifIFD:SubSecTimeOriginal", "MWG:DateTimeOriginal", "ExifIFD:CreateDate",   "XMP-xmp:CreateDate",
    "MWG:Creator",          "Composite:GPSLatitude",    "XMP-exif:GPSLatitude",    "Composite:GPSLongitude",
    "XMP-exif:GPSLongitude", "Composite:GPSAltitude",   "MWG:Country",             "MWG:State",
    "MWG:City",             "MWG:Location",             "XMP-dc:Title",            "IPTC:ObjectName",
    "MWG:Description",      "MWG:Copyright",            "MWG:Keywords",            "MWG:Rating",
    "IPTC:DateCreated",     "IPTC:Caption-Abstract",    "IPTC:By-line",            "IPTC:CopyrightNotice",
    "IPTC:Keywords",        "IPTC:Country-PrimaryLocationName", "IPTC:Province-State", "IPTC:City",
    "IPTC:Sub-location",
};

// A cheap mark of a key, from its length and two of its characters: a camera file has a hundred
// or more keys and nearly all of them are ruled out by this alone, without hashing the whole key.
constexpr std::size_t kTagMarks = 4096;
// For example, "IFD0:Make" has 9 characters, last 'e' (101) and middle character key[4] = ':'
// (58). That gives 9*193 + 101*31 + 58 = 4926, and 4926 % 4096 = 830.
constexpr std::size_t tag_mark(std::string_view key) {
    if (key.empty()) return 0;
    return (key.size() * 193 + static_cast<unsigned char>(key.back()) * 31 +
            static_cast<unsigned char>(key[key.size() / 2])) % kTagMarks;
}

// The bitset only rules keys out. Two tags that share a mark still go on to the exact set lookup,
// so the answer is exact either way. Both statics are built once, on the first call.
bool is_read_tag(std::string_view key) {
    static const auto marks = [] {
        std::bitset<kTagMarks> marked;
        for (std::string_view tag : kReadTags) marked.set(tag_mark(tag));
        return marked;
    }();
    static const std::unordered_set<std::string_view> tags(std::begin(kReadTags), std::end(kReadTags));
    return marks.test(tag_mark(key)) && tags.contains(key);
}

// One answer item with the issues found while reading it.
class ItemReader {
public:
    // `limited`: the item holds only the read tags, so a look at any other would miss silently.
    ItemReader(const Json& item, bool limited) : item_(item), limited_(limited) {}

    std::vector<ReadIssue> issues;

    // In limited mode, a look at an unlisted tag would find nothing and pass as "absent", so it is
    // treated as a program error instead.
    const Json* find(std::string_view key) const {
        if (limited_) expect_that(is_read_tag(key), "a reading looks only at the tags it lists");
        const auto found = item_.find(key);
        return found == item_.end() ? nullptr : &*found;
    }

    struct Found {
        std::string text;
        std::string tag;
    };

    // The first tag holding a string that is not blank; other JSON values are notText issues.
    std::optional<Found> text(MetadataField field, std::initializer_list<std::string_view> tags) {
        // Blank strings are skipped silently and the next tag is tried. A non-string adds a
        // notText issue and the search still goes on. With Title given the number 5 and ObjectName
        // "Sunset", for example, the answer is "Sunset" from IPTC:ObjectName, plus one issue for
        // XMP-dc:Title.
        for (std::string_view tag : tags) {
            const Json* value = find(tag);
            if (!value) continue;
            if (value->is_string()) {
                const auto& text = value->get_ref<const std::string&>();
                if (!is_blank(text)) return Found{text, std::string(tag)};
                continue;
            }
            add(field, tag, json_text(*value), ReadIssueReason::NotText);
        }
        return std::nullopt;
    }

    // An array gives each of its elements and a scalar gives itself alone. Blank strings are
    // dropped, and each non-string element adds its own notText issue while the rest are kept.
    std::vector<std::string> list(MetadataField field, std::string_view tag) {
        std::vector<std::string> items;
        const Json* value = find(tag);
        if (!value) return items;
        const auto take = [&](const Json& item) {
            if (item.is_string()) {
                const auto& text = item.get_ref<const std::string&>();
                if (!is_blank(text)) items.push_back(text);
            } else {
                add(field, tag, json_text(item), ReadIssueReason::NotText);
            }
        };
        if (value->is_array()) {
            for (const Json& item : *value) take(item);
        } else {
            take(*value);
        }
        return items;
    }

    void add(MetadataField field, std::string_view tag, std::string value, ReadIssueReason reason) {
        issues.push_back(ReadIssue{field, std::string(tag), std::move(value), reason});
    }

    // Unlike text, a missing or non-string value here is an internal error that fails the whole
    // reading rather than adding an issue.
    Result<std::string> required_text(std::string_view key) const {
        const std::string context = "ExifTool's answer has no text for " + std::string(key);
        const Json* value = find(key);
        if (!value) return fail(AppError::internal(context, "None"));
        if (!value->is_string()) return fail(AppError::internal(context, *value));
        return value->get<std::string>();
    }

    // A decimal number, or a notANumber issue.
    std::optional<double> number(MetadataField field, const Found& found) {
        // On failure the field stays empty and the text is kept in the issue, so the user still
        // sees what was there.
        auto value = parse_decimal(found.text);
        if (!value) add(field, found.tag, found.text, ReadIssueReason::NotANumber);
        return value;
    }

private:
    // A reference: the Json given to the constructor must outlive the reader.
    const Json& item_;
    bool limited_;
};

// "a" or "an" before a file type, by the sound the type starts with. A type in capitals is spoken
// letter by letter ("an AVI", "an MP4", "a GIF") except for the few spoken as words; any other
// type as a word ("an ogg").
std::string_view article_for(std::string_view type) {
    // "8" is spoken "eight", so it always takes "an".
    if (type.empty()) return "a";
    const auto is_upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    const auto is_lower = [](char c) { return c >= 'a' && c <= 'z'; };
    const char first = type.front();
    if (first == '8') return "an";
    // For example, "MP4" is all capitals and M's name starts with a vowel sound, giving "an";
    // "GIF" gives "a". "3GP" has no lowercase letter, but its first character is not a letter, so
    // it falls through to the word rule and gets "a".
    const bool capitals = std::none_of(type.begin(), type.end(), is_lower);
    if (capitals && is_upper(first)) {
        constexpr std::string_view kSpokenAsWords[] = {"FLAC", "HEIC", "HEIF", "MOV", "RAW", "RIFF", "SWF"};
        for (std::string_view word : kSpokenAsWords) {
            // A prefix match, so a type that begins with one of these words is also spoken as a
            // word.
            if (type.starts_with(word)) return "a";
        }
        // Letters whose names start with a vowel sound.
        return std::string_view("AEFHILMNORSX").find(first) != std::string_view::npos ? "an" : "a";
    }
    // For example, "ogg" gives "an" and "Flac", which has lowercase letters, gives "a".
    const char lower = is_upper(first) ? static_cast<char>(first - 'A' + 'a') : first;
    return std::string_view("aeiou").find(lower) != std::string_view::npos ? "an" : "a";
}

// Only these four ExifTool type names are accepted. Any other type fails the photo with a message
// naming the type, such as "… is an AVI file."
Result<PhotoFormat> file_format(std::string_view type, const std::filesystem::path& path) {
    if (type == "JPEG") return PhotoFormat::Jpeg;
    if (type == "HEIC" || type == "HEIF") return PhotoFormat::Heic;
    if (type == "PNG") return PhotoFormat::Png;
    if (type == "TIFF") return PhotoFormat::Tiff;
    return fail(AppError::exiftool(
        "\"" + lossy_path(path) + "\" is " + std::string(article_for(type)) + " " + std::string(type) +
            " file. Tamrel reads JPEG, HEIC, PNG and TIFF.",
        path));
}

// ExifTool names no file type when it could not make sense of the file (a damaged JPEG with a
// few stray bytes before its start, say); it then usually says why in a warning, which is the
// only text that helps the user, so the photo fails with it rather than as a broken answer.
AppError untyped_file(const Json& item, const std::filesystem::path& path) {
    // The error is looked for before the warning, so when both are present the error text is the
    // one shown.
    for (const char* key : {"ExifTool:Error", "ExifTool:Warning"}) {
        if (const auto found = item.find(key); found != item.end())
            return AppError::exiftool("ExifTool could not read \"" + lossy_path(path) + "\": " + json_text(*found), path);
    }
    return AppError::exiftool("ExifTool could not tell what kind of file \"" + lossy_path(path) + "\" is", path);
}

constexpr std::string_view kOrientationNames[] = {
    "Horizontal (normal)",
    "Mirror horizontal",
    "Rotate 180",
    "Mirror vertical",
    "Mirror horizontal and rotate 270 CW",
    "Rotate 90 CW",
    "Mirror horizontal and rotate 90 CW",
    "Rotate 270 CW",
};

// A text of zeros, colons and blanks only (0000:00:00 00:00:00) stands for "no date".
bool is_placeholder_date(std::string_view text) {
    // The empty string also counts, but parse_reading never passes one, because text skips blank
    // values.
    return text.find_first_not_of("0: ") == std::string_view::npos;
}

struct Fallback {
    MetadataField field;
    std::string_view mwg_tag;
    std::string_view iptc_tag;
};

// IPTC tags that the MWG rules ignore when the MWG tag is missing: the user is told that a value
// is there, since writing through MWG would otherwise seem to lose it.
constexpr Fallback kIptcFallbacks[] = {
    {MetadataField::DateTaken, "MWG:DateTimeOriginal", "IPTC:DateCreated"},
    {MetadataField::Description, "MWG:Description", "IPTC:Caption-Abstract"},
    {MetadataField::Creator, "MWG:Creator", "IPTC:By-line"},
    {MetadataField::Copyright, "MWG:Copyright", "IPTC:CopyrightNotice"},
    {MetadataField::Keywords, "MWG:Keywords", "IPTC:Keywords"},
    {MetadataField::Country, "MWG:Country", "IPTC:Country-PrimaryLocationName"},
    {MetadataField::Region, "MWG:State", "IPTC:Province-State"},
    {MetadataField::City, "MWG:City", "IPTC:City"},
    {MetadataField::LocationName, "MWG:Location", "IPTC:Sub-location"},
};

// Absent: no listed tag had non-blank text. Invalid: text was found but it is not a number or is
// out of range, and an issue is already recorded. Valid: a usable number.
enum class Half { Absent, Invalid, Valid };

struct CoordinateHalf {
    Half state = Half::Absent;
    double value = 0;
    ItemReader::Found found;
};

// The check is on the magnitude, so latitude accepts -90 to 90 inclusive and longitude -180 to
// 180. A latitude of "95.2" adds an outOfRange issue and leaves the half Invalid.
CoordinateHalf coordinate_half(ItemReader& reader, std::initializer_list<std::string_view> tags, double limit) {
    CoordinateHalf half;
    auto found = reader.text(MetadataField::Coordinates, tags);
    if (!found) return half;
    half.found = *found;
    half.state = Half::Invalid;
    auto value = reader.number(MetadataField::Coordinates, *found);
    if (!value) return half;
    if (std::fabs(*value) > limit) {
        reader.add(MetadataField::Coordinates, found->tag, found->text, ReadIssueReason::OutOfRange);
        return half;
    }
    half.state = Half::Valid;
    half.value = *value;
    return half;
}

}  // namespace

// The modification time must carry a zone offset. A date without one fails as an internal error
// rather than becoming a read issue.
Result<FileModifiedAt> parse_file_modified_at(std::string_view text) {
    auto parsed = date_taken::parse_date_taken(text);
    if (!parsed || !parsed->zone_offset) {
        return fail(AppError::internal("ExifTool's System:FileModifyDate is not a date and time with an offset",
                                       tamrel::quoted(text)));
    }
    return FileModifiedAt{std::move(parsed->local), std::move(*parsed->zone_offset)};
}

namespace {

// Every key but "SourceFile" is a group, a colon and a tag: the position of its colon.
Result<std::size_t> group_colon(const std::string& key) {
    // The first colon divides group from tag: "XMP-dc:Title" gives 6, that is group "XMP-dc" and
    // name "Title".
    const auto colon = key.find(':');
    if (colon == std::string::npos) {
        return fail(AppError::internal("ExifTool's JSON has a key without a group", tamrel::quoted(key)));
    }
    return colon;
}

}  // namespace

// The fields follow the item's own key order, with SourceFile left out. A single key without a
// group fails the whole list.
Result<std::vector<RawField>> raw_fields(const Json& item) {
    std::vector<RawField> fields;
    for (const auto& [key, value] : item.items()) {
        if (key == "SourceFile") continue;
        auto colon = group_colon(key);
        if (!colon) return fail(colon.error());
        fields.push_back(RawField{key.substr(0, *colon), key.substr(*colon + 1), json_text(value)});
    }
    return fields;
}

// The file type, size and modification date come first and fail the reading if unusable. Every
// field after them can only add read issues, so a photo with odd metadata is still read.
Result<PhotoReading> parse_reading(const Json& item, const std::filesystem::path& path, RawFields raw) {
    ItemReader reader(item, raw == RawFields::leave_out);
    PhotoReading reading;
    TechnicalMetadata& technical = reading.technical;
    FriendlyMetadata& friendly = reading.friendly;

    // This is checked before required_text so the user gets ExifTool's own error or warning text
    // rather than an internal "no text" error.
    if (!reader.find("File:FileType")) return fail(untyped_file(item, path));
    auto file_type = reader.required_text("File:FileType");
    if (!file_type) return fail(file_type.error());
    auto format = file_format(*file_type, path);
    if (!format) return fail(format.error());
    technical.format = *format;

    auto size_text = reader.required_text("System:FileSize");
    if (!size_text) return fail(size_text.error());
    // The upper bound is the full uint64 range, so only a text that is not a whole number, or one
    // too large for 64 bits, fails here.
    auto size = parse_unsigned(*size_text, std::numeric_limits<std::uint64_t>::max());
    if (!size) {
        return fail(AppError::internal("ExifTool's System:FileSize is not a whole number",
                                       tamrel::quoted(*size_text) + ": " + size.error()));
    }
    technical.file_size = *size;

    auto modified_text = reader.required_text("System:FileModifyDate");
    if (!modified_text) return fail(modified_text.error());
    auto modified = parse_file_modified_at(*modified_text);
    if (!modified) return fail(modified.error());
    technical.file_modified_at = std::move(*modified);

    // Values above this fail parse_unsigned, so the uint32 casts below cannot cut a number short.
    constexpr std::uint64_t kU32 = std::numeric_limits<std::uint32_t>::max();

    // The text is split at its first space: "4032 3024" gives 4032 by 3024. "4032x3024" has no
    // space, and either half failing to parse also adds a notANumber issue.
    if (auto found = reader.text(MetadataField::Dimensions, {"Composite:ImageSize"})) {
        const auto blank = found->text.find(' ');
        std::optional<Dimensions> dimensions;
        if (blank != std::string::npos) {
            auto width = parse_unsigned(std::string_view(found->text).substr(0, blank), kU32);
            auto height = parse_unsigned(std::string_view(found->text).substr(blank + 1), kU32);
            if (width && height) {
                dimensions = Dimensions{static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height)};
            }
        }
        if (dimensions) {
            technical.dimensions = dimensions;
        } else {
            reader.add(MetadataField::Dimensions, found->tag, found->text, ReadIssueReason::NotANumber);
        }
    }
    if (auto found = reader.text(MetadataField::CameraMake, {"IFD0:Make"})) technical.camera_make = found->text;
    if (auto found = reader.text(MetadataField::CameraModel, {"IFD0:Model"})) technical.camera_model = found->text;
    if (auto found = reader.text(MetadataField::Lens, {"ExifIFD:LensModel"})) technical.lens = found->text;
    if (auto found = reader.text(MetadataField::FocalLength, {"ExifIFD:FocalLength"})) {
        technical.focal_length = reader.number(MetadataField::FocalLength, *found);
    }
    // The parsed seconds and the original text are kept together. A zero or negative time is
    // reported as outOfRange, and a non-number has already been reported by number.
    if (auto found = reader.text(MetadataField::ExposureTime, {"ExifIFD:ExposureTime"})) {
        if (auto seconds = reader.number(MetadataField::ExposureTime, *found)) {
            if (*seconds > 0) {
                technical.exposure_time = ExposureSeconds{*seconds, found->text};
            } else {
                reader.add(MetadataField::ExposureTime, found->tag, found->text, ReadIssueReason::OutOfRange);
            }
        }
    }
    if (auto found = reader.text(MetadataField::Aperture, {"ExifIFD:FNumber"})) {
        technical.aperture = reader.number(MetadataField::Aperture, *found);
    }
    // Only a whole number up to the uint32 maximum is taken; a fraction or a larger value is
    // reported as notANumber.
    if (auto found = reader.text(MetadataField::Iso, {"ExifIFD:ISO"})) {
        if (auto iso = parse_unsigned(found->text, kU32)) {
            technical.iso = static_cast<std::uint32_t>(*iso);
        } else {
            reader.add(MetadataField::Iso, found->tag, found->text, ReadIssueReason::NotANumber);
        }
    }
    // Only a single digit from 1 to 8 maps to a name; "6", for example, gives
    // kOrientationNames[5], "Rotate 90 CW". Anything else is unknownValue.
    if (auto found = reader.text(MetadataField::Orientation, {"MWG:Orientation"})) {
        if (found->text.size() == 1 && found->text[0] >= '1' && found->text[0] <= '8') {
            technical.orientation = std::string(kOrientationNames[found->text[0] - '1']);
        } else {
            reader.add(MetadataField::Orientation, found->tag, found->text, ReadIssueReason::UnknownValue);
        }
    }
    if (auto found = reader.text(MetadataField::SubSeconds, {"ExifIFD:SubSecTimeOriginal"})) {
        technical.sub_seconds = found->text;
    }

    // A placeholder date is skipped and the next tag is tried. The first other text wins even when
    // it does not parse, and it is then kept as foreign, so an unparsable MWG date hides a good
    // ExifIFD one.
    for (std::string_view tag : {"MWG:DateTimeOriginal", "ExifIFD:CreateDate", "XMP-xmp:CreateDate"}) {
        auto found = reader.text(MetadataField::DateTaken, {tag});
        if (!found || is_placeholder_date(found->text)) continue;
        if (auto value = date_taken::parse_date_taken(found->text)) {
            friendly.date_taken = DateTaken{std::move(*value)};
        } else {
            friendly.date_taken = DateTaken::foreign(found->text);
        }
        break;
    }

    {
        // Several creators become one text joined by "; ", so ["X", "Y"] gives "X; Y".
        const auto creators = reader.list(MetadataField::Creator, "MWG:Creator");
        if (!creators.empty()) {
            std::string joined;
            for (const auto& creator : creators) {
                if (!joined.empty()) joined += "; ";
                joined += creator;
            }
            friendly.creator = std::move(joined);
        }
    }

    {
        // Both halves are read before they are compared, so issues from each are recorded. A valid
        // half whose partner is absent gets missingPartner. A valid half beside an invalid one
        // gets no extra issue, since the invalid half already has its own.
        const CoordinateHalf latitude =
            coordinate_half(reader, {"Composite:GPSLatitude", "XMP-exif:GPSLatitude"}, 90);
        const CoordinateHalf longitude =
            coordinate_half(reader, {"Composite:GPSLongitude", "XMP-exif:GPSLongitude"}, 180);
        if (latitude.state == Half::Valid && longitude.state == Half::Valid) {
            friendly.coordinates = Coordinates{latitude.value, longitude.value};
        } else if (latitude.state == Half::Valid && longitude.state == Half::Absent) {
            reader.add(MetadataField::Coordinates, latitude.found.tag, latitude.found.text,
                       ReadIssueReason::MissingPartner);
        } else if (longitude.state == Half::Valid && latitude.state == Half::Absent) {
            reader.add(MetadataField::Coordinates, longitude.found.tag, longitude.found.text,
                       ReadIssueReason::MissingPartner);
        }
    }

    // Any number is taken here, since no range is checked for altitude.
    if (auto found = reader.text(MetadataField::Altitude, {"Composite:GPSAltitude"})) {
        friendly.altitude = reader.number(MetadataField::Altitude, *found);
    }
    // Leaves the target untouched when no tag has usable text.
    const auto text_field = [&](MetadataField field, std::initializer_list<std::string_view> tags,
                                std::optional<std::string>& target) {
        if (auto found = reader.text(field, tags)) target = std::move(found->text);
    };
    text_field(MetadataField::Country, {"MWG:Country"}, friendly.country);
    text_field(MetadataField::Region, {"MWG:State"}, friendly.region);
    text_field(MetadataField::City, {"MWG:City"}, friendly.city);
    text_field(MetadataField::LocationName, {"MWG:Location"}, friendly.location_name);
    // IPTC:ObjectName is used when XMP-dc:Title is missing, blank or not text.
    text_field(MetadataField::Title, {"XMP-dc:Title", "IPTC:ObjectName"}, friendly.title);
    text_field(MetadataField::Description, {"MWG:Description"}, friendly.description);
    text_field(MetadataField::Copyright, {"MWG:Copyright"}, friendly.copyright);
    friendly.keywords = reader.list(MetadataField::Keywords, "MWG:Keywords");
    // A single digit 0 to 5 becomes stars. Any other text, such as "-1" or "4.5", is kept as
    // foreign without a read issue.
    if (auto found = reader.text(MetadataField::Rating, {"MWG:Rating"})) {
        if (found->text.size() == 1 && found->text[0] >= '0' && found->text[0] <= '5') {
            friendly.rating = Rating::value(static_cast<std::uint8_t>(found->text[0] - '0'));
        } else {
            friendly.rating = Rating::foreign(found->text);
        }
    }

    // The IPTC tag is reported only when the MWG tag is missing from the answer altogether; an MWG
    // tag that is present but blank still counts as present. A list value is quoted as its JSON
    // text.
    for (const Fallback& fallback : kIptcFallbacks) {
        if (reader.find(fallback.mwg_tag)) continue;
        const Json* iptc = reader.find(fallback.iptc_tag);
        if (!iptc) continue;
        std::string text = json_text(*iptc);
        if (is_blank(text)) continue;
        reader.add(fallback.field, fallback.iptc_tag, std::move(text), ReadIssueReason::IgnoredByMwg);
    }

    // In leave_out mode the item no longer has all its keys, so the group check that raw_fields
    // makes is done by reading_from_json instead.
    if (raw == RawFields::keep) {
        auto fields = raw_fields(item);
        if (!fields) return fail(fields.error());
        reading.raw_fields = std::move(*fields);
    }
    // Moved last, after every step that can add an issue.
    reading.read_issues = std::move(reader.issues);
    return reading;
}

namespace {

// The read tags of a stored answer, found without building the rest: the index keeps JSON it
// wrote itself, and most of a camera file's hundred or more values are never looked at, so they
// are stepped over rather than parsed. Anything unexpected (an escaped key, broken structure)
// answers nothing, and the caller parses the whole text instead.
struct LeanItem {
    // Holds only read tags. SourceFile and every other key are dropped.
    Json item = Json::object();
    // Recorded so reading_from_json can fail just as a full parse with raw fields would.
    std::optional<std::string> keyless;  // the first key without a group
};

// A forward scan with at_ as its cursor into text_. The text viewed must outlive the scanner.
class LeanScanner {
public:
    explicit LeanScanner(std::string_view text) : text_(text) {}

    // Only a top-level object is accepted. Each value is first stepped over, and only a read tag's
    // span is then parsed as JSON.
    std::optional<LeanItem> scan() {
        LeanItem lean;
        // Room for every read tag up front: the object's members cannot move, so each growth
        // would copy every value read so far.
        lean.item.get_ref<Json::object_t&>().reserve(std::size(kReadTags));
        blanks();
        if (!take('{')) return std::nullopt;
        blanks();
        if (take('}')) return end(std::move(lean));
        for (;;) {
            blanks();
            const auto key = plain_string();
            if (!key) return std::nullopt;
            blanks();
            if (!take(':')) return std::nullopt;
            blanks();
            const std::size_t start = at_;
            if (!skip_value()) return std::nullopt;
            if (*key != "SourceFile") {
                // SourceFile is excluded here, as in raw_fields.
                if (!lean.keyless && key->find(':') == std::string_view::npos) lean.keyless = std::string(*key);
                if (is_read_tag(*key)) {
                    // The span runs from the value's first character up to where skip_value
                    // stopped.
                    auto value = read_answer_member_json(text_.substr(start, at_ - start));
                    if (!value) return std::nullopt;
                    lean.item[std::string(*key)] = std::move(*value);
                }
            }
            blanks();
            if (take(',')) continue;
            if (take('}')) return end(std::move(lean));
            return std::nullopt;
        }
    }

private:
    // Only blanks may follow the closing brace; any other trailing text makes the scan give up.
    std::optional<LeanItem> end(LeanItem lean) {
        blanks();
        if (at_ != text_.size()) return std::nullopt;
        return lean;
    }
    void blanks() {
        while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t')) ++at_;
    }
    // Numbers, true, false and null are stepped over up to one of these delimiters without their
    // text being checked here.
    static bool ends_scalar(char c) {
        return c == ',' || c == '}' || c == ']' || c == ' ' || c == '\n' || c == '\r' || c == '\t';
    }
    bool take(char c) {
        if (at_ >= text_.size() || text_[at_] != c) return false;
        ++at_;
        return true;
    }
    // Where the next quote at or after `from` stands, or npos.
    std::size_t quote_at(std::size_t from) const {
        if (from >= text_.size()) return std::string_view::npos;
        // memchr finds the quote without a byte-by-byte loop over long values.
        const void* found = std::memchr(text_.data() + from, '"', text_.size() - from);
        return found ? static_cast<std::size_t>(static_cast<const char*>(found) - text_.data()) : std::string_view::npos;
    }
    // A string from its opening quote; false when it does not end. A quote ends it unless an odd
    // run of backslashes stands right before it.
    bool skip_string() {
        // For example, in "a\"b" the first quote found has one backslash before it, an odd run, so
        // the search goes on to the quote after b. In "a\\" the run is two, so that quote ends the
        // string. The count stops at start, so backslashes before the opening quote are never
        // counted.
        const std::size_t start = at_ + 1;
        for (std::size_t from = start;;) {
            const std::size_t stop = quote_at(from);
            if (stop == std::string_view::npos) return false;
            std::size_t escapes = 0;
            while (stop - escapes > start && text_[stop - escapes - 1] == '\\') ++escapes;
            if (escapes % 2 == 0) {
                at_ = stop + 1;
                return true;
            }
            from = stop + 1;
        }
    }
    // A key without escapes, as it stands in the text.
    std::optional<std::string_view> plain_string() {
        // Any backslash makes the whole scan give up, because the key would need unescaping to
        // compare.
        if (at_ >= text_.size() || text_[at_] != '"') return std::nullopt;
        const std::size_t start = at_ + 1;
        const std::size_t stop = quote_at(start);
        if (stop == std::string_view::npos) return std::nullopt;
        const std::string_view key = text_.substr(start, stop - start);
        if (key.find('\\') != std::string_view::npos) return std::nullopt;
        at_ = stop + 1;
        return key;
    }
    // Brackets of both kinds share a single depth count, and strings inside are stepped over whole
    // so their brackets are not counted. Text that ends before the depth comes back to zero, or an
    // empty scalar, answers false.
    bool skip_value() {
        if (at_ >= text_.size()) return false;
        const char first = text_[at_];
        if (first == '"') return skip_string();
        if (first == '{' || first == '[') {
            std::size_t depth = 0;
            while (at_ < text_.size()) {
                const char c = text_[at_];
                if (c == '"') {
                    if (!skip_string()) return false;
                    continue;
                }
                ++at_;
                if (c == '{' || c == '[') ++depth;
                if ((c == '}' || c == ']') && --depth == 0) return true;
            }
            return false;
        }
        const std::size_t start = at_;
        while (at_ < text_.size() && !ends_scalar(text_[at_])) ++at_;
        return at_ > start;
    }

    std::string_view text_;
    std::size_t at_ = 0;
};

}  // namespace

// The lean path is tried only when raw fields are left out. If it gives up, the full parse below
// reads the same text.
Result<PhotoReading> reading_from_json(const std::filesystem::path& path, std::string_view text, RawFields raw) {
    if (raw == RawFields::leave_out) {
        if (auto lean = LeanScanner(text).scan()) {
            auto reading = parse_reading(lean->item, path, raw);
            // A reading error takes precedence, and the missing-group error is given only for an
            // otherwise good reading, just as in the full path.
            if (reading && lean->keyless) return fail(group_colon(*lean->keyless).error());
            return reading;
        }
    }
    auto read = read_answer_json(text);
    if (!read) {
        return fail(AppError::internal("The index holds text for \"" + lossy_path(path) + "\" that is not JSON",
                                       read.error()));
    }
    Json value = std::move(*read);
    if (!value.is_object()) {
        return fail(
            AppError::internal("The index holds JSON for \"" + lossy_path(path) + "\" that is not an object", value));
    }
    // Left without raw fields, the item keeps only the read tags; every key is still checked for
    // its group, so such a reading fails where a whole one would.
    std::optional<std::string> keyless;
    // Keys are checked and moved in one pass, so the parse below sees only the read tags.
    if (raw == RawFields::leave_out) {
        Json kept = Json::object();
        for (auto& [key, field] : value.items()) {
            if (key == "SourceFile") continue;
            if (!keyless && key.find(':') == std::string::npos) keyless = key;
            if (is_read_tag(key)) kept[key] = std::move(field);
        }
        value = std::move(kept);
    }
    auto reading = parse_reading(value, path, raw);
    if (reading && keyless) return fail(group_colon(*keyless).error());
    return reading;
}

}  // namespace metadata

}  // namespace tamrel

namespace tamrel::metadata {

namespace {

// The answer quoted in a "not JSON" message is cut here: the message is stored with every photo
// of the batch.
constexpr std::size_t kQuotedOutputLimit = 4096;

// Cutting never adds an ellipsis; instead the note gives the kept and total byte counts.
std::string quoted_output(std::string_view output) {
    if (output.size() <= kQuotedOutputLimit) return tamrel::quoted(output);
    std::size_t cut = kQuotedOutputLimit;
    // Cut on a character boundary.
    while (cut > 0 && (static_cast<unsigned char>(output[cut]) & 0xC0) == 0x80) --cut;
    return tamrel::quoted(output.substr(0, cut)) + " (cut after " + std::to_string(cut) + " of " +
           std::to_string(output.size()) + " bytes)";
}

// Opens the file without blocking (a FIFO would otherwise block for good while the ExifTool lock
// is held) and accepts only a regular file: ExifTool would read a folder as all the files in it.
Result<void> check_photo_file(const std::filesystem::path& path) {
    // O_CLOEXEC keeps the descriptor out of started processes, and O_NOCTTY stops a terminal from
    // becoming the controlling terminal. UniqueFd closes the descriptor on every return.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return fail(AppError::from_io("Could not open the photo", path, errno));
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return fail(AppError::from_io("Could not open the photo", path, errno));
    if (!S_ISREG(info.st_mode)) {
        return fail(AppError::io("Could not open the photo \"" + lossy_path(path) + "\": it is not a regular file",
                                 path));
    }
    return {};
}

// The position in the batch, and the path text as sent, which is also what the answer's SourceFile
// must equal.
struct Pending {
    std::size_t index;
    std::string text;
};

// A line of the form "Error: <reason> - <path>" gives just the reason: "Error: File not found -
// /p/x.jpg" yields "File not found". Failing that, the status and every error line are reported
// together.
AppError no_answer_error(const std::filesystem::path& path, const std::string& text, const CommandOutput& output) {
    const std::string prefix = "Error: ";
    const std::string suffix = " - " + text;
    for (const auto& line : output.stderr) {
        if (line.size() >= prefix.size() + suffix.size() && line.starts_with(prefix) && line.ends_with(suffix)) {
            const std::string reason = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
            return AppError::exiftool("ExifTool could not read \"" + text + "\": " + reason, path);
        }
    }
    std::string joined;
    for (const auto& line : output.stderr) {
        if (!joined.empty()) joined += '\n';
        joined += line;
    }
    return AppError::exiftool("ExifTool gave no answer for \"" + text + "\" (status " + std::to_string(output.status) +
                                  "): " + joined,
                              path);
}

}  // namespace

namespace {

// The batch read; with `as`, its one path is told as `as` says.
Result<std::vector<Result<Answered>>> read_batch(ExifTool& exiftool, std::span<const std::filesystem::path> paths,
                                                 const ReadAs* as) {
    {
        // The views point into `paths`, which outlives the set. A duplicate stops the program
        // because answers are matched by SourceFile text, so two entries would compete for one
        // item.
        std::unordered_set<std::string_view> seen;
        for (const auto& path : paths) {
            if (!seen.insert(path.native()).second) fatal(quoted_path(path) + " is in the batch twice");
        }
    }

    std::vector<std::optional<Result<Answered>>> entries(paths.size());
    std::vector<Pending> pending;
    // Checks run in this order: absolute, regular file, UTF-8, then encodable as an argument. A
    // path that fails one gets its own error and is not sent, while the rest of the batch goes on.
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const auto& path = paths[i];
        if (!path.is_absolute()) {
            entries[i] = fail(AppError::invalid_input("Photo path is not absolute: " + quoted_path(path)));
            continue;
        }
        if (auto checked = check_photo_file(path); !checked) {
            entries[i] = fail(checked.error());
            continue;
        }
        if (!is_valid_utf8(path.native())) {
            entries[i] = fail(AppError::invalid_input("Photo path is not UTF-8: " + quoted_path(path)));
            continue;
        }
        if (auto encoded = argfile::encode_argument(path.native()); !encoded) {
            entries[i] = fail(encoded.error());
            continue;
        }
        pending.push_back(Pending{i, path.native()});
    }

    // With nothing left to send, no exchange happens and only the per-path errors are returned.
    if (!pending.empty()) {
        std::vector<std::string> arguments(std::begin(kReadingArguments), std::end(kReadingArguments));
        arguments.reserve(arguments.size() + pending.size());
        for (const auto& photo : pending) arguments.push_back(photo.text);
        // A failed exchange fails the whole batch, since no path got an answer.
        auto output = exiftool.execute(arguments);
        if (!output) return fail(output.error());

        // Items by their SourceFile text.
        std::unordered_map<std::string, Json> items;
        // Blank output leaves the map empty, so every sent path gets no_answer_error below.
        if (!is_blank(output->stdout)) {
            auto read = read_answer_json(output->stdout);
            if (!read) {
                return fail(AppError::internal(
                    "ExifTool's answer is not JSON", read.error() + ". Status " +
                                                         std::to_string(output->status) + ", errors " +
                                                         quoted_list(output->stderr) + ", output " +
                                                         quoted_output(output->stdout)));
            }
            Json answer = std::move(*read);
            if (!answer.is_array()) return fail(AppError::internal("ExifTool's JSON is not an array", answer));
            items.reserve(answer.size());
            for (Json& item : answer) {
                if (!item.is_object()) return fail(AppError::internal("ExifTool's JSON item is not an object", item));
                const auto source = item.find("SourceFile");
                if (source == item.end() || !source->is_string()) {
                    return fail(AppError::internal("ExifTool's JSON item has no SourceFile text", item));
                }
                std::string text = source->get<std::string>();
                // A second item for the same SourceFile fails the batch, since it cannot be told
                // which one belongs to the path.
                if (auto earlier = items.find(text); earlier != items.end()) {
                    return fail(AppError::internal("ExifTool answered twice for \"" + text + "\"", earlier->second));
                }
                items.emplace(std::move(text), std::move(item));
            }
        }

        for (const auto& photo : pending) {
            const auto& path = paths[photo.index];
            // The match is on the exact text sent, so a SourceFile that differs in any way counts
            // as no answer for that path.
            auto found = items.find(photo.text);
            if (found == items.end()) {
                entries[photo.index] = fail(no_answer_error(path, photo.text, *output));
                continue;
            }
            Json item = std::move(found->second);
            items.erase(found);
            // Every string value, SourceFile and ExifTool:Error included, is replaced before the
            // error check and the parse. The stored JSON text then holds the shown form too.
            if (as) {
                for (auto& [key, value] : item.items()) {
                    if (value.is_string()) value = as->shown(value.get<std::string>());
                }
            }
            // An ExifTool error fails this photo only.
            if (const auto error = item.find("ExifTool:Error"); error != item.end()) {
                entries[photo.index] =
                    fail(AppError::exiftool("ExifTool could not read \"" + photo.text + "\": " + json_text(*error), path));
                continue;
            }
            auto reading = parse_reading(item, as ? as->path : path);
            if (!reading) {
                entries[photo.index] = fail(reading.error());
                continue;
            }
            entries[photo.index] = Answered{std::move(*reading), to_json_text(item)};
        }
        // Any item left over fails the whole batch, even though every path already has a result.
        if (!items.empty()) {
            std::vector<std::string> extra;
            for (const auto& [text, item] : items) extra.push_back(text);
            return fail(AppError::internal("ExifTool answered for files it was not asked to read", quoted_list(extra)));
        }
    }

    // Results keep the order of `paths`, one for each.
    std::vector<Result<Answered>> result;
    result.reserve(entries.size());
    for (auto& entry : entries) {
        expect_that(entry.has_value(), "every path got an entry");
        result.push_back(std::move(*entry));
    }
    return result;
}

}  // namespace

Result<std::vector<Result<Answered>>> read_metadata_batch(ExifTool& exiftool,
                                                          std::span<const std::filesystem::path> paths) {
    return read_batch(exiftool, paths, nullptr);
}

// `access` is the path actually opened and sent. `as` decides how it is shown and which path the
// reading names.
Result<Answered> read_metadata_as(ExifTool& exiftool, const std::filesystem::path& access, const ReadAs& as) {
    auto entries = read_batch(exiftool, std::span<const std::filesystem::path>(&access, 1), &as);
    if (!entries) return fail(entries.error());
    expect_that(entries->size() == 1, "one answer per path");
    return std::move(entries->front());
}

// A single-path read. The photo's own failure becomes the call's failure, and the answer's JSON
// text is dropped.
Result<PhotoReading> read_metadata(ExifTool& exiftool, const std::filesystem::path& path) {
    auto entries = read_metadata_batch(exiftool, std::span<const std::filesystem::path>(&path, 1));
    if (!entries) return fail(entries.error());
    expect_that(entries->size() == 1, "one answer per path");
    auto& entry = entries->front();
    if (!entry) return fail(entry.error());
    return std::move(entry->reading);
}

}  // namespace tamrel::metadata
