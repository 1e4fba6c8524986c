/*
 * Turns the scan's progress record, its final report and their failure lists into the JSON
 * payloads of the window's "scan:progress" and "scan:done" events, and paces progress events by a
 * monotonic clock. ProgressReporter owns the one ScanProgress record; each event it sends is a
 * copy wrapped in a ScanEvent, which scan_event_name and scan_event_payload turn into a name and a
 * body. has_extension is the shared test of a file name against the extension lists.
 */
#include "scan.hpp"

namespace tamrel {

std::string_view scan_stage_name(ScanStage stage) {
    switch (stage) {
        case ScanStage::FindingPhotos: return "findingPhotos";
        case ScanStage::ReadingMetadata: return "readingMetadata";
        case ScanStage::MakingThumbnails: return "makingThumbnails";
    }
    // Reached only for a value outside the three enumerators, such as one made by a cast; it falls
    // back to the first stage's name.
    return "findingPhotos";
}

Json ScanProgress::to_json() const {
    Json value = Json::object();
    value["jobId"] = job_id;
    value["stage"] = scan_stage_name(stage);
    value["found"] = found;
    value["toRead"] = to_read;
    value["metadataRead"] = metadata_read;
    value["failed"] = failed;
    value["thumbnailsToMake"] = thumbnails_to_make;
    value["thumbnailsDone"] = thumbnails_done;
    value["thumbnailsFailed"] = thumbnails_failed;
    return value;
}

Json ScanFailure::to_json() const {
    Json value = Json::object();
    value["photoId"] = photo_id;
    value["path"] = path;
    value["detail"] = detail;
    return value;
}

Json UnreadableFolder::to_json() const {
    Json value = Json::object();
    value["path"] = path;
    value["detail"] = detail;
    return value;
}

namespace {
template <typename T>
Json json_list(const std::vector<T>& items) {
    Json list = Json::array();
    for (const auto& item : items) list.push_back(item.to_json());
    return list;
}
}  // namespace

// The counts are written flat beside the other fields, like ScanProgress::to_json but without
// "stage"; a missing stopped_by becomes JSON null, not an absent key.
Json ScanReport::to_json() const {
    Json value = Json::object();
    value["jobId"] = counts.job_id;
    value["found"] = counts.found;
    value["toRead"] = counts.to_read;
    value["metadataRead"] = counts.metadata_read;
    value["failed"] = counts.failed;
    value["thumbnailsToMake"] = counts.thumbnails_to_make;
    value["thumbnailsDone"] = counts.thumbnails_done;
    value["thumbnailsFailed"] = counts.thumbnails_failed;
    value["cancelled"] = cancelled;
    value["stoppedBy"] = stopped_by ? Json(*stopped_by) : Json(nullptr);
    value["failures"] = json_list(failures);
    value["thumbnailFailures"] = json_list(thumbnail_failures);
    value["unreadableFolders"] = json_list(unreadable_folders);
    return value;
}

std::string_view scan_event_name(const ScanEvent& event) {
    // The variant has two alternatives, so anything that is not progress is the report.
    return std::holds_alternative<ScanProgress>(event) ? "scan:progress" : "scan:done";
}

Json scan_event_payload(const ScanEvent& event) {
    return std::visit([](const auto& payload) { return payload.to_json(); }, event);
}

// last_ reads clock_ in the initializer list, which works because clock_ is declared before last_;
// the interval therefore starts at construction, and a maybe_emit right away sends nothing.
ProgressReporter::ProgressReporter(JobId job_id, ScanSink sink, std::chrono::nanoseconds interval,
                                   MonotonicClock clock)
    : sink_(std::move(sink)), interval_(interval), clock_(std::move(clock)), last_(clock_()) {
    record.job_id = job_id;
}

void ProgressReporter::maybe_emit() {
    const auto now = clock_();
    // The interval is measured from the last event sent: with 100 ms and the last one at t=0, a
    // call at 99 ms returns, while one at 100 ms emits and moves the window to 100 ms.
    if (now - last_ < interval_) return;
    sink_(ScanEvent(record));
    last_ = now;
}

void ProgressReporter::emit_now() {
    const auto now = clock_();
    // Restarts the interval too, so a following maybe_emit waits a full interval after this event.
    sink_(ScanEvent(record));
    last_ = now;
}

namespace {
// ASCII letters only; bytes of multi-byte UTF-8 pass unchanged, so other letters must match
// exactly.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool has_extension(std::string_view name, std::span<const std::string_view> extensions) {
    // Only the text after the last dot counts: "a.tar.JPG" tests "JPG" and matches "jpg", ".jpg"
    // tests "jpg", and "a." has an empty extension and fails.
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    const auto extension = name.substr(dot + 1);
    if (extension.empty()) return false;
    for (const auto candidate : extensions) {
        if (candidate.size() != extension.size()) continue;
        bool equal = true;
        for (std::size_t i = 0; i < extension.size() && equal; ++i)
            equal = ascii_lower(extension[i]) == ascii_lower(candidate[i]);
        if (equal) return true;
    }
    return false;
}

}  // namespace tamrel
