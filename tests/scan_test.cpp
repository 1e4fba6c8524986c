/*
 * Runs run_scan against FakeCatalogue and checks the events, the report and the catalogue calls
 * the scan makes. ScanRun fills a temporary folder, opens it as library 1 and begins a job on it,
 * then fixes batches of two, two workers, a clock that only moves when a test sets `now`, and a
 * thumbnail maker that fails on names beginning with "broken". The test builds a run, sets what
 * the fake catalogue should answer, calls run() once and reads the recorded events and calls.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "scan.hpp"
#include "scan_fake_catalogue.hpp"
#include "support.hpp"

namespace tamrel {
namespace {

using testing::FakeCatalogue;
using testing::TempDir;
using testing::write_file;

// A job over a folder, its events recorded; the clock stands still unless a test moves it, so
// only the forced progress events appear.
struct ScanRun {
    TempDir dir;
    std::filesystem::path root = dir / "library";
    Libraries libraries{"/nonexistent/index.sqlite", "/nonexistent/thumbnails"};
    FakeCatalogue catalogue;
    ScanSettings settings;
    // The default time point; settings.clock returns this value, so time stands still unless a
    // test assigns it.
    std::chrono::steady_clock::time_point now{};
    std::vector<ScanEvent> events;
    std::function<void(const ScanEvent&)> on_event;
    ScanJob job;

    explicit ScanRun(std::vector<std::string> photos = {}) {
        std::filesystem::create_directories(root);
        for (const auto& photo : photos) write_file(root / photo, "photo " + photo);
        libraries.make_open(root, 1);
        // begin_scan(1) finds the library only because make_open registered the root under id 1
        // just before.
        job = *libraries.begin_scan(1);
        catalogue.libraries = &libraries;
        // Two photos a batch: five photos are read in batches {1, 2}, {3, 4}, {5}.
        settings.batch_size = 2;
        settings.worker_count = 2;
        settings.clock = [this] { return now; };
        settings.make_thumbnail = [](const std::filesystem::path& path) -> Result<std::string> {
            // Any name starting with "broken" fails; every other file gets text naming it.
            if (path.filename().string().starts_with("broken"))
                return fail(AppError::io("Could not make a thumbnail of \"" + path.string() + "\": bad", path));
            return "jpeg of " + path.filename().string();
        };
    }

    ScanReport run() {
        run_scan(catalogue, job, settings, [this](const ScanEvent& event) {
            // The event is stored before on_event runs, so a hook already sees it in events.
            events.push_back(event);
            if (on_event) on_event(event);
        });
        EXPECT_FALSE(events.empty());
        return std::get<ScanReport>(events.back());
    }

    // The stage of each progress event, then "done".
    std::vector<std::string> event_stages() const {
        std::vector<std::string> stages;
        for (const auto& event : events) {
            // Anything that is not progress is the report, named "done".
            if (auto progress = std::get_if<ScanProgress>(&event))
                stages.emplace_back(scan_stage_name(progress->stage));
            else
                stages.emplace_back("done");
        }
        return stages;
    }
};

TEST(RunScan, CompleteScanSendsStageEventsThenOneReportAfterTheRelease) {
    ScanRun run({"a.jpg", "broken.jpg", "c.png", "d.tif", "e.heic"});
    // c.png fails its reading, broken.jpg its thumbnail, so the failures differ in kind.
    run.catalogue.unreadable_names = {"c.png"};
    // Each pair is a deleted photo's id and its thumbnail version, if it had one.
    run.catalogue.deleted = {{40, 3}, {41, std::nullopt}};
    const auto report = run.run();

    EXPECT_EQ(run.event_stages(), (std::vector<std::string>{"readingMetadata", "makingThumbnails", "done"}));
    EXPECT_EQ(to_json_text(scan_event_payload(run.events[0])),
              R"j({"jobId":1,"stage":"readingMetadata","found":5,"toRead":5,"metadataRead":0,"failed":0,)j"
              R"j("thumbnailsToMake":0,"thumbnailsDone":0,"thumbnailsFailed":0})j");
    // Thumbnails to make is 5 although c.png failed its reading: a photo whose reading fails still
    // gets a thumbnail.
    EXPECT_EQ(to_json_text(scan_event_payload(run.events[1])),
              R"j({"jobId":1,"stage":"makingThumbnails","found":5,"toRead":5,"metadataRead":5,"failed":1,)j"
              R"j("thumbnailsToMake":5,"thumbnailsDone":0,"thumbnailsFailed":0})j");
    const std::string broken = (run.root / "broken.jpg").string();
    EXPECT_EQ(to_json_text(report.to_json()),
              R"j({"jobId":1,"found":5,"toRead":5,"metadataRead":5,"failed":1,"thumbnailsToMake":5,)j"
              R"j("thumbnailsDone":5,"thumbnailsFailed":1,"cancelled":false,"stoppedBy":null,)j"
              R"j("failures":[{"photoId":3,"path":"c.png","detail":"Unreadable c.png"}],)j"
              R"j("thumbnailFailures":[{"photoId":2,"path":"broken.jpg","detail":"Could not make a thumbnail of \")j" +
                  broken + R"j(\": bad"}],"unreadableFolders":[]})j");

    // Batches of two in walk order; the deleted photo with a thumbnail lost its file, the other
    // had none to lose; the end time is stored and the job released before the report.
    EXPECT_EQ(run.catalogue.batches, (std::vector<std::vector<PhotoId>>{{1, 2}, {3, 4}, {5}}));
    EXPECT_TRUE(run.catalogue.called("remove 40-3"));
    EXPECT_FALSE(run.catalogue.called("remove 41"));
    // The end time is stored, then the job released, both before the report is sent.
    EXPECT_EQ(run.catalogue.calls.back(), "release");
    EXPECT_EQ(run.catalogue.calls[run.catalogue.calls.size() - 2], "finished");
    // Five thumbnails tried, broken.jpg's failed: four files stored.
    EXPECT_EQ(run.catalogue.files.size(), 4u);
    EXPECT_EQ(run.catalogue.files.at("1/1-1"), "jpeg of a.jpg");
    // broken.jpg (id 2) gets a row with no version, while e.heic (id 5) gets version 1.
    EXPECT_EQ(run.catalogue.thumbnail_rows.at(2), std::nullopt);
    EXPECT_EQ(run.catalogue.thumbnail_rows.at(5), ThumbnailVersion{1});
}

}  // namespace
}  // namespace tamrel
