/*
 * Covers the pure parts of a scan with no files or catalogue: the JSON payloads and names of the
 * two event kinds, extension matching for photos and photo-library packages, and the pacing of
 * ProgressReporter under a clock the code moves by hand. The expected texts fix the key order and
 * the exact spelling of every field.
 */
#include <gtest/gtest.h>

#include <vector>

#include "scanning/scan.hpp"

namespace tamrel {
namespace {

// Every counter gets its own value, so a key carrying the wrong field shows up. The progress
// payload has no "retried" key even though it is set to 8, while the report written from the same
// counts does have one.
TEST(ScanEvents, PayloadsKeepTheirKeysInOrder) {
    ScanProgress progress;
    progress.job_id = 12;
    progress.stage = ScanStage::MakingThumbnails;
    progress.found = 1;
    progress.to_read = 2;
    progress.retried = 8;
    progress.metadata_read = 3;
    progress.failed = 4;
    progress.thumbnails_to_make = 5;
    progress.thumbnails_done = 6;
    progress.thumbnails_failed = 7;
    EXPECT_EQ(scan_event_name(ScanEvent(progress)), "scan:progress");
    EXPECT_EQ(to_json_text(scan_event_payload(ScanEvent(progress))),
              R"j({"jobId":12,"stage":"makingThumbnails","found":1,"toRead":2,"metadataRead":3,"failed":4,)j"
              R"j("thumbnailsToMake":5,"thumbnailsDone":6,"thumbnailsFailed":7})j");

    ScanReport report;
    report.counts = progress;
    // This is the largest std::uint64_t, and the payload has to write it out in full.
    report.counts.job_id = 18446744073709551615u;
    // Photo ids are signed and -3 passes through as is; the quotes inside the detail come out
    // escaped in the JSON.
    report.failures = {{-3, "a/b.jpg", "Could not open the photo \"/x\": gone"}};
    report.thumbnail_failures = {{9, "c.png", "bad"}, {2, "d.png", "worse"}};
    // The library root is named by the empty relative path.
    report.unreadable_folders = {{"", "Could not read the folder \"/lib\": Permission denied (os error 13)"}};
    EXPECT_EQ(scan_event_name(ScanEvent(report)), "scan:done");
    EXPECT_EQ(to_json_text(scan_event_payload(ScanEvent(report))),
              R"j({"jobId":18446744073709551615,"found":1,"toRead":2,"retried":8,"metadataRead":3,"failed":4,)j"
              R"j("thumbnailsToMake":5,"thumbnailsDone":6,"thumbnailsFailed":7,"cancelled":false,"stoppedBy":null,)j"
              R"j("failures":[{"photoId":-3,"path":"a/b.jpg","detail":"Could not open the photo \"/x\": gone"}],)j"
              R"j("thumbnailFailures":[{"photoId":9,"path":"c.png","detail":"bad"},{"photoId":2,"path":"d.png","detail":"worse"}],)j"
              R"j("unreadableFolders":[{"path":"","detail":"Could not read the folder \"/lib\": Permission denied (os error 13)"}]})j");

    // A report left at its defaults shows every count as 0 and every list as [], with stoppedBy as
    // a string once it has been set.
    ScanReport stopped;
    stopped.cancelled = true;
    stopped.stopped_by = "No space left";
    EXPECT_EQ(to_json_text(stopped.to_json()),
              R"j({"jobId":0,"found":0,"toRead":0,"retried":0,"metadataRead":0,"failed":0,"thumbnailsToMake":0,)j"
              R"j("thumbnailsDone":0,"thumbnailsFailed":0,"cancelled":true,"stoppedBy":"No space left","failures":[],)j"
              R"j("thumbnailFailures":[],)j"
              R"j("unreadableFolders":[]})j");
}

TEST(HasExtension, ComparesOnlyTheLastExtensionIgnoringAsciiCase) {
    struct Case {
        const char* name;
        bool photo;
    };
    // Case is ignored for ASCII letters only. The same non-ASCII bytes before the dot still match,
    // but inside the extension they don't. A bare ".jpg" counts, while "dot.", "." and "jpg"
    // don't.
    const Case cases[] = {
        {"IMG_1.JPG", true}, {"b.Heic", true},      {"c.tif", true},       {"x.jpe", true},
        {"a.jpg.txt", false}, {"noext", false},     {"dot.", false},       {".", false},
        {"", false},         {"jpg", false},        {"a.jpgx", false},     {"a.xjpg", false},
        {"\xC3\xA9.JPG", true}, {"a.J\xC3\xA9G", false}, {".jpg", true},
    };
    for (const auto& c : cases) EXPECT_EQ(has_extension(c.name, kPhotoExtensions), c.photo) << c.name;
    EXPECT_TRUE(has_extension("Trip.PhotosLibrary", kPackageExtensions));
    EXPECT_TRUE(has_extension("Trip.photoslibrary", kPackageExtensions));
    // Only the last extension is compared, so a package name with a suffix after it no longer
    // counts as a package.
    EXPECT_FALSE(has_extension("Trip.photoslibrary.old", kPackageExtensions));
}

TEST(ProgressReporter, SendsAtMostOncePerIntervalBesidesTheForcedEvents) {
    using namespace std::chrono_literals;
    const auto start = std::chrono::steady_clock::time_point{} + 1000s;
    auto now = start;
    std::vector<ScanProgress> sent;
    // The reporter takes job id 5, a 250 ms interval and the local clock, so each step sets the
    // time exactly.
    ProgressReporter reporter(5, [&](const ScanEvent& event) { sent.push_back(std::get<ScanProgress>(event)); }, 250ms,
                              [&] { return now; });
    struct Step {
        std::chrono::milliseconds at;
        bool forced;
        bool sends;
    };
    const Step steps[] = {
        {0ms, false, false},   // nothing at the start
        {249ms, false, false},
        {250ms, false, true},  // exactly the interval counts
        {400ms, false, false},
        {410ms, true, true},   // a stage start goes out whatever the time...
        {659ms, false, false}, // ...and the interval counts from it
        {660ms, false, true},
        {660ms, true, true},
    };
    std::size_t expected = 0;
    for (const auto& step : steps) {
        now = start + step.at;
        // found carries the step's milliseconds, so the last record sent shows which step sent it.
        reporter.record.found = static_cast<std::uint64_t>(step.at.count());
        if (step.forced)
            reporter.emit_now();
        else
            reporter.maybe_emit();
        if (step.sends) ++expected;
        ASSERT_EQ(sent.size(), expected) << step.at.count() << "ms";
    }
    EXPECT_EQ(sent.back().job_id, 5u);
    // The final forced send at 660 ms carries the record as it stood then, with the job id given
    // at construction.
    EXPECT_EQ(sent.back().found, 660u);
}

}  // namespace
}  // namespace tamrel
