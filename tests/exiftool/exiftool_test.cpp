#include "exiftool/exiftool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "support/support.hpp"
#include "platform/text.hpp"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::eventually;

const fs::path kPerl = "/usr/bin/perl";

fs::path fake_exiftool() { return fs::path(TAMREL_TEST_SCRIPTS) / "fake_exiftool.pl"; }

// The processes of a group that still run (zombies waiting for a parent that is not ours to reap
// them do not count).
std::vector<pid_t> living_members(pid_t group) {
    std::vector<pid_t> members;
    DIR* proc = ::opendir("/proc");
    if (!proc) return members;
    while (dirent* entry = ::readdir(proc)) {
        const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (pid <= 0) continue;
        // Read with plain calls: a process that ends between the open and the read makes the read
        // fail (ESRCH), which a stream would throw out of the test instead of skipping it.
        std::string stat;
        {
            const std::string stat_path = "/proc/" + std::string(entry->d_name) + "/stat";
            const int fd = ::open(stat_path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            char buffer[1024];
            const ssize_t got = ::read(fd, buffer, sizeof buffer);
            ::close(fd);
            if (got <= 0) continue;
            stat.assign(buffer, static_cast<std::size_t>(got));
        }
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        char state = 0;
        pid_t parent = 0, pgrp = 0;
        fields >> state >> parent >> pgrp;
        if (pgrp == group && state != 'Z' && state != 'X') members.push_back(pid);
    }
    ::closedir(proc);
    return members;
}

bool group_gone(pid_t group) { return living_members(group).empty(); }

pid_t exiftool_of(pid_t guard) {
    for (pid_t pid : living_members(guard))
        if (pid != guard) return pid;
    return 0;
}

Result<CommandOutput> exchange(SharedExifTool& shared, std::vector<std::string> arguments, pid_t* guard = nullptr) {
    return shared.run([&](ExifTool& exiftool) {
        if (guard) *guard = exiftool.guard_pid();
        return exiftool.execute(arguments);
    });
}

TEST(ExifToolExchange, SendsNumberedCommandsAndCollectsTheAnswer) {
    TempDir dir;
    SharedExifTool shared(kPerl, fake_exiftool());
    pid_t guard = 0;
    ASSERT_TRUE(exchange(shared, {"record", (dir / "sent").native()}, &guard));

    // A command that cannot be encoded is refused before anything is written, and does not use
    // up a number.
    auto refused = exchange(shared, {"echo", std::string("a\0b", 3)});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::InvalidInput);

    auto output = exchange(shared, {"echo", "first", "a\r", "{ready7}", "", "line\nbreak"});
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->stdout, "first\na\r\n{ready7}\n\nline\nbreak\n");
    EXPECT_EQ(output->stderr, std::vector<std::string>{});
    EXPECT_EQ(output->status, 0);

    // Error lines, including status lines of another process or another command, are collected.
    output = exchange(shared, {"stderr", "Warning: one", "{tamrel-status-1-3 0}", "{tamrel-status-", "two"});
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->stdout, "");
    EXPECT_EQ(output->stderr,
              (std::vector<std::string>{"Warning: one", "{tamrel-status-1-3 0}", "{tamrel-status-", "two"}));

    // Lines that begin like this command's status line but are not one.
    output = exchange(shared, {"prefix-lines"});
    ASSERT_TRUE(output) << output.error().message;
    ASSERT_EQ(output->stderr.size(), 2u);
    EXPECT_TRUE(output->stderr[0].starts_with("{tamrel-status-"));
    EXPECT_TRUE(output->stderr[0].ends_with(" "));
    EXPECT_EQ(output->stderr[1], output->stderr[0] + "0");

    output = exchange(shared, {"status", "+0"});
    ASSERT_TRUE(output);
    EXPECT_EQ(output->status, 0);
    output = exchange(shared, {"status", "-7"});
    ASSERT_TRUE(output);
    EXPECT_EQ(output->status, -7);

    // The same process served every exchange.
    pid_t still = 0;
    ASSERT_TRUE(exchange(shared, {"echo"}, &still));
    EXPECT_EQ(still, guard);

    const std::string sent = testing::read_file(dir / "sent");
    // The recording starts with the second command, which holds the number 2 (the refused one
    // took none).
    std::vector<std::string> lines;
    std::istringstream in(sent);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "echo");
    EXPECT_EQ(lines[1], "first");
    EXPECT_EQ(lines[2], "#[CSTR]a\\r");
    EXPECT_TRUE(sent.find("\n-echo4\n{tamrel-status-") != std::string::npos);
    EXPECT_TRUE(sent.find("-2 ${status}}\n-execute2\n") != std::string::npos) << sent;
    EXPECT_TRUE(sent.find("-execute3\n") != std::string::npos);
}

TEST(ExifToolExchange, StatusThatIsNotANumberLeavesTheProcessRunning) {
    SharedExifTool shared(kPerl, fake_exiftool(), 2000ms);
    struct Case {
        const char* status;
        const char* reason;
    };
    const Case cases[] = {
        {"x", "invalid digit found in string"},
        {"", "cannot parse integer from empty string"},
        {"99999999999", "number too large to fit in target type"},
        {"-99999999999", "number too small to fit in target type"},
        {"+", "invalid digit found in string"},
    };
    pid_t first = 0;
    ASSERT_TRUE(exchange(shared, {"echo"}, &first));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        auto output = exchange(shared, {"status", c.status});
        ASSERT_FALSE(output);
        EXPECT_EQ(output.error().kind, ErrorKind::Internal);
        EXPECT_TRUE(output.error().message.starts_with("ExifTool printed a status that is not a number: \"{tamrel-status-"))
            << output.error().message;
        EXPECT_TRUE(output.error().message.ends_with(std::string(c.status) + "}\": " + c.reason))
            << output.error().message;
    }
    pid_t after = 0;
    ASSERT_TRUE(exchange(shared, {"echo"}, &after));
    EXPECT_EQ(after, first);
}

TEST(ExifToolExchange, FailuresStopTheProcessAndTheNextUseStartsAnother) {
    struct Case {
        std::vector<std::string> command;
        std::string reason;
    };
    const Case cases[] = {
        {{"hang"}, "no answer within 2 s"},
        {{"ready-no-status"}, "no answer within 2 s"},
        {{"status-unclosed"}, "no answer within 2 s"},
        {{"exit-mid-answer"}, "stdout closed"},
        {{"invalid-utf8"}, "stdout could not be read: stream did not contain valid UTF-8"},
    };
    const std::string script = fake_exiftool().native();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command[0]);
        // Each deadline also covers the start of a process, which can take most of a second on a
        // loaded machine.
        SharedExifTool shared(kPerl, fake_exiftool(), 2000ms);
        pid_t guard = 0;
        const auto started = std::chrono::steady_clock::now();
        auto output = exchange(shared, c.command, &guard);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_FALSE(output);
        const AppError& error = output.error();
        EXPECT_EQ(error.kind, ErrorKind::Exiftool);
        EXPECT_EQ(error.path, script);
        const std::string head = "ExifTool at \"" + script + "\" stopped (" + c.reason + ", ";
        EXPECT_TRUE(error.message.starts_with(head)) << error.message;
        EXPECT_TRUE(error.message.find("). Its last error output: \"") != std::string::npos) << error.message;
        EXPECT_LT(took, 5s);
        // Guard and ExifTool are gone (the kill reaches ExifTool a moment later), and the guard
        // was reaped.
        EXPECT_TRUE(eventually([&] { return group_gone(guard); }, 3000ms));
        EXPECT_NE(::kill(guard, 0), 0);

        pid_t next = 0;
        auto again = exchange(shared, {"echo", "again"}, &next);
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_EQ(again->stdout, "again\n");
        EXPECT_NE(next, guard);
    }
}

TEST(ExifToolExchange, StopReportsTheExitAndTheLastErrorOutput) {
    SharedExifTool shared(kPerl, fake_exiftool(), 2000ms);
    auto output = exchange(shared, {"hang", "first problem", "second \"problem\""});
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().message,
              "ExifTool at \"" + fake_exiftool().native() +
                  "\" stopped (no answer within 2 s, signal: 9 (SIGKILL)). Its last error output: "
                  "\"first problem\\nsecond \\\"problem\\\"\"");
}

TEST(ExifToolExchange, StopEndsExifToolWhenItsGuardDiedFirst) {
    SharedExifTool shared(kPerl, fake_exiftool(), 2000ms);
    pid_t guard = 0;
    ASSERT_TRUE(exchange(shared, {"ignore-eof"}, &guard));
    const pid_t exiftool = exiftool_of(guard);
    ASSERT_NE(exiftool, 0);
    ASSERT_EQ(::kill(guard, SIGKILL), 0);
    // ExifTool lives on without its guard; the next exchange fails and must end it.
    ASSERT_FALSE(exchange(shared, {"echo"}));
    EXPECT_TRUE(eventually([&] { return group_gone(guard); }, 3000ms));
}

TEST(ExifToolExchange, OutputAfterTheReadyLineBeginsTheNextAnswer) {
    SharedExifTool shared(kPerl, fake_exiftool());
    auto output = exchange(shared, {"after-ready"});
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->stdout, "");
    output = exchange(shared, {"echo", "mine"});
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->stdout, "leftover\nmine\n");
}

TEST(ExifToolExchange, MissingPerlIsTriedAgainOnTheNextUse) {
    SharedExifTool shared("/nonexistent/perl", fake_exiftool());
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto output = exchange(shared, {"echo"});
        ASSERT_FALSE(output);
        EXPECT_EQ(output.error().kind, ErrorKind::NotFound);
        EXPECT_EQ(output.error().message,
                  "Could not run Perl \"/nonexistent/perl\": No such file or directory (os error 2)");
        EXPECT_EQ(output.error().path, "/nonexistent/perl");
    }
}

TEST(ExifToolExchange, UsingAStoppedProcessIsFatal) {
    auto exiftool = ExifTool::start(kPerl, fake_exiftool(), 200ms);
    ASSERT_TRUE(exiftool);
    ASSERT_FALSE((*exiftool)->execute({"hang"}));
    EXPECT_TRUE((*exiftool)->is_stopped());
    try {
        (void)(*exiftool)->execute({"echo"});
        FAIL() << "no fatal error";
    } catch (const FatalError& error) {
        EXPECT_EQ(error.message(), "ExifTool at " + quoted_path(fake_exiftool()) + " was used after it stopped");
    }
}

TEST(ExifToolExchange, FatalErrorBreaksTheLock) {
    SharedExifTool shared(kPerl, fake_exiftool());
    EXPECT_THROW(shared.run([](ExifTool&) -> Result<int> { fatal("a broken invariant"); }), FatalError);
    try {
        (void)exchange(shared, {"echo"});
        FAIL() << "no fatal error";
    } catch (const FatalError& error) {
        EXPECT_EQ(error.message(), "an earlier panic while using ExifTool poisoned its lock");
    }
}

TEST(ExifToolExchange, DisposalEndsAProcessThatIgnoresTheEndOfItsInput) {
    pid_t guard = 0;
    {
        auto exiftool = ExifTool::start(kPerl, fake_exiftool());
        ASSERT_TRUE(exiftool);
        guard = (*exiftool)->guard_pid();
        ASSERT_TRUE((*exiftool)->execute({"ignore-eof"}));
    }
    EXPECT_TRUE(eventually([&] { return group_gone(guard); }, 3000ms));
}

TEST(ExifToolExchange, DisposalTellsExifToolToLeave) {
    TempDir dir;
    pid_t guard = 0;
    const auto started = std::chrono::steady_clock::now();
    {
        auto exiftool = ExifTool::start(kPerl, fake_exiftool());
        ASSERT_TRUE(exiftool);
        guard = (*exiftool)->guard_pid();
        ASSERT_TRUE((*exiftool)->execute({"record", (dir / "sent").native()}));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_TRUE(eventually([&] { return group_gone(guard); }, 3000ms));
    EXPECT_TRUE(testing::read_file(dir / "sent").ends_with("-stay_open\nFalse\n"));
}

// The guard alone, with a command of the test's choosing in place of ExifTool.
ExitStatus run_guard(const std::string& program_text) {
    auto input = make_pipe();
    EXPECT_TRUE(input);
    SpawnOptions options;
    options.program = kPerl;
    options.arguments = {"-e", kExiftoolGuardScript, "--", kPerl.native(), "-e", program_text};
    options.stdin_fd = input->read.get();
    options.new_process_group = true;
    auto child = spawn(options);
    EXPECT_TRUE(child);
    input->read.reset();
    auto status = child->wait();
    EXPECT_TRUE(status);
    return *status;
}

TEST(ExifToolGuard, ExitsWithExifToolsCodeOr128PlusItsSignal) {
    EXPECT_EQ(run_guard("exit 5"), (ExitStatus{false, 5}));
    EXPECT_EQ(run_guard("exit 0"), (ExitStatus{false, 0}));
    EXPECT_EQ(run_guard("kill 'TERM', $$; sleep 5"), (ExitStatus{false, 128 + SIGTERM}));
    EXPECT_EQ(run_guard("kill 'KILL', $$; sleep 5"), (ExitStatus{false, 128 + SIGKILL}));
}

TEST(ExifToolGuard, ReportsAProgramThatCannotRun) {
    auto input = make_pipe();
    auto errors = make_pipe();
    ASSERT_TRUE(input && errors);
    SpawnOptions options;
    options.program = kPerl;
    options.arguments = {"-e", kExiftoolGuardScript, "--", "/nonexistent/perl", "x"};
    options.stdin_fd = input->read.get();
    options.stderr_fd = errors->write.get();
    auto child = spawn(options);
    ASSERT_TRUE(child);
    input->read.reset();
    errors->write.reset();
    const auto text = read_all(errors->read.get());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "running /nonexistent/perl failed: No such file or directory\n");
    EXPECT_EQ(child->wait(), (ExitStatus{false, 1}));
}

// --- The real, pinned ExifTool ---

struct FileId {
    dev_t device;
    ino_t inode;
    auto operator<=>(const FileId&) const = default;
};

std::map<int, FileId> open_files(pid_t pid) {
    std::map<int, FileId> files;
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return files;
    while (dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        struct stat info {};
        if (::stat((folder + "/" + entry->d_name).c_str(), &info) == 0) {
            files[std::atoi(entry->d_name)] = FileId{info.st_dev, info.st_ino};
        }
    }
    ::closedir(dir);
    return files;
}

TEST(ExifToolReal, NoDescriptorOfTheApplicationLeaksIntoExifTool) {
    // Extra descriptors of the kinds the application holds: files, pipes and sockets.
    UniqueFd file(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
    auto pipe = make_pipe();
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    UniqueFd socket_a(sockets[0]), socket_b(sockets[1]);

    SharedExifTool shared(kPerl, testing::pinned_exiftool());
    pid_t guard = 0;
    auto version = exchange(shared, {"-ver"}, &guard);
    ASSERT_TRUE(version) << version.error().message;
    EXPECT_EQ(version->stdout, "13.59\n");
    const pid_t exiftool = exiftool_of(guard);
    ASSERT_NE(exiftool, 0);

    struct stat null_info {};
    ASSERT_EQ(::stat("/dev/null", &null_info), 0);
    const FileId null_id{null_info.st_dev, null_info.st_ino};
    std::set<FileId> our_ids;
    for (const auto& [fd, id] : open_files(::getpid()))
        if (id != null_id) our_ids.insert(id);
    // ExifTool's standard output and error are the pipes whose read ends the application holds,
    // and the guard's input is the pipe the application writes; nothing else may be shared.
    for (const auto& [pid, allowed] : std::vector<std::pair<pid_t, std::set<int>>>{{exiftool, {1, 2}}, {guard, {0}}}) {
        for (const auto& [fd, id] : open_files(pid)) {
            if (allowed.contains(fd)) continue;
            EXPECT_FALSE(our_ids.contains(id)) << "descriptor " << fd << " of process " << pid;
        }
    }
    // The guard's own output goes nowhere, so that only ExifTool holds the application's pipes.
    const auto guard_files = open_files(guard);
    EXPECT_EQ(guard_files.at(1), null_id);
    EXPECT_EQ(guard_files.at(2), null_id);
}

TEST(ExifToolReal, DeadlineFiresOnAStoppedExifToolAndTheGroupIsKilled) {
    // The deadline also covers the start of the next process (Perl compiling ExifTool), which
    // takes well over a second on a loaded machine: it must stay far above that.
    constexpr auto deadline = 4000ms;
    SharedExifTool shared(kPerl, testing::pinned_exiftool(), deadline);
    pid_t guard = 0;
    ASSERT_TRUE(exchange(shared, {"-ver"}, &guard));
    const pid_t exiftool = exiftool_of(guard);
    ASSERT_NE(exiftool, 0);
    ASSERT_EQ(::kill(exiftool, SIGSTOP), 0);

    const auto started = std::chrono::steady_clock::now();
    auto output = exchange(shared, {"-ver"});
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(output);
    EXPECT_TRUE(output.error().message.find("stopped (no answer within 4 s, signal: 9 (SIGKILL))") != std::string::npos)
        << output.error().message;
    EXPECT_GE(took, deadline);
    EXPECT_LT(took, deadline + 3000ms);
    EXPECT_TRUE(eventually([&] { return group_gone(guard); }, 3000ms));

    pid_t next = 0;
    auto again = exchange(shared, {"-ver"}, &next);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_NE(next, guard);
}

TEST(ExifToolReal, ExifToolEndsWhenTheApplicationIsKilled) {
    // A child process plays the application: it starts ExifTool, hands over the guard's id and
    // is killed while ExifTool runs.
    auto channel = make_pipe();
    ASSERT_TRUE(channel);
    const pid_t application = ::fork();
    ASSERT_GE(application, 0);
    if (application == 0) {
        channel->read.reset();
        auto exiftool = ExifTool::start(kPerl, testing::pinned_exiftool());
        pid_t guard = exiftool && (*exiftool)->execute({"-ver"}) ? (*exiftool)->guard_pid() : 0;
        (void)write_all(channel->write.get(), std::string_view(reinterpret_cast<char*>(&guard), sizeof guard));
        for (;;) ::pause();
    }
    channel->write.reset();
    pid_t guard = 0;
    const ssize_t got = ::read(channel->read.get(), &guard, sizeof guard);
    ::kill(application, SIGKILL);
    ::waitpid(application, nullptr, 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof guard));
    ASSERT_NE(guard, 0);
    EXPECT_TRUE(eventually([&] { return group_gone(guard); }, 3000ms)) << "still running: " << living_members(guard).size();
    if (!group_gone(guard)) ::kill(-guard, SIGKILL);
}

// Whether a signal sent to the process waits in it, blocked.
bool signal_waits_in(pid_t pid, int number) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("ShdPnd:")) continue;
        const unsigned long long pending = std::stoull(line.substr(7), nullptr, 16);
        return (pending >> (number - 1)) & 1;
    }
    return false;
}

TEST(ExifToolReal, SignalsThatAskForAnEndLeaveExifToolToTheApplication) {
    // A logout sends them to every process of the session, ExifTool's group included: it must go
    // on with the application's photo, and end only when the application lets it.
    for (const int number : kEndSignals) {
        SCOPED_TRACE(sigabbrev_np(number));
        SharedExifTool shared(kPerl, testing::pinned_exiftool());
        pid_t guard = 0;
        ASSERT_TRUE(exchange(shared, {"-ver"}, &guard));
        const pid_t exiftool = exiftool_of(guard);
        ASSERT_NE(exiftool, 0);
        ASSERT_EQ(::kill(-guard, number), 0);
        // Each of the two either holds the signal or has died of it.
        const auto settled = [&](pid_t pid) {
            const auto living = living_members(guard);
            return signal_waits_in(pid, number) || std::find(living.begin(), living.end(), pid) == living.end();
        };
        ASSERT_TRUE(eventually([&] { return settled(guard) && settled(exiftool); }, 10000ms));

        pid_t same = 0;
        auto version = exchange(shared, {"-ver"}, &same);
        ASSERT_TRUE(version) << version.error().message;
        EXPECT_EQ(version->stdout, "13.59\n");
        EXPECT_EQ(same, guard);
    }
}

TEST(ExifToolReal, UserConfigurationIsNotLoaded) {
    // A configuration that turns off the composite tags would remove dates and coordinates from
    // every answer; one that dies shows that it was loaded at all.
    TempDir home;
    testing::write_file(home / ".ExifTool_config", "die 'config loaded';\n");
    setenv("EXIFTOOL_HOME", home.path().c_str(), 1);
    SharedExifTool shared(kPerl, testing::pinned_exiftool());
    auto output = exchange(shared, {"-ver"});
    unsetenv("EXIFTOOL_HOME");
    ASSERT_TRUE(output) << output.error().message;
    EXPECT_EQ(output->stdout, "13.59\n");
    EXPECT_EQ(output->stderr, std::vector<std::string>{});
}

}  // namespace
}  // namespace tamrel
