/*
 * Tests the in-memory bookkeeping of Libraries: which library is open, scan and write jobs, their
 * ids and cancellation, and the under_root join. The index and thumbnail paths are under
 * /nonexistent, so every call tested here works without an index file. Scan and write ids come
 * from one counter starting at 1, and each begin call takes an id even when it is refused. A
 * reopen cancels the library's running jobs and frees their slots, so finishing an old job must
 * not clear a newer one.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include "catalogue/library.hpp"

namespace tamrel {
namespace {

Libraries make_libraries() { return Libraries("/nonexistent/index.sqlite", "/nonexistent/thumbnails"); }

// Trace: scan gets 1 and write gets 2. The four refusals take 3, 4, 5 and 6, so the next scan
// after finish_scan gets 7.
TEST(LibraryJobs, IdsComeFromOneCounterAndRefusalsUseOneUp) {
    auto libraries = make_libraries();
    libraries.make_open("/photos", 7);

    auto scan = libraries.begin_scan(7);
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->job_id, 1u);
    EXPECT_EQ(scan->root, "/photos");
    auto write = libraries.begin_write(7);
    ASSERT_TRUE(write);
    EXPECT_EQ(write->job_id, 2u);

    struct Refusal {
        Result<ScanJob> (*begin)(Libraries&);
        const char* message;
    };
    const Refusal refusals[] = {
        {[](Libraries& l) { return l.begin_scan(8); }, "Library 8 is not the open library"},
        {[](Libraries& l) { return l.begin_scan(7); }, "Library 7 is being scanned already"},
        {[](Libraries& l) {
             // Adapts the write result to Result<ScanJob> so it fits the same refusal table.
             auto w = l.begin_write(7);
             return w ? Result<ScanJob>(ScanJob{}) : Result<ScanJob>(std::unexpected(w.error()));
         },
         "Library 7 is being written already"},
        {[](Libraries& l) { return l.begin_scan(-3); }, "Library -3 is not the open library"},
    };
    for (const auto& refusal : refusals) {
        auto result = refusal.begin(libraries);
        ASSERT_FALSE(result) << refusal.message;
        EXPECT_EQ(result.error().kind, ErrorKind::InvalidInput);
        EXPECT_EQ(result.error().message, refusal.message);
        // Refusals carry no path.
        EXPECT_FALSE(result.error().path);
    }
    libraries.finish_scan(*scan);
    auto next = libraries.begin_scan(7);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->job_id, 7u);  // 3 to 6 were used up by the refusals
}

TEST(LibraryJobs, OneCounterForScansAndWritesFromOne) {
    auto libraries = make_libraries();
    libraries.make_open("/photos", 1);
    EXPECT_EQ(libraries.begin_scan(1)->job_id, 1u);
    EXPECT_EQ(libraries.begin_write(1)->job_id, 2u);
    libraries.make_open("/other", 2);
    // Opening "/other" replaced library 1, so this begin_scan is refused.
    EXPECT_FALSE(libraries.begin_scan(1));  // library 1 is no longer open: uses up 3
    EXPECT_EQ(libraries.begin_write(2)->job_id, 4u);
    // A never-issued id is the next one, not one that a refusal used up.
    EXPECT_TRUE(libraries.cancel_scan(3));
    EXPECT_EQ(libraries.cancel_scan(5).error().message, "Scan job 5 was never started");
}

TEST(LibraryJobsConcurrent, TwoBeginScansExactlyOneWins) {
    for (int round = 0; round < 50; ++round) {
        auto libraries = make_libraries();
        libraries.make_open("/photos", 1);
        std::barrier start(2);
        Result<ScanJob> outcomes[2] = {fail(AppError{}), fail(AppError{})};
        // Each round starts from a fresh Libraries, so the two threads take ids 1 and 2 in either
        // order.
        std::jthread threads[2];
        for (int i = 0; i < 2; ++i) {
            threads[i] = std::jthread([&, i] {
                start.arrive_and_wait();
                outcomes[i] = libraries.begin_scan(1);
            });
        }
        for (auto& thread : threads) thread.join();
        // Exactly one thread succeeds. Matching has_value means both won or both lost.
        ASSERT_NE(outcomes[0].has_value(), outcomes[1].has_value()) << "round " << round;
        const auto& won = outcomes[0] ? outcomes[0] : outcomes[1];
        const auto& lost = outcomes[0] ? outcomes[1] : outcomes[0];
        EXPECT_EQ(lost.error().message, "Library 1 is being scanned already");
        // Both took an id; the winner holds one of the two.
        EXPECT_TRUE(won->job_id == 1 || won->job_id == 2);
        EXPECT_TRUE(libraries.cancel_scan(won->job_id));
        EXPECT_TRUE(won->cancelled());
        // Only ids 1 and 2 were issued, so 3 is still unknown.
        EXPECT_EQ(libraries.cancel_scan(3).error().message, "Scan job 3 was never started");
    }
}

TEST(LibraryJobs, CancelTouchesOnlyTheRunningJobWithThatId) {
    auto libraries = make_libraries();
    EXPECT_EQ(libraries.cancel_scan(1).error().message, "Scan job 1 was never started");
    libraries.make_open("/photos", 1);
    auto scan = *libraries.begin_scan(1);
    auto write = *libraries.begin_write(1);

    // Id 0 is never issued, since the counter starts at 1, and 3 has not been reached yet.
    for (JobId never : {JobId{0}, JobId{3}}) {
        EXPECT_EQ(libraries.cancel_scan(never).error().message, "Scan job " + std::to_string(never) + " was never started");
        EXPECT_EQ(libraries.cancel_write(never).error().message, "Write job " + std::to_string(never) + " was never started");
    }
    // The write's id given to cancel_scan is accepted and changes nothing.
    EXPECT_TRUE(libraries.cancel_scan(write.job_id));
    EXPECT_FALSE(scan.cancelled());
    EXPECT_FALSE(write.cancelled());
    EXPECT_TRUE(libraries.cancel_scan(scan.job_id));
    EXPECT_TRUE(scan.cancelled());
    EXPECT_FALSE(write.cancelled());
    EXPECT_TRUE(libraries.cancel_write(write.job_id));
    EXPECT_TRUE(write.cancelled());
    EXPECT_TRUE(libraries.cancel_scan(scan.job_id));  // twice is harmless
}

TEST(LibraryJobs, ReopeningCancelsOldJobsAndItsFinishLeavesTheNewSlotAlone) {
    auto libraries = make_libraries();
    libraries.make_open("/photos", 1);
    auto old_scan = *libraries.begin_scan(1);
    auto old_write = *libraries.begin_write(1);

    // Reopening the library that is already open still cancels its jobs.
    libraries.make_open("/photos", 1);  // the same library again
    EXPECT_TRUE(old_scan.cancelled());
    EXPECT_TRUE(old_write.cancelled());

    auto new_scan = libraries.begin_scan(1);  // allowed at once
    ASSERT_TRUE(new_scan);
    // Finishing the old jobs after the reopen must not free the slot the new scan now holds.
    libraries.finish_scan(old_scan);
    libraries.finish_write(old_write);
    EXPECT_EQ(libraries.begin_scan(1).error().message, "Library 1 is being scanned already");
    EXPECT_FALSE(new_scan->cancelled());
    // The reopen freed the write slot, and finishing the old write did no harm, so a new write can
    // start.
    EXPECT_TRUE(libraries.begin_write(1));

    EXPECT_EQ(*libraries.open_root(1), "/photos");
    libraries.make_open("/other", 2);
    EXPECT_EQ(libraries.open_root(1).error().message, "Library 1 is not the open library");
    // Opening another library cancels the new scan as well.
    EXPECT_TRUE(new_scan->cancelled());
}

TEST(UnderRoot, JoinsAsPathAppendDoesWithoutItsParsing) {
    const struct {
        std::string_view root;
        std::string_view relative;
    } cases[] = {
        {"/photos", "a.jpg"},
        {"/photos/", "2024/a.jpg"},
        {"/", "a.jpg"},
        {"/photos//", "b/c.jpg"},
        {"", "a.jpg"},
        {"/ph otos/ü", "x/ é.jpg"},
    };
    for (const auto& c : cases) {
        // Expected values come from std::filesystem path append, including an empty root, doubled
        // slashes and non-ASCII text.
        const auto expected = std::filesystem::path(c.root) / std::filesystem::path(c.relative);
        EXPECT_EQ(under_root(c.root, c.relative), expected.native()) << c.root << " + " << c.relative;
    }
    // The folder itself, without the separator that path append would add.
    EXPECT_EQ(under_root("/photos", ""), "/photos");
}

}  // namespace
}  // namespace tamrel
