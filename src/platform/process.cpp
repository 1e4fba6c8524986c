/*
 * Implements the process layer on raw POSIX calls: each blocking call retries on EINTR and returns
 * any other failure as its errno. spawn turns SpawnOptions into posix_spawn attributes and file
 * actions. run_captured ties make_pipe, spawn and a poll loop together. It closes the parent's
 * write ends right after spawning, so end of file arrives once the child's copies close, and it
 * drains both pipes before waiting for the child.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

// The current environment, passed unchanged to every spawned child.
extern char** environ;

namespace tamrel {

void ignore_sigpipe() {
    struct sigaction action {};
    // SIG_IGN would survive exec, but spawn sets POSIX_SPAWN_SETSIGDEF for every signal, so
    // children get SIGPIPE back at its default.
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
}

void UniqueFd::reset(int fd) {
    // Closes whatever it holds first, so it must not be handed the descriptor it already holds.
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::expected<Pipe, int> make_pipe() {
    int fds[2];
    // O_CLOEXEC is set as the pipe is created, so a spawn running in another thread cannot inherit
    // the ends before the flag is in place.
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

std::string ExitStatus::describe() const {
    if (!signaled) return "exit status: " + std::to_string(code);
    std::string text = "signal: " + std::to_string(code);
    // sigabbrev_np gives the name without its "SIG" prefix, or null for an unknown number; a kill
    // prints as "signal: 9 (SIGKILL)".
    if (const char* name = sigabbrev_np(code)) {
        text += " (SIG";
        text += name;
        text += ")";
    }
    if (core_dumped) text += " (core dumped)";
    return text;
}

ExitStatus ExitStatus::from_wait_status(int status) {
    // Any status that is not a signal is read as an exit; the waits here pass no WUNTRACED, so
    // stopped children are not reported.
    if (WIFSIGNALED(status)) return ExitStatus{true, WTERMSIG(status), WCOREDUMP(status) != 0};
    return ExitStatus{false, WEXITSTATUS(status)};
}

std::expected<ExitStatus, int> Child::wait() {
    int status = 0;
    for (;;) {
        const pid_t got = ::waitpid(pid_, &status, 0);
        if (got == pid_) return ExitStatus::from_wait_status(status);
        // EINTR restarts the wait; any other failure, such as ECHILD for a child already reaped,
        // is returned.
        if (got < 0 && errno != EINTR) return std::unexpected(errno);
    }
}

std::expected<std::optional<ExitStatus>, int> Child::try_wait() {
    int status = 0;
    for (;;) {
        const pid_t got = ::waitpid(pid_, &status, WNOHANG);
        // With WNOHANG, 0 means the child exists and has not ended yet.
        if (got == 0) return std::optional<ExitStatus>{};
        if (got == pid_) return std::optional<ExitStatus>{ExitStatus::from_wait_status(status)};
        if (errno != EINTR) return std::unexpected(errno);
    }
}

namespace {

// RAII for the posix_spawn attribute and file-action objects.
struct SpawnAttributes {
    posix_spawnattr_t value;
    int init_error;
    // Init errors are recorded, not thrown: spawn checks them, and the destructor destroys only an
    // object that was initialized.
    SpawnAttributes() { init_error = posix_spawnattr_init(&value); }
    ~SpawnAttributes() {
        if (init_error == 0) posix_spawnattr_destroy(&value);
    }
};

struct SpawnFileActions {
    posix_spawn_file_actions_t value;
    int init_error;
    SpawnFileActions() { init_error = posix_spawn_file_actions_init(&value); }
    ~SpawnFileActions() {
        if (init_error == 0) posix_spawn_file_actions_destroy(&value);
    }
};

}  // namespace

std::expected<Child, int> spawn(const SpawnOptions& options) {
    SpawnAttributes attributes;
    SpawnFileActions actions;
    if (attributes.init_error) return std::unexpected(attributes.init_error);
    if (actions.init_error) return std::unexpected(actions.init_error);

    sigset_t mask;
    sigemptyset(&mask);
    if (options.shielded_from_end_signals) {
        // The blocked end signals form the mask the child starts with; a signal mask is inherited
        // across fork and exec, which keeps them blocked in whatever the child runs.
        for (const int number : kEndSignals) sigaddset(&mask, number);
    }
    sigset_t all_signals;
    sigfillset(&all_signals);
    // SETSIGMASK replaces the inherited mask with `mask`, and SETSIGDEF with the full set resets
    // every caught or ignored signal in the child to its default.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.new_process_group) flags |= POSIX_SPAWN_SETPGROUP;
    int error = posix_spawnattr_setflags(&attributes.value, flags);
    if (!error) error = posix_spawnattr_setsigmask(&attributes.value, &mask);
    if (!error) error = posix_spawnattr_setsigdefault(&attributes.value, &all_signals);
    // Process group 0 makes the child the leader of a new group whose id is its own pid.
    if (!error && options.new_process_group) error = posix_spawnattr_setpgroup(&attributes.value, 0);
    if (error) return std::unexpected(error);

    // dup2 clears close-on-exec on the target; a descriptor already at its place needs it cleared
    // too, which posix_spawn_file_actions_adddup2 does for equal descriptors since glibc 2.29.
    const int targets[3] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    // A -1 for a stream opens /dev/null in its place: read-only for stdin, write-only for the
    // other two.
    const int sources[3] = {options.stdin_fd, options.stdout_fd, options.stderr_fd};
    for (int i = 0; i < 3; ++i) {
        if (sources[i] >= 0) {
            error = posix_spawn_file_actions_adddup2(&actions.value, sources[i], targets[i]);
        } else {
            error = posix_spawn_file_actions_addopen(&actions.value, targets[i], "/dev/null",
                                                     i == 0 ? O_RDONLY : O_WRONLY, 0);
        }
        if (error) return std::unexpected(error);
    }

    // Descriptors inherited without close-on-exec (from whoever started Tamrel) stay out too.
    error = posix_spawn_file_actions_addclosefrom_np(&actions.value, 3);
    if (error) return std::unexpected(error);

    std::vector<char*> argv;
    // Room for argv[0] (the program path), the arguments and the terminating null.
    argv.reserve(options.arguments.size() + 2);
    argv.push_back(const_cast<char*>(options.program.c_str()));
    for (const auto& argument : options.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn uses the path as given, with no PATH search, and returns its error number rather
    // than setting errno.
    error = ::posix_spawn(&pid, options.program.c_str(), &actions.value, &attributes.value, argv.data(), environ);
    if (error) return std::unexpected(error);
    return Child(pid);
}

std::expected<std::string, int> read_all(int fd) {
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            out.append(buffer, static_cast<std::size_t>(got));
        } else if (got == 0) {
            // A read of 0 is end of input, and everything read so far is returned.
            return out;
        } else if (errno != EINTR) {
            return std::unexpected(errno);
        }
    }
}

bool read_exactly_at(int fd, void* into, std::size_t size, std::uint64_t offset) {
    constexpr auto kMostOffset = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    // Refuses a range whose end would not fit in off_t before any read; the check is written as a
    // subtraction so that it cannot overflow itself.
    if (offset > kMostOffset || size > kMostOffset - offset) return false;
    auto* at = static_cast<char*>(into);
    while (size > 0) {
        const ssize_t got = ::pread(fd, at, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        // A read of 0 before `size` is used up means the file ended early.
        if (got <= 0) return false;
        at += got;
        size -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

std::expected<void, int> write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        // A partial write advances the view, and the loop writes the rest.
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<CapturedRun, int> run_captured(const std::string& program, const std::vector<std::string>& arguments) {
    auto out_pipe = make_pipe();
    if (!out_pipe) return std::unexpected(out_pipe.error());
    auto err_pipe = make_pipe();
    // If this fails, out_pipe's ends close as it goes out of scope.
    if (!err_pipe) return std::unexpected(err_pipe.error());

    SpawnOptions options;
    options.program = program;
    options.arguments = arguments;
    options.stdout_fd = out_pipe->write.get();
    options.stderr_fd = err_pipe->write.get();
    auto child = spawn(options);
    if (!child) return std::unexpected(child.error());
    // The parent's write ends must close now: read only sees end of file once every write end is
    // closed, and the child holds its own copies.
    out_pipe->write.reset();
    err_pipe->write.reset();

    CapturedRun run;
    // poll watches both read ends at once, so neither pipe fills up while the other is being read.
    pollfd fds[2] = {{out_pipe->read.get(), POLLIN, 0}, {err_pipe->read.get(), POLLIN, 0}};
    std::string* sinks[2] = {&run.output, &run.error};
    UniqueFd* ends[2] = {&out_pipe->read, &err_pipe->read};
    int open_count = 2;
    int read_error = 0;
    char buffer[65536];
    while (open_count > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            read_error = errno;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A closed stream has its fd set to -1, which poll ignores. revents may also be
            // POLLHUP or POLLERR, and the read below then returns 0 or the error.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                if (got < 0) read_error = errno;
                // Closed at once: a child still writing to a pipe nobody reads would block for
                // good while the other stream is awaited.
                ends[i]->reset();
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    // After a failure the child may still be writing: with our ends closed it gets EPIPE (or the
    // signal) instead of waiting for a reader, so the wait below cannot hang.
    out_pipe->read.reset();
    err_pipe->read.reset();
    // The child is waited for even after a read error. A wait failure is reported before a read
    // failure.
    auto status = child->wait();
    if (!status) return std::unexpected(status.error());
    if (read_error) return std::unexpected(read_error);
    run.status = *status;
    return run;
}

}  // namespace tamrel
