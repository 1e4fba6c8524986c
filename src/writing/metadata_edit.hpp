// The metadata edit the page asks to be written into a set of photos, its JSON decoding, and the
// checks that turn it into the ordered list of changes every photo of a write receives.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"

namespace tamrel {

// A field's new value, or its removal (`value` empty).
template <typename T>
struct FieldEdit {
    std::optional<T> value;

    static FieldEdit set(T v) { return FieldEdit{std::move(v)}; }
    static FieldEdit clear() { return FieldEdit{}; }
    bool is_set() const { return value.has_value(); }
    friend bool operator==(const FieldEdit&, const FieldEdit&) = default;
};

struct CoordinatesInput {
    double latitude = 0;
    double longitude = 0;
    friend bool operator==(const CoordinatesInput&, const CoordinatesInput&) = default;
};

struct DateTakenValueInput {
    std::string local;
    std::optional<std::string> zone_offset;
    friend bool operator==(const DateTakenValueInput&, const DateTakenValueInput&) = default;
};
// Each photo takes its own file modification time.
struct FileModifiedTimeInput {
    friend bool operator==(const FileModifiedTimeInput&, const FileModifiedTimeInput&) = default;
};
using DateTakenInput = std::variant<DateTakenValueInput, FileModifiedTimeInput>;

struct KeywordsInput {
    std::vector<std::string> add;
    std::vector<std::string> remove;
    friend bool operator==(const KeywordsInput&, const KeywordsInput&) = default;
};

enum class TextField { LocationName, City, Region, Country, Title, Description, Creator, Copyright };

// "location name", "city", ... as messages name the field.
std::string_view text_field_label(TextField field);

// The kinds of change, generic over how a text value is carried: the text itself after the
// check, the path of a file holding it once the write job has made its value files.
struct DateChange {
    std::string local;                       // "YYYY-MM-DDTHH:MM:SS"
    std::optional<std::string> zone_offset;  // "±HH:MM"
    friend bool operator==(const DateChange&, const DateChange&) = default;
};
struct DateFromFileModifiedTime {
    friend bool operator==(const DateFromFileModifiedTime&, const DateFromFileModifiedTime&) = default;
};
struct CoordinatesChange {
    FieldEdit<CoordinatesInput> edit;
    friend bool operator==(const CoordinatesChange&, const CoordinatesChange&) = default;
};
struct AltitudeChange {
    FieldEdit<double> edit;
    friend bool operator==(const AltitudeChange&, const AltitudeChange&) = default;
};
template <typename Text>
struct TextChange {
    TextField field = TextField::Title;
    FieldEdit<Text> edit;
    friend bool operator==(const TextChange&, const TextChange&) = default;
};
// A removed keyword too long for IPTC's keywords field, with the copy of it that the field holds
// once cut, and that copy's value file.
struct CutIptcKeyword {
    std::string keyword;
    std::string copy;
    std::filesystem::path copy_file;
    friend bool operator==(const CutIptcKeyword&, const CutIptcKeyword&) = default;
};
template <typename Text>
struct KeywordsChange {
    std::vector<Text> add;
    std::vector<Text> remove;
    // Only the change with value files has them: a write removes these copies from IPTC too.
    std::vector<CutIptcKeyword> cut_in_iptc = {};
    friend bool operator==(const KeywordsChange&, const KeywordsChange&) = default;
};
struct RatingChange {
    FieldEdit<std::uint8_t> edit;
    friend bool operator==(const RatingChange&, const RatingChange&) = default;
};

template <typename Text>
using BasicChange = std::variant<DateChange, DateFromFileModifiedTime, CoordinatesChange, AltitudeChange,
                                 TextChange<Text>, KeywordsChange<Text>, RatingChange>;
using Change = BasicChange<std::string>;
// The same change with every text value and keyword replaced by the path of its value file.
using PathChange = BasicChange<std::filesystem::path>;

// The changes of an edit that passed its checks, in the order date, coordinates, altitude, the
// text fields in `TextField` order, keywords, rating.
struct CheckedEdit {
    std::vector<Change> changes;
};

struct MetadataEdit {
    std::optional<DateTakenInput> date_taken;
    std::optional<FieldEdit<CoordinatesInput>> coordinates;
    std::optional<FieldEdit<double>> altitude;
    std::optional<FieldEdit<std::string>> location_name;
    std::optional<FieldEdit<std::string>> city;
    std::optional<FieldEdit<std::string>> region;
    std::optional<FieldEdit<std::string>> country;
    std::optional<FieldEdit<std::string>> title;
    std::optional<FieldEdit<std::string>> description;
    std::optional<FieldEdit<std::string>> creator;
    std::optional<FieldEdit<std::string>> copyright;
    std::optional<KeywordsInput> keywords;
    std::optional<FieldEdit<std::uint8_t>> rating;

    // The checks in their order; the first refusal is the answer (invalidInput, no path).
    Result<CheckedEdit> check() &&;
};

namespace writing {

// Decodes the page's "edit" value: an object of the thirteen keys (or the array of them in order).
// An absent key leaves its field alone; null is refused for every key. The error is the reason of
// the refusal, for the command layer's argument error.
std::expected<MetadataEdit, std::string> decode_edit(const Json& value);

// True when every character is Unicode white space; the empty text is blank.
bool is_blank(std::string_view text);

}  // namespace writing

}  // namespace tamrel
