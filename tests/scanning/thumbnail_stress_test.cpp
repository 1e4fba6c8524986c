// The scan's thumbnail stage as the program runs it: the real thumbnail maker on the scan's
// workers (started for each stage, at their lowered priority, under the decode budget), photos of
// every kind side by side, on a job thread, while the page's commands render photos for the window
// and hand freed memory back to the system.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/allocator.hpp"
#include "platform/worker_pool.hpp"
#include "scanning/image.hpp"
#include "scanning/job_thread.hpp"
#include "scanning/scan.hpp"
#include "scanning/scan_fake_catalogue.hpp"
#include "support/image_fixtures.hpp"
#include "support/support.hpp"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using namespace tamrel::testing;

const fs::path kFixtures = TAMREL_TEST_FIXTURES;

struct Photo {
    std::string name;
    bool good = true;
};

// Photos of the kinds a library holds, made once for the whole test.
std::vector<Photo> make_library(const fs::path& folder) {
    std::vector<Photo> photos;
    auto add = [&](const std::string& name, bool good = true) { photos.push_back({name, good}); };
    fs::copy_file(kFixtures / "Canon_40D.jpg", folder / "camera.jpg");
    add("camera.jpg");
    fs::copy_file(kFixtures / "landscape_6.jpg", folder / "turned.jpg");
    add("turned.jpg");
    fs::copy_file(kFixtures / "IMG_5195.HEIC", folder / "phone.heic");
    add("phone.heic");
    fs::copy_file(kFixtures / "samplefilehub.heif", folder / "sample.heif");
    add("sample.heif");
    fs::copy_file(kFixtures / "Arbitro.tiff", folder / "scan.tiff");
    add("scan.tiff");
    save_quadrants(folder / "large.jpg", Container::Jpeg, 3000, 2000);
    add("large.jpg");
    save_quadrants(folder / "p3.jpg", Container::Jpeg, 1600, 1200, kQuadrants, {.profile = "p3"});
    add("p3.jpg");
    save_quadrants(folder / "cmyk.jpg", Container::Jpeg, 1200, 900, kQuadrants, {.cmyk = true});
    add("cmyk.jpg");
    save_quadrants(folder / "alpha.png", Container::Png, 1400, 1000, kQuadrants, {.sixteen_bit_alpha = true});
    add("alpha.png");
    save_quadrants(folder / "grey.tiff", Container::Tiff, 1000, 1400, kQuadrants, {.grey = true});
    add("grey.tiff");
    save_heic_grid(folder / "grid.heic", 2048, 1536);
    add("grid.heic");
    save_heic_grid(folder / "piece.heic", 2048, 1536, {.one_piece = true});
    add("piece.heic");
    save_heic(folder / "deep.heic", 2100, 1400, {.bit_depth = 10});
    add("deep.heic");
    save_heic(folder / "alpha.heic", 1200, 800, {.alpha = true});
    add("alpha.heic");
    const std::string whole = read_file(folder / "large.jpg");
    write_file(folder / "truncated.jpg", whole.substr(0, whole.size() / 2));
    add("truncated.jpg", false);
    const std::string heic = read_file(folder / "grid.heic");
    write_file(folder / "truncated.heic", heic.substr(0, heic.size() / 2));
    add("truncated.heic", false);
    return photos;
}

TEST(ThumbnailStageStress, EveryKindOnTheScansWorkersBesideThePagesCommands) {
    constexpr int kStages = 4;
    constexpr std::size_t kPerStage = 96;
    TempDir dir;
    const std::vector<Photo> photos = make_library(dir.path());

    // The fixtures were written by libvips, whose thread set keeps its threads for 15 s after their
    // last task. The stages begin once they have left, so that any thread of that set the scan or
    // the page starts is seen: none may be, as a task handed to one of them can be lost (see
    // ImageLibrary.PicturesAreMadeWithoutThreadsOfLibvips).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!libvips_threads().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(libvips_threads().empty()) << "libvips's threads stay after a minute without work";

    std::vector<ThumbnailToMake> items;
    for (std::size_t i = 0; i < kPerStage; ++i)
        items.push_back({static_cast<PhotoId>(i + 1), photos[i % photos.size()].name, std::nullopt});

    // The page's commands meanwhile: the window shows a HEIC and a TIFF, and a large answer hands
    // freed memory back.
    std::atomic<bool> scanning{true};
    std::atomic<int> shown{0};
    std::thread page;
    // Ends the page's work on every way out of the test, a failed assertion's too.
    struct PageEnds {
        std::atomic<bool>& scanning;
        std::thread& page;
        ~PageEnds() {
            scanning.store(false);
            if (page.joinable()) page.join();
        }
    } page_ends{scanning, page};
    page = std::thread([&] {
        WorkerPool pool(4);
        while (scanning.load()) {
            std::mutex mutex;
            std::condition_variable done;
            int left = 3;
            auto finished = [&] {
                std::lock_guard lock(mutex);
                --left;
                done.notify_all();
            };
            pool.submit([&] {
                if (display_jpeg(dir / "phone.heic")) ++shown;
                finished();
            });
            pool.submit([&] {
                if (display_jpeg(dir / "scan.tiff")) ++shown;
                finished();
            });
            pool.submit([&] {
                give_back_freed_memory();
                finished();
            });
            std::unique_lock lock(mutex);
            done.wait(lock, [&] { return left == 0; });
        }
    });

    std::vector<std::string> made;
    for (int stage = 0; stage < kStages; ++stage) {
        SCOPED_TRACE("stage " + std::to_string(stage));
        FakeCatalogue catalogue;
        ScanJob job{dir.path(), std::make_shared<std::atomic<bool>>(false), 1, 1};
        ScanSettings settings;
        settings.worker_count = 8;
        settings.make_thumbnail = make_thumbnail;
        ProgressReporter progress{1, [](const ScanEvent&) {}, std::chrono::milliseconds(250),
                                  [] { return std::chrono::steady_clock::now(); }};
        std::vector<ScanFailure> failures;
        std::mutex mutex;
        std::condition_variable ended;
        std::optional<Result<Finished>> result;
        ASSERT_TRUE(start_job_thread("tamrel-scan", "Could not start the scan thread", [&] {
            auto finished = make_thumbnails(items, settings, job, catalogue, progress, failures);
            std::lock_guard lock(mutex);
            result = std::move(finished);
            ended.notify_all();
        }));
        std::unique_lock lock(mutex);
        ended.wait(lock, [&] { return result.has_value(); });
        ASSERT_TRUE(*result);
        std::size_t bad = 0;
        for (const auto& item : items) bad += photos[(item.id - 1) % photos.size()].good ? 0 : 1;
        EXPECT_EQ(failures.size(), bad);
        EXPECT_EQ(progress.record.thumbnails_done, items.size());
        EXPECT_EQ(catalogue.files.size(), items.size() - bad);
        for (const auto& [name, jpeg] : catalogue.files) made.push_back(jpeg);
    }
    scanning.store(false);
    page.join();
    EXPECT_GT(shown.load(), 0);
    EXPECT_EQ(libvips_threads().size(), 0u) << "the stage or the page started threads of libvips";
    // Looked at only now: the decoder of the test reads them through libvips's thread set.
    for (const std::string& jpeg : made) {
        const Picture picture = decode(jpeg);
        EXPECT_GT(std::min(picture.width, picture.height), 0);
        EXPECT_LE(std::max(picture.width, picture.height), 512);
    }
}

}  // namespace
}  // namespace tamrel
