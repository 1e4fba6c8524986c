// Photo files read through the real, pinned ExifTool.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "exiftool/exiftool.hpp"
#include "exiftool/metadata.hpp"
#include "platform/process.hpp"
#include "support/support.hpp"
#include "platform/text.hpp"

namespace tamrel {
namespace {

using testing::make_photo;
using testing::run_tool;

namespace fs = std::filesystem;
using testing::TempDir;

// Appends the name as one path component to the directory compiled in as TAMREL_TEST_FIXTURES, so
// "Canon_40D.jpg" becomes that directory plus "/Canon_40D.jpg".
fs::path fixture(const char* name) { return fs::path(TAMREL_TEST_FIXTURES) / name; }


// Adds a By-line in Latin-1, as ExifTool writes IPTC without a declared character set.
void make_photo_latin1_byline(const fs::path& photo) {
    // Calls the pinned script through perl directly on the photo. -overwrite_original rewrites the
    // file in place without a backup copy, and -q keeps ExifTool quiet, so the photo stays the
    // only file in the directory.
    run_tool("/usr/bin/perl", {testing::pinned_exiftool().native(), "-config", "", "-overwrite_original", "-q",
                               "-IPTC:By-line=Müller", photo.native()});
}

// The outer Result fails only when the whole exchange fails. Otherwise it holds one inner Result
// per path, in the order of paths, so callers can index it as paths[i].
Result<std::vector<Result<Answered>>> read_batch(SharedExifTool& exiftool, const std::vector<fs::path>& paths) {
    return exiftool.run([&](ExifTool& process) { return metadata::read_metadata_batch(process, paths); });
}

// Each test gets a new SharedExifTool over the pinned script, started by /usr/bin/perl, and an
// empty temporary directory.
class Reading : public ::testing::Test {
protected:
    SharedExifTool exiftool{"/usr/bin/perl", testing::pinned_exiftool()};
    TempDir dir;
};

TEST_F(Reading, CameraFilesOfEachFormat) {
    const std::vector<fs::path> paths = {fixture("Canon_40D.jpg"), fixture("Arbitro.tiff"),
                                         fixture("samplefilehub.heif")};
    // The three formats go in one batch, so the results must come back in the order they were
    // asked for.
    auto batch = read_batch(exiftool, paths);
    ASSERT_TRUE(batch) << batch.error().message;
    ASSERT_EQ(batch->size(), 3u);
    for (const auto& entry : *batch) ASSERT_TRUE(entry) << entry.error().message;

    const PhotoReading& canon = (*batch)[0]->reading;
    EXPECT_EQ(canon.technical.format, PhotoFormat::Jpeg);
    EXPECT_EQ(canon.technical.camera_make, "Canon");
    EXPECT_EQ(canon.technical.camera_model, "Canon EOS 40D");
    EXPECT_EQ(canon.technical.file_size, 7958u);
    EXPECT_EQ(canon.technical.dimensions, (Dimensions{100, 68}));
    EXPECT_EQ(canon.technical.exposure_time->text, "0.00625");
    EXPECT_EQ(canon.technical.iso, 100u);
    EXPECT_EQ(canon.technical.orientation, "Horizontal (normal)");
    ASSERT_TRUE(canon.friendly.date_taken);
    // Without an offset tag the date keeps its local time, and zoneOffset is null rather than a
    // guessed zone.
    EXPECT_EQ(to_json_text(canon.friendly.date_taken->to_json()),
              R"({"kind":"value","local":"2008-05-30T15:56:01","zoneOffset":null})");
    // The first raw field is ExifTool's own version tag, which shows that raw_fields follow the
    // answer's key order.
    EXPECT_EQ(canon.raw_fields.front().group, "ExifTool");
    EXPECT_EQ(canon.raw_fields.front().name, "ExifToolVersion");

    // The stored answer rebuilds the same reading, and keeps ExifTool's key order.
    const std::string& json = (*batch)[0]->answer_json;
    // The stored answer is this photo's own JSON object, opening with SourceFile, not the whole
    // array ExifTool printed.
    EXPECT_TRUE(json.starts_with(R"({"SourceFile":")")) << json.substr(0, 80);
    // Rebuilding from the stored text must give a reading equal to the live one, so a stored
    // answer can stand in for a new read.
    auto rebuilt = metadata::reading_from_json(paths[0], json);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(*rebuilt, canon);

    EXPECT_EQ((*batch)[1]->reading.technical.format, PhotoFormat::Tiff);
    EXPECT_EQ((*batch)[1]->reading.technical.dimensions, (Dimensions{174, 38}));
    EXPECT_EQ((*batch)[2]->reading.technical.format, PhotoFormat::Heic);
    EXPECT_EQ((*batch)[2]->reading.technical.dimensions, (Dimensions{640, 426}));
}

TEST_F(Reading, TagsWrittenIntoGeneratedFilesReadBack) {
    const fs::path png = dir / "tagged.png";
    // Creator given twice comes back joined as "Ann; Bo", and the two Subject values become
    // keywords in the order written. The +02:00 of DateCreated becomes zoneOffset "+02:00". With
    // the N and E refs, latitude and longitude stay positive.
    make_photo(png, {"-XMP-dc:Title=Harbour at dawn", "-XMP-dc:Description=Boats", "-XMP-dc:Creator=Ann",
                     "-XMP-dc:Creator=Bo", "-XMP-dc:Subject=sea", "-XMP-dc:Subject=boats", "-XMP-xmp:Rating=4",
                     "-XMP-photoshop:City=Bergen", "-XMP-photoshop:Country=Norway", "-XMP-exif:GPSLatitude=60.39",
                     "-XMP-exif:GPSLatitudeRef=N", "-XMP-exif:GPSLongitude=5.32", "-XMP-exif:GPSLongitudeRef=E",
                     "-XMP-photoshop:DateCreated=2023:07:14 05:30:00+02:00"});
    const fs::path jpeg = dir / "tagged.jpg";
    // The # suffix makes ExifTool write Orientation as the number 6, which reads back as the text
    // "Rotate 90 CW". OffsetTimeOriginal supplies the "-05:00" zone of the date.
    make_photo(jpeg, {"-EXIF:DateTimeOriginal=2021:03:04 05:06:07", "-EXIF:OffsetTimeOriginal=-05:00",
                      "-EXIF:Make=Tamrel Test", "-EXIF:Orientation#=6", "-IPTC:City=Oslo",
                      "-IPTC:Keywords=old"});
    const fs::path bare = dir / "bare.jpg";
    // With no tag arguments the generated photo is still read: it has 8x6 dimensions, no date and
    // no issues.
    make_photo(bare, {});

    auto batch = read_batch(exiftool, {png, jpeg, bare});
    ASSERT_TRUE(batch) << batch.error().message;
    for (const auto& entry : *batch) ASSERT_TRUE(entry) << entry.error().message;

    const PhotoReading& tagged = (*batch)[0]->reading;
    EXPECT_EQ(tagged.technical.format, PhotoFormat::Png);
    EXPECT_EQ(to_json_text(tagged.friendly.to_json()),
              R"({"dateTaken":{"kind":"value","local":"2023-07-14T05:30:00","zoneOffset":"+02:00"},)"
              R"("coordinates":{"latitude":60.39,"longitude":5.32},"altitude":null,"country":"Norway","region":null,)"
              R"("city":"Bergen","locationName":null,"title":"Harbour at dawn","description":"Boats",)"
              R"("creator":"Ann; Bo","copyright":null,"keywords":["sea","boats"],"rating":{"kind":"value","stars":4}})");
    EXPECT_EQ(tagged.read_issues.size(), 0u);

    const PhotoReading& exif = (*batch)[1]->reading;
    EXPECT_EQ(to_json_text(exif.friendly.date_taken->to_json()),
              R"({"kind":"value","local":"2021-03-04T05:06:07","zoneOffset":"-05:00"})");
    EXPECT_EQ(exif.technical.camera_make, "Tamrel Test");
    EXPECT_EQ(exif.technical.orientation, "Rotate 90 CW");
    // With no XMP beside them, the MWG tags take the IPTC values, so nothing is reported.
    std::vector<std::string> issues;
    // Comparing issues as JSON text means a failure prints every unexpected issue, not only a
    // count.
    for (const auto& issue : exif.read_issues) issues.push_back(to_json_text(issue.to_json()));
    EXPECT_EQ(issues, (std::vector<std::string>{}));

    const PhotoReading& plain = (*batch)[2]->reading;
    // A photo with no date tags leaves date_taken empty.
    EXPECT_FALSE(plain.friendly.date_taken);
    EXPECT_EQ(plain.technical.dimensions, (Dimensions{8, 6}));
    EXPECT_EQ(plain.read_issues.size(), 0u);
}

// IPTC text that declares no character set reads as UTF-8 where its bytes are multi-byte UTF-8
// and as Latin-1 otherwise, also when ExifTool's script is reached through a link (its library
// is found beside the link's target, as the script itself finds it).
TEST_F(Reading, UndeclaredIptcTextReadsAsTheTextItHolds) {
    const fs::path photo = dir / "iptc.jpg";
    // City and Keywords are written as UTF-8. The next call then adds a Latin-1 By-line to the
    // same file, so one IPTC block mixes both encodings, and each value must be decoded from its
    // own bytes.
    make_photo(photo, {"-charset", "iptc=UTF8", "-IPTC:City=Zürich", "-IPTC:Keywords=東京"});
    make_photo_latin1_byline(photo);
    fs::create_directory(dir / "linked");
    // The link sits in a directory with no ExifTool library, so the second pass only works if the
    // library is looked up beside the link's target.
    fs::create_symlink(testing::pinned_exiftool(), dir / "linked" / "exiftool");
    for (const fs::path& script : {testing::pinned_exiftool(), dir / "linked" / "exiftool"}) {
        SCOPED_TRACE(script.string());
        // A new SharedExifTool for each script path makes each pass start perl on that path,
        // rather than reuse the fixture's process.
        SharedExifTool through{"/usr/bin/perl", script};
        auto batch = read_batch(through, {photo});
        // On failure this prints whichever error exists: the photo's own error if the batch
        // succeeded, otherwise the batch error.
        ASSERT_TRUE(batch && batch->front()) << (batch ? batch->front().error().message : batch.error().message);
        const PhotoReading& reading = batch->front()->reading;
        EXPECT_EQ(reading.friendly.city, "Zürich");
        EXPECT_EQ(reading.friendly.keywords, std::vector<std::string>{"東京"});
        EXPECT_EQ(reading.friendly.creator, "Müller");
    }
}

// Text that declares its character set is read in that set: the rule for undeclared text passes
// over each designation of ISO 8859-1, whose "Ã©" has the bytes of a UTF-8 "é". The MWG tags
// built on IPTC follow.
TEST_F(Reading, IptcTextThatDeclaresItsSetIsReadInIt) {
    // Each case pairs a CodedCharacterSet value with the text written under it.
    struct Case {
        const char* declared;
        const char* text;
    };
    // Each of the first four cases declares ISO 8859-1 in a different way and writes "Ã©tude". Its
    // bytes would also decode as UTF-8 "étude", so getting "Ã©tude" back shows that the
    // declaration, not the undeclared-text rule, decided. The last case declares UTF8 with
    // multi-byte text.
    const Case cases[] = {{"ESC , A", "Ã©tude"}, {"ESC - A", "Ã©tude"}, {"ESC . A", "Ã©tude"},
                          {"ESC / A", "Ã©tude"}, {"UTF8", "étude 東京"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.declared);
        const fs::path photo = dir / "declared.jpg";
        // All cases share one path. Removing the previous case's photo first means make_photo
        // starts from no file.
        fs::remove(photo);
        make_photo(photo, {std::string("-IPTC:CodedCharacterSet=") + c.declared, std::string("-IPTC:City=") + c.text,
                           std::string("-IPTC:Keywords=") + c.text});
        auto batch = read_batch(exiftool, {photo});
        ASSERT_TRUE(batch && batch->front()) << (batch ? batch->front().error().message : batch.error().message);
        const PhotoReading& reading = batch->front()->reading;
        EXPECT_EQ(reading.friendly.city, c.text);
        EXPECT_EQ(reading.friendly.keywords, std::vector<std::string>{c.text});
        // The raw IPTC City field must also be decoded in the declared set. If the field is
        // missing, raw_city stays empty and the comparison below fails.
        std::optional<std::string> raw_city;
        for (const auto& field : reading.raw_fields)
            if (field.group == "IPTC" && field.name == "City") raw_city = field.value;
        EXPECT_EQ(raw_city, c.text);
    }
}

TEST_F(Reading, EachPathGetsItsOwnResult) {
    const fs::path good = dir / "good.jpg";
    make_photo(good, {});
    const fs::path empty = dir / "empty.jpg";
    testing::write_file(empty, "");
    const fs::path noise = dir / "noise.jpg";
    // A fixed seed of 3 gives the same 4000 bytes on every run, so ExifTool's message for them
    // stays "File format error".
    std::mt19937 random(3);
    std::string bytes(4000, '\0');
    // Each 32-bit draw is narrowed to a single byte.
    for (char& c : bytes) c = static_cast<char>(random());
    testing::write_file(noise, bytes);
    const fs::path gif = dir / "image.gif";
    // vips writes a 4x4 black image and picks the GIF format from the file extension.
    run_tool("/usr/bin/vips", {"black", gif.native(), "4", "4"});
    const fs::path folder = dir / "folder.jpg";
    // The directory is named like a photo and holds one, so only the regular-file check can reject
    // it.
    fs::create_directory(folder);
    fs::copy_file(good, folder / "inside.jpg");
    const fs::path fifo = dir / "fifo.jpg";
    // Opening a FIFO for reading with no writer would block. The expected message shows it is
    // refused as not a regular file.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The expected result for this name is InvalidInput, with a message that ExifTool's argument
    // file cannot carry it.
    const fs::path refused = dir / "line\nfeed $x.jpg";
    fs::copy_file(good, refused);
    // The 0xFF byte makes the name invalid UTF-8. The expected message shows that byte escaped as
    // \xFF.
    const fs::path not_utf8 = dir / "bad\xff.jpg";
    fs::copy_file(good, not_utf8);
    // Stray bytes before a JPEG's start: ExifTool reads on with a warning but names no file type.
    const fs::path stray = dir / "stray.jpg";
    testing::write_file(stray, "JUNK" + testing::read_file(good));

    // The order here fixes the indexes checked below: empty 0, noise 1, relative 2, missing 3,
    // folder 4, fifo 5, refused 6, not_utf8 7, gif 8, good 9, stray 10.
    const std::vector<fs::path> paths = {empty,  noise, "relative.jpg", dir / "missing.jpg", folder, fifo,
                                         refused, not_utf8, gif,          good, stray};
    auto batch = read_batch(exiftool, paths);
    ASSERT_TRUE(batch) << batch.error().message;
    ASSERT_EQ(batch->size(), paths.size());
    // For a success these return "(a reading)" and ErrorKind::Internal. A success where a failure
    // was expected then fails the comparison instead of calling error() on a value.
    const auto message = [&](std::size_t i) { return (*batch)[i] ? std::string("(a reading)") : (*batch)[i].error().message; };
    const auto kind = [&](std::size_t i) { return (*batch)[i] ? ErrorKind::Internal : (*batch)[i].error().kind; };
    // Holds the temporary directory as text, for building the expected messages.
    const std::string d = dir.path().native();

    EXPECT_EQ(message(0), "ExifTool could not read \"" + empty.native() + "\": File is empty");
    EXPECT_EQ(kind(0), ErrorKind::Exiftool);
    EXPECT_EQ((*batch)[0].error().path, empty.native());
    EXPECT_EQ(message(1), "ExifTool could not read \"" + noise.native() + "\": File format error");
    EXPECT_EQ(message(2), "Photo path is not absolute: \"relative.jpg\"");
    EXPECT_EQ(kind(2), ErrorKind::InvalidInput);
    // The missing file's message carries the operating system's text and error number, and its
    // kind is NotFound.
    EXPECT_EQ(message(3),
              "Could not open the photo \"" + d + "/missing.jpg\": No such file or directory (os error 2)");
    EXPECT_EQ(kind(3), ErrorKind::NotFound);
    EXPECT_EQ(message(4), "Could not open the photo \"" + folder.native() + "\": it is not a regular file");
    EXPECT_EQ(message(5), "Could not open the photo \"" + fifo.native() + "\": it is not a regular file");
    EXPECT_EQ(kind(6), ErrorKind::InvalidInput);
    EXPECT_TRUE(message(6).starts_with("ExifTool's argument file cannot carry ")) << message(6);
    EXPECT_EQ(message(7), "Photo path is not UTF-8: \"" + d + "/bad\\xFF.jpg\"");
    // ExifTool can identify the GIF, but the type is refused, with a message that lists the four
    // formats that are read.
    EXPECT_EQ(message(8), "\"" + gif.native() + "\" is a GIF file. Tamrel reads JPEG, HEIC, PNG and TIFF.");
    // The one good photo still gets a reading even though ten failing paths share its batch.
    EXPECT_TRUE((*batch)[9]) << message(9);
    EXPECT_EQ(message(10), "ExifTool could not read \"" + stray.native() +
                               "\": Processing JPEG-like data after unknown 4-byte header");
    EXPECT_EQ(kind(10), ErrorKind::Exiftool);
}

TEST_F(Reading, FileNamesThatNeedCare) {
    // These names hold newlines, tabs, carriage returns, shell and format characters, a leading
    // dash, quotes, a backslash and non-ASCII letters. Each must reach ExifTool unchanged.
    const std::vector<std::string> names = {"line\nfeed.jpg", "dollar $HOME.jpg", "at @x.jpg", "percent %d %f.jpg",
                                            "-leading dash.jpg", " leading blank.jpg", "#hash.jpg", "quote \".jpg",
                                            "back\\slash.jpg", "tab\there.jpg", "cr\r.jpg", "Ærøskøbing.jpg"};
    std::vector<fs::path> paths;
    for (const auto& name : names) {
        paths.push_back(dir / name);
        // Each photo's title is its own file name, so a matching title proves the answer was
        // paired with the right file.
        make_photo(paths.back(), {"-XMP-dc:Title=" + name});
    }
    auto batch = read_batch(exiftool, paths);
    ASSERT_TRUE(batch) << batch.error().message;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(tamrel::quoted(names[i]));
        ASSERT_TRUE((*batch)[i]) << (*batch)[i].error().message;
        EXPECT_EQ((*batch)[i]->reading.friendly.title, names[i]);
    }
}

TEST_F(Reading, NothingToAskSendsNothing) {
    int starts = 0;
    auto empty = exiftool.run([&](ExifTool& process) {
        ++starts;
        // An empty batch must succeed with an empty result.
        return metadata::read_metadata_batch(process, std::vector<fs::path>{});
    });
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    // The single-photo read applies the same absolute-path rule as the batch.
    auto single = exiftool.run([&](ExifTool& process) { return metadata::read_metadata(process, "relative.jpg"); });
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error().message, "Photo path is not absolute: \"relative.jpg\"");
}

// A path given twice aborts with a FatalError thrown out of the call. It is not a per-path result,
// so FAIL runs only if nothing was thrown.
TEST_F(Reading, RepeatedPathIsFatal) {
    const std::vector<fs::path> paths = {fixture("Canon_40D.jpg"), fixture("Canon_40D.jpg")};
    try {
        (void)read_batch(exiftool, paths);
        FAIL() << "no fatal error";
    } catch (const FatalError& error) {
        EXPECT_EQ(error.message(), quoted_path(paths[0]) + " is in the batch twice");
    }
}

}  // namespace
}  // namespace tamrel

namespace tamrel {
namespace {

// Answers of every shape, given by the fake ExifTool.
class AnswerShapes : public ::testing::Test {
protected:
    // a and b are created as regular files with one byte each. The two environment variables point
    // the fake script at the answer and errors files in this test's directory, replacing any
    // earlier values.
    void SetUp() override {
        testing::write_file(a, "a");
        testing::write_file(b, "b");
        setenv("TAMREL_FAKE_ANSWER", (dir / "answer").c_str(), 1);
        setenv("TAMREL_FAKE_ERRORS", (dir / "errors").c_str(), 1);
    }
    void TearDown() override {
        // Unsetting the variables keeps later tests from finding this test's answer and errors
        // files.
        unsetenv("TAMREL_FAKE_ANSWER");
        unsetenv("TAMREL_FAKE_ERRORS");
    }

    // Each call rewrites both files and then runs one batch over a and b, so a test can try
    // several replies in turn.
    Result<std::vector<Result<Answered>>> answer(const std::string& output, const std::string& errors = "") {
        testing::write_file(dir / "answer", output);
        testing::write_file(dir / "errors", errors);
        return exiftool.run([&](ExifTool& process) { return metadata::read_metadata_batch(process, paths); });
    }

    // SourceFile is JSON-encoded from the path, and the four fields are the fixed minimum of an
    // item. extra is spliced in before the closing brace, so it must begin with a comma.
    std::string item(const fs::path& path, const std::string& extra = "") {
        return R"({"SourceFile":)" + to_json_text(Json(path.native())) +
               R"(,"System:FileSize":"1","System:FileModifyDate":"2024:05:01 10:20:30+02:00","File:FileType":"JPEG")" +
               extra + "}";
    }

    TempDir dir;
    fs::path a = dir / "a.jpg";
    fs::path b = dir / "b.jpg";
    std::vector<fs::path> paths = {a, b};
    SharedExifTool exiftool{"/usr/bin/perl", fs::path(TAMREL_TEST_SCRIPTS) / "fake_exiftool.pl", std::chrono::seconds(5)};
};

// Each malformed shape fails the whole batch with kind Internal, and the message quotes the
// offending part. A duplicate quotes the first item for that file, and unasked files are listed by
// path.
TEST_F(AnswerShapes, WholeBatchFailures) {
    struct Case {
        std::string output;
        std::string message;
    };
    const Case cases[] = {
        {R"({"a":1})", R"(ExifTool's JSON is not an array: {"a":1})"},
        {"[1]", "ExifTool's JSON item is not an object: 1"},
        {R"([{"x":1}])", R"(ExifTool's JSON item has no SourceFile text: {"x":1})"},
        {R"([{"SourceFile":5}])", R"(ExifTool's JSON item has no SourceFile text: {"SourceFile":5})"},
        {"[" + item(a) + "," + item(a, R"(,"n":2)") + "]",
         "ExifTool answered twice for \"" + a.native() + "\": " + item(a)},
        {"[" + item(a) + "," + item(b) + "," + item(dir / "c.jpg") + "]",
         "ExifTool answered for files it was not asked to read: [\"" + (dir / "c.jpg").native() + "\"]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        auto batch = answer(c.output);
        ASSERT_FALSE(batch);
        EXPECT_EQ(batch.error().kind, ErrorKind::Internal);
        EXPECT_EQ(batch.error().message, c.message);
    }
}

TEST_F(AnswerShapes, AnswerThatIsNotJsonIsQuotedInPart) {
    // The output is 3 + 100000 + 1 = 100004 bytes, of which only the first 4096 are quoted. The
    // status and the error lines are also put in the message.
    auto batch = answer("[{\n" + std::string(100000, 'x') + "\n", "Warning: odd\n");
    ASSERT_FALSE(batch);
    const std::string& message = batch.error().message;
    EXPECT_TRUE(message.starts_with("ExifTool's answer is not JSON: ")) << message.substr(0, 200);
    EXPECT_NE(message.find(". Status 0, errors [\"Warning: odd\"], output \"[{\\n"), std::string::npos);
    EXPECT_TRUE(message.ends_with("xxx\" (cut after 4096 of 100004 bytes)")) << message.substr(message.size() - 100);
    EXPECT_LT(message.size(), 5000u);

    // A short answer is quoted whole, with its newline escaped as \n.
    auto short_answer = answer("nope\n");
    ASSERT_FALSE(short_answer);
    EXPECT_TRUE(short_answer.error().message.ends_with(", output \"nope\\n\"")) << short_answer.error().message;
}

TEST_F(AnswerShapes, PerPhotoResults) {
    // Out of order, an error item with a structured reason, and a photo without an item.
    auto batch = answer("[" + item(b, R"(,"ExifTool:Error":{"why":"odd"})") + "]",
                        "Warning: something\nError: File format error - " + a.native() + "\n");
    ASSERT_TRUE(batch) << batch.error().message;
    ASSERT_EQ(batch->size(), 2u);
    EXPECT_EQ((*batch)[0].error().message, "ExifTool could not read \"" + a.native() + "\": File format error");
    EXPECT_EQ((*batch)[0].error().kind, ErrorKind::Exiftool);
    EXPECT_EQ((*batch)[0].error().path, a.native());
    EXPECT_EQ((*batch)[1].error().message, "ExifTool could not read \"" + b.native() + "\": {\"why\":\"odd\"}");

    // Blank output gives a "no answer" error for each photo, with the exit status and the error
    // lines joined by newlines.
    batch = answer("  \n", "Warning: one\nWarning: two\n");
    ASSERT_TRUE(batch);
    EXPECT_EQ((*batch)[1].error().message,
              "ExifTool gave no answer for \"" + b.native() + "\" (status 0): Warning: one\nWarning: two");

    // Items in reverse order are still matched to their paths. Each answer_json is exactly that
    // photo's item text.
    batch = answer("[" + item(b) + "," + item(a, R"(,"IFD0:Make":"X")") + "]");
    ASSERT_TRUE(batch);
    ASSERT_TRUE((*batch)[0]);
    EXPECT_EQ((*batch)[0]->reading.technical.camera_make, "X");
    EXPECT_EQ((*batch)[0]->answer_json, item(a, R"(,"IFD0:Make":"X")"));
    ASSERT_TRUE((*batch)[1]);
    EXPECT_EQ((*batch)[1]->answer_json, item(b));
}

// A hostile XMP structure comes back from ExifTool as deeply nested JSON: the photo is read with
// that value cut short, and the other photo of the batch is not affected.
TEST_F(AnswerShapes, DeeplyNestedValueIsCutForItsPhotoOnly) {
    // A million levels of {"Sub":[ ... ]} make a value of about 16 MB, which must be cut to a
    // marker.
    const std::size_t deep = 1'000'000;
    std::string structure;
    for (std::size_t i = 0; i < deep; ++i) structure += R"({"Sub":[)";
    structure += "1";
    for (std::size_t i = 0; i < deep; ++i) structure += "]}";
    // The Make field after the deep value must still be read, so the cut cannot end the parse of
    // that item.
    auto batch = answer("[" + item(a, R"(,"XMP-x:Deep":)" + structure + R"(,"IFD0:Make":"X")") + "," + item(b) + "]");
    ASSERT_TRUE(batch) << batch.error().message.substr(0, 200);
    ASSERT_EQ(batch->size(), 2u);
    ASSERT_TRUE((*batch)[0]) << (*batch)[0].error().message.substr(0, 200);
    const Answered& deep_photo = *(*batch)[0];
    EXPECT_EQ(deep_photo.reading.technical.camera_make, "X");
    const auto cut = std::find_if(deep_photo.reading.raw_fields.begin(), deep_photo.reading.raw_fields.end(),
                                  [](const RawField& field) { return field.name == "Deep"; });
    ASSERT_NE(cut, deep_photo.reading.raw_fields.end());
    EXPECT_TRUE(cut->value.starts_with(R"({"Sub":[{"Sub":[)")) << cut->value.substr(0, 80);
    EXPECT_NE(cut->value.find(R"x("(nested too deeply)")x"), std::string::npos) << cut->value;
    // Cutting the value keeps the stored answer below 10,000 bytes, down from megabytes.
    EXPECT_LT(deep_photo.answer_json.size(), 10'000u);
    // What is stored reads back as the same reading.
    auto rebuilt = metadata::reading_from_json(a, deep_photo.answer_json);
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(*rebuilt, deep_photo.reading);
    ASSERT_TRUE((*batch)[1]);
    // b's stored answer is unchanged, so the cut touches only the photo that held the deep value.
    EXPECT_EQ((*batch)[1]->answer_json, item(b));
}

}  // namespace
}  // namespace tamrel
