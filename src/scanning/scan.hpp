// The scan job: walks a library's folder, merges what it found into the index, reads new and
// changed photos through ExifTool in batches, makes the missing thumbnails with parallel workers,
// and reports through "scan:progress" and "scan:done".
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/app_handle.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "catalogue/index.hpp"
#include "scanning/job_thread.hpp"
#include "catalogue/library.hpp"

namespace tamrel {

enum class ScanStage { FindingPhotos, ReadingMetadata, MakingThumbnails };

std::string_view scan_stage_name(ScanStage stage);

// The one record the scan thread keeps up to date; every progress event is a copy of it.
struct ScanProgress {
    JobId job_id = 0;
    ScanStage stage = ScanStage::FindingPhotos;
    std::uint64_t found = 0;
    std::uint64_t to_read = 0;
    // Of to_read: photos read again only because their last read failed. Only the report carries it.
    std::uint64_t retried = 0;
    std::uint64_t metadata_read = 0;  // attempted, failed ones included
    std::uint64_t failed = 0;
    std::uint64_t thumbnails_to_make = 0;
    std::uint64_t thumbnails_done = 0;  // attempted, failed ones included
    std::uint64_t thumbnails_failed = 0;

    Json to_json() const;
    friend bool operator==(const ScanProgress&, const ScanProgress&) = default;
};

// A photo whose metadata or thumbnail could not be made; the path is relative to the library.
struct ScanFailure {
    PhotoId photo_id = 0;
    std::string path;
    std::string detail;

    Json to_json() const;
    friend bool operator==(const ScanFailure&, const ScanFailure&) = default;
};

// A folder the walk could not list, or an entry in it that it could not examine; the path is the
// folder's ("" for the library folder) and the detail names the entry.
struct UnreadableFolder {
    std::string path;
    std::string detail;

    Json to_json() const;
    friend bool operator==(const UnreadableFolder&, const UnreadableFolder&) = default;
};

struct ScanReport {
    ScanProgress counts;  // its stage is not part of the report
    bool cancelled = false;
    std::optional<std::string> stopped_by;
    std::vector<ScanFailure> failures;
    std::vector<ScanFailure> thumbnail_failures;
    std::vector<UnreadableFolder> unreadable_folders;

    Json to_json() const;
};

using ScanEvent = std::variant<ScanProgress, ScanReport>;
// Where the scan thread hands its events; the application's sink broadcasts them to the window.
using ScanSink = std::function<void(const ScanEvent&)>;

// The event's name ("scan:progress" or "scan:done") and its payload.
std::string_view scan_event_name(const ScanEvent& event);
Json scan_event_payload(const ScanEvent& event);

// The progress record with the sink: events go out at most once per interval, besides the ones
// sent regardless of time (the stage starts).
class ProgressReporter {
public:
    ProgressReporter(JobId job_id, ScanSink sink, std::chrono::nanoseconds interval, MonotonicClock clock);

    ScanProgress record;

    // Emits a copy of the record when at least the interval has passed since the last event.
    void maybe_emit();
    // Emits a copy of the record whatever the time.
    void emit_now();

private:
    ScanSink sink_;
    Throttle throttle_;
};

// Whether the text after the name's last "." equals one of the extensions, ignoring ASCII case.
bool has_extension(std::string_view name, std::span<const std::string_view> extensions);

// Folders that are bundles of another application's data; the walk does not enter them.
inline constexpr std::string_view kPackageExtensions[] = {
    "app", "bundle", "framework", "photoslibrary", "photolibrary", "migratedphotolibrary", "aplibrary", "lrdata",
};
inline constexpr std::string_view kPhotoExtensions[] = {"jpg", "jpeg", "jpe", "heic", "heif", "png", "tif", "tiff"};

// The photo file's thumbnail as JPEG bytes, or why it could not be made.
using ThumbnailMaker = std::function<Result<std::string>(const std::filesystem::path& photo)>;

// Fixed for one scan; start_scan makes them.
struct ScanSettings {
    std::size_t batch_size = 50;  // photos per ExifTool exchange
    std::size_t worker_count = 1;  // thumbnail workers at most
    ThumbnailMaker make_thumbnail;
    std::chrono::nanoseconds progress_interval = std::chrono::milliseconds(250);
    // Folders that hold Tamrel's own files (the index, the thumbnails); the walk never enters them.
    std::vector<std::filesystem::path> own_folders;
    MonotonicClock clock = [] { return std::chrono::steady_clock::now(); };
};

// What a scan asks of the catalogue: the index, the thumbnail files, reading photos through
// ExifTool and releasing the job. The application's goes to the shared library state; tests give
// the scan their own.
class ScanCatalogue {
public:
    virtual ~ScanCatalogue() = default;
    // A merge that fails may leave the part of it that was stored (the next merge completes it);
    // the thumbnails of the rows it deleted are then the catalogue's to remove.
    virtual Result<MergedWalk> merge_walk(LibraryId library, const ScanWalk& walk, std::int64_t now) = 0;
    // Reads the photos and stores what was read; one entry per photo, in order: nothing, or why
    // that photo could not be read. An error of the whole call means the index could not be written.
    // `cancelled` is asked between the one-photo reads that follow a failed batch, so that a cancel
    // waits for one photo's deadline at most; a photo it leaves unread is no failure.
    virtual Result<std::vector<std::optional<AppError>>> read_and_store(
        std::span<const std::pair<PhotoId, std::filesystem::path>> photos, const std::function<bool()>& cancelled) = 0;
    virtual Result<std::vector<ThumbnailToMake>> thumbnails_to_make(LibraryId library) = 0;
    virtual Result<void> store_thumbnail_file(LibraryId library, PhotoId photo, ThumbnailVersion version,
                                              const std::string& jpeg) = 0;
    virtual Result<void> remove_thumbnail_file(LibraryId library, PhotoId photo, ThumbnailVersion version) = 0;
    virtual Result<void> update_thumbnail(PhotoId photo, std::optional<ThumbnailVersion> version,
                                          const std::optional<std::string>& error) = 0;
    virtual Result<void> store_scan_finished(LibraryId library, std::int64_t now) = 0;
    // Releases the job's slot in the library state; never fails.
    virtual void finish_scan(const ScanJob& job) = 0;
};

// What the walk found, ready for the merge, and what it could not read.
struct Walk {
    // folders (visiting order, "" first), photos (walk order), and the relative paths of the
    // folders and entries it could not examine, whose rows the merge keeps.
    ScanWalk merge;
    std::vector<UnreadableFolder> unreadable;
    // The library folder itself could not be listed (unplugged drive, share offline): the
    // walk knows nothing, and a merge would take every photo for missing.
    std::optional<std::string> root_unreadable;
};

// Walks the library folder depth first, in byte order of names, without following links or
// entering hidden folders and packages; reports each found photo to the progress record. It never
// enters the `own_folders` (Tamrel's data folder), wherever they lie below the library folder and
// by whatever name: a folder is told by its device and inode.
Walk walk(const std::filesystem::path& root, ProgressReporter& progress,
          std::span<const std::filesystem::path> own_folders = {});

struct Finished {
    bool cancelled = false;
};

// Stage 3: makes the thumbnails on up to `settings.worker_count` workers and stores each result
// on the calling thread. Returns after every worker has ended; a worker's fatal error is raised
// here then.
Result<Finished> make_thumbnails(std::span<const ThumbnailToMake> items, const ScanSettings& settings,
                                 const ScanJob& job, ScanCatalogue& catalogue, ProgressReporter& progress,
                                 std::vector<ScanFailure>& thumbnail_failures);

// The whole scan, ending in exactly one "scan:done" after the job was released; also when it was
// stopped by an error or by a fatal error, whose message is then its stoppedBy. Only a failure to
// send the report itself escapes.
void run_scan(ScanCatalogue& catalogue, const ScanJob& job, const ScanSettings& settings, const ScanSink& sink);

// A sink that broadcasts through the shell; an event it cannot send is a fatal error.
ScanSink app_scan_sink(AppHandle& app);

// The settings of a real scan: 50 per batch, the available cores, the given maker, 250 ms.
Result<ScanSettings> default_scan_settings(ThumbnailMaker maker);

// Registers the scan, starts the thread "tamrel-scan" and answers the job id at once.
Result<JobId> start_scan(AppHandle& app, Libraries& libraries, std::shared_ptr<ScanCatalogue> catalogue,
                         LibraryId library_id, Result<ScanSettings> settings);

}  // namespace tamrel
