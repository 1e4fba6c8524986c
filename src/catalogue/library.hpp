// The shared library state: the index, the thumbnail store, and behind the library state lock the
// one open library with its running jobs and the job counter.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/fatal.hpp"
#include "catalogue/index.hpp"
#include "platform/json.hpp"
#include "exiftool/metadata.hpp"
#include "catalogue/thumbnail_store.hpp"

namespace tamrel {

using LibraryId = std::int64_t;
using PhotoId = std::int64_t;
using JobId = std::uint64_t;

// One flag shared by a job's slot and its thread; set by a cancel or by opening a library.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// A registered scan: the slot keeps one copy and the scan thread another, sharing the flag.
struct ScanJob {
    std::filesystem::path root;
    CancelFlag cancel;
    LibraryId library_id = 0;
    JobId job_id = 0;

    bool cancelled() const { return cancel->load(std::memory_order_seq_cst); }
};

// A registered write or restore: its flag and its id.
struct WriteJob {
    CancelFlag cancel;
    JobId job_id = 0;

    bool cancelled() const { return cancel->load(std::memory_order_seq_cst); }
};

struct OpenLibrary {
    std::filesystem::path root;  // exactly as given when opened; no canonical form
    LibraryId library_id = 0;
    std::optional<ScanJob> scan;
    std::optional<WriteJob> write;
};

// Exists only behind the library state lock.
struct Runtime {
    std::optional<OpenLibrary> open;
    JobId last_job_id = 0;
    // Libraries whose removal has passed the open-library check and not yet ended (an id appears
    // once per running removal).
    std::vector<LibraryId> removing;
    // Counts removals that passed the check. An open whose index work overlapped one starts over,
    // so it never ends up with a library whose row a removal deleted meanwhile.
    std::uint64_t removals_begun = 0;
};

// A library as the page sees it.
struct Library {
    LibraryId id = 0;
    std::string root;
    std::uint64_t photo_count = 0;
    std::optional<std::int64_t> last_scan_at;

    static Library from_row(const LibraryRow& row);
    // {"id", "root", "photoCount", "lastScanAt"}
    Json to_json() const;
    friend bool operator==(const Library&, const Library&) = default;
};

// A photo of the open library.
struct OpenPhoto {
    StoredPhoto stored;
    std::filesystem::path root;
    std::filesystem::path absolute_path;
};

// A photo to read: its id and its absolute path.
using PhotoAt = std::pair<PhotoId, std::filesystem::path>;

// One batch read through the shared ExifTool (the lock held for the whole batch): one answer per
// path in the given order, or one error for the whole run.
using BatchRead = std::function<Result<std::vector<Result<Answered>>>(std::span<const std::filesystem::path>)>;

class SharedExifTool;

// The size and time of the file at a path, as `FileFacts::read` gives them.
using FactsRead = std::function<std::expected<FileFacts, FileFactsError>(const std::filesystem::path&)>;

// The batch read through the shared ExifTool.
BatchRead shared_batch_read(SharedExifTool& exiftool);

// Asked before each one-photo read that follows a failed batch (a scan's cancel); true leaves the
// photos not read yet as they were.
using StopAsked = std::function<bool()>;

// One photo's entry of a read that may be stopped: its reading, why it could not be read, or
// nothing when a stop came before its turn (nothing was stored for it).
using ReadEntry = std::optional<Result<PhotoReading>>;

// What an open noted before its index work; see `Libraries::begin_open`.
struct OpenTicket {
    std::uint64_t removals_begun = 0;
};

inline constexpr const char* kLibraryPoisonMessage = "an earlier panic while using the library poisoned its lock";

class Libraries {
public:
    Libraries(std::filesystem::path index_path, std::filesystem::path thumbnails_root)
        : index_(std::move(index_path)), thumbnails_(std::move(thumbnails_root)) {}

    const std::filesystem::path& index_path() const { return index_.path(); }
    const std::filesystem::path& thumbnails_root() const { return thumbnails_.root(); }
    Index& index() { return index_; }
    const ThumbnailStore& thumbnails() const { return thumbnails_; }

    Guarded<Runtime>::Lock lock() { return runtime_.lock(); }

    // Checks the folder, finds or adds its library row, notes the opening and makes it the open
    // library, cancelling the jobs of the library that was open (the same one included).
    Result<Library> open(const std::filesystem::path& root);

    // The library's row as a `Library`, or invalidInput "Library {} is not in the index".
    Result<Library> known(LibraryId library_id);

    // A photo of the open library (one marked missing included).
    Result<OpenPhoto> open_photo(PhotoId photo_id);
    // `open_photo` of each id with one index query, in their order: one entry per id, so that the
    // caller meets each photo's failure at its place.
    Result<std::vector<Result<OpenPhoto>>> open_photos(std::span<const PhotoId> photo_ids);

    // Reads the photos through ExifTool in one batch and stores each reading, then each failure,
    // in the index: one entry per photo in the given order. When the batch fails as a whole (one
    // photo that ExifTool hangs or dies on is enough), its photos are read again one at a time, so
    // that only the photos at fault fail. Fails as a whole only when an index write fails.
    Result<std::vector<Result<PhotoReading>>> read_and_store(SharedExifTool& exiftool, std::span<const PhotoAt> photos);
    // The same with the batch read (and the file facts, for a photo read through another path
    // than its own) supplied by the caller.
    Result<std::vector<Result<PhotoReading>>> read_and_store(const BatchRead& read_batch,
                                                             std::span<const PhotoAt> photos,
                                                             const FactsRead& read_facts = &FileFacts::read);
    // The same, asking `stop` before each one-photo read; the photos a stop leaves unread get no
    // entry and keep their rows as they were.
    Result<std::vector<ReadEntry>> read_and_store(const BatchRead& read_batch, std::span<const PhotoAt> photos,
                                                  const StopAsked& stop,
                                                  const FactsRead& read_facts = &FileFacts::read);

    // The two halves of `open` around its index work. `begin_open` waits until no removal is
    // running and notes the removal count; `finish_open` makes the library open unless a removal
    // began since (then it answers false and the caller does its index work again).
    OpenTicket begin_open();
    bool finish_open(const OpenTicket& ticket, std::filesystem::path root, LibraryId library_id);

    // Makes `root` the open library with empty job slots, cancelling the jobs of the library that
    // was open (the same one included). The caller has done the index work already.
    void make_open(std::filesystem::path root, LibraryId library_id);

    // The open-library check of a removal: refuses the open library, otherwise marks the id as
    // being removed until `end_removal`, so that an open overlapping the removal starts over.
    Result<void> begin_removal(LibraryId library_id);
    void end_removal(LibraryId library_id);

    // The open library's root, or invalidInput "Library {} is not the open library".
    Result<std::filesystem::path> open_root(LibraryId library_id);

    // Registers a job. The id is taken first, so a refused begin still uses one up.
    Result<ScanJob> begin_scan(LibraryId library_id);
    Result<WriteJob> begin_write(LibraryId library_id);

    // Sets the flag of the running job with that id; ids never issued are refused.
    Result<void> cancel_scan(JobId job_id);
    Result<void> cancel_write(JobId job_id);

    // Empties the slot when it still holds this job (compared by id); never fails.
    void finish_scan(const ScanJob& job);
    void finish_write(const WriteJob& job);

private:
    Index index_;
    ThumbnailStore thumbnails_;
    Guarded<Runtime> runtime_{exclusive_lock, kLibraryPoisonMessage};
    // Signalled when a removal ends; waited on with the library state lock.
    std::condition_variable removal_ended_;
};

// invalidInput "Folder path holds a NUL byte: " and the quoted path when the text holds one. The
// system calls would see the path cut short at the NUL.
Result<void> refuse_nul(std::string_view path);

// A path below the library folder made absolute: the folder's path, a "/" unless it ends in one,
// and the "/"-separated relative path, as `std::filesystem::path::operator/` would join them but
// without splitting either into components. An empty relative path names the folder itself.
std::string under_root(std::string_view root, std::string_view relative);

}  // namespace tamrel
