#include "catalogue/index.hpp"

#include <sqlite3.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <thread>

#include "platform/process.hpp"
#include "platform/temp_file.hpp"
#include "platform/text.hpp"

namespace tamrel {

namespace {

// The tables of schema version 4. An index of another version is thrown away, never migrated, so
// this text must not change without changing the version.
constexpr const char* kSchema = R"(
CREATE TABLE library (
    id INTEGER PRIMARY KEY,
    root TEXT NOT NULL UNIQUE,
    -- Counts up with every open of any library, so the highest is the one
    -- opened last; NULL until its first open.
    open_order INTEGER,
    -- Unix seconds of the end of the last scan that was not cancelled or
    -- stopped; NULL until one ends so.
    last_scan_at INTEGER
);
CREATE TABLE folder (
    library_id INTEGER NOT NULL REFERENCES library(id) ON DELETE CASCADE,
    path TEXT NOT NULL,
    PRIMARY KEY (library_id, path)
);
CREATE TABLE photo (
    id INTEGER PRIMARY KEY,
    library_id INTEGER NOT NULL REFERENCES library(id) ON DELETE CASCADE,
    path TEXT NOT NULL,
    -- The file's size and modified time when its metadata was read. NULL
    -- when it was never read or the last read failed: the photo is stale.
    read_size INTEGER,
    read_modified_ns INTEGER,
    date_taken_local TEXT,
    latitude REAL,
    longitude REAL,
    country TEXT,
    region TEXT,
    city TEXT,
    location_name TEXT,
    description TEXT,
    creator TEXT,
    copyright TEXT,
    exiftool_json TEXT,
    scan_error TEXT,
    -- The lead and detail of the last write that failed; NULL after a
    -- write that succeeded.
    write_error TEXT,
    -- Unix seconds of the first scan that did not find the file.
    missing_since INTEGER,
    -- 1 until stage 3 makes a thumbnail for the file as it is now; set again
    -- when a scan or a read finds the file changed by another app.
    thumbnail_needed INTEGER NOT NULL DEFAULT 1,
    -- Counts up with each thumbnail made; part of its file name. NULL when
    -- the photo has none.
    thumbnail_version INTEGER,
    -- Why the last thumbnail could not be made; NULL after one was made.
    thumbnail_error TEXT,
    UNIQUE (library_id, path)
);
)";

// Indexes that hold every column the library counts, the smart-collection counts, the photo lists
// and a rescan's comparison with the walk read, so that those read no table row: the columns after
// a row's stored answer lie on its overflow pages, and reaching them for 100,000 photos walks most
// of the file. Made at every open (IF NOT EXISTS), so that a file of this schema version made
// before them gets them too; they are no part of the versioned tables above. The second holds only
// photos with a stored answer, the condition of every smart-collection count, so that the answer
// itself needs no reading either.
constexpr const char* kCoveringIndexes = R"(
CREATE INDEX IF NOT EXISTS photo_present ON photo (
    library_id, missing_since, path, date_taken_local, scan_error, write_error,
    thumbnail_needed, thumbnail_version, thumbnail_error, read_size, read_modified_ns);
CREATE INDEX IF NOT EXISTS photo_described ON photo (
    library_id, missing_since, date_taken_local, latitude, longitude, country, region, city,
    location_name, creator, copyright, description)
    WHERE exiftool_json IS NOT NULL;
)";

// What a write that waited the whole busy timeout for the index answers.
const std::string kBusyReason = "another Tamrel window kept the index busy for longer than " +
                                std::to_string(sqlite::kBusyTimeoutMs / 1000) + " seconds";

// The database file and its journal companions.
constexpr const char* kIndexFiles[] = {"", "-wal", "-shm"};

// Deletes an index of another version with its journal companions. A file that is not there is
// skipped; any other failure stops at once.
Result<void> delete_old_index(const std::filesystem::path& path) {
    for (const char* suffix : kIndexFiles) {
        const auto file = with_suffix(path, suffix);
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
            return fail(AppError::from_io("Could not delete the index of an older version", file, errno));
        }
    }
    return {};
}

}  // namespace

std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix) {
    std::string text = path.native();
    text += suffix;
    return std::filesystem::path(std::move(text));
}

Result<std::optional<std::filesystem::path>> move_damaged_index(const std::filesystem::path& path,
                                                                std::string_view stamp,
                                                                std::optional<FileIdentity> expected,
                                                                std::string_view failure_context) {
    const std::string base = path.native() + ".damaged-" + std::string(stamp);
    for (int attempt = 1;; ++attempt) {
        const std::filesystem::path target(attempt == 1 ? base : base + "-" + std::to_string(attempt));
        // A name is taken when any of the three files of that name is there, so that the moved
        // files stay together and no earlier copy is ever replaced.
        const bool taken = std::any_of(std::begin(kIndexFiles), std::end(kIndexFiles), [&](const char* suffix) {
            struct stat status {};
            return ::lstat(with_suffix(target, suffix).c_str(), &status) == 0;
        });
        if (taken) continue;
        if (expected) {
            // Only the file that was found damaged goes: one that has taken its name since is
            // another window's new index.
            struct stat status {};
            if (::lstat(path.c_str(), &status) != 0) {
                if (errno == ENOENT) return std::nullopt;
                return fail(AppError::from_io(failure_context, path, errno));
            }
            if (FileIdentity{status.st_dev, status.st_ino} != *expected) return std::nullopt;
        }
        // The database file first; if its new name was taken meanwhile, the next name is tried.
        const auto moved = [&](const char* suffix) {
            return ::renameat2(AT_FDCWD, with_suffix(path, suffix).c_str(), AT_FDCWD,
                               with_suffix(target, suffix).c_str(), RENAME_NOREPLACE) == 0;
        };
        if (!moved("")) {
            if (errno == EEXIST) continue;
            return fail(AppError::from_io(failure_context, path, errno));
        }
        for (const char* suffix : {"-wal", "-shm"}) {
            if (!moved(suffix) && errno != ENOENT) {
                return fail(AppError::from_io(failure_context, with_suffix(path, suffix), errno));
            }
        }
        return target;
    }
}

std::int64_t unix_seconds_now() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    expect_that(since.count() >= 0, "the clock is after 1970");
    return std::chrono::duration_cast<std::chrono::seconds>(since).count();
}

AppError FileFactsError::describe(std::string_view context, const std::filesystem::path& path) const {
    if (error_number != 0) return AppError::from_io(context, path, error_number);
    std::string message(context);
    message += " \"" + lossy_path(path) + "\": ";
    message += "its modification time is outside the range the index can store (1677-09-21 to 2262-04-11)";
    return AppError::io(std::move(message), path);
}

namespace {

std::expected<FileFacts, FileFactsError> facts_of(const struct stat& status) {
    // Linux keeps tv_nsec in [0, 1e9) also before 1970, so the sum is the signed count directly.
    std::int64_t nanoseconds = 0;
    if (__builtin_mul_overflow(static_cast<std::int64_t>(status.st_mtim.tv_sec), std::int64_t{1'000'000'000},
                               &nanoseconds) ||
        __builtin_add_overflow(nanoseconds, static_cast<std::int64_t>(status.st_mtim.tv_nsec), &nanoseconds)) {
        return std::unexpected(FileFactsError{0});
    }
    expect_that(status.st_size >= 0, "a file size is 0 or more");
    return FileFacts{static_cast<std::uint64_t>(status.st_size), nanoseconds};
}

}  // namespace

std::expected<FileFacts, FileFactsError> FileFacts::read(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::unexpected(FileFactsError{errno});
    return facts_of(status);
}

std::expected<FileFacts, FileFactsError> FileFacts::read_at(int folder_fd, const char* name) {
    struct stat status {};
    if (::fstatat(folder_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(FileFactsError{errno});
    return facts_of(status);
}

namespace {

// One count for every index in the process, so that no two indexes ever give the same version.
std::uint64_t next_photo_set_version() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_acq_rel) + 1;
}

}  // namespace

Index::Index(std::filesystem::path path)
    : path_(std::move(path)), connection_(exclusive_lock, kIndexPoisonMessage), photo_set_version_(next_photo_set_version()) {}

Index::PhotoSetChange::~PhotoSetChange() {
    index.photo_set_version_.store(next_photo_set_version(), std::memory_order_release);
}

Result<void> Index::open_writer() {
    return with_connection("Opening", [](sqlite::Connection&) -> sqlite::Outcome<void> { return {}; });
}

Result<sqlite::Connection> Index::open_reader(const std::filesystem::path& path, FileIdentity identity) {
    // Never creates the file: the writer has made it, and one that vanished since is an error.
    // The file must be the writer's before and after the open: another window that found it
    // damaged may have put a new index in its place, whose ids mean other libraries and photos.
    const auto still_the_writers = [&] {
        struct stat status {};
        return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
               FileIdentity{status.st_dev, status.st_ino} == identity;
    };
    const auto replaced = [&] {
        return fail(failure(path, "Opening",
                            sqlite::Error{sqlite::kNotSqlite,
                                          "another window moved this index aside and started a new one; "
                                          "restart Tamrel to use the new index"}));
    };
    if (!still_the_writers()) return replaced();
    auto connection = sqlite::Connection::open_existing(path);
    if (!connection) return fail(failure(path, "Opening", connection.error()));
    // The file is opened for writing so that the reader shares the journal's index like any
    // other connection; query_only refuses any change through it.
    auto set_up = connection->execute("PRAGMA query_only = ON; PRAGMA mmap_size = 0;");
    if (!set_up) return fail(failure(path, "Setting up", set_up.error()));
    // The journal is opened by its name at the first read: it is read now, and the file looked at
    // after it. A window that moves the index aside moves the file before its journal, so a file
    // that is still the writer's now had its own journal when that was opened.
    auto read = connection->execute("SELECT count(*) FROM sqlite_schema");
    if (!read) return fail(failure(path, "Setting up", read.error()));
    if (!still_the_writers()) return replaced();
    return std::move(*connection);
}

Index::ReaderClaim Index::claim_reader() {
    for (std::size_t slot = 0; slot < kReaders; ++slot) {
        if (!readers_[slot].busy.exchange(true, std::memory_order_acquire)) return ReaderClaim(&readers_[slot].busy, slot);
    }
    // All busy: wait for one of them, the waiters spread over all.
    return ReaderClaim(nullptr, next_reader_.fetch_add(1, std::memory_order_relaxed) % kReaders);
}

AppError Index::failure(const std::filesystem::path& path, std::string_view step, const sqlite::Error& error) {
    ErrorKind kind = ErrorKind::Io;
    switch (error.primary_code()) {
        case SQLITE_PERM:
        case SQLITE_READONLY: kind = ErrorKind::PermissionDenied; break;
        case SQLITE_FULL: kind = ErrorKind::DiskFull; break;
        default: break;
    }
    std::string text = lossy_path(path);
    std::string message(step);
    message += " in the index \"" + text + "\" failed: ";
    if (error.primary_code() == SQLITE_BUSY) {
        message += std::string(kBusyReason) + " (" + error.message + ")";
    } else {
        message += error.message;
    }
    return AppError{kind, std::move(message), std::move(text)};
}

bool Index::is_busy(const AppError& error) { return error.message.find(kBusyReason) != std::string::npos; }

namespace {
thread_local const std::function<bool()>* patience = nullptr;
}  // namespace

Index::PatientWrites::PatientWrites(std::function<bool()> keep_waiting)
    : keep_waiting_(std::move(keep_waiting)), previous_(patience) {
    patience = &keep_waiting_;
}

Index::PatientWrites::~PatientWrites() { patience = previous_; }

bool Index::keep_waiting_on_this_thread() { return patience && (*patience)(); }

namespace {

// The lock file beside the index, held for as long as it lives. Each window takes it for the whole
// of opening the index, so that no two windows check, replace or move aside the file at once.
class IndexFolderLock {
public:
    static Result<IndexFolderLock> take(const std::filesystem::path& folder) {
        const auto path = folder / kIndexLockName;
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
        if (!fd && (errno == EACCES || errno == EROFS || errno == EPERM)) {
            // A lock file of another user, or a folder this process may not change: a lock needs
            // no write access, and where no lock file can be made, no window can move the index
            // aside either.
            fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
            if (!fd && (errno == ENOENT || errno == EACCES || errno == EROFS || errno == EPERM)) {
                return IndexFolderLock(UniqueFd());
            }
        }
        if (!fd) return fail(AppError::from_io("Could not open the index's lock file", path, errno));
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(kIndexLockWaitSeconds);
        for (Locked locked; (locked = try_lock(fd.get())) != Locked::Yes;) {
            if (locked == Locked::Unsupported) {
                return fail(AppError::from_io("Could not lock the index's lock file", path, errno));
            }
            if (std::chrono::steady_clock::now() > give_up) {
                return fail(AppError::io("Could not lock the index's lock file \"" + lossy_path(path) +
                                             "\": another Tamrel window kept it locked for longer than " +
                                             std::to_string(kIndexLockWaitSeconds) + " seconds",
                                         path));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return IndexFolderLock(std::move(fd));
    }

private:
    explicit IndexFolderLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;  // closing it releases the lock
};

// What an entry that is not a regular file is, for the message that tells it was in the way.
const char* entry_kind(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "something that is not a file";
}

// The index's replacement is told on the standard error, the one place a start can be told about
// without failing a command: the command itself goes on with the new index.
void tell_moved_aside(const std::string& what, const std::filesystem::path& target) {
    std::fprintf(stderr, "tamrel: %s; it was moved aside to \"%s\" and a new index started\n", what.c_str(),
                 lossy_path(target).c_str());
    std::fflush(stderr);
}

}  // namespace

Result<Index::Opened> Index::open(const std::filesystem::path& path) {
    const auto folder = path.parent_path();
    expect_that(!folder.empty(), "the index path has a folder");
    std::error_code made;
    std::filesystem::create_directories(folder, made);
    if (made) return fail(AppError::from_io("Could not make the index folder", folder, made.value()));

    auto lock = IndexFolderLock::take(folder);
    if (!lock) return fail(std::move(lock.error()));

    // A few turns at most: each one that does not end moves one entry aside or finds that
    // something outside Tamrel changed the name meanwhile.
    bool moved_damaged = false;
    for (int turn = 0;; ++turn) {
        struct stat status {};
        if (::lstat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
            // SQLite cannot open it ("unable to open database file" for every command), and a FIFO
            // would hold the open for ever: it goes aside like a damaged index.
            const std::string what = entry_kind(status.st_mode);
            auto moved = move_damaged_index(path, utc_stamp_now(), FileIdentity{status.st_dev, status.st_ino},
                                            "Could not move aside " + what + " that is in the place of the index");
            if (!moved) return fail(std::move(moved.error()));
            if (*moved) {
                std::string told = what + " was in the place of the index \"" + lossy_path(path) + "\"";
                told[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(told[0])));
                tell_moved_aside(told, **moved);
            }
            if (turn < 3) continue;
            return fail(AppError::io(std::string("Something that is not a file is still in the place of the index \"") +
                                         lossy_path(path) + "\"",
                                     path));
        }
        auto opened = open_file(path);
        if (opened) return std::move(*opened);
        if (!opened.error().damaged || moved_damaged || turn >= 3) return fail(std::move(opened.error().error));
        // The damaged file is not known (another program changed the name as it was opened): the
        // next turn looks again rather than moving whatever has the name now.
        if (!opened.error().identity) continue;
        // A damaged index would fail every later call, so the user would have to find and delete it
        // by hand. It is kept for them under another name, and a new one is started; the next scan
        // of each library fills it again. A new file that is damaged too is not moved again.
        auto moved = move_damaged_index(path, utc_stamp_now(), opened.error().identity);
        if (!moved) return fail(std::move(moved.error()));
        if (*moved) {
            moved_damaged = true;
            tell_moved_aside("The index \"" + lossy_path(path) + "\" was damaged (" + opened.error().error.message + ")",
                             **moved);
        }
        // Otherwise the damaged file is no longer there: the index in its place is opened instead.
    }
}

std::expected<Index::Opened, Index::OpenFailure> Index::open_file(const std::filesystem::path& path) {
    // The file that the connection is on: the one the name shows just before and just after
    // each open (SQLite opens it by that name in between). The index's lock file keeps Tamrel's
    // other windows from changing the name meanwhile, but not another program: when the name showed
    // another file after the open than before, the file is not known, and nothing is moved aside
    // for what is found in it.
    std::optional<FileIdentity> identity;
    std::optional<FileIdentity> before_open;
    const auto named = [&]() -> std::optional<FileIdentity> {
        struct stat status {};
        if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) return FileIdentity{status.st_dev, status.st_ino};
        return std::nullopt;
    };
    const auto look = [&] {
        identity = named();
        // Nothing there before: SQLite made the file.
        if (before_open && identity != before_open) identity.reset();
    };
    const auto failed = [&](std::string_view step, const sqlite::Error& error) {
        const int code = error.primary_code();
        return std::unexpected(
            OpenFailure{failure(path, step, error), code == SQLITE_CORRUPT || code == SQLITE_NOTADB, identity});
    };
    before_open = named();
    auto connection = sqlite::Connection::open(path);
    if (!connection) return failed("Opening", connection.error());
    look();
    // Closing the last connection folds the journal into the database file and deletes it: a
    // damaged index would then be changed and its journal lost before it is moved aside. The
    // usual close is allowed again once the checks have passed.
    const auto fold_journal_on_close = [&](bool fold) {
        sqlite3_db_config(connection->handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, fold ? 0 : 1, nullptr);
    };
    fold_journal_on_close(false);

    struct Schema {
        std::int32_t version;
        std::int64_t objects;
    };
    auto read_version = [&]() -> sqlite::Outcome<Schema> {
        auto statement =
            connection->prepare("SELECT (SELECT user_version FROM pragma_user_version), count(*) FROM sqlite_schema");
        if (!statement) return std::unexpected(std::move(statement.error()));
        return statement->single([](sqlite::Row& row) {
            return Schema{static_cast<std::int32_t>(row.integer(0)), row.integer(1)};
        });
    };
    auto schema = read_version();
    if (!schema) return failed("Reading the schema version", schema.error());

    if (schema->objects >= 1 && schema->version != kIndexSchemaVersion) {
        // Another schema version: no migration, the next scan of each library fills a new index.
        connection = std::unexpected(sqlite::Error{});  // closes the old connection first
        auto deleted = delete_old_index(path);
        if (!deleted) return std::unexpected(OpenFailure{std::move(deleted.error()), false, std::nullopt});
        before_open = named();
        connection = sqlite::Connection::open(path);
        if (!connection) return failed("Opening", connection.error());
        look();
        fold_journal_on_close(false);
    } else if (schema->objects >= 1) {
        // Damage in the middle of the file shows only when a statement reaches it; found here, the
        // index can still be replaced before anything relies on it.
        auto checked = [&]() -> sqlite::Outcome<std::string> {
            auto statement = connection->prepare("PRAGMA quick_check(1)");
            if (!statement) return std::unexpected(std::move(statement.error()));
            return statement->single([](sqlite::Row& row) { return row.text(0); });
        }();
        if (!checked) return failed("Checking the index", checked.error());
        if (*checked != "ok") return failed("Checking the index", sqlite::Error{SQLITE_CORRUPT, *checked});
    }

    auto set_up = connection->execute("PRAGMA foreign_keys = ON; PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;");
    if (!set_up) return failed("Setting up", set_up.error());
    // Pages are read through each connection's own page cache (of a bounded size), never through a
    // mapping of the file: every mapped page once read counts as this process's resident memory,
    // which for a whole-library list or a big selection grew to most of the file. The lists and
    // counts read their columns from the indexes above, so they no longer need the mapping's speed.
    auto unmapped = connection->execute("PRAGMA mmap_size = 0;");
    if (!unmapped) return failed("Setting up", unmapped.error());

    // A question of one true-or-false answer about the file's schema.
    const auto ask = [&](const char* sql) -> sqlite::Outcome<bool> {
        auto statement = connection->prepare(sql);
        if (!statement) return std::unexpected(std::move(statement.error()));
        return statement->single([](sqlite::Row& row) { return row.boolean(0); });
    };
    // Tables and version in one transaction, which takes the write lock before it looks at the
    // schema again: a window that opened the file at the same moment may have made them already.
    // A failure leaves the transaction open, but the connection is dropped with it, which rolls it
    // back. An index that has all it needs is not written at all (it may be read-only).
    const auto in_write_transaction = [&](const auto& work) -> sqlite::Outcome<void> {
        auto begun = connection->execute("BEGIN IMMEDIATE");
        if (!begun) return begun;
        if (auto done = work(); !done) return done;
        return connection->execute("COMMIT");
    };
    auto empty = ask("SELECT count(*) = 0 FROM sqlite_schema");
    if (!empty) return failed("Reading the schema", empty.error());
    if (*empty) {
        auto made_tables = in_write_transaction([&]() -> sqlite::Outcome<void> {
            auto still_empty = ask("SELECT count(*) = 0 FROM sqlite_schema");
            if (!still_empty) return std::unexpected(std::move(still_empty.error()));
            if (!*still_empty) return {};
            return connection->execute(std::string(kSchema) + " PRAGMA user_version = " +
                                       std::to_string(kIndexSchemaVersion) + ";");
        });
        if (!made_tables) return failed("Making the tables", made_tables.error());
    }
    // A file of this version without the photo table fails the calls that need it, with their own
    // step in the message, rather than every call here.
    auto has_photos = ask("SELECT count(*) > 0 FROM sqlite_schema WHERE type = 'table' AND name = 'photo'");
    if (!has_photos) return failed("Reading the schema", has_photos.error());
    auto has_indexes = ask("SELECT count(*) = 2 FROM sqlite_schema WHERE type = 'index'"
                           " AND name IN ('photo_present', 'photo_described')");
    if (!has_indexes) return failed("Reading the schema", has_indexes.error());
    if (*has_photos && !*has_indexes) {
        auto indexed = in_write_transaction([&] { return connection->execute(kCoveringIndexes); });
        if (!indexed) return failed("Making the indexes", indexed.error());
    }
    if (!identity) {
        return failed("Opening", sqlite::Error{sqlite::kNotSqlite, "the index is no longer a file of its own name"});
    }
    fold_journal_on_close(true);
    return Opened{std::move(*connection), *identity};
}

Result<void> Index::execute(const std::string& sql) {
    const PhotoSetChange change{*this};
    return with_connection("Running a statement", [&](sqlite::Connection& connection) { return connection.execute(sql); });
}

}  // namespace tamrel
