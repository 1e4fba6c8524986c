/*
 * Checks core counting: cgroup_cpu_limit reads fake /proc and /sys files through a callback and
 * must find the tightest CPU quota of cgroup v1 or v2, available_cores must stay within the
 * machine's processors, and for_each_on_cores must work on each index once and pass a worker
 * thread's exception to the caller.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>

#include "platform/cpu_cores.hpp"

namespace tamrel {
namespace {

// A mountinfo with the v1 cpu,cpuacct controller and a v2 hierarchy under unified; the field after
// the dash is the filesystem type.
constexpr const char* kHybridMounts =
    "32 23 0:29 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
// A mountinfo with only a cgroup2 hierarchy mounted at /sys/fs/cgroup.
constexpr const char* kUnifiedMounts = "30 23 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";

// The limit is quota divided by period, rounded down but at least 1: 300000/100000 gives 3,
// 250000/100000 gives 2, and 50000/100000 gives 1.
TEST(CgroupCpuLimit, ReadsTheTightestQuotaOfEitherVersion) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> files;
        std::optional<std::size_t> limit;
    };
    // In the container case the mount root equals the process's group, so the quota files sit at
    // the mount point itself rather than under the group path.
    const Case cases[] = {
        {"no quota anywhere",
         {{"/proc/self/cgroup", "0::/user.slice\n"},
          {"/proc/self/mountinfo", kUnifiedMounts},
          {"/sys/fs/cgroup/user.slice/cpu.max", "max 100000\n"}},
         std::nullopt},
        {"v2 quota of three cpus",
         {{"/proc/self/cgroup", "0::/app.slice/tamrel.scope\n"},
          {"/proc/self/mountinfo", kUnifiedMounts},
          {"/sys/fs/cgroup/app.slice/tamrel.scope/cpu.max", "300000 100000\n"}},
         3},
        {"v2 parent tighter than the process's own group",
         {{"/proc/self/cgroup", "0::/app.slice/tamrel.scope\n"},
          {"/proc/self/mountinfo", kUnifiedMounts},
          {"/sys/fs/cgroup/app.slice/tamrel.scope/cpu.max", "400000 100000\n"},
          {"/sys/fs/cgroup/app.slice/cpu.max", "200000 100000\n"}},
         2},
        {"half a cpu still gives one",
         {{"/proc/self/cgroup", "0::/\n"},
          {"/proc/self/mountinfo", kUnifiedMounts},
          {"/sys/fs/cgroup/cpu.max", "50000 100000\n"}},
         1},
        {"v1 quota in a container whose mount root is its own group",
         {{"/proc/self/cgroup", "4:cpu,cpuacct:/docker/abc\n0::/\n"},
          {"/proc/self/mountinfo",
           "33 32 0:30 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro - cgroup cgroup rw,cpu,cpuacct\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "250000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         2},
        {"v1 without quota (-1)",
         {{"/proc/self/cgroup", "4:cpu,cpuacct:/\n"},
          {"/proc/self/mountinfo", kHybridMounts},
          {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "-1\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
         std::nullopt},
        {"hybrid: v1 cpu quota wins over an unlimited v2 group",
         {{"/proc/self/cgroup", "4:cpu,cpuacct:/batch\n0::/\n"},
          {"/proc/self/mountinfo", kHybridMounts},
          {"/sys/fs/cgroup/cpu,cpuacct/batch/cpu.cfs_quota_us", "600000\n"},
          {"/sys/fs/cgroup/cpu,cpuacct/batch/cpu.cfs_period_us", "100000\n"},
          {"/sys/fs/cgroup/unified/cpu.max", "max 100000\n"}},
         6},
        {"garbage in the quota file is no limit",
         {{"/proc/self/cgroup", "0::/\n"},
          {"/proc/self/mountinfo", kUnifiedMounts},
          {"/sys/fs/cgroup/cpu.max", "lots 100000\n"}},
         std::nullopt},
        {"no /proc", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        // Any path missing from the case's map reads as a missing file, so the empty map of the
        // last case stands for no /proc at all.
        const auto limit = cgroup_cpu_limit([&](const std::string& path) -> std::optional<std::string> {
            auto found = c.files.find(path);
            if (found == c.files.end()) return std::nullopt;
            return found->second;
        });
        EXPECT_EQ(limit, c.limit) << c.name;
    }
}

TEST(AvailableCores, CountsAtLeastOneAndNoMoreThanTheMachineHas) {
    auto cores = available_cores();
    ASSERT_TRUE(cores) << cores.error().message;
    EXPECT_GE(*cores, 1u);
    // sysconf can return -1, so the bound is at least 1.
    EXPECT_LE(*cores, static_cast<std::size_t>(std::max(1L, sysconf(_SC_NPROCESSORS_CONF))));
}

// The work is handed out in blocks from a shared counter: every index, including those of a
// last partial block, must be worked on exactly once.
TEST(ForEachOnCores, WorksOnEveryIndexOnce) {
    // 0 must call nothing; the other counts sit on and beside powers of two, and some are large
    // enough to spread across threads.
    for (const std::size_t count : {0uz, 1uz, 63uz, 64uz, 129uz, 1000uz, 4097uz, 100003uz}) {
        SCOPED_TRACE(count);
        // Atomic counters, because indexes are worked on from several threads; make_unique
        // value-initialises each to 0.
        const auto visits = std::make_unique<std::atomic<int>[]>(count);
        for_each_on_cores(count, 16, [&](std::size_t i) { visits[i].fetch_add(1, std::memory_order_relaxed); });
        std::size_t wrong = 0;
        // Counts indexes visited never or more than once.
        for (std::size_t i = 0; i < count; ++i) wrong += visits[i].load() != 1;
        EXPECT_EQ(wrong, 0u);
    }
}

// What a worker thread throws reaches the caller, as it would had the caller done that work: a
// command using the cores then fails instead of ending the process. The ordinary case of the
// same call is the test above.
TEST(ForEachOnCores, AnExceptionOnAnotherThreadReachesTheCaller) {
    auto cores = available_cores();
    ASSERT_TRUE(cores);
    // With one core no worker thread runs, so nothing can throw off the caller's thread.
    if (*cores < 2) GTEST_SKIP() << "one core: every index is worked on by the calling thread";
    const auto caller = std::this_thread::get_id();
    std::atomic<std::size_t> worked{0};
    const auto run = [&] {
        for_each_on_cores(100'000, 16, [&](std::size_t) {
            // Only indexes handled by other threads throw, so each index the caller handles counts
            // as worked.
            if (std::this_thread::get_id() != caller) throw std::runtime_error("the index broke");
            // The caller's share alone is slow enough that the other threads start theirs.
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            ++worked;
        });
    };
    EXPECT_THROW(
        {
            try {
                run();
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "the index broke");
                // Rethrown after the message check so EXPECT_THROW still sees a runtime_error.
                throw;
            }
        },
        std::runtime_error);
    // The handing out stopped: the caller did not go on through all the rest alone.
    EXPECT_LT(worked.load(), 100'000u);
}

}  // namespace
}  // namespace tamrel
