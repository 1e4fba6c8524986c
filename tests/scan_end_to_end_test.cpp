// A scan with the real pieces: the index, ExifTool, libvips thumbnails and the thumbnail store.
#include <gtest/gtest.h>

#include "exiftool.hpp"
#include "image.hpp"
#include "image_fixtures.hpp"
#include "index.hpp"
#include "metadata.hpp"
#include "scan.hpp"
#include "scan_catalogue.hpp"
#include "support.hpp"
#include "thumbnail_store.hpp"

namespace tamrel {
namespace {

using namespace tamrel::testing;

// Reads a batch and stores the outcome the way the library state does: facts first, then one
// ExifTool exchange, readings stored before failures are recorded.
PhotoReader index_reader(Index& index, SharedExifTool& exiftool) {
    // The reader keeps references to the index and the ExifTool, so it must not be called after
    // either is gone. Each returned slot is empty when that photo's reading was stored, or holds
    // the error that was recorded for it.
    return [&index, &exiftool](std::span<const std::pair<PhotoId, std::filesystem::path>> photos)
               -> Result<std::vector<std::optional<AppError>>> {
        // Slot i always belongs to photos[i], whichever step fails it.
        std::vector<std::optional<AppError>> outcomes(photos.size());
        // pending and paths grow together, so answer k belongs to photos[pending[k]]: with photo 1
        // of 0, 1, 2 unopenable, pending is {0, 2} and the second answer goes to photo 2.
        std::vector<std::size_t> pending;
        std::vector<FileFacts> facts(photos.size());
        std::vector<std::filesystem::path> paths;
        for (std::size_t i = 0; i < photos.size(); ++i) {
            auto read = FileFacts::read(photos[i].second);
            if (!read) {
                // A photo that cannot be opened is kept out of the ExifTool batch and only gets
                // its failure.
                outcomes[i] = read.error().describe("Could not open the photo", photos[i].second);
                continue;
            }
            facts[i] = *read;
            pending.push_back(i);
            paths.push_back(photos[i].second);
        }
        // With no photo opened, ExifTool is not started at all.
        if (!pending.empty()) {
            auto answers = exiftool.run([&](ExifTool& process) { return metadata::read_metadata_batch(process, paths); });
            for (std::size_t k = 0; k < pending.size(); ++k) {
                const std::size_t i = pending[k];
                // When the whole exchange fails, every pending photo gets that same error.
                if (!answers) {
                    outcomes[i] = answers.error();
                } else if (!(*answers)[k]) {
                    outcomes[i] = (*answers)[k].error();
                } else if (auto stored = index.store_answer(photos[i].first, facts[i], *(*answers)[k]); !stored) {
                    // A failed store ends the batch with an error at once; readings already stored
                    // stay, and no failure of this batch has been recorded yet.
                    return fail(stored.error());
                }
            }
        }
        // Failures are recorded only after every reading is stored, covering both unopenable
        // photos and those ExifTool could not read.
        for (std::size_t i = 0; i < photos.size(); ++i) {
            if (!outcomes[i]) continue;
            if (auto stored = index.store_failure(photos[i].first, outcomes[i]->message); !stored)
                return fail(stored.error());
        }
        return outcomes;
    };
}

// Five files, one of them text under a photo's name, so every count below includes it even where
// its reading or thumbnail fails.
TEST(ScanEndToEnd, RealPhotosGetReadingsAndThumbnailsAndARescanHasLittleToDo) {
    setup_image_library();
    TempDir dir;
    const auto root = dir / "library";
    std::filesystem::create_directories(root / "sub");
    std::filesystem::copy_file(std::filesystem::path(TAMREL_TEST_FIXTURES) / "landscape_6.jpg", root / "turned.jpg");
    std::filesystem::copy_file(std::filesystem::path(TAMREL_TEST_FIXTURES) / "IMG_5195.HEIC", root / "phone.HEIC");
    save_quadrants(root / "drawn.png", Container::Png, 64, 48);
    save_quadrants(root / "sub/scan.tif", Container::Tiff, 40, 30);
    // Not a picture, so both its reading and its thumbnail fail.
    write_file(root / "sub/broken.jpg", "not a picture");

    Index index(dir / "index.sqlite");
    // The index hands out the library's id; make_open registers the root under that id so
    // begin_scan can find it.
    const auto library = index.library_for_root(root.string());
    ASSERT_TRUE(library) << library.error().message;
    Libraries libraries(dir / "index.sqlite", dir / "thumbnails");
    libraries.make_open(root, *library);
    ThumbnailStore store(dir / "thumbnails");
    SharedExifTool exiftool("/usr/bin/perl", pinned_exiftool());
    LibraryCatalogue catalogue(libraries, index, store, index_reader(index, exiftool));
    auto settings = default_scan_settings(make_thumbnail);
    ASSERT_TRUE(settings) << settings.error().message;

    // Each call begins a new job on the same library; the report is the last event of the run.
    auto scan = [&] {
        std::vector<ScanEvent> events;
        run_scan(catalogue, *libraries.begin_scan(*library), *settings,
                 [&](const ScanEvent& event) { events.push_back(event); });
        return std::get<ScanReport>(events.back());
    };

    const auto first = scan();
    EXPECT_EQ(first.stopped_by, std::nullopt);
    EXPECT_FALSE(first.cancelled);
    EXPECT_EQ(first.counts.found, 5u);
    // Tried readings are counted, the failed one too: five read, one failure below.
    EXPECT_EQ(first.counts.metadata_read, 5u);
    EXPECT_EQ(first.counts.thumbnails_to_make, 5u);
    // Done counts every thumbnail tried, so it is 5 although one of them failed.
    EXPECT_EQ(first.counts.thumbnails_done, 5u);
    ASSERT_EQ(first.failures.size(), 1u);
    EXPECT_EQ(first.failures[0].path, "sub/broken.jpg");
    ASSERT_EQ(first.thumbnail_failures.size(), 1u);
    EXPECT_EQ(first.thumbnail_failures[0].path, "sub/broken.jpg");

    const auto present = index.photo_paths(*library);
    ASSERT_TRUE(present);
    EXPECT_EQ(present->size(), 5u);
    for (const auto& item : *present) {
        SCOPED_TRACE(item);
        if (item == "sub/broken.jpg") continue;
        bool seen = false;
        // The loop takes the five rows to carry ids 1 to 5 in this fresh index.
        for (PhotoId id = 1; id <= 5; ++id) {
            auto photo = index.photo(id);
            ASSERT_TRUE(photo);
            // A missing row or a row for another path is skipped.
            if (!*photo || (*photo)->listed.path != item) continue;
            seen = true;
            EXPECT_TRUE((*photo)->exiftool_json) << "the reading is stored";
            const auto* made = std::get_if<ThumbnailMade>(&(*photo)->listed.thumbnail);
            ASSERT_TRUE(made);
            const auto jpeg = read_file(store.path(*library, id, made->version));
            // Every stored thumbnail must start with the JPEG start-of-image bytes.
            EXPECT_TRUE(jpeg.starts_with("\xFF\xD8\xFF"));
        }
        EXPECT_TRUE(seen);
    }
    // A finished scan stores its end time on the library.
    EXPECT_TRUE((*index.library(*library))->last_scan_at);

    // Nothing changed: only the photo whose reading failed is read again and only the failed
    // thumbnail is tried again.
    const auto second = scan();
    EXPECT_EQ(second.stopped_by, std::nullopt);
    EXPECT_EQ(second.counts.found, 5u);
    // Only broken.jpg has no stored reading, so it alone is read again and its thumbnail tried
    // again.
    EXPECT_EQ(second.counts.to_read, 1u);
    EXPECT_EQ(second.counts.thumbnails_to_make, 1u);
    EXPECT_EQ(second.counts.thumbnails_failed, 1u);
}

}  // namespace
}  // namespace tamrel
