// The ExifTool arguments of a write, byte for byte, and the value files behind them.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "support/support.hpp"
#include "support/unprivileged.hpp"
#include "writing/write_arguments.hpp"

namespace tamrel {
namespace {

using testing::TmpdirOverride;

namespace fs = std::filesystem;
using testing::TempDir;

// Builds a reading that holds only the given format and one raw field for each "Group:Name" tag,
// each with the value "x", so a case can say which tags a photo holds without a real file.
PhotoReading reading_of(PhotoFormat format, const std::vector<std::string>& held_tags) {
    PhotoReading reading;
    reading.technical.format = format;
    for (const auto& tag : held_tags) {
        // The tag is split at its first colon into group and name: "IPTC:City" gives group "IPTC"
        // and name "City".
        const auto colon = tag.find(':');
        reading.raw_fields.push_back({tag.substr(0, colon), tag.substr(colon + 1), "x"});
    }
    return reading;
}

// Text changes here already carry value-file paths, as with_value_files would hand them over, so
// the expected arguments can name those paths after "<=".
PathChange text(TextField field, const char* file) {
    return TextChange<fs::path>{field, FieldEdit<fs::path>::set(file)};
}
PathChange cleared(TextField field) { return TextChange<fs::path>{field, FieldEdit<fs::path>::clear()}; }

// One row of the byte-for-byte table: the photo's format and held tags, the changes, and the
// arguments expected after the common prefix.
struct ArgumentCase {
    const char* name;
    PhotoFormat format;
    std::vector<std::string> held;
    std::vector<PathChange> changes;
    std::vector<std::string> expected;  // after "-P" (and "-use", "MWG" for MWG mode)
};

// Each row varies one thing that steers the output: the format (PNG is written tag by tag, the
// others through MWG), which tags are held (IPTC, a digest, XMP or EXIF GPS), or the change
// itself.
TEST(WriteArguments, ByteForByte) {
    const auto jpeg = PhotoFormat::Jpeg;
    const auto png = PhotoFormat::Png;
    // Some worked rows: an altitude of -12.5 is written as 12.5 with reference 1, and -0.0 as 0
    // with reference 0; a date without a zone also clears IPTC:TimeCreated where IPTC is held; a
    // held digest is set to "new"; a rating leaves IPTC alone even where it is held.
    const std::vector<ArgumentCase> cases = {
        {"date without zone, no IPTC", jpeg, {"IFD0:Make"}, {DateChange{"2024-05-01T10:11:12", std::nullopt}},
         {"-MWG:DateTimeOriginal=2024:05:01 10:11:12"}},
        {"date without zone, with IPTC", jpeg, {"IPTC:City"}, {DateChange{"2024-05-01T10:11:12", std::nullopt}},
         {"-MWG:DateTimeOriginal=2024:05:01 10:11:12", "-IPTC:TimeCreated=", "-IPTC:CodedCharacterSet=UTF8"}},
        {"date with zone, with IPTC and a digest", jpeg, {"IPTC:City", "Photoshop:IPTCDigest"},
         {DateChange{"2024-05-01T10:11:12", "-03:30"}},
         {"-MWG:DateTimeOriginal=2024:05:01 10:11:12-03:30", "-IPTC:CodedCharacterSet=UTF8",
          "-Photoshop:IPTCDigest=new"}},
        {"rating alone does not count as IPTC", jpeg, {"IPTC:City", "Photoshop:IPTCDigest"},
         {RatingChange{FieldEdit<std::uint8_t>::set(3)}}, {"-MWG:Rating=3"}},
        {"city counts as IPTC where IPTC is", jpeg, {"IPTC:City"}, {text(TextField::City, "/t/value-0")},
         {"-MWG:City<=/t/value-0", "-IPTC:CodedCharacterSet=UTF8"}},
        {"title with line breaks goes by file", jpeg, {}, {text(TextField::Title, "/t/value-0")},
         {"-XMP-dc:Title<=/t/value-0"}},
        {"title where IPTC is", jpeg, {"IPTC:Keywords"}, {text(TextField::Title, "/t/value-0")},
         {"-XMP-dc:Title<=/t/value-0", "-IPTC:ObjectName<=/t/value-0", "-IPTC:CodedCharacterSet=UTF8"}},
        {"every MWG text field", PhotoFormat::Heic, {},
         {text(TextField::LocationName, "/v0"), text(TextField::Region, "/v1"), text(TextField::Country, "/v2"),
          text(TextField::Description, "/v3"), text(TextField::Creator, "/v4"), cleared(TextField::Copyright)},
         {"-MWG:Location<=/v0", "-MWG:State<=/v1", "-MWG:Country<=/v2", "-MWG:Description<=/v3",
          "-MWG:Creator<=/v4", "-MWG:Copyright="}},
        {"altitude below sea level", jpeg, {}, {AltitudeChange{FieldEdit<double>::set(-12.5)}},
         {"-EXIF:GPSAltitude=12.5", "-EXIF:GPSAltitudeRef#=1"}},
        {"altitude zero, XMP held", PhotoFormat::Tiff, {"XMP-exif:GPSAltitude"},
         {AltitudeChange{FieldEdit<double>::set(-0.0)}},
         {"-EXIF:GPSAltitude=0", "-EXIF:GPSAltitudeRef#=0", "-XMP-exif:GPSAltitude=0", "-XMP-exif:GPSAltitudeRef#=0"}},
        {"coordinates cleared, XMP held", jpeg, {"XMP-exif:GPSLatitude"},
         {CoordinatesChange{FieldEdit<CoordinatesInput>::clear()}},
         {"-Composite:GPSLatitude=", "-Composite:GPSLongitude=", "-XMP-exif:GPSLatitude=", "-XMP-exif:GPSLongitude="}},
        {"coordinates set south and west", jpeg, {}, {CoordinatesChange{FieldEdit<CoordinatesInput>::set({-33.8688, -151.2093})}},
         {"-Composite:GPSLatitude=-33.8688", "-Composite:GPSLongitude=-151.2093"}},
        {"keywords in MWG", jpeg, {},
         {KeywordsChange<fs::path>{{"/v/a"}, {"/v/b"}}},
         {"-MWG:Keywords-<=/v/b", "-MWG:Keywords-<=/v/a", "-MWG:Keywords+<=/v/a"}},
        {"tag without a colon is never held", jpeg, {"Photoshop:IPTCDigest"},
         {RatingChange{FieldEdit<std::uint8_t>::clear()}}, {"-MWG:Rating="}},
        // PNG: tag by tag.
        {"PNG city without IPTC", png, {}, {text(TextField::City, "/v0")},
         {"-XMP-photoshop:City<=/v0", "-XMP-iptcExt:LocationShownCity<=/v0"}},
        {"PNG city with IPTC city", png, {"IPTC:City"}, {text(TextField::City, "/v0")},
         {"-XMP-photoshop:City<=/v0", "-XMP-iptcExt:LocationShownCity<=/v0", "-IPTC:City<=/v0",
          "-IPTC:CodedCharacterSet=UTF8"}},
        {"PNG date, every source held, no zone", png, {"ExifIFD:DateTimeOriginal", "IPTC:DateCreated"},
         {DateChange{"2024-05-01T10:11:12", std::nullopt}},
         {"-XMP-photoshop:DateCreated=2024:05:01 10:11:12", "-Composite:SubSecDateTimeOriginal=2024:05:01 10:11:12",
          "-IPTC:DateCreated=2024:05:01 10:11:12", "-IPTC:TimeCreated=", "-IPTC:CodedCharacterSet=UTF8"}},
        {"PNG date with zone and IPTC date", png, {"IPTC:DateCreated"}, {DateChange{"2024-05-01T10:11:12", "+02:00"}},
         {"-XMP-photoshop:DateCreated=2024:05:01 10:11:12+02:00", "-IPTC:DateCreated=2024:05:01 10:11:12+02:00",
          "-IPTC:TimeCreated=2024:05:01 10:11:12+02:00", "-IPTC:CodedCharacterSet=UTF8"}},
        {"PNG coordinates with EXIF GPS", png, {"GPS:GPSLongitude"},
         {CoordinatesChange{FieldEdit<CoordinatesInput>::set({1, 2})}},
         {"-Composite:GPSLatitude=1", "-Composite:GPSLongitude=2", "-XMP-exif:GPSLatitude=1",
          "-XMP-exif:GPSLongitude=2"}},
        {"PNG altitude without EXIF GPS", png, {}, {AltitudeChange{FieldEdit<double>::set(100.25)}},
         {"-XMP-exif:GPSAltitude=100.25", "-XMP-exif:GPSAltitudeRef#=0"}},
        {"PNG description and creator with EXIF and IPTC", png,
         {"IFD0:ImageDescription", "IPTC:By-line", "IFD0:Artist"},
         {text(TextField::Description, "/v0"), cleared(TextField::Creator)},
         {"-XMP-dc:Description<=/v0", "-IFD0:ImageDescription<=/v0", "-XMP-dc:Creator=", "-IFD0:Artist=",
          "-IPTC:By-line=", "-IPTC:CodedCharacterSet=UTF8"}},
        {"PNG keywords with IPTC keywords", png, {"IPTC:Keywords"}, {KeywordsChange<fs::path>{{"/a"}, {}}},
         {"-XMP-dc:Subject-<=/a", "-XMP-dc:Subject+<=/a", "-IPTC:Keywords-<=/a", "-IPTC:Keywords+<=/a",
          "-IPTC:CodedCharacterSet=UTF8"}},
        {"PNG rating", png, {"IPTC:City"}, {RatingChange{FieldEdit<std::uint8_t>::set(0)}}, {"-XMP-xmp:Rating=0"}},
    };
    // The prefix is built here, not stored in each row.
    for (const auto& c : cases) {
        std::vector<std::string> expected = {"-P"};
        // Only PNG leaves out "-use MWG"; the HEIC and TIFF rows get it as JPEG does.
        if (c.format != png) expected.insert(expected.end(), {"-use", "MWG"});
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        // The case name is streamed so a failing row names itself.
        EXPECT_EQ(writing::write_arguments(reading_of(c.format, c.held), c.changes), expected) << c.name;
    }
}

// The arguments follow the order of the change list, one change after another, rather than a fixed
// order of fields.
TEST(WriteArguments, EveryChangeKindInListOrder) {
    const std::vector<PathChange> changes = {
        DateChange{"1999-12-31T23:59:59", "+14:00"},
        CoordinatesChange{FieldEdit<CoordinatesInput>::set({0.1, 0.2})},
        text(TextField::Title, "/v0"),
        KeywordsChange<fs::path>{{}, {"/v1"}},
        RatingChange{FieldEdit<std::uint8_t>::set(5)},
    };
    // The zone "+14:00" is appended to the converted time, and the coordinates go to the two
    // Composite tags.
    EXPECT_EQ(writing::write_arguments(reading_of(PhotoFormat::Jpeg, {}), changes),
              (std::vector<std::string>{"-P", "-use", "MWG", "-MWG:DateTimeOriginal=1999:12:31 23:59:59+14:00",
                                        "-Composite:GPSLatitude=0.1", "-Composite:GPSLongitude=0.2",
                                        "-XMP-dc:Title<=/v0", "-MWG:Keywords-<=/v1", "-MWG:Rating=5"}));
}

// What IPTC's 64-byte keywords field keeps, as ExifTool cuts it in UTF-8: each byte of a
// character the cut splits becomes ".".
TEST(WriteArguments, TheCopyOfAKeywordThatIptcHolds) {
    // Keywords of n ASCII letters, to put a multibyte character right at the 64-byte edge.
    const auto a = [](std::size_t n) { return std::string(n, 'a'); };
    // Traced: "é" takes 2 bytes, so 62 letters and "é" make 64 and fit, while after 63 letters 1
    // byte of it is left and becomes "."; "東" takes 3 bytes, so after 62 letters 2 bytes fit,
    // giving ".."; "😀" takes 4, so after 61 letters 3 fit, giving "...", but after 60 letters it
    // fits whole and only the "x" is dropped.
    const std::pair<std::string, std::string> cases[] = {
        {a(64), a(64)},
        {a(65), a(64)},
        {a(62) + "é", a(62) + "é"},
        {a(63) + "é", a(63) + "."},
        {a(62) + "東", a(62) + ".."},
        {a(63) + "東x", a(63) + "."},
        {a(61) + "😀", a(61) + "..."},
        {a(60) + "😀x", a(60) + "😀"},
        {"Zürich", "Zürich"},
    };
    // Comparing strings checks bytes, so one "." stands for each cut byte, not one for the
    // character.
    for (const auto& [keyword, copy] : cases) EXPECT_EQ(writing::iptc_keyword_copy(keyword), copy) << keyword;
}

// Removing a keyword too long for IPTC also removes the copy IPTC holds of it, where the photo
// holds IPTC keywords and shows the keyword, and no keyword it keeps has the same copy.
TEST(WriteArguments, ARemovedKeywordTakesTheCopyIptcCutOfIt) {
    // Keywords of 70 and 71 letters both cut to the same 64-letter copy, which the rows about a
    // shared copy rely on.
    const std::string k70(70, 'k');
    const std::string k71(71, 'k');
    const std::string k64(64, 'k');
    // A cut keyword pairs the whole keyword, its IPTC copy and the value file that holds the copy.
    const CutIptcKeyword cut70{k70, k64, "/v/c70"};
    const CutIptcKeyword cut71{k71, k64, "/v/c71"};
    // The third member lists the cut copies beside the keywords removed; nothing is added.
    const PathChange remove70 = KeywordsChange<fs::path>{{}, {"/v/k70"}, {cut70}};
    const PathChange remove_both = KeywordsChange<fs::path>{{}, {"/v/k70", "/v/k71"}, {cut70, cut71}};
    const std::vector<std::string> mwg = {"-P", "-use", "MWG"};
    // Unlike ArgumentCase, a row also sets the keywords the photo shows, which decide whether the
    // copy is removed.
    struct Case {
        const char* name;
        PhotoFormat format;
        std::vector<std::string> held;
        std::vector<std::string> shown;
        PathChange change;
        std::vector<std::string> expected;
    };
    // Holding IPTC keywords is enough for this argument even when no IPTC removal is written, as
    // the rows without the shown keyword or with a kept copy show.
    const std::string set_utf8 = "-IPTC:CodedCharacterSet=UTF8";
    // Traced for the kept-copy rows: with k64 shown and kept, or k71 kept whose copy is also k64,
    // removing that copy would take a keyword the photo keeps, so only the MWG removal is written.
    const Case cases[] = {
        {"IPTC keywords", PhotoFormat::Jpeg, {"IPTC:Keywords"}, {"old", k70}, remove70,
         {"-MWG:Keywords-<=/v/k70", "-IPTC:Keywords-<=/v/c70", set_utf8}},
        {"a PNG's IPTC keywords", PhotoFormat::Png, {"IPTC:Keywords"}, {"old", k70}, remove70,
         {"-XMP-dc:Subject-<=/v/k70", "-IPTC:Keywords-<=/v/k70", "-IPTC:Keywords-<=/v/c70", set_utf8}},
        {"no IPTC keywords", PhotoFormat::Jpeg, {}, {"old", k70}, remove70, {"-MWG:Keywords-<=/v/k70"}},
        {"a photo without the keyword", PhotoFormat::Jpeg, {"IPTC:Keywords"}, {"old"}, remove70,
         {"-MWG:Keywords-<=/v/k70", set_utf8}},
        {"a kept keyword that is the copy", PhotoFormat::Jpeg, {"IPTC:Keywords"}, {k70, k64}, remove70,
         {"-MWG:Keywords-<=/v/k70", set_utf8}},
        {"a kept keyword with the same copy", PhotoFormat::Jpeg, {"IPTC:Keywords"}, {k70, k71}, remove70,
         {"-MWG:Keywords-<=/v/k70", set_utf8}},
        {"both removed", PhotoFormat::Jpeg, {"IPTC:Keywords"}, {k70, k71}, remove_both,
         {"-MWG:Keywords-<=/v/k70", "-MWG:Keywords-<=/v/k71", "-IPTC:Keywords-<=/v/c70", "-IPTC:Keywords-<=/v/c71",
          set_utf8}},
    };
    // The shown keywords are set after reading_of, which fills only the format and raw fields.
    for (const Case& c : cases) {
        PhotoReading reading = reading_of(c.format, c.held);
        reading.friendly.keywords = c.shown;
        // PNG gets the bare "-P" prefix, other formats the MWG one.
        std::vector<std::string> expected = c.format == PhotoFormat::Png ? std::vector<std::string>{"-P"} : mwg;
        expected.insert(expected.end(), c.expected.begin(), c.expected.end());
        // The one change goes in as a one-element span.
        EXPECT_EQ(writing::write_arguments(reading, std::span<const PathChange>(&c.change, 1)), expected) << c.name;
    }
}

// preparation_arguments gives the arguments of a separate ExifTool step run before the main write,
// or nothing when no such step is needed.
TEST(WriteArguments, AStepBeforeTheMainWriteOnlyWhereItIsNeeded) {
    // Fields as ExifTool read them: name to value.
    const auto photo = [](PhotoFormat format, std::vector<std::pair<std::string, std::string>> fields) {
        // Unlike reading_of, each field gets its own value, since whether text is plain ASCII
        // steers the result here.
        PhotoReading reading;
        reading.technical.format = format;
        for (const auto& [tag, value] : fields) {
            const auto colon = tag.find(':');
            reading.raw_fields.push_back({tag.substr(0, colon), tag.substr(colon + 1), value});
        }
        return reading;
    };
    const auto jpeg = PhotoFormat::Jpeg;
    const PathChange title = text(TextField::Title, "/v0");
    const PathChange keywords = KeywordsChange<fs::path>{{"/v1"}, {}};
    const PathChange rating = RatingChange{FieldEdit<std::uint8_t>::set(5)};
    // Copies every IPTC tag from the file onto itself with the character set put to UTF-8,
    // re-encoding the IPTC text it holds.
    const std::vector<std::string> reencode = {"-P", "-tagsFromFile", "@", "-IPTC:All", "-IPTC:CodedCharacterSet=UTF8"};
    struct Case {
        const char* name;
        PhotoReading reading;
        std::vector<PathChange> changes;
        std::optional<std::vector<std::string>> expected;
    };
    // Traced: "© Ann" is non-ASCII and a title also goes to IPTC, so the IPTC is re-encoded;
    // "café" held only in IPTC also gets copied to XMP-dc:Subject before a keyword change, while
    // plain "cafe" needs that copy alone; a rating writes no IPTC and a PNG's IPTC is not written,
    // so neither needs a step.
    const Case cases[] = {
        {"Latin-1 IPTC text and an IPTC write", photo(jpeg, {{"IPTC:CopyrightNotice", "© Ann"}}), {title}, reencode},
        {"with a digest", photo(jpeg, {{"IPTC:City", "Zürich"}, {"Photoshop:IPTCDigest", "0a"}}), {title},
         std::vector<std::string>{"-P", "-tagsFromFile", "@", "-IPTC:All", "-IPTC:CodedCharacterSet=UTF8",
                                  "-Photoshop:IPTCDigest=new"}},
        {"and keywords only in IPTC", photo(jpeg, {{"IPTC:Keywords", R"(["café"])"}}), {keywords},
         std::vector<std::string>{"-P", "-tagsFromFile", "@", "-IPTC:All", "-XMP-dc:Subject<IPTC:Keywords",
                                  "-IPTC:CodedCharacterSet=UTF8"}},
        {"keywords only in IPTC, all ASCII", photo(jpeg, {{"IPTC:Keywords", R"(["cafe"])"}}), {keywords},
         std::vector<std::string>{"-P", "-XMP-dc:Subject<IPTC:Keywords"}},
        {"IPTC already in UTF-8", photo(jpeg, {{"IPTC:CodedCharacterSet", "\x1b%G"}, {"IPTC:City", "Zürich"}}),
         {title}, std::nullopt},
        {"an edit that writes no IPTC", photo(jpeg, {{"IPTC:City", "Zürich"}}), {rating}, std::nullopt},
        {"a PNG whose IPTC is not written", photo(PhotoFormat::Png, {{"IPTC:City", "Zürich"}}), {title}, std::nullopt},
    };
    // nullopt compares equal only to nullopt, so those rows check that no step is produced at all.
    for (const auto& c : cases)
        EXPECT_EQ(writing::preparation_arguments(c.reading, c.changes), c.expected) << c.name;
}

// Each text value goes into its own file so ExifTool reads it by "<=" and its bytes reach the
// photo as typed.
TEST(ValueFiles, NumberedInChangeListOrderWithExactBytes) {
    TempDir dir;
    TmpdirOverride tmpdir(dir.path());
    // Line breaks, quotes, a tab, "$", "@", "%" and a backslash: bytes an argument or shell could
    // alter, so the file must hold them exactly.
    const std::string title = "Line one\nline \"two\"\r\n\t$x @y %d\\";
    const std::vector<Change> changes = {
        DateChange{"2024-05-01T10:11:12", std::nullopt},
        TextChange<std::string>{TextField::City, FieldEdit<std::string>::set("Zürich")},
        TextChange<std::string>{TextField::Title, FieldEdit<std::string>::set(title)},
        TextChange<std::string>{TextField::Creator, FieldEdit<std::string>::clear()},
        KeywordsChange<std::string>{{"a", "b"}, {"c", std::string(70, 'k')}},
        RatingChange{FieldEdit<std::uint8_t>::set(2)},
    };
    // Kept outside the body so that after with_value_files returns the test can check the folder
    // is gone.
    fs::path seen_folder;
    auto run = writing::with_value_files(changes, [&](std::span<const PathChange> with_paths) {
        // The City change is the first with a file, so its parent is the folder all value files
        // share.
        seen_folder = std::get<TextChange<fs::path>>(with_paths[1]).edit.value->parent_path();
        EXPECT_EQ(seen_folder.parent_path(), dir.path());
        EXPECT_TRUE(seen_folder.filename().string().starts_with("tamrel-edit-"));
        // The folder is "tamrel-edit-" plus six characters, directly under the overridden TMPDIR.
        EXPECT_EQ(seen_folder.filename().string().size(), std::string("tamrel-edit-").size() + 6);
        const auto file = [&](int n) { return seen_folder / ("value-" + std::to_string(n)); };
        // Traced numbering: City 0, Title 1, the added a and b 2 and 3, the removed c and
        // 70-letter keyword 4 and 5, and that keyword's 64-letter IPTC copy 6; the date, the clear
        // and the rating get no file and pass through unchanged.
        const std::vector<PathChange> expected = {
            DateChange{"2024-05-01T10:11:12", std::nullopt},
            TextChange<fs::path>{TextField::City, FieldEdit<fs::path>::set(file(0))},
            TextChange<fs::path>{TextField::Title, FieldEdit<fs::path>::set(file(1))},
            TextChange<fs::path>{TextField::Creator, FieldEdit<fs::path>::clear()},
            KeywordsChange<fs::path>{{file(2), file(3)},
                                     {file(4), file(5)},
                                     {{std::string(70, 'k'), std::string(64, 'k'), file(6)}}},
            RatingChange{FieldEdit<std::uint8_t>::set(2)},
        };
        EXPECT_EQ(std::vector<PathChange>(with_paths.begin(), with_paths.end()), expected);
        EXPECT_EQ(testing::read_file(file(0)), "Zürich");
        EXPECT_EQ(testing::read_file(file(1)), title);
        EXPECT_EQ(testing::read_file(file(4)), "c");
        EXPECT_EQ(testing::read_file(file(6)), std::string(64, 'k'));
        // Seven files, 0 to 6, and no more.
        EXPECT_FALSE(fs::exists(file(7)));
        // The value the body returns is handed back as the run's result.
        return 7;
    });
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->result, 7);
    EXPECT_FALSE(run->cleanup_problem);
    // The folder and its files are removed once the body has run.
    EXPECT_FALSE(fs::exists(seen_folder));
}

// A TMPDIR named "50%" puts a % in the path of the value-file folder.
TEST(ValueFiles, APercentInTheFolderStopsBeforeTheBody) {
    TempDir dir;
    const fs::path odd = dir / "50%";
    fs::create_directory(odd);
    TmpdirOverride tmpdir(odd);
    bool ran = false;
    // The assignment makes the body's result true, so it would also be seen had the body run.
    auto run = writing::with_value_files(std::vector<Change>{RatingChange{FieldEdit<std::uint8_t>::set(1)}},
                                         [&](std::span<const PathChange>) { return ran = true; });
    ASSERT_FALSE(run);
    EXPECT_FALSE(ran);
    EXPECT_NE(run.error().message.find("holds a %, which ExifTool reads as a file name code"), std::string::npos);
    // The refusal comes before any folder is made under TMPDIR.
    EXPECT_TRUE(fs::is_empty(odd));
}

// The body's result is still returned when the folder cannot be removed afterwards; the failure is
// reported apart, as cleanup_problem.
TEST(ValueFiles, AFolderThatCannotBeRemovedIsACleanupProblem) {
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::all);  // the unprivileged child makes its folder here
    TmpdirOverride tmpdir(dir.path());
    // Runs in an unprivileged child, since a privileged process can unlink files whatever the
    // folder's permissions; its one string answer comes back as "result|problem|folder".
    const std::string answer = testing::run_unprivileged([] {
        fs::path folder;
        auto run = writing::with_value_files(
            std::vector<Change>{TextChange<std::string>{TextField::City, FieldEdit<std::string>::set("x")}},
            [&](std::span<const PathChange> changes) {
                folder = std::get<TextChange<fs::path>>(changes[0]).edit.value->parent_path();
                // Its file can no longer be unlinked.
                fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
                return 5;
            });
        // "setup" marks with_value_files failing outright instead of returning a result.
        std::string out = run ? std::to_string(run->result) + "|" + run->cleanup_problem.value_or("none") : "setup";
        // Permissions are restored so the folder can be removed and nothing is left behind.
        fs::permissions(folder, fs::perms::owner_all);
        fs::remove_all(folder);
        return out + "|" + folder.string();
    });
    // The last bar splits off the folder, which the child appended last.
    const auto bar = answer.rfind('|');
    const std::string folder = answer.substr(bar + 1);
    // The message quotes the folder and appends the system's error text and number.
    EXPECT_EQ(answer.substr(0, bar), "5|Tamrel could not remove its temporary folder \"" + folder +
                                         "\" with the typed values: Permission denied (os error 13)");
}

}  // namespace
}  // namespace tamrel
