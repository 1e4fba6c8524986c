/*
 * Drives make_thumbnails directly through the Stage fixture. The fixture holds a fake catalogue, a
 * job with a shared cancel flag, a progress reporter whose clock never moves and which collects
 * its events, and a list of failures. Each test swaps in its own make_thumbnail and catalogue
 * hooks to observe the workers from inside. The tests pin down several rules: workers run at most
 * one finished result ahead of the storing thread, and the first store error stops and joins every
 * worker. An empty list starts none, the decode budget follows the process's current memory use,
 * workers run at lower priority, and thumbnail versions advance by one.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "scanning/memory_budget.hpp"
#include "scanning/scan.hpp"
#include "scanning/scan_fake_catalogue.hpp"

namespace tamrel {
namespace {

using testing::FakeCatalogue;

struct Stage {
    FakeCatalogue catalogue;
    // The cancel flag is shared, so a test can set it through job.cancel before running the stage.
    ScanJob job{"/library", std::make_shared<std::atomic<bool>>(false), 1, 1};
    ScanSettings settings;
    std::vector<ScanEvent> events;
    // The clock always answers the same time point, so the reporter never sees time pass; every
    // event it sends lands in events.
    ProgressReporter progress{1, [this](const ScanEvent& event) { events.push_back(event); },
                              std::chrono::milliseconds(250), [] { return std::chrono::steady_clock::time_point{}; }};
    std::vector<ScanFailure> failures;

    static std::vector<ThumbnailToMake> items(std::size_t count) {
        std::vector<ThumbnailToMake> list;
        // Ids run from 1 with paths p1.jpg, p2.jpg and so on; the empty last field means the photo
        // has no previous thumbnail.
        for (std::size_t i = 1; i <= count; ++i) list.push_back({static_cast<PhotoId>(i), "p" + std::to_string(i) + ".jpg", {}});
        return list;
    }

    Result<Finished> run(const std::vector<ThumbnailToMake>& list) {
        return make_thumbnails(list, settings, job, catalogue, progress, failures);
    }
};

TEST(ThumbnailStage, AWorkerHoldsAtMostOneFinishedResult) {
    constexpr std::size_t kItems = 40;
    constexpr std::size_t kWorkers = 4;
    Stage stage;
    stage.settings.worker_count = kWorkers;
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t made = 0;
    std::size_t stored = 0;
    stage.settings.make_thumbnail = [&](const std::filesystem::path&) -> Result<std::string> {
        std::lock_guard lock(mutex);
        ++made;
        changed.notify_all();
        return std::string("jpeg");
    };
    // Runs on the storing thread before each store. Example with 4 workers: at the first store,
    // stored is 0, so the limit is 0 + 1 + 4 = 5. Near the end, the wait is capped at 40, the
    // number of items.
    stage.catalogue.on_store = [&] {
        std::unique_lock lock(mutex);
        // Let every worker run ahead as far as it can: one result in our hands, one per worker.
        const std::size_t limit = stored + 1 + kWorkers;
        changed.wait(lock, [&] { return made >= std::min(kItems, limit); });
        lock.unlock();
        // With the lock released, the workers are free to run on; the yields give any worker that
        // would overrun the limit time to do so before the check.
        for (int i = 0; i < 2000; ++i) std::this_thread::yield();
        lock.lock();
        EXPECT_LE(made, limit);
        ++stored;
    };
    auto result = stage.run(Stage::items(kItems));
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->cancelled);
    EXPECT_EQ(stored, kItems);
    EXPECT_EQ(stage.progress.record.thumbnails_done, kItems);
}

TEST(ThumbnailStage, TheFirstStoreErrorStopsTheWorkersAndJoinsThemAll) {
    constexpr std::size_t kItems = 50;
    Stage stage;
    stage.settings.worker_count = 4;
    // The fake's store fails with DiskFull once two stores have succeeded, as the two rows checked
    // below show.
    stage.catalogue.store_fails_at = 2;
    std::atomic<int> inside{0};
    std::atomic<int> calls{0};
    stage.settings.make_thumbnail = [&](const std::filesystem::path&) -> Result<std::string> {
        ++inside;
        ++calls;
        // inside rises and falls within one call, so it reads 0 after the stage only if no call is
        // still running.
        --inside;
        return std::string("jpeg");
    };
    auto result = stage.run(Stage::items(kItems));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ErrorKind::DiskFull);
    EXPECT_EQ(inside.load(), 0);
    const int after = calls.load();
    // Stopped: at most the stored ones, the failed one and one per worker were made.
    EXPECT_LE(after, 2 + 1 + 4);
    EXPECT_EQ(stage.catalogue.thumbnail_rows.size(), 2u);
    EXPECT_EQ(stage.progress.record.thumbnails_done, 2u);
    // A yield later the count is unchanged, so no worker is left making thumbnails.
    std::this_thread::yield();
    EXPECT_EQ(calls.load(), after);
}

TEST(ThumbnailStage, AnEmptyListStartsNoWorkerAndAnswersTheCancelFlag) {
    // An empty list gives a successful result whose cancelled field mirrors the flag, and the
    // catalogue sees no call.
    for (bool cancelled : {false, true}) {
        Stage stage;
        stage.job.cancel->store(cancelled);
        stage.settings.make_thumbnail = [](const std::filesystem::path&) -> Result<std::string> {
            ADD_FAILURE() << "no worker should run";
            return std::string();
        };
        auto result = stage.run({});
        ASSERT_TRUE(result);
        EXPECT_EQ(result->cancelled, cancelled);
        EXPECT_TRUE(stage.catalogue.calls.empty());
    }
}

// The decodes get what the process has left when the stage begins: a process that already holds
// much (in the program, the window and the web view's native side) gets a smaller budget, and one
// that holds little gets the room back at its next stage.
TEST(ThumbnailStage, TheDecodeBudgetIsSizedFromWhatTheProcessHoldsWhenTheStageBegins) {
    constexpr std::size_t kHeld = std::size_t{200} << 20;
    auto budget_seen_by_a_stage = [] {
        Stage stage;
        stage.settings.worker_count = 1;
        std::size_t seen = 0;
        stage.settings.make_thumbnail = [&](const std::filesystem::path&) -> Result<std::string> {
            // Read inside the maker, that is, after the stage has sized the shared budget for this
            // run.
            seen = full_decode_budget().capacity();
            return std::string("jpeg");
        };
        EXPECT_TRUE(stage.run(Stage::items(1)));
        return seen;
    };
    // The memset touches every page, so the 200 MiB are really in use. The empty asm keeps the
    // compiler from dropping the block.
    auto* held = static_cast<char*>(std::malloc(kHeld));
    ASSERT_NE(held, nullptr);
    std::memset(held, 1, kHeld);
    asm volatile("" : : "r"(held) : "memory");
    const std::size_t while_holding = budget_seen_by_a_stage();
    std::free(held);
    const std::size_t after = budget_seen_by_a_stage();
    // The budget is process-wide, so it is put back to its full size for the tests that follow.
    full_decode_budget().resize(kFullDecodeBudget);

    EXPECT_LE(while_holding, kDecodingProcessCeiling - kHeld);
    EXPECT_GE(while_holding, kLeastDecodeBudget);
    // Of the 200 MiB freed, at least 150 MiB must come back as budget, leaving a 50 MiB margin.
    EXPECT_GE(after, while_holding + (std::size_t{150} << 20));
}

// The workers give way to the threads a person waits on; the scan thread, which stores the results
// and sends the events, keeps its priority.
TEST(ThumbnailStage, WorkersRunBelowTheScanThreadsPriority) {
    // On Linux, PRIO_PROCESS with a thread id reads that one thread's nice value; a higher value
    // means a lower priority.
    auto niceness = [] { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); };
    const int before = niceness();
    // 19 is the highest nice value, so workers could not be placed below a thread already there.
    ASSERT_LT(before, 19) << "the test runs at the lowest priority already";
    Stage stage;
    stage.settings.worker_count = 3;
    std::mutex mutex;
    std::vector<int> seen;
    stage.settings.make_thumbnail = [&](const std::filesystem::path&) -> Result<std::string> {
        std::lock_guard lock(mutex);
        seen.push_back(niceness());
        return std::string("jpeg");
    };
    ASSERT_TRUE(stage.run(Stage::items(6)));
    ASSERT_EQ(seen.size(), 6u);
    for (int worker : seen) EXPECT_GT(worker, before);
    // The calling thread, which stores the results, keeps the nice value it had.
    EXPECT_EQ(niceness(), before);
}

TEST(ThumbnailStage, VersionsGrowAndReplacedFilesAreRemoved) {
    Stage stage;
    // One worker keeps the order of the catalogue calls fixed.
    stage.settings.worker_count = 1;
    stage.settings.make_thumbnail = [](const std::filesystem::path& path) -> Result<std::string> {
        if (path.filename() == "bad.jpg") return fail(AppError::io("Could not make a thumbnail of \"x\": no", path));
        return std::string("jpeg");
    };
    const std::vector<ThumbnailToMake> list{{1, "new.jpg", std::nullopt}, {2, "old.jpg", 4}, {3, "bad.jpg", 2}};
    auto result = stage.run(list);
    ASSERT_TRUE(result);
    // Photo 1 had no version and gets 1. Photo 2 had 4 and gets 5, and file 4 is removed after the
    // row update. Photo 3 had 2 but its maker fails, so its row is updated with the error and
    // version 2 is still removed.
    EXPECT_EQ(stage.catalogue.calls,
              (std::vector<std::string>{"store 1-1", "update 1", "store 2-5", "update 2", "remove 2-4", "update 3",
                                        "remove 3-2"}));
    EXPECT_EQ(stage.catalogue.thumbnail_rows.at(2), ThumbnailVersion{5});
    EXPECT_EQ(stage.catalogue.thumbnail_rows.at(3), std::nullopt);
    EXPECT_EQ(stage.catalogue.thumbnail_errors.at(3), "Could not make a thumbnail of \"x\": no");
    EXPECT_EQ(stage.failures, (std::vector<ScanFailure>{{3, "bad.jpg", "Could not make a thumbnail of \"x\": no"}}));
    // A failed photo counts as done as well as failed.
    EXPECT_EQ(stage.progress.record.thumbnails_done, 3u);
    EXPECT_EQ(stage.progress.record.thumbnails_failed, 1u);

    Stage overflow;
    overflow.settings.make_thumbnail = [](const std::filesystem::path&) -> Result<std::string> { return std::string("j"); };
    try {
        (void)overflow.run({{1, "a.jpg", std::numeric_limits<ThumbnailVersion>::max()}});
        ADD_FAILURE() << "the version overflow must be fatal";
    } catch (const FatalError& error) {
        EXPECT_EQ(error.message(), "a photo gets fewer than 4 billion thumbnails");
    }
}

}  // namespace
}  // namespace tamrel
