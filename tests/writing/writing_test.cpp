// Writing one photo: ExifTool's answer read as an outcome, and real round trips through the
// pinned ExifTool on small generated photos.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>

#include "exiftool/exiftool.hpp"
#include "exiftool/metadata.hpp"
#include "platform/process.hpp"
#include "support/support.hpp"
#include "platform/text.hpp"
#include "support/unprivileged.hpp"
#include "writing/write_arguments.hpp"
#include "writing/writing.hpp"

namespace tamrel {
namespace {

using testing::make_photo;
using testing::run_tool;

// Sets tags of an existing photo with the pinned ExifTool, as it is (no loader around it).
void make_photo_tags(const std::filesystem::path& photo, const std::vector<std::string>& tags) {
    std::vector<std::string> arguments = {testing::pinned_exiftool().native(), "-config", "", "-overwrite_original",
                                          "-q"};
    arguments.insert(arguments.end(), tags.begin(), tags.end());
    arguments.push_back(photo.native());
    // The tags follow the fixed options in the caller's order, and the photo path comes last. An
    // empty "-config" keeps any ExifTool config file out. "-overwrite_original" means this setup
    // step leaves no "_original" beside the photo.
    run_tool("/usr/bin/perl", arguments);
}

namespace fs = std::filesystem;
using testing::TempDir;

// ---- ExifTool's answer -------------------------------------------------------------------------

struct AnswerCase {
    // Labels the case in the failure message, since every case runs in one loop.
    const char* name;
    // Built as the answer's text, its warning or error lines, and its exit status, in that order.
    CommandOutput output;
    // Chooses which path the interpreter is told is the backup: one this test created, or one that
    // never exists.
    bool backup_exists;
    // Either a WriteResult the answer should become, or the internal error it should fail with.
    Result<WriteResult> expected;
};

// Feeds fixed ExifTool answers to interpret_write, so each way of reading the count, the backup
// check and the exit status is pinned without running ExifTool.
TEST(InterpretWrite, OutcomesOfAnAnswer) {
    // The directory only has to hold the one file that stands for an existing backup.
    TempDir dir;
    const fs::path present = dir / "a.jpg_original";
    testing::write_file(present, "x");
    // Never created, so a reported write with this backup path counts as one that made no backup.
    const fs::path absent = dir / "b.jpg_original";
    const std::vector<std::string> warning = {"Warning: [minor] Odd IFD0 entry - a.jpg"};
    // Traces of the count parsing: "    +1 image files updated\r\n" still counts 1, despite the
    // plus sign and CRLF. In "x image files updated\n1 image files updated\n" the first line is
    // skipped and the second gives 1. A 1 with no backup fails naming the absent path. 0 updated
    // with 1 unchanged is Unchanged, whatever the backup. 4294967297 is 2^32 + 1, which would wrap
    // to 1 if cut to 32 bits, so refusing it shows the count is not truncated. A non-zero status
    // fails with the error lines joined, or else with the trimmed output.
    const std::vector<AnswerCase> cases = {
        {"updated with a backup", {"    1 image files updated\n", warning, 0}, true,
         WriteResult::written(present.string(), warning)},
        {"a leading plus, CRLF", {"    +1 image files updated\r\n", {}, 0}, true, WriteResult::written(present.string(), {})},
        {"an unreadable count is skipped", {"x image files updated\n1 image files updated\n", {}, 0}, true,
         WriteResult::written(present.string(), {})},
        {"updated without a backup", {"    1 image files updated\n", {}, 0}, false,
         fail(AppError::internal("ExifTool reported a write but made no backup", absent.string()))},
        {"unchanged", {"    0 image files updated\n    1 image files unchanged\n", warning, 0}, false,
         WriteResult::unchanged(warning)},
        {"updated and unchanged", {"1 image files updated\n1 image files unchanged\n", {}, 0}, true,
         fail(AppError::internal("ExifTool answered a write with an unexpected count",
                                 R"("1 image files updated\n1 image files unchanged\n")"))},
        {"no count at all", {"", {}, 0}, true,
         fail(AppError::internal("ExifTool answered a write with an unexpected count", R"("")"))},
        {"a count that overflows 32 bits", {"4294967297 image files updated\n", {}, 0}, true,
         fail(AppError::internal("ExifTool answered a write with an unexpected count",
                                 R"("4294967297 image files updated\n")"))},
        {"failed with error lines", {"", {"Error: a", "Error: b"}, 1}, true,
         WriteResult::failed(Lead::CouldNotWrite, "Error: a\nError: b")},
        {"failed with only output", {"  0 image files updated \n", {}, 2}, true,
         WriteResult::failed(Lead::CouldNotWrite, "0 image files updated")},
    };
    // Streaming the name makes a failing case say which one it was.
    for (const auto& c : cases) {
        // A reference suffices: both paths outlive the loop.
        const fs::path& backup = c.backup_exists ? present : absent;
        EXPECT_EQ(writing::interpret_write(c.output, backup), c.expected) << c.name;
    }
}

// Maps each ErrorKind through fold_error. Kinds with a lead become a failed photo; the rest stay
// errors.
TEST(InterpretWrite, ErrorKindsFoldIntoLeads) {
    // std::nullopt marks a kind that fold_error must hand back unchanged, as the same error.
    const std::pair<ErrorKind, std::optional<Lead>> kinds[] = {
        {ErrorKind::NotFound, Lead::FileGone},       {ErrorKind::PermissionDenied, Lead::NotAllowed},
        {ErrorKind::DiskFull, Lead::DiskFull},       {ErrorKind::Exiftool, Lead::CouldNotWrite},
        {ErrorKind::Io, Lead::ReadOrWriteFailed},    {ErrorKind::InvalidInput, std::nullopt},
        {ErrorKind::Internal, std::nullopt},
    };
    for (const auto& [kind, lead] : kinds) {
        // The path in the error does not reach the folded result: the detail is the message alone.
        const AppError error{kind, "the reason", "/some/path"};
        auto folded = writing::fold_error(error);
        if (lead) {
            EXPECT_EQ(folded, WriteResult::failed(*lead, "the reason"));
        } else {
            EXPECT_EQ(folded, fail(error));
        }
    }
    // The user-facing wording of two leads is pinned exactly, so changing it breaks this test on
    // purpose.
    EXPECT_EQ(lead_text(Lead::NotAllowed),
              "Tamrel is not allowed to change this file. Check the permissions and owner of the file and its folder.");
    EXPECT_EQ(lead_text(Lead::NoBackup), "No backup exists.");
}

// ---- Round trips -------------------------------------------------------------------------------


CheckedEdit checked(std::string_view edit) {
    // Turns edit JSON into a CheckedEdit by decoding and then checking. Each stage records its own
    // message on failure.
    auto decoded = writing::decode_edit(Json::parse(edit));
    EXPECT_TRUE(decoded) << decoded.error();
    // check() is called on an rvalue, so the decoded edit is consumed by the check.
    auto result = std::move(*decoded).check();
    EXPECT_TRUE(result) << result.error().message;
    return *result;
}

// A fixture sharing one ExifTool for all of a test's writes and reads, plus a temporary folder for
// its photos.
class Writing : public ::testing::Test {
protected:
    // Runs the whole write path the way the application does: check the edit, resolve the photo
    // against the fixture's folder, let with_value_files supply the changes with paths, then
    // write_photo_file. An optional known reading is passed through.
    Result<WriteResult> write(const fs::path& photo, std::string_view edit,
                              const writing::KnownReading* known = nullptr) {
        const CheckedEdit changes = checked(edit);
        auto file = CheckedPhotoFile::resolve(dir.path(), photo);
        EXPECT_TRUE(file) << file.error().message;
        // On a failed resolve the error is returned as the result, so callers see the same shape
        // as any other failure.
        if (!file) return fail(file.error());
        // The callback gets the changes in their path form and returns write_photo_file's result.
        // The outer value carries that result together with a cleanup_problem flag.
        auto run = writing::with_value_files(changes.changes, [&](std::span<const PathChange> with_paths) {
            return writing::write_photo_file(exiftool, *file, with_paths, known);
        });
        EXPECT_TRUE(run) << run.error().message;
        if (!run) return fail(run.error());
        // A write that succeeds but leaves its value files behind still fails the test.
        EXPECT_FALSE(run->cleanup_problem);
        // Only the inner result goes back. An outer failure was already recorded, and it returns
        // its error instead.
        return run->result;
    }

    PhotoReading read(const fs::path& photo) {
        // run lends the shared ExifTool process to the callback for one metadata read.
        auto reading = exiftool.run([&](ExifTool& process) { return metadata::read_metadata(process, photo); });
        EXPECT_TRUE(reading) << reading.error().message;
        // A failed read still yields an empty reading, so the test goes on and reports the
        // mismatches it causes.
        return reading ? *reading : PhotoReading{};
    }

    // The pinned ExifTool script is run through perl.
    SharedExifTool exiftool{"/usr/bin/perl", testing::pinned_exiftool()};
    // Declared after exiftool, so it is destroyed first. Members are destroyed in reverse order.
    TempDir dir;
};

// Writes every kind of field to a JPEG, reads each back, then writes again to show the backup from
// the first write is never replaced.
TEST_F(Writing, JpegRoundTripKeepsTheFirstBackup) {
    const fs::path photo = dir / "a.jpg";
    // The photo starts with IPTC, so the write meets existing IPTC as well as the fields it adds.
    make_photo(photo, {"-IPTC:City=Old"});
    const std::string original = testing::read_file(photo);
    // Newline, quotes, $, @, % and a backslash are characters that shells, format strings and tag
    // syntax may treat specially. The round trip shows each arrives unchanged.
    const std::string title = "Line one\n\"quoted\" $HOME @at %d \\ end";

    auto result = write(photo, R"({
        "dateTaken": {"kind": "value", "local": "2024-05-01T10:11:12", "zoneOffset": "+02:00"},
        "coordinates": {"state": "set", "value": {"latitude": -33.8688, "longitude": 151.2093}},
        "altitude": {"state": "set", "value": -12.5},
        "city": {"state": "set", "value": "Zürich"},
        "title": {"state": "set", "value": "Line one\n\"quoted\" $HOME @at %d \\ end"},
        "keywords": {"add": ["b", "a"], "remove": []},
        "rating": {"state": "set", "value": 4}})");
    ASSERT_TRUE(result) << result.error().message;
    // get_if gives null unless the outcome is Written, and the ASSERT that follows stops the test
    // in that case.
    const auto* written = std::get_if<WriteResult::Written>(&result->outcome);
    ASSERT_TRUE(written);
    // The backup's name is the photo's full path with "_original" appended.
    EXPECT_EQ(written->backup, photo.string() + "_original");
    // The backup holds exactly the bytes the photo had before this write.
    EXPECT_EQ(testing::read_file(written->backup), original);

    const PhotoReading back = read(photo);
    EXPECT_EQ(back.friendly.date_taken,
              DateTaken::value(*DateTakenLocal::parse("2024-05-01T10:11:12"), ZoneOffset::parse("+02:00")));
    ASSERT_TRUE(back.friendly.coordinates);
    // A tolerance of 1e-6 degrees is allowed, since coordinates may not read back bit for bit.
    EXPECT_NEAR(back.friendly.coordinates->latitude, -33.8688, 1e-6);
    EXPECT_NEAR(back.friendly.coordinates->longitude, 151.2093, 1e-6);
    EXPECT_EQ(back.friendly.altitude, -12.5);
    EXPECT_EQ(back.friendly.city, "Zürich");
    EXPECT_EQ(back.friendly.title, title);
    // The order is as added, b then a, not sorted.
    EXPECT_EQ(back.friendly.keywords, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(back.friendly.rating, Rating::value(4));

    // A second write keeps the untouched copy of the first.
    result = write(photo, R"({"rating": {"state": "set", "value": 2}, "keywords": {"add": ["a"], "remove": ["b"]}})");
    // Same checks as the first write. This second write must still produce Written and not
    // Unchanged.
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_TRUE(std::holds_alternative<WriteResult::Written>(result->outcome));
    // Still the bytes from before the first write, not the photo as the first write left it.
    EXPECT_EQ(testing::read_file(photo.string() + "_original"), original);
    const PhotoReading again = read(photo);
    EXPECT_EQ(again.friendly.rating, Rating::value(2));
    EXPECT_EQ(again.friendly.keywords, std::vector<std::string>{"a"});  // an added keyword it held stays once
    EXPECT_EQ(again.friendly.title, title);
}

// What a program that follows the photo's IPTC declaration reads: ExifTool run on its own, with
// the bytes of every IPTC text value as they are, and the declared set.
struct IptcBytes {
    // Keyed by ExifTool tag name. A repeated tag such as Keywords keeps each of its values in
    // order.
    std::map<std::string, std::vector<std::string>> values;  // tag name -> raw values
    // The CodedCharacterSet's value as it is stored. Empty when the photo declares none.
    std::string coded_character_set;
};

// Reads every IPTC tag of a photo straight from ExifTool, not through the application's reader.
// Values are kept as stored and split into text values and the declared set.
IptcBytes iptc_bytes(const fs::path& photo) {
    // With "iptc=UTF8" ExifTool converts no IPTC value: each comes out byte for byte.
    auto run = run_captured("/usr/bin/perl", {testing::pinned_exiftool().native(), "-config", "", "-n", "-charset",
                                              "iptc=UTF8", "-j", "-b", "-a", "-IPTC:All", photo.native()});
    // A failed run is recorded, and an empty IptcBytes is returned.
    EXPECT_TRUE(run && run->status.success());
    IptcBytes out;
    if (!run) return out;
    // "-j" answers with a JSON array holding one object per file, and at(0) is this photo. "-a"
    // keeps duplicate tags and "-b" gives whole values.
    const Json answer = Json::parse(run->output).at(0);
    // SourceFile is ExifTool's own key for the path, not a tag.
    for (const auto& [key, value] : answer.items()) {
        if (key == "SourceFile") continue;
        auto& list = out.values[key];
        // A list tag comes as an array. A non-string value is kept as its JSON text, so all values
        // compare as strings.
        if (value.is_array()) {
            for (const auto& item : value) list.push_back(item.is_string() ? item.get<std::string>() : item.dump());
        } else {
            list.push_back(value.is_string() ? value.get<std::string>() : value.dump());
        }
    }
    // Taken out of the values map so comparisons against a case's text see only text tags. Only
    // the first value is kept.
    if (auto set = out.values.find("CodedCharacterSet"); set != out.values.end()) {
        out.coded_character_set = set->second.front();
        out.values.erase(set);
    }
    // Removed for the same reason, so expected maps list only the text tags a case writes.
    out.values.erase("EnvelopeRecordVersion");
    out.values.erase("ApplicationRecordVersion");
    return out;
}

// Many programs store IPTC text as UTF-8 without declaring a character set, others as Latin-1;
// one photo may hold both. Each value is shown as the text it holds, and a write that declares
// IPTC as UTF-8 keeps every untouched value as that text, in every program. Text whose set is
// declared is that set's text, even where its bytes would also form UTF-8.
TEST_F(Writing, IptcTextIsReadAndKeptAsTheTextItHolds) {
    // Passed before the tags, so that ExifTool run stores their bytes unchanged and declares no
    // set.
    const std::vector<std::string> utf8 = {"-charset", "iptc=UTF8"};  // written byte for byte, undeclared
    // One starting state of a photo's IPTC: which tags were written raw, which through ExifTool's
    // own encoding, the set that ends up declared, and the text each tag should show.
    struct Case {
        const char* name;
        std::vector<std::string> utf8_tags;
        // Written as ExifTool encodes IPTC: in Latin-1, or in the set they declare.
        std::vector<std::string> encoded_tags;
        // Compared byte for byte with what iptc_bytes reports before the write. Empty when
        // undeclared.
        std::string declared;                                  // the CodedCharacterSet's bytes
        // The text each tag must show both before and after the write, and the UTF-8 bytes it must
        // hold afterwards.
        std::map<std::string, std::vector<std::string>> text;  // IPTC tag name -> the text it holds
    };
    // "Ã©" in Latin-1 has the bytes of "é" in UTF-8.
    const std::vector<Case> cases = {
        {"UTF-8", {"-IPTC:City=Zürich", "-IPTC:Keywords=Café", "-IPTC:Keywords=東京", "-IPTC:By-line=Łukasz €"}, {}, "",
         {{"City", {"Zürich"}}, {"Keywords", {"Café", "東京"}}, {"By-line", {"Łukasz €"}}}},
        {"Latin-1", {}, {"-IPTC:City=Zürich", "-IPTC:Keywords=Café", "-IPTC:By-line=Müller ©"}, "",
         {{"City", {"Zürich"}}, {"Keywords", {"Café"}}, {"By-line", {"Müller ©"}}}},
        {"mixed", {"-IPTC:City=Zürich", "-IPTC:Keywords=Café"}, {"-IPTC:By-line=Müller ©", "-IPTC:Keywords+=Pâté"}, "",
         {{"City", {"Zürich"}}, {"Keywords", {"Café", "Pâté"}}, {"By-line", {"Müller ©"}}}},
        {"ASCII", {"-IPTC:City=Oslo"}, {}, "", {{"City", {"Oslo"}}}},
        {"declared Latin-1",
         {},
         {"-IPTC:CodedCharacterSet=ESC - A", "-IPTC:City=Ã©tude", "-IPTC:Keywords=Ã©tude", "-IPTC:By-line=Müller ©"},
         "\x1b-A",
         {{"City", {"Ã©tude"}}, {"Keywords", {"Ã©tude"}}, {"By-line", {"Müller ©"}}}},
        {"declared UTF-8",
         {},
         {"-IPTC:CodedCharacterSet=UTF8", "-IPTC:City=étude", "-IPTC:Keywords=東京", "-IPTC:By-line=Müller ©"},
         "\x1b%G",
         {{"City", {"étude"}}, {"Keywords", {"東京"}}, {"By-line", {"Müller ©"}}}},
    };
    // One photo per case, named after the case, so the cases share nothing.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path photo = dir / (std::string(c.name) + ".jpg");
        make_photo(photo);
        // Raw UTF-8 tags are written first, in a run of their own. Encoded tags follow in a second
        // run, so in "mixed" "Keywords+=Pâté" adds to the raw "Café" instead of replacing it.
        if (!c.utf8_tags.empty()) {
            std::vector<std::string> tags = utf8;
            tags.insert(tags.end(), c.utf8_tags.begin(), c.utf8_tags.end());
            make_photo_tags(photo, tags);
        }
        if (!c.encoded_tags.empty()) make_photo_tags(photo, c.encoded_tags);
        // Confirms each photo starts with the declaration the case claims before anything is read.
        ASSERT_EQ(iptc_bytes(photo).coded_character_set, c.declared);

        // Collects the IPTC values the reading shows, for the tags the case names. A list tag's
        // value arrives as JSON array text, so it is split into items to compare like the case's
        // lists.
        const auto shown = [&](const PhotoReading& reading) {
            std::map<std::string, std::vector<std::string>> out;
            for (const auto& field : reading.raw_fields) {
                if (field.group != "IPTC" || !c.text.contains(field.name)) continue;
                if (field.value.starts_with("[")) {
                    for (const auto& item : Json::parse(field.value)) out[field.name].push_back(item.get<std::string>());
                } else {
                    out[field.name].push_back(field.value);
                }
            }
            return out;
        };
        // Before any write, the reader must already show each value as its text, whatever encoding
        // it was stored in.
        const PhotoReading before = read(photo);
        EXPECT_EQ(shown(before), c.text);
        // Every case has a City, so at("City") always finds one. Keywords is looked up only where
        // the case has it, since "ASCII" has none.
        EXPECT_EQ(before.friendly.city, c.text.at("City").front());
        if (c.text.contains("Keywords")) {
            EXPECT_EQ(before.friendly.keywords, c.text.at("Keywords"));
        }

        // A title write: it adds IPTC:ObjectName and, per the test's premise, re-declares the IPTC
        // as UTF-8.
        auto result = write(photo, R"({"title": {"state": "set", "value": "Harbour"}})");
        ASSERT_TRUE(result) << result.error().message;
        // A changed photo must report Written, not Unchanged.
        ASSERT_TRUE(std::holds_alternative<WriteResult::Written>(result->outcome));

        const PhotoReading after = read(photo);
        EXPECT_EQ(after.friendly.title, "Harbour");
        // The untouched values still show as the same text after the write.
        EXPECT_EQ(shown(after), c.text);
        EXPECT_EQ(after.friendly.city, before.friendly.city);
        EXPECT_EQ(after.friendly.keywords, before.friendly.keywords);
        // Declared UTF-8, and every value's bytes are that text in UTF-8.
        const IptcBytes bytes = iptc_bytes(photo);
        // Every case ends with the same declaration, whatever it started with or declared.
        EXPECT_EQ(bytes.coded_character_set, "\x1b%G");
        // Expected bytes are the case's text plus the ObjectName the title write added.
        std::map<std::string, std::vector<std::string>> expected = c.text;
        expected["ObjectName"] = {"Harbour"};
        EXPECT_EQ(bytes.values, expected);
    }
}

// The index's reading stands in for a fresh read only while the file has the size and time it was
// read at. The known reading here claims IPTC the photo does not hold, and a title write adds
// IPTC:ObjectName only for a photo with IPTC: so the written file shows which reading was used.
TEST_F(Writing, AKnownReadingServesOnlyWhileTheFileIsAsItWasRead) {
    // A way to make the photo or the recorded facts disagree, and whether the known reading should
    // then still be used.
    struct Case {
        const char* name;
        // Either touches the file on disk or alters the recorded facts, so a mismatch is made from
        // either side.
        std::function<void(const fs::path& photo, FileFacts& facts)> change;
        bool known_used;
    };
    // Traces: unchanged → facts match and the known reading is used. mtime moved 3 s later on disk
    // → no match. Recorded size one byte larger → no match. Recorded time off by 1 ns → no match,
    // so time is compared to the nanosecond.
    const std::vector<Case> cases = {
        {"unchanged file", [](const fs::path&, FileFacts&) {}, true},
        {"modified later", [](const fs::path& photo, FileFacts&) {
             // Moves the file's modification time 3 seconds forward, leaving the recorded facts
             // behind.
             fs::last_write_time(photo, fs::last_write_time(photo) + std::chrono::seconds(3));
         }, false},
        {"another size", [](const fs::path&, FileFacts& facts) { facts.size += 1; }, false},
        {"modified a nanosecond apart", [](const fs::path&, FileFacts& facts) { facts.modified_ns += 1; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path photo = dir / (std::string(c.name) + ".jpg");
        make_photo(photo);
        // The facts and the reading are both taken now, so before any change they describe the
        // file as it is.
        writing::KnownReading known{*FileFacts::read(photo), read(photo)};
        // Guards the premise: the generated photo holds no IPTC, so any ObjectName afterwards must
        // come from the planted field.
        ASSERT_FALSE(std::any_of(known.reading.raw_fields.begin(), known.reading.raw_fields.end(),
                                 [](const RawField& field) { return field.group == "IPTC"; }));
        // A false IPTC City planted only in the known reading. A fresh read would not show it.
        known.reading.raw_fields.push_back({"IPTC", "City", "Old"});
        // Applied after the known reading is built, so only its facts, or only the file, move.
        c.change(photo, known.facts);

        auto result = write(photo, R"({"title": {"state": "set", "value": "Harbour"}})", &known);
        ASSERT_TRUE(result) << result.error().message;
        ASSERT_TRUE(std::holds_alternative<WriteResult::Written>(result->outcome));
        const PhotoReading back = read(photo);
        EXPECT_EQ(back.friendly.title, "Harbour");
        const bool object_name = std::any_of(back.raw_fields.begin(), back.raw_fields.end(), [](const RawField& field) {
            return field.group == "IPTC" && field.name == "ObjectName";
        });
        // ObjectName appears exactly when the write trusted the planted reading over a fresh one.
        EXPECT_EQ(object_name, c.known_used);
    }
}

// Real camera files in JPEG, TIFF and two HEIF forms each take a date, creator and keyword edit
// and read them back.
TEST_F(Writing, CameraFilesOfEachFormatTakeTheEdit) {
    for (const char* name : {"Canon_40D.jpg", "Arbitro.tiff", "samplefilehub.heif", "IMG_5195.HEIC"}) {
        const fs::path photo = dir / name;
        // Copied into the temporary folder, so the fixture files are never written.
        fs::copy_file(fs::path(TAMREL_TEST_FIXTURES) / name, photo);
        auto result = write(photo, R"({
            "dateTaken": {"kind": "value", "local": "2020-02-02T02:02:02", "zoneOffset": "-05:00"},
            "creator": {"state": "set", "value": "Ana"},
            "keywords": {"add": ["k"], "remove": []}})");
        // The file name is streamed with each failure, since all formats run in one test.
        ASSERT_TRUE(result) << name << ": " << result.error().message;
        ASSERT_TRUE(std::holds_alternative<WriteResult::Written>(result->outcome)) << name;
        const PhotoReading back = read(photo);
        EXPECT_EQ(back.friendly.date_taken,
                  DateTaken::value(*DateTakenLocal::parse("2020-02-02T02:02:02"), ZoneOffset::parse("-05:00")))
            << name;
        EXPECT_EQ(back.friendly.creator, "Ana") << name;
        // Exactly the one keyword added.
        EXPECT_EQ(back.friendly.keywords, std::vector<std::string>{"k"}) << name;
    }
}

// The same kind of round trip for a generated PNG.
TEST_F(Writing, PngRoundTrip) {
    const fs::path photo = dir / "p.png";
    make_photo(photo);
    // A null zoneOffset writes the date without any offset, read back as std::nullopt.
    auto result = write(photo, R"({
        "dateTaken": {"kind": "value", "local": "2023-12-31T23:59:58", "zoneOffset": null},
        "coordinates": {"state": "set", "value": {"latitude": 48.5, "longitude": -2.25}},
        "country": {"state": "set", "value": "France"},
        "description": {"state": "set", "value": "Côte"},
        "keywords": {"add": ["sea"], "remove": []},
        "rating": {"state": "set", "value": 5}})");
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_TRUE(std::holds_alternative<WriteResult::Written>(result->outcome));
    const PhotoReading back = read(photo);
    EXPECT_EQ(back.friendly.date_taken, DateTaken::value(*DateTakenLocal::parse("2023-12-31T23:59:58"), std::nullopt));
    // Compared exactly: 48.5 and -2.25 are exact binary fractions.
    EXPECT_EQ(back.friendly.coordinates, (Coordinates{48.5, -2.25}));
    EXPECT_EQ(back.friendly.country, "France");
    EXPECT_EQ(back.friendly.description, "Côte");
    EXPECT_EQ(back.friendly.keywords, std::vector<std::string>{"sea"});
    EXPECT_EQ(back.friendly.rating, Rating::value(5));
}

// Clearing a title the photo lacks changes nothing. The outcome is Unchanged, the bytes are
// identical, and no "_original" is made.
TEST_F(Writing, NothingToChangeLeavesThePhotoAndMakesNoBackup) {
    const fs::path photo = dir / "a.jpg";
    make_photo(photo);
    const std::string before = testing::read_file(photo);
    auto result = write(photo, R"({"title": {"state": "clear"}})");
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(std::holds_alternative<WriteResult::Unchanged>(result->outcome));
    EXPECT_EQ(testing::read_file(photo), before);
    EXPECT_FALSE(fs::exists(photo.string() + "_original"));
}

// The keywords sit only in IPTC. The result holds "old" from there plus "new", without "older", so
// the edit starts from them.
TEST_F(Writing, KeywordsOnlyInIptcAreCopiedToXmpFirst) {
    const fs::path photo = dir / "k.jpg";
    make_photo(photo, {"-IPTC:Keywords=old", "-IPTC:Keywords=older"});
    const std::string original = testing::read_file(photo);
    auto result = write(photo, R"({"keywords": {"add": ["new"], "remove": ["older"]}})");
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_TRUE(std::holds_alternative<WriteResult::Written>(result->outcome));
    EXPECT_EQ(read(photo).friendly.keywords, (std::vector<std::string>{"old", "new"}));
    // The backup is the photo from before any step of this write.
    EXPECT_EQ(testing::read_file(photo.string() + "_original"), original);
}

// The photo holds keyword "old" only in IPTC, so the step copying it to XMP changes the photo
// before the main write runs.
TEST_F(Writing, ACopyThatWroteWithAMainWriteThatDidNotIsWritten) {
    const fs::path photo = dir / "k.jpg";
    make_photo(photo, {"-IPTC:Keywords=old"});
    // Removing a keyword the photo does not hold changes nothing once the copy has run.
    auto result = write(photo, R"({"keywords": {"add": [], "remove": ["absent"]}})");
    ASSERT_TRUE(result) << result.error().message;
    const auto* written = std::get_if<WriteResult::Written>(&result->outcome);
    // On failure the variant index shows which outcome came instead.
    ASSERT_TRUE(written) << result->outcome.index();
    EXPECT_EQ(written->backup, photo.string() + "_original");
    // Still "old" alone, so removing "absent" touched no keyword.
    EXPECT_EQ(read(photo).friendly.keywords, std::vector<std::string>{"old"});
}

// dateTaken of kind fileModifiedTime takes the photo's own modification time, read back as a local
// time and offset.
TEST_F(Writing, DateFromEachPhotosOwnModificationTime) {
    const fs::path photo = dir / "m.jpg";
    make_photo(photo);
    // UTIME_OMIT leaves the access time as it is. The modification time becomes 1'600'000'000 s
    // after the epoch, with 0 ns.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, photo.c_str(), times, 0), 0);
    // Read through the reader so the expected date uses the same local time and offset conversion
    // the write uses.
    const FileModifiedAt modified = read(photo).technical.file_modified_at;

    auto result = write(photo, R"({"dateTaken": {"kind": "fileModifiedTime"}})");
    ASSERT_TRUE(result) << result.error().message;
    ASSERT_TRUE(std::holds_alternative<WriteResult::Written>(result->outcome));
    const PhotoReading back = read(photo);
    EXPECT_EQ(back.friendly.date_taken, DateTaken::value(modified.local, modified.offset));
    // The write keeps the file's modification time.
    EXPECT_EQ(back.technical.file_modified_at, modified);
}

// The write first creates a file named probe_name() in the photo's folder. With that name already
// taken, creation fails with EEXIST (os error 17), before ExifTool changes anything.
TEST_F(Writing, AFolderHoldingTheProbeFailsBeforeExifToolWrites) {
    const fs::path photo = dir / "a.jpg";
    make_photo(photo);
    const std::string before = testing::read_file(photo);
    // Occupies the probe's name in advance, so its creation fails.
    testing::write_file(dir / writing::probe_name(), "");
    auto result = write(photo, R"({"rating": {"state": "set", "value": 1}})");
    // This failure is an error, not a WriteResult. Folding turns it into ReadOrWriteFailed naming
    // the canonical folder.
    ASSERT_FALSE(result);
    EXPECT_EQ(writing::fold_error(result.error()),
              WriteResult::failed(Lead::ReadOrWriteFailed, "Could not create a file in the photo's folder \"" +
                                                               fs::canonical(dir.path()).string() +
                                                               "\": File exists (os error 17)"));
    EXPECT_EQ(testing::read_file(photo), before);
    EXPECT_FALSE(fs::exists(photo.string() + "_original"));
}

// The photo passes its check and is then removed. The write must fail as FileGone and leave
// nothing behind in the folder.
TEST_F(Writing, APhotoGoneAfterItsCheckIsFileGone) {
    const fs::path photo = dir / "a.jpg";
    make_photo(photo);
    auto file = CheckedPhotoFile::resolve(dir.path(), photo);
    ASSERT_TRUE(file);
    fs::remove(photo);
    const CheckedEdit changes = checked(R"({"rating": {"state": "set", "value": 1}})");
    auto run = writing::with_value_files(changes.changes, [&](std::span<const PathChange> with_paths) {
        return writing::write_photo_file(exiftool, *file, with_paths);
    });
    // with_value_files itself succeeds. Only the write inside it fails.
    ASSERT_TRUE(run);
    ASSERT_FALSE(run->result);
    auto folded = writing::fold_error(run->result.error());
    ASSERT_TRUE(folded);
    const auto* failed = std::get_if<WriteResult::Failed>(&folded->outcome);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->lead, Lead::FileGone) << failed->detail;
    // Empty: no backup, temporary or probe file was left.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A folder where only its owner may create files. The write runs inside run_unprivileged and comes
// back as a string, compared outside.
TEST_F(Writing, AReadOnlyFolderIsNotAllowed) {
    const fs::path folder = dir / "locked";
    fs::create_directory(folder);
    const fs::path photo = folder / "a.jpg";
    make_photo(photo);
    // Both the temporary folder and "locked" are set to rwx for the owner and r-x for others, so
    // any user but the owner can enter them but create nothing.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(folder, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const std::string before = testing::read_file(photo);
    const std::string root = dir.path().string();
    const std::string answer = testing::run_unprivileged([&] {
        auto result = write(photo, R"({"title": {"state": "set", "value": "x"}})");
        if (result) return std::string("written");
        auto folded = writing::fold_error(result.error());
        const auto* failed = folded ? std::get_if<WriteResult::Failed>(&folded->outcome) : nullptr;
        // Three answers: "written", the lead text and detail joined by "|", or "stopped" when
        // folding leaves an error.
        return failed ? std::string(lead_text(failed->lead)) + "|" + failed->detail : "stopped";
    });
    // The probe in the folder is refused with EACCES (os error 13), reported as NotAllowed.
    EXPECT_EQ(answer, std::string(lead_text(Lead::NotAllowed)) + "|Could not create a file in the photo's folder \"" +
                          fs::canonical(folder).string() + "\": Permission denied (os error 13)");
    EXPECT_EQ(testing::read_file(photo), before);
}

// The folder accepts new files but the photo is read-only. The write fails when opening the photo,
// and no backup is made.
TEST_F(Writing, AReadOnlyPhotoIsLeftAsItIs) {
    const fs::path folder = dir / "open";
    fs::create_directory(folder);
    const fs::path photo = folder / "a.jpg";
    make_photo(photo);
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(folder, fs::perms::all);  // the folder takes new files
    // r--r--r--: the photo can be read by all but written by none.
    fs::permissions(photo, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const std::string before = testing::read_file(photo);
    const std::string answer = testing::run_unprivileged([&] {
        auto result = write(photo, R"({"title": {"state": "set", "value": "x"}})");
        // A successful result is kept as it is. An error is folded into a WriteResult when it can
        // be.
        auto folded = result ? result : writing::fold_error(result.error());
        const auto* failed = folded ? std::get_if<WriteResult::Failed>(&folded->outcome) : nullptr;
        return failed ? std::string(lead_text(failed->lead)) + "|" + failed->detail : std::string("not failed");
    });
    // The folder's probe succeeds, so the refusal is the photo's own open for writing.
    EXPECT_EQ(answer, std::string(lead_text(Lead::NotAllowed)) + "|Could not open the photo for writing \"" +
                          fs::canonical(photo).string() + "\": Permission denied (os error 13)");
    EXPECT_EQ(testing::read_file(photo), before);
    EXPECT_FALSE(fs::exists(photo.string() + "_original"));
}

// ExifTool keeps an "_original" of any kind as if it were the backup and then changes the photo
// without one; anything there but a regular file refuses the photo before ExifTool runs.
TEST_F(Writing, ABackupPlaceTakenByAnythingButAFileRefusesThePhoto) {
    // A photo outside the case folders. A link to it must not lead a write through to it.
    const fs::path outside = dir / "outside.jpg";
    make_photo(outside);
    const std::string outside_before = testing::read_file(outside);
    struct Case {
        std::string name;
        std::function<void(const fs::path& backup)> make;
        // The words the detail uses for what occupies the backup's name.
        std::string is;
    };
    // Two symbolic links, one to a real photo and one dangling, a directory, and a FIFO: each is
    // something other than a regular file at the backup's path.
    const Case cases[] = {
        {"a link to a photo", [&](const fs::path& b) { fs::create_symlink(outside, b); }, "a symbolic link"},
        {"a dangling link", [&](const fs::path& b) { fs::create_symlink(dir / "nowhere", b); }, "a symbolic link"},
        {"a folder", [](const fs::path& b) { fs::create_directory(b); }, "a folder"},
        {"a FIFO", [](const fs::path& b) { ASSERT_EQ(::mkfifo(b.c_str(), 0600), 0); }, "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Canonical, so the photo path in the expected detail matches the one the write reports.
        const fs::path folder = fs::canonical(dir.path()) / c.name;
        fs::create_directory(folder);
        const fs::path photo = folder / "a.jpg";
        make_photo(photo);
        const std::string before = testing::read_file(photo);
        // Occupies the "_original" path before the write.
        c.make(photo.string() + "_original");

        auto result = write(photo, R"({"title": {"state": "set", "value": "x"}})");
        // The refusal is a Failed outcome inside a successful result, not an error.
        ASSERT_TRUE(result) << result.error().message;
        const auto* failed = std::get_if<WriteResult::Failed>(&result->outcome);
        ASSERT_TRUE(failed) << result->outcome.index();
        EXPECT_EQ(lead_text(failed->lead), "The backup's name (\"_original\") is taken by something that is not a file.");
        // For the folder case: "\".../a folder/a.jpg_original\" is a folder; the photo is left as
        // it is".
        EXPECT_EQ(failed->detail, "\"" + photo.string() + "_original\" is " + c.is + "; the photo is left as it is");
        EXPECT_EQ(testing::read_file(photo), before);
        // No ExifTool temporary file is left beside the photo.
        EXPECT_FALSE(fs::exists(photo.string() + "_exiftool_tmp"));
    }
    // Checked once after all cases: the linked photo was never written.
    EXPECT_EQ(testing::read_file(outside), outside_before);
}

// A temporary file that ExifTool left from an earlier, interrupted write is not Tamrel's to
// remove: the photo fails with its name until the user looks at it.
TEST_F(Writing, ATemporaryFileLeftBeforeTheWriteFailsThePhotoNamingIt) {
    // Canonical, so the temporary path matches the one named in the detail.
    const fs::path photo = fs::canonical(dir.path()) / "a.jpg";
    make_photo(photo);
    const std::string before = testing::read_file(photo);
    const fs::path temporary = photo.string() + "_exiftool_tmp";
    // A temporary file this write did not make, sitting at the name ExifTool uses for its own.
    testing::write_file(temporary, "left over");

    auto result = write(photo, R"({"title": {"state": "set", "value": "x"}})");
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, WriteResult::failed(Lead::CouldNotWrite, "\"" + temporary.string() +
                                                                    "\" is left from an interrupted write, and neither "
                                                                    "Tamrel nor anything else will remove it. It is "
                                                                    "not the photo: remove it once no program is "
                                                                    "writing this photo, and the photo can be written"));
    EXPECT_EQ(testing::read_file(photo), before);
    // Its contents are untouched, so the file was neither removed nor reused.
    EXPECT_EQ(testing::read_file(temporary), "left over");
}

// An ExifTool that stops answering while it writes is ended by Tamrel's deadline. Stopped before
// its renames, it leaves its temporary file, which this write made and so removes, and the photo
// as it was, so the next write can run; stopped after them, it changed the photo although it never
// answered, and the failure says so. Stopped between them, the photo is only under its backup's
// name: the write settles that at once, as the next start would, with the new copy in the photo's
// place when it is whole, and otherwise the photo back from its backup and the copy kept aside.
// The photo's record is gone once all is settled.
TEST(WritingInterrupted, AWriteWithoutAnswerIsCleanedUpOrToldAsAChange) {
    struct Case {
        const char* stall;  // where the stand-in stops
        const char* copy;   // between the renames: its new copy, whole or cut short
        // Whether the write must report a changed photo, rather than fail with an error and leave
        // the photo as it was.
        bool changed;
    };
    // One case stalls at "1" and expects no change. "after-renames" expects a change.
    // "between-renames" is run twice: with a whole copy it expects a change, and with a cut-short
    // one it expects none.
    for (const Case& c : {Case{"1", "", false}, Case{"after-renames", "", true}, Case{"between-renames", "whole", true},
                          Case{"between-renames", "cut short", false}}) {
        SCOPED_TRACE(std::string(c.stall) + " " + c.copy);
        // Each case gets its own folder, so nothing left by one case meets the next.
        TempDir dir;
        const fs::path photo = fs::canonical(dir.path()) / "album" / "a.jpg";
        fs::create_directories(photo.parent_path());
        make_photo(photo);
        const std::string before = testing::read_file(photo);
        // The copy the script puts in the photo's place is a real photo that differs from the
        // original.
        make_photo(dir / "new.jpg", {"-XMP-dc:Title=new"});
        std::string copy = testing::read_file(dir / "new.jpg");
        // "cut short" keeps the first half of the bytes, e.g. 1000 bytes become 500.
        if (std::string_view(c.copy) == "cut short") copy.resize(copy.size() / 2);
        testing::write_file(dir / "copy", copy);
        // The stand-in answers a read with a real photo's answer about whatever path it was given.
        SharedExifTool real{"/usr/bin/perl", testing::pinned_exiftool()};
        // A real read gives the script a genuine answer to serve for reads.
        auto answer = real.run([&](ExifTool& process) {
            return metadata::read_metadata_batch(process, std::span<const fs::path>(&photo, 1));
        });
        ASSERT_TRUE(answer && answer->front());
        Json item = Json::parse(answer->front()->answer_json);
        // The literal "@FILE@" replaces the real path, so the answer is not tied to this photo's
        // path.
        item["SourceFile"] = "@FILE@";
        testing::write_file(dir / "answer.json", "[" + to_json_text(item) + "]");
        // The script's settings travel in the environment. They are set before the SharedExifTool
        // running it is built.
        setenv("TAMREL_FAKE_ANSWER", (dir / "answer.json").c_str(), 1);
        setenv("TAMREL_FAKE_WRITE_STALLS", c.stall, 1);
        setenv("TAMREL_FAKE_NEW_COPY", (dir / "copy").c_str(), 1);
        // The record of a write in progress goes to a folder under the case's own directory,
        // checked for emptiness afterwards.
        writing::use_in_flight_folder(dir / "in-flight");
        SharedExifTool stalling{"/usr/bin/perl", fs::path(TAMREL_TEST_SCRIPTS) / "fake_exiftool.pl",
                                std::chrono::milliseconds(1500)};
        auto file = CheckedPhotoFile::resolve(photo.parent_path(), photo);
        ASSERT_TRUE(file);
        const CheckedEdit changes = checked(R"({"title": {"state": "set", "value": "x"}})");
        auto run = writing::with_value_files(changes.changes, [&](std::span<const PathChange> with_paths) {
            return writing::write_photo_file(stalling, *file, with_paths);
        });
        // The folder and variables are reset before any ASSERT can return early, so a failing case
        // leaks none of them into later tests.
        writing::use_in_flight_folder({});
        unsetenv("TAMREL_FAKE_ANSWER");
        unsetenv("TAMREL_FAKE_WRITE_STALLS");
        unsetenv("TAMREL_FAKE_NEW_COPY");

        ASSERT_TRUE(run);
        // In every case no ExifTool temporary file remains, and the in-flight record is gone.
        EXPECT_FALSE(fs::exists(photo.string() + "_exiftool_tmp"));
        EXPECT_TRUE(fs::is_empty(dir / "in-flight"));
        // Between the renames: a whole copy takes the photo's place. A cut-short copy leaves the
        // photo restored from its backup, with no "_original", and the copy kept under a name
        // starting "a.jpg_exiftool_tmp.incomplete-".
        if (std::string_view(c.stall) == "between-renames") {
            if (c.changed) {
                EXPECT_EQ(testing::read_file(photo), copy);
            } else {
                EXPECT_EQ(testing::read_file(photo), before);
                EXPECT_FALSE(fs::exists(photo.string() + "_original"));
                bool kept_aside = false;
                for (const auto& entry : fs::directory_iterator(photo.parent_path())) {
                    if (entry.path().filename().string().starts_with("a.jpg_exiftool_tmp.incomplete-"))
                        kept_aside = testing::read_file(entry.path()) == copy;
                }
                EXPECT_TRUE(kept_aside);
            }
        }
        // An unchanged photo comes back as an Exiftool error, and its bytes are as before.
        if (!c.changed) {
            ASSERT_FALSE(run->result);
            EXPECT_EQ(run->result.error().kind, ErrorKind::Exiftool) << run->result.error().message;
            EXPECT_EQ(testing::read_file(photo), before);
            continue;
        }
        // A changed photo comes back as a Failed outcome marked photo_changed. The backup holds
        // the photo from before the write.
        ASSERT_TRUE(run->result) << run->result.error().message;
        const auto* failed = std::get_if<WriteResult::Failed>(&run->result->outcome);
        ASSERT_TRUE(failed) << run->result->outcome.index();
        EXPECT_TRUE(failed->photo_changed);
        EXPECT_EQ(failed->lead, Lead::CouldNotWrite);
        EXPECT_TRUE(failed->detail.starts_with("The photo was changed, but its write did not complete: ExifTool at "))
            << failed->detail;
        EXPECT_EQ(testing::read_file(photo.string() + "_original"), before);
    }
}

// The step before the main write re-encodes Latin-1 IPTC text and so changes the photo and makes
// its backup; a main write that ExifTool then does not live through (here it waits for a value
// file that is a FIFO without a writer until its deadline ends it) leaves a changed photo, and
// must say so. Without that step, the same failure leaves the photo as it was.
TEST(WritingChangedFirst, AMainWriteThatFailsAfterTheIptcStepChangedThePhotoSaysSo) {
    // A starting IPTC City, and whether a failed main write must still report the photo as
    // changed.
    struct Case {
        const char* name;
        std::string city;
        bool changed;
    };
    // "Zürich" is written with ExifTool's default IPTC encoding and so needs re-encoding; "Oslo"
    // is ASCII and needs none.
    const Case cases[] = {{"Latin-1 IPTC, re-encoded first", "Zürich", true}, {"ASCII IPTC, no step before", "Oslo", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path photo = fs::canonical(dir.path()) / "a.jpg";
        make_photo(photo, {"-IPTC:City=" + c.city});
        const std::string original = testing::read_file(photo);
        const fs::path value = dir / "value-0";
        // A FIFO that no one opens for writing, so ExifTool blocks reading the title from it until
        // the 6000 ms deadline.
        ASSERT_EQ(::mkfifo(value.c_str(), 0600), 0);
        SharedExifTool exiftool{"/usr/bin/perl", testing::pinned_exiftool(), std::chrono::milliseconds(6000)};
        auto file = CheckedPhotoFile::resolve(dir.path(), photo);
        ASSERT_TRUE(file);
        // Built directly in path form, with the title's value file being the FIFO, instead of
        // going through with_value_files.
        const std::vector<PathChange> changes = {TextChange<fs::path>{TextField::Title, FieldEdit<fs::path>::set(value)}};

        // No known reading is passed, so the photo is read fresh before the write.
        auto result = writing::write_photo_file(exiftool, *file, changes);
        EXPECT_FALSE(fs::exists(photo.string() + "_exiftool_tmp"));
        // Without the step before, the failure is an Exiftool error, the bytes are unchanged, and
        // no backup is made.
        if (!c.changed) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().kind, ErrorKind::Exiftool) << result.error().message;
            EXPECT_EQ(testing::read_file(photo), original);
            EXPECT_FALSE(fs::exists(photo.string() + "_original"));
            continue;
        }
        // With it, the result is a Failed outcome saying the photo changed, even though the main
        // write never completed.
        ASSERT_TRUE(result) << result.error().message;
        const auto* failed = std::get_if<WriteResult::Failed>(&result->outcome);
        ASSERT_TRUE(failed) << result->outcome.index();
        EXPECT_TRUE(failed->photo_changed);
        EXPECT_EQ(failed->lead, Lead::CouldNotWrite);
        EXPECT_TRUE(failed->detail.starts_with("The photo was changed, but its write did not complete: ExifTool at "))
            << failed->detail;
        // It was changed indeed: its IPTC is UTF-8 now, and the backup is the photo as it was.
        EXPECT_NE(testing::read_file(photo), original);
        EXPECT_EQ(testing::read_file(photo.string() + "_original"), original);
    }
}

// What ExifTool answers about the path it was given is stored and shown with the photo's own.
TEST_F(Writing, AReadingOfACheckedPhotoNamesThePhotoNotTheHeldFolder) {
    // read_checked reads a CheckedPhotoFile. The answer's SourceFile and System:Directory must be
    // the photo's path and folder, and no "/proc/" path may appear anywhere in the JSON.
    const fs::path photo = fs::canonical(dir.path()) / "a.jpg";
    make_photo(photo, {"-XMP-dc:Title=t"});
    auto file = CheckedPhotoFile::resolve(dir.path(), photo);
    ASSERT_TRUE(file);
    auto answered = exiftool.run([&](ExifTool& process) { return writing::read_checked(process, *file); });
    ASSERT_TRUE(answered) << answered.error().message;
    const Json item = Json::parse(answered->answer_json);
    EXPECT_EQ(item.at("SourceFile"), photo.string());
    EXPECT_EQ(item.at("System:Directory"), photo.parent_path().string());
    EXPECT_EQ(answered->answer_json.find("/proc/"), std::string::npos) << answered->answer_json;
    // The answer is also parsed into the usual reading.
    EXPECT_EQ(answered->reading.friendly.title, "t");

    // The read of a removed photo fails. Its message names the photo's path, with no "/proc/"
    // path.
    fs::remove(photo);
    auto gone = exiftool.run([&](ExifTool& process) { return writing::read_checked(process, *file); });
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message.find("/proc/"), std::string::npos) << gone.error().message;
    EXPECT_NE(gone.error().message.find(photo.string()), std::string::npos) << gone.error().message;
}

}  // namespace
}  // namespace tamrel
