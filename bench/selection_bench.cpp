// The selection view over libraries of 5,000 and 100,000 photos: the merged view of every photo
// with its JSON text, answered from the index, with the process's resident memory before, at its
// peak during the call and after it; then, for libraries of at most 5,000 photos, a selection in
// which a tenth of the files changed (read again through ExifTool) and one photo's detail.
//
// The files are hard links to a few copies of one camera JPEG; ExifTool reads it once and the
// index is filled with that answer in a handful of variants (titles, keywords, ratings), so that
// the merge has different values to tell apart, as in a real archive.
//
//   cmake -S . -B build-bench -DTAMREL_BENCH=ON -DTAMREL_SHELL=OFF -DTAMREL_TESTS=OFF
//   cmake --build build-bench --target bench_selection_bench && build-bench/bin/bench_selection_bench [count...]
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/environment.hpp"
#include "exiftool/exiftool.hpp"
#include "catalogue/library.hpp"
#include "exiftool/metadata.hpp"
#include "catalogue/photo.hpp"
#include "platform/process.hpp"
#include "catalogue/selection.hpp"
#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tamrel;
using namespace tamrel::bench;

double milliseconds(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A field of /proc/self/status in MiB ("VmRSS", "VmHWM").
double status_mib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
    return 0;
}

// Starts the peak ("VmHWM") again from the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Variants of one ExifTool answer: a title, keywords and a rating that differ from photo to photo.
std::vector<Answered> variants(const Answered& base, const fs::path& path) {
    std::vector<Answered> made;
    for (int v = 0; v < 16; ++v) {
        Json item = Json::parse(base.answer_json);
        Json& object = item.is_array() ? item[0] : item;
        object["XMP-dc:Title"] = "Walk " + std::to_string(v % 5);
        Json keywords = Json::array();
        for (int k = 0; k < 1 + v % 4; ++k) keywords.push_back("place " + std::to_string((v + k) % 11));
        object["XMP-dc:Subject"] = keywords;
        object["MWG:Keywords"] = keywords;
        object["MWG:Rating"] = std::to_string(v % 6);
        const std::string text = to_json_text(object);
        auto reading = metadata::reading_from_json(path, text);
        made.push_back(Answered{checked(std::move(reading), "reading a variant"), text});
    }
    return made;
}

}  // namespace

int main(int argc, char** argv) {
    ignore_sigpipe();
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
    if (counts.empty()) counts = {5000, 100000};
    const fs::path source = TAMREL_SOURCE_DIR "/tests/fixtures/Canon_40D.jpg";
    SharedExifTool exiftool("/usr/bin/perl", *linux_resource_dir() / "exiftool" / "exiftool");
    const auto read_batch = shared_batch_read(exiftool);

    for (const int count : counts) {
        const fs::path folder =
            fs::temp_directory_path() / ("tamrel-bench-selection-" + std::to_string(::getpid()) + "-" + std::to_string(count));
        const fs::path photos = folder / "photos";
        fs::create_directories(photos);
        Libraries libraries(folder / "index.sqlite", folder / "thumbnails");
        const LibraryId library = checked(libraries.open(photos), "open").id;

        // A file takes at most some tens of thousands of links: a new copy every 10,000 photos.
        ScanWalk walk;
        walk.folders = {""};
        fs::path copy;
        for (int i = 0; i < count; ++i) {
            const std::string sub = "roll-" + std::to_string(i / 1000);
            if (i % 1000 == 0) {
                fs::create_directories(photos / sub);
                walk.folders.push_back(sub);
            }
            const std::string name = sub + "/IMG_" + std::to_string(100000 + i) + ".jpg";
            if (i % 10000 == 0) {
                copy = folder / ("source-" + std::to_string(i / 10000) + ".jpg");
                fs::copy_file(source, copy);
            }
            fs::create_hard_link(copy, photos / name);
            walk.photos.push_back({name, *FileFacts::read(photos / name)});
        }
        const auto merged = checked(libraries.index().merge_walk(library, walk, 1000), "merge");
        std::vector<PhotoId> ids;
        for (const auto& photo : merged.to_read) ids.push_back(photo.id);

        const fs::path first = photos / walk.photos.front().path;
        auto answers = checked(read_batch(std::span(&first, 1)), "reading the first photo");
        const auto made = variants(checked(std::move(answers.front()), "reading the first photo"), first);
        checked(libraries.index().execute("BEGIN"), "begin");
        for (std::size_t i = 0; i < ids.size(); ++i) {
            checked(libraries.index().store_answer(ids[i], walk.photos[i].facts, made[(i * 7 + i / 13) % made.size()]),
                    "store");
        }
        checked(libraries.index().execute("COMMIT"), "commit");

        std::size_t answer_bytes = 0;
        auto selection_text = [&] {
            const auto view = checked(get_selection(libraries, read_batch, ids), "get_selection");
            if (!view.unreadable.empty()) {
                std::fprintf(stderr, "unreadable: %s\n", view.unreadable.front().detail.c_str());
                std::exit(1);
            }
            answer_bytes = to_json_text(view.to_json()).size();
        };

        ::malloc_trim(0);
        const double before = status_mib("VmRSS");
        const double anon_before = status_mib("RssAnon");
        const double file_before = status_mib("RssFile");
        reset_peak();
        const double once = milliseconds(selection_text);
        const double peak = status_mib("VmHWM");
        const double after = status_mib("VmRSS");
        const double anon_after = status_mib("RssAnon");
        const double file_after = status_mib("RssFile");
        std::vector<double> again{once};
        for (int round = 0; round < 2; ++round) again.push_back(milliseconds(selection_text));

        std::printf("photos: %d\n", count);
        std::printf("  get_selection of all, from the index (median of 3): %.1f ms, answer %.1f KB\n", median(again),
                    static_cast<double>(answer_bytes) / 1000.0);
        std::printf("  resident memory: %.0f MiB before, peak %.0f MiB (+%.0f), %.0f MiB after (+%.0f)\n", before,
                    peak, peak - before, after, after - before);
        std::printf("  of it after: %.0f MiB anonymous (+%.0f), %.0f MiB of mapped files (+%.0f)\n", anon_after,
                    anon_after - anon_before, file_after, file_after - file_before);

        if (count <= 5000) {
            std::vector<double> tenth_changed;
            for (int round = 0; round < 3; ++round) {
                for (int i = round; i < count; i += 10) {
                    const fs::path path = photos / walk.photos[static_cast<std::size_t>(i)].path;
                    // A copy one byte longer takes the link's place: its twins stay as they are.
                    const fs::path fresh = path.string() + ".new";
                    fs::copy_file(path, fresh);
                    std::ofstream(fresh, std::ios::app) << ' ';
                    fs::rename(fresh, path);
                }
                tenth_changed.push_back(milliseconds(selection_text));
            }
            std::vector<double> detail;
            for (int round = 0; round < 200; ++round) {
                detail.push_back(milliseconds([&] {
                    (void)to_json_text(
                        checked(get_photo(libraries, read_batch, ids[static_cast<std::size_t>(round) % ids.size()]),
                                "get_photo")
                            .to_json());
                }));
            }
            std::printf("  get_selection, a tenth of the files changed (median of 3): %.1f ms\n", median(tenth_changed));
            std::printf("  get_photo from the index (median of 200): %.3f ms\n", median(detail));
        }
        fs::remove_all(folder);
    }
    return 0;
}
