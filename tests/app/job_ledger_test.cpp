/*
 * Tests `JobLedger`, which follows raw call texts with their responses, and job events, to keep
 * the open library, the latest scan and the latest write or restore. `snapshot` returns these
 * three as JSON, with null for whatever is not known. Events may arrive before the answer that
 * names their job, and answers and events may come from several threads at once.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/job_ledger.hpp"

namespace tamrel {
namespace {

// Serialises a call the way the page sends it, with the command and its arguments.
std::string call(const std::string& command, const Json& args) {
    return to_json_text(Json{{"command", command}, {"args", args}});
}

// The library object an open or reopen answers with; the ledger stores it as given.
const Json kLibrary = Json::parse(R"({"id":3,"root":"/photos","photoCount":2,"lastScanAt":null})");

// What a page loaded anew learns after a run of calls and events, step by step.
TEST(JobLedger, KeepsTheOpenLibraryAndTheLatestScanAndWrite) {
    JobLedger ledger;
    EXPECT_EQ(ledger.snapshot(), Json::parse(R"({"library":null,"scan":null,"write":null})"));

    // A resolved open records the returned library.
    ledger.note_answer(call("open_library", {{"root", "/photos"}}), Response::resolve(to_json_text(kLibrary)));
    // A call is read whatever the order of its keys.
    ledger.note_answer(R"({"args":{"libraryId":3},"command":"start_scan"})", Response::resolve("7"));
    // Only the latest progress event is kept, so `found: 2` replaces `found: 1`.
    ledger.note_event("scan:progress", Json{{"jobId", 7}, {"found", 1}});
    ledger.note_event("scan:progress", Json{{"jobId", 7}, {"found", 2}});
    // The write's first event comes before its start is answered.
    ledger.note_event("write:progress", Json{{"jobId", 8}, {"done", 0}});
    ledger.note_answer(call("write_metadata", {{"photoIds", {5, 6}}, {"edit", Json::object()}}), Response::resolve("8"));
    ledger.note_event("scan:done", Json{{"jobId", 7}, {"cancelled", false}});

    EXPECT_EQ(ledger.snapshot(), Json::parse(R"({
        "library": {"id":3,"root":"/photos","photoCount":2,"lastScanAt":null},
        "scan": {"jobId":7,"libraryId":3,"progress":{"jobId":7,"found":2},"report":{"jobId":7,"cancelled":false}},
        "write": {"jobId":8,"kind":"write","photoIds":[5,6],"progress":{"jobId":8,"done":0},"report":null}})"));

    // A restore replaces the write; an event of the older write no longer counts.
    ledger.note_answer(call("restore_original", {{"photoIds", {6}}}), Response::resolve("9"));
    ledger.note_event("write:done", Json{{"jobId", 8}});
    EXPECT_EQ(ledger.snapshot()["write"],
              Json::parse(R"({"jobId":9,"kind":"restore","photoIds":[6],"progress":null,"report":null})"));

    // Another library: its own scan, and no write of the library before.
    const Json other = Json::parse(R"({"id":4,"root":"/more","photoCount":0,"lastScanAt":null})");
    // Reopening another library keeps the new scan but drops the write of the previous library.
    ledger.note_answer(call("reopen_library", {{"libraryId", 4}}), Response::resolve(to_json_text(other)));
    ledger.note_answer(call("start_scan", {{"libraryId", 4}}), Response::resolve("10"));
    EXPECT_EQ(ledger.snapshot(), Json::parse(R"({
        "library": {"id":4,"root":"/more","photoCount":0,"lastScanAt":null},
        "scan": {"jobId":10,"libraryId":4,"progress":null,"report":null},
        "write": null})"));

    // Removing another library leaves the open one; removing the open one forgets it.
    ledger.note_answer(call("remove_library", {{"libraryId", 3}}), Response::resolve("null"));
    EXPECT_EQ(ledger.snapshot()["library"]["id"], 4);
    ledger.note_answer(call("remove_library", {{"libraryId", 4}}), Response::resolve("null"));
    EXPECT_TRUE(ledger.snapshot()["library"].is_null());
}

TEST(JobLedger, LeavesOutWhatStartedNothing) {
    struct Case {
        const char* name;
        std::string call_text;
        Response response;
    };
    // Nothing is recorded for a rejection, another command, unparsable call text, an answer that
    // is not a non-negative integer, or a `command` key nested inside `args`.
    const std::vector<Case> cases = {
        {"a refused start", call("start_scan", {{"libraryId", 3}}), Response::reject(Json("Library 3 is being scanned"))},
        {"a refused open", call("open_library", {{"root", "/x"}}), Response::reject(Json("no"))},
        {"another command", call("list_libraries", Json::object()), Response::resolve(to_json_text(Json::array({kLibrary})))},
        {"text that is no call", "{", Response::resolve("7")},
        {"an answer that is no job id", call("start_scan", {{"libraryId", 3}}), Response::resolve("\"7\"")},
        {"a negative job id", call("write_metadata", {{"photoIds", {1}}}), Response::resolve("-1")},
        {"a call that starts nothing, with the key of a start among its arguments",
         to_json_text(Json{{"command", "get_selection"}, {"args", {{"command", "start_scan"}}}}), Response::resolve("7")},
    };
    for (const auto& c : cases) {
        JobLedger ledger;
        ledger.note_answer(c.call_text, c.response);
        // Events of an unknown kind, or with no `jobId`, must not create a job either.
        ledger.note_event("test:ping", Json{{"jobId", 1}});
        ledger.note_event("scan:progress", Json{{"id", 1}});
        EXPECT_EQ(ledger.snapshot(), Json::parse(R"({"library":null,"scan":null,"write":null})")) << c.name;
    }
}

// Answers come from the command threads and events from the job threads at the same time.
TEST(JobLedger, TakesConcurrentAnswersAndEvents) {
    JobLedger ledger;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread uses ids `i * 4 + t`, so no two threads share an id, and the largest, 500 *
        // 4 + 3 = 2003, comes from thread 3.
        threads.emplace_back([&ledger, t] {
            for (int i = 1; i <= 500; ++i) {
                const int id = i * 4 + t;
                ledger.note_event("scan:progress", Json{{"jobId", id}});
                ledger.note_answer(call("start_scan", {{"libraryId", 1}}), Response::resolve(std::to_string(id)));
                (void)ledger.snapshot();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // The expected 2003 is the largest id overall, not necessarily the last one answered. The test
    // therefore holds only if the ledger keeps the highest job id whatever the interleaving,
    // including the progress event sent before that answer.
    const Json scan = ledger.snapshot()["scan"];
    EXPECT_EQ(scan["jobId"], 2003);
    EXPECT_EQ(scan["libraryId"], 1);
    EXPECT_EQ(scan["progress"]["jobId"], 2003);
}

}  // namespace
}  // namespace tamrel
