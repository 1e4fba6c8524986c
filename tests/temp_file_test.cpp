/*
 * Tests the temporary file and folder helpers. random_name_part gives six letters or digits that
 * rarely repeat. TempFile::create makes an owner-only file in a given folder, and the file is gone
 * once the object is dropped unless persist has renamed it over a target. TempFolder::create makes
 * a 0700 folder under TMPDIR, which TmpdirOverride redirects for the test's scope, and the folder
 * is removed with its content on drop or on remove(). Error texts are checked word for word,
 * including the "(os error 2)" ending and, where given, the path of the temporary.
 */
#include "temp_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <regex>
#include <set>

#include "support.hpp"

namespace tamrel {
namespace {

using testing::TmpdirOverride;

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// lstat does not follow a link, and the mask keeps the permission bits and drops the file-type
// bits. A path that cannot be stat'ed answers 0, which never equals 0600 or 0700, so a missing
// file fails the mode checks.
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
    // There are 62^6 (about 5.7e10) possible parts, so 1000 draws almost never collide; up to ten
    // repeats are still tolerated.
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
        EXPECT_TRUE(std::regex_match(path.filename().string(), std::regex("\\.thumbnail-[A-Za-z0-9]{6}")));
        EXPECT_EQ(mode_of(path), 0600u);
        ASSERT_TRUE(file->write("half"));
    }
    // The file was written to and never persisted, so dropping it at the end of the scope removed
    // it.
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
        ASSERT_TRUE(file->persist(dir / "photo.jpg"));
    }
    EXPECT_EQ(read_file(dir / "photo.jpg"), "new content");
    // The target now has the temporary file's 0600 mode: the rename replaced the target, it did
    // not copy into it.
    EXPECT_EQ(mode_of(dir / "photo.jpg"), 0600u);
    // Only photo.jpg is left, so neither the temporary name nor a second copy remains, and
    // dropping a persisted file did not delete it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(TempFile, FailuresNameTheTemporaryFile) {
    TempDir dir;
    auto missing = TempFile::create(dir / "missing", ".thumbnail-");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().error_number, ENOENT);
    // The failing create still names the full would-be path, with its generated six-character
    // part.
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
        auto moved = file->persist(dir / "no-such-folder" / "photo.jpg");
        ASSERT_FALSE(moved);
        // Unlike create's error, persist's error text carries no path.
        EXPECT_EQ(moved.error().text, "No such file or directory (os error 2)");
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
        // Folders are owner-only, 0700, where files are 0600.
        EXPECT_EQ(mode_of(path), 0700u);
        write_file(path / "value-0", "Ærø");
    }
    EXPECT_FALSE(fs::exists(path));

    auto folder = TempFolder::create("tamrel-edit-");
    ASSERT_TRUE(folder);
    write_file(folder->path() / "value-0", "x");
    path = folder->path();
    // remove() is called explicitly here instead of relying on the drop at scope end.
    EXPECT_TRUE(folder->remove());
    EXPECT_FALSE(fs::exists(path));
}

TEST(TempFolder, RefusesATmpdirHoldingAPercentSignAndLeavesNothingThere) {
    TempDir dir;
    const fs::path odd = dir / "100%";
    fs::create_directory(odd);
    TmpdirOverride tmpdir(odd.string());
    auto folder = TempFolder::create("tamrel-edit-");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind, ErrorKind::Io);
    ASSERT_TRUE(folder.error().path);
    EXPECT_EQ(folder.error().message, "The temporary folder \"" + *folder.error().path +
                                          "\" holds a %, which ExifTool reads as a file name code; set TMPDIR to a "
                                          "folder without %");
    // The reported path is the folder it would have made under the percent-sign folder; the check
    // below shows nothing was created there.
    EXPECT_TRUE(folder.error().path->starts_with(odd.string() + "/tamrel-edit-"));
    EXPECT_TRUE(fs::is_empty(odd));
}

TEST(TempFolder, AMissingTmpdirIsReported) {
    TempDir dir;
    TmpdirOverride tmpdir((dir / "gone").string());
    auto folder = TempFolder::create("tamrel-edit-");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(folder.error().message, "Could not make a temporary folder in \"" + (dir / "gone").string() +
                                          "\": No such file or directory (os error 2)");
}

TEST(FlushFolder, FlushesAFolderAndReportsAMissingOne) {
    TempDir dir;
    EXPECT_TRUE(flush_folder(dir.path()));
    auto missing = flush_folder(dir / "gone");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().error_number, ENOENT);
}

}  // namespace
}  // namespace tamrel
