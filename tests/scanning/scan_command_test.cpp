// The scan as the page starts it: through the command table, with the real library state, index,
// ExifTool, thumbnails and store, and the photo list that follows.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app/commands.hpp"
#include "exiftool/exiftool.hpp"
#include "catalogue/library.hpp"
#include "support/support.hpp"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct ScanWorld {
    testing::TempDir dir;
    testing::FakeApp app;
    std::shared_ptr<Libraries> libraries =
        std::make_shared<Libraries>(dir / "data" / "index.sqlite", dir / "data" / "thumbnails");
    std::shared_ptr<SharedExifTool> exiftool =
        std::make_shared<SharedExifTool>("/usr/bin/perl", testing::pinned_exiftool());
    CommandContext context{&app, libraries, exiftool};

    Json answer(std::string_view name, const Json& arguments) {
        const Response response = dispatch(context, name, arguments);
        if (!response.resolved) throw std::runtime_error(std::string(name) + " failed: " + response.json_text);
        return Json::parse(response.json_text);
    }
};

TEST(ScanCommand, ScansTheOpenLibraryAndItsPhotosAreListedWithThumbnails) {
    ScanWorld w;
    const fs::path photos = w.dir / "photos";
    fs::create_directories(photos / "trip");
    fs::copy_file(fs::path(TAMREL_TEST_FIXTURES) / "landscape_1.jpg", photos / "trip" / "a.jpg");
    fs::copy_file(fs::path(TAMREL_TEST_FIXTURES) / "IMG_5195.HEIC", photos / "b.heic");
    testing::write_file(photos / "broken.jpg", "not a photo");
    w.app.allow_folder(photos);
    const LibraryId id = w.answer("open_library", {{"root", photos.native()}})["id"].get<LibraryId>();

    const Json job = w.answer("start_scan", {{"libraryId", id}});
    ASSERT_TRUE(job.is_number_unsigned());
    const auto report_text = w.app.wait_for_event("scan:done", 60s);
    ASSERT_TRUE(report_text) << "no scan:done";
    const Json report = Json::parse(*report_text);
    EXPECT_EQ(report["jobId"], job);
    EXPECT_EQ(report["found"], 3);
    EXPECT_EQ(report["metadataRead"], 3);
    EXPECT_EQ(report["failed"], 1);
    EXPECT_EQ(report["cancelled"], false);
    EXPECT_TRUE(report["stoppedBy"].is_null()) << report;
    ASSERT_EQ(report["failures"].size(), 1u);
    EXPECT_EQ(report["failures"][0]["path"], "broken.jpg");

    const Json listed = w.answer("list_photos", {{"libraryId", id}, {"filter", {{"kind", "folder"}, {"path", ""}}}});
    ASSERT_EQ(listed.size(), 3u) << listed;
    int made = 0;
    for (const Json& photo : listed) {
        if (photo["thumbnail"]["kind"] == "made") {
            ++made;
            EXPECT_TRUE(fs::is_regular_file(photo["thumbnail"]["path"].get<std::string>())) << photo;
        }
    }
    EXPECT_EQ(made, 2) << listed;

    // The job was released before the report: the next scan starts at once and has nothing to read
    // but the photo that failed.
    const Json again = w.answer("start_scan", {{"libraryId", id}});
    EXPECT_GT(again.get<JobId>(), job.get<JobId>());
    const auto second = w.app.wait_for_event("scan:done", 60s, 2);
    ASSERT_TRUE(second) << "no second scan:done";
    EXPECT_EQ(Json::parse(*second)["toRead"], 1) << *second;
}

// A library that holds the data folder in a visible folder (a home folder opened as a library,
// with XDG_DATA_HOME below it): the scans never enter it, so the thumbnails they make are never
// found as photos, while the library's other folders are scanned as ever.
TEST(ScanCommand, AScanNeverEntersTheDataFolderInsideTheLibrary) {
    ScanWorld w;  // its data folder is "data" in the folder that becomes the library
    const fs::path home = w.dir.path();
    fs::create_directories(home / "photos");
    fs::copy_file(fs::path(TAMREL_TEST_FIXTURES) / "landscape_1.jpg", home / "photos" / "a.jpg");
    fs::copy_file(fs::path(TAMREL_TEST_FIXTURES) / "landscape_6.jpg", home / "b.jpg");
    // A folder named like the data folder's own is no reason to skip it.
    fs::create_directories(home / "other" / "thumbnails");
    fs::copy_file(fs::path(TAMREL_TEST_FIXTURES) / "landscape_1.jpg", home / "other" / "thumbnails" / "c.jpg");
    w.app.allow_folder(home);
    const LibraryId id = w.answer("open_library", {{"root", home.native()}})["id"].get<LibraryId>();

    for (std::size_t scan = 1; scan <= 3; ++scan) {
        SCOPED_TRACE("scan " + std::to_string(scan));
        w.answer("start_scan", {{"libraryId", id}});
        const auto report_text = w.app.wait_for_event("scan:done", 60s, scan);
        ASSERT_TRUE(report_text) << "no scan:done";
        const Json report = Json::parse(*report_text);
        EXPECT_EQ(report["found"], 3) << report;
        EXPECT_TRUE(report["stoppedBy"].is_null()) << report;
        EXPECT_EQ(report["thumbnailsDone"], scan == 1 ? 3 : 0) << report;

        const Json listed = w.answer("list_photos", {{"libraryId", id}, {"filter", {{"kind", "folder"}, {"path", ""}}}});
        std::vector<std::string> paths;
        for (const Json& photo : listed) paths.push_back(photo["path"].get<std::string>());
        std::sort(paths.begin(), paths.end());
        EXPECT_EQ(paths, (std::vector<std::string>{"b.jpg", "other/thumbnails/c.jpg", "photos/a.jpg"}));
        const Json tree = w.answer("list_folders", {{"libraryId", id}});
        for (const Json& child : tree["children"]) EXPECT_NE(child["name"], "data") << tree;
    }
    EXPECT_TRUE(fs::exists(w.dir / "data" / "thumbnails")) << "the thumbnails were made inside the library";
}

}  // namespace
}  // namespace tamrel
