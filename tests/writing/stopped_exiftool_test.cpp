// An ExifTool that Tamrel stopped past its deadline and that is not gone a moment after its kill
// (a process stuck in the kernel, imitated by holding its group as running): the write tells where
// the photo is, the photo's later writes say the same instead of failing on a missing file, and
// the run settles the photo once that ExifTool ends; a photo put back under its name, by the run or
// by the next start, is listed again without a scan.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>

#include "catalogue/index_fixtures.hpp"
#include "catalogue/library.hpp"
#include "exiftool/exiftool.hpp"
#include "exiftool/metadata.hpp"
#include "platform/live_processes.hpp"
#include "support/child_process.hpp"
#include "support/support.hpp"
#include "writing/in_flight.hpp"
#include "writing/metadata_edit.hpp"
#include "writing/run_end.hpp"
#include "writing/stopped_exiftool.hpp"
#include "writing/write_arguments.hpp"
#include "writing/write_job.hpp"
#include "writing/write_outcome.hpp"
#include "writing/writing.hpp"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::names_in;
using testing::eventually;
using testing::read_file;

// A library folder with one photo, "a.jpg", a whole new copy of it for the stand-in ExifTool to
// leave between its renames, and the stand-in's settings; the records folder is this scene's.
struct Scene {
    fs::path dir;
    fs::path root;
    fs::path photo;
    std::string before;
    std::string copy;

    explicit Scene(const fs::path& at) : dir(at), root(at / "library"), photo(root / "a.jpg") {
        fs::create_directories(root);
        testing::make_photo(photo, {"-XMP-dc:Title=before"});
        testing::make_photo(dir / "new.jpg", {"-XMP-dc:Title=after"});
        before = read_file(photo);
        copy = read_file(dir / "new.jpg");
        testing::write_file(dir / "copy", copy);
        SharedExifTool real{"/usr/bin/perl", testing::pinned_exiftool()};
        auto answer = real.run([&](ExifTool& process) {
            return metadata::read_metadata_batch(process, std::span<const fs::path>(&photo, 1));
        });
        if (!answer || !answer->front()) throw std::runtime_error("the fixture photo reads");
        Json item = Json::parse(answer->front()->answer_json);
        item["SourceFile"] = "@FILE@";
        testing::write_file(dir / "answer.json", "[" + to_json_text(item) + "]");
        ::setenv("TAMREL_FAKE_ANSWER", (dir / "answer.json").c_str(), 1);
        ::setenv("TAMREL_FAKE_WRITE_STALLS", "between-renames", 1);
        ::setenv("TAMREL_FAKE_NEW_COPY", (dir / "copy").c_str(), 1);
        ::setenv("TAMREL_FAKE_GROUP_FILE", (dir / "group").c_str(), 1);
        writing::use_in_flight_folder(dir / "in-flight");
        writing::set_stopped_exiftool_wait(200ms);
    }
    ~Scene() {
        for (const char* name : {"TAMREL_FAKE_ANSWER", "TAMREL_FAKE_WRITE_STALLS", "TAMREL_FAKE_NEW_COPY", "TAMREL_FAKE_GROUP_FILE"})
            ::unsetenv(name);
        writing::use_in_flight_folder({});
        writing::set_stopped_exiftool_wait(writing::kStoppedExifToolWait);
        writing::when_photo_put_back({});
    }

    fs::path backup() const { return photo.native() + "_original"; }
};

// Holds the stand-in ExifTool's group as running (a process no kill ends for now) from the moment
// it stalls until `release`, or the end of the scope.
class StuckExifTool {
public:
    explicit StuckExifTool(const fs::path& group_file)
        : watcher_([this, group_file] {
              if (!eventually([&] { return fs::exists(group_file) || stop_.load(); }, 60s) || stop_.load()) return;
              group_ = std::stoi(read_file(group_file));
              live::hold_group_running(group_, true);
          }) {}
    ~StuckExifTool() { release(); }
    void release() {
        stop_ = true;
        if (watcher_.joinable()) watcher_.join();
        if (group_ > 0) live::hold_group_running(group_, false);
    }

private:
    std::atomic<bool> stop_{false};
    pid_t group_ = 0;
    std::jthread watcher_;
};

// Writes a title into the scene's photo through the stand-in, which stalls between its renames
// until its deadline (3 s) ends it.
Result<WriteResult> write_title(const Scene& scene) {
    SharedExifTool stalling{"/usr/bin/perl", fs::path(TAMREL_TEST_SCRIPTS) / "fake_exiftool.pl", 3000ms};
    auto file = CheckedPhotoFile::resolve(scene.root, scene.photo);
    if (!file) return fail(std::move(file.error()));
    auto edit = writing::decode_edit(Json::parse(R"({"title": {"state": "set", "value": "x"}})"));
    if (!edit) return fail(AppError::invalid_input(edit.error()));
    auto changes = std::move(*edit).check();
    if (!changes) return fail(std::move(changes.error()));
    auto run = writing::with_value_files(changes->changes, [&](std::span<const PathChange> with_paths) {
        return writing::write_photo_file(stalling, *file, with_paths);
    });
    if (!run) return fail(std::move(run.error()));
    // As the job takes it: an error of the exchange is the photo's failure.
    if (!run->result) return writing::photo_failure(run->result.error());
    return std::move(run->result);
}

// The index of the scene's library, with the photo marked missing, as a look at it or a scan
// finds it while it is away from its name; put-back photos are noted in it as the application does.
struct Indexed {
    std::shared_ptr<Libraries> libraries;
    LibraryId library = 0;
    PhotoId photo = 0;

    explicit Indexed(const Scene& scene)
        : libraries(std::make_shared<Libraries>(scene.dir / "data" / "index.sqlite", scene.dir / "data" / "thumbnails")) {
        fs::create_directories(scene.dir / "data");
        library = testing::value_of(libraries->index().library_for_root(scene.root.native()));
        photo = testing::add_photos(libraries->index(), library, {"a.jpg"}).at("a.jpg");
        if (!libraries->index().mark_missing(photo, 2000)) throw std::runtime_error("marked missing");
        writing::when_photo_put_back(put_back_noter(libraries));
    }
    // Listed again (no longer missing) and to be read again (no file facts).
    bool listed_again() {
        auto stored = libraries->index().photo(photo);
        return stored && *stored && !(*stored)->missing && !(*stored)->facts;
    }
};

TEST(StoppedExifTool, APhotoLeftUnderItsBackupIsToldAndPutBackWhenItsExifToolEnds) {
    for (const bool stuck : {true, false}) {
        SCOPED_TRACE(stuck ? "ExifTool not gone after its kill" : "ExifTool gone at its kill");
        TempDir dir;
        Scene scene(dir.path());
        Indexed indexed(scene);
        std::optional<StuckExifTool> held;
        if (stuck) held.emplace(dir / "group");

        auto result = write_title(scene);
        ASSERT_TRUE(result) << result.error().message;
        const auto* failed = std::get_if<WriteResult::Failed>(&result->outcome);
        ASSERT_TRUE(failed) << result->outcome.index();
        EXPECT_EQ(failed->lead, Lead::CouldNotWrite);
        if (!stuck) {
            // Settled at once: the whole new copy took the photo's place.
            EXPECT_TRUE(failed->photo_changed);
            EXPECT_EQ(read_file(scene.photo), scene.copy);
            EXPECT_TRUE(names_in(dir / "in-flight").empty());
            EXPECT_TRUE(eventually([&] { return indexed.listed_again(); }, 60s));
            continue;
        }
        // The report says where the photo is, and that it was not changed.
        const std::string where = "\"" + scene.photo.native() + "\" is only under \"" + scene.backup().native() + "\" for now";
        EXPECT_FALSE(failed->photo_changed);
        EXPECT_NE(failed->detail.find(where), std::string::npos) << failed->detail;
        EXPECT_EQ(failed->detail.find("The photo was changed"), std::string::npos) << failed->detail;
        EXPECT_FALSE(fs::exists(scene.photo));
        EXPECT_EQ(read_file(scene.backup()), scene.before);

        // A later write of the photo in this run says the same, not that the file is gone, and
        // touches nothing.
        auto waiting = writing::awaiting_stopped_exiftool(scene.root, "a.jpg");
        ASSERT_TRUE(waiting);
        EXPECT_TRUE(waiting->starts_with(where)) << *waiting;
        std::vector<WriteEvent> events;
        bool acted = false;
        const std::vector<Change> title = {TextChange<std::string>{TextField::Title, FieldEdit<std::string>::set("y")}};
        const Target target{"a.jpg", scene.photo, scene.root, indexed.photo};
        indexed.libraries->make_open(scene.root, indexed.library);
        auto job = indexed.libraries->begin_write(indexed.library);
        ASSERT_TRUE(job);
        auto exiftool = std::make_shared<SharedExifTool>("/usr/bin/perl", testing::pinned_exiftool());
        run_write_with(*library_write_catalogue(indexed.libraries, exiftool), *job, std::span(&target, 1), title,
                       WriteSettings{}, [&](const WriteEvent& event) { events.push_back(event); },
                       [&](const CheckedPhotoFile&, std::span<const PathChange>) -> Result<WriteResult> {
                           acted = true;
                           return WriteResult::unchanged({});
                       });
        EXPECT_FALSE(acted);
        ASSERT_FALSE(events.empty());
        const auto* report = std::get_if<WriteReport>(&events.back());
        ASSERT_TRUE(report);
        ASSERT_EQ(report->failures.size(), 1u);
        EXPECT_EQ(report->failures[0].detail, *waiting);

        // Once that ExifTool ends, the run settles the photo as the next start would, and the
        // photo is listed again.
        held->release();
        EXPECT_TRUE(eventually([&] { return fs::exists(scene.photo) && names_in(dir / "in-flight").empty(); }, 60s));
        EXPECT_EQ(read_file(scene.photo), scene.copy);
        EXPECT_FALSE(writing::awaiting_stopped_exiftool(scene.root, "a.jpg"));
        EXPECT_TRUE(eventually([&] { return indexed.listed_again(); }, 60s));
    }
}

// A cancel does not keep the job waiting for the ExifTool it stopped (here for minutes): its
// wait is left at once to the thread that settles the photo once that ExifTool ends, as a wait
// that lasts does, and the write tells where the photo is meanwhile.
TEST(StoppedExifTool, ACancelLeavesTheWaitForAStoppedExifToolToItsThread) {
    TempDir dir;
    Scene scene(dir.path());
    writing::set_stopped_exiftool_wait(std::chrono::minutes(2));
    StuckExifTool held(dir / "group");
    std::atomic<bool> done{false};
    std::optional<Result<WriteResult>> result;
    std::jthread job([&] {
        // Cancelled before the write comes to the wait (and after its lock was taken).
        const writing::PhotoWaitsEndOnCancel waits([] { return true; });
        result.emplace(write_title(scene));
        done = true;
    });
    const bool ended_while_stuck = eventually([&] { return done.load(); }, 60s);
    EXPECT_TRUE(ended_while_stuck) << "the write went on waiting for its stopped ExifTool after the cancel";
    held.release();
    job.join();
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result) << (*result).error().message;
    if (ended_while_stuck) {
        const auto* failed = std::get_if<WriteResult::Failed>(&(*result)->outcome);
        ASSERT_TRUE(failed);
        EXPECT_NE(failed->detail.find("is only under"), std::string::npos) << failed->detail;
    }
    // Settled once that ExifTool ends.
    EXPECT_TRUE(eventually([&] { return fs::exists(scene.photo) && names_in(dir / "in-flight").empty(); }, 60s));
    EXPECT_EQ(read_file(scene.photo), scene.copy);
}

// A run whose stopped ExifTool had not ended when the run ended: the photo is away from its name,
// its record kept. Argument: the scene's folder. Prints what the test checks.
int run_ends_while_exiftool_stuck_role(const std::vector<std::string>& arguments) {
    const fs::path dir(arguments.at(0));
    Scene scene(dir);
    StuckExifTool held(dir / "group");
    auto result = write_title(scene);
    const auto* failed = result ? std::get_if<WriteResult::Failed>(&result->outcome) : nullptr;
    const bool told = failed && failed->detail.find("is only under") != std::string::npos;
    const bool ended = writing::end_run(60s);
    std::printf("told=%d\nended=%d\nphoto=%d\nrecords=%zu\n", told, ended, fs::exists(scene.photo) ? 1 : 0,
                names_in(dir / "in-flight").size());
    return 0;
}
const testing::RegisterChildRole run_ends_while_exiftool_stuck("run-ends-while-exiftool-stuck",
                                                               run_ends_while_exiftool_stuck_role);

// The next start puts that photo back under its name (its ExifTool is gone by then), and the
// photo, which a look found missing meanwhile, is listed again without a scan.
TEST(StoppedExifTool, APhotoTheStartPutsBackIsListedAgain) {
    TempDir dir;
    {
        testing::StartingGate gate;
        testing::Child child("run-ends-while-exiftool-stuck", {dir.path().native()}, gate, dir / "output");
        const auto status = child.wait(120s);
        const std::string output = child.output();
        ASSERT_EQ(status, 0) << output;
        ASSERT_EQ(output, "told=1\nended=1\nphoto=0\nrecords=1\n");
    }
    // The child's stand-in was ended by its deadline's kill; only the child held it as running.
    const fs::path root = dir / "library";
    const fs::path photo = root / "a.jpg";
    writing::use_in_flight_folder(dir / "in-flight");
    auto libraries = std::make_shared<Libraries>(dir / "data" / "index.sqlite", dir / "data" / "thumbnails");
    fs::create_directories(dir / "data");
    const LibraryId library = testing::value_of(libraries->index().library_for_root(root.native()));
    const PhotoId id = testing::add_photos(libraries->index(), library, {"a.jpg"}).at("a.jpg");
    ASSERT_TRUE(libraries->index().mark_missing(id, 2000));
    writing::when_photo_put_back(put_back_noter(libraries));

    writing::recover_in_flight();
    writing::when_photo_put_back({});
    writing::use_in_flight_folder({});

    EXPECT_EQ(read_file(photo), read_file(dir / "new.jpg"));
    EXPECT_TRUE(names_in(dir / "in-flight").empty());
    // Listed again, and to be read again (its new copy is what the photo holds now).
    EXPECT_TRUE(eventually(
        [&] {
            auto stored = libraries->index().photo(id);
            return stored && *stored && !(*stored)->missing && !(*stored)->facts;
        },
        60s));
}

}  // namespace
}  // namespace tamrel
