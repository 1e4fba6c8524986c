/*
 * Checks the helpers that make temporary files and folders. A TempFile is made owner-only in the
 * folder it is given; it is removed when dropped, unless persist renames it over its target. A
 * TempFolder is made under TMPDIR and removed together with its content, and a sweep at start
 * removes leftover folders of a prefix that no running process holds. TMPDIR is redirected with
 * TmpdirOverride, modes are read with lstat, and a LockHolder child process plays another running
 * window that holds a folder's flock.
 */
#include "platform/temp_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <thread>
#include <set>

#include "support/support.hpp"

namespace tamrel {
namespace {

using testing::TmpdirOverride;

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// lstat reports a symlink's own mode rather than its target's; a missing path gives 0, and the
// mask keeps the permission bits together with setuid, setgid and sticky.
mode_t mode_of(const fs::path& path) {
    struct stat facts {};
    if (::lstat(path.c_str(), &facts) != 0) return 0;
    return facts.st_mode & 07777;
}

TEST(RandomNamePart, SixLettersOrDigitsThatDiffer) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const std::string part = random_name_part();
        EXPECT_TRUE(std::regex_match(part, std::regex("[A-Za-z0-9]{6}"))) << part;
        seen.insert(part);
    }
    // With 62 possible characters in each of six places, up to ten repeats in 1000 draws is a
    // generous margin.
    EXPECT_GT(seen.size(), 990u);
}

TEST(TempFile, IsNewOwnerOnlyAndGoneWhenDropped) {
    TempDir dir;
    fs::path path;
    {
        auto file = TempFile::create(dir.path(), ".thumbnail-");
        ASSERT_TRUE(file) << file.error().text;
        path = file->path();
        EXPECT_EQ(path.parent_path(), dir.path());
        // The name is the given prefix followed by six letters or digits, with no suffix.
        EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("\\.thumbnail-[A-Za-z0-9]{6}")));
        EXPECT_EQ(mode_of(path), 0600u);
        // Even a file with content is removed when it is dropped without persist.
        ASSERT_TRUE(file->write("half"));
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST(TempFile, PersistReplacesTheTargetWhichThenStays) {
    TempDir dir;
    write_file(dir / "photo.jpg", "old content");
    {
        auto file = TempFile::create(dir.path(), ".tamrel-restore-");
        ASSERT_TRUE(file);
        ASSERT_TRUE(file->write("new content"));
        ASSERT_TRUE(file->sync());
        // persist renames over the existing photo: the old content is gone and the target takes
        // the temporary file's 0600 mode.
        ASSERT_TRUE(file->persist(dir / "photo.jpg"));
    }
    EXPECT_EQ(read_file(dir / "photo.jpg"), "new content");
    EXPECT_EQ(mode_of(dir / "photo.jpg"), 0600u);
    // A single entry in the folder means no temporary file was left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(TempFile, FailuresNameTheTemporaryFile) {
    TempDir dir;
    auto missing = TempFile::create(dir / "missing", ".thumbnail-");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().error_number, ENOENT);
    // create's error text gives the system reason, then the full path it tried, random part
    // included.
    EXPECT_TRUE(std::regex_match(missing.error().text,
                                 std::regex("No such file or directory \\(os error 2\\) at path \"" + dir.path().string() +
                                            "/missing/\\.thumbnail-[A-Za-z0-9]{6}\"")))
        << missing.error().text;

    // A failed rename keeps the temporary file until it is dropped.
    fs::path path;
    {
        auto file = TempFile::create(dir.path(), ".tamrel-restore-");
        ASSERT_TRUE(file);
        path = file->path();
        // persist's error carries only the system text, without a path, unlike create's.
        auto moved = file->persist(dir / "no-such-folder" / "photo.jpg");
        ASSERT_FALSE(moved);
        EXPECT_EQ(moved.error().text, "No such file or directory (os error 2)");
        // The file stays owned after a failed persist and goes only when it is dropped.
        EXPECT_TRUE(fs::exists(path));
    }
    EXPECT_FALSE(fs::exists(path));
}

TEST(TempFolder, IsMadeInTmpdirAndRemovedWithItsContent) {
    TempDir dir;
    TmpdirOverride tmpdir(dir.path().string());
    fs::path path;
    {
        auto folder = TempFolder::create("tamrel-edit-");
        ASSERT_TRUE(folder) << folder.error().message;
        path = folder->path();
        EXPECT_EQ(path.parent_path(), dir.path());
        EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("tamrel-edit-[A-Za-z0-9]{6}")));
        // The folder is owner-only, 0700.
        EXPECT_EQ(mode_of(path), 0700u);
        write_file(path / "value-0", "Ærø");
    }
    EXPECT_FALSE(fs::exists(path));

    auto folder = TempFolder::create("tamrel-edit-");
    ASSERT_TRUE(folder);
    write_file(folder->path() / "value-0", "x");
    path = folder->path();
    // An explicit remove reports success and takes the folder's content with it.
    EXPECT_TRUE(folder->remove());
    EXPECT_FALSE(fs::exists(path));
}

// Another running window: a process of its own that holds a folder's lock until it is killed.
// One process that takes the lock itself, so that once it has been reaped the lock is gone.
class LockHolder {
public:
    // The child opens the folder read-only, takes an exclusive flock on it and then sleeps.
    explicit LockHolder(const fs::path& folder) {
        const std::string path = folder.native();
        const char* argv[] = {"perl", "-MFcntl=:flock", "-e",
                              "open(my $f, '<', $ARGV[0]) or die $!; flock($f, LOCK_EX) or die $!; sleep 600",
                              path.c_str(), nullptr};
        // Null file actions and attributes start perl with this process's environment; a failure
        // to start throws.
        if (::posix_spawn(&pid_, "/usr/bin/perl", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
            throw std::runtime_error("could not run perl");
        // Held once a lock of our own is refused.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < limit) {
            UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            // Each try uses a fresh descriptor, so if our own non-blocking lock succeeds it is
            // released when fd closes at the end of the pass; EWOULDBLOCK means the child holds
            // the lock.
            if (fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The child is killed and reaped before throwing, because a destructor does not run when
        // its constructor throws.
        kill();
        throw std::runtime_error("the lock holder did not take the lock");
    }
    ~LockHolder() { kill(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;

    // Waiting for the child means that once kill returns the process is gone, and with it its
    // lock.
    void kill() {
        // pid_ is zero when the child was never started or has already been reaped, so an explicit
        // kill followed by the destructor signals and waits only once.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
};

TEST(TempFolder, ASweepRemovesOnlyThisUsersFoldersThatNoRunningProcessHolds) {
    TempDir dir;
    TmpdirOverride tmpdir(dir.path().string());
    // Makes a folder under TMPDIR with a value-0 file, the way a value folder looks.
    const auto folder_with_value = [&](const std::string& name) {
        fs::create_directory(dir / name);
        write_file(dir / name / "value-0", "typed text");
        return dir / name;
    };
    // Left by a run that was killed: nothing holds its lock.
    const fs::path stale = folder_with_value("tamrel-edit-Stale1");
    // A write of this process, and the one of another window, still running.
    auto own = TempFolder::create("tamrel-edit-");
    ASSERT_TRUE(own) << own.error().message;
    write_file(own->path() / "value-0", "typed text");
    const fs::path other = folder_with_value("tamrel-edit-Other1");
    // This folder's lock is held by another process, so the sweep must keep it.
    LockHolder other_window(other);
    // Things that only look like a value folder, and a folder of another name.
    fs::create_directory(dir / "elsewhere");
    write_file(dir / "elsewhere" / "value-0", "not ours to remove");
    // A symlink with the prefix that points at a folder holding value-0: the link and the content
    // behind it must both survive.
    fs::create_directory_symlink(dir / "elsewhere", dir / "tamrel-edit-Link01");
    write_file(dir / "tamrel-edit-File01", "a file");
    const fs::path unrelated = folder_with_value("unrelated");
    std::vector<fs::path> kept = {own->path() / "value-0", other / "value-0", dir / "elsewhere" / "value-0",
                                  dir / "tamrel-edit-Link01", dir / "tamrel-edit-File01", unrelated / "value-0"};
    // Handing a folder to another user needs root, so this case only runs as root.
    if (::geteuid() == 0) {
        // Only root can give a folder to another user; the sweep leaves it alone.
        const fs::path foreign = folder_with_value("tamrel-edit-Other2");
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        kept.push_back(foreign / "value-0");
    }

    // The first sweep removes only stale: own and other are held, and the link, the plain file and
    // unrelated do not qualify.
    sweep_temp_folders("tamrel-edit-");
    // symlink_status tests a path without following links, so a removed folder and a kept link are
    // both judged by themselves.
    EXPECT_FALSE(fs::exists(fs::symlink_status(stale)));
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << path;

    // The other window is killed: its lock goes with it, and the next start removes its folder.
    other_window.kill();
    // With the holder reaped, other's lock is gone and this sweep removes it, while this process's
    // own folder stays.
    sweep_temp_folders("tamrel-edit-");
    EXPECT_FALSE(fs::exists(fs::symlink_status(other)));
    EXPECT_TRUE(fs::exists(own->path() / "value-0"));
    EXPECT_TRUE(own->remove());
}

TEST(TempFolder, RefusesATmpdirHoldingAPercentSignAndLeavesNothingThere) {
    TempDir dir;
    const fs::path odd = dir / "100%";
    fs::create_directory(odd);
    TmpdirOverride tmpdir(odd.string());
    auto folder = TempFolder::create("tamrel-edit-");
    // A TMPDIR whose path holds a % is refused.
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind, ErrorKind::Io);
    ASSERT_TRUE(folder.error().path);
    EXPECT_EQ(folder.error().message, "The temporary folder \"" + *folder.error().path +
                                          "\" holds a %, which ExifTool reads as a file name code; set TMPDIR to a "
                                          "folder without %");
    // The error names the folder it would have made, yet the TMPDIR folder is left empty.
    EXPECT_TRUE(folder.error().path->starts_with(odd.string() + "/tamrel-edit-"));
    EXPECT_TRUE(fs::is_empty(odd));
}

TEST(TempFolder, AMissingTmpdirIsReported) {
    TempDir dir;
    TmpdirOverride tmpdir((dir / "gone").string());
    auto folder = TempFolder::create("tamrel-edit-");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind, ErrorKind::NotFound);
    // Here the message names the missing TMPDIR itself, not the folder it would have made.
    EXPECT_EQ(folder.error().message, "Could not make a temporary folder in \"" + (dir / "gone").string() +
                                          "\": No such file or directory (os error 2)");
}

TEST(FlushFolder, FlushesAFolderAndReportsAMissingOne) {
    TempDir dir;
    // An existing folder flushes, and a missing one reports ENOENT.
    EXPECT_TRUE(flush_folder(dir.path()));
    auto missing = flush_folder(dir / "gone");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().error_number, ENOENT);
}

}  // namespace
}  // namespace tamrel
