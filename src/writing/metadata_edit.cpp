/*
 * Turns a JSON metadata edit into a `MetadataEdit` and then checks it into an ordered list of
 * changes. `decode_edit` finds each key's position in `kEditKeys`, or takes array elements by
 * position, and `present_field` sends that position to a decoder for the field's type. Those
 * decoders are built from a few shapes: `decode_pair` for two-field structs, `tag_of` plus
 * `variant_fields` for tagged variants, and plain value decoders. Every decoder answers either a
 * value or a refusal string, and `present` adds " at `key`" to the string. `MetadataEdit::check`
 * then consumes the decoded edit, refuses out-of-range, blank or control-character text, and
 * builds the changes, stopping at the first refusal.
 */
#include "writing/metadata_edit.hpp"

#include <array>
#include <cmath>
#include <cstdio>
#include <functional>
#include <span>

#include "exiftool/date_taken.hpp"
#include "platform/decoding.hpp"
#include "platform/text.hpp"

namespace tamrel {

namespace {

// Every decoder here reports failure as its answer, never by throwing; the string is the whole
// message shown to the caller.
template <typename T>
using Decoded = std::expected<T, std::string>;

std::unexpected<std::string> refuse(std::string reason) { return std::unexpected(std::move(reason)); }

std::unexpected<std::string> refuse_type(const Json& value, std::string_view expected) {
    return refuse(invalid_type(value, expected));
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names) {
    // Traced: {"set", "clear"} gives "`set` or `clear`", and {"a", "b", "c"} gives "one of `a`,
    // `b`, `c`".
    auto tick = [](std::string_view name) { return "`" + std::string(name) + "`"; };
    if (names.size() == 1) return tick(names[0]);
    if (names.size() == 2) return tick(names[0]) + " or " + tick(names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", " : "") + tick(names[i]);
    return out;
}

std::unexpected<std::string> unknown_field(std::string_view key, std::span<const std::string_view> accepted) {
    // An empty list is answered here because `one_of` would give a bare "one of " for it; this
    // case is reached by variants such as "clear" that take no fields besides the tag.
    if (accepted.empty()) return refuse("unknown field `" + std::string(key) + "`, there are no fields");
    return refuse("unknown field `" + std::string(key) + "`, expected " + one_of(accepted));
}

std::unexpected<std::string> missing_field(std::string_view key) {
    return refuse("missing field `" + std::string(key) + "`");
}

std::unexpected<std::string> invalid_length(std::size_t length, std::string_view expected) {
    return refuse("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

// Every key of the object must be one of `accepted` (the tag, when there is one, is skipped).
Decoded<void> only_keys(const Json& object, std::span<const std::string_view> accepted, std::string_view tag = {}) {
    // Only unknown keys are refused here; a missing required key passes this check and is caught
    // by the caller through `member`. Because this check runs first, an unknown key is reported
    // before a missing one.
    for (const auto& [key, value] : object.items()) {
        if (!tag.empty() && key == tag) continue;
        bool known = false;
        for (auto name : accepted) known = known || key == name;
        if (!known) return unknown_field(key, accepted);
    }
    return {};
}

// Answers null when the key is absent, or else the address of the member inside `object`, which is
// valid only while `object` lives.
const Json* member(const Json& object, std::string_view key) {
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// ---- Value types -------------------------------------------------------------------------------

Decoded<std::string> decode_text(const Json& value) {
    if (!value.is_string()) return refuse_type(value, "a string");
    return value.get<std::string>();
}

// Any JSON number is accepted, including integers; range checks for coordinates and altitude come
// later, in `check`.
Decoded<double> decode_f64(const Json& value) {
    if (!value.is_number()) return refuse_type(value, "f64");
    return value.get<double>();
}

Decoded<std::uint8_t> decode_u8(const Json& value) {
    // Unsigned numbers up to 255 pass; 300 is refused as an invalid value. Signed numbers pass
    // only when they are zero, so -3 is refused. Floats such as 2.0 reach `refuse_type`. The
    // narrower range 0 to 5 for ratings is enforced in `check`.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > 255) return refuse(invalid_value(value, "u8"));
        return static_cast<std::uint8_t>(number);
    }
    if (value.is_number_integer()) {
        // "-0" arrives as a signed zero.
        if (value.get<std::int64_t>() == 0) return std::uint8_t{0};
        return refuse(invalid_value(value, "u8"));
    }
    return refuse_type(value, "u8");
}

Decoded<std::vector<std::string>> decode_texts(const Json& value) {
    if (!value.is_array()) return refuse_type(value, "a sequence");
    std::vector<std::string> out;
    out.reserve(value.size());
    // The first element that is not a string refuses the whole sequence, and the message does not
    // give that element's position.
    for (const auto& element : value) {
        auto text = decode_text(element);
        if (!text) return std::unexpected(text.error());
        out.push_back(std::move(*text));
    }
    return out;
}

Decoded<std::optional<std::string>> decode_optional_text(const Json& value) {
    // Null means "no value" (for example, no zone offset). Any other non-string is refused by
    // `decode_text`.
    if (value.is_null()) return std::optional<std::string>();
    auto text = decode_text(value);
    if (!text) return std::unexpected(text.error());
    return std::optional<std::string>(std::move(*text));
}

// ---- Structs with two fields -------------------------------------------------------------------

// A struct of two required fields as an object with exactly those keys, or as a pair.
template <typename A, typename B>
Decoded<std::pair<A, B>> decode_pair(const Json& value, std::string_view what,
                                     const std::array<std::string_view, 2>& keys,
                                     Decoded<A> (*first)(const Json&), Decoded<B> (*second)(const Json&)) {
    // The object form needs both keys and no others: {"latitude": 1} gives "missing field
    // `longitude`". The array form needs exactly two elements: [1, 2, 3] gives "invalid length 3,
    // expected struct CoordinatesInput with 2 elements".
    const Json* a = nullptr;
    const Json* b = nullptr;
    if (value.is_object()) {
        if (auto only = only_keys(value, keys); !only) return std::unexpected(only.error());
        a = member(value, keys[0]);
        if (!a) return missing_field(keys[0]);
        b = member(value, keys[1]);
        if (!b) return missing_field(keys[1]);
    } else if (value.is_array()) {
        if (value.size() != 2) return invalid_length(value.size(), std::string(what) + " with 2 elements");
        a = &value[0];
        b = &value[1];
    } else {
        return refuse_type(value, what);
    }
    // The first field is decoded before the second, so when both are bad, only the first field's
    // error is reported.
    auto x = first(*a);
    if (!x) return std::unexpected(x.error());
    auto y = second(*b);
    if (!y) return std::unexpected(y.error());
    return std::pair<A, B>(std::move(*x), std::move(*y));
}

Decoded<CoordinatesInput> decode_coordinates(const Json& value) {
    auto pair = decode_pair<double, double>(value, "struct CoordinatesInput", {"latitude", "longitude"}, decode_f64,
                                            decode_f64);
    if (!pair) return std::unexpected(pair.error());
    return CoordinatesInput{pair->first, pair->second};
}

Decoded<KeywordsInput> decode_keywords(const Json& value) {
    auto pair = decode_pair<std::vector<std::string>, std::vector<std::string>>(
        value, "struct KeywordsInput", {"add", "remove"}, decode_texts, decode_texts);
    if (!pair) return std::unexpected(pair.error());
    return KeywordsInput{std::move(pair->first), std::move(pair->second)};
}

// ---- Tagged values -----------------------------------------------------------------------------

// The tag of a tagged object or array, checked against the accepted values.
Decoded<std::string> tag_of(const Json& value, std::string_view tag_key, std::span<const std::string_view> tags,
                            std::string_view what) {
    // In the array form the tag is the first element, so an empty array is refused with length 0
    // before any tag is read.
    const Json* tag = nullptr;
    if (value.is_object()) {
        tag = member(value, tag_key);
        if (!tag) return missing_field(tag_key);
    } else if (value.is_array()) {
        if (value.empty()) return invalid_length(0, std::string(what) + " starting with its tag");
        tag = &value[0];
    } else {
        return refuse_type(value, "a " + std::string(what) + " tagged by `" + std::string(tag_key) + "`");
    }
    // The tag must be a string and is matched exactly against `tags`; "Set" is refused with
    // "unknown variant `Set`, expected `set` or `clear`".
    if (!tag->is_string()) return refuse_type(*tag, "variant identifier");
    const std::string name = tag->get<std::string>();
    for (auto accepted : tags)
        if (name == accepted) return name;
    return refuse("unknown variant `" + name + "`, expected " + one_of(tags));
}

// The fields of a variant after its tag, in order: from the object (exactly these keys besides
// the tag) or from the array's elements after the tag.
Decoded<std::vector<const Json*>> variant_fields(const Json& value, std::string_view tag_key,
                                                 std::span<const std::string_view> fields, std::string_view what) {
    // Only called after `tag_of` has succeeded, so `value` is either an object or an array with at
    // least one element; the else branch relies on that.
    std::vector<const Json*> out;
    if (value.is_object()) {
        if (auto only = only_keys(value, fields, tag_key); !only) return std::unexpected(only.error());
        for (auto field : fields) {
            const Json* found = member(value, field);
            if (!found) return missing_field(field);
            out.push_back(found);
        }
    } else {
        // The tag takes one array slot: ["set", "x"] has 2 elements for one field, and ["clear"]
        // has 1 element for none.
        if (value.size() != fields.size() + 1)
            return invalid_length(value.size(), std::string(what) + " with " + std::to_string(fields.size() + 1) +
                                                     " elements");
        // Fields are taken by position, so array elements must follow the order of `fields`.
        for (std::size_t i = 1; i < value.size(); ++i) out.push_back(&value[i]);
    }
    return out;
}

// The tag values and the field names each variant takes. "value" is both a field of the set
// variant and a kind of date.
constexpr std::string_view kStates[] = {"set", "clear"};
constexpr std::string_view kSetFields[] = {"value"};
constexpr std::string_view kDateKinds[] = {"value", "fileModifiedTime"};
constexpr std::string_view kDateValueFields[] = {"local", "zoneOffset"};

template <typename T>
Decoded<FieldEdit<T>> decode_field_edit(const Json& value, Decoded<T> (*decode_value)(const Json&)) {
    auto state = tag_of(value, "state", kStates, "field edit");
    if (!state) return std::unexpected(state.error());
    // A clear must carry nothing besides its tag: {"state": "clear", "value": 1} is refused as an
    // unknown field.
    if (*state == "clear") {
        auto fields = variant_fields(value, "state", {}, "clear");
        if (!fields) return std::unexpected(fields.error());
        return FieldEdit<T>::clear();
    }
    auto fields = variant_fields(value, "state", kSetFields, "set");
    if (!fields) return std::unexpected(fields.error());
    // The set variant has exactly one field, so index 0 is its value.
    auto decoded = decode_value(*(*fields)[0]);
    if (!decoded) return std::unexpected(decoded.error());
    return FieldEdit<T>::set(std::move(*decoded));
}

Decoded<DateTakenInput> decode_date_taken(const Json& value) {
    auto kind = tag_of(value, "kind", kDateKinds, "date taken");
    if (!kind) return std::unexpected(kind.error());
    if (*kind == "fileModifiedTime") {
        auto fields = variant_fields(value, "kind", {}, "fileModifiedTime");
        if (!fields) return std::unexpected(fields.error());
        return DateTakenInput(FileModifiedTimeInput{});
    }
    // Fields come back in the order of `kDateValueFields`: the local time first, then the zone
    // offset, which may be null.
    auto fields = variant_fields(value, "kind", kDateValueFields, "value");
    if (!fields) return std::unexpected(fields.error());
    auto local = decode_text(*(*fields)[0]);
    if (!local) return std::unexpected(local.error());
    auto zone = decode_optional_text(*(*fields)[1]);
    if (!zone) return std::unexpected(zone.error());
    return DateTakenInput(DateTakenValueInput{std::move(*local), std::move(*zone)});
}

// ---- The edit ----------------------------------------------------------------------------------

constexpr std::string_view kEditKeys[] = {
    "dateTaken", "coordinates", "altitude", "locationName", "city",     "region", "country",
    "title",     "description", "creator",  "copyright",    "keywords", "rating",
};
// A key's index in `kEditKeys` chooses its case in `present_field` and its position in the array
// form. Both depend on this order, and the array-length message in `decode_edit` spells out the
// count 13.
constexpr std::size_t kEditFieldCount = std::size(kEditKeys);

// Decodes one present field into its slot; null is refused by every field type.
template <typename T>
Decoded<void> present(std::optional<T>& slot, const Json& value, std::string_view key,
                      const std::function<Decoded<T>(const Json&)>& decode) {
    // For example, a bad rating ends as "... at `rating`". Errors nested inside a field, such as a
    // bad keyword, carry only the outer key.
    auto decoded = decode(value);
    if (!decoded) return refuse(decoded.error() + " at `" + std::string(key) + "`");
    slot = std::move(*decoded);
    return {};
}

// Callers pass only indices below `kEditFieldCount`, so the default case is index 12, the rating.
Decoded<void> present_field(MetadataEdit& edit, std::size_t index, const Json& value) {
    const std::string_view key = kEditKeys[index];
    // One decoder shared by the eight plain text fields, cases 3 through 10.
    auto text_edit = [](const Json& v) { return decode_field_edit<std::string>(v, decode_text); };
    switch (index) {
        case 0: return present<DateTakenInput>(edit.date_taken, value, key, decode_date_taken);
        case 1:
            return present<FieldEdit<CoordinatesInput>>(
                edit.coordinates, value, key,
                [](const Json& v) { return decode_field_edit<CoordinatesInput>(v, decode_coordinates); });
        case 2:
            return present<FieldEdit<double>>(edit.altitude, value, key,
                                              [](const Json& v) { return decode_field_edit<double>(v, decode_f64); });
        case 3: return present<FieldEdit<std::string>>(edit.location_name, value, key, text_edit);
        case 4: return present<FieldEdit<std::string>>(edit.city, value, key, text_edit);
        case 5: return present<FieldEdit<std::string>>(edit.region, value, key, text_edit);
        case 6: return present<FieldEdit<std::string>>(edit.country, value, key, text_edit);
        case 7: return present<FieldEdit<std::string>>(edit.title, value, key, text_edit);
        case 8: return present<FieldEdit<std::string>>(edit.description, value, key, text_edit);
        case 9: return present<FieldEdit<std::string>>(edit.creator, value, key, text_edit);
        case 10: return present<FieldEdit<std::string>>(edit.copyright, value, key, text_edit);
        case 11: return present<KeywordsInput>(edit.keywords, value, key, decode_keywords);
        default:
            return present<FieldEdit<std::uint8_t>>(
                edit.rating, value, key, [](const Json& v) { return decode_field_edit<std::uint8_t>(v, decode_u8); });
    }
}

// ---- The checks --------------------------------------------------------------------------------

AppError refusal(std::string message) { return AppError::invalid_input(std::move(message)); }

// Photo metadata carries no control character but tab, line feed and carriage return: ExifTool's
// XMP writer turns the others into "." or drops them, IPTC outside UTF-8 cannot hold the C1 ones,
// and EXIF keeps them, so one field would read back three ways while the photo is reported as
// written. Such a text is refused rather than stored as something the user did not type.
constexpr std::string_view kControlReason = ", which photo metadata cannot carry";

// "a NUL character" or "the control character U+001B" for the first such character, if any.
std::optional<std::string> control_character_in(std::string_view text) {
    // Works on UTF-8 bytes. Controls below 0x20 other than tab, line feed and carriage return
    // count, and so does 0x7F. C1 controls appear as 0xC2 followed by 0x80 to 0x9F. 0x100 means
    // "none at this byte". Traced: byte 0x1B gives "the control character U+001B", and bytes C2 85
    // give "U+0085".
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        unsigned code = 0x100;
        if (byte < 0x20 && byte != '\t' && byte != '\n' && byte != '\r') code = byte;
        else if (byte == 0x7f) code = byte;
        else if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(text[i + 1]) <= 0x9f)
            code = static_cast<unsigned char>(text[i + 1]);
        // NUL is named in words, not as U+0000.
        if (code == 0) return std::string("a NUL character");
        if (code < 0x100) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%04X", code);
            return "the control character U+" + std::string(hex);
        }
    }
    return std::nullopt;
}

// Reports only the first problem found. For each keyword it checks blank first, then control
// characters, then an exact earlier duplicate. With ["a", "b", "a"], the third entry is reported
// as being in the list twice.
std::optional<AppError> check_keyword_list(const std::vector<std::string>& keywords, std::string_view word) {
    for (std::size_t i = 0; i < keywords.size(); ++i) {
        if (writing::is_blank(keywords[i]))
            return refusal("A keyword to " + std::string(word) + " is blank (" + tamrel::quoted(keywords[i]) + ")");
        if (auto control = control_character_in(keywords[i]))
            return refusal("A keyword to " + std::string(word) + " holds " + *control + " (" +
                           tamrel::quoted(keywords[i]) + ")" + std::string(kControlReason));
        for (std::size_t j = 0; j < i; ++j) {
            if (keywords[j] == keywords[i])
                return refusal("The keyword " + tamrel::quoted(keywords[i]) + " is in the list to " + std::string(word) +
                               " twice");
        }
    }
    return std::nullopt;
}

}  // namespace

// Gives the names used in refusal messages. "field" covers any value outside the listed
// enumerators.
std::string_view text_field_label(TextField field) {
    switch (field) {
        case TextField::LocationName: return "location name";
        case TextField::City: return "city";
        case TextField::Region: return "region";
        case TextField::Country: return "country";
        case TextField::Title: return "title";
        case TextField::Description: return "description";
        case TextField::Creator: return "creator";
        case TextField::Copyright: return "copyright";
    }
    return "field";
}

// Consumes the edit: strings and lists are moved out into the changes. Changes are built in a
// fixed order (date, coordinates, altitude, the eight texts, keywords, rating), whatever the order
// of the input.
Result<CheckedEdit> MetadataEdit::check() && {
    std::vector<Change> changes;

    if (date_taken) {
        if (std::holds_alternative<FileModifiedTimeInput>(*date_taken)) {
            changes.emplace_back(DateFromFileModifiedTime{});
        } else {
            auto& value = std::get<DateTakenValueInput>(*date_taken);
            // The parsed date and offset are used only to test validity; the change keeps the
            // strings exactly as the user typed them.
            if (!DateTakenLocal::parse(value.local))
                return fail(refusal("The date taken to set is not a real date and time of the form "
                                    "YYYY-MM-DDTHH:MM:SS (" +
                                    tamrel::quoted(value.local) + ")"));
            if (value.zone_offset && !ZoneOffset::parse(*value.zone_offset))
                return fail(refusal("The zone offset to set is not of the form ±HH:MM with hours up to 23 (" +
                                    tamrel::quoted(*value.zone_offset) + ")"));
            changes.emplace_back(DateChange{std::move(value.local), std::move(value.zone_offset)});
        }
    }

    if (coordinates) {
        // A clear carries no value and skips the range test. Latitude -90 passes, while 91 or NaN
        // is refused.
        if (const auto& set = coordinates->value) {
            // Written so that NaN fails too.
            const bool in_range = std::fabs(set->latitude) <= 90 && std::fabs(set->longitude) <= 180;
            if (!in_range)
                return fail(refusal("The coordinates to set are out of range: latitude " + format_float(set->latitude) +
                                    " must be within ±90 and longitude " + format_float(set->longitude) +
                                    " within ±180"));
        }
        changes.emplace_back(CoordinatesChange{*coordinates});
    }

    if (altitude) {
        // NaN and infinities are refused. A clear, which has no value, passes.
        if (altitude->value && !std::isfinite(*altitude->value))
            return fail(refusal("The altitude to set is not a finite number (" + format_float(*altitude->value) + ")"));
        changes.emplace_back(AltitudeChange{*altitude});
    }

    // Pairs each text field with its slot so that one loop applies the same checks to all eight,
    // in this order.
    const std::pair<TextField, std::optional<FieldEdit<std::string>>*> texts[] = {
        {TextField::LocationName, &location_name}, {TextField::City, &city},
        {TextField::Region, &region},              {TextField::Country, &country},
        {TextField::Title, &title},                {TextField::Description, &description},
        {TextField::Creator, &creator},            {TextField::Copyright, &copyright},
    };
    for (const auto& [field, slot] : texts) {
        if (!*slot) continue;
        // A blank value to set is refused, with a hint to clear the field instead. A clear has no
        // value and is never blank.
        if ((*slot)->value && writing::is_blank(*(*slot)->value))
            return fail(refusal("The " + std::string(text_field_label(field)) + " to set is blank (" +
                                tamrel::quoted(*(*slot)->value) + "); clear the field instead"));
        if (auto control = (*slot)->value ? control_character_in(*(*slot)->value) : std::nullopt)
            return fail(refusal("The " + std::string(text_field_label(field)) + " to set holds " + *control + " (" +
                                tamrel::quoted(*(*slot)->value) + ")" + std::string(kControlReason)));
        changes.emplace_back(TextChange<std::string>{field, std::move(**slot)});
    }

    if (keywords) {
        // Checks run in this order: an edit that does nothing, then each list alone, then any
        // keyword that is both added and removed.
        if (keywords->add.empty() && keywords->remove.empty())
            return fail(refusal("The keywords edit adds and removes nothing"));
        if (auto refused = check_keyword_list(keywords->add, "add")) return fail(std::move(*refused));
        if (auto refused = check_keyword_list(keywords->remove, "remove")) return fail(std::move(*refused));
        for (const auto& added : keywords->add) {
            for (const auto& removed : keywords->remove) {
                if (added == removed)
                    return fail(refusal("The keyword " + tamrel::quoted(added) + " is both added and removed"));
            }
        }
        changes.emplace_back(KeywordsChange<std::string>{std::move(keywords->add), std::move(keywords->remove)});
    }

    if (rating) {
        // `decode_u8` already limits the rating to 0–255. Here 6 is refused, and its message reads
        // "(6)" because `std::to_string` promotes the byte to a number.
        if (rating->value && *rating->value > 5)
            return fail(refusal("The rating to set is not a whole number from 0 to 5 (" +
                                std::to_string(*rating->value) + ")"));
        changes.emplace_back(RatingChange{*rating});
    }

    // An edit of {} or [] decodes without error but is refused here.
    if (changes.empty()) return fail(refusal("The edit changes no field"));
    return CheckedEdit{std::move(changes)};
}

namespace writing {

bool is_blank(std::string_view text) { return tamrel::is_blank(text); }

// In the object form, any key outside `kEditKeys` is refused, with all 13 names listed. In the
// array form, fields are filled by position, and a shorter array leaves the later fields absent. A
// null element is refused by every field type, so no field in the middle of the array can be
// skipped.
std::expected<MetadataEdit, std::string> decode_edit(const Json& value) {
    MetadataEdit edit;
    if (value.is_object()) {
        for (const auto& [key, field] : value.items()) {
            std::size_t index = kEditFieldCount;
            // A linear search over the 13 names; `index` stays at `kEditFieldCount` when none
            // match.
            for (std::size_t i = 0; i < kEditFieldCount; ++i)
                if (key == kEditKeys[i]) index = i;
            if (index == kEditFieldCount) return unknown_field(key, kEditKeys);
            if (auto decoded = present_field(edit, index, field); !decoded) return std::unexpected(decoded.error());
        }
        return edit;
    }
    if (value.is_array()) {
        if (value.size() > kEditFieldCount)
            return invalid_length(value.size(), "struct MetadataEdit with at most 13 elements");
        for (std::size_t i = 0; i < value.size(); ++i) {
            if (auto decoded = present_field(edit, i, value[i]); !decoded) return std::unexpected(decoded.error());
        }
        return edit;
    }
    return refuse_type(value, "struct MetadataEdit");
}

}  // namespace writing

}  // namespace tamrel
