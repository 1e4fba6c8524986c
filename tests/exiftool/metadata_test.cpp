/*
 * Tests for turning one item of ExifTool's JSON answer into a PhotoReading. parse_reading takes
 * the parsed item and the photo's path, and reading_from_json rebuilds the same reading from
 * stored text, optionally leaving out the raw fields. A bad required field fails the whole reading
 * with an error. A bad optional tag instead becomes a read issue beside a null field. Expectations
 * compare exact friendly, technical, raw-field and issue JSON texts. They also check that the lean
 * rebuild matches the whole one across many edge cases of stored text.
 */
#include "exiftool/metadata.hpp"

#include <gtest/gtest.h>

#include "platform/json_reader.hpp"
#include "platform/text.hpp"

namespace tamrel {
namespace {

using metadata::parse_reading;

// An answer item with the three required keys and the given extra ones.
Json item_with(Json extra = Json::object()) {
    // SourceFile is the only key here without a group, yet readings of this item succeed. The
    // parser must therefore handle it apart from other keys, where a missing group is an error.
    Json item = Json::object();
    item["SourceFile"] = "/p/a.jpg";
    item["System:FileSize"] = "1234";
    item["System:FileModifyDate"] = "2024:05:01 10:20:30+02:00";
    item["File:FileType"] = "JPEG";
    // Extra keys overwrite base keys of the same name, which is how cases replace a required
    // field, e.g. FileType 7 or FileSize "-1".
    for (auto& [key, value] : extra.items()) item[key] = value;
    return item;
}

// Helper for items that must succeed. A failure is reported with its message and an empty
// PhotoReading is returned, so the test goes on comparing.
PhotoReading read(const Json& item) {
    auto reading = parse_reading(item, "/p/a.jpg");
    EXPECT_TRUE(reading.has_value()) << reading.error().message;
    return reading ? *reading : PhotoReading{};
}

// The issues as one JSON array text, in the reading's order, so expectations can compare whole
// texts.
std::string issues_text(const PhotoReading& reading) {
    Json issues = Json::array();
    for (const auto& issue : reading.read_issues) issues.push_back(issue.to_json());
    return to_json_text(issues);
}

// Each case must fail with the exact kind and message. Exiftool-kind errors name the photo and
// carry its path. Internal ones report an answer of an unexpected form, such as a number where
// text was required. File types are matched untrimmed and case-sensitively, so "JPEG " and "jpeg"
// are refused. The GIF case shows the type is checked before the malformed size.
TEST(PhotoReading, RequiredFieldsFailTheWholeReading) {
    struct Case {
        Json item;
        ErrorKind kind;
        std::string message;
    };
    Json no_type = item_with();
    no_type.erase("File:FileType");
    Json size_number = item_with();
    size_number["System:FileSize"] = 1234;
    // What ExifTool answers for a JPEG with stray bytes before its start: a warning, no type.
    Json warned = no_type;
    // When the type is missing, a warning in the answer replaces the generic "could not tell"
    // message with its own text.
    warned["ExifTool:Warning"] = "Processing JPEG-like data after unknown 4-byte header";
    const Case cases[] = {
        {no_type, ErrorKind::Exiftool, "ExifTool could not tell what kind of file \"/p/a.jpg\" is"},
        {warned, ErrorKind::Exiftool,
         "ExifTool could not read \"/p/a.jpg\": Processing JPEG-like data after unknown 4-byte header"},
        {item_with({{"File:FileType", 7}}), ErrorKind::Internal, "ExifTool's answer has no text for File:FileType: 7"},
        {size_number, ErrorKind::Internal, "ExifTool's answer has no text for System:FileSize: 1234"},
        {item_with({{"File:FileType", "JPEG "}}), ErrorKind::Exiftool,
         "\"/p/a.jpg\" is a JPEG  file. Tamrel reads JPEG, HEIC, PNG and TIFF."},
        {item_with({{"File:FileType", "jpeg"}}), ErrorKind::Exiftool,
         "\"/p/a.jpg\" is a jpeg file. Tamrel reads JPEG, HEIC, PNG and TIFF."},
        {item_with({{"File:FileType", "GIF"}, {"System:FileSize", "x"}}), ErrorKind::Exiftool,
         "\"/p/a.jpg\" is a GIF file. Tamrel reads JPEG, HEIC, PNG and TIFF."},
        // The article follows the type's first sound: letters spoken by name, words as words.
        {item_with({{"File:FileType", "AVI"}}), ErrorKind::Exiftool,
         "\"/p/a.jpg\" is an AVI file. Tamrel reads JPEG, HEIC, PNG and TIFF."},
        {item_with({{"File:FileType", "MP4"}}), ErrorKind::Exiftool,
         "\"/p/a.jpg\" is an MP4 file. Tamrel reads JPEG, HEIC, PNG and TIFF."},
        {item_with({{"File:FileType", "SVG"}}), ErrorKind::Exiftool,
         "\"/p/a.jpg\" is an SVG file. Tamrel reads JPEG, HEIC, PNG and TIFF."},
        {item_with({{"File:FileType", "RAW"}}), ErrorKind::Exiftool,
         "\"/p/a.jpg\" is a RAW file. Tamrel reads JPEG, HEIC, PNG and TIFF."},
        {item_with({{"File:FileType", "WEBP"}}), ErrorKind::Exiftool,
         "\"/p/a.jpg\" is a WEBP file. Tamrel reads JPEG, HEIC, PNG and TIFF."},
        {item_with({{"File:FileType", "8BIM"}}), ErrorKind::Exiftool,
         "\"/p/a.jpg\" is an 8BIM file. Tamrel reads JPEG, HEIC, PNG and TIFF."},
        {item_with({{"File:FileType", "ogg"}}), ErrorKind::Exiftool,
         "\"/p/a.jpg\" is an ogg file. Tamrel reads JPEG, HEIC, PNG and TIFF."},
        {item_with({{"System:FileSize", "-1"}}), ErrorKind::Internal,
         "ExifTool's System:FileSize is not a whole number: \"-1\": invalid digit found in string"},
        {item_with({{"System:FileSize", ""}}), ErrorKind::Internal,
         "ExifTool's System:FileSize is not a whole number: \"\": cannot parse integer from empty string"},
        {item_with({{"System:FileSize", "12 "}}), ErrorKind::Internal,
         "ExifTool's System:FileSize is not a whole number: \"12 \": invalid digit found in string"},
        {item_with({{"System:FileSize", "99999999999999999999"}}), ErrorKind::Internal,
         "ExifTool's System:FileSize is not a whole number: \"99999999999999999999\": number too large to fit in "
         "target type"},
        {item_with({{"System:FileModifyDate", "2024:05:01 10:20:30"}}), ErrorKind::Internal,
         "ExifTool's System:FileModifyDate is not a date and time with an offset: \"2024:05:01 10:20:30\""},
        {item_with({{"Bad", "x"}}), ErrorKind::Internal, "ExifTool's JSON has a key without a group: \"Bad\""},
    };
    // Every row must fail. The message doubles as the trace label, since it is unique per case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto reading = parse_reading(c.item, "/p/a.jpg");
        ASSERT_FALSE(reading.has_value());
        EXPECT_EQ(reading.error().kind, c.kind);
        EXPECT_EQ(reading.error().message, c.message);
        // Only Exiftool-kind errors are expected to carry the photo's path.
        if (c.kind == ErrorKind::Exiftool) {
            EXPECT_EQ(reading.error().path, "/p/a.jpg");
        }
    }
}

// FileSize accepts a leading plus sign. FileModifyDate must carry an offset, which the technical
// text keeps, as in "2024-05-01T10:20:30+02:00".
TEST(PhotoReading, RequiredFieldsAndFormats) {
    const PhotoReading reading = read(item_with({{"System:FileSize", "+123"}}));
    EXPECT_EQ(reading.technical.file_size, 123u);
    EXPECT_EQ(reading.technical.file_modified_at.text(), "2024-05-01T10:20:30+02:00");
    EXPECT_EQ(reading.read_issues.size(), 0u);
    // With no rating tag, the rating is the value 0 rather than null.
    EXPECT_EQ(reading.friendly.rating, Rating::value(0));

    // Both "HEIC" and "HEIF" map to PhotoFormat::Heic.
    for (const auto& [type, format] : std::vector<std::pair<const char*, PhotoFormat>>{
             {"JPEG", PhotoFormat::Jpeg}, {"HEIC", PhotoFormat::Heic}, {"HEIF", PhotoFormat::Heic},
             {"PNG", PhotoFormat::Png}, {"TIFF", PhotoFormat::Tiff}}) {
        EXPECT_EQ(read(item_with({{"File:FileType", type}})).technical.format, format) << type;
    }
}

// Each case adds tags to the base item. Friendly and technical expectations are substrings of the
// whole texts, so a case names only the fields it touches. Issues are compared whole, so every
// case also proves no other issue arose.
TEST(PhotoReading, FieldRulesAndIssues) {
    struct Case {
        Json extra;
        std::string friendly;   // expected friendly JSON, or empty to skip
        std::string technical;  // expected technical JSON, or empty to skip
        std::string issues;
    };
    // Shared expectation for cases that must raise no issue.
    const std::string no_issue = "[]";
    // A field that fails is null and gets one issue holding the field, tag, raw text and reason.
    // Numbers take a sign and an exponent but not blanks, fractions or "inf". A rating outside
    // whole 0 to 5 is kept as foreign without an issue, but a non-text rating raises one and
    // leaves 0 stars. Coordinates need both latitude and longitude, from Composite or XMP-exif. An
    // IPTC value raises ignoredByMwg unless the matching MWG tag exists, even empty.
    const Case cases[] = {
        // Dimensions.
        {{{"Composite:ImageSize", "4032 3024"}}, "", R"("width":4032,"height":3024)", no_issue},
        {{{"Composite:ImageSize", "4032x3024"}}, "", R"("width":null,"height":null)",
         R"([{"field":"dimensions","standardField":"Composite:ImageSize","value":"4032x3024","reason":"notANumber"}])"},
        {{{"Composite:ImageSize", "4032  3024"}}, "", "",
         R"([{"field":"dimensions","standardField":"Composite:ImageSize","value":"4032  3024","reason":"notANumber"}])"},
        {{{"Composite:ImageSize", "4032 "}}, "", "",
         R"([{"field":"dimensions","standardField":"Composite:ImageSize","value":"4032 ","reason":"notANumber"}])"},
        // Exposure time keeps its text; 0 or less is out of range; a fraction is not a number.
        {{{"ExifIFD:ExposureTime", "0.005"}}, "", R"("exposureTime":"0.005")", no_issue},
        {{{"ExifIFD:ExposureTime", "0"}}, "", R"("exposureTime":null)",
         R"([{"field":"exposureTime","standardField":"ExifIFD:ExposureTime","value":"0","reason":"outOfRange"}])"},
        {{{"ExifIFD:ExposureTime", "-0.5"}}, "", "",
         R"([{"field":"exposureTime","standardField":"ExifIFD:ExposureTime","value":"-0.5","reason":"outOfRange"}])"},
        {{{"ExifIFD:ExposureTime", "1/200"}}, "", "",
         R"([{"field":"exposureTime","standardField":"ExifIFD:ExposureTime","value":"1/200","reason":"notANumber"}])"},
        // Numbers: any sign, exponents, no blanks.
        {{{"ExifIFD:FocalLength", "-35.5"}, {"ExifIFD:FNumber", "2.8e0"}}, "",
         R"("focalLength":-35.5,"exposureTime":null,"aperture":2.8)", no_issue},
        {{{"ExifIFD:FocalLength", " 35"}, {"ExifIFD:FNumber", "inf"}}, "", "",
         R"([{"field":"focalLength","standardField":"ExifIFD:FocalLength","value":" 35","reason":"notANumber"},)"
         R"({"field":"aperture","standardField":"ExifIFD:FNumber","value":"inf","reason":"notANumber"}])"},
        {{{"ExifIFD:ISO", "+400"}}, "", R"("iso":400)", no_issue},
        {{{"ExifIFD:ISO", "4294967296"}}, "", R"("iso":null)",
         R"([{"field":"iso","standardField":"ExifIFD:ISO","value":"4294967296","reason":"notANumber"}])"},
        // Orientation names.
        {{{"MWG:Orientation", "6"}}, "", R"("orientation":"Rotate 90 CW")", no_issue},
        {{{"MWG:Orientation", "9"}}, "", R"("orientation":null)",
         R"([{"field":"orientation","standardField":"MWG:Orientation","value":"9","reason":"unknownValue"}])"},
        // Ratings.
        {{{"MWG:Rating", "3"}}, R"("rating":{"kind":"value","stars":3})", "", no_issue},
        {{{"MWG:Rating", "3.0"}}, R"("rating":{"kind":"foreign","raw":"3.0"})", "", no_issue},
        {{{"MWG:Rating", "-1"}}, R"("rating":{"kind":"foreign","raw":"-1"})", "", no_issue},
        {{{"MWG:Rating", "6"}}, R"("rating":{"kind":"foreign","raw":"6"})", "", no_issue},
        {{{"MWG:Rating", 4}}, R"("rating":{"kind":"value","stars":0})", "",
         R"([{"field":"rating","standardField":"MWG:Rating","value":"4","reason":"notText"}])"},
        // Blanks, U+00A0 included, count as absent; the value is kept untrimmed otherwise.
        {{{"MWG:City", " \u00a0\t"}, {"MWG:Country", " Norway "}}, R"("country":" Norway ","region":null,"city":null)",
         "", no_issue},
        // A structure where text was expected.
        {{{"MWG:Description", {{"a", 1}, {"b", "x"}}}}, R"("description":null)", "",
         R"([{"field":"description","standardField":"MWG:Description","value":"{\"a\":1,\"b\":\"x\"}","reason":"notText"}])"},
        // Title falls back to IPTC.
        {{{"XMP-dc:Title", " "}, {"IPTC:ObjectName", "Harbour"}}, R"("title":"Harbour")", "", no_issue},
        // Keywords and creators.
        {{{"MWG:Keywords", {"a", "  ", 5, " b "}}}, R"("keywords":["a"," b "])", "",
         R"([{"field":"keywords","standardField":"MWG:Keywords","value":"5","reason":"notText"}])"},
        {{{"MWG:Keywords", "solo"}}, R"("keywords":["solo"])", "", no_issue},
        {{{"MWG:Creator", {"Ann", "Bo"}}}, R"("creator":"Ann; Bo")", "", no_issue},
        {{{"MWG:Creator", {" "}}}, R"("creator":null)", "", no_issue},
        // Coordinates.
        {{{"Composite:GPSLatitude", "59.9"}, {"Composite:GPSLongitude", "-10.75"}, {"Composite:GPSAltitude", "12"}},
         R"("coordinates":{"latitude":59.9,"longitude":-10.75},"altitude":12)", "", no_issue},
        {{{"Composite:GPSLatitude", "91"}, {"Composite:GPSLongitude", "10"}}, R"("coordinates":null)", "",
         R"([{"field":"coordinates","standardField":"Composite:GPSLatitude","value":"91","reason":"outOfRange"}])"},
        {{{"XMP-exif:GPSLatitude", "45"}}, R"("coordinates":null)", "",
         R"([{"field":"coordinates","standardField":"XMP-exif:GPSLatitude","value":"45","reason":"missingPartner"}])"},
        {{{"Composite:GPSLongitude", "x"}}, R"("coordinates":null)", "",
         R"([{"field":"coordinates","standardField":"Composite:GPSLongitude","value":"x","reason":"notANumber"}])"},
        {{{"Composite:GPSLatitude", "-90"}, {"XMP-exif:GPSLongitude", "180"}},
         R"("coordinates":{"latitude":-90,"longitude":180})", "", no_issue},
        // IPTC values that the MWG tags ignore.
        {{{"IPTC:City", "Oslo"}}, "", "",
         R"([{"field":"city","standardField":"IPTC:City","value":"Oslo","reason":"ignoredByMwg"}])"},
        {{{"IPTC:City", "Oslo"}, {"MWG:City", ""}}, "", "", no_issue},
        {{{"IPTC:Keywords", {"x", "y"}}}, "", "",
         R"([{"field":"keywords","standardField":"IPTC:Keywords","value":"[\"x\",\"y\"]","reason":"ignoredByMwg"}])"},
    };
    // The added tags label each case, since several cases share the same expectations.
    for (const auto& c : cases) {
        SCOPED_TRACE(to_json_text(c.extra));
        const PhotoReading reading = read(item_with(c.extra));
        const std::string friendly = to_json_text(reading.friendly.to_json());
        const std::string technical = to_json_text(reading.technical.to_json());
        // An empty expectation skips that part; issues are still compared below.
        if (!c.friendly.empty()) {
            EXPECT_NE(friendly.find(c.friendly), std::string::npos) << friendly;
        }
        if (!c.technical.empty()) {
            EXPECT_NE(technical.find(c.technical), std::string::npos) << technical;
        }
        // Issues are compared in full for every case, including those that skip both JSON checks.
        EXPECT_EQ(issues_text(reading), c.issues);
    }
}

// An all-zero or blank date counts as absent, and the next tag is tried. A non-empty date that
// does not parse, or has an impossible day, is kept as foreign and stops the search. A fraction
// and Z in the XMP date give a local time without the fraction and offset "+00:00". A lone
// all-zero date gives null.
TEST(PhotoReading, DateChooser) {
    struct Case {
        Json extra;
        std::string date;
    };
    const Case cases[] = {
        {{{"MWG:DateTimeOriginal", "0000:00:00 00:00:00"}, {"ExifIFD:CreateDate", "2021:03:04 05:06:07"}},
         R"({"kind":"value","local":"2021-03-04T05:06:07","zoneOffset":null})"},
        {{{"MWG:DateTimeOriginal", "garbage"}, {"ExifIFD:CreateDate", "2021:03:04 05:06:07"}},
         R"({"kind":"foreign","raw":"garbage"})"},
        {{{"MWG:DateTimeOriginal", "   "}, {"XMP-xmp:CreateDate", "2021:03:04 05:06:07.5Z"}},
         R"({"kind":"value","local":"2021-03-04T05:06:07","zoneOffset":"+00:00"})"},
        {{{"ExifIFD:CreateDate", "0000:00:00"}}, "null"},
        {{{"MWG:DateTimeOriginal", "2024:02:30 10:00:00"}}, R"({"kind":"foreign","raw":"2024:02:30 10:00:00"})"},
    };
    // Only the dateTaken member of the friendly JSON is compared.
    for (const auto& c : cases) {
        SCOPED_TRACE(to_json_text(c.extra));
        const PhotoReading reading = read(item_with(c.extra));
        EXPECT_EQ(to_json_text(reading.friendly.to_json()["dateTaken"]), c.date);
    }
}

// The issue order follows the checks, not the order the keys are written in. The creator tag is
// written first yet its ignoredByMwg issue comes last, and dimensions, written last, come first. A
// boolean rating and a numeric keyword both give notText.
TEST(PhotoReading, IssuesComeInTheOrderOfTheChecks) {
    const PhotoReading reading = read(item_with({
        {"IPTC:By-line", "Ann"},
        {"MWG:Rating", true},
        {"MWG:Keywords", {1}},
        {"Composite:GPSLatitude", "45"},
        {"MWG:DateTimeOriginal", 7},
        {"ExifIFD:ISO", "x"},
        {"Composite:ImageSize", "1"},
    }));
    std::vector<std::string> order;
    for (const auto& issue : reading.read_issues) {
        order.push_back(std::string(metadata_field_name(issue.field)) + "/" +
                        std::string(read_issue_reason_name(issue.reason)));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"dimensions/notANumber", "iso/notANumber", "dateTaken/notText",
                                               "coordinates/missingPartner", "keywords/notText", "rating/notText",
                                               "creator/ignoredByMwg"}));
}

// Raw fields keep the order keys appear in the answer, not a sorted order, and SourceFile is left
// out. A key splits at its first colon only, so "XMP-x:Odd:Name" gives group "XMP-x" and name
// "Odd:Name". Non-text values are stored as their compact JSON text.
TEST(PhotoReading, RawFieldsKeepExifToolsOrder) {
    Json item = Json::object();
    item["SourceFile"] = "/p/a.jpg";
    item["ExifTool:ExifToolVersion"] = "13.59";
    item["System:FileSize"] = "10";
    item["System:FileModifyDate"] = "2024:05:01 10:20:30+02:00";
    item["File:FileType"] = "PNG";
    item["XMP-x:Odd:Name"] = {"a", "b"};
    item["ICC_Profile:Z"] = 5;
    const PhotoReading reading = read(item);
    Json raw = Json::array();
    for (const auto& field : reading.raw_fields) raw.push_back(field.to_json());
    EXPECT_EQ(to_json_text(raw),
              R"([{"group":"ExifTool","name":"ExifToolVersion","value":"13.59"},)"
              R"({"group":"System","name":"FileSize","value":"10"},)"
              R"({"group":"System","name":"FileModifyDate","value":"2024:05:01 10:20:30+02:00"},)"
              R"({"group":"File","name":"FileType","value":"PNG"},)"
              R"({"group":"XMP-x","name":"Odd:Name","value":"[\"a\",\"b\"]"},)"
              R"({"group":"ICC_Profile","name":"Z","value":"5"}])");
}

// Every friendly and technical member is written, absent ones as null and keywords as an empty
// array. Exposure time keeps its text while focal length becomes a number, and SubSecTimeOriginal
// "00" stays text.
TEST(PhotoReading, JsonForms) {
    const PhotoReading reading = read(item_with({
        {"IFD0:Make", "Canon"},
        {"ExifIFD:ExposureTime", "0.00625"},
        {"ExifIFD:FocalLength", "135"},
        {"Composite:ImageSize", "100 68"},
        {"ExifIFD:SubSecTimeOriginal", "00"},
        {"MWG:DateTimeOriginal", "2008:05:30 15:56:01"},
    }));
    EXPECT_EQ(to_json_text(reading.friendly.to_json()),
              R"({"dateTaken":{"kind":"value","local":"2008-05-30T15:56:01","zoneOffset":null},"coordinates":null,)"
              R"("altitude":null,"country":null,"region":null,"city":null,"locationName":null,"title":null,)"
              R"("description":null,"creator":null,"copyright":null,"keywords":[],"rating":{"kind":"value","stars":0}})");
    EXPECT_EQ(to_json_text(reading.technical.to_json()),
              R"({"cameraMake":"Canon","cameraModel":null,"lens":null,"focalLength":135,"exposureTime":"0.00625",)"
              R"("aperture":null,"iso":null,"orientation":null,"width":100,"height":68,"format":"jpeg",)"
              R"("fileSize":1234,"fileModifiedAt":"2024-05-01T10:20:30+02:00","subSeconds":"00"})");
    // float_json writes the shortest form, keeps the sign of negative zero, and turns non-finite
    // values into null.
    EXPECT_EQ(to_json_text(float_json(0.1)), "0.1");
    EXPECT_EQ(to_json_text(float_json(-0.0)), "-0.0");
    EXPECT_EQ(to_json_text(float_json(std::numeric_limits<double>::infinity())), "null");
}

// Text that is not JSON and JSON that is not an object both fail as Internal and name the path. A
// valid object rebuilds exactly the reading parse_reading makes from the same item.
TEST(PhotoReading, RebuiltFromStoredJson) {
    auto not_json = metadata::reading_from_json("/p/a.jpg", "");
    ASSERT_FALSE(not_json);
    EXPECT_EQ(not_json.error().kind, ErrorKind::Internal);
    EXPECT_TRUE(not_json.error().message.starts_with("The index holds text for \"/p/a.jpg\" that is not JSON: "));
    auto not_object = metadata::reading_from_json("/p/a.jpg", "[]");
    ASSERT_FALSE(not_object);
    EXPECT_EQ(not_object.error().message, "The index holds JSON for \"/p/a.jpg\" that is not an object: []");

    const Json item = item_with({{"MWG:City", "Oslo"}, {"IPTC:Caption-Abstract", "x"}});
    auto rebuilt = metadata::reading_from_json("/p/a.jpg", to_json_text(item));
    ASSERT_TRUE(rebuilt) << rebuilt.error().message;
    EXPECT_EQ(*rebuilt, read(item));
}

// A stored answer is read back as text from the index file, which anything may have written.
TEST(PhotoReading, DeeplyNestedStoredValueIsCut) {
    // A depth of a million is far beyond kJsonDepthLimit, yet the rebuild must still succeed.
    const std::size_t deep = 1'000'000;
    std::string text = to_json_text(item_with({{"MWG:City", "Oslo"}}));
    // Drops the object's closing brace so another member can be appended before it is closed
    // again.
    text.pop_back();
    text += R"(,"XMP-x:Deep":)" + std::string(deep, '[') + "1" + std::string(deep, ']') + "}";
    auto rebuilt = metadata::reading_from_json("/p/a.jpg", text);
    ASSERT_TRUE(rebuilt) << rebuilt.error().message.substr(0, 200);
    EXPECT_EQ(rebuilt->friendly.city, "Oslo");
    // The appended key comes last in the text, so its raw field is last too.
    const RawField& deep_field = rebuilt->raw_fields.back();
    EXPECT_EQ(deep_field.name, "Deep");
    EXPECT_TRUE(deep_field.value.starts_with("[[[")) << deep_field.value.substr(0, 80);
    // The deep value is kept only as its outer brackets followed by a "(nested too deeply)"
    // marker, under 1000 bytes in all.
    EXPECT_NE(deep_field.value.find(R"x("(nested too deeply)")x"), std::string::npos) << deep_field.value;
    EXPECT_LT(deep_field.value.size(), 1000u);
    // Without its raw fields the deep value is stepped over, never built.
    auto lean = metadata::reading_from_json("/p/a.jpg", text, metadata::RawFields::leave_out);
    ASSERT_TRUE(lean) << lean.error().message.substr(0, 200);
    EXPECT_EQ(lean->friendly.city, "Oslo");
}

// A reading rebuilt without its raw fields parses only the tags it looks at; it must come out as
// the whole reading does, issues and failures included.
TEST(PhotoReading, RebuiltWithoutRawFieldsIsTheSameReading) {
    // One item with every kind of handling: plain text, non-text, bad numbers, an offset date, and
    // coordinates split across groups. It also has arrays with blanks and non-text entries, a
    // foreign rating, the title fallback, IPTC values MWG ignores, and nested structures the
    // reading never uses.
    Json every_kind = item_with({
        {"IFD0:Make", "Canon"},
        {"IFD0:Model", Json::array({"EOS", "40D"})},  // not text: an issue
        {"ExifIFD:LensModel", "50mm"},
        {"ExifIFD:ISO", "many"},
        {"MWG:DateTimeOriginal", "2008:05:30 15:56:01+01:00"},
        {"Composite:GPSLatitude", "59.9"},
        {"XMP-exif:GPSLongitude", "10.7"},
        {"Composite:GPSAltitude", "12.5"},
        {"MWG:Keywords", Json::array({"sea", "", 5})},
        {"MWG:Creator", Json::array({"Ann", "Bo"})},
        {"MWG:Rating", "7"},
        {"XMP-dc:Title", "  "},
        {"IPTC:ObjectName", "Harbour"},
        {"IPTC:City", "Oslo"},
        {"IPTC:Caption-Abstract", "left alone by MWG"},
        {"MakerNotes:AFInfo", Json::object({{"Points", Json::array({1, 2, 3})}})},
        {"XMP-xmp:Label", "red"},
    });
    // A key without a group fails the whole reading. With the type also missing, both paths must
    // report the same one of the two failures.
    Json keyless = item_with({{"City", "Oslo"}, {"MWG:City", "Oslo"}});
    Json keyless_and_no_type = keyless;
    keyless_and_no_type.erase("File:FileType");
    // Brackets, braces, escaped quotes and backslashes inside a value the reading skips must not
    // be taken for the value's end.
    every_kind["XMP-xmp:Tricky"] = Json::array({"]}\\\"", Json::object({{"a", "{["}})});
    // Runs of backslashes before a quote, in values stepped over and in values read.
    Json backslashes = item_with({
        {"XMP-xmp:Even", "ends in two \\\\"},
        {"XMP-xmp:Odd", "a quote \\\" inside, \\\\\\\" and another"},
        {"XMP-xmp:Nested", Json::array({"\\", Json::object({{"k\\", "\\\""}})})},
        {"MWG:City", "Os\\\"lo\\"},
        {"MWG:Keywords", Json::array({"\\", "a\"b"})},
    });
    // Keys that look like read tags but are not one.
    Json near_tags = item_with({
        {"MWG:Citx", "Bergen"}, {"MWG:City ", "Bergen"}, {"mwg:City", "Bergen"}, {"MWG:City", "Oslo"},
        {"XMP-dc:Titl", "no"}, {"IPTC:Keyword", Json::array({"no"})},
    });
    // A value the reading looks at, nested as deep as an answer may go and one level deeper.
    std::string deep_read_tag = to_json_text(item_with());
    // Drops the closing brace so the deep members can be appended.
    deep_read_tag.pop_back();
    // Keywords holds kJsonDepthLimit - 1 nested arrays and Creator holds kJsonDepthLimit. With the
    // enclosing object, these reach the limit and one level past it.
    deep_read_tag += R"(,"MWG:Keywords":[)" + std::string(kJsonDepthLimit - 2, '[') + "\"x\"" +
                     std::string(kJsonDepthLimit - 2, ']') + R"(],"MWG:Creator":)" + std::string(kJsonDepthLimit, '[') +
                     "\"y\"" + std::string(kJsonDepthLimit, ']') + "}";
    // Read values at the edges of what is built without the parser, each given as stored text.
    const auto with_values = [](std::initializer_list<std::pair<const char*, const char*>> values) {
        // Values are spliced in as raw text, so forms the JSON writer would never produce can be
        // stored. Examples are leading zeros, raw control characters and integers beyond 64 bits.
        std::string text = to_json_text(item_with());
        text.pop_back();
        for (const auto& [key, value] : values) text += std::string(",\"") + key + "\":" + value;
        return text + "}";
    };
    // 18446744073709551615 is the largest unsigned 64-bit value, and the image size is one more.
    // Other read tags get bare numbers or literals where text is expected.
    const std::string numbers = with_values({
        {"ExifIFD:ISO", "0"}, {"System:FileSize", "18446744073709551615"}, {"Composite:ImageSize", "18446744073709551616"},
        {"ExifIFD:FocalLength", "123456789012345678"}, {"ExifIFD:FNumber", "-5"}, {"ExifIFD:ExposureTime", "1e3"},
        {"MWG:Rating", "5"}, {"MWG:City", "true"}, {"MWG:State", "null"}, {"MWG:Country", "false"},
    });
    const std::string strings = with_values({
        {"MWG:City", R"("Z\u00fcrich")"}, {"MWG:State", "\"Zürich\""}, {"MWG:Country", R"("a\u0000b")"},
        {"XMP-dc:Title", "\"\x7f\""}, {"MWG:Location", "\"\""}, {"IPTC:City", "\"  \""},
    });
    std::string escaped_key = to_json_text(item_with({{"MWG:City", "Oslo"}}));
    escaped_key.insert(1, R"("MWG:Ci\u0074y":"Bergen",)");
    // Pairs of a label and stored text. Texts that must fail are included, since the lean rebuild
    // has to fail with the same error.
    const std::pair<const char*, std::string> cases[] = {
        {"every kind of value, and tags a reading never looks at", to_json_text(every_kind)},
        {"the same with blanks between its parts", every_kind.dump(2)},
        {"the least an answer holds", to_json_text(item_with())},
        {"a key without a group", to_json_text(keyless)},
        {"a key without a group in an answer without a file type", to_json_text(keyless_and_no_type)},
        {"a read tag given twice", R"({"MWG:City":"Oslo",)" + to_json_text(item_with({{"MWG:City", "Bergen"}})).substr(1)},
        {"an escaped key", escaped_key},
        {"backslashes before quotes", to_json_text(backslashes)},
        {"numbers of every form", numbers},
        {"strings beyond plain ASCII", strings},
        {"a number with a leading zero", with_values({{"ExifIFD:ISO", "0100"}})},
        {"a string with a raw control character", with_values({{"MWG:City", "\"a\tb\""}})},
        {"a string with invalid UTF-8", with_values({{"MWG:City", "\"\xff\""}})},
        {"keys close to read tags", to_json_text(near_tags)},
        {"a read value nested to the depth limit", deep_read_tag},
        {"a string that never ends", to_json_text(item_with({{"MWG:City", "Oslo"}})).substr(0, 40) + "\\\""},
        {"text after the answer", to_json_text(item_with()) + "}"},
        {"an answer cut short", to_json_text(every_kind).substr(0, 200)},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        auto whole = metadata::reading_from_json("/p/a.jpg", text);
        auto lean = metadata::reading_from_json("/p/a.jpg", text, metadata::RawFields::leave_out);
        // Both rebuilds must agree on success or failure, and on failure the whole error must be
        // equal.
        ASSERT_EQ(whole.has_value(), lean.has_value());
        if (!whole) {
            EXPECT_EQ(lean.error(), whole.error());
            continue;
        }
        // A whole reading always has raw fields from the required tags, and the lean one must have
        // none.
        EXPECT_FALSE(whole->raw_fields.empty());
        EXPECT_TRUE(lean->raw_fields.empty());
        // Clearing the raw fields leaves all else to compare, so any difference in fields, issues
        // or their order shows up.
        whole->raw_fields.clear();
        EXPECT_EQ(*lean, *whole);
    }
}

}  // namespace
}  // namespace tamrel
