// A scan with the real pieces: the index, ExifTool, libvips thumbnails and the thumbnail store.
#include <gtest/gtest.h>

#include "exiftool/exiftool.hpp"
#include "scanning/image.hpp"
#include "support/image_fixtures.hpp"
#include "catalogue/index.hpp"
#include "exiftool/metadata.hpp"
#include "scanning/scan.hpp"
#include "scanning/scan_catalogue.hpp"
#include "support/support.hpp"
#include "catalogue/thumbnail_store.hpp"

namespace tamrel {
namespace {

using namespace tamrel::testing;

// Five files go in, one of them in "sub": a landscape fixture, a HEIC fixture, a 64 by 48 PNG and
// a 40 by 30 TIFF drawn by save_quadrants, and a JPEG whose bytes are text, so exactly one photo
// should fail both its reading and its thumbnail.
TEST(ScanEndToEnd, RealPhotosGetReadingsAndThumbnailsAndARescanHasLittleToDo) {
    setup_image_library();
    TempDir dir;
    const auto root = dir / "library";
    std::filesystem::create_directories(root / "sub");
    std::filesystem::copy_file(std::filesystem::path(TAMREL_TEST_FIXTURES) / "landscape_6.jpg", root / "turned.jpg");
    std::filesystem::copy_file(std::filesystem::path(TAMREL_TEST_FIXTURES) / "IMG_5195.HEIC", root / "phone.HEIC");
    save_quadrants(root / "drawn.png", Container::Png, 64, 48);
    save_quadrants(root / "sub/scan.tif", Container::Tiff, 40, 30);
    write_file(root / "sub/broken.jpg", "not a picture");

    // The index and the thumbnail store sit beside the library folder, not inside it, so the walk
    // can't find them as photos.
    auto shared = std::make_shared<Libraries>(dir / "index.sqlite", dir / "thumbnails");
    Libraries& libraries = *shared;
    Index& index = libraries.index();
    const auto library = index.library_for_root(root.string());
    ASSERT_TRUE(library) << library.error().message;
    // make_open comes before begin_scan, which hands out the job slot for an open library.
    libraries.make_open(root, *library);
    auto exiftool = std::make_shared<SharedExifTool>("/usr/bin/perl", pinned_exiftool());
    LibraryCatalogue catalogue(libraries, index, libraries.thumbnails(), library_reader(shared, exiftool));
    auto settings = default_scan_settings(make_thumbnail);
    ASSERT_TRUE(settings) << settings.error().message;

    // Each call takes a fresh job from begin_scan, and the ScanReport is the last event run_scan
    // sends.
    auto scan = [&] {
        std::vector<ScanEvent> events;
        run_scan(catalogue, *libraries.begin_scan(*library), *settings,
                 [&](const ScanEvent& event) { events.push_back(event); });
        return std::get<ScanReport>(events.back());
    };

    const auto first = scan();
    EXPECT_EQ(first.stopped_by, std::nullopt);
    EXPECT_FALSE(first.cancelled);
    // The broken file counts as found, as read and as a thumbnail to make: metadata_read and
    // thumbnails_done count attempts, so both are 5 with one failure each.
    EXPECT_EQ(first.counts.found, 5u);
    EXPECT_EQ(first.counts.metadata_read, 5u);
    EXPECT_EQ(first.counts.retried, 0u);
    EXPECT_EQ(first.counts.thumbnails_to_make, 5u);
    EXPECT_EQ(first.counts.thumbnails_done, 5u);
    ASSERT_EQ(first.failures.size(), 1u);
    EXPECT_EQ(first.failures[0].path, "sub/broken.jpg");
    ASSERT_EQ(first.thumbnail_failures.size(), 1u);
    EXPECT_EQ(first.thumbnail_failures[0].path, "sub/broken.jpg");

    const auto present = index.photo_paths(*library);
    ASSERT_TRUE(present);
    // The broken photo keeps its row in the index, so all five paths are present.
    EXPECT_EQ(present->size(), 5u);
    for (const auto& item : *present) {
        SCOPED_TRACE(item);
        if (item == "sub/broken.jpg") continue;
        bool seen = false;
        // The five found photos are taken to hold ids 1 to 5; an id with no row gives an empty
        // optional and is skipped.
        for (PhotoId id = 1; id <= 5; ++id) {
            auto photo = index.photo(id);
            ASSERT_TRUE(photo);
            if (!*photo || (*photo)->listed.path != item) continue;
            seen = true;
            EXPECT_TRUE((*photo)->exiftool_json) << "the reading is stored";
            const auto* made = std::get_if<ThumbnailMade>(&(*photo)->listed.thumbnail);
            ASSERT_TRUE(made);
            // The stored file is found from the library, the photo id and the version the index
            // recorded for it.
            const auto jpeg = read_file(libraries.thumbnails().path(*library, id, made->version));
            EXPECT_TRUE(jpeg.starts_with("\xFF\xD8\xFF"));
        }
        EXPECT_TRUE(seen);
    }
    EXPECT_TRUE((*index.library(*library))->last_scan_at);

    // Nothing changed: only the photo whose reading failed is read again and only the failed
    // thumbnail is tried again.
    const auto second = scan();
    EXPECT_EQ(second.stopped_by, std::nullopt);
    EXPECT_EQ(second.counts.found, 5u);
    // Only the broken photo is read again, so to_read is 1, and its thumbnail fails again.
    EXPECT_EQ(second.counts.to_read, 1u);
    EXPECT_EQ(second.counts.retried, 1u) << "reported as retried, not as new or changed";
    EXPECT_EQ(second.counts.thumbnails_to_make, 1u);
    EXPECT_EQ(second.counts.thumbnails_failed, 1u);
}

}  // namespace
}  // namespace tamrel
