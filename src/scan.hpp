// The scan job: walks a library's folder, merges what it found into the index, reads new and
// changed photos through ExifTool in batches, makes the missing thumbnails with parallel workers,
// and reports through "scan:progress" and "scan:done".
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "error.hpp"
#include "json.hpp"
#include "library.hpp"

namespace tamrel {

enum class ScanStage { FindingPhotos, ReadingMetadata, MakingThumbnails };

std::string_view scan_stage_name(ScanStage stage);

// The one record the scan thread keeps up to date; every progress event is a copy of it.
struct ScanProgress {
    JobId job_id = 0;
    ScanStage stage = ScanStage::FindingPhotos;
    std::uint64_t found = 0;
    std::uint64_t to_read = 0;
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

// A monotonic clock reading; tests give the scan a clock of their own.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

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
    std::chrono::nanoseconds interval_;
    MonotonicClock clock_;
    std::chrono::steady_clock::time_point last_;
};

// Whether the text after the name's last "." equals one of the extensions, ignoring ASCII case.
bool has_extension(std::string_view name, std::span<const std::string_view> extensions);

// Folders that are bundles of another application's data; the walk does not enter them.
inline constexpr std::string_view kPackageExtensions[] = {
    "app", "bundle", "framework", "photoslibrary", "photolibrary", "migratedphotolibrary", "aplibrary", "lrdata",
};
inline constexpr std::string_view kPhotoExtensions[] = {"jpg", "jpeg", "jpe", "heic", "heif", "png", "tif", "tiff"};

}  // namespace tamrel
