// The records of writes and restores in flight: what a run that ended abruptly left beside a
// photo is removed at the next start, and only that; and one photo is worked on by one process at
// a time, so that nothing one window finds beside a photo is another window's work in progress.
#include "writing/in_flight.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "exiftool/exiftool.hpp"
#include "exiftool/metadata.hpp"
#include "support/support.hpp"
#include "writing/metadata_edit.hpp"
#include "writing/write_arguments.hpp"
#include "writing/writing.hpp"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

// A records folder of the test's own for as long as it lives.
class RecordsFolder {
public:
    explicit RecordsFolder(const fs::path& folder) { writing::use_in_flight_folder(folder); }
    ~RecordsFolder() { writing::use_in_flight_folder({}); }
};

CheckedPhotoFile checked(const fs::path& root, const fs::path& photo) {
    auto file = CheckedPhotoFile::resolve(root, photo);
    if (!file) throw std::runtime_error(file.error().message);
    return std::move(*file);
}

// Takes the photo's lock and records the work in a process of its own that then ends without
// cleaning up, as a killed run does.
void record_and_die(const fs::path& root, const fs::path& photo, writing::InFlightKind kind,
                    const std::string& temporary) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto file = CheckedPhotoFile::resolve(root, photo);
        if (!file) ::_exit(2);
        auto in_flight = writing::PhotoInFlight::take(*file);
        if (!in_flight || !in_flight->record(kind, temporary)) ::_exit(3);
        ::_exit(0);  // no destructor runs: the record stays
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(InFlight, TheNextStartRemovesExactlyWhatTheEndedRunLeft) {
    struct Case {
        std::string name;
        writing::InFlightKind kind;
        std::string temporary;
        // Changes the library after the run ended and before the next start.
        std::function<void(const fs::path& album)> then;
        std::vector<std::string> album_after;  // the photo's folder after the start
        bool record_kept;
    };
    const std::vector<Case> cases = {
        {"a write's temporary file", writing::InFlightKind::Write, "a.jpg_exiftool_tmp",
         [](const fs::path& album) { write_file(album / "a.jpg_exiftool_tmp", "new copy"); },
         {"a.jpg", "other.jpg_exiftool_tmp"}, false},
        {"a write ended between ExifTool's renames", writing::InFlightKind::Write, "a.jpg_exiftool_tmp",
         [](const fs::path& album) {
             fs::rename(album / "a.jpg", album / "a.jpg_original");
             write_file(album / "a.jpg_exiftool_tmp", "new copy");
         },
         {"a.jpg", "a.jpg_original", "other.jpg_exiftool_tmp"}, false},
        {"a restore's temporary file", writing::InFlightKind::Restore, ".tamrel-restore-Ab12Cd",
         [](const fs::path& album) {
             write_file(album / ".tamrel-restore-Ab12Cd", "part of a backup");
             write_file(album / ".tamrel-restore-Zz99Zz", "not this run's");
         },
         {".tamrel-restore-Zz99Zz", "a.jpg", "other.jpg_exiftool_tmp"}, false},
        {"nothing left: the work had not begun or was done", writing::InFlightKind::Write, "a.jpg_exiftool_tmp",
         [](const fs::path&) {}, {"a.jpg", "other.jpg_exiftool_tmp"}, false},
        {"the folder replaced by another one of the same name", writing::InFlightKind::Write, "a.jpg_exiftool_tmp",
         [](const fs::path& album) {
             fs::rename(album, album.parent_path() / "gone");
             write_file(album / "a.jpg", "photo");
             write_file(album / "a.jpg_exiftool_tmp", "someone else's");
             write_file(album / "other.jpg_exiftool_tmp", "someone else's");
         },
         {"a.jpg", "a.jpg_exiftool_tmp", "other.jpg_exiftool_tmp"}, false},
        {"the library unreachable for now", writing::InFlightKind::Write, "a.jpg_exiftool_tmp",
         [](const fs::path& album) {
             write_file(album / "a.jpg_exiftool_tmp", "new copy");
             fs::rename(album.parent_path(), album.parent_path().parent_path() / "unplugged");
         },
         {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path root = dir / "library";
        const fs::path album = root / "album";
        write_file(album / "a.jpg", "photo");
        // Another program's interrupted write: no record names it.
        write_file(album / "other.jpg_exiftool_tmp", "foreign");
        RecordsFolder records(dir / "data" / "in-flight");

        record_and_die(root, album / "a.jpg", c.kind, c.temporary);
        ASSERT_EQ(names_in(dir / "data" / "in-flight").size(), 1u);
        c.then(album);
        writing::recover_in_flight();

        EXPECT_EQ(names_in(album), c.album_after);
        EXPECT_EQ(names_in(dir / "data" / "in-flight").size(), c.record_kept ? 1u : 0u);
        if (c.name == "a write ended between ExifTool's renames") {
            EXPECT_EQ(testing::read_file(album / "a.jpg"), "new copy");
        }
    }
}

// A record the start could not resolve (its library was opened by another path that is gone now,
// say) is resolved by the photo's next write, which then goes ahead.
TEST(InFlight, ThePhotosNextWriteResolvesARecordLeftForIt) {
    TempDir dir;
    const fs::path root = dir / "library";
    fs::create_directories(root / "album");
    testing::make_photo(root / "album" / "a.jpg", {"-XMP-dc:Title=before"});
    fs::create_directory_symlink(root, dir / "old-path");
    RecordsFolder records(dir / "in-flight");
    record_and_die(dir / "old-path", dir / "old-path" / "album" / "a.jpg", writing::InFlightKind::Write,
                   "a.jpg_exiftool_tmp");
    write_file(root / "album" / "a.jpg_exiftool_tmp", "left by the killed run");
    fs::remove(dir / "old-path");
    writing::recover_in_flight();
    ASSERT_TRUE(fs::exists(root / "album" / "a.jpg_exiftool_tmp"));

    SharedExifTool exiftool{"/usr/bin/perl", testing::pinned_exiftool()};
    auto edit = writing::decode_edit(Json::parse(R"({"title": {"state": "set", "value": "after"}})"));
    ASSERT_TRUE(edit);
    auto changes = std::move(*edit).check();
    ASSERT_TRUE(changes);
    auto run = writing::with_value_files(changes->changes, [&](std::span<const PathChange> with_paths) {
        const CheckedPhotoFile photo = checked(root, root / "album" / "a.jpg");
        return writing::write_photo_file(exiftool, photo, with_paths);
    });
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->result) << run->result.error().message;
    EXPECT_EQ(*run->result, WriteResult::written((root / "album" / "a.jpg_original").string(), {}));
    EXPECT_EQ(names_in(root / "album"), (std::vector<std::string>{"a.jpg", "a.jpg_original"}));
    EXPECT_EQ(names_in(dir / "in-flight"), std::vector<std::string>{});
}

// A record whose process still runs (another window's photo in hand) is left alone.
TEST(InFlight, TheStartLeavesTheRecordOfARunningWindowAlone) {
    TempDir dir;
    const fs::path root = dir / "library";
    write_file(root / "a.jpg", "photo");
    RecordsFolder records(dir / "in-flight");
    const CheckedPhotoFile photo = checked(root, root / "a.jpg");
    auto in_flight = writing::PhotoInFlight::take(photo);
    ASSERT_TRUE(in_flight) << in_flight.error().message;
    ASSERT_TRUE(in_flight->record(writing::InFlightKind::Write, "a.jpg_exiftool_tmp"));
    write_file(root / "a.jpg_exiftool_tmp", "being written");

    writing::recover_in_flight();
    EXPECT_TRUE(fs::exists(root / "a.jpg_exiftool_tmp"));
    EXPECT_EQ(names_in(dir / "in-flight").size(), 1u);
}

// Two windows write the same photo: the second waits for the first, whose ExifTool's temporary
// file it never sees (and so never takes for one left from an interrupted write, nor removes);
// then it writes. Each window is a thread here, with a lock file of its own opening.
TEST(InFlight, AWindowWaitsForAnotherWindowsWriteOfTheSamePhoto) {
    TempDir dir;
    const fs::path root = dir / "library";
    fs::create_directories(root);
    testing::make_photo(root / "a.jpg", {"-XMP-dc:Title=before"});
    RecordsFolder records(dir / "in-flight");
    SharedExifTool exiftool{"/usr/bin/perl", testing::pinned_exiftool()};

    const CheckedPhotoFile first = checked(root, root / "a.jpg");
    std::optional<writing::PhotoInFlight> held;
    {
        auto taken = writing::PhotoInFlight::take(first);
        ASSERT_TRUE(taken) << taken.error().message;
        held.emplace(std::move(*taken));
    }
    ASSERT_TRUE(held->record(writing::InFlightKind::Write, "a.jpg_exiftool_tmp"));
    write_file(root / "a.jpg_exiftool_tmp", "the first window's ExifTool at work");

    auto edit = writing::decode_edit(Json::parse(R"({"title": {"state": "set", "value": "second"}})"));
    ASSERT_TRUE(edit);
    auto changes = std::move(*edit).check();
    ASSERT_TRUE(changes);
    std::atomic<bool> done{false};
    Result<WriteResult> second = fail(AppError::internal("not run", "yet"));
    std::thread other([&] {
        auto run = writing::with_value_files(changes->changes, [&](std::span<const PathChange> with_paths) {
            const CheckedPhotoFile photo = checked(root, root / "a.jpg");
            return writing::write_photo_file(exiftool, photo, with_paths);
        });
        second = run ? std::move(run->result) : fail(run.error());
        done = true;
    });
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(done) << "the second window did not wait";
    EXPECT_EQ(testing::read_file(root / "a.jpg_exiftool_tmp"), "the first window's ExifTool at work");
    fs::remove(root / "a.jpg_exiftool_tmp");
    held.reset();
    other.join();

    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(*second, WriteResult::written((root / "a.jpg_original").string(), {}));
    auto reading = exiftool.run([&](ExifTool& process) { return metadata::read_metadata(process, root / "a.jpg"); });
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->friendly.title, "second");
    EXPECT_EQ(names_in(dir / "in-flight"), std::vector<std::string>{});
}

}  // namespace
}  // namespace tamrel
