// Decoding the page's edit and the checks that turn it into changes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "writing/metadata_edit.hpp"

namespace tamrel {
namespace {

Json parse(std::string_view text) { return Json::parse(text); }

struct DecodeRefusal {
    const char* edit;
    const char* reason_part;
};

// The cases cover the object form (wrong JSON types, unknown or missing fields, unknown `state` or
// `kind` tags, rating range and integer-ness), the array form (wrong tuple lengths, a top-level
// array longer than the thirteen fields) and a top level that is neither object nor array. The
// `Title` case also pins the accepted field names and their order.
TEST(EditDecoding, RefusesWhatNoFieldTypeAccepts) {
    const DecodeRefusal cases[] = {
        {R"({"title": null})", "invalid type: null"},
        {R"({"title": {"state": "clear", "value": "x"}})", "unknown field `value`, there are no fields"},
        {R"({"title": {"state": "set"}})", "missing field `value`"},
        {R"({"title": {"value": "x"}})", "missing field `state`"},
        {R"({"title": {"state": "put", "value": "x"}})", "unknown variant `put`, expected `set` or `clear`"},
        {R"({"title": {"state": "set", "value": "x", "extra": 1}})", "unknown field `extra`, expected `value`"},
        {R"({"title": {"state": "set", "value": 3}})", "invalid type: integer `3`, expected a string"},
        {R"({"Title": {"state": "clear"}})",
         "unknown field `Title`, expected one of `dateTaken`, `coordinates`, `altitude`, `locationName`, `city`, "
         "`region`, `country`, `title`, `description`, `creator`, `copyright`, `keywords`, `rating`"},
        {R"({"dateTaken": {"kind": "value", "local": "2024-02-29T10:00:00"}})", "missing field `zoneOffset`"},
        {R"({"dateTaken": {"kind": "fileModifiedTime", "local": "x"}})", "there are no fields"},
        {R"({"dateTaken": {"kind": "now"}})", "expected `value` or `fileModifiedTime`"},
        {R"({"dateTaken": {"local": "x", "zoneOffset": null}})", "missing field `kind`"},
        {R"({"rating": {"state": "set", "value": 256}})", "invalid value: integer `256`, expected u8"},
        {R"({"rating": {"state": "set", "value": 2.5}})", "invalid type: floating point `2.5`"},
        {R"({"rating": {"state": "set", "value": 3.0}})", "invalid type: floating point `3`"},
        {R"({"rating": {"state": "set", "value": -1}})", "invalid value: integer `-1`"},
        {R"({"altitude": {"state": "set", "value": "12"}})", "expected f64"},
        {R"({"coordinates": {"state": "set", "value": {"latitude": 1}}})", "missing field `longitude`"},
        {R"({"coordinates": {"state": "set", "value": {"latitude": 1, "longitude": 2, "lat": 3}}})",
         "unknown field `lat`, expected `latitude` or `longitude`"},
        {R"({"keywords": {"add": ["a"]}})", "missing field `remove`"},
        {R"({"keywords": {"add": ["a", 1], "remove": []}})", "expected a string"},
        {R"({"keywords": {"add": [], "remove": [], "replace": []}})", "unknown field `replace`"},
        {R"({"title": ["set"]})", "invalid length 1"},
        {R"({"title": ["clear", "x"]})", "invalid length 2"},
        {R"({"coordinates": ["set", [1, 2, 3]]})", "invalid length 3"},
        {R"([null])", "invalid type: null"},
        {R"([null, null, null, null, null, null, null, null, null, null, null, null, null, null])", "invalid length 14"},
        {R"("title")", "invalid type: string \"title\""},
    };
    // ASSERT stops the loop at the first edit that wrongly decodes. The reason is matched as a
    // substring so the decoder may add wording around it; the stream output names the failing edit
    // and the full error.
    for (const auto& c : cases) {
        auto decoded = writing::decode_edit(parse(c.edit));
        ASSERT_FALSE(decoded.has_value()) << c.edit;
        EXPECT_NE(decoded.error().find(c.reason_part), std::string::npos) << c.edit << " -> " << decoded.error();
    }
}

TEST(EditDecoding, ObjectAndArrayFormsAgree) {
    auto object = writing::decode_edit(parse(R"({
        "dateTaken": {"kind": "value", "local": "2024-02-29T10:00:00", "zoneOffset": null},
        "coordinates": {"state": "set", "value": {"latitude": 1.5, "longitude": -2}},
        "title": {"state": "clear"},
        "keywords": {"add": ["a"], "remove": ["b"]},
        "rating": {"state": "set", "value": 4}})"));
    // Thirteen elements with nulls at the unused positions; this mirrors the object above and is
    // expected to be refused.
    auto array = writing::decode_edit(parse(R"([
        ["value", "2024-02-29T10:00:00", null],
        ["set", [1.5, -2]], null, null, null, null, null,
        ["clear"], null, null, null,
        [["a"], ["b"]],
        ["set", 4]])"));
    ASSERT_TRUE(object) << object.error();
    // The array form still refuses null: nothing in it may stand for "absent" but a missing tail.
    EXPECT_FALSE(array);

    // Only the first two positions are given, so every later field decodes as absent rather than
    // cleared.
    auto short_array = writing::decode_edit(parse(R"([["value", "2024-02-29T10:00:00", null], ["set", [1.5, -2]]])"));
    ASSERT_TRUE(short_array) << short_array.error();
    EXPECT_EQ(short_array->date_taken, object->date_taken);
    EXPECT_EQ(short_array->coordinates, object->coordinates);
    // The title was left out of the short array, so it stays absent while the object form clears
    // it.
    EXPECT_FALSE(short_array->title);
    EXPECT_EQ(object->title, FieldEdit<std::string>::clear());
    EXPECT_EQ(object->keywords, (KeywordsInput{{"a"}, {"b"}}));
    EXPECT_EQ(object->rating, FieldEdit<std::uint8_t>::set(4));
    // A field missing from the object form is absent, not cleared.
    EXPECT_FALSE(object->altitude);
}

// Decodes and then runs the rvalue `check()`, which consumes the edit. A decode failure is flagged
// by EXPECT_TRUE and turned into an internal error, so the caller's assertions still run against a
// failed Result.
Result<CheckedEdit> check(std::string_view text) {
    auto decoded = writing::decode_edit(parse(text));
    EXPECT_TRUE(decoded) << text << ": " << decoded.error();
    if (!decoded) return fail(AppError::internal("decode", decoded.error()));
    return std::move(*decoded).check();
}

// Unlike DecodeRefusal, the message here is compared whole, wrapped as an invalid-input AppError.
struct CheckRefusal {
    const char* edit;
    const char* message;
};

// Only the first problem is reported. The empty edit goes first and the date before everything
// else. A bad local time is named even with a bad offset ("+25:00"), so the local part is checked
// first. Text fields go in field order and the rating after them. In a keyword list the first
// problem by position wins: ["x", "x", " "] reports the duplicate, not the blank. The add list is
// checked before the remove list, and an overlap names the first add entry also found in remove
// ("a" for add ["a", "b"], remove ["b", "a"]).
TEST(EditCheck, RefusalsInTheirOrder) {
    const CheckRefusal cases[] = {
        {R"({})", "The edit changes no field"},
        {R"({"title": {"state": "set", "value": " \t"}})",
         R"(The title to set is blank (" \t"); clear the field instead)"},
        {R"({"locationName": {"state": "set", "value": ""}})",
         R"(The location name to set is blank (""); clear the field instead)"},
        {"{\"copyright\": {\"state\": \"set\", \"value\": \"\\u3000\\u00a0\"}}",
         "The copyright to set is blank (\"\u3000\u00a0\"); clear the field instead"},
        {R"({"dateTaken": {"kind": "value", "local": "2024-02-30T10:00:00", "zoneOffset": "+25:00"}})",
         R"(The date taken to set is not a real date and time of the form YYYY-MM-DDTHH:MM:SS ("2024-02-30T10:00:00"))"},
        {R"({"dateTaken": {"kind": "value", "local": "2024-02-29 10:00:00", "zoneOffset": null}})",
         R"(The date taken to set is not a real date and time of the form YYYY-MM-DDTHH:MM:SS ("2024-02-29 10:00:00"))"},
        {R"({"dateTaken": {"kind": "value", "local": "2024-02-29T10:00:00Z", "zoneOffset": null}})",
         R"(The date taken to set is not a real date and time of the form YYYY-MM-DDTHH:MM:SS ("2024-02-29T10:00:00Z"))"},
        {R"({"dateTaken": {"kind": "value", "local": "2024-02-29T10:00:00", "zoneOffset": "Z"}})",
         R"(The zone offset to set is not of the form ±HH:MM with hours up to 23 ("Z"))"},
        {R"({"dateTaken": {"kind": "value", "local": "2024-02-29T10:00:00", "zoneOffset": "+5:30"}})",
         R"(The zone offset to set is not of the form ±HH:MM with hours up to 23 ("+5:30"))"},
        {R"({"dateTaken": {"kind": "value", "local": "2024-02-29T10:00:00", "zoneOffset": "+24:00"}})",
         R"(The zone offset to set is not of the form ±HH:MM with hours up to 23 ("+24:00"))"},
        {R"({"dateTaken": {"kind": "value", "local": "2024-02-29T10:00:00", "zoneOffset": "+0100"}})",
         R"(The zone offset to set is not of the form ±HH:MM with hours up to 23 ("+0100"))"},
        {R"({"coordinates": {"state": "set", "value": {"latitude": 90.5, "longitude": 10}}})",
         "The coordinates to set are out of range: latitude 90.5 must be within ±90 and longitude 10 within ±180"},
        {R"({"coordinates": {"state": "set", "value": {"latitude": 0, "longitude": -180.25}}})",
         "The coordinates to set are out of range: latitude 0 must be within ±90 and longitude -180.25 within ±180"},
        {R"({"keywords": {"add": [], "remove": []}})", "The keywords edit adds and removes nothing"},
        {R"({"keywords": {"add": ["a", "a"], "remove": []}})", R"(The keyword "a" is in the list to add twice)"},
        {R"({"keywords": {"add": ["", "x"], "remove": []}})", R"(A keyword to add is blank (""))"},
        {R"({"keywords": {"add": ["x", "x", " "], "remove": []}})", R"(The keyword "x" is in the list to add twice)"},
        {R"({"keywords": {"add": ["x"], "remove": ["b\n", "b\n"]}})",
         R"(The keyword "b\n" is in the list to remove twice)"},
        {R"({"keywords": {"add": ["x"], "remove": ["\t"]}})", R"(A keyword to remove is blank ("\t"))"},
        {R"({"keywords": {"add": ["a", "b"], "remove": ["b", "a"]}})", R"(The keyword "a" is both added and removed)"},
        {R"({"rating": {"state": "set", "value": 6}})", "The rating to set is not a whole number from 0 to 5 (6)"},
        // ExifTool would write a NUL as "." and report the photo as written.
        {R"({"title": {"state": "set", "value": "a\u0000b"}})",
         R"(The title to set holds a NUL character ("a\0b"), which photo metadata cannot carry)"},
        {R"({"city": {"state": "set", "value": "\u0000"}})",
         R"(The city to set holds a NUL character ("\0"), which photo metadata cannot carry)"},
        {R"({"copyright": {"state": "set", "value": "© 2024\u0000"}})",
         R"(The copyright to set holds a NUL character ("© 2024\0"), which photo metadata cannot carry)"},
        {R"({"keywords": {"add": ["ok", "x\u0000"], "remove": []}})",
         R"(A keyword to add holds a NUL character ("x\0"), which photo metadata cannot carry)"},
        {R"({"keywords": {"add": ["x"], "remove": ["\u0000y"]}})",
         R"(A keyword to remove holds a NUL character ("\0y"), which photo metadata cannot carry)"},
        // Other control characters than tab, line feed and carriage return would come back as "."
        // from XMP and as they are from EXIF.
        {R"({"title": {"state": "set", "value": "tit\u000bX"}})",
         R"(The title to set holds the control character U+000B ("tit\u{b}X"), which photo metadata cannot carry)"},
        {R"({"description": {"state": "set", "value": "des\u0001X"}})",
         R"(The description to set holds the control character U+0001 ("des\u{1}X"), which photo metadata cannot carry)"},
        {R"({"creator": {"state": "set", "value": "\u001b[31mAnn"}})",
         R"(The creator to set holds the control character U+001B ("\u{1b}[31mAnn"), which photo metadata cannot carry)"},
        {R"({"city": {"state": "set", "value": "a\u007fb"}})",
         R"(The city to set holds the control character U+007F ("a\u{7f}b"), which photo metadata cannot carry)"},
        {R"({"region": {"state": "set", "value": "a\u0085b"}})",
         R"(The region to set holds the control character U+0085 ("a\u{85}b"), which photo metadata cannot carry)"},
        {R"({"keywords": {"add": ["ok", "x\u000c"], "remove": []}})",
         R"(A keyword to add holds the control character U+000C ("x\u{c}"), which photo metadata cannot carry)"},
        {R"({"keywords": {"add": ["x"], "remove": ["\u009fy"]}})",
         R"(A keyword to remove holds the control character U+009F ("\u{9f}y"), which photo metadata cannot carry)"},
        // In field order, like the blank test: the location name comes before the title.
        {R"({"title": {"state": "set", "value": "t\u0000"}, "locationName": {"state": "set", "value": "l\u0000"}})",
         R"(The location name to set holds a NUL character ("l\0"), which photo metadata cannot carry)"},
        // The date comes first whatever else is wrong.
        {R"({"rating": {"state": "set", "value": 9}, "dateTaken": {"kind": "value", "local": "x", "zoneOffset": null}})",
         R"(The date taken to set is not a real date and time of the form YYYY-MM-DDTHH:MM:SS ("x"))"},
        {R"({"rating": {"state": "set", "value": 9}, "title": {"state": "set", "value": ""}})",
         R"(The title to set is blank (""); clear the field instead)"},
    };
    // check() has already reported any decode failure, so a case that fails to decode also fails
    // here.
    for (const auto& c : cases) {
        auto checked = check(c.edit);
        ASSERT_FALSE(checked.has_value()) << c.edit;
        EXPECT_EQ(checked.error(), AppError::invalid_input(c.message)) << c.edit;
    }
}

TEST(EditCheck, ChangesFollowTheFixedOrder) {
    auto checked = check(R"({
        "rating": {"state": "clear"},
        "keywords": {"add": ["a"], "remove": ["A"]},
        "copyright": {"state": "set", "value": " (c) me "},
        "title": {"state": "clear"},
        "city": {"state": "set", "value": "Lyon"},
        "altitude": {"state": "set", "value": -12.5},
        "coordinates": {"state": "set", "value": {"latitude": 90, "longitude": -180}},
        "dateTaken": {"kind": "value", "local": "2024-02-29T10:00:00", "zoneOffset": "-00:00"}})");
    ASSERT_TRUE(checked) << checked.error().message;
    // Each Change alternative keeps its FieldEdit, so a clear stays distinct from a set.
    const std::vector<Change> expected = {
        DateChange{"2024-02-29T10:00:00", "-00:00"},
        CoordinatesChange{FieldEdit<CoordinatesInput>::set({90, -180})},
        AltitudeChange{FieldEdit<double>::set(-12.5)},
        TextChange<std::string>{TextField::City, FieldEdit<std::string>::set("Lyon")},
        TextChange<std::string>{TextField::Title, FieldEdit<std::string>::clear()},
        // Kept exactly as given: the blanks around the text are the user's.
        TextChange<std::string>{TextField::Copyright, FieldEdit<std::string>::set(" (c) me ")},
        KeywordsChange<std::string>{{"a"}, {"A"}},
        RatingChange{FieldEdit<std::uint8_t>::clear()},
    };
    EXPECT_EQ(checked->changes, expected);
}

// JSON cannot carry these; an edit built in the program still meets the check.
TEST(EditCheck, NumbersThatAreNotFinite) {
    // Set directly on a MetadataEdit, bypassing decode_edit; the refusal prints the value as
    // "inf".
    MetadataEdit altitude;
    altitude.altitude = FieldEdit<double>::set(std::numeric_limits<double>::infinity());
    auto refused = std::move(altitude).check();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "The altitude to set is not a finite number (inf)");

    // A NaN latitude fails the range test and gets the coordinates message. Only the prefix is
    // compared (rfind at 0), so however NaN is printed does not matter.
    MetadataEdit coordinates;
    coordinates.coordinates = FieldEdit<CoordinatesInput>::set({std::nan(""), 0});
    refused = std::move(coordinates).check();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message.rfind("The coordinates to set are out of range: latitude ", 0), 0u);
}

// Edges that must pass: a date from the file's modified time, the top offset "+23:59", ratings at
// both bounds 0 and 5, `-0` as integer 0, altitude 0, a remove-only keyword edit (only both lists
// empty is refused) and a coordinates clear. Each gives exactly one change.
TEST(EditCheck, SingleChangesThatPass) {
    const std::pair<const char*, Change> cases[] = {
        {R"({"dateTaken": {"kind": "fileModifiedTime"}})", DateFromFileModifiedTime{}},
        {R"({"dateTaken": {"kind": "value", "local": "2024-02-29T10:00:00", "zoneOffset": null}})",
         DateChange{"2024-02-29T10:00:00", std::nullopt}},
        {R"({"dateTaken": {"kind": "value", "local": "2024-02-29T23:59:59", "zoneOffset": "+23:59"}})",
         DateChange{"2024-02-29T23:59:59", "+23:59"}},
        {R"({"rating": {"state": "set", "value": 5}})", RatingChange{FieldEdit<std::uint8_t>::set(5)}},
        {R"({"rating": {"state": "set", "value": 0}})", RatingChange{FieldEdit<std::uint8_t>::set(0)}},
        {R"({"rating": {"state": "set", "value": -0}})", RatingChange{FieldEdit<std::uint8_t>::set(0)}},
        {R"({"altitude": {"state": "set", "value": 0}})", AltitudeChange{FieldEdit<double>::set(0)}},
        {R"({"keywords": {"add": [], "remove": ["x"]}})", KeywordsChange<std::string>{{}, {"x"}}},
        {R"({"coordinates": {"state": "clear"}})", CoordinatesChange{FieldEdit<CoordinatesInput>::clear()}},
        // Tab, line feed and carriage return are text; so are letters whose UTF-8 holds the bytes
        // of a C1 control's code (U+0100 is C4 80) and the no-break space (C2 A0).
        {R"({"description": {"state": "set", "value": "a\tb\r\nc\nd"}})",
         TextChange<std::string>{TextField::Description, FieldEdit<std::string>::set("a\tb\r\nc\nd")}},
        {R"({"title": {"state": "set", "value": "\u0100\u00a0\u00ff"}})",
         TextChange<std::string>{TextField::Title, FieldEdit<std::string>::set("\u0100\u00a0\u00ff")}},
        {R"({"keywords": {"add": ["a\tb"], "remove": []}})", KeywordsChange<std::string>{{"a\tb"}, {}}},
    };
    // Compared against a one-element vector, so each case must also produce no other change.
    for (const auto& [edit, change] : cases) {
        auto checked = check(edit);
        ASSERT_TRUE(checked) << edit << ": " << checked.error().message;
        EXPECT_EQ(checked->changes, std::vector<Change>{change}) << edit;
    }
}

// Blank means only white space, and the empty string counts as blank. Both C0 and Unicode spaces
// count, including U+0085, which as part of a longer text is refused as a control character
// instead. Zero width space and U+FEFF are not white space, so a value made only of them is not
// blank.
TEST(EditCheck, BlankIsUnicodeWhiteSpace) {
    EXPECT_TRUE(writing::is_blank(""));
    EXPECT_TRUE(writing::is_blank("\t\n\v\f\r \u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000"));
    EXPECT_FALSE(writing::is_blank("\u200b"));  // zero width space is not white space
    EXPECT_FALSE(writing::is_blank("\ufeff"));
    // Text between spaces is not blank; the check never trims.
    EXPECT_FALSE(writing::is_blank(" a "));
}

}  // namespace
}  // namespace tamrel
