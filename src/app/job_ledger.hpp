// What the run has told the page of its library and jobs, kept so that a page loaded anew (its web
// process ended and the shell loaded the interface again) can show the library it had open and
// follow the scan and the write that go on, or read the ends it missed while no page was there.
// Thread-safe: answers come from the command threads, events from the job threads.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "app/commands.hpp"
#include "platform/json.hpp"

namespace tamrel {

class JobLedger {
public:
    // A call as the page sent it (its JSON text) and the answer it got.
    void note_answer(std::string_view call_text, const Response& response);
    // A job event as it was sent to the page.
    void note_event(std::string_view event, const Json& payload);

    // {"library": the library the page last opened or null,
    //  "scan": {"jobId", "libraryId", "progress", "report"} or null,
    //  "write": {"jobId", "kind": "write" | "restore", "photoIds", "progress", "report"} or null}
    // with the latest scan and the latest write since that library was opened; progress and report
    // are the latest event's payload or null, and a job seen only through its events has null for
    // what its start told.
    Json snapshot() const;

private:
    struct Job {
        std::uint64_t id = 0;
        Json start;  // what the start told: the library, or the kind and the photos
        Json progress;
        Json report;
    };

    // The job with this id in `slot`: a later id replaces the one kept, an earlier one is stale.
    static Job* job_for(std::optional<Job>& slot, std::uint64_t id);

    mutable std::mutex mutex_;
    Json library_;
    std::optional<Job> scan_;
    std::optional<Job> write_;
};

}  // namespace tamrel
