// The merged view of a selection: the merge rules, the JSON form, and get_selection over current
// readings with backups and unreadable photos.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

#include "catalogue/index_fixtures.hpp"
#include "catalogue/library.hpp"
#include "catalogue/photo.hpp"
#include "catalogue/selection.hpp"
#include "support/support.hpp"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::value_of;

// A reading with the parts a case sets; everything else absent.
PhotoReading reading(const std::function<void(PhotoReading&)>& set = {}) {
    // Every reading gets the same file modification time, so that field never makes two readings
    // differ.
    PhotoReading r;
    r.technical.file_modified_at = FileModifiedAt{*DateTakenLocal::parse("2024-01-01T00:00:00"), *ZoneOffset::parse("+00:00")};
    // With no set given, the reading keeps only that time.
    if (set) set(r);
    return r;
}

// The readings are merged through pointers and turned to JSON; the key is looked up at the top
// level first and otherwise under "technical", so format, cameraModel and totalSize work too.
std::string merged_member(const std::vector<PhotoReading>& readings, const std::string& key) {
    std::vector<const PhotoReading*> pointers;
    for (const auto& r : readings) pointers.push_back(&r);
    const Json merged = merge_readings(pointers).to_json();
    if (merged.contains(key)) return to_json_text(merged[key]);
    return to_json_text(merged["technical"][key]);
}

// Dates in the cases share this local time and differ only by zone offset.
const DateTakenLocal kNoon = *DateTakenLocal::parse("2024-05-01T12:00:00");

TEST(SelectionMerge, Rules) {
    // Each helper builds a reading with one field set, so each case shows one merge rule.
    auto title = [](std::optional<std::string> text) { return reading([=](PhotoReading& r) { r.friendly.title = text; }); };
    auto keywords = [](std::vector<std::string> words) {
        return reading([=](PhotoReading& r) { r.friendly.keywords = words; });
    };
    // Stars go through Rating::value as a byte.
    auto stars = [](int n) { return reading([=](PhotoReading& r) { r.friendly.rating = Rating::value(static_cast<std::uint8_t>(n)); }); };
    auto date = [](std::optional<ZoneOffset> offset) {
        return reading([=](PhotoReading& r) { r.friendly.date_taken = DateTaken::value(kNoon, offset); });
    };
    // Format and size are set together, so the same readings serve both the format and the
    // totalSize cases.
    auto format = [](PhotoFormat f, Bytes size) {
        return reading([=](PhotoReading& r) {
            r.technical.format = f;
            r.technical.file_size = size;
        });
    };
    struct Case {
        const char* what;
        std::vector<PhotoReading> readings;
        std::string key;
        std::string json;
    };
    // When all readings agree the field is "same" with the value, or null if all lack it;
    // otherwise it is "mixed" with distinctCount, where absence counts as one value and case or
    // trailing blanks make another. Rating instead lists the distinct values in order of first
    // appearance, with no tag equal to 0 stars and a foreign "1" distinct from 1 star. Keywords
    // count photos, so a repeat within one photo counts once. Sizes add up: 1000 + 234 = 1234.
    const Case cases[] = {
        {"one photo without a title", {title(std::nullopt)}, "title", R"({"kind":"same","value":null})"},
        {"one photo", {title("Sea")}, "title", R"({"kind":"same","value":"Sea"})"},
        {"a title and none", {title("Sea"), title(std::nullopt)}, "title", R"({"kind":"mixed","distinctCount":2})"},
        {"case and blanks matter", {title("Sea"), title("sea"), title(std::nullopt), title("Sea ")}, "title",
         R"({"kind":"mixed","distinctCount":4})"},
        {"all the same", {title("Sea"), title("Sea"), title("Sea")}, "title", R"({"kind":"same","value":"Sea"})"},
        {"no coordinates at all", {reading(), reading()}, "coordinates", R"({"kind":"same","value":null})"},
        {"equal coordinates",
         {reading([](PhotoReading& r) { r.friendly.coordinates = Coordinates{1.5, -2}; }),
          reading([](PhotoReading& r) { r.friendly.coordinates = Coordinates{1.5, -2}; })},
         "coordinates", R"({"kind":"same","value":{"latitude":1.5,"longitude":-2}})"},
        {"altitude as its shortest number",
         {reading([](PhotoReading& r) { r.friendly.altitude = 12.0; }), reading([](PhotoReading& r) { r.friendly.altitude = 12.0; })},
         "altitude", R"({"kind":"same","value":12})"},
        {"a zone offset makes another date", {date(std::nullopt), date(ZoneOffset::parse("+02:00"))}, "dateTaken",
         R"({"kind":"mixed","distinctCount":2})"},
        {"the shared date", {date(ZoneOffset::parse("+02:00")), date(ZoneOffset::parse("+02:00"))}, "dateTaken",
         R"({"kind":"same","value":{"kind":"value","local":"2024-05-01T12:00:00","zoneOffset":"+02:00"}})"},
        {"each photo counts once per keyword; case matters",
         {keywords({"sea", "sea", "Sea"}), keywords({"sun", "sea"})}, "keywords",
         R"([{"keyword":"sea","count":2},{"keyword":"Sea","count":1},{"keyword":"sun","count":1}])"},
        {"no keywords", {reading()}, "keywords", "[]"},
        {"ratings in order of first appearance", {stars(3), stars(3), stars(5)}, "rating",
         R"({"kind":"mixed","values":[{"kind":"value","stars":3},{"kind":"value","stars":5}]})"},
        {"no rating tag is 0 stars", {stars(0), reading()}, "rating", R"({"kind":"same","value":{"kind":"value","stars":0}})"},
        {"a foreign rating is another value",
         {stars(1), reading([](PhotoReading& r) { r.friendly.rating = Rating::foreign("1"); }),
          reading([](PhotoReading& r) { r.friendly.rating = Rating::foreign("1"); })},
         "rating", R"({"kind":"mixed","values":[{"kind":"value","stars":1},{"kind":"foreign","raw":"1"}]})"},
        {"a JPEG and a PNG", {format(PhotoFormat::Jpeg, 1000), format(PhotoFormat::Png, 234)}, "format",
         R"({"kind":"mixed","distinctCount":2})"},
        {"the format is never null", {format(PhotoFormat::Tiff, 1)}, "format", R"({"kind":"same","value":"tiff"})"},
        {"sizes add up", {format(PhotoFormat::Jpeg, 1000), format(PhotoFormat::Png, 234)}, "totalSize", "1234"},
        {"camera model", {reading([](PhotoReading& r) { r.technical.camera_model = "X"; }), reading()}, "cameraModel",
         R"({"kind":"mixed","distinctCount":2})"},
    };
    // The case's what is printed with any mismatch.
    for (const auto& c : cases) EXPECT_EQ(merged_member(c.readings, c.key), c.json) << c.what;
}

TEST(SelectionJson, KeysInOrderWithNullsWritten) {
    // A single reading sets a few fields, so the rest must come out as "same" with null.
    const std::vector<PhotoReading> readings{
        reading([](PhotoReading& r) {
            r.friendly.city = "Oslo";
            r.friendly.keywords = {"a\"b"};
            r.technical.lens = "50mm";
            r.technical.file_size = 10;
        }),
    };
    std::vector<const PhotoReading*> pointers{&readings[0]};
    // The view holds photo ids 9 and 3, one backup, the merge, and one unreadable photo.
    SelectionView view{{9, 3}, 1, merge_readings(pointers), {UnreadablePhoto{3, "x/b.png", "ExifTool could not read it"}}};
    // Every merged key is written, nulls included, in a fixed order, with the technical fields
    // nested and the quote in the keyword escaped.
    EXPECT_EQ(to_json_text(view.to_json()),
              R"({"photoIds":[9,3],"backupCount":1,"merged":{"dateTaken":{"kind":"same","value":null},)"
              R"("coordinates":{"kind":"same","value":null},"altitude":{"kind":"same","value":null},)"
              R"("country":{"kind":"same","value":null},"region":{"kind":"same","value":null},)"
              R"("city":{"kind":"same","value":"Oslo"},"locationName":{"kind":"same","value":null},)"
              R"("title":{"kind":"same","value":null},"description":{"kind":"same","value":null},)"
              R"("creator":{"kind":"same","value":null},"copyright":{"kind":"same","value":null},)"
              R"("keywords":[{"keyword":"a\"b","count":1}],"rating":{"kind":"same","value":{"kind":"value","stars":0}},)"
              R"("technical":{"cameraModel":{"kind":"same","value":null},"lens":{"kind":"same","value":"50mm"},)"
              R"("format":{"kind":"same","value":"jpeg"},"totalSize":10}},)"
              R"("unreadable":[{"photoId":3,"path":"x/b.png","detail":"ExifTool could not read it"}]})");
    // With no merge and no unreadable photos, "merged" is written as null and "unreadable" as an
    // empty array; neither key is dropped.
    view.merged.reset();
    view.unreadable.clear();
    EXPECT_EQ(to_json_text(view.to_json()), R"({"photoIds":[9,3],"backupCount":1,"merged":null,"unreadable":[]})");
}

// A library opened on a temporary photos folder, each named photo indexed and also written to disk
// with its own name as content. titles decides what the reader answers, and runs counts its calls.
struct SelectionWorld {
    testing::TempDir dir;
    Libraries libraries{dir / "index.sqlite", dir / "thumbnails"};
    fs::path photos = dir / "photos";
    LibraryId library = 0;
    std::map<std::string, PhotoId> ids;
    std::map<fs::path, std::string> titles;  // absent: ExifTool refuses the photo
    std::size_t runs = 0;

    explicit SelectionWorld(const std::vector<std::string>& names) {
        fs::create_directories(photos / "x");
        library = value_of(libraries.open(photos)).id;
        ids = testing::add_photos(libraries.index(), library, names);
        for (const auto& name : names) testing::write_file(photos / name, name);
    }
    // The reader answers one result per path, in order: a path absent from titles is refused,
    // otherwise the reading carries the title and a file size equal to the length of the full path
    // text, so total sizes can be predicted.
    BatchRead reader() {
        return [this](std::span<const fs::path> paths) -> Result<std::vector<Result<Answered>>> {
            ++runs;
            std::vector<Result<Answered>> out;
            for (const auto& path : paths) {
                auto title = titles.find(path);
                if (title == titles.end()) {
                    // continue keeps a refused path from also getting an answer.
                    out.push_back(fail(AppError::exiftool("ExifTool could not read \"" + path.native() + "\"", path)));
                    continue;
                }
                Answered answered;
                answered.reading = reading([&](PhotoReading& r) {
                    r.friendly.title = title->second;
                    r.technical.file_size = path.native().size();
                });
                answered.answer_json = R"({"SourceFile":"x"})";
                out.push_back(std::move(answered));
            }
            return out;
        };
    }
    // Ids come back in the order of the given names; at() throws on a name that was never added.
    std::vector<PhotoId> id_list(const std::vector<std::string>& names) {
        std::vector<PhotoId> out;
        for (const auto& name : names) out.push_back(ids.at(name));
        return out;
    }
};

TEST(Selection, RefusesAnEmptyOrRepeatingSelectionBeforeReading) {
    SelectionWorld w({"a.jpg", "b.jpg"});
    // An empty selection is refused as invalid input.
    EXPECT_EQ(get_selection(w.libraries, w.reader(), {}).error(), AppError::invalid_input("The selection names no photo"));
    const PhotoId a = w.ids["a.jpg"], b = w.ids["b.jpg"];
    const auto twice = get_selection(w.libraries, w.reader(), std::vector<PhotoId>{a, b, a, b});
    // In a, b, a, b the first repeat is a, and that is the id the message names.
    EXPECT_EQ(twice.error(), AppError::invalid_input("Photo " + std::to_string(a) + " is in the selection twice"));
    // Both refusals come before any read: the reader was never called and photo a gained no scan
    // error.
    EXPECT_EQ(w.runs, 0u);
    EXPECT_FALSE(value_of(w.libraries.index().photo(a))->listed.scan_error);
}

TEST(Selection, MergesTheReadableAndListsTheUnreadable) {
    SelectionWorld w({"a.jpg", "x/b.png", "c.jpg", "gone.jpg"});
    w.titles[w.photos / "a.jpg"] = "Sea";
    w.titles[w.photos / "c.jpg"] = "Sea";
    // gone.jpg stays in the index but its file is removed, while its backup file remains.
    fs::remove(w.photos / "gone.jpg");
    testing::write_file(w.photos / "a.jpg_original", "backup");
    testing::write_file(w.photos / "gone.jpg_original", "backup");
    // Of the four backup names only a.jpg's and gone.jpg's are regular files, so the expected
    // count is 2.
    fs::create_directory(w.photos / "c.jpg_original");                          // a folder is no backup
    fs::create_symlink(w.photos / "a.jpg_original", w.photos / "x/b.png_original");  // nor is a link

    // The order differs from the order the photos were added in, so the view must follow the
    // selection.
    const std::vector<std::string> order{"gone.jpg", "a.jpg", "x/b.png", "c.jpg"};
    const auto view = value_of(get_selection(w.libraries, w.reader(), w.id_list(order)));
    EXPECT_EQ(view.photo_ids, w.id_list(order));
    EXPECT_EQ(view.backup_count, 2u);
    ASSERT_TRUE(view.merged);
    // a.jpg and c.jpg both read "Sea"; the two photos that could not be read take no part in the
    // merge.
    EXPECT_EQ(view.merged->title, FieldView(SameValue{"Sea"}));
    // Only readable photos add to the size: the lengths of their full path texts, as the reader
    // sets them.
    EXPECT_EQ(view.merged->technical.total_size, (w.photos / "a.jpg").native().size() + (w.photos / "c.jpg").native().size());
    const auto gone = w.photos / "gone.jpg";
    // Unreadable photos come in selection order with their library-relative paths; gone.jpg's
    // detail is the failure to open its file, and x/b.png's is the reader's refusal.
    EXPECT_EQ(view.unreadable,
              (std::vector<UnreadablePhoto>{
                  {w.ids["gone.jpg"], "gone.jpg", "Could not open the photo \"" + gone.native() + "\": No such file or directory (os error 2)"},
                  {w.ids["x/b.png"], "x/b.png", "ExifTool could not read \"" + (w.photos / "x/b.png").native() + "\""}}));
    // All four photos went to the reader in one call.
    EXPECT_EQ(w.runs, 1u);
}

// A big selection is read and merged a part at a time; what comes first in the selection must
// still come first in the answer, whichever part it lies in.
TEST(Selection, ABigSelectionMergesAsOneInSelectionOrder) {
    std::vector<std::string> names;
    for (int i = 0; i < 700; ++i) names.push_back("p" + std::to_string(i) + ".jpg");
    SelectionWorld w(names);
    std::map<fs::path, PhotoReading> readings;
    for (int i = 0; i < 700; ++i) {
        // Photos 5, 102, 199 and so on up the list are unreadable, so refusals fall in several
        // parts.
        if (i % 97 == 5) continue;  // unreadable, in several parts of the selection
        readings[w.photos / names[i]] = reading([&](PhotoReading& r) {
            r.friendly.title = "Walk " + std::to_string(i % 3);
            // New keywords and ratings keep appearing late in the selection.
            r.friendly.keywords = {"k" + std::to_string(i / 50), "k" + std::to_string(i % 7), "k" + std::to_string(i / 50)};
            // From photo 600 on, ratings are foreign values, so new distinct ratings appear only
            // late in the selection.
            r.friendly.rating = i < 600 ? Rating::value(static_cast<std::uint8_t>(i % 2)) : Rating::foreign("x" + std::to_string(i % 3));
            r.technical.file_size = static_cast<Bytes>(i);
        });
    }
    std::size_t runs = 0;
    // The reader answers the stored reading for each path or a refusal, and counts its calls.
    const BatchRead read = [&](std::span<const fs::path> paths) -> Result<std::vector<Result<Answered>>> {
        ++runs;
        std::vector<Result<Answered>> out;
        for (const auto& path : paths) {
            auto found = readings.find(path);
            if (found == readings.end()) {
                out.push_back(fail(AppError::exiftool("ExifTool could not read it", path)));
            } else {
                out.push_back(Answered{found->second, R"({"SourceFile":"x"})"});
            }
        }
        return out;
    };

    // The selection in another order than the names, so that order is the selection's own.
    std::vector<std::string> order(names.rbegin(), names.rend());
    // The selection is the names reversed.
    const auto view = value_of(get_selection(w.libraries, read, w.id_list(order)));

    // The expected view is one merge of every readable reading, in selection order; equal JSON
    // shows that merging part by part gives the same keyword counts and rating order.
    std::vector<const PhotoReading*> readable;
    std::vector<UnreadablePhoto> unreadable;
    for (const auto& name : order) {
        auto found = readings.find(w.photos / name);
        if (found != readings.end()) {
            readable.push_back(&found->second);
        } else {
            unreadable.push_back({w.ids.at(name), name, "ExifTool could not read it"});
        }
    }
    ASSERT_TRUE(view.merged);
    EXPECT_EQ(view.merged->to_json(), merge_readings(readable).to_json());
    EXPECT_EQ(view.unreadable, unreadable);
    EXPECT_EQ(view.photo_ids, w.id_list(order));
    // One reader call per part: 700 divided by kCurrentReadingBatch, rounded up.
    EXPECT_EQ(runs, (700 + kCurrentReadingBatch - 1) / kCurrentReadingBatch);
}

// The second time, the photos come from their stored answers, a few hundred at a time while the
// next ones are fetched from the index: the view must not change, whichever part a photo is in.
TEST(Selection, ABigSelectionFromTheIndexIsTheSameAsReadAfresh) {
    std::vector<std::string> names;
    for (int i = 0; i < 1100; ++i) names.push_back("p" + std::to_string(i) + ".jpg");
    SelectionWorld w(names);
    std::map<fs::path, Answered> answers;
    for (int i = 0; i < 1100; ++i) {
        // Photos 7, 218, 429, 640, 851 and 1062 are unreadable, which gives the six expected
        // later.
        if (i % 211 == 7) continue;  // unreadable, in every part of the selection
        const fs::path path = w.photos / names[i];
        Json item = Json::object();
        item["SourceFile"] = path.native();
        item["System:FileSize"] = std::to_string(i);
        item["System:FileModifyDate"] = "2024:05:01 10:20:30+02:00";
        item["File:FileType"] = i % 5 == 0 ? "PNG" : "JPEG";
        item["XMP-dc:Title"] = "Walk " + std::to_string(i % 3);
        item["MWG:Keywords"] = Json::array({"k" + std::to_string(i / 100), "k" + std::to_string(i % 7)});
        item["MWG:Rating"] = i < 900 ? std::to_string(i % 2) : "x" + std::to_string(i % 3);
        const std::string text = to_json_text(item);
        // Each answer's reading is built from its own JSON text through
        // metadata::reading_from_json, so the stored text and the fresh reading agree.
        answers[path] = Answered{value_of(metadata::reading_from_json(path, text)), text};
    }
    std::set<fs::path> asked;
    // Every path handed to the reader is recorded, so the test can tell which photos were read
    // again.
    const BatchRead read = [&](std::span<const fs::path> paths) -> Result<std::vector<Result<Answered>>> {
        std::vector<Result<Answered>> out;
        for (const auto& path : paths) {
            asked.insert(path);
            auto found = answers.find(path);
            if (found == answers.end()) {
                out.push_back(fail(AppError::exiftool("ExifTool could not read it", path)));
            } else {
                out.push_back(found->second);
            }
        }
        return out;
    };
    std::vector<std::string> order(names.rbegin(), names.rend());

    const auto fresh = value_of(get_selection(w.libraries, read, w.id_list(order)));
    // The first call reads every photo.
    EXPECT_EQ(asked.size(), names.size());
    asked.clear();
    // Backups at 3, 153 and so on up to 1053 make eight, all written after the first call, so the
    // second call must look for backups afresh.
    for (int i = 3; i < 1100; i += 150) testing::write_file(w.photos / (names[i] + "_original"), "backup");
    const auto stored = value_of(get_selection(w.libraries, read, w.id_list(order)));

    ASSERT_TRUE(fresh.merged);
    // Read from stored answers, the merge and the unreadable list must equal the fresh ones.
    EXPECT_EQ(stored.merged, fresh.merged);
    EXPECT_EQ(stored.unreadable, fresh.unreadable);
    EXPECT_EQ(stored.unreadable.size(), 6u);
    EXPECT_EQ(stored.backup_count, 8u);
    // Only the unreadable photos went to ExifTool again.
    std::set<fs::path> unreadable;
    // Readable photos come from the index, so only the unreadable ones were asked of the reader
    // again.
    for (const auto& photo : fresh.unreadable) unreadable.insert(w.photos / photo.path);
    EXPECT_EQ(asked, unreadable);
}

TEST(Selection, AllUnreadableGivesNoMergeButCountsBackups) {
    SelectionWorld w({"a.jpg", "b.jpg"});
    testing::write_file(w.photos / "b.jpg_original", "backup");
    // Both photos are refused by the reader, since titles is empty.
    const auto view = value_of(get_selection(w.libraries, w.reader(), w.id_list({"a.jpg", "b.jpg"})));
    // With no photo readable there is no merge, yet b.jpg's backup is still counted.
    EXPECT_FALSE(view.merged);
    EXPECT_EQ(view.backup_count, 1u);
    EXPECT_EQ(view.unreadable.size(), 2u);
}

TEST(Selection, APhotoOutsideTheOpenLibraryFailsTheCall) {
    SelectionWorld w({"a.jpg"});
    w.titles[w.photos / "a.jpg"] = "Sea";
    // An id the index does not hold fails the whole call, even next to a valid one.
    EXPECT_EQ(get_selection(w.libraries, w.reader(), std::vector<PhotoId>{w.ids["a.jpg"], 404}).error(),
              AppError::invalid_input("Photo 404 is not in the index"));
    fs::create_directories(w.dir / "other");
    // Opening another library makes a.jpg's id belong to a library that is no longer open.
    value_of(w.libraries.open(w.dir / "other"));
    EXPECT_EQ(get_selection(w.libraries, w.reader(), w.id_list({"a.jpg"})).error().message,
              "Photo " + std::to_string(w.ids["a.jpg"]) + " is not in the open library");
    // Neither refusal reached the reader.
    EXPECT_EQ(w.runs, 0u);
}

}  // namespace
}  // namespace tamrel
