// The photo detail and the selection view over a library of real photo files: the first look at a
// selection (every photo read through ExifTool in runs of 50), the same selection again (every
// photo answered from the index), a selection in which a tenth of the files changed, and one
// photo's detail. Times include the answer's JSON text.
//
//   cmake -S . -B build-bench -DTAMREL_BENCH=ON -DTAMREL_SHELL=OFF -DTAMREL_TESTS=OFF
//   cmake --build build-bench --target bench_selection_bench && build-bench/bin/bench_selection_bench [count]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "environment.hpp"
#include "exiftool.hpp"
#include "library.hpp"
#include "photo.hpp"
#include "process.hpp"
#include "selection.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tamrel;

double milliseconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <typename T>
T checked(Result<T> result, const char* step) {
    if (!result) {
        std::fprintf(stderr, "%s failed: %s\n", step, result.error().message.c_str());
        std::exit(1);
    }
    return std::move(*result);
}

}  // namespace

int main(int argc, char** argv) {
    ignore_sigpipe();
    const int count = argc > 1 ? std::atoi(argv[1]) : 1000;
    const fs::path source = TAMREL_SOURCE_DIR "/tests/fixtures/Canon_40D.jpg";
    const fs::path folder = fs::temp_directory_path() / ("tamrel-bench-selection-" + std::to_string(::getpid()));
    const fs::path photos = folder / "photos";
    fs::create_directories(photos);

    Libraries libraries(folder / "index.sqlite", folder / "thumbnails");
    SharedExifTool exiftool("/usr/bin/perl", *linux_resource_dir() / "exiftool" / "exiftool");
    const LibraryId library = checked(libraries.open(photos), "open").id;
    ScanWalk walk;
    walk.folders = {""};
    for (int i = 0; i < count; ++i) {
        const std::string name = "IMG_" + std::to_string(10000 + i) + ".jpg";
        fs::copy_file(source, photos / name, fs::copy_options::overwrite_existing);
        walk.photos.push_back({name, *FileFacts::read(photos / name)});
    }
    const auto merged = checked(libraries.index().merge_walk(library, walk, 1000), "merge");
    std::vector<PhotoId> ids;
    for (const auto& photo : merged.to_read) ids.push_back(photo.id);

    auto selection_text = [&] {
        const auto view = checked(get_selection(libraries, exiftool, ids), "get_selection");
        if (!view.unreadable.empty()) {
            std::fprintf(stderr, "unreadable: %s\n", view.unreadable.front().detail.c_str());
            std::exit(1);
        }
        return to_json_text(view.to_json());
    };

    const double first = milliseconds([&] { (void)selection_text(); });

    std::vector<double> fresh;
    for (int round = 0; round < 5; ++round) fresh.push_back(milliseconds([&] { (void)selection_text(); }));

    std::vector<double> tenth_changed;
    for (int round = 0; round < 3; ++round) {
        for (int i = round; i < count; i += 10) {
            const fs::path path = photos / walk.photos[static_cast<std::size_t>(i)].path;
            fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(1));
        }
        tenth_changed.push_back(milliseconds([&] { (void)selection_text(); }));
    }

    std::vector<double> detail;
    for (int round = 0; round < 200; ++round) {
        detail.push_back(milliseconds([&] {
            (void)to_json_text(checked(get_photo(libraries, exiftool, ids[static_cast<std::size_t>(round) % ids.size()]),
                                       "get_photo")
                                   .to_json());
        }));
    }

    std::printf("photos: %d\n", count);
    std::printf("get_selection, every photo read through ExifTool: %.1f ms\n", first);
    std::printf("get_selection, every photo from the index (median of 5): %.1f ms\n", median(fresh));
    std::printf("get_selection, a tenth of the files changed (median of 3): %.1f ms\n", median(tenth_changed));
    std::printf("get_photo from the index (median of 200): %.3f ms\n", median(detail));
    fs::remove_all(folder);
    return 0;
}
