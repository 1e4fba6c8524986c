/*
 * Tests walk() and the merge it feeds. A walk lists a library root into folders and found photos,
 * along with the names it cannot use and the folders it cannot read. The tests check which entries
 * count as photos, their order, and how a locked folder or a non-UTF-8 name is reported. Two more
 * tests run scans or merges against the real Index. One checks that a library whose root has
 * vanished keeps all its rows across scans; the other checks that a merge stopped part-way deletes
 * the thumbnail files of exactly the rows it removed.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "catalogue/index.hpp"
#include "catalogue/index_fixtures.hpp"
#include "catalogue/library.hpp"
#include "catalogue/thumbnail_store.hpp"
#include "scanning/scan.hpp"
#include "scanning/scan_catalogue.hpp"
#include "scanning/scan_fake_catalogue.hpp"
#include "support/support.hpp"
#include "support/unprivileged.hpp"

namespace tamrel {
namespace {

using testing::TempDir;
using testing::write_file;

// A reporter that drops its events and whose clock never moves, for walks where only its counts
// matter.
ProgressReporter quiet_progress() {
    return ProgressReporter(1, [](const ScanEvent&) {}, std::chrono::milliseconds(250),
                            [] { return std::chrono::steady_clock::time_point{}; });
}

// Paths come out in the walk's own order, which the tests compare exactly.
std::vector<std::string> found_paths(const Walk& walked) {
    std::vector<std::string> paths;
    for (const auto& photo : walked.merge.photos) paths.push_back(photo.path);
    return paths;
}

TEST(Walk, FindsPhotosInByteOrderAndPassesOverEverythingElse) {
    TempDir dir;
    const auto root = dir / "library";
    for (const char* photo : {"IMG_1.JPG", "b.Heic", "c.tif", "10.jpg", "9.jpg", "B.jpg", "sub/b.jpg", "sub/a.jpg",
                              "sub/A/z.png"})
        write_file(root / photo, "x");
    for (const char* other : {"a.jpg.txt", "noext", "dot.", ".hidden.jpg", ".git/a.jpg", "Trip.photoslibrary/x.jpg",
                              "Trip.PhotosLibrary/y.jpg", "Tool.app/z.jpg"})
        write_file(root / other, "x");
    // A link to a photo and a link to a folder; neither shows up below, so the walk does not
    // follow links.
    std::filesystem::create_symlink(root / "IMG_1.JPG", root / "link.jpg");
    std::filesystem::create_symlink(root / "sub", root / "linked");
    // Pipes with photo names are passed over; the second is also hidden by its leading dot.
    ASSERT_EQ(::mkfifo((root / "pipe.jpg").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo((root / ".jpg").c_str(), 0600), 0);
    // The 0xE9 byte on its own is not valid UTF-8.
    write_file(root / "caf\xE9.jpg", "latin-1 name");
    // A folder holding only a hidden file is still listed as a folder.
    write_file(root / "empty/.keep", "");
    write_file(root / "sized.png", "12345");

    auto progress = quiet_progress();
    const Walk walked = walk(root, progress);

    // The root appears as the empty string; linked and the skipped hidden and package folders do
    // not appear.
    EXPECT_EQ(walked.merge.folders, (std::vector<std::string>{"", "empty", "sub", "sub/A"}));
    // Byte order puts '1' before '9' and upper case before lower, so 10.jpg precedes 9.jpg and
    // B.jpg precedes b.Heic. A folder's own files come before its subfolders: sub/b.jpg precedes
    // sub/A/z.png even though 'A' sorts before 'b'. Left out are names with another extension, no
    // extension or an empty one, and .photoslibrary folders in any case and .app folders.
    EXPECT_EQ(found_paths(walked), (std::vector<std::string>{"10.jpg", "9.jpg", "B.jpg", "IMG_1.JPG", "b.Heic", "c.tif",
                                                             "sized.png", "sub/a.jpg", "sub/b.jpg", "sub/A/z.png"}));
    const auto sized = std::find_if(walked.merge.photos.begin(), walked.merge.photos.end(),
                                    [](const FoundPhoto& photo) { return photo.path == "sized.png"; });
    EXPECT_EQ(sized->facts.size, 5u);
    // The bad name is reported against its folder with the byte escaped, yet the folder is not
    // kept, as merge.unreadable stays empty.
    EXPECT_EQ(walked.unreadable,
              (std::vector<UnreadableFolder>{
                  {"", "A name in the folder \"" + root.string() + "\" is not UTF-8: \"caf\\xE9.jpg\""}}));
    EXPECT_TRUE(walked.merge.unreadable.empty());
    EXPECT_FALSE(walked.root_unreadable);
    // found counts the ten photos listed above.
    EXPECT_EQ(progress.record.found, 10u);
}

// Runs the walk without root's privileges, so that permissions apply; answers its result as JSON.
Json walk_without_privileges(const std::filesystem::path& root) {
    // run_unprivileged hands back text, so the walk's result is turned into JSON and read back.
    auto as_json = [](const Walk& walked) {
        Json value = Json::object();
        value["folders"] = walked.merge.folders;
        value["found"] = found_paths(walked);
        value["kept"] = walked.merge.unreadable;
        Json unreadable = Json::array();
        for (const auto& entry : walked.unreadable) unreadable.push_back(entry.to_json());
        value["unreadable"] = unreadable;
        return value;
    };
    const std::string text = testing::run_unprivileged([&] {
        auto progress = quiet_progress();
        return to_json_text(as_json(walk(root, progress)));
    });
    // Parsed with exceptions off, so unusable text does not throw here.
    return Json::parse(text, nullptr, false);
}

TEST(Walk, AFolderThatCannotBeListedIsReportedAndItsRowsAreKept) {
    TempDir dir;
    const auto root = dir / "library";
    write_file(root / "z.jpg", "x");
    write_file(root / "a/x.jpg", "x");
    write_file(root / "locked/y.jpg", "x");
    // Opens the temporary folder to other users so the unprivileged walk can reach the root.
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    std::filesystem::permissions(root / "locked", std::filesystem::perms::none);

    const Json walked = walk_without_privileges(root);
    ASSERT_FALSE(walked.is_null()) << "the unprivileged walk did not run";
    // The locked folder is still listed and named in kept, so the merge keeps its rows. Its photo
    // is not found, and the folder is reported with the system's error.
    EXPECT_EQ(walked["folders"], Json({"", "a", "locked"}));
    EXPECT_EQ(walked["found"], Json({"z.jpg", "a/x.jpg"}));
    EXPECT_EQ(walked["kept"], Json({"locked"}));
    EXPECT_EQ(to_json_text(walked["unreadable"]),
              to_json_text(Json::array({{{"path", "locked"},
                                         {"detail", "Could not read the folder \"" + (root / "locked").string() +
                                                        "\": Permission denied (os error 13)"}}})));
}

// The scan's catalogue with the real index behind the merge.
class IndexedCatalogue : public testing::FakeCatalogue {
public:
    explicit IndexedCatalogue(Index& index) : index_(index) {}
    // Records the call as the fake does, then merges through the real index and copies its to_read
    // into the fake's field.
    Result<MergedWalk> merge_walk(LibraryId library, const ScanWalk& walk, std::int64_t now) override {
        calls.push_back("merge");
        auto merged = index_.merge_walk(library, walk, now);
        if (merged) to_read = merged->to_read;
        return merged;
    }

private:
    Index& index_;
};

TEST(Walk, ALibraryWhoseFolderVanishedLosesNothing) {
    TempDir dir;
    const auto root = dir / "library";
    write_file(root / "a.jpg", "x");
    write_file(root / "sub/b.jpg", "x");
    Index index(dir / "index.sqlite");
    auto library = index.library_for_root(root.string());
    ASSERT_TRUE(library) << library.error().message;
    Libraries libraries(dir / "index.sqlite", dir / "thumbnails");
    libraries.make_open(root, *library);

    // One full scan with the fixed maker; the report is taken from its ScanReport event.
    auto scan = [&] {
        IndexedCatalogue catalogue(index);
        catalogue.libraries = &libraries;
        ScanSettings settings;
        settings.make_thumbnail = [](const std::filesystem::path&) -> Result<std::string> { return std::string("j"); };
        std::optional<ScanReport> report;
        run_scan(catalogue, *libraries.begin_scan(*library), settings, [&](const ScanEvent& event) {
            if (auto done = std::get_if<ScanReport>(&event)) report = *done;
        });
        return *report;
    };
    ASSERT_EQ(scan().stopped_by, std::nullopt);
    // Moving the root away leaves the library with no folder at its path.
    std::filesystem::rename(root, dir / "unplugged");
    // Twice: a photo not found by two scans in a row would be deleted.
    for (int i = 0; i < 2; ++i) {
        const auto report = scan();
        // Each scan stops on the missing root with the system's error text instead of treating its
        // photos as gone.
        EXPECT_EQ(report.stopped_by,
                  "Could not read the folder \"" + root.string() + "\": No such file or directory (os error 2)");
        // Both rows survive both scans.
        auto present = index.photo_paths(*library);
        ASSERT_TRUE(present);
        std::sort(present->begin(), present->end());
        EXPECT_EQ(*present, (std::vector<std::string>{"a.jpg", "sub/b.jpg"}));
    }
}

// A merge that stops part-way while it deletes rows (its scan cancelled while another window held
// the index) removes the thumbnails of the rows it deleted, as one that ends does; the thumbnails
// of the rows it left stay for the next merge.
TEST(Walk, AMergeStoppedPartWayRemovesTheThumbnailsOfTheRowsItDeleted) {
    TempDir dir;
    const auto path = dir / "data" / "index.sqlite";
    Libraries libraries(path, dir / "data" / "thumbnails");
    Index& index = libraries.index();
    const LibraryId library = testing::value_of(index.library_for_root("/photos"));
    const ThumbnailStore thumbnails(dir / "data" / "thumbnails");
    LibraryCatalogue catalogue(libraries, index, thumbnails, {});
    constexpr std::int64_t kPhotos = 20'000;
    std::vector<PhotoId> with_file;
    // Every hundredth photo of the 20,000 gets a thumbnail file stored at version 2, 200 files in
    // all.
    for (const auto& photo : testing::value_of(index.merge_walk(library, testing::large_walk(kPhotos), 1000)).to_read) {
        if (photo.id % 100 == 0) {
            with_file.push_back(photo.id);
            ASSERT_TRUE(thumbnails.store(library, photo.id, 2, "jpeg"));
        }
    }
    // A separate connection sets every row's version to 2, so each stored file belongs to its row.
    testing::side_execute(path, "UPDATE photo SET thumbnail_version = 2");
    const ScanWalk none{{""}, {}, {}};
    ASSERT_TRUE(index.merge_walk(library, none, 2000));  // all marked missing
    // A 20 ms busy timeout bounds how long this connection waits for a lock held elsewhere.
    ASSERT_TRUE(index.execute("PRAGMA busy_timeout = 20"));

    // With nothing found a second time, this merge would delete rows; it is stopped before
    // finishing, with some rows left.
    const auto left = testing::stop_merge_part_way(path, kPhotos, [&] { return catalogue.merge_walk(library, none, 3000); });
    ASSERT_GT(left, 0);
    std::size_t removed = 0;
    for (const PhotoId id : with_file) {
        // Checked through a separate connection: a thumbnail file exists exactly when its row
        // does.
        const bool row = testing::side_integer(path, "SELECT count(*) FROM photo WHERE id = " + std::to_string(id)) == 1;
        EXPECT_EQ(std::filesystem::exists(thumbnails.path(library, id, 2)), row) << id;
        if (!row) ++removed;
    }
    // Some, but not all, rows with files were deleted, so the merge really stopped part-way.
    EXPECT_GT(removed, 0u);
    EXPECT_LT(removed, with_file.size());
}

}  // namespace
}  // namespace tamrel
