// Opening the index: the folder made on first use, the schema version rule, retries after a
// failed open, and how database failures are worded and classified.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "catalogue/index.hpp"
#include "catalogue/index_fixtures.hpp"
#include "support/support.hpp"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using namespace tamrel::testing;

// Commits the connection's open transaction when it goes, also when a failed assertion leaves the
// scope early, so that a thread waiting for it ends and can be joined.
struct CommitOnExit {
    sqlite::Connection& connection;
    ~CommitOnExit() { (void)connection.execute("COMMIT"); }
};

std::int64_t user_version(const fs::path& path) { return *side_integer(path, "PRAGMA user_version"); }

std::int64_t table_count(const fs::path& path) {
    return *side_integer(path, "SELECT count(*) FROM sqlite_schema WHERE type = 'table'");
}

bool has_table(const fs::path& path, const std::string& name) {
    return *side_integer(path, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND name = '" + name + "'") == 1;
}

nlink_t links_of(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return 0;
    return status.st_nlink;
}

TEST(IndexDatabase, FirstCallMakesTheFolderAndTheTables) {
    TempDir dir;
    const auto path = dir / "data/tamrel/index.sqlite";
    Index index(path);
    EXPECT_FALSE(fs::exists(dir / "data")) << "nothing is touched before the first call";

    EXPECT_EQ(value_of(index.libraries()).size(), 0u);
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
        bool replaced;  // deleted and made anew, as opposed to kept
        int tables_after;
    };
    const Case cases[] = {
        {"version 3 with a table and journal companions",
         [](const fs::path& path) {
             // Copies of a live WAL database: the companions hold real content.
             auto live = side_connection(path.parent_path() / "live.sqlite");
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
    auto photo = index.photo(1);
    ASSERT_FALSE(photo);
    EXPECT_EQ(photo.error().kind, ErrorKind::Io);
    EXPECT_EQ(photo.error().message, "Reading a photo in the index \"" + path.string() + "\" failed: no such table: photo");
    EXPECT_EQ(photo.error().path, path.string());
    // Methods that need only the table that is there still work.
    EXPECT_TRUE(index.library_for_root("/photos"));
    EXPECT_EQ(table_count(path), 1) << "the index is kept as it is";
}

// The plan SQLite picks for a statement, its steps joined by "; ".
std::string query_plan(const fs::path& path, const std::string& sql) {
    auto connection = side_connection(path);
    auto statement = connection.prepare("EXPLAIN QUERY PLAN " + sql);
    if (!statement) throw std::runtime_error("side plan: " + statement.error().message);
    std::string plan;
    while (*statement->step()) plan += statement->row().text(3) + "; ";
    return plan;
}

// The counts a library's info and the smart collections show, the photo lists and a rescan's
// comparison read only what an index holds: reaching each row would walk the overflow pages of its
// stored answer, several hundred MB at 100,000 photos. An index file of this version made before those indexes existed
// gets them when opened.
TEST(IndexDatabase, CountsAndListsAreReadFromIndexesAlone) {
    const std::string counts =
        "SELECT count(*) FILTER (WHERE missing_since IS NULL), count(*) FILTER (WHERE missing_since IS NOT NULL), "
        "count(*) FILTER (WHERE missing_since IS NULL AND scan_error IS NOT NULL) FROM photo WHERE library_id = 1";
    const std::string list =
        "SELECT id, path, date_taken_local, scan_error, write_error, thumbnail_needed, thumbnail_version, thumbnail_error "
        "FROM photo WHERE library_id = 1 AND missing_since IS NULL ORDER BY date_taken_local IS NULL, date_taken_local, path";
    const std::string folder_list =
        "SELECT id, path, date_taken_local, scan_error, write_error, thumbnail_needed, thumbnail_version, thumbnail_error "
        "FROM photo WHERE library_id = 1 AND missing_since IS NULL AND path >= 'a/' AND path < 'a0' "
        "ORDER BY date_taken_local IS NULL, date_taken_local, path";
    // What a rescan reads of every known photo to compare with the walk.
    const std::string known =
        "SELECT id, path, read_size, read_modified_ns, missing_since, thumbnail_version, scan_error IS NOT NULL "
        "FROM photo WHERE library_id = 1";
    const std::string smart_counts =
        "SELECT count(*) FILTER (WHERE date_taken_local IS NULL), count(*) FILTER (WHERE latitude IS NULL AND "
        "longitude IS NULL AND country IS NULL AND region IS NULL AND city IS NULL AND location_name IS NULL), "
        "count(*) FILTER (WHERE creator IS NULL), count(*) FILTER (WHERE copyright IS NULL), count(*) FILTER (WHERE "
        "description IS NULL) FROM photo WHERE library_id = 1 AND missing_since IS NULL AND exiftool_json IS NOT NULL";

    TempDir dir;
    const auto path = dir / "index.sqlite";
    {
        Index index(path);
        ASSERT_TRUE(index.library_for_root("/photos"));
    }
    // As an earlier build left the file: the tables and their own unique keys only.
    {
        auto connection = side_connection(path);
        auto names = connection.prepare("SELECT name FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL");
        ASSERT_TRUE(names);
        std::vector<std::string> made;
        while (*names->step()) made.push_back(names->row().text(0));
        for (const auto& name : made) ASSERT_TRUE(connection.execute("DROP INDEX \"" + name + "\""));
    }
    for (const bool reopened : {false, true}) {
        SCOPED_TRACE(reopened ? "opened again" : "as an earlier build left it");
        if (reopened) {
            Index index(path);
            ASSERT_TRUE(index.library_for_root("/photos"));
        }
        const bool expected = reopened;
        EXPECT_EQ(query_plan(path, counts).contains("COVERING INDEX"), expected) << query_plan(path, counts);
        EXPECT_EQ(query_plan(path, list).contains("COVERING INDEX"), expected) << query_plan(path, list);
        EXPECT_EQ(query_plan(path, known).contains("COVERING INDEX"), expected) << query_plan(path, known);
        // A folder's list still narrows by the path, not by the library alone.
        const auto folder_plan = query_plan(path, folder_list);
        EXPECT_TRUE(folder_plan.contains("path>? AND path<?")) << folder_plan;
        EXPECT_EQ(folder_plan.contains("COVERING INDEX"), expected) << folder_plan;
        // The stored answer is only tested for NULL here, which an index made of the photos that
        // have one answers without the row.
        const auto smart_plan = query_plan(path, smart_counts);
        EXPECT_EQ(smart_plan.contains("library_id=? AND missing_since=?"), expected) << smart_plan;
    }
}

// An index of this version spread over many pages, its journal folded into the file.
std::string healthy_index_bytes(const fs::path& folder) {
    const auto path = folder / "healthy.sqlite";
    {
        Index index(path);
        for (int i = 0; i < 300; ++i) {
            EXPECT_TRUE(index.library_for_root("/photos/" + std::string(400, 'a' + i % 26) + std::to_string(i)));
        }
    }
    EXPECT_FALSE(fs::exists(with_suffix(path, "-wal"))) << "the last connection folds the journal in";
    return read_file(path);
}

// The files of the folder whose names begin with "index.sqlite.damaged-".
std::vector<fs::path> damaged_copies(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().native().starts_with("index.sqlite.damaged-")) found.push_back(entry.path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

// A damaged index would fail every command, opening a folder included, until the user found the
// file: it is moved aside (never deleted) and a new one started.
TEST(IndexDatabase, DamagedIndexIsMovedAsideAndANewOneStarted) {
    TempDir scratch;
    const std::string healthy = healthy_index_bytes(scratch.path());
    ASSERT_GT(healthy.size(), 100'000u);
    std::string garbage_inside = healthy;
    garbage_inside.replace(garbage_inside.size() / 2, 8192, std::string(8192, 'g'));
    const struct {
        const char* name;
        std::string bytes;
        bool with_journal;
    } cases[] = {
        {"not a database at all", std::string(4096, 'g'), false},
        {"truncated", healthy.substr(0, healthy.size() / 2), false},
        {"garbage in the middle", garbage_inside, false},
        {"garbage in the middle, with journal files", garbage_inside, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir / "index.sqlite";
        write_file(path, c.bytes);
        if (c.with_journal) {
            write_file(with_suffix(path, "-wal"), "wal bytes");
            write_file(with_suffix(path, "-shm"), "shm bytes");
        }
        Index index(path);
        auto listed = index.libraries();
        ASSERT_TRUE(listed) << listed.error().message;
        EXPECT_TRUE(listed->empty());
        EXPECT_TRUE(index.library_for_root("/photos"));
        EXPECT_EQ(user_version(path), 4);

        // The database file, and the journal files when SQLite had made them (empty ones too).
        const auto copies = damaged_copies(dir.path());
        ASSERT_TRUE(copies.size() == 1 || copies.size() == 3) << copies.size();
        if (c.with_journal) {
            ASSERT_EQ(copies.size(), 3u);
        }
        const std::string name = copies[0].filename().native();
        // index.sqlite.damaged-YYYYMMDDTHHMMSSZ, in UTC.
        ASSERT_EQ(name.size(), std::string("index.sqlite.damaged-20261212T184500Z").size()) << name;
        EXPECT_EQ(name[29], 'T') << name;
        EXPECT_EQ(name.back(), 'Z') << name;
        EXPECT_EQ(read_file(copies[0]), c.bytes);
        // The shared-memory file is SQLite's scratch space, rebuilt by every reader; the journal is
        // kept as it was.
        if (c.with_journal) {
            EXPECT_EQ(read_file(with_suffix(copies[0], "-wal")), "wal bytes");
        }
    }
}

// Moving aside never replaces an earlier copy, whatever its companions.
TEST(IndexDatabase, DamagedCopiesNeverReplaceEachOther) {
    TempDir dir;
    const auto path = dir / "index.sqlite";
    const std::string stamp = "20261212T184500Z";
    write_file(dir / ("index.sqlite.damaged-" + stamp), "first");
    write_file(dir / ("index.sqlite.damaged-" + stamp + "-2-wal"), "a stray journal");
    for (const char* content : {"second", "third"}) {
        write_file(path, content);
        write_file(with_suffix(path, "-wal"), std::string(content) + " wal");
        auto moved = move_damaged_index(path, stamp);
        ASSERT_TRUE(moved) << moved.error().message;
    }
    EXPECT_EQ(read_file(dir / ("index.sqlite.damaged-" + stamp)), "first");
    EXPECT_EQ(read_file(dir / ("index.sqlite.damaged-" + stamp + "-2-wal")), "a stray journal");
    EXPECT_EQ(read_file(dir / ("index.sqlite.damaged-" + stamp + "-3")), "second");
    EXPECT_EQ(read_file(dir / ("index.sqlite.damaged-" + stamp + "-3-wal")), "second wal");
    EXPECT_EQ(read_file(dir / ("index.sqlite.damaged-" + stamp + "-4")), "third");
    EXPECT_EQ(read_file(dir / ("index.sqlite.damaged-" + stamp + "-4-wal")), "third wal");
    EXPECT_FALSE(fs::exists(path));
}

TEST(IndexDatabase, FailedOpenIsRetriedByTheNextCall) {
    TempDir dir;
    // The data folder's place is taken by a file: the folder cannot be made.
    write_file(dir / "data", "a file");
    Index index(dir / "data/index.sqlite");
    auto first = index.libraries();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind, ErrorKind::Io);
    EXPECT_TRUE(first.error().message.starts_with("Could not make the index folder \"" + (dir / "data").string() + "\": "))
        << first.error().message;

    fs::remove(dir / "data");
    EXPECT_TRUE(index.libraries());
}

TEST(IndexDatabase, OldIndexThatCannotBeDeletedIsAFailureAndRetried) {
    TempDir dir;
    const auto path = dir / "index.sqlite";
    side_execute(path, "CREATE TABLE old (x); PRAGMA user_version = 3;");
    // A folder in the place of a companion cannot be unlinked.
    const auto shm = with_suffix(path, "-shm");
    fs::create_directories(shm / "inside");

    Index index(path);
    auto first = index.libraries();
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().message.starts_with("Could not delete the index of an older version \"" + shm.string() +
                                                  "\": "))
        << first.error().message;
    EXPECT_EQ(first.error().path, shm.string());
    EXPECT_FALSE(fs::exists(path));

    fs::remove_all(shm);
    ASSERT_TRUE(index.libraries());
    EXPECT_EQ(user_version(path), 4);
}

// Whatever sits in the place of the index that is not a regular file (SQLite could not open it, or
// a FIFO would hold the open for ever) is moved aside like a damaged index, saying what it was.
TEST(IndexDatabase, AnythingButAFileInThePlaceOfTheIndexIsMovedAside) {
    struct Case {
        const char* name;
        const char* told;
        std::function<void(const fs::path& path, const fs::path& elsewhere)> make;
        std::function<bool(const struct stat&)> is_kind;
    };
    const Case cases[] = {
        {"a folder", "A folder",
         [](const fs::path& path, const fs::path&) { write_file(path / "kept.txt", "kept"); },
         [](const struct stat& status) { return S_ISDIR(status.st_mode); }},
        {"a link to a healthy index elsewhere", "A symbolic link",
         [](const fs::path& path, const fs::path& elsewhere) {
             ASSERT_TRUE(Index(elsewhere).library_for_root("/elsewhere"));
             fs::create_symlink(elsewhere, path);
         },
         [](const struct stat& status) { return S_ISLNK(status.st_mode); }},
        {"a dangling link", "A symbolic link",
         [](const fs::path& path, const fs::path&) { fs::create_symlink("nothing-here", path); },
         [](const struct stat& status) { return S_ISLNK(status.st_mode); }},
        {"a FIFO", "A FIFO",
         [](const fs::path& path, const fs::path&) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         [](const struct stat& status) { return S_ISFIFO(status.st_mode); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir / "data/index.sqlite";
        fs::create_directories(path.parent_path());
        const auto elsewhere = dir / "elsewhere.sqlite";
        c.make(path, elsewhere);

        ::testing::internal::CaptureStderr();
        Index index(path);
        auto listed = index.libraries();
        const std::string told = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(listed) << listed.error().message;
        EXPECT_TRUE(listed->empty());
        EXPECT_TRUE(index.library_for_root("/photos"));

        const auto copies = damaged_copies(path.parent_path());
        ASSERT_EQ(copies.size(), 1u);
        struct stat status {};
        ASSERT_EQ(::lstat(copies[0].c_str(), &status), 0);
        EXPECT_TRUE(c.is_kind(status));
        EXPECT_EQ(told, "tamrel: " + std::string(c.told) + " was in the place of the index \"" + path.native() +
                            "\"; it was moved aside to \"" + copies[0].native() + "\" and a new index started\n");
        struct stat now {};
        ASSERT_EQ(::lstat(path.c_str(), &now), 0);
        EXPECT_TRUE(S_ISREG(now.st_mode));
    }
    // What the folder held and the index the link named are as they were.
    TempDir dir;
    const auto path = dir / "index.sqlite";
    const auto elsewhere = dir / "elsewhere.sqlite";
    ASSERT_TRUE(Index(elsewhere).library_for_root("/elsewhere"));
    fs::create_symlink(elsewhere, path);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(Index(path).library_for_root("/photos"));
    ::testing::internal::GetCapturedStderr();
    const auto kept = Index(elsewhere).libraries();
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), 1u);
    EXPECT_EQ(kept->front().root, "/elsewhere");
}

// Only the file that was found damaged is moved: another file that has taken its name since (a
// new index that another window made) stays.
TEST(IndexDatabase, MovingAsideTakesOnlyTheFileFoundDamaged) {
    TempDir dir;
    const auto path = dir / "index.sqlite";
    write_file(path, "damaged");
    struct stat status {};
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    const FileIdentity damaged{status.st_dev, status.st_ino};
    // Replaced by another file of the same name.
    write_file(dir / "new", "new index");
    fs::rename(dir / "new", path);

    auto moved = move_damaged_index(path, "20261212T184500Z", damaged);
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(*moved, std::nullopt);
    EXPECT_EQ(read_file(path), "new index");
    EXPECT_TRUE(damaged_copies(dir.path()).empty());

    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    moved = move_damaged_index(path, "20261212T184500Z", FileIdentity{status.st_dev, status.st_ino});
    ASSERT_TRUE(moved) << moved.error().message;
    ASSERT_TRUE(*moved);
    EXPECT_EQ(read_file(**moved), "new index");
    EXPECT_FALSE(fs::exists(path));
}

// SQLite's own file calls, as its Unix layer lets a program replace them: runs `act` once, the first
// time SQLite makes the named call on the file `watched`: "open" just after its open, "lock"
// just before the first read lock it takes on it, as it begins to read it (after the open and
// its first look at the header). This is how a test reaches the moments between the index being
// opened, found damaged and moved aside, which the lock file keeps other Tamrel windows out of.
namespace in_sqlite {

std::function<void()> act;
std::string call;
FileIdentity watched;
std::map<std::string, sqlite3_syscall_ptr> originals;

void act_once(const char* name, int fd) {
    if (!act || call != name) return;
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0) return;
    if (FileIdentity{status.st_dev, status.st_ino} != watched) return;
    auto once = std::move(act);
    act = nullptr;
    once();
}

template <typename Function>
Function original(const char* name) {
    return reinterpret_cast<Function>(originals.at(name));
}

int open_hook(const char* path, int flags, mode_t mode) {
    const int fd = original<int (*)(const char*, int, mode_t)>("open")(path, flags, mode);
    act_once("open", fd);
    return fd;
}
int fcntl_hook(int fd, int command, ...) {
    const auto fcntl = original<int (*)(int, int, ...)>("fcntl");
    std::va_list rest;
    va_start(rest, command);
    int result = 0;
    switch (command) {
        case F_GETLK:
        case F_SETLK:
        case F_SETLKW:
        case F_OFD_GETLK:
        case F_OFD_SETLK:
        case F_OFD_SETLKW: {
            auto* lock = va_arg(rest, struct flock*);
            if (command != F_GETLK && command != F_OFD_GETLK && lock->l_type == F_RDLCK) act_once("lock", fd);
            result = fcntl(fd, command, lock);
            break;
        }
        case F_GETFD:
        case F_GETFL: result = fcntl(fd, command); break;
        default: result = fcntl(fd, command, va_arg(rest, int)); break;
    }
    va_end(rest);
    return result;
}

// Puts the hooks in place while it lives.
class Hooked {
public:
    Hooked(std::string on, const fs::path& file, std::function<void()> action) {
        call = std::move(on);
        struct stat status {};
        if (::lstat(file.c_str(), &status) != 0) throw std::runtime_error("the watched file is there");
        watched = FileIdentity{status.st_dev, status.st_ino};
        act = std::move(action);
        const std::pair<const char*, sqlite3_syscall_ptr> hooks[] = {
            {"open", reinterpret_cast<sqlite3_syscall_ptr>(&open_hook)},
            {"fcntl", reinterpret_cast<sqlite3_syscall_ptr>(&fcntl_hook)},
        };
        for (const auto& [name, hook] : hooks) {
            originals[name] = vfs_->xGetSystemCall(vfs_, name);
            if (originals[name] && vfs_->xSetSystemCall(vfs_, name, hook) == SQLITE_OK) replaced_.push_back(name);
        }
    }
    ~Hooked() {
        for (const char* name : replaced_) vfs_->xSetSystemCall(vfs_, name, nullptr);
        act = nullptr;
    }
    Hooked(const Hooked&) = delete;
    Hooked& operator=(const Hooked&) = delete;
    // Whether the action ran.
    static bool acted() { return !act; }

private:
    sqlite3_vfs* vfs_ = sqlite3_vfs_find(nullptr);
    std::vector<const char*> replaced_;
};

}  // namespace in_sqlite

// Opening moves aside only the file it found damaged: when another program put its own index in
// that name in the moment between (as another window does that moved the damaged file aside itself
// and started anew), that index is opened and kept.
TEST(IndexDatabase, OpeningMovesAsideOnlyTheFileItFoundDamaged) {
    const std::string damaged(4096, 'g');
    struct Case {
        const char* name;
        const char* when;  // SQLite's call on the damaged file at which another program acts
        bool replaced;     // whether it puts its own index in the name
        std::vector<std::string> libraries;
    };
    const Case cases[] = {
        {"the damaged file stays in its name", "lock", false, {}},
        {"another window's index takes the name once SQLite has opened the damaged file", "open", true, {"/theirs"}},
        {"another window's index takes the name as SQLite begins to read the damaged file", "lock", true, {"/theirs"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto path = dir / "data" / "index.sqlite";
        fs::create_directories(path.parent_path());
        // Another window's new index, made beforehand and put in place at once.
        fs::create_directories(dir / "theirs");
        ASSERT_TRUE(Index(dir / "theirs" / "index.sqlite").library_for_root("/theirs"));
        const std::string theirs = read_file(dir / "theirs" / "index.sqlite");
        write_file(path, damaged);
        const auto others_copy = with_suffix(path, ".damaged-20261212T184500Z");
        const auto replace = [&] {
            if (!c.replaced) return;
            fs::rename(path, others_copy);
            fs::rename(dir / "theirs" / "index.sqlite", path);
        };

        ::testing::internal::CaptureStderr();
        std::optional<Result<std::vector<LibraryRow>>> listed;
        {
            in_sqlite::Hooked hooked(c.when, path, replace);
            Index index(path);
            listed = index.libraries();
            EXPECT_TRUE(in_sqlite::Hooked::acted()) << "SQLite made no such call on the damaged file";
        }
        const std::string told = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(*listed) << (*listed).error().message;
        std::vector<std::string> roots;
        for (const auto& library : **listed) roots.push_back(library.root);
        EXPECT_EQ(roots, c.libraries);

        const auto copies = damaged_copies(path.parent_path());
        ASSERT_EQ(copies.size(), 1u) << told;
        EXPECT_EQ(read_file(copies[0]), damaged);
        if (c.replaced) {
            EXPECT_EQ(copies[0], others_copy);
            EXPECT_EQ(told, "");
            EXPECT_EQ(read_file(path).substr(0, 100), theirs.substr(0, 100));
        } else {
            EXPECT_NE(told.find("was damaged"), std::string::npos) << told;
        }
    }
}

// A write that finds the index busy waits one busy timeout and fails with a message that says so;
// on a thread that asks for patience (a scan) it waits turn after turn, for as long as asked,
// while this window's other writes still get their turn between two.
TEST(IndexDatabase, ABusyIndexFailsACommandButAPatientWriterWaits) {
    TempDir dir;
    const auto path = dir / "index.sqlite";
    Index index(path);
    const LibraryId library = index.library_for_root("/photos").value();
    // Short turns, so that the test waits for several of them.
    ASSERT_TRUE(index.execute("PRAGMA busy_timeout = 20"));
    auto other = sqlite::Connection::open(path);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->execute("BEGIN IMMEDIATE; UPDATE library SET last_scan_at = 1"));

    auto refused = index.mark_opened(library);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(Index::is_busy(refused.error()));
    EXPECT_EQ(refused.error().message, "Noting that a library was opened in the index \"" + path.native() +
                                           "\" failed: another Tamrel window kept the index busy for longer than 5 "
                                           "seconds (database is locked)");
    EXPECT_EQ(refused.error().kind, ErrorKind::Io);
    {
        int turns = 0;
        const Index::PatientWrites patient([&] { return ++turns < 3; });
        auto given_up = index.mark_opened(library);
        ASSERT_FALSE(given_up);
        EXPECT_TRUE(Index::is_busy(given_up.error()));
        EXPECT_EQ(turns, 3);
    }

    std::atomic<int> turns{0};
    std::optional<Result<void>> written;
    {
        // Joined on every way out of the scope, a failed assertion included.
        std::jthread patient_writer([&] {
            const Index::PatientWrites patient([&] {
                ++turns;
                return true;
            });
            written = index.store_scan_finished(library, 42);
        });
        const CommitOnExit released{*other};
        ASSERT_TRUE(eventually([&] { return turns.load() >= 3; }));
        auto meanwhile = index.mark_opened(library);
        EXPECT_FALSE(meanwhile) << "a command's write still fails after one timeout";
    }
    ASSERT_TRUE(written);
    EXPECT_TRUE(*written) << written->error().message;
    EXPECT_EQ(index.library(library).value()->last_scan_at, 42);
    EXPECT_FALSE(Index::is_busy(AppError::io("Could not read the folder \"/a\": database is locked", "/a")));
}

// A patient writer is asked between two tries, not only once a busy timeout has passed: the
// moment it is told to stop (a job cancelled while another window holds the index) the wait ends,
// well within one timeout; told to go on, it keeps waiting and then writes. The real wait of a
// connection is used here (no shorter timeout), so a stop heard only at the end of a turn would
// leave the writer waiting for seconds.
TEST(IndexDatabase, APatientWriterStopsWaitingTheMomentItIsToldTo) {
    TempDir dir;
    const auto path = dir / "index.sqlite";
    Index index(path);
    const LibraryId library = index.library_for_root("/photos").value();
    for (const bool stop : {true, false}) {
        SCOPED_TRACE(stop ? "told to stop" : "told to go on");
        auto other = side_connection(path);
        ASSERT_TRUE(other.execute("BEGIN IMMEDIATE; UPDATE library SET last_scan_at = 1"));
        std::atomic<int> asked{0};
        std::atomic<bool> stopping{false};
        std::atomic<bool> finished{false};
        std::optional<Result<void>> written;
        {
            std::jthread writer([&] {
                const Index::PatientWrites patient([&] {
                    ++asked;
                    return !stopping.load();
                });
                written = index.store_scan_finished(library, 42);
                finished = true;
            });
            const CommitOnExit released{other};
            // Asked while it waits, long before one timeout (5 s) has passed.
            ASSERT_TRUE(eventually([&] { return asked.load() >= 20; }, std::chrono::seconds(2)));
            EXPECT_FALSE(finished.load());
            if (stop) {
                stopping = true;
                EXPECT_TRUE(eventually([&] { return finished.load(); }, std::chrono::seconds(2)))
                    << "still waiting after it was told to stop";
            }
        }
        ASSERT_TRUE(written);
        if (stop) {
            ASSERT_FALSE(*written);
            EXPECT_TRUE(Index::is_busy(written->error())) << written->error().message;
            EXPECT_NE(index.library(library).value()->last_scan_at, 42);
        } else {
            EXPECT_TRUE(*written) << written->error().message;
            EXPECT_EQ(index.library(library).value()->last_scan_at, 42);
        }
    }
}

// Every index write that a write or restore job makes (the read-back of a written photo, the
// thumbnail kept, the write's outcome) waits on a patient thread for as long as another window
// holds the index, and then takes effect.
TEST(IndexDatabase, EveryWriteOfAJobWaitsPatiently) {
    TempDir dir;
    const auto path = dir / "index.sqlite";
    Index index(path);
    const LibraryId library = index.library_for_root("/photos").value();
    const PhotoId photo = add_photos(index, library, {"a.jpg"}).at("a.jpg");
    ASSERT_TRUE(index.update_thumbnail(photo, 3, std::nullopt));
    ASSERT_TRUE(index.execute("PRAGMA busy_timeout = 20"));
    Reading reading;
    reading.creator = "Ann";
    struct Case {
        const char* name;
        std::function<Result<void>()> write;
        const char* check;  // an SQL count that is 1 once the write took effect
    };
    const Case cases[] = {
        {"the read-back", [&] { return index.store_answer(photo, facts(7), reading.answered()); },
         "SELECT count(*) FROM photo WHERE read_size = 7 AND creator = 'Ann'"},
        {"a read-back that failed", [&] { return index.store_failure(photo, "unreadable"); },
         "SELECT count(*) FROM photo WHERE scan_error = 'unreadable'"},
        {"the thumbnail kept", [&] { return index.keep_thumbnail(photo, 3); },
         "SELECT count(*) FROM photo WHERE thumbnail_needed = 0"},
        {"the write's outcome", [&] { return index.store_write_error(photo, "failed"); },
         "SELECT count(*) FROM photo WHERE write_error = 'failed'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(index.mark_thumbnail_needed(photo));
        auto other = side_connection(path);
        ASSERT_TRUE(other.execute("BEGIN IMMEDIATE; UPDATE library SET last_scan_at = 1"));
        std::atomic<int> turns{0};
        std::atomic<bool> finished{false};
        std::optional<Result<void>> written;
        {
            std::jthread job([&] {
                const Index::PatientWrites patient([&] {
                    ++turns;
                    return true;
                });
                written = c.write();
                finished = true;
            });
            const CommitOnExit released{other};
            ASSERT_TRUE(eventually([&] { return turns.load() >= 3 || finished.load(); }));
            EXPECT_FALSE(finished.load()) << "gave up while another window held the index";
        }
        ASSERT_TRUE(written);
        EXPECT_TRUE(*written) << written->error().message;
        EXPECT_EQ(side_integer(path, c.check), 1);
    }
}

// A window whose index another window moved aside (it found it damaged) never reads an id from
// the index that took its place, where the same id names another library.
TEST(IndexDatabase, NoIdIsReadFromAnIndexThatTookTheOpenOnesPlace) {
    TempDir dir;
    const auto path = dir / "index.sqlite";
    Index mine(path);
    const LibraryId id = mine.library_for_root("/mine").value();
    ASSERT_TRUE(move_damaged_index(path, "20261212T184500Z"));
    Index theirs(path);
    ASSERT_EQ(theirs.library_for_root("/theirs").value(), id);

    auto row = mine.library(id);
    ASSERT_FALSE(row && *row && (*row)->root == "/theirs") << "read from the other index";
    ASSERT_FALSE(row);
    EXPECT_EQ(row.error().message, "Opening in the index \"" + path.native() +
                                       "\" failed: another window moved this index aside and started a new one; "
                                       "restart Tamrel to use the new index");
    // Its writes still go to the file it has open.
    ASSERT_TRUE(mine.mark_opened(id));
    EXPECT_EQ(theirs.library(id).value()->root, "/theirs");
}

// The kind of a failure follows SQLite's primary result code.
TEST(IndexDatabase, FailureKinds) {
    struct Case {
        const char* name;
        const char* setting;
        ErrorKind kind;
        const char* reason;
    };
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
