// The write, restore and cancel commands through the dispatcher, with the real index, the pinned
// ExifTool and the job thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "app/commands.hpp"
#include "exiftool/exiftool.hpp"
#include "catalogue/index_fixtures.hpp"
#include "catalogue/library.hpp"
#include "catalogue/photo.hpp"
#include "catalogue/photo_file.hpp"
#include "catalogue/read_again.hpp"
#include "platform/process.hpp"
#include "support/child_process.hpp"
#include "support/support.hpp"
#include "writing/run_end.hpp"
#include "writing/in_flight.hpp"
#include "writing/write_job.hpp"
#include "writing/write_outcome.hpp"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Lets a test wait for an event instead of sleeping.
class WaitingApp : public testing::FakeApp {
public:
    bool emit(std::string_view event, const Json& payload) override {
        FakeApp::emit(event, payload);
        std::lock_guard lock(mutex_);
        ++count_;
        changed_.notify_all();
        return true;
    }

    // The payload of the job's "write:done", waiting for it as long as a slow machine may need.
    Json done_of(JobId job) {
        std::unique_lock lock(mutex_);
        Json found;
        const bool arrived = changed_.wait_for(lock, std::chrono::seconds(120), [&] {
            for (const auto& [name, payload] : events()) {
                const Json parsed = Json::parse(payload);
                if (name == "write:done" && parsed["jobId"] == job) {
                    found = parsed;
                    return true;
                }
            }
            return false;
        });
        if (!arrived) throw std::runtime_error("no report for job " + std::to_string(job));
        return found;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

struct WriteWorld {
    TempDir dir;
    WaitingApp app;
    std::shared_ptr<Libraries> libraries;
    std::shared_ptr<SharedExifTool> exiftool =
        std::make_shared<SharedExifTool>("/usr/bin/perl", testing::pinned_exiftool());
    CommandContext context;
    fs::path photos;
    LibraryId library = 0;
    std::map<std::string, PhotoId> ids;

    explicit WriteWorld(const fs::path& below = "photos") : photos(dir / below) {
        fs::create_directories(dir / "data");
        fs::create_directories(photos);
        libraries = std::make_shared<Libraries>(dir / "data" / "index.sqlite", dir / "data" / "thumbnails");
        context = CommandContext{&app, libraries, exiftool};
        for (const char* name : {"a.jpg", "b.jpg", "c.png"}) {
            auto made = run_captured("/usr/bin/vips", {"black", (photos / name).native(), "8", "6"});
            if (!made || !made->status.success()) throw std::runtime_error("vips failed");
        }
        app.allow_folder(photos);
        library = answer("open_library", {{"root", photos.native()}})["id"].get<LibraryId>();
        ids = testing::add_photos(libraries->index(), library, {"a.jpg", "b.jpg", "c.png"});
    }

    Json answer(std::string_view name, const Json& arguments) {
        const Response response = dispatch(context, name, arguments);
        if (!response.resolved) throw std::runtime_error(std::string(name) + " failed: " + response.json_text);
        return Json::parse(response.json_text);
    }
    std::string refusal(std::string_view name, const Json& arguments) {
        const Response response = dispatch(context, name, arguments);
        if (response.resolved) return "resolved: " + response.json_text;
        const Json error = Json::parse(response.json_text);
        return error.is_object() ? error["message"].get<std::string>() : error.get<std::string>();
    }
    Json run_job(std::string_view name, const Json& arguments) {
        return app.done_of(answer(name, arguments).get<JobId>());
    }
    StoredPhoto stored(const std::string& path) { return *testing::value_of(libraries->index().photo(ids[path])); }
};

const Json kTitleEdit = Json::parse(R"({"title": {"state": "set", "value": "Tamrel title"}, "rating": {"state": "set", "value": 3}})");

TEST(WriteCommandsConcurrent, WriteRestoreAndFailureThroughTheJobThread) {
    WriteWorld w;
    const std::vector<PhotoId> all = {w.ids["a.jpg"], w.ids["b.jpg"], w.ids["c.png"]};
    const std::string original = testing::read_file(w.photos / "a.jpg");

    const Json written = w.run_job("write_metadata", {{"photoIds", all}, {"edit", kTitleEdit}});
    EXPECT_EQ(written["written"], Json(all)) << written;
    EXPECT_EQ(written["stoppedBy"], nullptr);
    EXPECT_EQ(written["cancelled"], false);
    const auto events = w.app.events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events.front().first, "write:progress");
    EXPECT_EQ(Json::parse(events.front().second),
              Json::parse(R"({"jobId":)" + written["jobId"].dump() + R"(,"done":0,"total":3,"current":"a.jpg"})"));
    EXPECT_EQ(events.back().first, "write:done");
    for (const char* path : {"a.jpg", "b.jpg", "c.png"}) {
        const StoredPhoto photo = w.stored(path);
        ASSERT_TRUE(photo.exiftool_json) << path;  // read again into the index
        EXPECT_NE(photo.exiftool_json->find("Tamrel title"), std::string::npos) << path;
        // Read again where it was written, and stored under the library's path.
        EXPECT_EQ(Json::parse(*photo.exiftool_json)["SourceFile"], fs::canonical(w.photos / path).native()) << path;
        EXPECT_EQ(photo.exiftool_json->find("/proc/"), std::string::npos) << path;
        EXPECT_EQ(photo.listed.write_error, std::nullopt) << path;
        EXPECT_TRUE(photo_file::has_backup(w.photos / path)) << path;
    }

    // The slot is free as soon as the report is out.
    const Json restored = w.run_job("restore_original", {{"photoIds", {w.ids["a.jpg"]}}});
    EXPECT_EQ(restored["written"], Json({w.ids["a.jpg"]})) << restored;
    EXPECT_EQ(testing::read_file(w.photos / "a.jpg"), original);
    EXPECT_EQ(w.stored("a.jpg").exiftool_json->find("Tamrel title"), std::string::npos);

    fs::remove(w.photos / "b.jpg");
    const Json failed = w.run_job("write_metadata", {{"photoIds", {w.ids["b.jpg"], w.ids["c.png"]}}, {"edit", kTitleEdit}});
    ASSERT_EQ(failed["failures"].size(), 1u) << failed;
    EXPECT_EQ(failed["failures"][0]["lead"], "File was moved or deleted.");
    EXPECT_EQ(w.stored("b.jpg").listed.write_error,
              "File was moved or deleted. Could not open the photo \"" + (w.photos / "b.jpg").native() +
                  "\": No such file or directory (os error 2)");
    // Writing what it already holds still rewrites the PNG; the photo counts as handled either way.
    EXPECT_EQ(failed["written"].size() + failed["unchanged"].size(), 1u) << failed;

    const JobId finished = failed["jobId"].get<JobId>();
    EXPECT_EQ(w.answer("cancel_write", {{"jobId", finished}}), nullptr);
    EXPECT_EQ(w.refusal("cancel_write", {{"jobId", finished + 100}}),
              "Write job " + std::to_string(finished + 100) + " was never started");
}

// A photo whose file is as the index last read it is written from the index's reading; one that
// changed since is read afresh. The stored readings here claim IPTC the files do not hold, and a
// title goes into IPTC:ObjectName only for a photo with IPTC, so the files show which reading the
// job used.
TEST(WriteCommandsConcurrent, TheIndexsReadingServesWhileTheFileIsAsItWasRead) {
    WriteWorld w;
    const std::vector<PhotoAt> photos = {{w.ids["a.jpg"], w.photos / "a.jpg"}, {w.ids["b.jpg"], w.photos / "b.jpg"}};
    ASSERT_TRUE(w.libraries->read_and_store(*w.exiftool, photos));
    for (const auto& [id, path] : photos) {
        const StoredPhoto stored = *testing::value_of(w.libraries->index().photo(id));
        ASSERT_TRUE(stored.exiftool_json && stored.facts);
        Json answer = Json::parse(*stored.exiftool_json);
        ASSERT_FALSE(answer.contains("IPTC:City"));
        answer["IPTC:City"] = "Old";
        Answered claimed{*metadata::reading_from_json(path, answer.dump()), answer.dump()};
        FileFacts facts = *stored.facts;
        // b.jpg's reading is from before its last change.
        if (path.filename() == "b.jpg") facts.modified_ns -= 1'000'000'000;
        ASSERT_TRUE(w.libraries->index().store_answer(id, facts, claimed));
    }

    const Json edit = Json::parse(R"({"title": {"state": "set", "value": "Harbour"}})");
    const Json written = w.run_job("write_metadata", {{"photoIds", {w.ids["a.jpg"], w.ids["b.jpg"]}}, {"edit", edit}});
    EXPECT_EQ(written["written"], Json({w.ids["a.jpg"], w.ids["b.jpg"]})) << written;
    for (const auto& [path, object_name] : {std::pair{"a.jpg", true}, std::pair{"b.jpg", false}}) {
        const Json stored = Json::parse(*w.stored(path).exiftool_json);  // the read-back, from the file
        EXPECT_EQ(stored.value("XMP-dc:Title", ""), "Harbour") << path;
        EXPECT_EQ(stored.contains("IPTC:ObjectName"), object_name) << path;
    }
}

// A write changes the file's metadata, not its picture: the thumbnail made before stays the
// photo's thumbnail, also when the photo is looked at between ExifTool's write and the job's
// read-back (which finds the file changed under its stored reading and asks for a new thumbnail).
TEST(WriteCommandsConcurrent, AThumbnailMadeBeforeAWriteStaysMadeWhetherOrNotThePhotoIsLookedAt) {
    for (const bool looked_at : {false, true}) {
        SCOPED_TRACE(looked_at ? "looked at during the write" : "not looked at");
        WriteWorld w;
        const PhotoId a = w.ids["a.jpg"];
        const std::vector<PhotoAt> photos = {{a, w.photos / "a.jpg"}};
        ASSERT_TRUE(w.libraries->read_and_store(*w.exiftool, photos));
        ASSERT_TRUE(w.libraries->index().update_thumbnail(a, 4, std::nullopt));

        auto edit = writing::decode_edit(Json::parse(R"({"title": {"state": "set", "value": "Looked at"}})"));
        ASSERT_TRUE(edit);
        auto checked = std::move(*edit).check();
        ASSERT_TRUE(checked);
        auto targets = targets_of(*w.libraries, std::vector<PhotoId>{a}, "write");
        ASSERT_TRUE(targets);
        auto job = w.libraries->begin_write(w.library);
        ASSERT_TRUE(job);
        auto catalogue = library_write_catalogue(w.libraries, w.exiftool);
        std::vector<WriteEvent> events;
        run_write_with(*catalogue, *job, targets->second, checked->changes, WriteSettings{},
                       [&](const WriteEvent& event) { events.push_back(event); },
                       [&](const CheckedPhotoFile& photo, std::span<const PathChange> changes) {
                           auto result = writing::write_photo_file(*w.exiftool, photo, changes);
                           if (looked_at) {
                               EXPECT_TRUE(get_photo(*w.libraries, *w.exiftool, a));
                           }
                           return result;
                       });
        ASSERT_FALSE(events.empty());
        const auto& report = std::get<WriteReport>(events.back());
        EXPECT_EQ(report.written, std::vector<PhotoId>{a}) << write_event_payload(events.back()).dump();
        EXPECT_EQ(w.stored("a.jpg").listed.thumbnail, ThumbnailState(ThumbnailMade{4}));
    }
}

// The library folder, or a folder above it, swapped for a link to a look-alike folder after the
// job's first photo: the rest of the job still writes the library it began in. The next job
// finds the library by its path again, and writes where it leads now.
TEST(WriteCommandsConcurrent, OneJobWritesTheLibraryItOpenedAtItsStart) {
    struct Case {
        std::string name;
        fs::path below;    // the library folder below the test's folder
        fs::path swapped;  // the folder swapped for a link, below the test's folder
    };
    const Case cases[] = {{"the library folder", "photos", "photos"},
                          {"a folder above it", "above/photos", "above"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteWorld w(c.below);
        const fs::path swapped = w.dir / c.swapped;
        const fs::path moved = w.dir / "moved";
        const fs::path decoy = w.dir / "decoy";
        fs::copy(swapped, decoy, fs::copy_options::recursive);
        const fs::path decoy_photos = decoy / w.photos.lexically_relative(swapped);
        const fs::path moved_photos = moved / w.photos.lexically_relative(swapped);
        std::map<std::string, std::string> decoy_before;
        for (const char* name : {"a.jpg", "b.jpg", "c.png"}) decoy_before[name] = testing::read_file(decoy_photos / name);

        auto edit = writing::decode_edit(Json::parse(R"({"title": {"state": "set", "value": "Begun here"}})"));
        ASSERT_TRUE(edit);
        auto checked = std::move(*edit).check();
        ASSERT_TRUE(checked);
        const std::vector<PhotoId> all = {w.ids["a.jpg"], w.ids["b.jpg"], w.ids["c.png"]};
        auto targets = targets_of(*w.libraries, all, "write");
        ASSERT_TRUE(targets);
        auto job = w.libraries->begin_write(w.library);
        ASSERT_TRUE(job);
        auto catalogue = library_write_catalogue(w.libraries, w.exiftool);
        std::optional<WriteReport> report;
        bool swapped_yet = false;
        run_write_with(*catalogue, *job, targets->second, checked->changes, WriteSettings{},
                       [&](const WriteEvent& event) {
                           if (auto* done = std::get_if<WriteReport>(&event)) report = *done;
                       },
                       [&](const CheckedPhotoFile& photo, std::span<const PathChange> changes) {
                           auto result = writing::write_photo_file(*w.exiftool, photo, changes);
                           if (!swapped_yet) {
                               fs::rename(swapped, moved);
                               fs::create_directory_symlink(decoy, swapped);
                               swapped_yet = true;
                           }
                           return result;
                       });
        ASSERT_TRUE(report);
        EXPECT_EQ(report->written, all) << write_event_payload(WriteEvent(*report)).dump();
        EXPECT_EQ(report->failures, std::vector<WriteFailure>{});
        for (const char* name : {"a.jpg", "b.jpg", "c.png"}) {
            SCOPED_TRACE(name);
            auto reading = w.exiftool->run([&](ExifTool& process) { return metadata::read_metadata(process, moved_photos / name); });
            ASSERT_TRUE(reading) << reading.error().message;
            EXPECT_EQ(reading->friendly.title, "Begun here");
            EXPECT_EQ(testing::read_file(decoy_photos / name), decoy_before[name]);
        }

        const Json next = w.run_job("write_metadata", {{"photoIds", all}, {"edit", {{"title", {{"state", "set"}, {"value", "By its path"}}}}}});
        EXPECT_EQ(next["written"], Json(all)) << next;
        for (const char* name : {"a.jpg", "b.jpg", "c.png"}) {
            auto reading = w.exiftool->run([&](ExifTool& process) { return metadata::read_metadata(process, decoy_photos / name); });
            ASSERT_TRUE(reading) << reading.error().message;
            EXPECT_EQ(reading->friendly.title, "By its path") << name;
        }
    }
}

// A library opened through a link is told by its own path: the reading stored after a write and
// the texts of a failure name the link, not where it leads.
TEST(WriteCommandsConcurrent, ALibraryOpenedThroughALinkIsToldByItsPath) {
    WriteWorld w;
    const fs::path link = w.dir / "link";
    fs::create_directory_symlink(w.photos, link);
    w.app.allow_folder(link);
    const LibraryId library = w.answer("open_library", {{"root", link.native()}})["id"].get<LibraryId>();
    auto ids = testing::add_photos(w.libraries->index(), library, {"a.jpg", "b.jpg"});
    fs::create_directory(w.photos / "b.jpg_original");

    const Json report = w.run_job("write_metadata", {{"photoIds", {ids["a.jpg"], ids["b.jpg"]}}, {"edit", kTitleEdit}});
    EXPECT_EQ(report["written"], Json({ids["a.jpg"]})) << report;
    const StoredPhoto stored = *testing::value_of(w.libraries->index().photo(ids["a.jpg"]));
    ASSERT_TRUE(stored.exiftool_json);
    const Json reading = Json::parse(*stored.exiftool_json);
    EXPECT_EQ(reading["System:Directory"], link.native());
    EXPECT_EQ(reading["SourceFile"], (link / "a.jpg").native());
    ASSERT_EQ(report["failures"].size(), 1u) << report;
    EXPECT_EQ(report["failures"][0]["detail"],
              "\"" + (link / "b.jpg_original").native() + "\" is a folder; the photo is left as it is");
}

TEST(WriteCommandsConcurrent, ABackupNameTakenByAFolderFailsOnlyItsPhoto) {
    WriteWorld w;
    fs::create_directory(w.photos / "b.jpg_original");
    const std::string before = testing::read_file(w.photos / "b.jpg");
    const std::vector<PhotoId> all = {w.ids["a.jpg"], w.ids["b.jpg"], w.ids["c.png"]};

    const Json report = w.run_job("write_metadata", {{"photoIds", all}, {"edit", kTitleEdit}});
    EXPECT_EQ(report["stoppedBy"], nullptr) << report;
    EXPECT_EQ(report["written"], Json({w.ids["a.jpg"], w.ids["c.png"]})) << report;
    ASSERT_EQ(report["failures"].size(), 1u) << report;
    EXPECT_EQ(report["failures"][0]["photoId"], w.ids["b.jpg"]);
    EXPECT_EQ(report["failures"][0]["lead"], "The backup's name (\"_original\") is taken by something that is not a file.");
    EXPECT_EQ(testing::read_file(w.photos / "b.jpg"), before);
}

// Every photo of a job has its record on disk, its content and then its name in the records
// folder flushed, before ExifTool may make anything beside the photo; after the first photo that
// is done while the photo before is written and read back. A photo whose temporary name another program's
// file holds gets no record, ahead or not: a start after a crash must never take that file for
// this run's.
TEST(WriteCommandsConcurrent, EachPhotosRecordIsOnDiskBeforeExifToolMakesAnythingBesideIt) {
    WriteWorld w;
    const fs::path records = w.dir / "data" / "in-flight";
    writing::use_in_flight_folder(records);
    testing::write_file(w.photos / "b.jpg_exiftool_tmp", "another program's");
    std::map<std::string, std::string> before;
    for (const char* name : {"a.jpg", "b.jpg", "c.png"}) before[name] = testing::read_file(w.photos / name);

    struct Flush {
        std::string photo;  // the one the record names
        writing::RecordFlush what;
        bool untouched;  // the photo as it was, nothing of ExifTool's beside it
    };
    std::mutex lock;
    std::vector<Flush> flushes;
    std::map<std::string, std::string> last_text;
    writing::watch_record_flushes([&](const fs::path& record, writing::RecordFlush what) {
        const std::string text = testing::read_file(record);
        for (const auto& [name, content] : before) {
            if (text.find(std::string("\0name=", 6) + name + '\0') == std::string::npos) continue;
            const bool untouched = testing::read_file(w.photos / name) == content &&
                                   (name == "b.jpg" || !fs::exists(w.photos / (name + "_exiftool_tmp")));
            std::lock_guard hold(lock);
            flushes.push_back({name, what, untouched});
            last_text[name] = text;
        }
    });
    // ExifTool runs already, as it does once a window has scanned or shown a photo: a record
    // taken ahead names it, and the write finds that record as it would write it.
    ASSERT_TRUE(w.exiftool->run([](ExifTool&) { return Result<void>{}; }));
    const pid_t group = w.exiftool->running_group();
    const Json report = w.run_job(
        "write_metadata", {{"photoIds", {w.ids["a.jpg"], w.ids["c.png"], w.ids["b.jpg"]}}, {"edit", kTitleEdit}});
    writing::watch_record_flushes({});
    writing::use_in_flight_folder({});

    EXPECT_EQ(report["written"], Json({w.ids["a.jpg"], w.ids["c.png"]})) << report;
    ASSERT_EQ(report["failures"].size(), 1u) << report;
    EXPECT_EQ(report["failures"][0]["photoId"], w.ids["b.jpg"]);
    EXPECT_EQ(testing::read_file(w.photos / "b.jpg_exiftool_tmp"), "another program's");
    std::lock_guard hold(lock);
    for (const char* name : {"a.jpg", "c.png"}) {
        SCOPED_TRACE(name);
        std::vector<writing::RecordFlush> seen;
        for (const Flush& flush : flushes) {
            if (flush.photo != name) continue;
            EXPECT_TRUE(flush.untouched);
            seen.push_back(flush.what);
        }
        EXPECT_EQ(seen, (std::vector{writing::RecordFlush::Content, writing::RecordFlush::Folder}));
        // The one ExifTool that wrote it, by its process group.
        EXPECT_NE(last_text[name].find(std::string("\0worker=", 8) + std::to_string(group) + ":"), std::string::npos);
        EXPECT_NE(testing::read_file(w.photos / name), before[name]);
    }
    for (const Flush& flush : flushes) EXPECT_NE(flush.photo, "b.jpg");
    // Each record was removed with its photo done.
    EXPECT_TRUE(fs::is_empty(records));
}

// A job cancelled while a photo is in hand drops what it took ahead for the next photo: that
// photo stays untouched, and no record is left by the time the job reports.
TEST(WriteCommandsConcurrent, ACancelledJobDropsTheNextPhotosRecordBeforeItReports) {
    WriteWorld w;
    const fs::path records = w.dir / "data" / "in-flight";
    writing::use_in_flight_folder(records);
    const std::string untouched = testing::read_file(w.photos / "c.png");
    std::atomic<int> flushes_of_c{0};
    writing::watch_record_flushes([&](const fs::path& record, writing::RecordFlush) {
        if (testing::read_file(record).find(std::string("\0name=c.png\0", 12)) != std::string::npos) ++flushes_of_c;
    });
    auto edit = writing::decode_edit(kTitleEdit);
    ASSERT_TRUE(edit);
    auto changes = std::move(*edit).check();
    ASSERT_TRUE(changes);
    auto targets = targets_of(*w.libraries, std::vector{w.ids["a.jpg"], w.ids["b.jpg"], w.ids["c.png"]}, "write");
    ASSERT_TRUE(targets);
    auto job = w.libraries->begin_write(w.library);
    ASSERT_TRUE(job);
    WriteReport report;
    bool records_left_at_report = true;
    const WriteSink sink = [&](const WriteEvent& event) {
        if (const auto* progress = std::get_if<WriteProgress>(&event)) {
            if (progress->done == 1) job->cancel->store(true);  // while b.jpg is in hand
            return;
        }
        records_left_at_report = !fs::is_empty(records);
        report = std::get<WriteReport>(event);
    };
    run_write(*library_write_catalogue(w.libraries, w.exiftool), *w.exiftool, *job, targets->second,
              changes->changes, WriteSettings{.progress_interval = std::chrono::nanoseconds(0)}, sink);
    writing::watch_record_flushes({});
    writing::use_in_flight_folder({});

    EXPECT_TRUE(report.cancelled);
    EXPECT_EQ(report.written, (std::vector<PhotoId>{w.ids["a.jpg"], w.ids["b.jpg"]}));
    EXPECT_GT(flushes_of_c.load(), 0) << "no record was taken ahead for c.png";
    EXPECT_EQ(testing::read_file(w.photos / "c.png"), untouched);
    EXPECT_FALSE(records_left_at_report);
}

TEST(WriteCommandsConcurrent, RefusalsStartNoJob) {
    WriteWorld w;
    const PhotoId a = w.ids["a.jpg"];
    const PhotoId c = w.ids["c.png"];
    EXPECT_EQ(w.refusal("write_metadata", {{"photoIds", Json::array()}, {"edit", kTitleEdit}}), "The write names no photo");
    EXPECT_EQ(w.refusal("restore_original", {{"photoIds", {a, c, a}}}),
              "Photo " + std::to_string(a) + " is in the restore twice");
    EXPECT_EQ(w.refusal("restore_original", {{"photoIds", {999999, a, a}}}), "Photo 999999 is not in the index");
    EXPECT_EQ(w.refusal("write_metadata", {{"photoIds", {a}}, {"edit", Json::object()}}), "The edit changes no field");
    EXPECT_EQ(w.refusal("write_metadata", {{"photoIds", {a}}, {"edit", {{"title", nullptr}}}}),
              "invalid args `edit` for command `write_metadata`: invalid type: null, expected a field edit tagged by "
              "`state` at `title`");
    // The photo list is checked before the edit.
    EXPECT_EQ(w.refusal("write_metadata", {{"photoIds", {a, a}}, {"edit", Json::object()}}),
              "Photo " + std::to_string(a) + " is in the write twice");
    EXPECT_TRUE(w.app.events().empty());
    EXPECT_FALSE(w.libraries->lock()->open->write);
}

// Another window holds the index for longer than a command waits for it (here one busy turn of
// 20 ms) while a job handles three photos: the job waits for it at the first photo's read-back and
// then writes, or restores, and indexes every photo; none is reported failed.
TEST(WriteCommandsConcurrent, AJobWaitsOutAnotherWindowThatHoldsTheIndex) {
    WriteWorld w;
    const std::vector<PhotoId> all = {w.ids["a.jpg"], w.ids["b.jpg"], w.ids["c.png"]};
    const std::string original = testing::read_file(w.photos / "a.jpg");
    ASSERT_TRUE(w.libraries->index().execute("PRAGMA busy_timeout = 20"));
    struct Case {
        const char* command;
        Json arguments;
        std::function<bool()> first_photo_done;
        const char* title;  // what each photo's stored reading holds afterwards, or none
    };
    const Case cases[] = {
        {"write_metadata", {{"photoIds", all}, {"edit", kTitleEdit}},
         [&] { return photo_file::has_backup(w.photos / "a.jpg"); }, "Tamrel title"},
        {"restore_original", {{"photoIds", all}},
         [&] { return testing::read_file(w.photos / "a.jpg") == original; }, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        auto other = testing::side_connection(w.dir / "data" / "index.sqlite");
        ASSERT_TRUE(other.execute("BEGIN IMMEDIATE"));
        const std::size_t reports_before = w.app.events().size();
        const JobId job = w.answer(c.command, c.arguments).get<JobId>();
        // Held until the first photo is done on disk and then until the job has waited well past
        // one busy turn for its read-back (or gave up waiting and reported).
        EXPECT_TRUE(testing::eventually(c.first_photo_done, std::chrono::seconds(60)));
        const bool ended_while_held = testing::eventually(
            [&] {
                const auto events = w.app.events();
                return std::any_of(events.begin() + reports_before, events.end(),
                                   [](const auto& event) { return event.first == "write:done"; });
            },
            std::chrono::seconds(2));
        ASSERT_TRUE(other.execute("COMMIT"));
        EXPECT_FALSE(ended_while_held) << "the job ended while another window held the index";
        const Json report = w.app.done_of(job);
        EXPECT_EQ(report["stoppedBy"], nullptr) << report;
        EXPECT_EQ(report["cancelled"], false);
        EXPECT_EQ(report["written"], Json(all)) << report;
        EXPECT_EQ(report["failures"], Json::array()) << report;
        for (const char* path : {"a.jpg", "b.jpg", "c.png"}) {
            const StoredPhoto photo = w.stored(path);
            ASSERT_TRUE(photo.exiftool_json) << path;
            EXPECT_EQ(photo.exiftool_json->find("Tamrel title") != std::string::npos, c.title != nullptr) << path;
            EXPECT_EQ(photo.listed.write_error, std::nullopt) << path;
        }
    }
}

// Cancelled while it waits for another window's hold on the index (with the index's own wait, not
// a shortened one), the job stops waiting at once: the photo in hand, written on disk as asked, is
// reported as written, the others are left as they are, and the job ends as cancelled. The photo
// is noted to be read again, and once the other window lets the index go its row is: a look at it
// shows what was written, and its last write error is gone.
TEST(WriteCommandsConcurrent, ACancelWhileTheJobWaitsForTheIndexReportsThePhotoInHandWritten) {
    WriteWorld w;
    const std::vector<PhotoId> all = {w.ids["a.jpg"], w.ids["b.jpg"], w.ids["c.png"]};
    const PhotoId a = w.ids["a.jpg"];
    ASSERT_TRUE(w.libraries->index().store_write_error(a, "Could not write metadata. earlier"));
    auto other = testing::side_connection(w.dir / "data" / "index.sqlite");
    ASSERT_TRUE(other.execute("BEGIN IMMEDIATE"));
    const JobId job = w.answer("write_metadata", {{"photoIds", all}, {"edit", kTitleEdit}}).get<JobId>();
    EXPECT_TRUE(testing::eventually([&] { return photo_file::has_backup(w.photos / "a.jpg"); }, std::chrono::seconds(60)));
    EXPECT_EQ(w.answer("cancel_write", {{"jobId", job}}), nullptr);
    const Json report = w.app.done_of(job);
    EXPECT_TRUE(fs::exists(w.dir / "data" / "read-again")) << "noted before the other window let go";
    ASSERT_TRUE(other.execute("COMMIT"));

    EXPECT_EQ(report["stoppedBy"], nullptr) << report;
    EXPECT_EQ(report["cancelled"], true) << report;
    EXPECT_EQ(report["written"], Json({a})) << report;
    EXPECT_EQ(report["failures"], Json::array()) << report;
    for (const char* path : {"b.jpg", "c.png"}) EXPECT_FALSE(photo_file::has_backup(w.photos / path)) << path;
    // The row is read again once the index is free.
    EXPECT_TRUE(testing::eventually([&] { return !fs::exists(w.dir / "data" / "read-again"); }, std::chrono::seconds(60)));
    const StoredPhoto noted = w.stored("a.jpg");
    EXPECT_EQ(noted.facts, std::nullopt);
    EXPECT_EQ(noted.listed.write_error, std::nullopt);
    auto looked = get_photo(*w.libraries, *w.exiftool, a);
    ASSERT_TRUE(looked) << looked.error().message;
    EXPECT_EQ(looked->friendly.title, "Tamrel title");
    EXPECT_TRUE(w.stored("a.jpg").facts);
    // The slot is free and the index answers again.
    const Json next = w.run_job("write_metadata", {{"photoIds", {w.ids["b.jpg"]}}, {"edit", kTitleEdit}});
    EXPECT_EQ(next["written"], Json({w.ids["b.jpg"]})) << next;
}

// Another window holds a photo (its lock among Tamrel's windows, which a job waits for up to
// minutes) when a write or restore job comes to it. Cancelled while it waits, the job ends at once,
// while the hold is still on: the photo is not touched, nothing is made beside it, and it is
// reported as not reached (neither written nor failed), like the photos after it. Left to wait, the
// job goes on once the hold is let go and handles every photo.
TEST(WriteCommandsConcurrent, ACancelWhileTheJobWaitsForAnotherWindowsHoldOnAPhotoEndsItAtOnce) {
    struct Case {
        const char* command;
        bool cancelled;
    };
    const Case cases[] = {{"write_metadata", true}, {"restore_original", true},
                          {"write_metadata", false}, {"restore_original", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.command) + (c.cancelled ? ", cancelled" : ", left to wait"));
        WriteWorld w;
        const fs::path records = w.dir / "data" / "in-flight";
        writing::use_in_flight_folder(records);
        struct Unset {
            ~Unset() { writing::use_in_flight_folder({}); }
        } unset;
        const std::vector<PhotoId> all = {w.ids["a.jpg"], w.ids["b.jpg"], w.ids["c.png"]};
        const bool restore = std::string_view(c.command) == "restore_original";
        for (const char* name : {"a.jpg", "b.jpg", "c.png"}) {
            if (restore) testing::write_file(w.photos / (std::string(name) + "_original"), "the backup of " + std::string(name));
        }
        std::map<std::string, std::string> before;
        for (const auto& entry : fs::directory_iterator(w.photos))
            before[entry.path().filename().string()] = testing::read_file(entry.path());

        auto held_photo = CheckedPhotoFile::resolve(w.photos, w.photos / "a.jpg");
        ASSERT_TRUE(held_photo) << held_photo.error().message;
        std::optional<writing::PhotoInFlight> hold;
        {
            auto taken = writing::PhotoInFlight::take(*held_photo);
            ASSERT_TRUE(taken) << taken.error().message;
            hold.emplace(std::move(*taken));
        }
        const Json arguments = restore ? Json{{"photoIds", all}} : Json{{"photoIds", all}, {"edit", kTitleEdit}};
        const JobId job = w.answer(c.command, arguments).get<JobId>();
        const auto has_event = [&](std::string_view name) {
            const auto events = w.app.events();
            return std::any_of(events.begin(), events.end(), [&](const auto& event) { return event.first == name; });
        };
        // Past its check for a cancel before the photo: from here only the wait itself can stop.
        ASSERT_TRUE(testing::eventually([&] { return has_event("write:progress"); }, std::chrono::seconds(60)));
        if (c.cancelled) {
            EXPECT_EQ(w.answer("cancel_write", {{"jobId", job}}), nullptr);
            EXPECT_TRUE(testing::eventually([&] { return has_event("write:done"); }, std::chrono::seconds(60)))
                << "the job went on waiting after its cancel";
            EXPECT_EQ(testing::read_file(w.photos / "a.jpg"), before["a.jpg"]);
        }
        hold.reset();
        const Json report = w.app.done_of(job);
        EXPECT_EQ(report["stoppedBy"], nullptr) << report;
        EXPECT_EQ(report["cancelled"], c.cancelled) << report;
        EXPECT_EQ(report["written"], c.cancelled ? Json::array() : Json(all)) << report;
        EXPECT_EQ(report["failures"], Json::array()) << report;
        EXPECT_TRUE(!fs::exists(records) || fs::is_empty(records)) << "a record is left";
        if (c.cancelled) {
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(w.photos)) {
                const std::string name = entry.path().filename().string();
                names.push_back(name);
                EXPECT_TRUE(before.contains(name) && testing::read_file(entry.path()) == before[name])
                    << name << " is new or changed";
            }
            EXPECT_EQ(names.size(), before.size()) << ::testing::PrintToString(names);
            EXPECT_EQ(w.stored("a.jpg").listed.write_error, std::nullopt);
        } else if (restore) {
            EXPECT_EQ(testing::read_file(w.photos / "a.jpg"), "the backup of a.jpg");
        } else {
            EXPECT_TRUE(photo_file::has_backup(w.photos / "a.jpg"));
            EXPECT_NE(w.stored("a.jpg").exiftool_json->find("Tamrel title"), std::string::npos);
        }
    }
}

// A write job in a run of its own (the end of a run cannot be undone) whose run ends while another
// window holds the index: the job stops waiting for the index, and the photo in hand, written on
// disk, is reported as written and noted to be read again. Arguments: the data folder, the
// library folder, its id and the first photo's id. Prints the report and whether the note is kept.
int run_end_while_index_held_role(const std::vector<std::string>& arguments) {
    const fs::path data(arguments.at(0));
    const fs::path photos(arguments.at(1));
    const LibraryId library = std::stoll(arguments.at(2));
    const PhotoId photo = std::stoll(arguments.at(3));
    auto libraries = std::make_shared<Libraries>(data / "index.sqlite", data / "thumbnails");
    auto exiftool = std::make_shared<SharedExifTool>("/usr/bin/perl", testing::pinned_exiftool());
    libraries->make_open(photos, library);  // the index is held: no index work for the opening
    const PhotoId ids[] = {photo};
    auto targets = targets_of(*libraries, ids, "write");
    auto job = libraries->begin_write(library);
    if (!targets || !job) return 2;
    auto catalogue = library_write_catalogue(libraries, exiftool);
    const std::vector<Change> title = {TextChange<std::string>{TextField::Title, FieldEdit<std::string>::set("t")}};
    std::optional<WriteReport> report;
    std::atomic<bool> written{false};
    std::jthread thread([&] {
        run_write_with(
            *catalogue, *job, targets->second, title, WriteSettings{},
            [&](const WriteEvent& event) {
                if (const auto* done = std::get_if<WriteReport>(&event)) report = *done;
            },
            [&](const CheckedPhotoFile& file, std::span<const PathChange>) -> Result<WriteResult> {
                testing::write_file(file.path(), "written");
                written = true;
                return WriteResult::written(file.path().native() + "_original", {});
            });
    });
    if (!testing::eventually([&] { return written.load(); }, std::chrono::seconds(60))) return 3;
    const bool ended = writing::end_run(std::chrono::seconds(60));
    std::printf("ended=%d\nreport=%s\nnoted=%d\n", ended, report ? to_json_text(report->to_json()).c_str() : "none",
                fs::exists(read_again_file(data / "index.sqlite")) ? 1 : 0);
    return 0;
}
const testing::RegisterChildRole run_end_while_index_held("write-run-end-while-index-held",
                                                          run_end_while_index_held_role);

// The same when the run ends while the job waits for the index: the photo is reported written,
// and the next start (here: the note handled as a start does) has its row read again once the
// index is free.
TEST(WriteCommandsConcurrent, TheRunsEndWhileTheJobWaitsForTheIndexReportsThePhotoInHandWritten) {
    WriteWorld w;
    const PhotoId a = w.ids["a.jpg"];
    ASSERT_TRUE(w.libraries->index().store_write_error(a, "Could not write metadata. earlier"));
    auto other = testing::side_connection(w.dir / "data" / "index.sqlite");
    ASSERT_TRUE(other.execute("BEGIN IMMEDIATE"));
    testing::StartingGate gate;
    testing::Child child("write-run-end-while-index-held",
                         {(w.dir / "data").native(), w.photos.native(), std::to_string(w.library), std::to_string(a)},
                         gate, w.dir / "output");
    const auto status = child.wait(std::chrono::seconds(120));
    const std::string output = child.output();
    ASSERT_TRUE(other.execute("COMMIT"));
    ASSERT_EQ(status, 0) << output;
    EXPECT_EQ(output, "ended=1\nreport={\"jobId\":1,\"cancelled\":true,\"stoppedBy\":null,\"written\":[" +
                          std::to_string(a) +
                          "],\"unchanged\":[],\"failures\":[],\"warnings\":[],\"cleanupProblem\":null}\nnoted=1\n");

    catch_up_read_again(w.libraries);
    EXPECT_TRUE(testing::eventually([&] { return !fs::exists(w.dir / "data" / "read-again"); }, std::chrono::seconds(60)));
    const StoredPhoto noted = w.stored("a.jpg");
    EXPECT_EQ(noted.facts, std::nullopt);
    EXPECT_EQ(noted.listed.write_error, std::nullopt);
}

// A write job in a run of its own whose run ends while the job waits for another window's hold on
// its first photo (another lock of this run here). Arguments: the data folder, the library folder,
// its id and the photo's id. Prints whether the run ended, the report and the records left.
int run_end_while_photo_held_role(const std::vector<std::string>& arguments) {
    const fs::path data(arguments.at(0));
    const fs::path photos(arguments.at(1));
    const LibraryId library = std::stoll(arguments.at(2));
    const PhotoId photo = std::stoll(arguments.at(3));
    writing::use_in_flight_folder(data / "in-flight");
    auto libraries = std::make_shared<Libraries>(data / "index.sqlite", data / "thumbnails");
    auto exiftool = std::make_shared<SharedExifTool>("/usr/bin/perl", testing::pinned_exiftool());
    libraries->make_open(photos, library);
    const PhotoId ids[] = {photo};
    auto targets = targets_of(*libraries, ids, "write");
    auto job = libraries->begin_write(library);
    if (!targets || !job) return 2;
    auto held_photo = CheckedPhotoFile::resolve(photos, targets->second.front().absolute_path);
    if (!held_photo) return 3;
    auto hold = writing::PhotoInFlight::take(*held_photo);
    if (!hold) return 4;
    auto catalogue = library_write_catalogue(libraries, exiftool);
    const std::vector<Change> title = {TextChange<std::string>{TextField::Title, FieldEdit<std::string>::set("t")}};
    std::optional<WriteReport> report;
    std::atomic<bool> begun{false};
    std::atomic<bool> acted{false};
    std::jthread thread([&] {
        run_write_with(
            *catalogue, *job, targets->second, title, WriteSettings{},
            [&](const WriteEvent& event) {
                if (const auto* done = std::get_if<WriteReport>(&event)) report = *done;
                if (std::holds_alternative<WriteProgress>(event)) begun = true;
            },
            [&](const CheckedPhotoFile& file, std::span<const PathChange>) -> Result<WriteResult> {
                // As a write takes the photo's lock.
                auto in_flight = writing::PhotoInFlight::take(file);
                if (!in_flight) return writing::photo_failure(in_flight.error());
                acted = true;
                return WriteResult::written(file.path().native() + "_original", {});
            });
    });
    if (!testing::eventually([&] { return begun.load(); }, std::chrono::seconds(60))) return 5;
    const bool ended = writing::end_run(std::chrono::seconds(60));
    std::printf("ended=%d\nacted=%d\nreport=%s\n", ended, acted.load() ? 1 : 0,
                report ? to_json_text(report->to_json()).c_str() : "none");
    return 0;
}
const testing::RegisterChildRole run_end_while_photo_held("write-run-end-while-photo-held", run_end_while_photo_held_role);

// The same wait ended by the run's end: the job ends cancelled, the photo untouched and not
// reported as failed.
TEST(WriteCommandsConcurrent, TheRunsEndWhileTheJobWaitsForAPhotosHoldLeavesThePhotoNotReached) {
    WriteWorld w;
    const PhotoId a = w.ids["a.jpg"];
    const std::string before = testing::read_file(w.photos / "a.jpg");
    testing::StartingGate gate;
    testing::Child child("write-run-end-while-photo-held",
                         {(w.dir / "data").native(), w.photos.native(), std::to_string(w.library), std::to_string(a)},
                         gate, w.dir / "output");
    const auto status = child.wait(std::chrono::seconds(120));
    const std::string output = child.output();
    ASSERT_EQ(status, 0) << output;
    EXPECT_EQ(output, "ended=1\nacted=0\nreport={\"jobId\":1,\"cancelled\":true,\"stoppedBy\":null,\"written\":[],"
                      "\"unchanged\":[],\"failures\":[],\"warnings\":[],\"cleanupProblem\":null}\n");
    EXPECT_EQ(testing::read_file(w.photos / "a.jpg"), before);
    EXPECT_EQ(w.stored("a.jpg").listed.write_error, std::nullopt);
}

}  // namespace
}  // namespace tamrel
