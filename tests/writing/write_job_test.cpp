// The write and restore job's loop: outcomes stored and reported, the cancellation point, the
// progress throttle and the one report, with a catalogue and per-photo actions of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>

#include "support/child_process.hpp"
#include "support/support.hpp"
#include "writing/run_end.hpp"
#include "writing/write_job.hpp"

namespace tamrel {
namespace {

using testing::TmpdirOverride;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Records what the job asked of the index and the order of its last steps.
class FakeCatalogue : public WriteCatalogue {
public:
    // Logs "read N" so tests can check which photos were read again and in what order. It fails
    // only for the photo id in fail_read, with read_error as its kind. Otherwise it answers an
    // empty optional, meaning no reading was returned.
    Result<std::optional<PhotoReading>> read_and_store(PhotoId photo, const fs::path&, const CheckedPhotoFile&) override {
        log.push_back("read " + std::to_string(photo));
        if (photo == fail_read) return fail(AppError{read_error, "the index refused the reading", std::nullopt});
        return {};
    }
    // Logs "store N" even when the call then fails. For the photo id in fail_store it fails as a
    // full disk and records nothing. Otherwise it keeps the latest error per photo, so a later
    // store for the same photo replaces the earlier one, and nullopt means the error was cleared.
    Result<void> store_write_error(PhotoId photo, const std::optional<std::string>& error) override {
        log.push_back("store " + std::to_string(photo));
        if (photo == fail_store) return fail(AppError{ErrorKind::DiskFull, "the index is full", std::nullopt});
        write_errors[photo] = error;
        return {};
    }
    // Only logs "finish". This lets JobRun's sink put the job's release and its events into one
    // ordered log.
    void finish_write(const WriteJob&) override { log.push_back("finish"); }

    std::vector<std::string> log;
    std::map<PhotoId, std::optional<std::string>> write_errors;
    // Photo ids start at 1 in Library, so the default 0 matches no photo and no call fails.
    PhotoId fail_read = 0;
    PhotoId fail_store = 0;
    ErrorKind read_error = ErrorKind::Io;
};

// Photos 1, 2, 3 ... as files in a library folder of their own.
struct Library {
    // The temporary folder is the library root, and each target's id equals the number in its file
    // name.
    TempDir dir;
    std::vector<Target> targets;

    explicit Library(int count) {
        for (int i = 1; i <= count; ++i) {
            const std::string name = "p" + std::to_string(i) + ".jpg";
            testing::write_file(dir / name, "photo");
            // Each target holds the relative name, the absolute path, the library folder and the
            // photo id; the outcome tables are keyed by the relative name.
            targets.push_back({name, dir / name, dir.path(), i});
        }
    }
};

// A job whose cancel flag starts false; the tests set it to true through job.cancel to ask for a
// stop.
WriteJob new_job(JobId id = 7) { return WriteJob{std::make_shared<std::atomic<bool>>(false), id}; }

// An action that answers each photo's outcome from a table by file name.
PhotoAction outcomes(std::map<std::string, Result<WriteResult>> by_name, std::vector<std::string>* seen = nullptr) {
    // The table is moved into the lambda, so the action owns it after outcomes returns. The `at`
    // call throws std::out_of_range for a name with no entry. The tests rely on this only where
    // the loop must never reach that photo.
    return [by_name = std::move(by_name), seen](const CheckedPhotoFile& photo) -> Result<WriteResult> {
        const std::string name = photo.path().filename().string();
        if (seen) seen->push_back(name);
        return by_name.at(name);
    };
}

struct Run {
    WriteReport report;
    Result<void> result;
    std::vector<WriteEvent> events;
};

// Drives run_targets alone, without the value files, finish_write or the final report event that
// run_write_with adds. The default clock always answers the same time point, so the throttle sees
// no time pass.
Run run_loop(FakeCatalogue& catalogue, const WriteJob& job, std::span<const Target> targets, const PhotoAction& action,
             MonotonicClock clock = [] { return std::chrono::steady_clock::time_point{}; }) {
    Run run;
    // The job id is set here because run_targets only fills the rest of the report it is given by
    // reference.
    run.report.job_id = job.job_id;
    WriteSettings settings;
    settings.clock = std::move(clock);
    run.result = run_targets(catalogue, job, targets, settings,
                             [&](const WriteEvent& event) { run.events.push_back(event); }, action, run.report);
    return run;
}

TEST(WriteJob, OutcomesAreStoredAndReported) {
    Library library(3);
    FakeCatalogue catalogue;
    const WriteJob job = new_job();
    auto run = run_loop(catalogue, job, library.targets,
                        outcomes({{"p1.jpg", WriteResult::written("p1.jpg_original", {})},
                                  {"p2.jpg", WriteResult::unchanged({"Warning: [minor] odd"})},
                                  {"p3.jpg", WriteResult::failed(Lead::CouldNotWrite, "Error: a\nError: b")}}));
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.report.written, std::vector<PhotoId>{1});
    EXPECT_EQ(run.report.unchanged, std::vector<PhotoId>{2});
    EXPECT_EQ(run.report.warnings, (std::vector<WriteWarning>{{2, "p2.jpg", "Warning: [minor] odd"}}));
    EXPECT_EQ(run.report.failures, (std::vector<WriteFailure>{{3, "p3.jpg", Lead::CouldNotWrite, "Error: a\nError: b"}}));
    EXPECT_FALSE(run.report.cancelled);
    // Only the written photo is read again, before its error is cleared.
    EXPECT_EQ(catalogue.log, (std::vector<std::string>{"read 1", "store 1", "store 2", "store 3"}));
    // A written photo's stored error is nullopt, so a successful write clears any error it had
    // before.
    EXPECT_EQ(catalogue.write_errors[1], std::nullopt);
    // The warning of the unchanged photo goes into the report only; the error stored for it is
    // still cleared.
    EXPECT_EQ(catalogue.write_errors[2], std::nullopt);
    // The stored text is the lead's text, one space, then the detail. For example, CouldNotWrite
    // with detail "Error: a\nError: b" gives "Could not write metadata. Error: a\nError: b".
    EXPECT_EQ(catalogue.write_errors[3], "Could not write metadata. Error: a\nError: b");
}

// A photo that failed after ExifTool had changed it is read again, so that the index does not
// keep describing it as it was; a plain failure is not.
TEST(WriteJob, AFailedPhotoThatWasChangedIsReadAgain) {
    Library library(2);
    FakeCatalogue catalogue;
    WriteResult changed = WriteResult::failed(Lead::CouldNotWrite, "The photo was changed, but its write did not complete: x");
    // Marks the failure as having changed the file on disk; the rest of the failed result stays as
    // built above.
    std::get<WriteResult::Failed>(changed.outcome).photo_changed = true;
    auto run = run_loop(catalogue, new_job(), library.targets,
                        outcomes({{"p1.jpg", changed}, {"p2.jpg", WriteResult::failed(Lead::CouldNotWrite, "y")}}));
    ASSERT_TRUE(run.result);
    EXPECT_EQ(run.report.failures,
              (std::vector<WriteFailure>{
                  {1, "p1.jpg", Lead::CouldNotWrite, "The photo was changed, but its write did not complete: x"},
                  {2, "p2.jpg", Lead::CouldNotWrite, "y"}}));
    EXPECT_TRUE(run.report.written.empty());
    // "read 1" comes before "store 1", so the re-read of the changed photo comes before its error
    // is stored.
    EXPECT_EQ(catalogue.log, (std::vector<std::string>{"read 1", "store 1", "store 2"}));
    EXPECT_EQ(catalogue.write_errors[1], "Could not write metadata. The photo was changed, but its write did not complete: x");
}

TEST(WriteJob, APhotoMovedAwayFailsAndTheNextIsHandled) {
    Library library(2);
    // The file is removed before the job starts, so the failure comes from opening the photo, not
    // from the action.
    fs::remove(library.targets[0].absolute_path);
    FakeCatalogue catalogue;
    std::vector<std::string> seen;
    auto run = run_loop(catalogue, new_job(), library.targets,
                        outcomes({{"p2.jpg", WriteResult::written("b", {})}}, &seen));
    ASSERT_TRUE(run.result);
    // The detail names the absolute path and carries the OS error text, error 2, for a missing
    // file.
    const std::string detail = "Could not open the photo \"" + library.targets[0].absolute_path.string() +
                               "\": No such file or directory (os error 2)";
    EXPECT_EQ(run.report.failures, (std::vector<WriteFailure>{{1, "p1.jpg", Lead::FileGone, detail}}));
    EXPECT_EQ(catalogue.write_errors[1], "File was moved or deleted. " + detail);
    // The action is never called for the missing photo, so the table needs no entry for p1.
    EXPECT_EQ(seen, std::vector<std::string>{"p2.jpg"});
    EXPECT_EQ(run.report.written, std::vector<PhotoId>{2});
}

TEST(WriteJob, StoppingErrorsLeaveTheReportAsItStands) {
    // Only the index stops a job; a photo that was changed on disk is still in the report.
    const std::string changed = "The photo was changed, but the index could not be updated: ";
    // Each case chooses photo 2's outcome and which catalogue call fails for photo 2. It also
    // gives the job's expected error message, the catalogue log and the report's failures.
    struct Case {
        const char* name;
        PhotoId fail_read;
        PhotoId fail_store;
        ErrorKind read_error;
        Result<WriteResult> second;
        std::string message;
        std::vector<std::string> log;
        std::vector<WriteFailure> failures;
    };
    // In every case photo 1 is written with one warning, which is why each report keeps written
    // [1] and one warning. A failed re-read gives the lead ReadOrWriteFailed whatever the error's
    // kind. A failed store of a re-read photo takes DiskFull from the error's kind. A failure that
    // cannot be stored stays in the report as the action gave it, and an unchanged photo adds no
    // failure.
    const Case cases[] = {
        {"the re-read cannot be stored", 2, 0, ErrorKind::Io, WriteResult::written("b", {}),
         "the index refused the reading", {"read 1", "store 1", "read 2"},
         {{2, "p2.jpg", Lead::ReadOrWriteFailed, changed + "the index refused the reading"}}},
        // A read-only index is no fault of the photo's permissions.
        {"the index is read-only", 2, 0, ErrorKind::PermissionDenied, WriteResult::written("b", {}),
         "the index refused the reading", {"read 1", "store 1", "read 2"},
         {{2, "p2.jpg", Lead::ReadOrWriteFailed, changed + "the index refused the reading"}}},
        {"a written photo's error cannot be cleared", 0, 2, ErrorKind::Io, WriteResult::written("b", {}),
         "the index is full", {"read 1", "store 1", "read 2", "store 2"},
         {{2, "p2.jpg", Lead::DiskFull, changed + "the index is full"}}},
        {"a failure cannot be stored", 0, 2, ErrorKind::Io, WriteResult::failed(Lead::CouldNotWrite, "Error: x"),
         "the index is full", {"read 1", "store 1", "store 2"}, {{2, "p2.jpg", Lead::CouldNotWrite, "Error: x"}}},
        {"the write error cannot be stored", 0, 2, ErrorKind::Io, WriteResult::unchanged({}), "the index is full",
         {"read 1", "store 1", "store 2"}, {}},
    };
    // A fresh library and catalogue per case keep one case's files and log out of the next.
    for (const auto& c : cases) {
        Library library(3);
        FakeCatalogue catalogue;
        catalogue.fail_read = c.fail_read;
        catalogue.fail_store = c.fail_store;
        catalogue.read_error = c.read_error;
        std::vector<std::string> seen;
        auto run = run_loop(catalogue, new_job(), library.targets,
                            outcomes({{"p1.jpg", WriteResult::written("a", {"w"})}, {"p2.jpg", c.second}}, &seen));
        // The job's result is the catalogue's error, while the report keeps everything gathered
        // before the stop.
        ASSERT_FALSE(run.result) << c.name;
        EXPECT_EQ(run.result.error().message, c.message) << c.name;
        EXPECT_EQ(run.report.written, std::vector<PhotoId>{1}) << c.name;
        EXPECT_EQ(run.report.failures, c.failures) << c.name;
        EXPECT_EQ(run.report.warnings.size(), 1u) << c.name;
        EXPECT_EQ(seen, (std::vector<std::string>{"p1.jpg", "p2.jpg"})) << c.name;  // the third is never touched
        EXPECT_EQ(catalogue.log, c.log) << c.name;
    }
}

TEST(WriteJob, AnyErrorOfOnePhotoIsItsFailureAndTheJobGoesOn) {
    struct Case {
        const char* name;
        AppError error;
        Lead lead;
    };
    // Errors returned by the action instead of a WriteResult. Only the DiskFull kind maps to
    // Lead::DiskFull; the internal, invalid-input and ExifTool errors all become CouldNotWrite.
    const Case cases[] = {
        {"an unexpected ExifTool answer",
         AppError::internal("ExifTool answered a write with an unexpected count", "\"\""), Lead::CouldNotWrite},
        {"a path ExifTool cannot take", AppError::invalid_input("Photo path is not UTF-8: \"/p/\\xFF.jpg\""),
         Lead::CouldNotWrite},
        {"a damaged photo", AppError::exiftool("ExifTool could not read \"/p/b.jpg\": odd header", "/p/b.jpg"),
         Lead::CouldNotWrite},
        {"a full disk", AppError{ErrorKind::DiskFull, "No space left", std::nullopt}, Lead::DiskFull},
    };
    for (const auto& c : cases) {
        Library library(3);
        FakeCatalogue catalogue;
        std::vector<std::string> seen;
        auto run = run_loop(catalogue, new_job(), library.targets,
                            outcomes({{"p1.jpg", WriteResult::written("a", {})},
                                      {"p2.jpg", fail(c.error)},
                                      {"p3.jpg", WriteResult::unchanged({})}},
                                     &seen));
        // The job still succeeds because an action's error counts against its photo alone.
        ASSERT_TRUE(run.result) << c.name << ": " << run.result.error().message;
        EXPECT_EQ(run.report.failures, (std::vector<WriteFailure>{{2, "p2.jpg", c.lead, c.error.message}})) << c.name;
        // The stored text is built with lead_text, as for any failure: the lead's text, a space,
        // then the error's message.
        EXPECT_EQ(catalogue.write_errors[2], std::string(lead_text(c.lead)) + " " + c.error.message) << c.name;
        EXPECT_EQ(run.report.written, std::vector<PhotoId>{1}) << c.name;
        EXPECT_EQ(run.report.unchanged, std::vector<PhotoId>{3}) << c.name;
        // All three photos reach the action, so the loop goes on past the failed one.
        EXPECT_EQ(seen.size(), 3u) << c.name;
    }
}

TEST(WriteJob, ProgressAtMostOncePerIntervalAndBeforeTheFirstPhoto) {
    struct Case {
        const char* name;
        std::chrono::milliseconds step;  // the clock advances this much per photo
        std::vector<std::uint64_t> done;  // the progress events sent
    };
    // The worked numbers assume one clock reading per photo, at 1000 s plus done × step, and a 250
    // ms interval. At 100 ms the first event goes at done 0. Done 1 and 2 are only 100 and 200 ms
    // later. Done 3 is 300 ms later and is sent, and done 4 is 100 ms after that and is not, which
    // gives {0, 3}. At exactly 250 ms each photo is sent, so an interval equal to 250 ms is
    // enough.
    const Case cases[] = {
        {"five photos within 250 ms", 10ms, {0}},
        {"each photo 250 ms after the last", 250ms, {0, 1, 2, 3, 4}},
        {"100 ms per photo", 100ms, {0, 3}},
    };
    for (const auto& c : cases) {
        Library library(5);
        FakeCatalogue catalogue;
        auto now = std::chrono::steady_clock::time_point{} + 1000s;
        // The lambda captures `now` and the case by reference and moves the clock forward on each
        // call. It must not outlive this loop's iteration.
        auto clock = [&] {
            const auto at = now;
            now += c.step;
            return at;
        };
        std::map<std::string, Result<WriteResult>> all;
        // Here the relative path is just "pN.jpg", the same key that outcomes looks up by file
        // name.
        for (const auto& target : library.targets) all.emplace(target.relative_path, WriteResult::unchanged({}));
        auto run = run_loop(catalogue, new_job(3), library.targets, outcomes(all), clock);
        ASSERT_TRUE(run.result);
        std::vector<std::uint64_t> done;
        for (const auto& event : run.events) {
            // std::get would throw if the loop sent anything but progress, so run_targets alone
            // never sends the report.
            const auto& progress = std::get<WriteProgress>(event);
            EXPECT_EQ(progress.job_id, 3u);
            EXPECT_EQ(progress.total, 5u);
            // Each progress names the photo about to be handled: done 0 names p1.jpg.
            EXPECT_EQ(progress.current, "p" + std::to_string(progress.done + 1) + ".jpg");
            done.push_back(progress.done);
        }
        EXPECT_EQ(done, c.done) << c.name;
    }
}

// A whole job's events and the order of its last steps.
struct JobRun {
    std::vector<std::string> order;  // catalogue steps and events, in order
    std::vector<WriteEvent> events;
    // Events are logged by name into this catalogue's own log, so "finish" and the events share
    // one order.
    FakeCatalogue catalogue;

    WriteSink sink() {
        // Captures `this`, so the JobRun must outlive the sink and must not be moved while the job
        // runs.
        return [this](const WriteEvent& event) {
            catalogue.log.push_back(std::string(write_event_name(event)));
            events.push_back(event);
        };
    }
    // Assumes the last event is the report; std::get throws if the job sent anything else last.
    const WriteReport& report() const { return std::get<WriteReport>(events.back()); }
};

// A single rating change. The tests that use it need some change to write, and its value is never
// checked.
const std::vector<Change> kRating = {RatingChange{FieldEdit<std::uint8_t>::set(3)}};

TEST(WriteJob, ACancelDuringAPhotoEndsTheJobBeforeTheNext) {
    Library library(3);
    JobRun run;
    const WriteJob job = new_job(4);
    int calls = 0;
    run_write_with(run.catalogue, job, library.targets, kRating, WriteSettings{}, run.sink(),
                   [&](const CheckedPhotoFile&, std::span<const PathChange>) -> Result<WriteResult> {
                       ++calls;
                       job.cancel->store(true);  // as cancel_write does while the photo is written
                       return WriteResult::written("b", {});
                   });
    // The cancel is seen only between photos, so photo 1 completes and the action runs once.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(run.catalogue.log,
              (std::vector<std::string>{"write:progress", "read 1", "store 1", "finish", "write:done"}));
    EXPECT_EQ(to_json_text(run.report().to_json()),
              R"({"jobId":4,"cancelled":true,"stoppedBy":null,"written":[1],"unchanged":[],"failures":[],)"
              R"("warnings":[],"cleanupProblem":null})");
}

// A write job of three photos in a run of its own (the end of a run cannot be undone), ended
// while its first photo is in hand: the photo finishes, no other is begun, and the job has cleaned
// up and reported before `end_run` answers. Argument: a folder for the library and the system's
// temporary folder. Prints what the test checks, one "key=value" line each.
int run_end_role(const std::vector<std::string>& arguments) {
    // The first argument is the test folder; `at` throws if the parent passed none.
    const fs::path folder(arguments.at(0));
    // The temporary folder is pointed at folder/tmp, so the value files the job makes there can be
    // counted after the end.
    TmpdirOverride tmpdir((folder / "tmp").native());
    std::vector<Target> targets;
    for (int i = 1; i <= 3; ++i) {
        const std::string name = "p" + std::to_string(i) + ".jpg";
        testing::write_file(folder / "library" / name, "photo");
        targets.push_back({name, folder / "library" / name, folder / "library", i});
    }
    fs::create_directories(folder / "tmp");
    const std::vector<Change> title = {TextChange<std::string>{TextField::Title, FieldEdit<std::string>::set("t")}};
    JobRun run;
    std::vector<std::string> begun;
    std::promise<void> in_hand;
    std::atomic<bool> finished{false};
    std::atomic<bool> end_seen{false};
    // A jthread joins when it is destroyed, which here is only when run_end_role returns, after
    // the printout.
    std::jthread job([&] {
        run_write_with(run.catalogue, new_job(5), targets, title, WriteSettings{}, run.sink(),
                       [&](const CheckedPhotoFile& photo, std::span<const PathChange>) -> Result<WriteResult> {
                           begun.push_back(photo.name());
                           // Only the first photo hands control to the main thread and then waits,
                           // up to 60 s, for the end of the run to begin. end_seen records whether
                           // the end began while this photo was still in hand.
                           if (begun.size() == 1) {
                               in_hand.set_value();
                               end_seen = testing::eventually([] { return writing::run_is_ending(); }, 60s);
                           }
                           // Only a photo the action reached is rewritten, so the printed contents
                           // show which photos were begun.
                           testing::write_file(folder / "library" / photo.name(), "written");
                           finished = true;
                           return WriteResult::written("b", {});
                       });
    });
    // The run is ended only once the first photo is in hand.
    in_hand.get_future().wait();
    // Gives end_run 60 s; its answer is printed as "ended".
    const bool ended = writing::end_run(60s);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder / "tmp")) left.push_back(entry.path().filename().string());
    std::string log;
    // Joins the ordered steps with commas into one line for the parent to compare.
    for (const auto& step : run.catalogue.log) log += (log.empty() ? "" : ",") + step;
    std::string photos;
    for (const auto& target : targets) photos += (photos.empty() ? "" : ",") + testing::read_file(target.absolute_path);
    // Read before the job thread is joined: `end_run` alone must have waited for the job.
    std::printf("ended=%d\nend seen=%d\nfinished=%d\nbegun=%zu\nsteps=%s\nreport=%s\nleft in tmp=%zu\nphotos=%s\n",
                ended, end_seen.load(), finished.load(), begun.size(), log.c_str(),
                run.events.empty() || !std::holds_alternative<WriteReport>(run.events.back())
                    ? "none"
                    : to_json_text(run.report().to_json()).c_str(),
                left.size(), photos.c_str());
    return 0;
}
// Registers the role under the name the parent test passes to testing::Child.
const testing::RegisterChildRole run_end("write-job-run-end", run_end_role);

// The end of the run (the window closed, SIGTERM, the display lost) during a write job of several
// photos: the photo in hand finishes, the job begins no other, cleans up and reports, and the end
// waits for all of it.
TEST(WriteJobConcurrent, TheRunsEndFinishesThePhotoInHandAndBeginsNoOther) {
    TempDir dir;
    testing::StartingGate gate;
    // The role runs in a child process with the folder as its one argument, and the child's output
    // goes to the file "output" in the folder.
    testing::Child child("write-job-run-end", {dir.path().native()}, gate, dir / "output");
    const auto status = child.wait(120s);
    const std::string output = child.output();
    // A nonzero status prints the child's output to help find which step went wrong.
    ASSERT_EQ(status, 0) << output;
    // "left in tmp=0" shows the value files were removed before end_run answered.
    // "photos=written,photo,photo" shows only p1 was touched.
    EXPECT_EQ(output,
              "ended=1\n"
              "end seen=1\n"
              "finished=1\n"
              "begun=1\n"
              "steps=write:progress,read 1,store 1,finish,write:done\n"
              R"(report={"jobId":5,"cancelled":true,"stoppedBy":null,"written":[1],"unchanged":[],"failures":[],)"
              R"("warnings":[],"cleanupProblem":null})"
              "\n"
              "left in tmp=0\n"
              "photos=written,photo,photo\n");
}

TEST(WriteJob, AValueFolderThatCannotBeUsedStopsBeforeAnyPhoto) {
    Library library(2);
    // A temporary folder whose name contains %, which the job must refuse before it handles any
    // photo.
    const fs::path odd = library.dir / "100%";
    fs::create_directory(odd);
    TmpdirOverride tmpdir(odd);
    JobRun run;
    run_write_with(run.catalogue, new_job(), library.targets, kRating, WriteSettings{}, run.sink(),
                   [](const CheckedPhotoFile&, std::span<const PathChange>) -> Result<WriteResult> {
                       ADD_FAILURE() << "no photo is touched";
                       return WriteResult::unchanged({});
                   });
    // No progress event is sent, because the check happens before the first photo. The job is
    // still released and reported.
    EXPECT_EQ(run.catalogue.log, (std::vector<std::string>{"finish", "write:done"}));
    const WriteReport& report = run.report();
    ASSERT_TRUE(report.stopped_by);
    // Only part of stopped_by is checked, so the wording around the folder name can differ.
    EXPECT_NE(report.stopped_by->find("holds a %, which ExifTool reads as a file name code"), std::string::npos);
    EXPECT_TRUE(report.written.empty() && report.unchanged.empty() && report.failures.empty());
    EXPECT_FALSE(report.cleanup_problem);
    EXPECT_FALSE(report.cancelled);
}

TEST(WriteJob, TheActionSeesTheValueFilesAndTheyAreGoneAfterwards) {
    Library library(1);
    TempDir temp;
    TmpdirOverride tmpdir(temp.path());
    JobRun run;
    fs::path value_file;
    // A text change whose value the job writes to a file, which is why the action receives a path
    // instead of the text.
    const std::vector<Change> city = {TextChange<std::string>{TextField::City, FieldEdit<std::string>::set("Oslo")}};
    run_write_with(run.catalogue, new_job(), library.targets, city, WriteSettings{}, run.sink(),
                   [&](const CheckedPhotoFile&, std::span<const PathChange> changes) -> Result<WriteResult> {
                       // std::get throws unless the first change given to the action is a
                       // path-valued text change.
                       value_file = *std::get<TextChange<fs::path>>(changes[0]).edit.value;
                       EXPECT_EQ(testing::read_file(value_file), "Oslo");
                       return WriteResult::unchanged({});
                   });
    // The value file's whole folder is gone once run_write_with returns, not only the file.
    EXPECT_FALSE(fs::exists(value_file.parent_path()));
    EXPECT_EQ(run.report().unchanged, std::vector<PhotoId>{1});
    EXPECT_FALSE(run.report().stopped_by);
}

TEST(WriteJob, AFatalErrorStillReleasesTheJobAndReports) {
    Library library(2);
    JobRun run;
    run_write_with(run.catalogue, new_job(), library.targets, kRating, WriteSettings{}, run.sink(),
                   [](const CheckedPhotoFile&, std::span<const PathChange>) -> Result<WriteResult> {
                       // The action never returns normally, so photo 1 gets no catalogue step at
                       // all.
                       fatal("an invariant of the test broke");
                   });
    // After the fatal error the job is still released ("finish") and the report event is still
    // sent.
    EXPECT_EQ(run.catalogue.log, (std::vector<std::string>{"write:progress", "finish", "write:done"}));
    EXPECT_EQ(run.report().stopped_by, "an invariant of the test broke");
    EXPECT_FALSE(run.report().cancelled);
}

TEST(WriteJob, AFatalErrorWhileIndexingAWrittenPhotoStillReportsThePhoto) {
    class Poisoned : public FakeCatalogue {
    public:
        // Fails in the way fatal fails, not with a Result error, once the photo has been written.
        Result<std::optional<PhotoReading>> read_and_store(PhotoId, const fs::path&, const CheckedPhotoFile&) override {
            fatal("an earlier panic while using the index poisoned its lock");
        }
    };
    Library library(2);
    Poisoned catalogue;
    std::vector<WriteEvent> events;
    run_write_with(catalogue, new_job(), library.targets, kRating, WriteSettings{},
                   [&](const WriteEvent& event) { events.push_back(event); },
                   [](const CheckedPhotoFile&, std::span<const PathChange>) -> Result<WriteResult> {
                       return WriteResult::written("b", {});
                   });
    const auto& report = std::get<WriteReport>(events.back());
    EXPECT_EQ(report.stopped_by, "an earlier panic while using the index poisoned its lock");
    // The written photo moves from written to failures with the lead ReadOrWriteFailed. The fatal
    // message follows the changed-photo text in the detail and also becomes stopped_by.
    EXPECT_EQ(report.failures,
              (std::vector<WriteFailure>{{1, "p1.jpg", Lead::ReadOrWriteFailed,
                                          "The photo was changed, but the index could not be updated: an earlier "
                                          "panic while using the index poisoned its lock"}}));
    EXPECT_TRUE(report.written.empty());
}

TEST(WriteJob, AnEventTheWindowDoesNotTakeEndsTheThreadAfterTheRelease) {
    Library library(2);
    FakeCatalogue catalogue;
    int photos = 0;
    // The sink fails on the first event, the progress before photo 1. The FatalError therefore
    // leaves run_write_with instead of being turned into a report.
    EXPECT_THROW(run_write_with(catalogue, new_job(), library.targets, kRating, WriteSettings{},
                                [](const WriteEvent&) { fatal("Could not send the event"); },
                                [&](const CheckedPhotoFile&, std::span<const PathChange>) -> Result<WriteResult> {
                                    ++photos;
                                    return WriteResult::unchanged({});
                                }),
                 FatalError);
    // No photo is begun, yet finish_write has run; the job is released before the error leaves the
    // thread.
    EXPECT_EQ(photos, 0);
    EXPECT_EQ(catalogue.log, std::vector<std::string>{"finish"});
}

TEST(WriteJob, RestoreOutcomes) {
    Library library(2);
    // Only p2 has a backup next to it, so p1 must fail as having no backup.
    testing::write_file(library.dir / "p2.jpg_original", "original");
    JobRun run;
    run_restore(run.catalogue, new_job(9), library.targets, WriteSettings{}, run.sink());
    // The missing backup is named by its canonical path, which can differ from the temporary
    // folder's path as given.
    const std::string backup = (fs::canonical(library.dir.path()) / "p1.jpg_original").string();
    EXPECT_EQ(run.report().failures,
              (std::vector<WriteFailure>{{1, "p1.jpg", Lead::NoBackup, "\"" + backup + "\" does not exist"}}));
    EXPECT_EQ(run.report().written, std::vector<PhotoId>{2});
    // The restored photo now holds the backup's contents and counts as written.
    EXPECT_EQ(testing::read_file(library.dir / "p2.jpg"), "original");
    EXPECT_EQ(run.catalogue.write_errors[1], "No backup exists. \"" + backup + "\" does not exist");
    // The photo without a backup has its error stored without being read. The restored photo is
    // read again before its error is cleared.
    EXPECT_EQ(run.catalogue.log, (std::vector<std::string>{"write:progress", "store 1", "read 2", "store 2", "finish",
                                                           "write:done"}));
    EXPECT_FALSE(run.report().cleanup_problem);
}

// cancel_write from a command thread while the job thread is inside a photo.
TEST(WriteJobConcurrent, ACancelFromAnotherThreadEndsTheJobAfterThePhotoInHand) {
    Library library(3);
    // A real library index is used here, so the write slot taken by begin_write is the one
    // cancel_write and finish_write act on.
    Libraries libraries(library.dir / "index.sqlite", library.dir / "thumbnails");
    libraries.make_open(library.dir.path(), 1);
    auto job = libraries.begin_write(1);
    ASSERT_TRUE(job);

    class Releasing : public FakeCatalogue {
    public:
        explicit Releasing(Libraries& libraries) : libraries_(libraries) {}
        // Logs as the fake does, then releases the job in Libraries so the write slot is freed.
        void finish_write(const WriteJob& job) override {
            FakeCatalogue::finish_write(job);
            libraries_.finish_write(job);
        }

    private:
        Libraries& libraries_;
    } catalogue(libraries);

    std::promise<void> inside;
    std::promise<void> cancelled;
    std::vector<WriteEvent> events;
    std::thread thread([&] {
        run_write_with(catalogue, *job, library.targets, kRating, WriteSettings{},
                       [&](const WriteEvent& event) { events.push_back(event); },
                       [&](const CheckedPhotoFile&, std::span<const PathChange>) -> Result<WriteResult> {
                           // The action tells the test it has begun and then blocks until the
                           // cancel has been made. This puts the cancel inside the photo.
                           inside.set_value();
                           cancelled.get_future().wait();
                           return WriteResult::written("b", {});
                       });
    });
    inside.get_future().wait();
    // cancel_write answers true for the job that is running.
    EXPECT_TRUE(libraries.cancel_write(job->job_id));
    cancelled.set_value();
    thread.join();

    const auto& report = std::get<WriteReport>(events.back());
    // The cancel is seen after the photo in hand, so photo 1 is still counted as written.
    EXPECT_TRUE(report.cancelled);
    EXPECT_EQ(report.written, std::vector<PhotoId>{1});
    EXPECT_FALSE(libraries.lock()->open->write);  // released, so the next job can start
}

TEST(WriteEvents, PayloadsKeepTheirKeysInOrder) {
    // The fields are job id, done, total and current, in the order the payload's keys must appear.
    const WriteProgress progress{12, 3, 5, "a/b.jpg"};
    EXPECT_EQ(write_event_name(WriteEvent(progress)), "write:progress");
    EXPECT_EQ(to_json_text(write_event_payload(WriteEvent(progress))),
              R"({"jobId":12,"done":3,"total":5,"current":"a/b.jpg"})");
    WriteReport report;
    // The largest 64-bit job id is printed in full as an integer.
    report.job_id = 18446744073709551615u;
    report.stopped_by = "stop";
    // A negative photo id is kept as is in the payload.
    report.written = {1, -2};
    report.unchanged = {3};
    report.failures = {{4, "c.png", Lead::DiskFull, "full"}};
    report.warnings = {{3, "d.tif", "Warning: x"}};
    report.cleanup_problem = "left";
    EXPECT_EQ(write_event_name(WriteEvent(report)), "write:done");
    // In the failure payload the lead appears as its text: DiskFull is "Not enough space on
    // disk.".
    EXPECT_EQ(to_json_text(write_event_payload(WriteEvent(report))),
              R"({"jobId":18446744073709551615,"cancelled":false,"stoppedBy":"stop","written":[1,-2],"unchanged":[3],)"
              R"("failures":[{"photoId":4,"path":"c.png","lead":"Not enough space on disk.","detail":"full"}],)"
              R"("warnings":[{"photoId":3,"path":"d.tif","message":"Warning: x"}],"cleanupProblem":"left"})");
}

}  // namespace
}  // namespace tamrel
