// The index database: one SQLite file that holds the libraries, the folders each scan found and
// one row per photo file with what was last read from it. A method that changes rows takes the
// writer's lock for its whole call; a method that only reads takes one of a few read connections
// instead, so that the page's lists and counts are answered while a scan writes or another long
// list runs. Each opens its connection on first use and words any database failure with its own
// step label; no method calls another while it holds a lock.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "exiftool/date_taken.hpp"
#include "platform/error.hpp"
#include "platform/fatal.hpp"
#include "exiftool/metadata.hpp"
#include "catalogue/photo_filter.hpp"
#include "platform/sqlite.hpp"

namespace tamrel {


using LibraryId = std::int64_t;
using PhotoId = std::int64_t;
// Counts the thumbnails made for one photo; part of the thumbnail's file name.
using ThumbnailVersion = std::uint32_t;

inline constexpr int kIndexSchemaVersion = 4;

inline constexpr const char* kIndexPoisonMessage = "an earlier panic while using the index poisoned its lock";

// Why a file's facts could not be read.
struct FileFactsError {
    // The system's error number; 0 when the modification time lies outside what the index can
    // store (a signed 64-bit count of nanoseconds: 1677-09-21 to 2262-04-11).
    int error_number = 0;

    // The caller's step, a blank, the quoted path, ": " and the reason.
    AppError describe(std::string_view context, const std::filesystem::path& path) const;
};

// What decides whether a stored reading still describes a file: its size and modification time.
struct FileFacts {
    std::uint64_t size = 0;
    // Nanoseconds since 1970-01-01 00:00:00 UTC, negative before.
    std::int64_t modified_ns = 0;

    // The file's own status: a symbolic link is not followed.
    static std::expected<FileFacts, FileFactsError> read(const std::filesystem::path& path);
    // The same for the entry `name` of an open folder; spares resolving the whole path again.
    static std::expected<FileFacts, FileFactsError> read_at(int folder_fd, const char* name);

    friend bool operator==(const FileFacts&, const FileFacts&) = default;
};

struct ThumbnailNeeded {
    friend bool operator==(const ThumbnailNeeded&, const ThumbnailNeeded&) = default;
};
struct ThumbnailMade {
    ThumbnailVersion version = 1;
    friend bool operator==(const ThumbnailMade&, const ThumbnailMade&) = default;
};
struct ThumbnailFailed {
    std::string error;
    friend bool operator==(const ThumbnailFailed&, const ThumbnailFailed&) = default;
};
using ThumbnailState = std::variant<ThumbnailNeeded, ThumbnailMade, ThumbnailFailed>;

struct LibraryRow {
    LibraryId id = 0;
    std::string root;
    std::optional<std::int64_t> last_scan_at;
    std::uint64_t photo_count = 0;  // present photos, read or not
    friend bool operator==(const LibraryRow&, const LibraryRow&) = default;
};

struct LibraryCounts {
    std::uint64_t present = 0;
    std::uint64_t missing = 0;
    std::uint64_t failed = 0;  // present photos whose last read failed
    friend bool operator==(const LibraryCounts&, const LibraryCounts&) = default;
};

struct ListedPhoto {
    PhotoId id = 0;
    std::string path;  // relative to the library folder
    std::optional<DateTakenLocal> date_taken;
    std::optional<std::string> scan_error;
    std::optional<std::string> write_error;
    ThumbnailState thumbnail;
    friend bool operator==(const ListedPhoto&, const ListedPhoto&) = default;
};

struct StoredPhoto {
    ListedPhoto listed;
    LibraryId library_id = 0;
    std::optional<FileFacts> facts;  // at the last successful read
    std::optional<std::string> exiftool_json;
    bool missing = false;
    friend bool operator==(const StoredPhoto&, const StoredPhoto&) = default;
};

struct ThumbnailToMake {
    PhotoId id = 0;
    std::string path;
    std::optional<ThumbnailVersion> previous_version;
    friend bool operator==(const ThumbnailToMake&, const ThumbnailToMake&) = default;
};

// One photo file a scan walk found.
struct FoundPhoto {
    std::string path;  // relative to the library folder
    FileFacts facts;
};

struct PhotoToRead {
    PhotoId id = 0;
    std::string path;
    friend bool operator==(const PhotoToRead&, const PhotoToRead&) = default;
};

// A row the merge deleted, with the version of the thumbnail file it had.
struct DeletedPhoto {
    PhotoId id = 0;
    std::optional<ThumbnailVersion> thumbnail_version;
    friend bool operator==(const DeletedPhoto&, const DeletedPhoto&) = default;
};

struct MergedWalk {
    std::vector<PhotoToRead> to_read;  // in the order of the found photos
    // How many of them are queued only because their last read failed: the scan reports them as
    // retried, not as new or changed.
    std::size_t retried = 0;
    std::vector<DeletedPhoto> deleted;  // in no particular order
};

// What a scan walk found, for `Index::merge_walk`.
struct ScanWalk {
    std::vector<std::string> folders;  // relative paths; the library folder itself is ""
    std::vector<FoundPhoto> photos;
    // Folders the walk could not list and files whose facts it could not read. Nothing is known
    // about what lies at or below them, so their rows are kept as they are.
    std::vector<std::string> unreadable;
};

// A file as the system knows it, whatever its name: two paths with equal identities name one file.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The name of the lock file beside the index. Every window takes it to open, check, replace or
// move aside the index, so that no window ever moves a file another one has just made.
inline constexpr const char* kIndexLockName = "index.lock";
// How long a window waits for another one that holds the lock (a quick check of a large index).
inline constexpr int kIndexLockWaitSeconds = 60;

class Index {
public:
    // Nothing is touched on disk until the first call.
    explicit Index(std::filesystem::path path);

    // While one lives, the index writes made on its thread wait for another window's write for as
    // long as `keep_waiting` answers true, one busy timeout after the other, instead of failing after
    // the first, and stop waiting as soon as it answers false (a cancel acts at once, not at the end
    // of a turn): a scan waits for as long as it is not cancelled. Between the turns the index is
    // free for this window's other threads, whose own writes keep failing after one timeout.
    class PatientWrites {
    public:
        explicit PatientWrites(std::function<bool()> keep_waiting);
        ~PatientWrites();
        PatientWrites(const PatientWrites&) = delete;
        PatientWrites& operator=(const PatientWrites&) = delete;

    private:
        std::function<bool()> keep_waiting_;
        const std::function<bool()>* previous_;
        // Within one busy timeout too: the moment `keep_waiting` answers false, the wait ends.
        sqlite::WaitsEndWhen within_turn_{&keep_waiting_};
    };
    // Whether the error is an index write that found the index busy for longer than the timeout.
    static bool is_busy(const AppError& error);

    const std::filesystem::path& path() const { return path_; }

    // Libraries.
    Result<LibraryId> library_for_root(std::string_view root);
    Result<void> mark_opened(LibraryId library);
    Result<std::optional<LibraryRow>> library(LibraryId library);
    // Opened ones first, the most recent first; then never-opened ones, the newest first.
    Result<std::vector<LibraryRow>> libraries();
    Result<LibraryCounts> library_counts(LibraryId library);
    // True when a row was deleted (its folders and photos go with it).
    Result<bool> remove_library(LibraryId library);
    Result<void> store_scan_finished(LibraryId library, std::int64_t now);

    // Photos.
    Result<std::optional<StoredPhoto>> photo(PhotoId photo);
    // The same for many photos with one statement, in their order.
    Result<std::vector<std::optional<StoredPhoto>>> photos(std::span<const PhotoId> photos);
    Result<void> store_answer(PhotoId photo, const FileFacts& facts, const Answered& answered);
    Result<void> store_failure(PhotoId photo, std::string_view message);
    Result<void> store_write_error(PhotoId photo, const std::optional<std::string>& error);
    // Forgets the file facts the photo's reading was taken at, so that the next look at the photo
    // and the next scan read it again; with `clear_write_error`, its last write error goes too, and
    // with `present`, its missing mark. No row: nothing to do.
    Result<void> forget_read_facts(PhotoId photo, bool clear_write_error, bool present);
    // The photo `relative` ("/"-separated) of the library whose folder is `root` (its text as the
    // library was opened with), or none.
    Result<std::optional<PhotoId>> photo_at(std::string_view root, std::string_view relative);
    Result<void> mark_missing(PhotoId photo, std::int64_t now);
    // Clears the missing mark of a photo whose file is there again (no row: nothing to do).
    Result<void> mark_present(PhotoId photo);
    Result<void> mark_thumbnail_needed(PhotoId photo);
    Result<std::vector<ThumbnailToMake>> thumbnails_to_make(LibraryId library);
    Result<void> update_thumbnail(PhotoId photo, std::optional<ThumbnailVersion> version,
                                  const std::optional<std::string>& error);
    // Counts the thumbnail `version` as made again when the photo's row still holds it (asked for
    // anew or not); otherwise, or without a row, nothing changes.
    Result<void> keep_thumbnail(PhotoId photo, ThumbnailVersion version);

    // Folders and paths, in no particular order.
    Result<std::vector<std::string>> folders(LibraryId library);
    Result<std::vector<std::string>> photo_paths(LibraryId library);
    Result<std::vector<std::string>> every_photo_path(LibraryId library);
    // Changes whenever photos may have been added to the index or taken from it (a scan's merge, a
    // library's removal, raw SQL), after the change is committed; never the same in two indexes.
    // What was derived from the photos' paths, read while it had one value, holds while it keeps it.
    std::uint64_t photo_set_version() const { return photo_set_version_.load(std::memory_order_acquire); }

    // Brings the library's rows in line with a walk. The changes are written in short turns, each
    // its own transaction, so that another window's write waits a moment at most, also while a
    // first scan of a large library is merged; each change keeps the index sound on its own, and
    // the next merge completes one that failed part-way. When it fails, `deleted_when_failed`
    // (when given) gets the rows that its committed turns deleted, whose thumbnails are the
    // caller's to remove as after a merge that succeeded.
    Result<MergedWalk> merge_walk(LibraryId library, const ScanWalk& walk, std::int64_t now,
                                  std::vector<DeletedPhoto>* deleted_when_failed = nullptr);

    // Present photos by filter: dated ones first by date, then the rest; ties by path.
    Result<std::vector<ListedPhoto>> list(LibraryId library, const PhotoFilter& filter);
    // The same rows handed to `visit` one at a time as they are read, so that a caller turning a
    // whole library into text never holds all of them at once. `visit` runs with the index busy.
    Result<void> each_listed(LibraryId library, const PhotoFilter& filter,
                             const std::function<void(ListedPhoto&&)>& visit);
    Result<bool> has_folder(LibraryId library, std::string_view path);
    Result<SmartCollectionCounts> smart_collection_counts(LibraryId library);

    // Runs SQL on the index's own connection (opened first). For tests and tools that need a
    // setting of this connection or bulk data; the program itself never calls it.
    Result<void> execute(const std::string& sql);

    // "{step} in the index \"{path}\" failed: {reason}", kind by SQLite's primary result code.
    static AppError failure(const std::filesystem::path& path, std::string_view step, const sqlite::Error& error);

private:
    // The writer's connection and the file it is on.
    struct Opened {
        sqlite::Connection connection;
        FileIdentity identity;
    };
    static Result<Opened> open(const std::filesystem::path& path);
    // One attempt at opening the file; says whether it failed because SQLite found the file
    // damaged (not a database, or corrupt), and which file that was.
    struct OpenFailure {
        AppError error;
        bool damaged = false;
        std::optional<FileIdentity> identity;
    };
    static std::expected<Opened, OpenFailure> open_file(const std::filesystem::path& path);

    // The calling pattern of every method: the lock, the lazy open, the body's statements, and
    // the body's database failure worded with the step label. Fatal errors in the body unwind
    // through the lock and break it.
    template <typename Body>
    auto with_connection(std::string_view step, Body&& body)
        -> Result<typename std::invoke_result_t<Body, sqlite::Connection&>::value_type>;

    // The same for a body that writes: it runs in one transaction that takes the write lock
    // first, so that it waits for another window's write (up to the busy timeout, or as long as
    // the thread's `PatientWrites` asks) rather than fail at once. Nothing of a failed body remains.
    template <typename Body>
    auto with_writer(std::string_view step, Body&& body)
        -> Result<typename std::invoke_result_t<Body, sqlite::Connection&>::value_type>;
    // Writes `count` changes in turns of a bounded length, each turn one `with_writer` call that
    // prepares with `prepare(connection)` and then runs `write(prepared, position)` for the next
    // positions in order; `committed()` follows each turn that was committed. A failure ends it
    // with the earlier turns committed and the failed one rolled back.
    template <typename Prepare, typename Write, typename Committed>
    Result<void> write_in_turns(std::string_view step, std::size_t count, Prepare&& prepare, Write&& write,
                                Committed&& committed);
    // The thread's `PatientWrites` asked whether to wait another turn; false without one.
    static bool keep_waiting_on_this_thread();

    // The same pattern for a body that only reads, on a read connection. In WAL mode it reads
    // every transaction committed before its statement began and none still open: each writing
    // method commits before it returns, so a caller reads its own earlier writes.
    template <typename Body>
    auto with_reader(std::string_view step, Body&& body)
        -> Result<typename std::invoke_result_t<Body, sqlite::Connection&>::value_type>;

    // A body's outcome as the two patterns above answer it: a failure worded with the step label.
    template <typename Outcome>
    Result<typename Outcome::value_type> worded(std::string_view step, Outcome&& outcome) const {
        if (!outcome) return fail(failure(path_, step, outcome.error()));
        if constexpr (std::is_void_v<typename Outcome::value_type>) {
            return {};
        } else {
            return std::move(*outcome);
        }
    }

    // Opens the writer's connection unless it is open: the file, its checks, the replacement of
    // a damaged or old one and the schema all happen there, before any read connection opens.
    Result<void> open_writer();
    // A read connection on the writer's own file; fails when another file has taken its name.
    static Result<sqlite::Connection> open_reader(const std::filesystem::path& path, FileIdentity identity);

    // Breaks the index for good when a fatal error unwinds through a call, so that every later
    // call, on any connection, is itself a fatal error.
    class BreaksOnUnwind {
    public:
        explicit BreaksOnUnwind(std::atomic<bool>& broken) : broken_(broken), exceptions_(std::uncaught_exceptions()) {}
        BreaksOnUnwind(const BreaksOnUnwind&) = delete;
        BreaksOnUnwind& operator=(const BreaksOnUnwind&) = delete;
        ~BreaksOnUnwind() {
            if (std::uncaught_exceptions() > exceptions_) broken_.store(true, std::memory_order_release);
        }

    private:
        std::atomic<bool>& broken_;
        int exceptions_;
    };
    void stop_if_broken() const {
        if (broken_.load(std::memory_order_acquire)) fatal(kIndexPoisonMessage);
    }

    // A few read connections, each with a page cache as bounded as the writer's, opened only
    // when that many reads overlap.
    static constexpr std::size_t kReaders = 4;
    struct Reader {
        std::atomic<bool> busy{false};
        Guarded<std::optional<sqlite::Connection>> connection{exclusive_lock, kIndexPoisonMessage};
    };
    // A reader taken by a call: the first idle one, else one to wait for in turn.
    class ReaderClaim {
    public:
        ReaderClaim(std::atomic<bool>* busy, std::size_t slot) : busy_(busy), slot(slot) {}
        ReaderClaim(const ReaderClaim&) = delete;
        ReaderClaim& operator=(const ReaderClaim&) = delete;
        ~ReaderClaim() {
            if (busy_) busy_->store(false, std::memory_order_release);
        }

    private:
        std::atomic<bool>* busy_;

    public:
        const std::size_t slot;
    };
    ReaderClaim claim_reader();

    std::filesystem::path path_;
    Guarded<std::optional<sqlite::Connection>> connection_;
    std::atomic<bool> writer_open_{false};
    // The file of the writer's connection, set before `writer_open_`; every reader opens that file.
    FileIdentity identity_;
    std::atomic<bool> broken_{false};
    std::atomic<std::size_t> next_reader_{0};
    std::atomic<std::uint64_t> photo_set_version_;
    // Gives the index a new photo-set version when it goes, after the write it spans has ended in
    // whatever way (a rolled-back write only costs a needless reading).
    struct PhotoSetChange {
        Index& index;
        ~PhotoSetChange();
    };
    // After the writer, so that they close before it: the last connection to close folds the
    // journal into the file.
    std::array<Reader, kReaders> readers_;
};

// The current time as the index stores it: whole seconds since 1970-01-01 00:00:00 UTC.
std::int64_t unix_seconds_now();

// The path's text followed by the suffix, with no separator ("-wal", "-shm").
std::filesystem::path with_suffix(const std::filesystem::path& path, std::string_view suffix);

// Moves a damaged index and its "-wal" and "-shm" files aside, to the same name followed by
// ".damaged-" and the stamp (and "-2", "-3"... when a file of that name exists already).
// Answers the new path of the database file. With `expected`, only that file is moved: when the
// name holds another file (or none) just before the rename, nothing is moved and the answer is
// empty.
Result<std::optional<std::filesystem::path>> move_damaged_index(const std::filesystem::path& path,
                                                                std::string_view stamp,
                                                                std::optional<FileIdentity> expected = std::nullopt,
                                                                std::string_view failure_context =
                                                                    "Could not move the damaged index aside");

template <typename Body>
auto Index::with_connection(std::string_view step, Body&& body)
    -> Result<typename std::invoke_result_t<Body, sqlite::Connection&>::value_type> {
    stop_if_broken();
    auto held = connection_.lock();
    const BreaksOnUnwind breaks(broken_);
    if (!held->has_value()) {
        auto opened = open(path_);
        if (!opened) return fail(std::move(opened.error()));
        held->emplace(std::move(opened->connection));
        identity_ = opened->identity;
        writer_open_.store(true, std::memory_order_release);
    }
    auto outcome = body(**held);
    return worded(step, std::move(outcome));
}

template <typename Body>
auto Index::with_writer(std::string_view step, Body&& body)
    -> Result<typename std::invoke_result_t<Body, sqlite::Connection&>::value_type> {
    using Value = typename std::invoke_result_t<Body, sqlite::Connection&>::value_type;
    for (;;) {
        bool busy = false;
        auto outcome = with_connection(step, [&](sqlite::Connection& connection) -> sqlite::Outcome<Value> {
            auto transaction = sqlite::Transaction::begin_immediate(connection);
            if (!transaction) {
                busy = transaction.error().primary_code() == sqlite::kBusy;
                return std::unexpected(std::move(transaction.error()));
            }
            auto result = body(connection);
            if (!result) return result;  // rolled back as the transaction goes
            if (auto committed = transaction->commit(); !committed) return std::unexpected(std::move(committed.error()));
            return result;
        });
        if (outcome || !busy || !keep_waiting_on_this_thread()) return outcome;
        // The index lock is free here: a pause lets this window's other threads take their turn.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

template <typename Body>
auto Index::with_reader(std::string_view step, Body&& body)
    -> Result<typename std::invoke_result_t<Body, sqlite::Connection&>::value_type> {
    stop_if_broken();
    if (!writer_open_.load(std::memory_order_acquire)) {
        if (auto opened = open_writer(); !opened) return fail(std::move(opened.error()));
    }
    const ReaderClaim claim = claim_reader();
    auto held = readers_[claim.slot].connection.lock();
    const BreaksOnUnwind breaks(broken_);
    if (!held->has_value()) {
        auto opened = open_reader(path_, identity_);
        if (!opened) return fail(std::move(opened.error()));
        held->emplace(std::move(*opened));
    }
    auto outcome = body(**held);
    return worded(step, std::move(outcome));
}

}  // namespace tamrel
