#include "exiftool/exiftool.hpp"

#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

#include "exiftool/argfile.hpp"
#include "platform/number_text.hpp"
#include "platform/text.hpp"

namespace tamrel {

namespace fs = std::filesystem;

// The guard: ExifTool runs as its child, in its process group, reading a pipe that the guard
// feeds from its own standard input. When that input ends (the application closed its end or
// died), the guard tells ExifTool to leave stay-open mode; when ExifTool ends, so does the guard,
// with ExifTool's exit code (128 plus the signal number for a kill by a signal).
const char* const kExiftoolGuardScript = R"PERL(
use strict;
use POSIX ();
my ($perl, @command) = @ARGV;
my $pid;
sub code_of { my $s = shift; ($s & 127) ? 128 + ($s & 127) : ($s >> 8) }
$SIG{CHLD} = sub {
    exit code_of($?) if $pid && waitpid($pid, POSIX::WNOHANG()) == $pid;
};
pipe(my $from, my $to) or do { print STDERR "pipe failed: $!\n"; exit 1 };
$pid = fork();
defined $pid or do { print STDERR "fork failed: $!\n"; exit 1 };
if ($pid == 0) {
    $SIG{CHLD} = 'DEFAULT';
    close $to;
    open(STDIN, '<&', $from) or do { print STDERR "stdin redirect failed: $!\n"; POSIX::_exit(1) };
    close $from;
    exec { $perl } $perl, @command;
    print STDERR "running $perl failed: $!\n";
    POSIX::_exit(1);
}
close $from;
$SIG{PIPE} = 'IGNORE';
open(STDOUT, '>', '/dev/null') or do { print STDERR "stdout redirect failed: $!\n"; exit 1 };
open(STDERR, '>', '/dev/null') or exit 1;
exit code_of($?) if waitpid($pid, POSIX::WNOHANG()) == $pid;
for (;;) {
    my $n = sysread(STDIN, my $buffer, 65536);
    if (!defined $n) { next if $! == POSIX::EINTR(); last }
    last if $n == 0;
    my $offset = 0;
    while ($offset < $n) {
        my $written = syswrite($to, $buffer, $n - $offset, $offset);
        if (!defined $written) { next if $! == POSIX::EINTR(); exit 1 }
        $offset += $written;
    }
}
syswrite($to, "-stay_open\nFalse\n");
close $to;
for (;;) {
    my $got = waitpid($pid, 0);
    exit code_of($?) if $got == $pid;
    exit 1 unless $! == POSIX::EINTR();
}
)PERL";

// The loader: Perl runs ExifTool's script through it, after one change to how ExifTool reads IPTC.
// Without a declared character set ExifTool takes every IPTC value for Latin-1, but many programs
// store UTF-8 there without saying so. A value whose bytes are valid UTF-8 and hold a multi-byte
// sequence (ExifTool only converts values with bytes above 0x7f) is taken as UTF-8; any other
// value stays Latin-1. Being inside ExifTool, the one rule serves everything built on the value:
// the reading shown, the MWG tags taken from IPTC, the old values a write compares (a keyword to
// remove), and the copy that re-encodes IPTC before a write declares it UTF-8.
// The rule is for text that declares nothing. ExifTool hands on the same set for a declared one
// that it takes as its default (ISO 8859-1, "ESC - A" and the like) as for none, so the set that a
// CodedCharacterSet gives is marked: an object that reads as the set's name everywhere ExifTool
// uses it, and that the rule passes over. The "-config" arguments take effect here, before
// ExifTool loads.
const char* const kExiftoolLoaderScript = R"PERL(
use strict;
no warnings;
my $script = $ARGV[0];
$0 = $script;
my $folder = ($script =~ m{(.*)/}) ? $1 : '.';
if (-l $script) {
    my $link = readlink $script;
    $folder = ($link =~ m{^/} ? '' : "$folder/") . (($link =~ m{(.*)/}) ? $1 : '.') if defined $link;
}
unshift @INC, "$folder/lib";
$Image::ExifTool::exeDir = $folder;
for (my $i = 1; $i + 1 < @ARGV && lc($ARGV[$i]) eq '-config'; $i += 2) {
    push @Image::ExifTool::configFiles, $ARGV[$i + 1];
}
if (eval { require Image::ExifTool; require Image::ExifTool::IPTC; 1 }
    && defined &Image::ExifTool::IPTC::TranslateCodedString && defined &Image::ExifTool::IPTC::HandleCodedCharset) {
    my $utf8 = qr/\A(?:[\x00-\x7f]|[\xc2-\xdf][\x80-\xbf]|\xe0[\xa0-\xbf][\x80-\xbf]|[\xe1-\xec\xee\xef][\x80-\xbf]{2}
                   |\xed[\x80-\x9f][\x80-\xbf]|\xf0[\x90-\xbf][\x80-\xbf]{2}|[\xf1-\xf3][\x80-\xbf]{3}
                   |\xf4[\x80-\x8f][\x80-\xbf]{2})*\z/x;
    {
        package Tamrel::DeclaredCharset;
        use overload '""' => sub { ${$_[0]} }, fallback => 1;
    }
    my $handle = \&Image::ExifTool::IPTC::HandleCodedCharset;
    *Image::ExifTool::IPTC::HandleCodedCharset = sub ($$) {
        my ($et, $declared) = @_;
        my $set = $handle->($et, $declared);
        return $set unless defined $set && length $declared && $set eq $et->Options('CharsetIPTC');
        my $name = "$set";
        return bless \$name, 'Tamrel::DeclaredCharset';
    };
    my $translate = \&Image::ExifTool::IPTC::TranslateCodedString;
    *Image::ExifTool::IPTC::TranslateCodedString = sub ($$$$) {
        my ($et, $value, $set, $read) = @_;
        return if $read && defined $$set && !ref $$set && $$set eq $et->Options('CharsetIPTC') && $$value =~ $utf8;
        goto &$translate;
    };
}
shift @ARGV;
unless (-f $script && -r _) { print STDERR "Can't open perl script \"$script\": $!\n"; exit 2 }
do($script =~ m{^/} ? $script : "./$script");
if ($@) { print STDERR $@; exit 255 }
exit 0;
)PERL";

// Lines of one of ExifTool's output pipes, fed by a reader thread.
class LineQueue {
public:
    struct ReadError {
        std::string text;
    };
    using Item = std::variant<std::string, ReadError>;
    enum class Outcome { Item, Closed, TimedOut };

    // False when the receiver is gone: the reader then stops.
    bool push(Item item) {
        std::lock_guard lock(mutex_);
        if (receiver_gone_) return false;
        items_.push_back(std::move(item));
        ready_.notify_one();
        return true;
    }
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        ready_.notify_one();
    }
    void drop_receiver() {
        std::lock_guard lock(mutex_);
        receiver_gone_ = true;
        items_.clear();
    }

    // An item already queued is taken even after the deadline.
    Outcome pop(std::chrono::steady_clock::time_point deadline, Item& item) {
        std::unique_lock lock(mutex_);
        ready_.wait_until(lock, deadline, [&] { return !items_.empty() || closed_; });
        if (!items_.empty()) {
            item = std::move(items_.front());
            items_.pop_front();
            return Outcome::Item;
        }
        return closed_ ? Outcome::Closed : Outcome::TimedOut;
    }
    std::optional<Item> try_pop() {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return std::nullopt;
        Item item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Item> items_;
    bool closed_ = false;
    bool receiver_gone_ = false;
};

namespace {

constexpr std::size_t kReaderBuffer = 8192;

// Reads one pipe line by line into its queue until end of input, a read failure, a line that is
// not UTF-8, or the receiver going away; then closes the pipe and the queue.
void read_lines(UniqueFd fd, std::shared_ptr<LineQueue> queue) {
    std::string pending;
    char buffer[kReaderBuffer];
    const auto push_line = [&](std::string line) {
        if (!is_valid_utf8(line)) {
            queue->push(LineQueue::ReadError{"stream did not contain valid UTF-8"});
            return false;
        }
        return queue->push(std::move(line));
    };
    for (;;) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            queue->push(LineQueue::ReadError{io_error_text(errno)});
            break;
        }
        if (got == 0) {
            if (!pending.empty()) push_line(std::move(pending));
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
        std::size_t start = 0;
        bool keep_going = true;
        for (std::size_t end; keep_going && (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            keep_going = push_line(pending.substr(start, end - start));
        }
        if (!keep_going) break;
        pending.erase(0, start);
    }
    fd.reset();
    queue->close();
}

std::uint64_t random_token() {
    std::uint64_t token = 0;
    auto* bytes = reinterpret_cast<char*>(&token);
    std::size_t filled = 0;
    while (filled < sizeof token) {
        const ssize_t got = ::getrandom(bytes + filled, sizeof token - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            fatal("the system's random source answers: " + io_error_text(errno));
        }
        filled += static_cast<std::size_t>(got);
    }
    return token;
}

std::string timeout_text(std::chrono::milliseconds timeout) {
    return format_float(static_cast<double>(timeout.count()) / 1000.0);
}

}  // namespace

Result<std::unique_ptr<ExifTool>> ExifTool::start(const fs::path& perl, const fs::path& script,
                                                  std::chrono::milliseconds timeout) {
    const auto pipe_failure = [&](int error) { return fail(AppError::from_io("Could not run Perl", perl, error)); };
    auto input = make_pipe();
    if (!input) return pipe_failure(input.error());
    auto output = make_pipe();
    if (!output) return pipe_failure(output.error());
    auto errors = make_pipe();
    if (!errors) return pipe_failure(errors.error());

    SpawnOptions options;
    options.program = perl.native();
    // An empty configuration comes first: a user's own ExifTool configuration file must not
    // change the answers (it can, for instance, turn off the composite tags that dates and
    // coordinates come from).
    options.arguments = {"-e",   kExiftoolGuardScript, "--",         perl.native(), "-e",   kExiftoolLoaderScript,
                         "--",   script.native(),      "-config",    "",            "-stay_open", "True",
                         "-@",   "-"};
    options.stdin_fd = input->read.get();
    options.stdout_fd = output->write.get();
    options.stderr_fd = errors->write.get();
    options.new_process_group = true;
    // A logout signals every process of the session: ExifTool must not die of it in the middle of
    // a photo, leaving its temporary file, but finish what the application asked while the
    // application ends in its own order. The guard's end of input and the application's SIGKILL
    // at a deadline still end it.
    options.shielded_from_end_signals = true;
    auto child = spawn(options);
    if (!child) return pipe_failure(child.error());
    input->read.reset();
    output->write.reset();
    errors->write.reset();

    std::unique_ptr<ExifTool> exiftool(new ExifTool());
    exiftool->script_ = script;
    exiftool->child_ = *child;
    exiftool->timeout_ = timeout;
    exiftool->input_ = std::move(input->write);
    exiftool->output_ = std::make_shared<LineQueue>();
    exiftool->errors_ = std::make_shared<LineQueue>();
    try {
        std::thread(read_lines, std::move(output->read), exiftool->output_).detach();
        std::thread(read_lines, std::move(errors->read), exiftool->errors_).detach();
    } catch (const std::system_error& error) {
        // Without both readers the process cannot be used: end it now.
        exiftool->stopped_ = true;
        exiftool->kill_group();
        (void)exiftool->child_.wait();
        return fail(AppError::internal("Could not start a thread to read ExifTool's output", error.what()));
    }
    exiftool->token_ = random_token();
    return exiftool;
}

Result<CommandOutput> ExifTool::execute(std::span<const std::string> arguments) {
    if (stopped_) fatal("ExifTool at " + quoted_path(script_) + " was used after it stopped");

    const std::uint64_t n = counter_ + 1;
    const std::string prefix = "{tamrel-status-" + std::to_string(token_) + "-" + std::to_string(n) + " ";
    const std::string ready = "{ready" + std::to_string(n) + "}";

    std::string buffer;
    const auto add = [&](std::string_view argument) -> Result<void> {
        auto line = argfile::encode_argument(argument);
        if (!line) return fail(line.error());
        buffer += *line;
        buffer += '\n';
        return {};
    };
    for (const auto& argument : arguments) {
        if (auto added = add(argument); !added) return fail(added.error());
    }
    for (const std::string& closing : {std::string("-echo4"), prefix + "${status}}", "-execute" + std::to_string(n)}) {
        if (auto added = add(closing); !added) return fail(added.error());
    }

    counter_ = n;
    if (auto written = write_all(input_.get(), buffer); !written) {
        return fail(stop("could not take a command: " + io_error_text(written.error())));
    }

    const auto deadline = std::chrono::steady_clock::now() + timeout_;
    CommandOutput result;
    LineQueue::Item item;
    for (;;) {
        switch (output_->pop(deadline, item)) {
            case LineQueue::Outcome::Closed: return fail(stop("stdout closed"));
            case LineQueue::Outcome::TimedOut: return fail(no_answer());
            case LineQueue::Outcome::Item: break;
        }
        if (auto* error = std::get_if<LineQueue::ReadError>(&item)) {
            return fail(stop("stdout could not be read: " + error->text));
        }
        auto& line = std::get<std::string>(item);
        if (line == ready) break;
        result.stdout += line;
        result.stdout += '\n';
    }
    for (;;) {
        switch (errors_->pop(deadline, item)) {
            case LineQueue::Outcome::Closed: return fail(stop("stderr closed"));
            case LineQueue::Outcome::TimedOut: return fail(no_answer());
            case LineQueue::Outcome::Item: break;
        }
        if (auto* error = std::get_if<LineQueue::ReadError>(&item)) {
            return fail(stop("stderr could not be read: " + error->text));
        }
        auto& line = std::get<std::string>(item);
        if (line.size() > prefix.size() && line.starts_with(prefix) && line.ends_with('}')) {
            const std::string_view number = std::string_view(line).substr(prefix.size(), line.size() - prefix.size() - 1);
            auto status = parse_i32(number);
            if (!status) {
                return fail(AppError::internal("ExifTool printed a status that is not a number",
                                               tamrel::quoted(line) + ": " + status.error()));
            }
            result.status = *status;
            return result;
        }
        result.stderr.push_back(std::move(line));
    }
}

void ExifTool::kill_group() {
    // The whole group, whether or not the guard is still there: ExifTool may outlive a guard that
    // died, and only killing the group ends it. The guard has not been reaped yet, so its process
    // id still names this group.
    ::kill(-child_.pid(), SIGKILL);
}

AppError ExifTool::stop(std::string reason) {
    stopped_ = true;
    kill_group();
    std::string exit_text;
    if (auto status = child_.wait()) {
        exit_text = status->describe();
    } else {
        exit_text = "unknown exit (" + io_error_text(status.error()) + ")";
    }
    std::string last_errors;
    while (auto item = errors_->try_pop()) {
        if (!last_errors.empty()) last_errors += '\n';
        if (auto* line = std::get_if<std::string>(&*item)) {
            last_errors += *line;
        } else {
            last_errors += "(stderr could not be read: " + std::get<LineQueue::ReadError>(*item).text + ")";
        }
    }
    return AppError::exiftool("ExifTool at \"" + lossy_path(script_) + "\" stopped (" + reason + ", " + exit_text +
                                  "). Its last error output: " + tamrel::quoted(last_errors),
                              script_);
}

AppError ExifTool::no_answer() { return stop("no answer within " + timeout_text(timeout_) + " s"); }

ExifTool::~ExifTool() {
    if (output_) output_->drop_receiver();
    if (errors_) errors_->drop_receiver();
    if (stopped_) return;
    input_.reset();
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < give_up) {
        auto ended = child_.try_wait();
        if (!ended || *ended) {
            // A failed question means the guard is no longer ours to wait for; nothing is left
            // that could be killed safely by its id.
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill_group();
    (void)child_.wait();
}

}  // namespace tamrel
