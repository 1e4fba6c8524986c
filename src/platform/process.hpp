// A small POSIX process layer: descriptors that close themselves, pipes created close-on-exec,
// children started with posix_spawn (optionally in their own process group) and their exit
// statuses worded as the messages need them.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tamrel {

// Ignores SIGPIPE in this process: a write to a pipe whose reader died answers EPIPE instead of
// ending the whole application. Children get the default disposition back.
void ignore_sigpipe();

// The signals that ask a program to end: a logout sends SIGTERM (and SIGHUP) to every process of
// the session, a terminal that goes away SIGHUP, Ctrl-C SIGINT.
inline constexpr std::array<int, 3> kEndSignals{SIGTERM, SIGINT, SIGHUP};

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// Both ends close-on-exec; answers errno on failure.
std::expected<Pipe, int> make_pipe();

// How a child ended.
struct ExitStatus {
    bool signaled = false;
    int code = 0;  // exit code, or the signal number when signaled
    bool core_dumped = false;

    bool success() const { return !signaled && code == 0; }
    // "exit status: N" or "signal: N (SIGNAME)", with " (core dumped)" when a core was written.
    std::string describe() const;
    static ExitStatus from_wait_status(int status);
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

struct SpawnOptions {
    std::string program;                // absolute path; not looked up in PATH
    std::vector<std::string> arguments;  // argv[1..]
    int stdin_fd = -1;                  // -1: /dev/null
    int stdout_fd = -1;                 // -1: /dev/null
    int stderr_fd = -1;                 // -1: /dev/null
    bool new_process_group = false;     // the child leads a group of its own
    // The child starts with the end signals blocked, and what it runs keeps them blocked through
    // fork and exec: a request to end the session reaches this process, which decides when its
    // child ends (SIGKILL is never blocked).
    bool shielded_from_end_signals = false;
};

// A started child. It is not waited for or killed when dropped: the owner decides.
class Child {
public:
    Child() = default;
    explicit Child(pid_t pid) : pid_(pid) {}
    pid_t pid() const { return pid_; }
    // Blocks until the child ends; answers errno on failure.
    std::expected<ExitStatus, int> wait();
    // Answers the status when the child has ended, nullopt while it runs.
    std::expected<std::optional<ExitStatus>, int> try_wait();

private:
    pid_t pid_ = -1;
};

// Starts a child with every signal at its default disposition and the signal mask cleared (but
// for the end signals of a shielded child).
// Every other descriptor of this process is close-on-exec, so the child sees only its three.
std::expected<Child, int> spawn(const SpawnOptions& options);

struct CapturedRun {
    ExitStatus status;
    std::string output;  // standard output, whole
    std::string error;   // standard error, whole
};

// Runs a program with empty standard input and captures its standard output and error together
// (draining both at once, so a large error output cannot block the child). No time limit.
std::expected<CapturedRun, int> run_captured(const std::string& program, const std::vector<std::string>& arguments);

// Reads what is available on a descriptor until end of input; answers errno on failure.
std::expected<std::string, int> read_all(int fd);
// Reads exactly `size` bytes at `offset` (pread, retrying on EINTR and short reads); false when the
// file ends first or a read fails.
bool read_exactly_at(int fd, void* into, std::size_t size, std::uint64_t offset);
// Writes all of `data`, retrying on EINTR and short writes; answers errno on failure.
std::expected<void, int> write_all(int fd, std::string_view data);

}  // namespace tamrel
