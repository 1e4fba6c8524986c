/*
 * Exercises the photo-file helpers backup_path_of, has_backup and CheckedPhotoFile::resolve
 * against real entries in a temporary folder. backup_path_of appends "_original" to the whole file
 * name, and has_backup is expected to accept only a regular file at that name. resolve takes a
 * library root and a photo path and answers either a checked file or an error. On success, path()
 * is the photo path as given, normalised lexically, and access_path() leads to the real file. On
 * failure, the error's kind, message and path are all compared. Each resolve case builds its own
 * Library, so changes made by one case never reach the next.
 */
#include "catalogue/photo_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "support/support.hpp"
#include "support/unprivileged.hpp"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The suffix goes after any extension rather than replacing it, and a leading dot or an uppercase
// extension is kept as it is, e.g. "a.jpg" gives "a.jpg_original".
TEST(BackupPath, AppendsOriginalToTheWholeName) {
    EXPECT_EQ(photo_file::backup_path_of("/photos/a.jpg"), fs::path("/photos/a.jpg_original"));
    EXPECT_EQ(photo_file::backup_path_of("/photos/a"), fs::path("/photos/a_original"));
    EXPECT_EQ(photo_file::backup_path_of("/photos/.hidden.HEIC"), fs::path("/photos/.hidden.HEIC_original"));
}

TEST(HasBackup, OnlyARegularFileCounts) {
    TempDir dir;
    struct Case {
        std::string name;
        std::function<void(const fs::path& backup)> make;
        bool expected;
    };
    // Each case builds one kind of entry at the backup path; only the two regular-file cases
    // expect true, and the empty one shows that size plays no part. A link counts as no backup
    // even when it leads to a regular file.
    const Case cases[] = {
        {"empty regular file", [](const fs::path& b) { write_file(b, ""); }, true},
        {"regular file", [](const fs::path& b) { write_file(b, "untouched photo"); }, true},
        {"missing", [](const fs::path&) {}, false},
        {"folder", [](const fs::path& b) { fs::create_directory(b); }, false},
        {"link to a regular file",
         [&](const fs::path& b) {
             // The link's target is a regular file under another name, so what sits at the backup
             // path is the link itself.
             write_file(dir / "elsewhere", "x");
             fs::create_symlink(dir / "elsewhere", b);
         },
         false},
        {"dangling link", [&](const fs::path& b) { fs::create_symlink(dir / "nowhere", b); }, false},
        {"pipe", [](const fs::path& b) { ASSERT_EQ(::mkfifo(b.c_str(), 0600), 0); }, false},
    };
    // n gives every case its own photo and backup name inside the one shared folder; reusing a
    // name would let an earlier case's entry decide a later case.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path photo = dir / ("photo" + std::to_string(n++) + ".jpg");
        write_file(photo, "photo");
        // The entry is made at the name backup_path_of derives, so has_backup is held to the same
        // naming rule.
        c.make(photo_file::backup_path_of(photo));
        EXPECT_EQ(photo_file::has_backup(photo), c.expected);
    }
}

TEST(HasBackup, AFolderTheUserCannotSearchMeansNoBackup) {
    TempDir dir;
    // Every permission is added on the temporary folder so the check can reach it; then "locked"
    // gets none, so the backup exists but cannot be looked up through its folder.
    fs::permissions(dir.path(), fs::perms::all, fs::perm_options::add);
    write_file(dir / "locked" / "a.jpg_original", "x");
    fs::permissions(dir / "locked", fs::perms::none);
    // The check goes through run_unprivileged and comes back as a string; the expected "none"
    // means an unreachable backup counts as no backup rather than as an error.
    const std::string answer = testing::run_unprivileged(
        [&] { return std::string(photo_file::has_backup(dir / "locked" / "a.jpg") ? "backup" : "none"); });
    EXPECT_EQ(answer, "none");
}

// A library with a photo, made fresh for each case.
struct Library {
    TempDir dir;
    // The photo sits under root at "album/a.jpg"; outside holds a photo at the same relative path
    // with different content, as the target when a case redirects part of the library out of it.
    fs::path root = dir / "library";
    fs::path outside = dir / "outside";
    Library() {
        write_file(root / "album" / "a.jpg", "photo");
        write_file(outside / "album" / "a.jpg", "another photo");
    }
};

// A photo is told by the library's path and its own below it, also when the library was opened
// through a link (messages and stored readings then name the library, not where the link leads);
// the folder held is the real one.
TEST(CheckedPhotoFile, PassesPhotosInsideTheLibraryNamedByTheLibrarysPath) {
    // prepare may add links before the check, and it answers the root and photo paths exactly as
    // the caller would pass them.
    struct Case {
        std::string name;
        // Prepares the library and answers the root and the photo to check.
        std::function<std::pair<fs::path, fs::path>(Library&)> prepare;
    };
    const Case cases[] = {
        {"a plain path", [](Library& l) { return std::pair(l.root, l.root / "album" / "a.jpg"); }},
        {"a library reached through a link",
         [](Library& l) {
             // Here the root handed to resolve is the link itself, and the photo path runs through
             // the link too.
             fs::create_directory_symlink(l.root, l.dir / "link");
             return std::pair(l.dir / "link", l.dir / "link" / "album" / "a.jpg");
         }},
        {"a link on the way that stays inside the library",
         [](Library& l) {
             // The link and its target folder both lie inside the root, so the photo still
             // resolves inside the library.
             fs::create_directory_symlink(l.root / "album", l.root / "shortcut");
             return std::pair(l.root, l.root / "shortcut" / "a.jpg");
         }},
        {"dots in the path",
         [](Library& l) { return std::pair(l.root / ".", l.root / "album" / ".." / "album" / "a.jpg"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Library library;
        const auto [root, photo] = c.prepare(library);
        // The last case passes "." and ".." in the paths, so the check must not compare them as
        // raw text.
        auto checked = CheckedPhotoFile::resolve(root, photo);
        ASSERT_TRUE(checked) << checked.error().message;
        // path() keeps the caller's spelling, links included, with only "." and ".." removed;
        // access_path() is compared after fs::canonical on both sides, so it only has to lead to
        // the real file under library.root.
        EXPECT_EQ(checked->path(), photo.lexically_normal());
        EXPECT_EQ(fs::canonical(checked->access_path()), fs::canonical(library.root / "album" / "a.jpg"));
    }
}

TEST(CheckedPhotoFile, RefusesWhatChangedSinceTheScan) {
    struct Case {
        std::string name;
        // Changes the library and answers the root and photo paths to check.
        std::function<std::pair<fs::path, fs::path>(Library&)> change;
        // The expected kind: NotFound when something is gone, Io when the entry is there but is a
        // different kind of file or lies outside the library.
        ErrorKind kind;
        // The expected message, given the library.
        std::function<std::string(Library&)> message;
    };
    // photo_in is the photo path as the scan would have stored it.
    auto photo_in = [](Library& l) { return l.root / "album" / "a.jpg"; };
    // canon follows every link, so expected messages name the real locations the check arrives at.
    auto canon = [](const fs::path& p) { return fs::canonical(p).string(); };
    const Case cases[] = {
        {"photo gone",
         [&](Library& l) {
             fs::remove(photo_in(l));
             return std::pair(l.root, photo_in(l));
         },
         ErrorKind::NotFound,
         [&](Library& l) {
             // The message carries the system's error text together with its number.
             return "Could not open the photo \"" + photo_in(l).string() + "\": No such file or directory (os error 2)";
         }},
        {"photo replaced by a link",
         [&](Library& l) {
             fs::remove(photo_in(l));
             // The file is replaced by a link to a regular file outside, so the check must look at
             // the entry itself rather than at what it leads to.
             fs::create_symlink(l.outside / "album" / "a.jpg", photo_in(l));
             return std::pair(l.root, photo_in(l));
         },
         ErrorKind::Io,
         [&](Library& l) {
             return "\"" + photo_in(l).string() + "\" is a symlink now; Tamrel only changes the photo files it found";
         }},
        {"photo replaced by a folder",
         [&](Library& l) {
             fs::remove(photo_in(l));
             fs::create_directory(photo_in(l));
             return std::pair(l.root, photo_in(l));
         },
         ErrorKind::Io,
         [&](Library& l) {
             return "\"" + photo_in(l).string() +
                    "\" is not a regular file now; Tamrel only changes the photo files it found";
         }},
        {"photo replaced by a pipe",
         [&](Library& l) {
             fs::remove(photo_in(l));
             ::mkfifo(photo_in(l).c_str(), 0600);
             return std::pair(l.root, photo_in(l));
         },
         ErrorKind::Io,
         [&](Library& l) {
             return "\"" + photo_in(l).string() +
                    "\" is not a regular file now; Tamrel only changes the photo files it found";
         }},
        {"a folder on the way replaced by a link out of the library",
         [&](Library& l) {
             fs::remove_all(l.root / "album");
             // The whole album folder becomes a link to outside's album, so the photo path still
             // names a regular file, but that file lies outside the root.
             fs::create_directory_symlink(l.outside / "album", l.root / "album");
             return std::pair(l.root, photo_in(l));
         },
         ErrorKind::Io,
         [&](Library& l) {
             return "\"" + photo_in(l).string() + "\" is at \"" + canon(l.outside / "album" / "a.jpg") +
                    "\" now, outside the library \"" + canon(l.root) +
                    "\"; a folder on its way was replaced after the scan";
         }},
        {"a sibling folder whose name begins with the library's",
         [&](Library& l) {
             // "library2" begins with the text "library"; the refusal shows containment is decided
             // by whole path components, not by string prefix: "/t/library2/a.jpg" starts with
             // "/t/library" yet lies outside.
             write_file(l.dir / "library2" / "a.jpg", "photo");
             return std::pair(l.root, l.dir / "library2" / "a.jpg");
         },
         ErrorKind::Io,
         [&](Library& l) {
             return "\"" + (l.dir / "library2" / "a.jpg").string() + "\" is at \"" +
                    canon(l.dir / "library2" / "a.jpg") + "\" now, outside the library \"" + canon(l.root) +
                    "\"; a folder on its way was replaced after the scan";
         }},
        {"library folder gone",
         [&](Library& l) { return std::pair(l.dir / "moved-library", l.outside / "album" / "a.jpg"); },
         ErrorKind::NotFound,
         [&](Library& l) {
             // The root does not exist while the photo given is a real file, and the library
             // failure is what gets reported, as NotFound.
             return "Could not open the library folder \"" + (l.dir / "moved-library").string() +
                    "\": No such file or directory (os error 2)";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Library library;
        const auto [root, photo] = c.change(library);
        auto checked = CheckedPhotoFile::resolve(root, photo);
        // On an unexpected pass, the passing path is printed to show what got through.
        ASSERT_FALSE(checked) << checked->path();
        EXPECT_EQ(checked.error().kind, c.kind);
        EXPECT_EQ(checked.error().message, c.message(library));
        // The error's path is the root only when the message is about the library folder; every
        // other refusal names the photo.
        const bool about_the_library = checked.error().message.starts_with("Could not open the library folder");
        EXPECT_EQ(checked.error().path, (about_the_library ? root : photo).string());
    }
}

TEST(CheckedPhotoFile, APhotoTheUserCannotReachIsPermissionDenied) {
    Library library;
    // Both the temporary folder and the root are opened up, so only the album folder, which gets
    // no permissions, stands in the way.
    fs::permissions(library.dir.path(), fs::perms::all, fs::perm_options::add);
    fs::permissions(library.root, fs::perms::all, fs::perm_options::add);
    fs::permissions(library.root / "album", fs::perms::none);
    const fs::path photo = library.root / "album" / "a.jpg";
    // The error kind is turned into text with error_kind_name and joined to the message, so one
    // string carries both out of run_unprivileged.
    const std::string answer = testing::run_unprivileged([&] {
        auto checked = CheckedPhotoFile::resolve(library.root, photo);
        return checked ? std::string("passed")
                       : std::string(error_kind_name(checked.error().kind)) + "|" + checked.error().message;
    });
    // Being unable to enter the album is reported as a failure to open the photo itself, with the
    // permission error number.
    EXPECT_EQ(answer, "permissionDenied|Could not open the photo \"" + photo.string() + "\": Permission denied (os error 13)");
}

}  // namespace
}  // namespace tamrel
