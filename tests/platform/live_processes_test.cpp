// What the running system says about its processes: a process group at work until only zombies
// are left of it, and a file open in another process (seen without reaching into the file's own
// file system) until that process is gone.
#include "platform/live_processes.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "platform/process.hpp"
#include "support/support.hpp"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;

TEST(LiveProcesses, AGroupRunsUntilOnlyAZombieIsLeftOfIt) {
    SpawnOptions options;
    options.program = "/bin/sleep";
    options.arguments = {"1000"};
    options.new_process_group = true;
    auto child = spawn(options);
    ASSERT_TRUE(child);
    const pid_t group = child->pid();
    const auto started = live::start_ticks(group);
    ASSERT_TRUE(started);
    EXPECT_TRUE(live::group_running(group, *started));
    EXPECT_FALSE(live::group_running(group, *started + 1)) << "another process of that id";

    ::kill(group, SIGKILL);
    // Not reaped yet: a zombie, which holds nothing.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(group), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(live::group_running(group, *started));
    ASSERT_TRUE(child->wait());
    EXPECT_FALSE(live::group_running(group, *started));
}

TEST(LiveProcesses, AFileOpenInAnotherProcessIsSeenUntilItEnds) {
    testing::TempDir dir;
    const fs::path held = dir / "held";
    const fs::path other = dir / "other";
    testing::write_file(held, "held");
    testing::write_file(other, "not held");
    struct stat facts {};
    ASSERT_EQ(::stat(held.c_str(), &facts), 0);
    struct stat other_facts {};
    ASSERT_EQ(::stat(other.c_str(), &other_facts), 0);

    SpawnOptions options;
    options.program = "/bin/sh";
    options.arguments = {"-c", "exec 3<\"$0\"; exec sleep 1000", held.native()};
    auto child = spawn(options);
    ASSERT_TRUE(child);
    EXPECT_TRUE(eventually([&] { return live::open_anywhere(facts.st_dev, facts.st_ino); }, 30s));
    EXPECT_FALSE(live::open_anywhere(other_facts.st_dev, other_facts.st_ino));
    ::kill(child->pid(), SIGKILL);
    ASSERT_TRUE(child->wait());
    EXPECT_FALSE(live::open_anywhere(facts.st_dev, facts.st_ino));
}

}  // namespace
}  // namespace tamrel
