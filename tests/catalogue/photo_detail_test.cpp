// Current readings (fresh ones from the index, stale ones read again in batches), the photo
// detail and its JSON form, and the raw metadata.
#include <gtest/gtest.h>

#include <map>

#include "catalogue/index_fixtures.hpp"
#include "catalogue/library.hpp"
#include "catalogue/photo.hpp"
#include "support/support.hpp"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::side_execute;
using testing::side_integer;
using testing::value_of;

// An answer item that rebuilds into a reading with the given creator.
std::string answer_item(const fs::path& path, std::string_view creator) {
    // Keys use the group:tag form of an ExifTool answer, and metadata::reading_from_json turns
    // them into a reading.
    Json item = Json::object();
    item["SourceFile"] = path.native();
    item["File:FileType"] = "JPEG";
    item["System:FileSize"] = "5";
    item["System:FileModifyDate"] = "2024:05:01 10:20:30+02:00";
    // The creator here is what the tests check as friendly.creator.
    item["MWG:Creator"] = creator;
    return to_json_text(item);
}

// Like the read tests' setup, but the index lives directly in the temp folder and every name gets
// both a row and a file holding its own name.
struct DetailWorld {
    testing::TempDir dir;
    Libraries libraries{dir / "index.sqlite", dir / "thumbnails"};
    fs::path photos = dir / "photos";
    // Set by the constructor, which opens the photos folder.
    LibraryId library = 0;
    std::map<std::string, PhotoId> ids;
    // What the scripted ExifTool answers per path: a creator, or (absent) a refusal.
    std::map<fs::path, std::string> creators;
    // One entry per reader call, in call order.
    std::vector<std::vector<fs::path>> batches;

    explicit DetailWorld(const std::vector<std::string>& names) {
        fs::create_directories(photos);
        library = value_of(libraries.open(photos)).id;
        ids = testing::add_photos(libraries.index(), library, names);
        for (const auto& name : names) testing::write_file(photos / name, name);
    }

    BatchRead reader() {
        // Unlike the read tests' reader, this one never fails a whole call. A path with no creator
        // gets its own ExifTool error carrying that path.
        return [this](std::span<const fs::path> paths) -> Result<std::vector<Result<Answered>>> {
            batches.emplace_back(paths.begin(), paths.end());
            std::vector<Result<Answered>> out;
            for (const auto& path : paths) {
                auto creator = creators.find(path);
                if (creator == creators.end()) {
                    out.push_back(fail(AppError::exiftool("ExifTool could not read the photo", path)));
                    continue;
                }
                const std::string json = answer_item(path, creator->second);
                // The reading is built from the JSON text the same way a real answer is, and the
                // JSON is kept alongside it.
                out.push_back(Answered{value_of(metadata::reading_from_json(path, json)), json});
            }
            return out;
        };
    }

    // Stores a successful read of the file as it is now, or with other facts when `stale`.
    void store_read(const std::string& name, std::string_view creator, bool stale = false) {
        auto facts = FileFacts::read(photos / name).value();
        // One byte more than the real size makes the stored facts differ from the file, so the row
        // counts as stale.
        if (stale) facts.size += 1;
        const std::string json = answer_item(photos / name, creator);
        value_of(libraries.index().store_answer(ids.at(name), facts, Answered{value_of(metadata::reading_from_json(photos / name, json)), json}));
    }

    std::optional<std::int64_t> column(const char* column, const std::string& name) {
        return side_integer(libraries.index_path(),
                            std::string("SELECT ") + column + " FROM photo WHERE id = " + std::to_string(ids.at(name)));
    }
    // Dereferences the row without checking, so the name must have a row.
    StoredPhoto stored(const std::string& name) { return *value_of(libraries.index().photo(ids.at(name))); }
    std::vector<PhotoId> id_list(const std::vector<std::string>& names) {
        std::vector<PhotoId> out;
        for (const auto& name : names) out.push_back(ids.at(name));
        return out;
    }
};

TEST(CurrentReadings, FreshPhotosComeFromTheIndexAndStaleOnesAreReadAgain) {
    const std::vector<std::string> names{"fresh.jpg", "changed.jpg", "never.jpg", "failed.jpg",
                                         "no-json.jpg", "gone.jpg", "refused.jpg"};
    DetailWorld w(names);
    w.store_read("fresh.jpg", "Stored");
    w.store_read("changed.jpg", "Stored", true);
    // Both rows get a thumbnail. The fresh one keeps it, while the fresh read of the changed one
    // resets it to needed.
    value_of(w.libraries.index().update_thumbnail(w.ids["changed.jpg"], 1, std::nullopt));
    value_of(w.libraries.index().update_thumbnail(w.ids["fresh.jpg"], 1, std::nullopt));
    // A stored failure makes the photo stale even though its file is unchanged.
    value_of(w.libraries.index().store_failure(w.ids["failed.jpg"], "bad"));
    w.store_read("no-json.jpg", "Stored");
    side_execute(w.libraries.index_path(),
                 "UPDATE photo SET exiftool_json = NULL WHERE id = " + std::to_string(w.ids["no-json.jpg"]));
    fs::remove(w.photos / "gone.jpg");
    for (const char* name : {"fresh.jpg", "changed.jpg", "never.jpg", "failed.jpg", "no-json.jpg"})
        w.creators[w.photos / name] = "Fresh";

    // The call uses the readings stored for fresh photos and reads every other photo again with
    // the scripted reader.
    const auto entries = value_of(current_readings(w.libraries, w.reader(), w.id_list(names)));

    struct Expected {
        const char* name;
        // A null creator means an error entry is expected.
        const char* creator;  // nullptr: an error entry
        bool thumbnail_needed;
    };
    const Expected expected[] = {
        {"fresh.jpg", "Stored", false},   {"changed.jpg", "Fresh", true}, {"never.jpg", "Fresh", true},
        {"failed.jpg", "Fresh", true},    {"no-json.jpg", "Fresh", true}, {"gone.jpg", nullptr, true},
        {"refused.jpg", nullptr, true},
    };
    ASSERT_EQ(entries.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& e = expected[i];
        SCOPED_TRACE(e.name);
        if (e.creator) {
            ASSERT_TRUE(entries[i]) << entries[i].error().message;
            EXPECT_EQ(entries[i]->friendly.creator, e.creator);
        } else {
            EXPECT_FALSE(entries[i]);
        }
        // Every photo read or failed in this call needs a thumbnail. Only the fresh one served
        // from the index keeps its thumbnail.
        EXPECT_EQ(std::holds_alternative<ThumbnailNeeded>(w.stored(e.name).listed.thumbnail), e.thumbnail_needed);
    }
    // One ExifTool run, for the stale photos only, in the order of the ids.
    ASSERT_EQ(w.batches.size(), 1u);
    // The fresh photo and the gone photo are not in the batch. Only photos whose files exist and
    // whose rows are stale are sent.
    EXPECT_EQ(w.batches[0], (std::vector<fs::path>{w.photos / "changed.jpg", w.photos / "never.jpg", w.photos / "failed.jpg",
                                                   w.photos / "no-json.jpg", w.photos / "refused.jpg"}));
    // The readings were stored with the file's facts.
    EXPECT_EQ(w.stored("changed.jpg").facts, FileFacts::read(w.photos / "changed.jpg").value());
    // A successful read clears the earlier scan error.
    EXPECT_FALSE(w.stored("failed.jpg").listed.scan_error);

    // A file that is gone: notFound with the path, marked missing, and no scan error.
    const AppError& gone = entries[5].error();
    EXPECT_EQ(gone.kind, ErrorKind::NotFound);
    EXPECT_EQ(gone.message, "Could not open the photo \"" + (w.photos / "gone.jpg").native() +
                                "\": No such file or directory (os error 2)");
    EXPECT_EQ(gone.path, (w.photos / "gone.jpg").native());
    EXPECT_TRUE(w.stored("gone.jpg").missing);
    EXPECT_FALSE(w.stored("gone.jpg").listed.scan_error);
    // A photo ExifTool refused: its error, recorded as the scan error.
    EXPECT_EQ(entries[6].error().message, "ExifTool could not read the photo");
    EXPECT_EQ(w.stored("refused.jpg").listed.scan_error, "ExifTool could not read the photo");

    // Again: everything read is fresh now; the refused photo is tried again; the missing photo
    // keeps the time it was first found missing.
    side_execute(w.libraries.index_path(),
                 "UPDATE photo SET missing_since = 5 WHERE id = " + std::to_string(w.ids["gone.jpg"]));
    w.batches.clear();
    const auto again = value_of(current_readings(w.libraries, w.reader(), w.id_list(names)));
    // Only the refused photo is read again, because every other readable photo was stored fresh by
    // the first call.
    EXPECT_EQ(w.batches, (std::vector<std::vector<fs::path>>{{w.photos / "refused.jpg"}}));
    EXPECT_EQ(again[1]->friendly.creator, "Fresh");
    EXPECT_EQ(w.column("missing_since", "gone.jpg"), 5);
    EXPECT_EQ(again[5].error().kind, ErrorKind::NotFound);
}

// A disk unmounted and mounted again: the photo was marked missing while it was away and comes
// back unchanged, so nothing reads it again; it must not stay hidden from the photo lists.
TEST(CurrentReadings, AFileThatIsBackIsNoLongerMissing) {
    DetailWorld w({"a.jpg", "b.jpg"});
    w.store_read("a.jpg", "Stored");
    const fs::path away = w.dir / "away.jpg";
    fs::rename(w.photos / "a.jpg", away);
    // With the file moved away, the call gives an error entry and marks the row missing.
    EXPECT_FALSE(value_of(current_readings(w.libraries, w.reader(), w.id_list({"a.jpg"})))[0]);
    EXPECT_TRUE(w.stored("a.jpg").missing);
    // A missing row is left out of the list, so only b.jpg is listed.
    const auto hidden = value_of(w.libraries.index().list(w.library, FolderFilter{""}));
    EXPECT_EQ(hidden.size(), 1u);

    fs::rename(away, w.photos / "a.jpg");
    // Back with unchanged facts, the stored reading is fresh, so no reader call is made and the
    // missing flag is cleared.
    const auto back = value_of(current_readings(w.libraries, w.reader(), w.id_list({"a.jpg"})));
    EXPECT_EQ(back[0]->friendly.creator, "Stored");
    EXPECT_TRUE(w.batches.empty());
    EXPECT_FALSE(w.stored("a.jpg").missing);
    EXPECT_EQ(value_of(w.libraries.index().list(w.library, FolderFilter{""})).size(), 2u);
}

TEST(CurrentReadings, StalePhotosAreReadInRunsOfFifty) {
    std::vector<std::string> names;
    // 121 photos with p60 fresh leaves 120 stale ones: runs of 50, 50 and 20.
    for (int i = 0; i < 121; ++i) names.push_back("p" + std::to_string(i) + ".jpg");
    DetailWorld w(names);
    w.store_read("p60.jpg", "Stored");  // fresh, in the middle
    for (const auto& name : names) w.creators[w.photos / name] = name;

    const auto entries = value_of(current_readings(w.libraries, w.reader(), w.id_list(names)));
    std::vector<std::size_t> sizes;
    for (const auto& batch : w.batches) sizes.push_back(batch.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{50, 50, 20}));
    // The second run holds p50 to p59 at positions 0 to 9. p60 is skipped, so p61 comes next at
    // position 10.
    EXPECT_EQ(w.batches[1][10], w.photos / "p61.jpg");
    ASSERT_EQ(entries.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        ASSERT_TRUE(entries[i]) << names[i];
        EXPECT_EQ(entries[i]->friendly.creator, names[i] == "p60.jpg" ? "Stored" : names[i]);
    }
}

TEST(CurrentReadings, FailuresOfTheWholeCall) {
    DetailWorld w({"a.jpg", "b.jpg", "broken.jpg"});
    w.creators[w.photos / "a.jpg"] = "Ann";
    w.store_read("broken.jpg", "Stored");
    side_execute(w.libraries.index_path(),
                 "UPDATE photo SET exiftool_json = '{\"SourceFile\":' WHERE id = " + std::to_string(w.ids["broken.jpg"]));

    // One unknown id fails the whole call before anything is read.
    auto unknown = current_readings(w.libraries, w.reader(), std::vector<PhotoId>{w.ids["a.jpg"], 999});
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), AppError::invalid_input("Photo 999 is not in the index"));

    auto broken = current_readings(w.libraries, w.reader(), w.id_list({"a.jpg", "broken.jpg"}));
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind, ErrorKind::Internal);
    EXPECT_NE(broken.error().message.find("that is not JSON"), std::string::npos) << broken.error().message;

    // Another library is open now: nothing is looked at, nothing is read.
    fs::create_directories(w.dir / "other");
    // Opening another folder means the photo library is no longer the open one.
    value_of(w.libraries.open(w.dir / "other"));
    fs::remove(w.photos / "b.jpg");
    auto closed = current_readings(w.libraries, w.reader(), w.id_list({"b.jpg"}));
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message, "Photo " + std::to_string(w.ids["b.jpg"]) + " is not in the open library");
    EXPECT_TRUE(w.batches.empty());
    // The call is refused before any file check, so the removed b.jpg is not marked missing.
    EXPECT_FALSE(w.stored("b.jpg").missing);
}

TEST(CurrentReadings, AnIndexFailureEndsTheCallAndKeepsEarlierChunks) {
    std::vector<std::string> names;
    for (int i = 0; i < 60; ++i) names.push_back("p" + std::to_string(i) + ".jpg");
    DetailWorld w(names);
    for (const auto& name : names) w.creators[w.photos / name] = name;
    // The trigger aborts storing p55, which sits in the second run of fifty.
    side_execute(w.libraries.index_path(), "CREATE TRIGGER refuse BEFORE UPDATE OF exiftool_json ON photo WHEN NEW.id = " +
                                               std::to_string(w.ids["p55.jpg"]) + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const auto outcome = current_readings(w.libraries, w.reader(), w.id_list(names));
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().message.find("refused"), std::string::npos) << outcome.error().message;
    // The first run (p0 to p49) was stored before the failure and stays.
    EXPECT_TRUE(w.stored("p49.jpg").exiftool_json);  // the first chunk stays stored
}

TEST(PhotoDetailJson, KeysInOrderWithNullsWritten) {
    PhotoDetail detail;
    // Optional summary fields are left empty to show they are written as nulls.
    detail.summary = {4, "a.jpg", "x/a.jpg", "/p/x/a.jpg", std::nullopt, std::nullopt, std::nullopt, ThumbnailPending{}};
    detail.friendly.date_taken = DateTaken::value(*DateTakenLocal::parse("2024-05-01T10:20:30"), ZoneOffset::parse("+02:00"));
    // Kept as written: 48.8584 and -0.5 appear unchanged in the output.
    detail.friendly.coordinates = Coordinates{48.8584, -0.5};
    detail.friendly.altitude = 35.0;
    detail.friendly.title = "Sea \"front\"";
    detail.friendly.keywords = {"sea", "Sea"};
    // A rating outside the known values keeps its raw text and is written with kind "foreign".
    detail.friendly.rating = Rating::foreign("7");
    detail.technical.camera_make = "Canon";
    // Written as 0.30000000000000004, the shortest text that gives back the same double.
    detail.technical.focal_length = 0.1 + 0.2;
    // The exposure time is written as its text form, "1/250", not the number of seconds.
    detail.technical.exposure_time = ExposureSeconds{0.004, "1/250"};
    // A NaN aperture is written as null.
    detail.technical.aperture = std::numeric_limits<double>::quiet_NaN();
    detail.technical.iso = 100;
    detail.technical.dimensions = Dimensions{640, 480};
    detail.technical.format = PhotoFormat::Heic;
    detail.technical.file_size = 12345;
    detail.technical.file_modified_at = FileModifiedAt{*DateTakenLocal::parse("2024-05-02T11:00:00"), *ZoneOffset::parse("-05:30")};
    detail.read_issues = {ReadIssue{MetadataField::Altitude, "Composite:GPSAltitude", "high", ReadIssueReason::NotANumber}};

    EXPECT_EQ(to_json_text(detail.to_json()),
              R"({"summary":{"id":4,"name":"a.jpg","path":"x/a.jpg","absolutePath":"/p/x/a.jpg","dateTakenLocal":null,)"
              R"("scanError":null,"writeError":null,"thumbnail":{"kind":"pending"}},)"
              R"("friendly":{"dateTaken":{"kind":"value","local":"2024-05-01T10:20:30","zoneOffset":"+02:00"},)"
              R"("coordinates":{"latitude":48.8584,"longitude":-0.5},"altitude":35,"country":null,"region":null,)"
              R"("city":null,"locationName":null,"title":"Sea \"front\"","description":null,"creator":null,)"
              R"("copyright":null,"keywords":["sea","Sea"],"rating":{"kind":"foreign","raw":"7"}},)"
              R"("technical":{"cameraMake":"Canon","cameraModel":null,"lens":null,"focalLength":0.30000000000000004,)"
              R"("exposureTime":"1/250","aperture":null,"iso":100,"orientation":null,"width":640,"height":480,)"
              R"("format":"heic","fileSize":12345,"fileModifiedAt":"2024-05-02T11:00:00-05:30","subSeconds":null},)"
              R"("readIssues":[{"field":"altitude","standardField":"Composite:GPSAltitude","value":"high","reason":"notANumber"}]})");
}

TEST(PhotoDetail, SummaryShowsTheRowAfterTheFreshRead) {
    DetailWorld w({"a.jpg"});
    // A stale stored read with the creator "Old", plus a thumbnail at 3, so the fresh read must
    // replace both.
    w.store_read("a.jpg", "Old", true);
    value_of(w.libraries.index().update_thumbnail(w.ids["a.jpg"], 3, std::nullopt));
    w.creators[w.photos / "a.jpg"] = "New";
    const auto detail = value_of(get_photo(w.libraries, w.reader(), w.ids["a.jpg"]));
    EXPECT_EQ(detail.friendly.creator, "New");
    // The summary comes from the row after the fresh read, whose thumbnail has been reset, so it
    // shows pending rather than the stored thumbnail.
    EXPECT_EQ(detail.summary.thumbnail, ThumbnailView(ThumbnailPending{}));
    EXPECT_EQ(detail.summary.absolute_path, (w.photos / "a.jpg").native());

    // A failed read is the answer, and it is tried again on the next call.
    w.creators.clear();
    // New content makes the row stale again, and with no creators every read now fails.
    testing::write_file(w.photos / "a.jpg", "rewritten");
    for (int call = 0; call < 2; ++call) {
        const auto failed = get_photo(w.libraries, w.reader(), w.ids["a.jpg"]);
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error().kind, ErrorKind::Exiftool);
    }
    // One reader call for the successful read and one for each failed call, so a failure is never
    // taken as fresh.
    EXPECT_EQ(w.batches.size(), 3u);
    // The raw metadata still shows the last successful read.
    const auto raw = value_of(get_raw_metadata(w.libraries, w.ids["a.jpg"]));
    // Four fields remain from answer_item's five keys once SourceFile is left out. MWG:Creator is
    // the fourth, carrying the last successful creator.
    ASSERT_EQ(raw.size(), 4u);  // SourceFile is not a field
    EXPECT_EQ(raw[3], (RawField{"MWG", "Creator", "New"}));
}

}  // namespace
}  // namespace tamrel
