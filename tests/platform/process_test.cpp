#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "platform/process.hpp"
#include "support/support.hpp"

namespace tamrel {
namespace {

TEST(Process, ExitStatusWording) {
    EXPECT_EQ((ExitStatus{false, 0}).describe(), "exit status: 0");
    EXPECT_EQ((ExitStatus{false, 3}).describe(), "exit status: 3");
    EXPECT_EQ((ExitStatus{true, 9}).describe(), "signal: 9 (SIGKILL)");
    EXPECT_EQ((ExitStatus{true, 15}).describe(), "signal: 15 (SIGTERM)");
}

TEST(Process, CapturesBothStreamsWithoutDeadlock) {
    // Megabytes on both streams, interleaved: draining one at a time would block the child.
    auto run = run_captured("/usr/bin/perl", {"-e", "for (1..2000) { print 'o' x 1000; print STDERR 'e' x 1000 } exit 4"});
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->output, std::string(2000000, 'o'));
    EXPECT_EQ(run->error, std::string(2000000, 'e'));
    EXPECT_EQ(run->status, (ExitStatus{false, 4}));
}

TEST(Process, ChildSeesEmptyInputAndOnlyItsThreeDescriptors) {
    // A descriptor this process holds open must not reach the child.
    UniqueFd held(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held);
    auto run = run_captured("/bin/sh", {"-c", "cat; ls /proc/self/fd"});
    ASSERT_TRUE(run.has_value());
    // 0, 1, 2 and the folder that ls reads.
    std::vector<std::string> fds;
    std::string line;
    for (char c : run->output) {
        if (c == '\n') {
            fds.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3"}));
}

TEST(Process, SignalsAreResetInTheChild) {
    // SIGPIPE is ignored here; the child must get the default back and die of it.
    auto run = run_captured("/usr/bin/perl", {"-e", "pipe(R, W); close R; $SIG{PIPE} eq 'IGNORE' and exit 7; print W 'x'; close W; exit 0"});
    ASSERT_TRUE(run.has_value());
    EXPECT_EQ(run->status, (ExitStatus{true, SIGPIPE}));
}

TEST(Process, MissingProgram) {
    auto run = run_captured("/nonexistent/program", {});
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error(), ENOENT);
}

}  // namespace
}  // namespace tamrel
