/*
 * Drives run_scan against FakeCatalogue over small real folders whose files only have to exist,
 * and checks the order of events, the counts in the report, and the calls made to the catalogue.
 * ScanRun holds the per-test world: a folder opened as library 1, a job taken from Libraries, a
 * frozen clock, a fake thumbnail maker and a log of events. The table-driven cases each arrange a
 * hook or an error, then check that the scan either cancels or stops with a message. In every case
 * the job is released as the last catalogue call, before the report is sent.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "scanning/scan.hpp"
#include "scanning/scan_fake_catalogue.hpp"
#include "support/support.hpp"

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
    // These paths lie under a folder that doesn't exist. Here Libraries provides only the open
    // state and the scan jobs; storage calls go to the fake catalogue.
    Libraries libraries{"/nonexistent/index.sqlite", "/nonexistent/thumbnails"};
    FakeCatalogue catalogue;
    ScanSettings settings;
    std::chrono::steady_clock::time_point now{};
    std::vector<ScanEvent> events;
    std::function<void(const ScanEvent&)> on_event;
    ScanJob job;

    explicit ScanRun(std::vector<std::string> photos = {}) {
        std::filesystem::create_directories(root);
        for (const auto& photo : photos) write_file(root / photo, "photo " + photo);
        // make_open has to come first, because begin_scan needs an open library. The first job id
        // handed out is 1.
        libraries.make_open(root, 1);
        job = *libraries.begin_scan(1);
        // Pointing the catalogue at libraries makes its finish_scan release the real job slot,
        // which the later begin_scan checks rely on.
        catalogue.libraries = &libraries;
        // With two per batch, five photos are read as the batches {1, 2}, {3, 4} and {5}.
        settings.batch_size = 2;
        settings.worker_count = 2;
        settings.clock = [this] { return now; };
        // Names that start with "broken" fail; any other name gets a fake JPEG text that the
        // checks compare.
        settings.make_thumbnail = [](const std::filesystem::path& path) -> Result<std::string> {
            if (path.filename().string().starts_with("broken"))
                return fail(AppError::io("Could not make a thumbnail of \"" + path.string() + "\": bad", path));
            return "jpeg of " + path.filename().string();
        };
    }

    ScanReport run() {
        run_scan(catalogue, job, settings, [this](const ScanEvent& event) {
            events.push_back(event);
            if (on_event) on_event(event);
        });
        EXPECT_FALSE(events.empty());
        return std::get<ScanReport>(events.back());
    }

    // The stage of each progress event, then "done".
    std::vector<std::string> event_stages() const {
        // Uses the fact that an event is either a ScanProgress or a ScanReport.
        std::vector<std::string> stages;
        for (const auto& event : events) {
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
    // c.png fails its reading, while broken.jpg is read but fails its thumbnail, so the report has
    // one failure of each kind.
    run.catalogue.unreadable_names = {"c.png"};
    // Photo 40 had thumbnail version 3, whose file must be removed; photo 41 had no thumbnail.
    run.catalogue.deleted = {{40, 3}, {41, std::nullopt}};
    const auto report = run.run();

    // With the clock frozen, walk progress is never due, so only the forced stage events appear.
    EXPECT_EQ(run.event_stages(), (std::vector<std::string>{"readingMetadata", "makingThumbnails", "done"}));
    EXPECT_EQ(to_json_text(scan_event_payload(run.events[0])),
              R"j({"jobId":1,"stage":"readingMetadata","found":5,"toRead":5,"metadataRead":0,"failed":0,)j"
              R"j("thumbnailsToMake":0,"thumbnailsDone":0,"thumbnailsFailed":0})j");
    // thumbnailsToMake is 5 because the fake catalogue lists c.png as well, even though its
    // reading failed.
    EXPECT_EQ(to_json_text(scan_event_payload(run.events[1])),
              R"j({"jobId":1,"stage":"makingThumbnails","found":5,"toRead":5,"metadataRead":5,"failed":1,)j"
              R"j("thumbnailsToMake":5,"thumbnailsDone":0,"thumbnailsFailed":0})j");
    const std::string broken = (run.root / "broken.jpg").string();
    // thumbnailsDone is 5 with one failure: a failed thumbnail still counts as done.
    EXPECT_EQ(to_json_text(report.to_json()),
              R"j({"jobId":1,"found":5,"toRead":5,"retried":0,"metadataRead":5,"failed":1,"thumbnailsToMake":5,)j"
              R"j("thumbnailsDone":5,"thumbnailsFailed":1,"cancelled":false,"stoppedBy":null,)j"
              R"j("failures":[{"photoId":3,"path":"c.png","detail":"Unreadable c.png"}],)j"
              R"j("thumbnailFailures":[{"photoId":2,"path":"broken.jpg","detail":"Could not make a thumbnail of \")j" +
                  broken + R"j(\": bad"}],"unreadableFolders":[]})j");

    // Batches of two in walk order; the deleted photo with a thumbnail lost its file, the other
    // had none to lose; the end time is stored and the job released before the report.
    EXPECT_EQ(run.catalogue.batches, (std::vector<std::vector<PhotoId>>{{1, 2}, {3, 4}, {5}}));
    EXPECT_TRUE(run.catalogue.called("remove 40-3"));
    EXPECT_FALSE(run.catalogue.called("remove 41"));
    EXPECT_EQ(run.catalogue.calls.back(), "release");
    EXPECT_EQ(run.catalogue.calls[run.catalogue.calls.size() - 2], "finished");
    // Four of the five stored; broken.jpg has no file.
    EXPECT_EQ(run.catalogue.files.size(), 4u);
    EXPECT_EQ(run.catalogue.files.at("1/1-1"), "jpeg of a.jpg");
    // Photo 2 is broken.jpg, given its id by walk order; an empty row marks its failure, and photo
    // 5 gets version 1 because it had none before.
    EXPECT_EQ(run.catalogue.thumbnail_rows.at(2), std::nullopt);
    EXPECT_EQ(run.catalogue.thumbnail_rows.at(5), ThumbnailVersion{1});
}

TEST(RunScan, CancellationStopsBetweenUnitsOfWork) {
    struct Case {
        const char* name;
        std::size_t photos;
        std::function<void(ScanRun&)> arrange;
        std::vector<std::string> stages;
        std::uint64_t metadata_read;
        std::size_t batches;
        std::uint64_t thumbnails_done;
        std::function<void(ScanRun&)> check;
    };
    // The cancel goes through Libraries by job id, the way a command would cancel.
    auto cancel = [](ScanRun& run) { ASSERT_TRUE(run.libraries.cancel_scan(run.job.job_id)); };
    const Case cases[] = {
        {"during the walk: the merge and the stage-2 event still happen, no batch is read", 3,
         [&](ScanRun& run) {
             // A clock a second further on every reading lets the walk report each photo.
             run.settings.clock = [&run] { return run.now += std::chrono::seconds(1); };
             // Cancels on every progress event; the walk still finishes all three photos, each
             // reported by the moving clock.
             run.on_event = [&](const ScanEvent& event) {
                 if (std::holds_alternative<ScanProgress>(event)) cancel(run);
             };
             // Deleted photos are still handled after a cancel during the walk.
             run.catalogue.deleted = {{9, 2}};
         },
         {"findingPhotos", "findingPhotos", "findingPhotos", "readingMetadata", "done"}, 0, 0, 0,
         [](ScanRun& run) {
             EXPECT_TRUE(run.catalogue.called("merge"));
             EXPECT_TRUE(run.catalogue.called("remove 9-2"));
         }},
        {"during metadata: the batch finishes, the next is not read", 5,
         [&](ScanRun& run) { run.catalogue.on_batch = [&](std::size_t) { cancel(run); }; },
         {"readingMetadata", "done"}, 2, 1, 0, [](ScanRun& run) { EXPECT_FALSE(run.catalogue.called("list")); }},
        {"during the last batch: stage 3 begins and ends at once", 5,
         [&](ScanRun& run) {
             // Batch 2 is the third and last (2, 2 and 1 photos), so all five get read before the
             // cancel is seen.
             run.catalogue.on_batch = [&](std::size_t batch) {
                 if (batch == 2) cancel(run);
             };
         },
         {"readingMetadata", "makingThumbnails", "done"}, 5, 3, 0,
         [](ScanRun& run) { EXPECT_FALSE(run.catalogue.called("store")); }},
        {"during thumbnails: the one in flight is stored, unclaimed ones stay needed", 6,
         [&](ScanRun& run) {
             // One worker makes the thumbnails in order, so making p3 is the last one started: p3
             // is stored and p4 is never claimed.
             run.settings.worker_count = 1;
             auto make = run.settings.make_thumbnail;
             run.settings.make_thumbnail = [&run, make, cancel](const std::filesystem::path& path) {
                 if (path.filename() == "p3.jpg") cancel(run);
                 return make(path);
             };
         },
         {"readingMetadata", "makingThumbnails", "done"}, 6, 3, 3,
         [](ScanRun& run) {
             EXPECT_EQ(run.catalogue.thumbnail_rows.size(), 3u);
             EXPECT_TRUE(run.catalogue.thumbnail_rows.contains(3));
             EXPECT_FALSE(run.catalogue.thumbnail_rows.contains(4));
         }},
        {"reopening the library: the old scan ends, keeps its job id and leaves the new slot alone", 5,
         [](ScanRun& run) {
             // Reopening replaces the library's state in the middle of the batch. The old job sees
             // this as a cancel; its release must not free the slot of job 2.
             run.catalogue.on_batch = [&run](std::size_t) {
                 run.libraries.make_open(run.root, 1);
                 auto next = run.libraries.begin_scan(1);
                 ASSERT_TRUE(next);
                 EXPECT_EQ(next->job_id, 2u);
             };
         },
         {"readingMetadata", "done"}, 2, 1, 0,
         [](ScanRun& run) {
             EXPECT_EQ(std::get<ScanReport>(run.events.back()).counts.job_id, 1u);
             // Job 2 still holds the slot after the old scan ends.
             EXPECT_EQ(run.libraries.begin_scan(1).error().message, "Library 1 is being scanned already");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> photos;
        // The photos are named p1.jpg, p2.jpg and so on, which the arrange steps refer to by name.
        for (std::size_t i = 1; i <= c.photos; ++i) photos.push_back("p" + std::to_string(i) + ".jpg");
        ScanRun run(photos);
        c.arrange(run);
        const auto report = run.run();
        EXPECT_EQ(run.event_stages(), c.stages);
        EXPECT_TRUE(report.cancelled);
        EXPECT_EQ(report.stopped_by, std::nullopt);
        EXPECT_EQ(report.counts.found, c.photos);
        EXPECT_EQ(report.counts.metadata_read, c.metadata_read);
        EXPECT_EQ(run.catalogue.batches.size(), c.batches);
        EXPECT_EQ(report.counts.thumbnails_done, c.thumbnails_done);
        // A cancelled scan never stores an end time.
        EXPECT_FALSE(run.catalogue.called("finished"));
        EXPECT_EQ(run.catalogue.calls.back(), "release");
        c.check(run);
    }
}

TEST(RunScan, AnErrorOrABrokenInvariantStopsTheScanAndStillReleasesAndReports) {
    struct Case {
        const char* name;
        std::function<void(ScanRun&)> arrange;
        std::vector<std::string> stages;
        std::function<std::string(ScanRun&)> stopped_by;
        std::function<void(ScanRun&)> check;
    };
    // The same error object serves several cases, and stopped_by has to equal its message.
    const AppError database = AppError::io("Storing what the scan found in the index failed: locked", "/i");
    const Case cases[] = {
        {"a root that cannot be listed stops before the merge",
         [](ScanRun& run) { std::filesystem::remove_all(run.root); }, {"done"},
         [](ScanRun& run) {
             // The root itself can't be listed, so the walk ends with no photos and an OS error
             // text, and no stage event is sent.
             return "Could not read the folder \"" + run.root.string() + "\": No such file or directory (os error 2)";
         },
         [](ScanRun& run) {
             EXPECT_FALSE(run.catalogue.called("merge"));
             const auto& report = std::get<ScanReport>(run.events.back());
             ASSERT_EQ(report.unreadable_folders.size(), 1u);
             // The root is reported under the empty relative path.
             EXPECT_EQ(report.unreadable_folders[0].path, "");
         }},
        {"the merge", [&](ScanRun& run) { run.catalogue.merge_error = database; }, {"done"},
         [&](ScanRun&) { return database.message; },
         [](ScanRun& run) { EXPECT_FALSE(run.catalogue.called("read")); }},
        {"thumbnail removals of deleted photos: every one is tried, every failure named",
         [](ScanRun& run) {
             run.catalogue.deleted = {{7, 1}, {8, 2}, {9, 3}};
             // Photo 8's removal succeeds between two that fail: every removal runs, and the
             // failures are joined with "; " in the order they were tried.
             run.catalogue.remove_errors = {{7, AppError::from_io("Could not delete the thumbnail", "/t/1/7-1.jpg", EACCES)},
                                            {9, AppError::from_io("Could not delete the thumbnail", "/t/1/9-3.jpg", EIO)}};
         },
         {"done"},
         [](ScanRun&) {
             return std::string("Could not delete the thumbnail \"/t/1/7-1.jpg\": Permission denied (os error 13); ") +
                    "Could not delete the thumbnail \"/t/1/9-3.jpg\": Input/output error (os error 5)";
         },
         [](ScanRun& run) {
             EXPECT_TRUE(run.catalogue.called("remove 8-2"));
             EXPECT_TRUE(run.catalogue.called("remove 9-3"));
             EXPECT_FALSE(run.catalogue.called("read"));
         }},
        {"reading a batch as a whole", [&](ScanRun& run) { run.catalogue.read_error = database; },
         {"readingMetadata", "done"}, [&](ScanRun&) { return database.message; },
         [](ScanRun& run) { EXPECT_EQ(run.catalogue.batches.size(), 1u); }},
        {"listing the thumbnails to make", [&](ScanRun& run) { run.catalogue.list_error = database; },
         {"readingMetadata", "done"}, [&](ScanRun&) { return database.message; }, [](ScanRun&) {}},
        {"storing a thumbnail",
         [](ScanRun& run) {
             run.settings.worker_count = 1;  // stored in photo order
             // The second store is photo 2 at version 1, so one thumbnail is done and photo 2's
             // row is never updated.
             run.catalogue.store_fails_at = 1;
         },
         {"readingMetadata", "makingThumbnails", "done"},
         [](ScanRun&) {
             return std::string("Could not write the thumbnail \"/thumbs/1/2-1\": No space left on device (os error 28)");
         },
         [](ScanRun& run) {
             const auto& report = std::get<ScanReport>(run.events.back());
             EXPECT_EQ(report.counts.thumbnails_done, 1u);
             EXPECT_FALSE(run.catalogue.thumbnail_rows.contains(2));
         }},
        {"storing the end of the scan", [&](ScanRun& run) { run.catalogue.finish_error = database; },
         {"readingMetadata", "makingThumbnails", "done"}, [&](ScanRun&) { return database.message; }, [](ScanRun&) {}},
        {"a fatal error on the scan thread",
         [](ScanRun& run) { run.catalogue.on_list = [] { fatal("the index stores versions from 1"); }; },
         {"readingMetadata", "done"}, [](ScanRun&) { return std::string("the index stores versions from 1"); },
         [](ScanRun&) {}},
        {"a fatal error on a thumbnail worker, raised after every worker ended",
         [](ScanRun& run) {
             // The fatal error happens on a worker thread, yet its message still ends up in
             // stopped_by.
             run.settings.make_thumbnail = [](const std::filesystem::path& path) -> Result<std::string> {
                 if (path.filename() == "p2.jpg") fatal("a worker broke");
                 return std::string("jpeg");
             };
         },
         {"readingMetadata", "makingThumbnails", "done"}, [](ScanRun&) { return std::string("a worker broke"); },
         [](ScanRun&) {}},
        {"a batch size of 0", [](ScanRun& run) { run.settings.batch_size = 0; }, {"done"},
         [](ScanRun&) { return std::string("a scan batch holds at least one photo"); }, [](ScanRun&) {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Three photos fill two batches of two and one.
        ScanRun run({"p1.jpg", "p2.jpg", "p3.jpg"});
        c.arrange(run);
        const auto report = run.run();
        EXPECT_EQ(run.event_stages(), c.stages);
        EXPECT_FALSE(report.cancelled);
        EXPECT_EQ(report.stopped_by, c.stopped_by(run));
        EXPECT_EQ(run.catalogue.calls.back(), "release");
        // Released: the next scan may start at once.
        EXPECT_TRUE(run.libraries.begin_scan(1));
        c.check(run);
    }
}

}  // namespace
}  // namespace tamrel
