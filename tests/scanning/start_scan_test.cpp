/*
 * Exercises the start of a scan from the shell's side. start_scan puts the scan on its own named
 * thread, refuses a second scan of a busy library, and reports exactly once, after the job is
 * released. WaitingApp records each event through FakeApp, runs an optional hook, and lets the
 * test block until a given number of "scan:done" reports have gone out. FakeCatalogue's merge hook
 * parks the scan thread, so the test can act while a job is live. Further tests check that
 * refusals leave no job registered, that an event the window rejects ends the scan with a
 * FatalError yet frees the job, and that cancel_scan sets the flag only for issued ids.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <condition_variable>
#include <mutex>

#include "app/commands.hpp"
#include "scanning/scan.hpp"
#include "scanning/scan_fake_catalogue.hpp"
#include "support/support.hpp"

namespace tamrel {
namespace {

using testing::FakeCatalogue;
using testing::TempDir;
using testing::write_file;

// The shell stand-in that lets a test wait for the report and act inside the event handler.
class WaitingApp : public testing::FakeApp {
public:
    std::function<void(std::string_view, const Json&)> on_emit;

    bool emit(std::string_view event, const Json& payload) override {
        const bool sent = FakeApp::emit(event, payload);
        // The hook runs before mutex_ is taken and before the count rises. So a handler may start
        // a scan without deadlock, and wait_for_reports cannot return until the handler has
        // finished.
        if (on_emit) on_emit(event, payload);
        std::lock_guard lock(mutex_);
        if (event == "scan:done") ++done_;
        changed_.notify_all();
        return sent;
    }

    void wait_for_reports(int count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return done_ >= count; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int done_ = 0;
};

ScanSettings quick_settings() {
    ScanSettings settings;
    // Returns fixed bytes for any path, so scans in these tests do no real image decoding.
    settings.make_thumbnail = [](const std::filesystem::path&) -> Result<std::string> { return std::string("jpeg"); };
    return settings;
}

TEST(StartScan, RunsOnItsOwnThreadAndReportsOnceAfterTheJobIsReleased) {
    TempDir dir;
    write_file(dir / "library/a.jpg", "x");
    Libraries libraries(dir / "index.sqlite", dir / "thumbnails");
    libraries.make_open(dir / "library", 3);
    auto catalogue = std::make_shared<FakeCatalogue>();
    catalogue->libraries = &libraries;

    std::mutex gate_mutex;
    std::condition_variable gate;
    bool open = false;
    std::string thread_name;
    // Runs on the scan thread during the merge. It records that thread's name and waits there
    // until the gate opens, which keeps job 1 busy while the test tries a second scan. The 16-byte
    // buffer matches Linux's limit on thread names, terminator included.
    catalogue->on_merge = [&] {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::unique_lock lock(gate_mutex);
        thread_name = name;
        gate.wait(lock, [&] { return open; });
    };
    WaitingApp app;
    std::optional<Result<ScanJob>> next_from_handler;
    // Ids run 1 for the first scan and 2 for the refused one, so a scan begun here should get 3.
    // Its success shows library 3 was free again by the time the report was sent.
    app.on_emit = [&](std::string_view event, const Json&) {
        // The page may start the next scan the moment it sees the report.
        if (event == "scan:done") next_from_handler = libraries.begin_scan(3);
    };

    auto job = start_scan(app, libraries, catalogue, 3, quick_settings());
    ASSERT_TRUE(job) << job.error().message;
    EXPECT_EQ(*job, 1u);
    // While it runs, a second scan is refused and uses up an id that is never reported.
    auto second = start_scan(app, libraries, catalogue, 3, quick_settings());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "Library 3 is being scanned already");
    {
        std::lock_guard lock(gate_mutex);
        open = true;
    }
    gate.notify_all();
    // Returns only after the handler above has run, so next_from_handler is already set when it is
    // read.
    app.wait_for_reports(1);

    EXPECT_EQ(thread_name, "tamrel-scan");
    ASSERT_TRUE(next_from_handler && *next_from_handler);
    EXPECT_EQ((*next_from_handler)->job_id, 3u);
    const auto events = app.events();
    int reports = 0;
    // Every event carries jobId 1; the id 2 used up by the refusal never appears.
    for (const auto& [name, payload] : events) {
        EXPECT_EQ(Json::parse(payload)["jobId"], 1);
        if (name == "scan:done") ++reports;
    }
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(events.back().first, "scan:done");
}

TEST(StartScan, RefusalsLeaveNoJobBehind) {
    Libraries libraries("/nonexistent/index.sqlite", "/nonexistent/thumbnails");
    libraries.make_open("/photos", 1);
    WaitingApp app;
    auto catalogue = std::make_shared<FakeCatalogue>();
    const AppError no_cores = AppError::internal("Could not count the CPU cores", "Invalid argument (os error 22)");
    struct Case {
        LibraryId library;
        Result<ScanSettings> settings;
        std::string message;
    };
    // Library 1 is open, so the first case fails only on its settings and answers that error's
    // message. The second case names a library that is not open.
    const Case cases[] = {
        {1, fail(no_cores), no_cores.message},
        {2, quick_settings(), "Library 2 is not the open library"},
    };
    for (const auto& c : cases) {
        auto job = start_scan(app, libraries, catalogue, c.library, c.settings);
        ASSERT_FALSE(job);
        EXPECT_EQ(job.error().message, c.message);
    }
    EXPECT_TRUE(app.events().empty());
    // Library 1 can still begin a scan, so neither refusal left a job registered for it.
    EXPECT_TRUE(libraries.begin_scan(1));
}

// A window that takes no events.
class ClosedApp : public testing::FakeApp {
public:
    bool emit(std::string_view, const Json&) override { return false; }
};

TEST(AppScanSink, AnEventTheWindowDoesNotTakeIsFatalAndTheJobIsStillReleased) {
    TempDir dir;
    write_file(dir / "library/a.jpg", "x");
    Libraries libraries(dir / "index.sqlite", dir / "thumbnails");
    libraries.make_open(dir / "library", 1);
    FakeCatalogue catalogue;
    catalogue.libraries = &libraries;
    ClosedApp app;
    try {
        // Every emit through this sink fails, so run_scan is expected to throw rather than return.
        run_scan(catalogue, *libraries.begin_scan(1), quick_settings(), app_scan_sink(app));
        ADD_FAILURE() << "a report that cannot be sent must be fatal";
    } catch (const FatalError& error) {
        // The progress event failed first; the report carries that failure and fails in turn.
        EXPECT_TRUE(error.message().starts_with(
            R"j(Could not send Done {"jobId":1,"found":1,"toRead":1,"retried":0,"metadataRead":0,"failed":0,)j"))
            << error.message();
        // The progress failure is embedded as a JSON string inside the Done payload, hence the
        // escaped quotes.
        EXPECT_NE(error.message().find(R"j("stoppedBy":"Could not send Progress {\"jobId\":1,\"stage\":\"readingMetadata\")j"),
                  std::string::npos)
            << error.message();
        EXPECT_TRUE(error.message().ends_with(" to the webview: the window did not take the event"));
    }
    // The job is released even though run_scan left by an exception.
    EXPECT_TRUE(libraries.begin_scan(1));
}

TEST(CancelScanCommand, SetsTheRunningScansFlagAndRefusesIdsNeverIssued) {
    testing::FakeApp app;
    auto libraries = std::make_shared<Libraries>("/nonexistent/index.sqlite", "/nonexistent/thumbnails");
    libraries->make_open("/photos", 1);
    const auto job = *libraries->begin_scan(1);
    const CommandContext context{&app, libraries, nullptr};

    // Ids are issued from 1, so 0 can never name a job; rejecting it leaves job 1's flag
    // untouched.
    const Response never = dispatch(context, "cancel_scan", Json::parse(R"({"jobId":0})"));
    EXPECT_FALSE(never.resolved);
    EXPECT_EQ(never.json_text, R"({"kind":"invalidInput","message":"Scan job 0 was never started","path":null})");
    EXPECT_FALSE(job.cancelled());

    const Response cancelled = dispatch(context, "cancel_scan", Json::parse(R"({"jobId":1})"));
    EXPECT_TRUE(cancelled.resolved);
    // A successful cancel resolves with JSON null, and the flag becomes visible through the job
    // that begin_scan returned.
    EXPECT_EQ(cancelled.json_text, "null");
    EXPECT_TRUE(job.cancelled());
}

}  // namespace
}  // namespace tamrel
