/*
 * Runs this test binary again as a child process with a named role, and lets a group of such
 * children begin together. Roles sit in a static name-to-function map filled before main, and
 * run_child_role looks up the role named after the flag in argv. Child forks and execs
 * /proc/self/exe with the flag, role and arguments, sends its standard output to a file, and puts
 * a StartingGate's read end at descriptor 3. Children block in wait_at_gate until the test closes
 * the gate's write end, so every child sees end of file at the same moment.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <stdexcept>
#include <thread>

#include "support/support.hpp"

namespace tamrel::testing {

namespace {

// A run counts as a child run only when argv[1] is exactly this flag and a role name follows it.
constexpr const char* kRoleFlag = "--tamrel-child-role";
// The gate's read end in a child: a fixed descriptor, so the role finds it without an argument.
constexpr int kGateFd = 3;

// A function-local static is built on first use, so a RegisterChildRole at namespace scope in
// another file can register before this file's own globals exist.
std::map<std::string, ChildRole>& roles() {
    static std::map<std::string, ChildRole> registered;
    return registered;
}

}  // namespace

// Registering a name twice keeps only the later role.
RegisterChildRole::RegisterChildRole(const std::string& name, ChildRole role) { roles()[name] = std::move(role); }

std::optional<int> run_child_role(int argc, char** argv) {
    // At least the program, the flag and the role name are needed; anything else is an ordinary
    // test run and gets nothing.
    if (argc < 3 || std::string(argv[1]) != kRoleFlag) return std::nullopt;
    const auto found = roles().find(argv[2]);
    // An unknown role name ends the child with 127 rather than falling through to the tests.
    if (found == roles().end()) return 127;
    std::vector<std::string> arguments(argv + 3, argv + argc);
    const int status = found->second(arguments);
    // Standard output is the child's output file, so what the role printed is pushed into it
    // before the status is handed back.
    std::fflush(stdout);
    return status;
}

bool wait_at_gate() {
    char byte = 0;
    for (;;) {
        const ssize_t got = ::read(kGateFd, &byte, 1);
        // A read of 0 is end of file, which comes only once every write end is closed; a byte
        // actually read counts as not let go.
        if (got >= 0) return got == 0;  // closed by the test: every child goes now
        // Interrupted reads are retried; any other error, such as descriptor 3 not being open,
        // returns false.
        if (errno != EINTR) return false;
    }
}

StartingGate::StartingGate() {
    int ends[2];
    // Close-on-exec keeps the write end out of the exec'd children; a child that kept a copy would
    // never see end of file at its own gate.
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    read_ = ends[0];
    write_ = ends[1];
}

// Opening first means children still waiting are let go rather than left blocked when the gate
// goes.
StartingGate::~StartingGate() {
    open();
    if (read_ >= 0) ::close(read_);
}

void StartingGate::open() {
    // Closing the test's write end is what releases the readers; a second call finds -1 and does
    // nothing.
    if (write_ >= 0) ::close(write_);
    write_ = -1;
}

Child::Child(const std::string& role, const std::vector<std::string>& arguments, const StartingGate& gate,
             const std::filesystem::path& output_file)
    : output_file_(output_file) {
    // Everything the child needs is made before the fork: after it, only async-signal-safe calls.
    std::vector<std::string> words{"/proc/self/exe", kRoleFlag, role};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers point into words, so words must stay alive until execv, which it does as both
    // live in this frame.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    // The parent makes and truncates the output file, so an old run's output never shows through;
    // the descriptor is closed-on-exec and only its dup2 copy survives in the child.
    const int out = ::open(output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) throw std::runtime_error("could not make the child's output file");
    const int gate_fd = gate.read_end();
    pid_ = ::fork();
    if (pid_ < 0) {
        ::close(out);
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        // dup2 clears close-on-exec on the copies; the gate goes to its fixed place.
        if (::dup2(out, STDOUT_FILENO) < 0) ::_exit(126);
        // When the read end already is descriptor 3, dup2 would do nothing and leave close-on-exec
        // set, so the flag is cleared with fcntl instead.
        if (gate_fd == kGateFd) {
            ::fcntl(kGateFd, F_SETFD, 0);
        } else if (::dup2(gate_fd, kGateFd) < 0) {
            ::_exit(126);
        }
        ::signal(SIGPIPE, SIG_DFL);
        ::execv("/proc/self/exe", argv.data());
        ::_exit(126);
    }
    ::close(out);
}

Child::~Child() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

// Polls with WNOHANG every 2 ms until the limit; past it the child is killed and reaped and
// nothing is returned.
std::optional<int> Child::wait(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return std::nullopt;
    const auto give_up = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        const pid_t ended = ::waitpid(pid_, &status, WNOHANG);
        if (ended == pid_) break;
        // An interrupted waitpid is retried; other errors give nothing without killing.
        if (ended < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() > give_up) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            // The pid is dropped once reaped, so the destructor and kill never signal a number the
            // system may have reused.
            pid_ = -1;
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    pid_ = -1;
    // A child ended by a signal has no exit status and gives nothing.
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

std::string Child::output() const { return read_file(output_file_); }

void Child::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

}  // namespace tamrel::testing
