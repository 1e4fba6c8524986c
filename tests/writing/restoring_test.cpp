// Putting a backup back over its photo: whole or not at all, and the backup left as it was.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <stdexcept>

#include "writing/restoring.hpp"
#include "support/support.hpp"
#include "support/unprivileged.hpp"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::names_in;

// Setup goes through the same resolution as real callers. A failure throws instead of asserting,
// so this helper also works inside the lambda given to run_unprivileged and still returns a value.
CheckedPhotoFile check(const fs::path& root, const fs::path& photo) {
    auto checked = CheckedPhotoFile::resolve(root, photo);
    if (!checked) throw std::runtime_error(checked.error().message);
    return std::move(*checked);
}

// lstat reads the entry itself rather than a link target. On failure the EXPECT is recorded and
// the zeroed times are returned.
struct timespec modified_of(const fs::path& path) {
    struct stat facts {};
    EXPECT_EQ(::lstat(path.c_str(), &facts), 0);
    return facts.st_mtim;
}

// The backup carries an embedded NUL, read-only permissions, a nanosecond modification time and an
// extended attribute. After the restore the photo has all of these, the result names the backup,
// and the backup is still there.
TEST(Restoring, PutsTheBackupInPlaceAndKeepsIt) {
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    const fs::path photo = root / "a.jpg";
    const fs::path backup = root / "a.jpg_original";
    testing::write_file(photo, "edited by ExifTool");
    // The explicit length keeps the NUL and the bytes after it, which a plain literal would cut
    // off.
    testing::write_file(backup, std::string("original \0 bytes", 16));
    fs::permissions(backup, fs::perms::owner_read | fs::perms::group_read);
    // UTIME_OMIT leaves the access time alone; only the modification time is set, with
    // nanoseconds.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1'500'000'000, 123'456'789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, backup.c_str(), times, 0), 0);
    // File systems without user attributes fail with ENOTSUP; any other errno fails the test.
    const bool attributes = ::setxattr(backup.c_str(), "user.tamrel", "note", 4, 0) == 0;
    if (!attributes) {
        ASSERT_EQ(errno, ENOTSUP);  // this file system keeps none; that part is skipped
    }

    auto result = restoring::restore_photo_file(check(root, photo));
    ASSERT_TRUE(result) << result.error().message;
    // Success is reported as a WriteResult inside the Result, with the backup's path and an empty
    // list.
    EXPECT_EQ(*result, WriteResult::written(backup.string(), {}));

    EXPECT_EQ(testing::read_file(photo), std::string("original \0 bytes", 16));
    const struct timespec restored = modified_of(photo);
    EXPECT_EQ(restored.tv_sec, 1'500'000'000);
    EXPECT_EQ(restored.tv_nsec, 123'456'789);
    EXPECT_EQ(fs::status(photo).permissions(), fs::perms::owner_read | fs::perms::group_read);
    if (attributes) {
        char value[8] = {};
        EXPECT_EQ(::getxattr(photo.c_str(), "user.tamrel", value, sizeof value), 4);
        EXPECT_STREQ(value, "note");
    }
    // The backup is as it was, and nothing else is left in the folder.
    EXPECT_EQ(testing::read_file(backup), std::string("original \0 bytes", 16));
    // The backup's own time is unchanged, so it was read rather than moved into place.
    EXPECT_EQ(modified_of(backup).tv_nsec, 123'456'789);
    // No temporary file remains beside the two names.
    EXPECT_EQ(names_in(root), (std::vector<std::string>{"a.jpg", "a.jpg_original"}));
}

// Each case is a kind of missing or unusable backup. A link to a regular file is still refused
// because the backup entry itself is not followed.
TEST(Restoring, NoBackupToRestore) {
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    const fs::path photo = root / "a.jpg";
    testing::write_file(photo, "photo");
    testing::write_file(root / "elsewhere", "target");
    const fs::path backup = root / "a.jpg_original";

    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"missing", [] {}, "\"" + backup.string() + "\" does not exist"},
        {"a link to a regular file", [&] { fs::create_symlink(root / "elsewhere", backup); },
         "\"" + backup.string() + "\" is not a regular file"},
        {"a folder", [&] { fs::create_directory(backup); }, "\"" + backup.string() + "\" is not a regular file"},
    };
    for (const auto& c : cases) {
        // Clears the previous case's link or folder. remove_all on the link removes the link, not
        // "elsewhere".
        fs::remove_all(backup);
        c.arrange();
        // Refusals come back as a Failed WriteResult inside a successful Result, compared whole
        // including the detail text.
        EXPECT_EQ(restoring::restore_photo_file(check(root, photo)), WriteResult::failed(Lead::NoBackup, c.detail))
            << c.name;
        EXPECT_EQ(testing::read_file(photo), "photo") << c.name;
    }
}

// The photo is swapped for a folder after resolution. The final rename then fails, yet the result
// is still a successful Result carrying Failed, and the folder's content survives.
TEST(Restoring, APhotoReplacedByAFolderStaysAndNoTemporaryFileIsLeft) {
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    const fs::path photo = root / "a.jpg";
    testing::write_file(photo, "photo");
    testing::write_file(root / "a.jpg_original", "backup");
    const CheckedPhotoFile checked = check(root, photo);
    // Changed after the check: the rename cannot replace a folder by a file.
    fs::remove(photo);
    fs::create_directory(photo);
    testing::write_file(photo / "inside", "kept");

    auto result = restoring::restore_photo_file(checked);
    ASSERT_TRUE(result) << result.error().message;
    // A null here means the outcome was not Failed.
    const auto* failed = std::get_if<WriteResult::Failed>(&result->outcome);
    ASSERT_TRUE(failed);
    EXPECT_TRUE(failed->detail.starts_with("Could not put the backup in place of \"" + photo.string() + "\": "))
        << failed->detail;
    EXPECT_EQ(testing::read_file(photo / "inside"), "kept");
    // The temporary copy made before the rename was removed again.
    EXPECT_EQ(names_in(root), (std::vector<std::string>{"a.jpg", "a.jpg_original"}));
}

// Permission failures as an ordinary user; CI runs the tests as root.
TEST(Restoring, FailuresBeforeTheRenameLeaveThePhotoAlone) {
    // `locked` lets others list and enter it but not write, so an ordinary user cannot create the
    // temporary file there. In `open` the folder is writable but the backup can be read only by
    // its owner, so the copy fails instead.
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    const fs::path locked = root / "locked";
    const fs::path open = root / "open";
    fs::create_directory(locked);
    fs::create_directory(open);
    for (const auto& folder : {locked, open}) {
        testing::write_file(folder / "a.jpg", "photo");
        testing::write_file(folder / "a.jpg_original", "backup");
    }
    // The root must be enterable by the unprivileged user for either folder to be reached.
    fs::permissions(root, fs::perms::all);
    fs::permissions(locked, fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(open, fs::perms::all);
    fs::permissions(open / "a.jpg_original", fs::perms::owner_read);  // unreadable for others

    // One line per folder, the lead text and detail joined by "|", or "not failed". The lambda
    // builds only a string, which is returned to the test's own process.
    const std::string answer = testing::run_unprivileged([&] {
        std::string out;
        for (const auto& folder : {locked, open}) {
            auto result = restoring::restore_photo_file(check(root, folder / "a.jpg"));
            const auto* failed = result ? std::get_if<WriteResult::Failed>(&result->outcome) : nullptr;
            out += failed ? std::string(lead_text(failed->lead)) + "|" + failed->detail + "\n" : "not failed\n";
        }
        return out;
    });
    const std::string not_allowed(lead_text(Lead::NotAllowed));
    // Only up to the temporary name's fixed prefix; the rest of that name is not fixed by this
    // test.
    const std::string first = not_allowed + "|Could not create a temporary file in \"" + locked.string() +
                              "\": Permission denied (os error 13) at path \"" + locked.string() + "/.tamrel-restore-";
    EXPECT_TRUE(answer.starts_with(first)) << answer;
    const std::string second = not_allowed + "|Could not copy the backup \"" + (open / "a.jpg_original").string() +
                               "\": Permission denied (os error 13)\n";
    EXPECT_TRUE(answer.ends_with(second)) << answer;
    // Neither failure touched the photo or left a temporary file.
    for (const auto& folder : {locked, open}) {
        EXPECT_EQ(testing::read_file(folder / "a.jpg"), "photo");
        EXPECT_EQ(names_in(folder), (std::vector<std::string>{"a.jpg", "a.jpg_original"}));
    }
}

}  // namespace
}  // namespace tamrel
