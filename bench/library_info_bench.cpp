// The page's `library_info` call on a library of 100,000 photos in folders of 500, as a camera
// import lays them out: real (empty) photo files, a backup beside every 100th photo, and a few
// entries that look like backups but are not (a link, a folder, a stray backup of no photo). Prints
// the call's median, 95th percentile and slowest time over repeated calls through the dispatcher,
// after a first call that warms the index and the folder caches, first with nothing else running
// (and for the first call after a scan's merge, which reads every photo path again), then while another thread stores thumbnail results into the index as a scan does, and last while
// a third thread also asks for the whole library's photo list again and again, as the page does
// when it refreshes during a scan. Before those, it prints how long the first merge of the walk (a
// first scan) and a merge that changes nothing (a rescan) kept another window from writing: a
// second connection takes the write lock again and again meanwhile, and the longest wait is the
// longest hold. The same at the end for the library's removal.
//
//   bench_library_info_bench [--dir DIR] [--photos N] [--calls N]
//
// The tree stays in DIR (default /tmp/tamrel-library-info) and is reused when its size matches.
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "app/commands.hpp"
#include "catalogue/index.hpp"
#include "catalogue/library.hpp"
#include "catalogue/library_commands.hpp"
#include "catalogue/photo_file.hpp"

namespace fs = std::filesystem;
using namespace tamrel;
using namespace tamrel::bench;

namespace {

constexpr int kPerFolder = 500;

ScanWalk make_walk(int photos) {
    ScanWalk walk;
    walk.folders.push_back("");
    for (int f = 0; f * kPerFolder < photos; ++f) walk.folders.push_back("roll-" + std::to_string(f));
    for (int i = 0; i < photos; ++i) {
        walk.photos.push_back({walk.folders[1 + i / kPerFolder] + "/IMG_" + std::to_string(10000 + i) + ".JPG",
                               FileFacts{static_cast<std::uint64_t>(2'000'000 + i), 1'600'000'000'000'000'000 + i}});
    }
    return walk;
}

void make_tree(const fs::path& root, const ScanWalk& walk) {
    const fs::path done = root / ".complete";
    if (fs::exists(done)) return;
    fs::remove_all(root);
    std::printf("making %zu photo files under %s ...\n", walk.photos.size(), root.c_str());
    std::fflush(stdout);
    for (std::size_t i = 1; i < walk.folders.size(); ++i) fs::create_directories(root / walk.folders[i]);
    for (std::size_t i = 0; i < walk.photos.size(); ++i) {
        const fs::path photo = root / walk.photos[i].path;
        std::ofstream{photo};
        if (i % 100 == 0) std::ofstream(photo_file::backup_path_of(photo)) << "backup";
    }
    // Near misses in the first folder, so each call meets them.
    const fs::path first = root / walk.folders[1];
    fs::create_symlink(photo_file::backup_path_of(root / walk.photos[0].path),
                       photo_file::backup_path_of(root / walk.photos[1].path));
    fs::create_directory(photo_file::backup_path_of(root / walk.photos[2].path));
    std::ofstream(first / "stray.JPG_original") << "no photo of that name";
    std::ofstream(done) << walk.photos.size();
}

void print_times(const char* what, std::vector<double> times, int photos, std::uint64_t backups) {
    std::sort(times.begin(), times.end());
    const double p95 = times[std::min(times.size() - 1, times.size() * 95 / 100)];
    std::printf("%s, %d photos in folders of %d, %llu backups: median %.1f ms, p95 %.1f ms, slowest %.1f ms "
                "(%zu calls)\n",
                what, photos, kPerFolder, (unsigned long long)backups, median(times), p95, times.back(), times.size());
}

// The longest time another window waited for the index's write lock while `work` ran: a second
// connection (as another window's) takes the lock and lets it go again and again, polling every
// millisecond while it waits, so that the wait measures the hold and not the poll. Also the count
// of its writes, which shows whether it got in at all.
struct Held {
    double longest_ms = 0;
    long writes = 0;
};
template <typename Work>
Held longest_hold(const fs::path& index_path, Work&& work) {
    sqlite3* other = nullptr;
    check(sqlite3_open_v2(index_path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK, "opening a second connection");
    sqlite3_busy_handler(
        other,
        [](void*, int) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return 1;
        },
        nullptr);
    std::atomic<bool> done{false};
    std::atomic<long> writes{0};
    Held held;
    std::thread writer([&] {
        while (!done.load()) {
            const auto start = std::chrono::steady_clock::now();
            check(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK, "taking the write lock");
            held.longest_ms = std::max(held.longest_ms, seconds_since(start) * 1000);
            check(sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK, "letting it go");
            writes.fetch_add(1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    while (writes.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const long before = writes.load();
    work();
    done = true;
    writer.join();
    held.writes = writes.load() - before;
    sqlite3_close_v2(other);
    return held;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path dir = "/tmp/tamrel-library-info";
    int photos = 100'000;
    int calls = 60;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--dir") dir = argv[i + 1];
        if (flag == "--photos") photos = std::atoi(argv[i + 1]);
        if (flag == "--calls") calls = std::atoi(argv[i + 1]);
    }
    check(photos > 0 && calls > 0, "--photos and --calls are positive");
    const ScanWalk walk = make_walk(photos);
    const fs::path root = dir / ("photos-" + std::to_string(photos));
    make_tree(root, walk);

    const fs::path data = dir / ("data-" + std::to_string(photos) + "-" + std::to_string(::getpid()));
    fs::create_directories(data);
    {
        auto libraries = std::make_shared<Libraries>(data / "index.sqlite", data / "thumbnails");
        const auto opened = checked(libraries->open(root), "opening the library");
        for (const char* what : {"first scan", "rescan with nothing changed"}) {
            double took = 0;
            const Held held = longest_hold(libraries->index().path(), [&] {
                const auto start = std::chrono::steady_clock::now();
                checked(libraries->index().merge_walk(opened.id, walk, 1000), "merging the walk");
                took = seconds_since(start) * 1000;
            });
            std::printf("merge of a %s, %d photos: %.0f ms; another connection's longest wait for the write lock "
                        "%.1f ms (%ld writes meanwhile)\n",
                        what, photos, took, held.longest_ms, held.writes);
        }
        const CommandContext context{nullptr, libraries, nullptr};
        const Json arguments{{"libraryId", opened.id}};

        auto first = dispatch(context, "library_info", arguments);
        check(first.resolved, "library_info");
        const auto info = checked(library_info(*libraries, opened.id), "library_info");
        const std::uint64_t expected = (std::uint64_t(photos) + 99) / 100;
        check(info.backup_count == expected, "the backup count (" + std::to_string(info.backup_count) + ")");

        // Milliseconds of each of `calls` library_info calls.
        const auto timed_calls = [&] {
            std::vector<double> times;
            for (int i = 0; i < calls; ++i) {
                const auto start = std::chrono::steady_clock::now();
                auto response = dispatch(context, "library_info", arguments);
                times.push_back(seconds_since(start) * 1000);
                check(response.resolved, "library_info");
            }
            return times;
        };
        std::vector<double> times = timed_calls();
        print_times("library_info, idle", times, photos, info.backup_count);
        std::vector<double> paths_times, counts_times;
        for (int i = 0; i < 20; ++i) {
            auto start = std::chrono::steady_clock::now();
            checked(libraries->index().every_photo_path(opened.id), "paths");
            paths_times.push_back(seconds_since(start) * 1000);
            start = std::chrono::steady_clock::now();
            checked(libraries->index().library_counts(opened.id), "counts");
            counts_times.push_back(seconds_since(start) * 1000);
        }
        // What of it is the index's part: the counts at every call, the paths only after the
        // index's photos changed (below).
        std::printf("  of which the index: counts %.1f ms; every photo path, read again after photos were added "
                    "or removed, %.1f ms (medians)\n",
                    median(counts_times), median(paths_times));
        // The first call after a scan's merge (here one that changes nothing) reads the paths again.
        std::vector<double> after_merge;
        for (int i = 0; i < 10; ++i) {
            checked(libraries->index().merge_walk(opened.id, walk, 1000), "merging the walk");
            const auto start = std::chrono::steady_clock::now();
            check(dispatch(context, "library_info", arguments).resolved, "library_info");
            after_merge.push_back(seconds_since(start) * 1000);
        }
        print_times("library_info, first call after a merge", after_merge, photos, info.backup_count);

        // The same calls while another thread stores a thumbnail result for one photo after
        // another through the index's one connection, as the scan's thumbnail stage does, at
        // 1,000 a second (more than eight workers make of small photos here).
        std::atomic<bool> done{false};
        std::atomic<long> stored{0};
        std::thread scan([&] {
            auto next = std::chrono::steady_clock::now();
            for (PhotoId id = 1; !done.load(); id = id % photos + 1) {
                checked(libraries->index().update_thumbnail(id, ThumbnailVersion(2), std::nullopt), "a thumbnail");
                stored.fetch_add(1);
                next += std::chrono::milliseconds(1);
                std::this_thread::sleep_until(next);
            }
        });
        times = timed_calls();
        print_times("library_info, thumbnails stored meanwhile", times, photos, info.backup_count);
        std::printf("  (%ld thumbnail results stored meanwhile)\n", stored.load());

        std::atomic<bool> listing_done{false};
        std::atomic<long> listed{0};
        std::thread lister([&] {
            const Json list{{"libraryId", opened.id}, {"filter", {{"kind", "folder"}, {"path", ""}}}};
            while (!listing_done.load()) {
                check(dispatch(context, "list_photos", list).resolved, "list_photos");
                listed.fetch_add(1);
            }
        });
        // The first list under way before the first timed call.
        while (listed.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const long stored_before = stored.load();
        times = timed_calls();
        listing_done = true;
        lister.join();
        done = true;
        scan.join();
        print_times("library_info, thumbnails stored and photos listed meanwhile", times, photos, info.backup_count);
        std::printf("  (%ld whole-library lists and %ld thumbnail results meanwhile)\n", listed.load(),
                    stored.load() - stored_before);

        const Held removal = longest_hold(libraries->index().path(), [&] {
            checked(libraries->index().remove_library(opened.id), "removing the library");
        });
        std::printf("removing the library of %d photos: another connection's longest wait for the write lock %.1f ms\n",
                    photos, removal.longest_ms);
    }
    fs::remove_all(data);
    return 0;
}
