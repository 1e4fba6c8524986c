// The write and restore jobs: a command checks the request, registers the job in the write slot
// and starts the thread "tamrel-write", which handles the photos one by one in the request's order
// and reports through "write:progress" and, once at the end, "write:done".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/app_handle.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "catalogue/library.hpp"
#include "writing/metadata_edit.hpp"
#include "catalogue/photo_file.hpp"
#include "scanning/scan.hpp"
#include "writing/writing.hpp"

namespace tamrel {

class SharedExifTool;

// One photo of a job.
struct Target {
    std::string relative_path;  // below the library folder, "/"-separated, as the index keeps it
    std::filesystem::path absolute_path;
    std::filesystem::path root;
    PhotoId photo_id = 0;
    friend bool operator==(const Target&, const Target&) = default;
};

struct WriteProgress {
    JobId job_id = 0;
    std::uint64_t done = 0;  // photos handled before the current one
    std::uint64_t total = 0;
    std::string current;  // the relative path of the photo about to be handled

    // {"jobId", "done", "total", "current"}
    Json to_json() const;
    friend bool operator==(const WriteProgress&, const WriteProgress&) = default;
};

struct WriteFailure {
    PhotoId photo_id = 0;
    std::string path;
    Lead lead = Lead::CouldNotWrite;
    std::string detail;

    // {"photoId", "path", "lead" (its text), "detail"}
    Json to_json() const;
    friend bool operator==(const WriteFailure&, const WriteFailure&) = default;
};

// A line ExifTool printed on its error stream for a photo it wrote or left unchanged.
struct WriteWarning {
    PhotoId photo_id = 0;
    std::string path;
    std::string message;

    // {"photoId", "path", "message"}
    Json to_json() const;
    friend bool operator==(const WriteWarning&, const WriteWarning&) = default;
};

struct WriteReport {
    JobId job_id = 0;
    bool cancelled = false;
    std::optional<std::string> stopped_by;
    std::vector<PhotoId> written;
    std::vector<PhotoId> unchanged;
    std::vector<WriteFailure> failures;
    std::vector<WriteWarning> warnings;
    std::optional<std::string> cleanup_problem;

    // {"jobId", "cancelled", "stoppedBy", "written", "unchanged", "failures", "warnings", "cleanupProblem"}
    Json to_json() const;
    friend bool operator==(const WriteReport&, const WriteReport&) = default;
};

using WriteEvent = std::variant<WriteProgress, WriteReport>;
using WriteSink = std::function<void(const WriteEvent&)>;

// "write:progress" or "write:done", and the payload.
std::string_view write_event_name(const WriteEvent& event);
Json write_event_payload(const WriteEvent& event);

// What a job asks of the catalogue. The application's goes to the shared library state; tests
// give the job their own.
class WriteCatalogue {
public:
    virtual ~WriteCatalogue() = default;
    // Reads a written photo again, through its checked (held) folder, and stores what was read (or
    // why it could not be read) as the photo's reading; an error means the index could not be
    // written.
    // Answers the reading read back, or none when the photo could not be read (its scan error is
    // then stored).
    virtual Result<std::optional<PhotoReading>> read_and_store(PhotoId photo, const std::filesystem::path& absolute_path,
                                                               const CheckedPhotoFile& file) = 0;
    virtual Result<void> store_write_error(PhotoId photo, const std::optional<std::string>& error) = 0;
    // The reading the index holds for a photo, with the file facts it was read at, or none (then
    // the photo is read afresh before its write).
    virtual std::optional<writing::KnownReading> known_reading(PhotoId) { return std::nullopt; }
    // The version of the thumbnail the index holds as made for a photo, or none. A write changes
    // what a photo file says, never its picture: a thumbnail made before a write stays good,
    // although the file changed under it (which makes a look at the photo during the write ask
    // for a new one).
    virtual std::optional<ThumbnailVersion> made_thumbnail(PhotoId) { return std::nullopt; }
    // Counts that thumbnail as made again after the written photo was read back.
    virtual Result<void> keep_thumbnail(PhotoId, ThumbnailVersion) { return {}; }
    // Releases the job's slot; never fails.
    virtual void finish_write(const WriteJob& job) = 0;
    // Notes that the photo's row must be read again once the index is free (its file was changed,
    // `written` when as asked, but the job stopped waiting to store that); an error means the note
    // could not be kept.
    virtual Result<void> read_again_later(PhotoId, bool /*written*/) {
        return fail(AppError{ErrorKind::Internal, "This catalogue keeps no photos to read again", std::nullopt});
    }
};

// Handles the photos noted to be read again (see catalogue/read_again.hpp) on a thread of its own,
// waiting for the index as long as another window holds it and the run is not ending; one such
// thread at a time. Nothing is started while nothing is noted.
void catch_up_read_again(std::shared_ptr<Libraries> libraries);

// What is done with a photo that was put back under its name after an unfinished write (see
// writing::when_photo_put_back): its row, found by the library's folder and the photo's path, is
// listed again and read again once the index is free.
std::function<void(const std::filesystem::path& root, const std::string& relative)> put_back_noter(
    std::shared_ptr<Libraries> libraries);

// The catalogue of the shared library state and the shared ExifTool.
std::shared_ptr<WriteCatalogue> library_write_catalogue(std::shared_ptr<Libraries> libraries,
                                                        std::shared_ptr<SharedExifTool> exiftool);

struct WriteSettings {
    std::chrono::nanoseconds progress_interval = std::chrono::milliseconds(250);
    MonotonicClock clock = [] { return std::chrono::steady_clock::now(); };
};

// One photo's action: a checked file in, its outcome out; an error stops the job.
using PhotoAction = std::function<Result<WriteResult>(const CheckedPhotoFile&)>;

// The photos in order, with the cancellation point and progress before each one. A stopping
// error ends it at once and leaves the report as it stands.
Result<void> run_targets(WriteCatalogue& catalogue, const WriteJob& job, std::span<const Target> targets,
                         const WriteSettings& settings, const WriteSink& sink, const PhotoAction& action,
                         WriteReport& report);

// The whole job, ending in exactly one "write:done" after the job was released; also when it was
// stopped by an error or by a fatal error, whose message is then its stoppedBy. Only a failure to
// send the report itself escapes.
void run_write(WriteCatalogue& catalogue, SharedExifTool& exiftool, const WriteJob& job,
               std::span<const Target> targets, std::span<const Change> changes, const WriteSettings& settings,
               const WriteSink& sink);
// As `run_write` with `action` as the per-photo work on the change list with paths (tests give
// their own; the application's writes through ExifTool).
using WriteAction = std::function<Result<WriteResult>(const CheckedPhotoFile&, std::span<const PathChange>)>;
void run_write_with(WriteCatalogue& catalogue, const WriteJob& job, std::span<const Target> targets,
                    std::span<const Change> changes, const WriteSettings& settings, const WriteSink& sink,
                    const WriteAction& action);
void run_restore(WriteCatalogue& catalogue, const WriteJob& job, std::span<const Target> targets,
                 const WriteSettings& settings, const WriteSink& sink);

// A sink that broadcasts through the shell; an event it cannot send is a fatal error.
WriteSink app_write_sink(AppHandle& app);

// The photos of a request, in its order, and their library. `word` ("write" or "restore") only
// fills the messages.
Result<std::pair<LibraryId, std::vector<Target>>> targets_of(Libraries& libraries, std::span<const PhotoId> ids,
                                                             std::string_view word);

// The commands: check the request, register the job, start the thread and answer the job id.
Result<JobId> write_metadata(AppHandle& app, std::shared_ptr<Libraries> libraries,
                             std::shared_ptr<SharedExifTool> exiftool, std::span<const PhotoId> ids,
                             MetadataEdit edit);
Result<JobId> restore_original(AppHandle& app, std::shared_ptr<Libraries> libraries,
                               std::shared_ptr<SharedExifTool> exiftool, std::span<const PhotoId> ids);

}  // namespace tamrel
