// The one long-lived ExifTool process of the application, behind a small Perl guard that ends
// ExifTool when the application's end of its input pipe closes (also when the application is
// killed). The signals that ask for an end (a logout's) end neither: the application ends them in
// its own order. Each use is one stay-open exchange: argument-file lines in, output up to
// the ready line and error lines up to a status line out, within a deadline. An exchange that goes
// wrong stops the process for good; the shared handle then starts a fresh one on the next use.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/error.hpp"
#include "platform/fatal.hpp"
#include "platform/process.hpp"

namespace tamrel {

// One exchange's result.
struct CommandOutput {
    std::string stdout;               // every output line before the ready line, each followed by "\n"
    std::vector<std::string> stderr;  // every error line before the status line, without line ends
    std::int32_t status = 0;          // the command's exit status as ExifTool printed it
};

class LineQueue;

class ExifTool {
public:
    static constexpr std::chrono::milliseconds kDefaultTimeout{60'000};

    // Starts the guard with ExifTool behind it. Fails with "Could not run Perl" when Perl cannot
    // be started.
    static Result<std::unique_ptr<ExifTool>> start(const std::filesystem::path& perl,
                                                   const std::filesystem::path& script,
                                                   std::chrono::milliseconds timeout = kDefaultTimeout);

    // Sends the arguments, then "-echo4", the status line and "-execute<n>", and collects the
    // answer. An argument that cannot be encoded is refused without sending anything; any failure
    // of the exchange itself stops the process and is answered as an exiftool error.
    Result<CommandOutput> execute(std::span<const std::string> arguments);
    Result<CommandOutput> execute(std::initializer_list<std::string> arguments) {
        return execute(std::span<const std::string>(arguments.begin(), arguments.size()));
    }

    bool is_stopped() const { return stopped_; }
    // The guard's process id, which is also the id of the process group of guard and ExifTool.
    pid_t guard_pid() const { return child_.pid(); }
    const std::filesystem::path& script() const { return script_; }

    ExifTool(const ExifTool&) = delete;
    ExifTool& operator=(const ExifTool&) = delete;
    // A process that was not stopped is asked to end (its input closes, so the guard tells
    // ExifTool to leave stay-open mode); after 5 seconds its group is killed.
    ~ExifTool();

private:
    ExifTool() = default;
    AppError stop(std::string reason);
    AppError no_answer();
    void kill_group();

    std::shared_ptr<LineQueue> output_;
    std::shared_ptr<LineQueue> errors_;
    std::filesystem::path script_;
    Child child_;
    std::chrono::milliseconds timeout_{kDefaultTimeout};
    std::uint64_t counter_ = 0;
    std::uint64_t token_ = 0;
    UniqueFd input_;
    bool stopped_ = false;
};

// The shared handle: Perl and script paths and the one process behind the ExifTool lock.
class SharedExifTool {
public:
    SharedExifTool(std::filesystem::path perl, std::filesystem::path script,
                   std::chrono::milliseconds timeout = ExifTool::kDefaultTimeout)
        : perl_(std::move(perl)), script_(std::move(script)), timeout_(timeout) {}

    const std::filesystem::path& perl() const { return perl_; }
    const std::filesystem::path& script() const { return script_; }

    // Runs `f` with exclusive use of the process, starting one first when none is running, and
    // answers what `f` answers (a Result), or the start failure. A process that stopped during
    // `f` is dropped, so the next use starts a new one.
    template <typename F>
    std::invoke_result_t<F, ExifTool&> run(F&& f) {
        auto slot = slot_.lock();
        if (!*slot) {
            auto started = ExifTool::start(perl_, script_, timeout_);
            if (!started) return std::unexpected(std::move(started.error()));
            *slot = std::move(*started);
            group_ = (*slot)->guard_pid();
        }
        auto result = std::forward<F>(f)(**slot);
        if ((*slot)->is_stopped()) {
            slot->reset();
            group_ = 0;
        }
        return result;
    }

    // The process group of the ExifTool running now (0 when none), read without waiting for its
    // user: what a write that begins soon will most likely name in its record.
    pid_t running_group() const { return group_.load(); }

private:
    std::filesystem::path perl_;
    std::filesystem::path script_;
    std::chrono::milliseconds timeout_;
    std::atomic<pid_t> group_{0};
    Guarded<std::unique_ptr<ExifTool>> slot_{exclusive_lock, "an earlier panic while using ExifTool poisoned its lock"};
};

// The guard script's program text, run by Perl with "-e".
extern const char* const kExiftoolGuardScript;
// The program text through which Perl runs ExifTool's script: "-e", it, "--", the script and its
// arguments.
extern const char* const kExiftoolLoaderScript;

}  // namespace tamrel
