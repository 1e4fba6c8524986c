/*
 * Tests that ThumbnailStore lays thumbnails out as root/<first number>/<second>-<third>.jpg and
 * writes each one through a hidden ".thumbnail-" temporary file in that folder. They also check
 * that every failure message names the step that failed and the path involved. Several cases run
 * the store in a forked child and inspect the folder from the parent afterwards: one child runs
 * under a file-size limit, one runs unprivileged, and one is killed in mid-store. Each test uses
 * its own TempDir, so the listings from names_in start empty.
 */
#include "catalogue/thumbnail_store.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "platform/process.hpp"
#include "support/support.hpp"
#include "support/unprivileged.hpp"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::names_in;
using testing::write_file;

TEST(ThumbnailStore, PathsAreBuiltFromTheIdsInDecimal) {
    const ThumbnailStore store("/data/thumbnails");
    // Numbers are written in plain decimal with no padding. For example, (1, 42, 3) gives folder
    // "1" and file "42-3.jpg".
    EXPECT_EQ(store.path(1, 42, 3), fs::path("/data/thumbnails/1/42-3.jpg"));
    EXPECT_EQ(store.folder(-5), fs::path("/data/thumbnails/-5"));
    // Negative folder numbers keep their sign, and large values on either side must appear digit
    // for digit in the file name.
    EXPECT_EQ(store.path(-5, 9007199254740993, 4294967295u), fs::path("/data/thumbnails/-5/9007199254740993-4294967295.jpg"));
}

TEST(ThumbnailStore, StoreMakesTheFolderAndAnOwnerOnlyFileThatALaterStoreReplaces) {
    TempDir dir;
    const ThumbnailStore store(dir / "thumbnails");
    ASSERT_TRUE(store.store(7, 42, 1, "first picture"));
    const fs::path file = store.path(7, 42, 1);
    EXPECT_EQ(read_file(file), "first picture");
    struct stat facts {};
    ASSERT_EQ(::stat(file.c_str(), &facts), 0);
    // Masking with 07777 drops the file-type bits, so only permission bits are compared: the owner
    // may read and write, and nobody else has any access.
    EXPECT_EQ(facts.st_mode & 07777, 0600u);

    // A second store with the same numbers replaces the content. The folder then holds exactly one
    // entry, which shows that no temporary file was left behind.
    ASSERT_TRUE(store.store(7, 42, 1, "second"));
    EXPECT_EQ(read_file(file), "second");
    EXPECT_EQ(names_in(store.folder(7)), std::vector<std::string>{"42-1.jpg"});
}

TEST(ThumbnailStore, RemovingWhatIsGoneSucceeds) {
    TempDir dir;
    const ThumbnailStore store(dir / "thumbnails");
    // Removing a thumbnail or a folder that does not exist counts as success, so callers need not
    // check first.
    EXPECT_TRUE(store.remove(1, 2, 3));
    EXPECT_TRUE(store.remove_library(1));

    ASSERT_TRUE(store.store(1, 2, 3, "a"));
    ASSERT_TRUE(store.store(1, 4, 1, "b"));
    ASSERT_TRUE(store.remove(1, 2, 3));
    EXPECT_EQ(names_in(store.folder(1)), std::vector<std::string>{"4-1.jpg"});
    // remove_library deletes the whole numbered folder but leaves the root in place.
    ASSERT_TRUE(store.remove_library(1));
    EXPECT_FALSE(fs::exists(store.folder(1)));
    EXPECT_TRUE(fs::exists(store.root()));
}

// The message of a failed store, and what the folder holds afterwards.
struct Failure {
    std::string message;
    std::vector<std::string> left;
};

TEST(ThumbnailStore, FailedStoresNameTheStepAndLeaveNoTemporaryFile) {
    TempDir dir;
    const ThumbnailStore store(dir / "thumbnails");
    const fs::path folder = store.folder(1);
    const fs::path target = store.path(1, 2, 3);
    // Regex fragment for temporary names: a literal dot, "thumbnail-", then six letters or digits.
    const std::string temporary = "\\.thumbnail-[A-Za-z0-9]{6}";

    {
        SCOPED_TRACE("a folder where the thumbnail belongs");
        // A directory sitting at the target path makes the final placing step fail. The listing
        // that follows holds only that directory, so the temporary file was cleaned up.
        write_file(target / "occupant", "x");
        auto stored = store.store(1, 2, 3, "picture");
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error().message, "Could not put the thumbnail in place \"" + target.string() +
                                              "\": Is a directory (os error 21)");
        EXPECT_EQ(stored.error().path, target.string());
        EXPECT_EQ(names_in(folder), std::vector<std::string>{"2-3.jpg"});
        // Clears the occupant so the next block starts with an empty folder.
        fs::remove_all(target);
    }
    {
        SCOPED_TRACE("a file too large for the process's limit");
        auto pipe = make_pipe();
        ASSERT_TRUE(pipe);
        // The child ignores SIGXFSZ so that exceeding the 1000-byte limit makes the 5000-byte
        // write fail instead of killing the process. It reports through the pipe because its own
        // expectations would not reach the parent, and _exit skips the test framework's teardown
        // in the child.
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{1000, 1000};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            auto stored = store.store(1, 2, 3, std::string(5000, 'x'));
            (void)write_all(pipe->write.get(), stored ? std::string("stored") : stored.error().message);
            ::_exit(0);
        }
        // The parent closes its write end so that read_all sees end of file once the child has
        // exited.
        pipe->write.reset();
        const std::string message = read_all(pipe->read.get()).value_or("");
        ::waitpid(pid, nullptr, 0);
        // Each regex metacharacter in the folder path gets a backslash, so the path matches
        // literally; the temporary-name pattern is then appended.
        const std::string tmp = std::regex_replace(folder.string(), std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&") +
                                "/" + temporary;
        EXPECT_TRUE(std::regex_match(message, std::regex("Could not write the thumbnail \"" + tmp +
                                                         "\": File too large \\(os error 27\\) at path \"" + tmp + "\"")))
            << message;
        // Even after the write fails partway, nothing is left in the folder.
        EXPECT_TRUE(names_in(folder).empty());
    }
    {
        SCOPED_TRACE("a thumbnails root that is a file");
        // The root is a regular file, so making the numbered folder below it fails. Only the
        // message prefix is checked.
        const ThumbnailStore blocked(dir / "blocked");
        write_file(dir / "blocked", "not a folder");
        auto stored = blocked.store(1, 2, 3, "picture");
        ASSERT_FALSE(stored);
        EXPECT_TRUE(stored.error().message.starts_with("Could not make the thumbnail folder \"" +
                                                       blocked.folder(1).string() + "\": "))
            << stored.error().message;
    }
    {
        SCOPED_TRACE("a folder where the thumbnail to remove is");
        // remove also fails when a directory sits at the thumbnail's path, and its message names
        // the delete step.
        write_file(target / "occupant", "x");
        auto removed = store.remove(1, 2, 3);
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().message,
                  "Could not delete the thumbnail \"" + target.string() + "\": Is a directory (os error 21)");
        fs::remove_all(target);
    }
}

TEST(ThumbnailStore, FoldersTheUserMayNotWriteAreReportedAsPermissionDenied) {
    TempDir dir;
    // Opens the TempDir to all users so the unprivileged code can reach the store beneath it.
    fs::permissions(dir.path(), fs::perms::all, fs::perm_options::add);
    const ThumbnailStore store(dir / "thumbnails");
    ASSERT_TRUE(store.store(1, 2, 3, "picture"));
    // Readable and searchable by everyone, writable by no one but root.
    const fs::perms read_only = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
    fs::permissions(store.root(), read_only);
    fs::permissions(store.folder(1), read_only);

    // The lambda returns one line per call: "stored" or "removed" on success, otherwise the error
    // kind name and the message joined by "|".
    const std::string answers = testing::run_unprivileged([&] {
        std::string out;
        auto stored = store.store(1, 4, 1, "picture");
        out += stored ? "stored" : std::string(error_kind_name(stored.error().kind)) + "|" + stored.error().message;
        out += "\n";
        auto removed = store.remove_library(1);
        out += removed ? "removed" : std::string(error_kind_name(removed.error().kind)) + "|" + removed.error().message;
        return out;
    });
    const std::string folder = store.folder(1).string();
    // Creating the temporary file is the step refused here. The message names the folder and also
    // the temporary path that was attempted.
    EXPECT_TRUE(std::regex_search(
        answers, std::regex("^permissionDenied\\|Could not create a temporary file in \"" + folder +
                            "\": Permission denied \\(os error 13\\) at path \"" + folder +
                            "/\\.thumbnail-[A-Za-z0-9]{6}\"\n")))
        << answers;
    EXPECT_TRUE(answers.ends_with("\npermissionDenied|Could not delete the thumbnail folder \"" + folder +
                                  "\": Permission denied (os error 13)"))
        << answers;
    // The existing thumbnail survives both refused calls.
    EXPECT_EQ(names_in(store.folder(1)), std::vector<std::string>{"2-3.jpg"});
}

TEST(ThumbnailStore, AProcessKilledWhileStoringLeavesOnlyCompleteThumbnails) {
    TempDir dir;
    const ThumbnailStore store(dir / "thumbnails");
    // Large enough that the kill usually lands inside the write (the kernel stops a write to a file
    // midway for SIGKILL) or the sync.
    auto picture_of = [](std::int64_t id) { return std::string(std::size_t(16) << 20, char('a' + id % 26)); };

    // Each id's picture is 16 MiB of one letter chosen by id mod 26, so a file's content can be
    // checked against the id in its name.
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child stores without end and sends "+" before each store begins. It exits early only if
    // a write or a store fails.
    if (pid == 0) {
        pipe->read.reset();
        // Tells the parent when each store begins, so that the kill falls inside one.
        for (std::int64_t id = 0;; ++id) {
            const std::string picture = picture_of(id);
            if (!write_all(pipe->write.get(), "+")) ::_exit(1);
            if (!store.store(1, id, 1, picture)) ::_exit(1);
        }
    }
    pipe->write.reset();
    // Three "+" signs mean the third store has begun, so stores for ids 0 and 1 have already
    // finished when the kill is sent.
    char acks[3];
    std::size_t got = 0;
    while (got < sizeof acks) {
        const ssize_t n = ::read(pipe->read.get(), acks + got, sizeof acks - got);
        // A read of zero means the child exited before the third store began, which happens only
        // if a store failed.
        ASSERT_GT(n, 0);
        got += std::size_t(n);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    int complete = 0;
    for (const std::string& name : names_in(store.folder(1))) {
        if (name.starts_with(".thumbnail-")) continue;  // a crash may leave its temporary file
        // For "5-1.jpg" the id is 5, the text before '-'. The file must hold all of picture_of(5),
        // so a partly written file under its final name fails here.
        const std::int64_t id = std::stoll(name.substr(0, name.find('-')));
        EXPECT_TRUE(read_file(store.folder(1) / name) == picture_of(id)) << name << " is not complete";
        ++complete;
    }
    // Ids 0 and 1 completed before the kill, so at least two complete files must be present.
    EXPECT_GE(complete, 2);
}

}  // namespace
}  // namespace tamrel
