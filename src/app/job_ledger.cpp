/*
 * Keeps, from the page's answered calls and from job events, the open library and the latest scan
 * and write, for snapshot to report. note_answer reads only successful answers to calls that open,
 * reopen or remove a library or that start a scan, write or restore. note_event keeps the latest
 * progress or done payload for each job kind. Both go through job_for, which holds one job per
 * kind and drops ids older than it, and all state changes under one mutex.
 */
#include "app/job_ledger.hpp"

#include "platform/json_reader.hpp"

namespace tamrel {

namespace {

// Accepts any non-negative integer however the reader stored it; negatives, floats and other types
// give no id.
std::optional<std::uint64_t> job_id_of(const Json& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::uint64_t>();
    return std::nullopt;
}

// Returns a shared null for a missing key or a non-object, so callers can compare or copy the
// result without checks.
const Json& member(const Json& object, const char* key) {
    static const Json none;
    if (!object.is_object()) return none;
    const auto found = object.find(key);
    return found == object.end() ? none : *found;
}

}  // namespace

// With job 5 held: id 4 gives null and is dropped, 5 returns the held job, and 7 replaces it with
// an empty job 7.
JobLedger::Job* JobLedger::job_for(std::optional<Job>& slot, std::uint64_t id) {
    if (slot && slot->id > id) return nullptr;
    if (!slot || slot->id < id) slot = Job{id, Json(), Json(), Json()};
    return &*slot;
}

void JobLedger::note_answer(std::string_view call_text, const Response& response) {
    if (!response.resolved) return;
    // The page's own calls name their command first: the many that start nothing (some carry
    // long lists of ids) are passed over without being read a second time.
    constexpr std::string_view kLead = R"({"command":")";
    if (call_text.starts_with(kLead)) {
        // The name runs up to the next quote; a backslash means it may be escaped, so such a call
        // falls through to the full parse instead of being judged by its raw bytes.
        const auto name = call_text.substr(kLead.size(), call_text.find('"', kLead.size()) - kLead.size());
        const bool plain = name.find('\\') == std::string_view::npos;
        if (plain && !name.ends_with("_library") && name != "start_scan" && name != "write_metadata" &&
            name != "restore_original")
            return;
    }
    const auto call = read_page_json(call_text);
    if (!call) return;
    const Json& command = member(*call, "command");
    if (!command.is_string()) return;
    const std::string& name = command.get_ref<const std::string&>();
    const Json& args = member(*call, "args");

    // Only the few answers that start something are read again; a photo list can be large.
    const bool opens = name == "open_library" || name == "reopen_library";
    const bool scans = name == "start_scan";
    const bool writes = name == "write_metadata" || name == "restore_original";
    const bool removes = name == "remove_library";
    if (!opens && !scans && !writes && !removes) return;
    const auto answer = read_page_json(response.json_text);
    if (!answer) return;

    std::lock_guard lock(mutex_);
    if (opens && answer->is_object()) {
        // The page shows another library from now on, without the write it followed before.
        library_ = *answer;
        write_.reset();
    } else if (removes) {
        // The library is forgotten only when the removed id equals the shown library's id;
        // removing any other library leaves it in place.
        if (!library_.is_null() && member(library_, "id") == member(args, "libraryId")) library_ = Json();
    } else if (const auto id = job_id_of(*answer)) {
        if (scans) {
            if (Job* job = job_for(scan_, *id)) job->start = Json{{"libraryId", member(args, "libraryId")}};
        } else if (Job* job = job_for(write_, *id)) {
            job->start = Json{{"kind", name == "write_metadata" ? "write" : "restore"},
                              {"photoIds", member(args, "photoIds")}};
        }
    }
}

void JobLedger::note_event(std::string_view event, const Json& payload) {
    const bool scan = event.starts_with("scan:");
    if (!scan && !event.starts_with("write:")) return;
    const bool progress = event.ends_with(":progress");
    if (!progress && !event.ends_with(":done")) return;
    const auto id = job_id_of(member(payload, "jobId"));
    if (!id) return;

    std::lock_guard lock(mutex_);
    Job* job = job_for(scan ? scan_ : write_, *id);
    // A job first seen through an event keeps a null start, which snapshot reports as null for its
    // start keys.
    if (!job) return;
    (progress ? job->progress : job->report) = payload;
}

Json JobLedger::snapshot() const {
    std::lock_guard lock(mutex_);
    Json out = Json::object();
    out["library"] = library_;
    const auto describe = [](const std::optional<Job>& job, std::initializer_list<const char*> start_keys) {
        if (!job) return Json();
        Json entry = Json::object();
        entry["jobId"] = job->id;
        for (const char* key : start_keys) entry[key] = member(job->start, key);
        entry["progress"] = job->progress;
        entry["report"] = job->report;
        return entry;
    };
    out["scan"] = describe(scan_, {"libraryId"});
    out["write"] = describe(write_, {"kind", "photoIds"});
    return out;
}

}  // namespace tamrel
