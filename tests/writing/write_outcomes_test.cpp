// What a write job makes of photos that do not take an edit as they should: a damaged photo, IPTC
// text in Latin-1, a full disk. Real jobs through the pinned ExifTool on small generated photos.
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "exiftool/exiftool.hpp"
#include "exiftool/metadata.hpp"
#include "platform/text.hpp"
#include "support/support.hpp"
#include "writing/write_job.hpp"
#include "writing/write_outcome.hpp"
#include "writing/writing.hpp"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::make_photo;
using testing::TempDir;

// Takes whatever the job asks and remembers the write errors. A written photo is read back as the
// application's catalogue reads it; what Tamrel showed before a write is the photo as it was then.
class AcceptingCatalogue : public WriteCatalogue {
public:
    explicit AcceptingCatalogue(SharedExifTool& exiftool) : exiftool_(exiftool) {}

    // Reads the written file through the shared ExifTool with writing::read_checked. A failed read
    // is answered as success with no reading, not as an error, so this catalogue never turns a
    // read into a failed photo. Nothing is stored despite the name.
    Result<std::optional<PhotoReading>> read_and_store(PhotoId, const fs::path&, const CheckedPhotoFile& file) override {
        auto answered = exiftool_.run([&](ExifTool& process) { return writing::read_checked(process, file); });
        if (!answered) return std::optional<PhotoReading>();
        return std::optional<PhotoReading>(std::move(answered->reading));
    }
    // Only photos entered in `shown` have a known reading. Facts and metadata are read from that
    // path when the job asks, and if either read fails the photo counts as unknown, exactly like
    // one missing from the map.
    std::optional<writing::KnownReading> known_reading(PhotoId photo) override {
        const auto at = shown.find(photo);
        if (at == shown.end()) return std::nullopt;
        auto facts = FileFacts::read(at->second);
        auto reading = exiftool_.run([&](ExifTool& process) { return metadata::read_metadata(process, at->second); });
        if (!facts || !reading) return std::nullopt;
        return writing::KnownReading{*facts, std::move(*reading)};
    }
    // Keeps the last value per photo: a later call for the same id overwrites the earlier one, and
    // nullopt is kept as an entry too. Always succeeds.
    Result<void> store_write_error(PhotoId photo, const std::optional<std::string>& error) override {
        write_errors[photo] = error;
        return {};
    }
    // Nothing to do at the end of a job; tests look at the returned report and the maps instead.
    void finish_write(const WriteJob&) override {}
    // Left public so tests can inspect what the job stored.
    std::map<PhotoId, std::optional<std::string>> write_errors;
    std::map<PhotoId, fs::path> shown;  // photos whose reading the index holds, as shown before a write

private:
    SharedExifTool& exiftool_;
};

// Each test gets a fresh temporary directory, one ExifTool wrapper and a catalogue bound to it;
// the helpers below drive real jobs through them.
class WriteOutcomes : public ::testing::Test {
protected:
    // Runs a whole write job over the photos (ids 1, 2, ... in order) and answers its report.
    WriteReport write(const fs::path& root, const std::vector<std::string>& names, std::string_view edit) {
        // Ids are positions plus one, so {"a.jpg", "b.jpg", "c.jpg"} become photos 1, 2 and 3,
        // each with its full path under `root` and `root` itself.
        std::vector<Target> targets;
        for (std::size_t i = 0; i < names.size(); ++i)
            targets.push_back({names[i], root / names[i], root, static_cast<PhotoId>(i + 1)});
        // The edit text is parsed, decoded and checked; only the checked changes reach run_write.
        auto decoded = writing::decode_edit(Json::parse(edit));
        EXPECT_TRUE(decoded) << decoded.error();
        auto checked = std::move(*decoded).check();
        EXPECT_TRUE(checked) << checked.error().message;
        // Only WriteReport events are kept from the event stream; if several came, the last would
        // win.
        std::optional<WriteReport> report;
        // The job gets a fresh shared flag that starts false and is never set here, plus the
        // number 1.
        run_write(catalogue, exiftool, WriteJob{std::make_shared<std::atomic<bool>>(false), 1}, targets,
                  checked->changes, WriteSettings{}, [&](const WriteEvent& event) {
                      if (auto* done = std::get_if<WriteReport>(&event)) report = *done;
                  });
        // A job that never reported fails the test, and an empty report is handed back so the
        // caller's own checks fail rather than dereference nothing.
        EXPECT_TRUE(report);
        return report.value_or(WriteReport{});
    }

    // The photo's fields as ExifTool reads them now, "group:name" to value.
    std::map<std::string, std::string> fields(const fs::path& photo) {
        // Keys join group and name, e.g. "IPTC:Keywords"; a second field with the same key
        // overwrites the first. Callers reading absent keys with operator[] get "" back.
        auto reading = exiftool.run([&](ExifTool& process) { return metadata::read_metadata(process, photo); });
        EXPECT_TRUE(reading) << reading.error().message;
        std::map<std::string, std::string> out;
        if (reading)
            for (const auto& field : reading->raw_fields) out[field.group + ":" + field.name] = field.value;
        return out;
    }

    // ExifTool runs under /usr/bin/perl from the pinned script path. It is declared before
    // `catalogue`, so it is built first and destroyed last, which the catalogue's stored reference
    // depends on.
    SharedExifTool exiftool{"/usr/bin/perl", testing::pinned_exiftool()};
    AcceptingCatalogue catalogue{exiftool};
    // Fresh per test, so files and backups from one test never meet another.
    TempDir dir;
};

// Three photos with the damaged one in the middle: it must fail alone, the others on either side
// must still be written, and the job must not stop.
TEST_F(WriteOutcomes, ADamagedPhotoFailsAloneWithExifToolsWordsAndTheJobGoesOn) {
    // good.jpg is only the source for the damaged copy; it is never part of the job.
    make_photo(dir / "a.jpg");
    make_photo(dir / "c.jpg");
    // Stray bytes before the JPEG's start: ExifTool reads it with a warning and names no type.
    make_photo(dir / "good.jpg");
    // The four bytes of "JUNK" are the 4-byte header that the expected ExifTool detail below
    // speaks of.
    testing::write_file(dir / "b.jpg", "JUNK" + testing::read_file(dir / "good.jpg"));
    // Kept to prove the failed write left b.jpg byte for byte as it was.
    const std::string damaged = testing::read_file(dir / "b.jpg");

    const WriteReport report = write(dir.path(), {"a.jpg", "b.jpg", "c.jpg"}, R"({"title": {"state": "set", "value": "T"}})");
    // One failed photo does not stop the job.
    EXPECT_EQ(report.stopped_by, std::nullopt);
    EXPECT_EQ(report.written, (std::vector<PhotoId>{1, 3}));
    ASSERT_EQ(report.failures.size(), 1u);
    EXPECT_EQ(report.failures[0].photo_id, 2);
    EXPECT_EQ(report.failures[0].lead, Lead::CouldNotWrite);
    EXPECT_NE(report.failures[0].detail.find("Processing JPEG-like data after unknown 4-byte header"), std::string::npos)
        << report.failures[0].detail;
    // The failed photo is byte-identical to its damaged self.
    EXPECT_EQ(testing::read_file(dir / "b.jpg"), damaged);
}

TEST_F(WriteOutcomes, UntouchedLatinOneIptcReadsBackAsTheSameText) {
    const std::vector<std::string> latin = {"-IPTC:CopyrightNotice=© Ann", "-IPTC:City=Zürich", "-IPTC:Keywords=café",
                                            "-IPTC:Keywords=b"};
    // One case per kind of edit; each rebuilds the same photo from scratch.
    struct Case {
        const char* name;
        const char* edit;
        std::string keywords;  // IPTC:Keywords afterwards, as ExifTool's JSON text
        std::string object_name;
    };
    // Only the title case writes ObjectName; in the other cases the expected "" means the tag is
    // absent, since after[...] yields an empty string for a missing key. Every case expects the
    // untouched IPTC text unchanged and CodedCharacterSet to hold the value tested below.
    const Case cases[] = {
        {"a title", R"({"title": {"state": "set", "value": "Tïtle"}})", R"(["café","b"])", "Tïtle"},
        {"keywords kept only in IPTC", R"({"keywords": {"add": ["naïve"], "remove": ["b"]}})", R"(["café","naïve"])",
         ""},
        {"a date", R"({"dateTaken": {"kind": "value", "local": "2024-05-01T10:11:12", "zoneOffset": null}})",
         R"(["café","b"])", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path photo = dir / "latin.jpg";
        // The previous case's photo and backup are removed first, so the backup compared at the
        // end can only come from this case's write.
        fs::remove(photo);
        fs::remove(photo.string() + "_original");
        make_photo(photo, latin);
        const std::string original = testing::read_file(photo);
        // The fixture really holds Latin-1 bytes and no character set.
        ASSERT_NE(original.find("\xa9 Ann"), std::string::npos);
        // count rather than operator[], so the check itself does not add the key.
        ASSERT_EQ(fields(photo).count("IPTC:CodedCharacterSet"), 0u);

        const WriteReport report = write(dir.path(), {"latin.jpg"}, c.edit);
        // On failure the whole report is printed as JSON to show why the photo was not written.
        ASSERT_EQ(report.written, std::vector<PhotoId>{1}) << to_json_text(report.to_json());
        auto after = fields(photo);
        EXPECT_EQ(after["IPTC:CopyrightNotice"], "© Ann");
        EXPECT_EQ(after["IPTC:City"], "Zürich");
        EXPECT_EQ(after["IPTC:Keywords"], c.keywords);
        EXPECT_EQ(after["IPTC:CodedCharacterSet"], "\x1b%G");
        EXPECT_EQ(after["IPTC:ObjectName"], c.object_name);
        // Whatever the steps, the backup is the photo as it was before the write.
        EXPECT_EQ(testing::read_file(photo.string() + "_original"), original);
    }
}

// Builds `letters` copies of "é" followed by `tail` letters x. With this UTF-8 source each "é" is
// 2 bytes, so accented(2, 1) is "ééx", 5 bytes; accented(0, 0) is empty.
std::string accented(int letters, int tail) {
    std::string text;
    for (int i = 0; i < letters; ++i) text += "é";
    return text + std::string(tail, 'x');
}

// ExifTool prints only the last value it cut; each value cut must be told, with what it holds now.
TEST_F(WriteOutcomes, IptcTextThatNoLongerFitsOnceInUtf8IsReportedPerValue) {
    // 60 accented letters take 60 bytes in Latin-1 and 120 in UTF-8, past the notice's 128; 20 take
    // 40 in UTF-8, past the city's 32.
    const std::string notice = accented(60, 60);
    // 20 é plus 10 x: 30 bytes in Latin-1, 50 in UTF-8.
    const std::string city = accented(20, 10);
    const fs::path photo = dir / "long.jpg";
    make_photo(photo, {"-IPTC:CopyrightNotice=" + notice, "-IPTC:City=" + city, "-IPTC:Keywords=fits"});
    // Photo 1 gets a known reading, so the job has the pre-write text to compare with.
    catalogue.shown[1] = photo;
    const WriteReport report = write(dir.path(), {"long.jpg"}, R"({"title": {"state": "set", "value": "T"}})");
    ASSERT_EQ(report.written, std::vector<PhotoId>{1}) << to_json_text(report.to_json());
    const auto after = fields(photo);
    ASSERT_EQ(report.warnings.size(), 2u) << to_json_text(report.to_json());
    EXPECT_EQ(report.warnings[0].message, "IPTC:City reads back as " + tamrel::quoted(after.at("IPTC:City")) +
                                              " instead of " + tamrel::quoted(city));
    EXPECT_EQ(report.warnings[1].message, "IPTC:CopyrightNotice reads back as " +
                                              tamrel::quoted(after.at("IPTC:CopyrightNotice")) + " instead of " +
                                              tamrel::quoted(notice));
}

// Each edited field is read back in the form the panel shows it, and in IPTC where the photo keeps
// IPTC; one warning per field that reads back otherwise, none when all is as asked.
TEST_F(WriteOutcomes, AnEditedFieldThatReadsBackOtherwiseIsAWarningNamingIt) {
    // IPTC is expected to keep accented(16, 0), 32 bytes, as the second case shows.
    const std::string creator = accented(20, 0);  // 40 bytes, past By-line's 32
    const std::string keyword = std::string(70, 'k');  // past Keywords' 64
    struct Case {
        const char* name;
        std::string edit;
        std::vector<std::string> warnings;
    };
    // The first case touches seven fields, with a negative latitude, a negative altitude and a
    // zoned date, and must give no warning at all. The second expects one message per cut field,
    // the keywords message keeping the untouched "old" first.
    const Case cases[] = {
        {"values that fit", R"({"creator": {"state": "set", "value": "Ann Müller"}, "keywords": {"add": ["Zürich"], "remove": []},
            "title": {"state": "set", "value": "T"}, "rating": {"state": "set", "value": 3},
            "coordinates": {"state": "set", "value": {"latitude": -33.8688, "longitude": 151.2093}},
            "altitude": {"state": "set", "value": -12.5},
            "dateTaken": {"kind": "value", "local": "2024-05-01T10:11:12", "zoneOffset": "+02:00"}})",
         {}},
        {"a creator and a keyword cut by IPTC",
         R"({"creator": {"state": "set", "value": ")" + creator + R"("}, "keywords": {"add": [")" + keyword +
             R"("], "remove": []}})",
         {"The creator reads back as " + tamrel::quoted(accented(16, 0)) + " in IPTC:By-line instead of " +
              tamrel::quoted(creator),
          "The keywords read back as [\"old\", " + tamrel::quoted(std::string(64, 'k')) + "], without [" +
              tamrel::quoted(keyword) + "] in IPTC:Keywords"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path photo = dir / "edited.jpg";
        fs::remove(photo);
        fs::remove(photo.string() + "_original");
        // Both IPTC and XMP start with "old", so the keyword edit meets existing keywords in both
        // places.
        make_photo(photo, {"-IPTC:Keywords=old", "-XMP-dc:Subject=old"});
        catalogue.shown[1] = photo;
        const WriteReport report = write(dir.path(), {"edited.jpg"}, c.edit);
        ASSERT_EQ(report.written, std::vector<PhotoId>{1}) << to_json_text(report.to_json());
        std::vector<std::string> messages;
        for (const auto& warning : report.warnings) messages.push_back(warning.message);
        EXPECT_EQ(messages, c.warnings);
    }
}

// IPTC holds a keyword longer than its 64 bytes cut (a cut inside a letter ends in "."). Removing
// the keyword removes that copy too, but not a copy that a keyword the photo keeps has as well;
// a keyword edit that cuts a keyword's copy (re-encoding Latin-1 in UTF-8) is a warning for the
// keywords, naming what IPTC holds. Each case starts from XMP and IPTC keywords of its own.
TEST_F(WriteOutcomes, KeywordEditsTakeTheCopiesThatIptcCutAlong) {
    // A 70-byte keyword whose IPTC copy is its first 64 bytes.
    const std::string k70(70, 'k');
    const std::string k64(64, 'k');
    const std::string split = "a" + accented(40, 0);  // byte 64 starts an "é"
    // 1 byte of "a" and 31 é fill 63 bytes; the 64th would be the first half of the next é, so the
    // copy is expected to end in "." there, 64 bytes in all.
    const std::string split_copy = "a" + accented(31, 0) + ".";
    struct Case {
        const char* name;
        std::vector<std::string> tags;
        std::string edit;
        // A single IPTC keyword is expected as plain text (e.g. "old"), while a single
        // XMP-dc:Subject item is expected as a one-item JSON list.
        std::string iptc_before;  // the raw IPTC:Keywords as read before the write
        std::string iptc_after;   // the raw IPTC:Keywords and XMP-dc:Subject as read after the write
        std::string xmp_after;
        std::vector<std::string> warnings;  // "{photo}" stands for the photo's path
    };
    // Lists are written as JSON text because that is how fields() shows list values.
    const auto list = [](const std::vector<std::string>& items) { return to_json_text(Json(items)); };
    // The keyword goes through JSON encoding so accented text lands in the edit properly escaped.
    const auto removing = [](const std::string& keyword) {
        return R"({"keywords": {"add": [], "remove": [)" + to_json_text(Json(keyword)) + "]}}";
    };
    const std::string add_x = R"({"keywords": {"add": ["x"], "remove": []}})";
    // Cases one, two and four remove a long keyword and differ in how its IPTC copy was cut; case
    // five removes a short one and leaves the long one's copy alone. The last two add "x", forcing
    // a UTF-8 rewrite: 40 é take 80 bytes and are cut to 32 é, but 20 é take 40 bytes and fit.
    // Case three's only expected warning is ExifTool's own truncation line, with the path filled
    // in below.
    const std::vector<Case> cases = {
        {"a long keyword removed",
         {"-XMP-dc:Subject=old", "-XMP-dc:Subject=" + k70, "-IPTC:Keywords=old", "-IPTC:Keywords=" + k70},
         removing(k70), list({"old", k64}), "old", list({"old"}), {}},
        {"one cut inside a letter, in declared UTF-8",
         {"-XMP-dc:Subject=old", "-XMP-dc:Subject=" + split, "-IPTC:CodedCharacterSet=UTF8", "-IPTC:Keywords=old",
          "-IPTC:Keywords=" + split},
         removing(split), list({"old", split_copy}), "old", list({"old"}), {}},
        {"one that re-encoding Latin-1 cuts again",
         {"-XMP-dc:Subject=old", "-XMP-dc:Subject=" + accented(70, 0), "-IPTC:Keywords=old",
          "-IPTC:Keywords=" + accented(70, 0)},
         removing(accented(70, 0)), list({"old", accented(64, 0)}), "old", list({"old"}),
         {"Warning: [Minor] IPTC:Keywords exceeds length limit (truncated) - {photo}"}},
        {"a kept keyword with the same copy",
         {"-XMP-dc:Subject=old", "-XMP-dc:Subject=" + k70, "-XMP-dc:Subject=" + k64, "-IPTC:Keywords=old",
          "-IPTC:Keywords=" + k70, "-IPTC:Keywords=" + k64},
         removing(k70), list({"old", k64, k64}), list({"old", k64, k64}), list({"old", k64}), {}},
        {"a short keyword removed",
         {"-XMP-dc:Subject=old", "-XMP-dc:Subject=" + k70, "-IPTC:Keywords=old", "-IPTC:Keywords=" + k70},
         removing("old"), list({"old", k64}), k64, list({k70}), {}},
        {"a Latin-1 keyword that no longer fits",
         {"-XMP-dc:Subject=old", "-XMP-dc:Subject=" + accented(40, 0), "-IPTC:Keywords=old",
          "-IPTC:Keywords=" + accented(40, 0)},
         add_x, list({"old", accented(40, 0)}), list({"old", accented(32, 0), "x"}), list({"old", accented(40, 0), "x"}),
         {"The keywords read back as " + tamrel::quoted_list(std::vector<std::string>{"old", accented(32, 0), "x"}) + ", without " +
          tamrel::quoted_list(std::vector<std::string>{accented(40, 0)}) + " in IPTC:Keywords"}},
        {"a Latin-1 keyword that still fits",
         {"-XMP-dc:Subject=old", "-XMP-dc:Subject=" + accented(20, 0), "-IPTC:Keywords=old",
          "-IPTC:Keywords=" + accented(20, 0)},
         add_x, list({"old", accented(20, 0)}), list({"old", accented(20, 0), "x"}), list({"old", accented(20, 0), "x"}),
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path photo = dir / "keywords.jpg";
        fs::remove(photo);
        fs::remove(photo.string() + "_original");
        make_photo(photo, c.tags);
        // Checks the fixture before writing, so a wrong starting state is reported apart from a
        // wrong result.
        EXPECT_EQ(fields(photo)["IPTC:Keywords"], c.iptc_before);
        catalogue.shown[1] = photo;
        const WriteReport report = write(dir.path(), {"keywords.jpg"}, c.edit);
        ASSERT_EQ(report.written, std::vector<PhotoId>{1}) << to_json_text(report.to_json());
        const auto after = fields(photo);
        // Unlike operator[], an absent tag shows as "(none)", telling "removed entirely" apart
        // from "empty".
        const auto held = [&](const std::string& tag) {
            const auto at = after.find(tag);
            return at == after.end() ? std::string("(none)") : at->second;
        };
        EXPECT_EQ(held("IPTC:Keywords"), c.iptc_after);
        EXPECT_EQ(held("XMP-dc:Subject"), c.xmp_after);
        std::vector<std::string> messages;
        for (const auto& warning : report.warnings) messages.push_back(warning.message);
        std::vector<std::string> expected;
        for (std::string warning : c.warnings) {
            // Only the first "{photo}", 7 characters long, is replaced with the photo's path.
            if (const auto at = warning.find("{photo}"); at != std::string::npos) warning.replace(at, 7, photo.string());
            expected.push_back(std::move(warning));
        }
        EXPECT_EQ(messages, expected);
    }
}

// A tmpfs of its own, so that filling it leaves the rest of the machine alone.
class SmallFileSystem {
public:
    // Mounting a tmpfs needs privileges; when mount fails, errno's text is kept right away and the
    // object stays unmounted so the test can skip. create_directory does nothing if the directory
    // is already there.
    explicit SmallFileSystem(const fs::path& at) : at_(at) {
        fs::create_directory(at_);
        if (::mount("tamrel-test", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k,mode=0755") == 0) {
            mounted_ = true;
        } else {
            why_not_ = std::strerror(errno);
        }
    }
    // A lazy detach unmounts even while files on it are still open; an object that never mounted
    // touches nothing.
    ~SmallFileSystem() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    // Not copyable, so only one object can ever unmount a given mount.
    SmallFileSystem(const SmallFileSystem&) = delete;
    SmallFileSystem& operator=(const SmallFileSystem&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& why_not() const { return why_not_; }

    // Writes a filler file until the file system refuses more.
    void fill() {
        // The file is opened in the 'e' mode of the GNU C library, which sets close-on-exec, and
        // left unbuffered so each 4096-byte fwrite goes straight to the file system. The first
        // short write, when the space runs out, ends the loop at once. If the file cannot be
        // opened, ASSERT_NE returns from this function before anything is written.
        const std::string block(4096, 'x');
        FILE* filler = std::fopen((at_ / "filler").c_str(), "we");
        ASSERT_NE(filler, nullptr);
        std::setvbuf(filler, nullptr, _IONBF, 0);
        while (std::fwrite(block.data(), 1, block.size(), filler) == block.size()) {
        }
        std::fclose(filler);
    }

private:
    fs::path at_;
    bool mounted_ = false;
    std::string why_not_;
};

// ExifTool words a full disk differently for each format and step; the free room decides.
TEST_F(WriteOutcomes, AFullDiskIsCalledAFullDisk) {
    // Each pass builds its own SmallFileSystem at the same path; the previous one unmounts at the
    // end of its pass, so every format starts with a fresh 256 KiB.
    for (const char* name : {"a.jpg", "a.tif"}) {
        SCOPED_TRACE(name);
        SmallFileSystem small(dir / "small");
        // GTEST_SKIP returns from the whole test, so the second format is skipped too.
        if (!small.mounted())
            GTEST_SKIP() << "cannot mount a small tmpfs here (" << small.why_not()
                         << "); WriteOutcome.NoRoomAfterAFailedWriteIsAFullDisk covers the classification";
        const fs::path photo = dir / "small" / name;
        // Image data larger than ExifTool's buffers, so that writing it is what fails.
        testing::run_tool("/usr/bin/vips", {"black", photo.native(), "200", "200", "--bands", "3"});
        small.fill();
        const std::string before = testing::read_file(photo);

        // The job runs inside the small mount, so ExifTool's output lands on the full file system.
        const WriteReport report = write(dir / "small", {name}, R"({"title": {"state": "set", "value": "T"}})");
        ASSERT_EQ(report.failures.size(), 1u) << to_json_text(report.to_json());
        EXPECT_EQ(report.failures[0].lead, Lead::DiskFull) << report.failures[0].detail;
        // A failed write leaves the photo byte for byte as it was.
        EXPECT_EQ(testing::read_file(photo), before);
    }
}

// The ordinary case beside the read-back check: camera files of each format, and a PNG, take a
// typical edit of every field, and nothing reads back otherwise.
TEST_F(WriteOutcomes, ATypicalEditOfCameraFilesReadsBackAsAsked) {
    const std::vector<std::string> names = {"Canon_40D.jpg", "Arbitro.tiff", "samplefilehub.heif", "IMG_5195.HEIC"};
    // Fixture files are copied, never written in place, so each run starts from the same bytes.
    for (const auto& name : names) fs::copy_file(fs::path(TAMREL_TEST_FIXTURES) / name, dir / name);
    make_photo(dir / "p.png");
    std::vector<std::string> all = names;
    all.push_back("p.png");
    // Ids follow write()'s numbering, i + 1 in order, so every photo has a reading shown before
    // the write.
    for (std::size_t i = 0; i < all.size(); ++i) catalogue.shown[static_cast<PhotoId>(i + 1)] = dir / all[i];
    const WriteReport report = write(dir.path(), all, R"({
        "dateTaken": {"kind": "value", "local": "2020-02-02T02:02:02", "zoneOffset": null},
        "coordinates": {"state": "set", "value": {"latitude": 59.9139, "longitude": 10.7522}},
        "altitude": {"state": "set", "value": 23.5},
        "locationName": {"state": "set", "value": "Aker Brygge"}, "city": {"state": "set", "value": "Oslo"},
        "region": {"state": "set", "value": "Østlandet"}, "country": {"state": "set", "value": "Norge"},
        "title": {"state": "set", "value": "Fjord"}, "description": {"state": "set", "value": "Two lines\nof text"},
        "creator": {"state": "set", "value": "Åse Berg"}, "copyright": {"state": "set", "value": "© 2020 Åse Berg"},
        "keywords": {"add": ["fjord", "båt"], "remove": ["absent"]}, "rating": {"state": "set", "value": 4}})");
    // Every photo must be written with no failure; other warnings are allowed, only read-back ones
    // are not.
    EXPECT_EQ(report.written.size(), all.size()) << to_json_text(report.to_json());
    EXPECT_TRUE(report.failures.empty()) << to_json_text(report.to_json());
    // Both verb forms are checked: messages about one field say "reads back", keyword messages say
    // "read back".
    for (const auto& warning : report.warnings)
        EXPECT_EQ(warning.message.find("reads back"), std::string::npos) << warning.path << ": " << warning.message;
    for (const auto& warning : report.warnings)
        EXPECT_EQ(warning.message.find("read back"), std::string::npos) << warning.path << ": " << warning.message;
}

// The read-back of each kind of field against what was asked, on readings made up for it.
TEST(WriteOutcome, ReadBackWarningsPerKindOfField) {
    // `back` stands for the reading after a write. It has a file modification time but no date
    // taken, and a city only in raw IPTC; the expected warnings show that only the friendly fields
    // count.
    PhotoReading back;
    back.technical.file_modified_at = {*DateTakenLocal::parse("2024-01-02T03:04:05"), *ZoneOffset::parse("+01:00")};
    back.friendly.title = "kept";
    back.friendly.coordinates = Coordinates{48.8583701234556, -2.29448198768333};
    back.friendly.altitude = 1234.567901;
    back.friendly.keywords = {"a", "b"};
    back.friendly.rating = Rating::value(2);
    back.raw_fields = {{"IPTC", "Keywords", R"(["a","b"])"}, {"IPTC", "City", "Oslo"}};
    // A value makes a set edit, nullopt a clear edit.
    const auto text = [](TextField field, std::optional<std::string> value) {
        return Change(TextChange<std::string>{field, value ? FieldEdit<std::string>::set(*value)
                                                           : FieldEdit<std::string>::clear()});
    };
    struct Case {
        const char* name;
        Change change;
        std::vector<std::string> warnings;
    };
    // Close numbers pass, far ones warn: 48.858370123456 against the stored 48.8583701234556 is
    // expected silent, 48.86 is not; likewise 1234.56789 against 1234.567901. "Keywords as asked"
    // adds b and removes c, and b is present while c is absent.
    const std::vector<Case> cases = {
        {"a title as asked", text(TextField::Title, "kept"), {}},
        {"a title cleared that stays", text(TextField::Title, std::nullopt),
         {R"(The title reads back as "kept" instead of empty)"}},
        {"a city only IPTC holds", text(TextField::City, "Oslo"), {R"(The city reads back as empty instead of "Oslo")"}},
        {"the file's own time", DateFromFileModifiedTime{},
         {"The date taken reads back as empty instead of 2024-01-02T03:04:05+01:00"}},
        {"coordinates through EXIF's fractions", CoordinatesChange{FieldEdit<CoordinatesInput>::set({48.858370123456, -2.294481987654})},
         {}},
        {"coordinates elsewhere", CoordinatesChange{FieldEdit<CoordinatesInput>::set({48.86, -2.29})},
         {"The coordinates read back as 48.8583701234556, -2.29448198768333 instead of 48.86, -2.29"}},
        {"an altitude through a fraction", AltitudeChange{FieldEdit<double>::set(1234.56789)}, {}},
        {"an altitude cleared that stays", AltitudeChange{FieldEdit<double>::clear()},
         {"The altitude reads back as 1234.567901 instead of empty"}},
        {"keywords as asked", KeywordsChange<std::string>{{"b"}, {"c"}}, {}},
        {"a keyword removed that stays", KeywordsChange<std::string>{{}, {"a"}},
         {R"(The keywords read back as ["a", "b"], still with ["a"])"}},
        {"a rating", RatingChange{FieldEdit<std::uint8_t>::set(3)}, {"The rating reads back as 2 instead of 3"}},
    };
    for (const Case& c : cases) {
        // Each change is checked alone as a one-element span, with no earlier reading passed.
        EXPECT_EQ(writing::read_back_warnings(std::span<const Change>(&c.change, 1), back), c.warnings) << c.name;
    }
}

// IPTC's keywords after a keyword edit, against what Tamrel showed before it: a removed keyword's
// cut copy left behind, or a kept keyword that the write cut, is a warning for the keywords.
TEST(WriteOutcome, ReadBackOfIptcKeywordsAgainstTheirCutCopies) {
    const std::string k70(70, 'k');
    const std::string k64(64, 'k');
    const std::string l40 = accented(40, 0);
    const std::string l32 = accented(32, 0);
    const auto list = [](const std::vector<std::string>& items) { return to_json_text(Json(items)); };
    PhotoReading before;
    // Before the write, k70 is held in IPTC as its cut k64 copy, and l40 fits whole as 40 Latin-1
    // bytes.
    before.friendly.keywords = {"old", k70, l40};
    before.raw_fields = {{"IPTC", "Keywords", list({"old", k64, l40})}};
    const Change remove70 = KeywordsChange<std::string>{{}, {k70}};
    const Change add_x = KeywordsChange<std::string>{{"x"}, {}};
    struct Case {
        const char* name;
        Change change;
        std::vector<std::string> shown;
        std::vector<std::string> iptc;
        std::vector<std::string> warnings;
    };
    // k64 left after removing k70 warns unless a shown keyword is k64 itself. After adding x, l40
    // turning into l32 warns "without l40", while k64 standing for k70 does not, since that copy
    // was already cut before.
    const std::vector<Case> cases = {
        {"the copy removed", remove70, {"old", l40}, {"old", l40}, {}},
        {"the copy left",
         remove70,
         {"old", l40},
         {"old", k64, l40},
         {"The keywords read back as " + tamrel::quoted_list(std::vector<std::string>{"old", k64, l40}) +
          ", still with " + tamrel::quoted_list(std::vector<std::string>{k64}) + " in IPTC:Keywords"}},
        {"the copy is a kept keyword", remove70, {"old", l40, k64}, {"old", k64, l40}, {}},
        {"a kept keyword cut",
         add_x,
         {"old", k70, l40, "x"},
         {"old", k64, l32, "x"},
         {"The keywords read back as " + tamrel::quoted_list(std::vector<std::string>{"old", k64, l32, "x"}) +
          ", without " + tamrel::quoted_list(std::vector<std::string>{l40}) + " in IPTC:Keywords"}},
        {"kept keywords whole", add_x, {"old", k70, l40, "x"}, {"old", k64, l40, "x"}, {}},
    };
    for (const Case& c : cases) {
        PhotoReading back;
        back.friendly.keywords = c.shown;
        back.raw_fields = {{"IPTC", "Keywords", list(c.iptc)}};
        // Passing `before` lets the check tell earlier cuts from ones this write made.
        EXPECT_EQ(writing::read_back_warnings(std::span<const Change>(&c.change, 1), back, &before), c.warnings)
            << c.name;
    }
}

TEST(WriteOutcome, NoRoomAfterAFailedWriteIsAFullDisk) {
    const std::string writing = "Error: Error writing output file - /p/a.jpg";
    const std::string creating = "Error: Error creating temporary file: /p/a.jpg_exiftool_tmp";
    const std::string image_data = "Error: Error writing image data - /p/a.tif";
    const std::string copying = "Could not copy the backup \"/p/a.jpg_original\": Input/output error (os error 5)";
    const std::string gone = "Could not open the photo \"/p/a.jpg\": No such file or directory (os error 2)";
    // 100 * 1024 bytes (100 KiB) sits below the 5 MiB passed to the check, and 100 * kMiB above
    // it, so the cases put free room on either side.
    constexpr std::uint64_t kMiB = 1024 * 1024;
    struct Case {
        const char* name;
        WriteResult result;
        writing::FreeSpace free;
        WriteResult expected;
    };
    // Only the lead ever changes, never the detail text. With no files left, creating a temporary
    // file is a full disk even with plenty of bytes; with nullopt, the file count does not count.
    // FileGone, NoBackup and written results pass through unchanged, even with no room at all.
    const Case cases[] = {
        {"no room for a new copy", WriteResult::failed(Lead::CouldNotWrite, writing), {100 * 1024, 50},
         WriteResult::failed(Lead::DiskFull, writing)},
        {"room enough: another fault", WriteResult::failed(Lead::CouldNotWrite, writing), {100 * kMiB, 50},
         WriteResult::failed(Lead::CouldNotWrite, writing)},
        {"no file can be made", WriteResult::failed(Lead::CouldNotWrite, creating), {100 * kMiB, 0},
         WriteResult::failed(Lead::DiskFull, creating)},
        {"a file system that counts no files", WriteResult::failed(Lead::CouldNotWrite, creating),
         {100 * kMiB, std::nullopt}, WriteResult::failed(Lead::CouldNotWrite, creating)},
        {"a TIFF's own wording", WriteResult::failed(Lead::CouldNotWrite, image_data), {100 * 1024, 50},
         WriteResult::failed(Lead::DiskFull, image_data)},
        {"a TIFF's own wording, room enough", WriteResult::failed(Lead::CouldNotWrite, image_data), {100 * kMiB, 50},
         WriteResult::failed(Lead::CouldNotWrite, image_data)},
        {"a restore's copy", WriteResult::failed(Lead::ReadOrWriteFailed, copying), {0, 0},
         WriteResult::failed(Lead::DiskFull, copying)},
        {"a photo gone stays gone", WriteResult::failed(Lead::FileGone, gone), {0, 0},
         WriteResult::failed(Lead::FileGone, gone)},
        {"a missing backup stays missing", WriteResult::failed(Lead::NoBackup, gone), {0, 0},
         WriteResult::failed(Lead::NoBackup, gone)},
        {"written", WriteResult::written("/p/a.jpg_original", {}), {0, 0},
         WriteResult::written("/p/a.jpg_original", {})},
    };
    // Every case asks for the same 5 MiB; only the result and the free room vary.
    for (const auto& c : cases)
        EXPECT_EQ(writing::disk_full_if_no_room(c.result, 5 * kMiB, c.free), c.expected) << c.name;
}

}  // namespace
}  // namespace tamrel
