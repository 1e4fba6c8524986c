// Opening the index: the folder made on first use, the schema version rule, retries after a
// failed open, and how database failures are worded and classified.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "index.hpp"
#include "index_fixtures.hpp"
#include "support.hpp"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using namespace tamrel::testing;

// Reads through a side connection rather than the Index, so the checks see what is stored in the
// file; the result is dereferenced, so the query must succeed.
std::int64_t user_version(const fs::path& path) { return *side_integer(path, "PRAGMA user_version"); }

std::int64_t table_count(const fs::path& path) {
    return *side_integer(path, "SELECT count(*) FROM sqlite_schema WHERE type = 'table'");
}

bool has_table(const fs::path& path, const std::string& name) {
    // Exactly one table of that name counts as present.
    return *side_integer(path, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = '" + name + "'") == 1;
}

// Hard-link count of a file, or 0 when stat fails; with a witness link, 2 means the original name
// still points at the file and 1 means the index removed it.
nlink_t links_of(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return 0;
    return status.st_nlink;
}

TEST(IndexDatabase, FirstCallMakesTheFolderAndTheTables) {
    TempDir dir;
    // Two folders deep under the temporary folder, so the first call must create both.
    const auto path = dir / "data/tamrel/index.sqlite";
    Index index(path);
    EXPECT_FALSE(fs::exists(dir / "data")) << "nothing is touched before the first call";

    EXPECT_EQ(value_of(index.libraries()).size(), 0u);
    // Version 4 with three tables is the schema a fresh index gets.
    EXPECT_EQ(user_version(path), 4);
    EXPECT_EQ(table_count(path), 3);
    for (const char* table : {"library", "folder", "photo"}) EXPECT_TRUE(has_table(path, table)) << table;
}

// What the first index call does to database files another program (or an older build) left.
TEST(IndexDatabase, VersionRule) {
    struct Case {
        const char* name;
        // Makes the database at the path; may leave companions.
        std::function<void(const fs::path&)> make;
        // Replacement removes each existing file, so each witness drops to one link.
        bool replaced;  // deleted and made anew, as opposed to kept
        // Table count after the first call: a new or filled database has 3, while a kept version 4
        // database keeps only what it had.
        int tables_after;
    };
    // A database of another version that holds a table is replaced, one of another version with no
    // table is kept and given the tables, and a version 4 database is kept even when a table is
    // missing.
    const Case cases[] = {
        {"version 3 with a table and journal companions",
         [](const fs::path& path) {
             // Copies of a live WAL database: the companions hold real content.
             auto live = side_connection(path.parent_path() / "live.sqlite");
             // With automatic checkpoints off, the table and row stay in the -wal file, so the
             // copied companions carry content that a kept database would read.
             ASSERT_TRUE(live.execute("PRAGMA journal_mode = WAL; PRAGMA wal_autocheckpoint = 0; "
                                      "CREATE TABLE old (x); INSERT INTO old VALUES (1); PRAGMA user_version = 3;"));
             for (const char* suffix : {"", "-wal", "-shm"}) {
                 fs::copy_file(with_suffix(path.parent_path() / "live.sqlite", suffix), with_suffix(path, suffix));
             }
         },
         true, 3},
        {"version 5 with a table",
         [](const fs::path& path) { side_execute(path, "CREATE TABLE photo (x); PRAGMA user_version = 5;"); }, true, 3},
        {"empty database of another version",
         [](const fs::path& path) { side_execute(path, "PRAGMA user_version = 7;"); }, false, 3},
        {"version 4 with a table missing",
         [](const fs::path& path) {
             side_execute(path, "CREATE TABLE library (id INTEGER PRIMARY KEY, root TEXT NOT NULL UNIQUE, "
                                "open_order INTEGER, last_scan_at INTEGER); PRAGMA user_version = 4;");
         },
         false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir / "index.sqlite";
        c.make(path);
        // A second name for each file shows whether the index deleted it or kept it.
        std::vector<std::pair<fs::path, fs::path>> witnesses;
        for (const char* suffix : {"", "-wal", "-shm"}) {
            const auto file = with_suffix(path, suffix);
            if (!fs::exists(file)) continue;
            const auto witness = with_suffix(dir / "witness", suffix);
            // A hard link keeps the file's inode alive under a second name, so its link count
            // shows afterwards whether the original name was unlinked.
            fs::create_hard_link(file, witness);
            witnesses.emplace_back(file, witness);
        }
        ASSERT_FALSE(witnesses.empty());

        Index index(path);
        (void)index.library_for_root("/photos");
        for (const auto& [file, witness] : witnesses) {
            EXPECT_EQ(links_of(witness), c.replaced ? 1u : 2u) << file;
        }
        EXPECT_EQ(user_version(path), 4);
        EXPECT_EQ(table_count(path), c.tables_after);
        // The old table and the stray version 5 photo table must not survive a replacement.
        EXPECT_FALSE(has_table(path, "old"));
        EXPECT_EQ(*side_integer(path, "SELECT count(*) FROM library"), 1);
    }
}

TEST(IndexDatabase, VersionFourWithoutATableFailsWithTheStepLabel) {
    TempDir dir;
    const auto path = dir / "index.sqlite";
    side_execute(path, "CREATE TABLE library (id INTEGER PRIMARY KEY, root TEXT NOT NULL UNIQUE, "
                       "open_order INTEGER, last_scan_at INTEGER); PRAGMA user_version = 4;");
    Index index(path);
    // A kept version 4 database without the photo table fails only when that table is used; the
    // message is the step, the quoted index path, then SQLite's own text.
    auto photo = index.photo(1);
    ASSERT_FALSE(photo);
    EXPECT_EQ(photo.error().kind, ErrorKind::Io);
    EXPECT_EQ(photo.error().message, "Reading a photo in the index \"" + path.string() + "\" failed: no such table: photo");
    EXPECT_EQ(photo.error().path, path.string());
    // Methods that need only the table that is there still work.
    EXPECT_TRUE(index.library_for_root("/photos"));
    // A failing call does not make the index delete or rebuild the database.
    EXPECT_EQ(table_count(path), 1) << "the index is kept as it is";
}

TEST(IndexDatabase, GarbageIsAnIoFailureAndStaysInPlace) {
    TempDir dir;
    const auto path = dir / "index.sqlite";
    // 4096 bytes with no SQLite header, so reading the schema version fails.
    const std::string garbage(4096, 'g');
    write_file(path, garbage);
    Index index(path);
    auto listed = index.libraries();
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind, ErrorKind::Io);
    EXPECT_EQ(listed.error().message,
              "Reading the schema version in the index \"" + path.string() + "\" failed: file is not a database");
    // Unlike a database of another version, an unreadable file is never deleted.
    EXPECT_EQ(read_file(path), garbage);
}

TEST(IndexDatabase, FailedOpenIsRetriedByTheNextCall) {
    TempDir dir;
    // The data folder's place is taken by a file: the folder cannot be made.
    write_file(dir / "data", "a file");
    // The folder to make would sit where a plain file is.
    Index index(dir / "data/index.sqlite");
    auto first = index.libraries();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, ErrorKind::Io);
    // Only the prefix is checked, since the rest is the system's reason for the failure.
    EXPECT_TRUE(first.error().message.starts_with("Could not make the index folder \"" + (dir / "data").string() + "\": "))
        << first.error().message;

    fs::remove(dir / "data");
    // A failed open is not remembered: the next call tries again and succeeds once the folder can
    // be made.
    EXPECT_TRUE(index.libraries());
}

TEST(IndexDatabase, OldIndexThatCannotBeDeletedIsAFailureAndRetried) {
    TempDir dir;
    const auto path = dir / "index.sqlite";
    side_execute(path, "CREATE TABLE old (x); PRAGMA user_version = 3;");
    // A folder in the place of a companion cannot be unlinked.
    const auto shm = with_suffix(path, "-shm");
    // A non-empty folder where the -shm file should be cannot be removed like a file.
    fs::create_directories(shm / "inside");

    Index index(path);
    auto first = index.libraries();
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().message.starts_with("Could not delete the index of an older version \"" + shm.string() +
                                                  "\": "))
        << first.error().message;
    // The error names the companion that could not be deleted, not the database.
    EXPECT_EQ(first.error().path, shm.string());
    // The main file was already deleted before the companion failed.
    EXPECT_FALSE(fs::exists(path));

    fs::remove_all(shm);
    ASSERT_TRUE(index.libraries());
    // The retry deletes what is left and makes the version 4 schema.
    EXPECT_EQ(user_version(path), 4);
}

// The kind of a failure follows SQLite's primary result code.
TEST(IndexDatabase, FailureKinds) {
    struct Case {
        const char* name;
        const char* setting;
        ErrorKind kind;
        const char* reason;
    };
    // Each setting makes SQLite give a different primary code, read-only and full, and each maps
    // to its own error kind.
    const Case cases[] = {
        {"read-only connection", "PRAGMA query_only = ON", ErrorKind::PermissionDenied,
         "attempt to write a readonly database"},
        {"no room for another page", "PRAGMA max_page_count = 1", ErrorKind::DiskFull, "database or disk is full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir / "index.sqlite";
        Index index(path);
        // The setting goes through the index's own connection, so it applies to the writes that
        // follow.
        ASSERT_TRUE(index.execute(c.setting));
        // A long root needs pages of its own.
        auto added = index.library_for_root("/" + std::string(20000, 'r'));
        ASSERT_FALSE(added);
        EXPECT_EQ(added.error().kind, c.kind);
        EXPECT_EQ(added.error().message,
                  "Adding a library in the index \"" + path.string() + "\" failed: " + c.reason);
        EXPECT_EQ(added.error().path, path.string());
    }
}

}  // namespace
}  // namespace tamrel
