// get_photo, get_raw_metadata and get_selection as the page calls them: through the command table,
// with the real library state, index and ExifTool on photo files that change underneath.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "app/commands.hpp"
#include "exiftool/exiftool.hpp"
#include "support/image_fixtures.hpp"
#include "catalogue/index_fixtures.hpp"
#include "catalogue/library.hpp"
#include "scanning/scan.hpp"
#include "scanning/scan_catalogue.hpp"
#include "support/support.hpp"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::value_of;

struct DetailCommandWorld {
    testing::TempDir dir;
    testing::FakeApp app;
    std::shared_ptr<Libraries> libraries =
        std::make_shared<Libraries>(dir / "data" / "index.sqlite", dir / "data" / "thumbnails");
    std::shared_ptr<SharedExifTool> exiftool =
        std::make_shared<SharedExifTool>("/usr/bin/perl", testing::pinned_exiftool());
    CommandContext context{&app, libraries, exiftool};
    fs::path photos = dir / "photos";
    LibraryId library = 0;
    std::map<std::string, PhotoId> ids;

    // The files are put in the index as a scan walk would find them; none has been read yet.
    explicit DetailCommandWorld(const std::vector<std::string>& names) {
        fs::create_directories(photos);
        app.allow_folder(photos);
        library = answer("open_library", {{"root", photos.native()}})["id"].get<LibraryId>();
        ids = testing::add_photos(libraries->index(), library, names);
    }

    Response call(std::string_view name, const Json& arguments) { return dispatch(context, name, arguments); }
    Json answer(std::string_view name, const Json& arguments) {
        const Response response = call(name, arguments);
        if (!response.resolved) throw std::runtime_error(std::string(name) + " failed: " + response.json_text);
        return Json::parse(response.json_text);
    }
    Json rejection(std::string_view name, const Json& arguments) {
        const Response response = call(name, arguments);
        if (response.resolved) throw std::runtime_error(std::string(name) + " resolved: " + response.json_text);
        return Json::parse(response.json_text);
    }
    // Changes the photo the way another program would, with the pinned ExifTool's command line.
    void retitle(const std::string& name, const std::string& title, bool keep_backup) {
        const std::string command = "/usr/bin/perl '" + testing::pinned_exiftool().native() + "' -q " +
                                    (keep_backup ? "" : "-overwrite_original ") + "'-XMP-dc:Title=" + title + "' '" +
                                    (photos / name).native() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    Json listed() { return answer("list_photos", {{"libraryId", library}, {"filter", {{"kind", "folder"}, {"path", ""}}}}); }
};

void copy_fixture(const char* fixture, const fs::path& to) {
    fs::copy_file(fs::path(TAMREL_TEST_FIXTURES) / fixture, to, fs::copy_options::overwrite_existing);
}

TEST(DetailCommands, GetPhotoFollowsTheFileOnDisk) {
    DetailCommandWorld w({"a.jpg", "c.jpg"});
    copy_fixture("Canon_40D.jpg", w.photos / "a.jpg");
    testing::write_file(w.photos / "c.jpg", "not a photo");
    const PhotoId a = w.ids["a.jpg"];

    const Response first = w.call("get_photo", {{"photoId", a}});
    ASSERT_TRUE(first.resolved) << first.json_text;
    const Json detail = Json::parse(first.json_text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : detail.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"summary", "friendly", "technical", "readIssues"}));
    EXPECT_EQ(detail["summary"]["path"], "a.jpg");
    EXPECT_EQ(detail["summary"]["absolutePath"], (w.photos / "a.jpg").native());
    EXPECT_EQ(detail["technical"]["cameraMake"], "Canon");
    EXPECT_EQ(detail["technical"]["cameraModel"], "Canon EOS 40D");
    EXPECT_EQ(detail["technical"]["format"], "jpeg");
    EXPECT_EQ(detail["technical"]["fileSize"], fs::file_size(w.photos / "a.jpg"));
    EXPECT_TRUE(detail["friendly"]["title"].is_null());

    // Unchanged: answered from the index, byte for byte, even with no ExifTool to run.
    auto no_exiftool = std::make_shared<SharedExifTool>("/usr/bin/perl", w.dir / "no-such-exiftool");
    w.context.exiftool = no_exiftool;
    EXPECT_EQ(w.call("get_photo", {{"photoId", a}}), first);
    w.context.exiftool = w.exiftool;

    // Rewritten by another program: read again, stored, and its thumbnail is due again.
    value_of(w.libraries->index().update_thumbnail(a, 1, std::nullopt));
    w.retitle("a.jpg", "Sea", true);
    const Json changed = w.answer("get_photo", {{"photoId", a}});
    EXPECT_EQ(changed["friendly"]["title"], "Sea");
    EXPECT_EQ(changed["summary"]["thumbnail"], Json::parse(R"({"kind":"pending"})"));
    const Json raw = w.answer("get_raw_metadata", {{"photoId", a}});
    EXPECT_NE(std::find(raw.begin(), raw.end(), Json::parse(R"({"group":"XMP-dc","name":"Title","value":"Sea"})")), raw.end())
        << raw;

    // The file is gone: notFound with its path, and it leaves the photo list.
    fs::remove(w.photos / "a.jpg");
    const std::string gone = (w.photos / "a.jpg").native();
    EXPECT_EQ(w.call("get_photo", {{"photoId", a}}).json_text,
              R"({"kind":"notFound","message":"Could not open the photo \")" + gone +
                  R"x(\": No such file or directory (os error 2)","path":")x" + gone + R"("})");
    for (const Json& photo : w.listed()) EXPECT_NE(photo["id"], a);
    // The raw metadata still shows the last successful read.
    EXPECT_EQ(w.answer("get_raw_metadata", {{"photoId", a}}), raw);

    // A file ExifTool cannot read: its error, and no raw metadata, until it becomes a photo.
    const PhotoId c = w.ids["c.jpg"];
    EXPECT_EQ(w.rejection("get_photo", {{"photoId", c}})["kind"], "exiftool");
    EXPECT_EQ(w.call("get_raw_metadata", {{"photoId", c}}).json_text,
              R"({"kind":"invalidInput","message":"Photo )" + std::to_string(c) + R"( has no metadata read yet","path":null})");
    copy_fixture("landscape_1.jpg", w.photos / "c.jpg");
    EXPECT_EQ(w.answer("get_photo", {{"photoId", c}})["summary"]["scanError"], nullptr);
}

TEST(DetailCommands, PhotosOfAnotherLibraryAreRefused) {
    DetailCommandWorld w({"a.jpg"});
    copy_fixture("landscape_1.jpg", w.photos / "a.jpg");
    fs::create_directories(w.dir / "other");
    w.app.allow_folder(w.dir / "other");
    w.answer("open_library", {{"root", (w.dir / "other").native()}});
    const std::string refusal =
        R"({"kind":"invalidInput","message":"Photo )" + std::to_string(w.ids["a.jpg"]) + R"( is not in the open library","path":null})";
    EXPECT_EQ(w.call("get_photo", {{"photoId", w.ids["a.jpg"]}}).json_text, refusal);
    EXPECT_EQ(w.call("get_raw_metadata", {{"photoId", w.ids["a.jpg"]}}).json_text, refusal);
    EXPECT_EQ(w.call("get_selection", {{"photoIds", {w.ids["a.jpg"]}}}).json_text, refusal);
    EXPECT_FALSE(value_of(w.libraries->index().photo(w.ids["a.jpg"]))->exiftool_json);
}

TEST(DetailCommands, GetSelectionOfAJpegAPngAndAnUnreadableFile) {
    DetailCommandWorld w({"a.jpg", "b.png", "broken.jpg"});
    copy_fixture("landscape_1.jpg", w.photos / "a.jpg");
    testing::save_quadrants(w.photos / "b.png", testing::Container::Png, 16, 8);
    testing::write_file(w.photos / "broken.jpg", "not a photo");
    w.retitle("a.jpg", "Sea", true);  // leaves a backup
    w.retitle("b.png", "Sea", false);
    const PhotoId a = w.ids["a.jpg"], b = w.ids["b.png"], broken = w.ids["broken.jpg"];

    const Json view = w.answer("get_selection", {{"photoIds", {broken, b, a}}});
    EXPECT_EQ(view["photoIds"], Json::parse("[" + std::to_string(broken) + "," + std::to_string(b) + "," + std::to_string(a) + "]"));
    EXPECT_EQ(view["backupCount"], 1);
    const Json& merged = view["merged"];
    EXPECT_EQ(to_json_text(merged["title"]), R"({"kind":"same","value":"Sea"})");
    EXPECT_EQ(to_json_text(merged["technical"]["format"]), R"({"kind":"mixed","distinctCount":2})");
    EXPECT_EQ(merged["technical"]["totalSize"], fs::file_size(w.photos / "a.jpg") + fs::file_size(w.photos / "b.png"));
    ASSERT_EQ(view["unreadable"].size(), 1u) << view;
    EXPECT_EQ(view["unreadable"][0]["photoId"], broken);
    EXPECT_EQ(view["unreadable"][0]["path"], "broken.jpg");
    EXPECT_EQ(view["unreadable"][0]["detail"], value_of(w.libraries->index().photo(broken))->listed.scan_error);

    EXPECT_EQ(w.call("get_selection", {{"photoIds", Json::array()}}).json_text,
              R"({"kind":"invalidInput","message":"The selection names no photo","path":null})");
    EXPECT_EQ(w.call("get_selection", {{"photoIds", {a, b, a}}}).json_text,
              R"({"kind":"invalidInput","message":"Photo )" + std::to_string(a) + R"( is in the selection twice","path":null})");
}

// Commands refresh photos while others do and while a scan reads the same files: every lock is
// taken on its own, so none of this may deadlock or trip the one-lock-at-a-time rule.
TEST(DetailCommandsConcurrent, RefreshesWhileOtherCommandsAndAScanRead) {
    std::vector<std::string> names;
    for (int i = 0; i < 6; ++i) names.push_back("p" + std::to_string(i) + ".jpg");
    DetailCommandWorld w(names);
    Json all = Json::array();
    for (const auto& name : names) {
        copy_fixture("landscape_1.jpg", w.photos / name);
        all.push_back(w.ids[name]);
    }

    // The scan the start_scan command starts, with a stand-in for the image library: the point
    // here is ExifTool and the index shared with the commands.
    auto catalogue = std::make_shared<LibraryCatalogue>(*w.libraries, w.libraries->index(), w.libraries->thumbnails(),
                                                        library_reader(w.libraries, w.exiftool));
    const auto job = start_scan(w.app, *w.libraries, std::move(catalogue), w.library,
                                default_scan_settings([](const fs::path&) -> Result<std::string> { return "jpeg"; }));
    ASSERT_TRUE(job) << job.error().message;

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; ++round) {
                const Response response = t % 2 ? w.call("get_selection", {{"photoIds", all}})
                                                 : w.call("get_photo", {{"photoId", all[(t + round) % all.size()]}});
                if (!response.resolved || response.json_text.find("\"unreadable\":[{") != std::string::npos) ++failures;
                // Another program touches a file: the next call reads it again.
                const fs::path touched = w.photos / names[(t * 3 + round) % names.size()];
                fs::last_write_time(touched, fs::last_write_time(touched) + std::chrono::seconds(1 + t));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(w.app.wait_for_event("scan:done", 60s)) << "no scan:done";
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(w.answer("get_selection", {{"photoIds", all}})["unreadable"].size(), 0u);
}

}  // namespace
}  // namespace tamrel
