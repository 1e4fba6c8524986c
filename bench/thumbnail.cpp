// Thumbnail speed and memory: Tamrel's image layer with 1 and 8 worker threads against
// vipsthumbnail in 8 processes, on at least 100 JPEGs of 12 MP and more and 20 HEIC photos of
// each kind: camera files, whose picture is a grid of tiles that the decoder spreads over threads of
// its own, and 12 MP files written by libvips, one coded image each, which it decodes on one thread.
//
//   bench_thumbnail [--samples DIR] [--photos DIR] [benchmark flags]
//
// The photo set is made once from the camera samples (default /work/shared/fixtures/exif-samples)
// into --photos (default "bench-photos" in the current folder) and reused by later runs. Every
// measured run happens in a child process of its own, so that its peak memory is its own.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "scanning/image.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;

namespace {

// Default folder of camera samples; main replaces it when --samples is given, before the photo set
// is made.
fs::path g_samples = "/work/shared/fixtures/exif-samples";
// Where the photo set lives, relative to the current folder unless --photos names another; the set
// is kept there between runs.
fs::path g_photos = "bench-photos";

// Answers the folder's entries sorted by path, or nothing if the folder is not a directory; the
// sort gives every run the same order, so each vipsthumbnail process gets the same share.
std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> files;
    if (fs::is_directory(folder))
        for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

// Runs `body` in a forked child; answers its exit code and peak resident memory in MiB.
std::pair<int, double> in_child(const std::function<int()>& body) {
    // The child shares the parent's memory pages until it writes to them, so everything `body`
    // captures is visible without copying it in.
    const pid_t pid = ::fork();
    if (pid < 0) std::abort();
    // _exit skips atexit handlers and stdio flushing in the child, so nothing the parent has
    // buffered is written twice.
    if (pid == 0) ::_exit(body());
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), double(usage.ru_maxrss) / 1024.0};
}

// 100 JPEGs of at least 12 MP from the real camera photos (decoded HEIC photos among them, for
// their real detail), each flipped and encoded differently, and 20 copies of the HEIC samples.
void make_photo_set() {
    const fs::path jpeg_folder = g_photos / "jpeg";
    const fs::path heic_folder = g_photos / "heic";
    const fs::path single_folder = g_photos / "heic-single";
    // All three folders must be full before making the set is skipped; if only one is short, all
    // three are rebuilt, overwriting what is there.
    if (files_in(jpeg_folder).size() >= 100 && files_in(heic_folder).size() >= 20 &&
        files_in(single_folder).size() >= 20)
        return;
    fs::create_directories(jpeg_folder);
    fs::create_directories(heic_folder);
    fs::create_directories(single_folder);
    // Seven sources, taken in turn by i % 7. The flip direction changes every round of seven:
    // photos 0 to 6 are flipped vertically, photos 7 to 13 horizontally, and so on. This way no
    // two of the 100 outputs are the same picture.
    const std::vector<fs::path> jpeg_sources = {
        g_samples / "jpg/tests/42_IndexError.jpg",         g_samples / "heic/mobile/iphone_13_pro_max.HEIC",
        g_samples / "heic/mobile/HMD_Nokia_8.3_5G.heif",    g_samples / "heic/mobile/HMD_Nokia_8.3_5G_hdr.heif",
        g_samples / "jpg/hdr/iphone_hdr_YES.jpg",           g_samples / "jpg/mobile/jolla.jpg",
        g_samples / "jpg/mobile/HMD_Nokia_8.3_5G.jpg",
    };
    const std::vector<fs::path> heic_sources = {
        g_samples / "heic/mobile/iphone_13_pro_max.HEIC", g_samples / "heic/mobile/HMD_Nokia_8.3_5G.heif",
        g_samples / "heic/mobile/HMD_Nokia_8.3_5G_hdr.heif", g_samples / "heic/IMG_5195.HEIC"};
    std::fprintf(stderr, "making the photo set in %s ...\n", g_photos.c_str());
    // Run in a child so that libvips is initialised only there, never in the process that later
    // forks the measured runs.
    auto [code, memory] = in_child([&] {
        if (VIPS_INIT("bench")) return 1;
        for (int i = 0; i < 100; ++i) {
            VipsImage* in = vips_image_new_from_file(jpeg_sources[i % jpeg_sources.size()].c_str(), nullptr);
            // The numbers 1 to 5 returned here are the step that failed, printed by the parent in
            // its error message.
            if (!in) return 2;
            VipsImage* flipped = nullptr;
            if (vips_flip(in, &flipped, (i / jpeg_sources.size()) % 2 ? VIPS_DIRECTION_HORIZONTAL : VIPS_DIRECTION_VERTICAL,
                          nullptr))
                return 3;
            const double pixels = double(flipped->Xsize) * flipped->Ysize;
            // The factor is per side, so its square root is taken. For example, an 8 MP source
            // gets sqrt(12.2 / 8) ≈ 1.235 per side, which is about 12.2 MP. Sources already above
            // 12.2 MP get a factor of 1 and are copied unchanged.
            const double scale = std::max(1.0, std::sqrt(12.2e6 / pixels));
            VipsImage* sized = nullptr;
            if (scale > 1.0 ? vips_resize(flipped, &sized, scale, nullptr) : vips_copy(flipped, &sized, nullptr)) return 4;
            char name[64];
            std::snprintf(name, sizeof name, "%03d.jpg", i);
            // The quality cycles from 80 to 95 with i % 16, so the files differ in coding too.
            if (vips_jpegsave(sized, (jpeg_folder / name).c_str(), "Q", 80 + i % 16, nullptr)) return 5;
            g_object_unref(sized);
            g_object_unref(flipped);
            g_object_unref(in);
        }
        return 0;
    });
    if (code != 0) {
        std::fprintf(stderr, "could not make the JPEG photo set (step %d); are the samples at %s?\n", code,
                     g_samples.c_str());
        std::exit(1);
    }
    for (int i = 0; i < 20; ++i) {
        const fs::path& source = heic_sources[i % heic_sources.size()];
        char name[64];
        // Names such as "00.HEIC" or "01.heif" keep the source's own extension.
        std::snprintf(name, sizeof name, "%02d%s", i, source.extension().c_str());
        fs::copy_file(source, heic_folder / name, fs::copy_options::overwrite_existing);
    }
    // Four 4000 x 3000 single-image HEICs from the camera pictures, each copied five times.
    auto [single_code, single_memory] = in_child([&] {
        if (VIPS_INIT("bench")) return 1;
        for (int i = 0; i < 4; ++i) {
            VipsImage* in = nullptr;
            // VIPS_SIZE_FORCE with a centre crop makes exactly 4000 x 3000, whatever the source's
            // shape.
            if (vips_thumbnail(heic_sources[std::size_t(i)].c_str(), &in, 4000, "height", 3000, "crop",
                               VIPS_INTERESTING_CENTRE, "size", VIPS_SIZE_FORCE, nullptr))
                return 2;
            char name[64];
            std::snprintf(name, sizeof name, "%02d.heic", i);
            if (vips_heifsave(in, (single_folder / name).c_str(), "Q", 50, nullptr)) return 3;
            g_object_unref(in);
        }
        return 0;
    });
    if (single_code != 0) {
        std::fprintf(stderr, "could not make the single-image HEIC set (step %d)\n", single_code);
        std::exit(1);
    }
    // Files 04 to 19 are byte copies of 00 to 03, so the single-image set holds 20 files made from
    // 4 encodes.
    for (int i = 4; i < 20; ++i) {
        char from[64], to[64];
        std::snprintf(from, sizeof from, "%02d.heic", i % 4);
        std::snprintf(to, sizeof to, "%02d.heic", i);
        fs::copy_file(single_folder / from, single_folder / to, fs::copy_options::overwrite_existing);
    }
}

struct Outcome {
    double photos_per_second = 0;
    double peak_mib = 0;
};
// Keyed by run name, so the closing table is printed sorted by key; a later run with the same key
// replaces the earlier one.
std::map<std::string, Outcome> g_outcomes;

void report(benchmark::State& state, const std::string& key, std::size_t photos, double seconds, double peak) {
    // The benchmarks use manual time, so this wall time, including the fork and the wait, is what
    // the library reports.
    state.SetIterationTime(seconds);
    state.counters["photos_per_s"] = double(photos) / seconds;
    state.counters["peak_MiB"] = peak;
    state.counters["photos"] = double(photos);
    g_outcomes[key] = {double(photos) / seconds, peak};
}

// Tamrel's layer: `threads` workers taking photos from a shared list, as the scan's workers do.
void tamrel_layer(benchmark::State& state, const char* kind) {
    // Listed in the parent before forking; the child reads the same vector.
    const auto files = files_in(g_photos / kind);
    const int threads = int(state.range(0));
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto [code, peak] = in_child([&] {
            // Each fetch_add hands out one index, so every file is thumbnailed once, whichever
            // worker is free. A worker stops at the first index past the end.
            std::atomic<std::size_t> next{0};
            std::atomic<int> failed{0};
            std::vector<std::jthread> workers;
            for (int w = 0; w < threads; ++w)
                workers.emplace_back([&] {
                    for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
                        auto jpeg = tamrel::make_thumbnail(files[i]);
                        if (!jpeg) {
                            std::fprintf(stderr, "%s\n", jpeg.error().message.c_str());
                            ++failed;
                        }
                        // Keeps the encoded result from being dropped as unused.
                        benchmark::DoNotOptimize(jpeg);
                    }
                });
            // Destroying the jthreads joins them, so `failed` is read only after every worker has
            // finished.
            workers.clear();
            return failed.load() == 0 ? 0 : 1;
        });
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The time and memory are still reported for a failed run, but the run is marked as an
        // error.
        if (code != 0) state.SkipWithError("a thumbnail failed");
        report(state, std::string("tamrel/") + kind + "/" + std::to_string(threads), files.size(), seconds, peak);
    }
}

// vipsthumbnail in `processes` processes, each given an equal share of the photos.
void vipsthumbnail(benchmark::State& state, const char* kind, const char* concurrency) {
    const auto files = files_in(g_photos / kind);
    const int processes = int(state.range(0));
    const fs::path out = g_photos / "out" / kind;
    fs::create_directories(out);
    // Set in this process's environment before the children are spawned. With no value, the
    // variable is removed so that libvips picks its own thread count.
    if (concurrency) ::setenv("VIPS_CONCURRENCY", concurrency, 1);
    else ::unsetenv("VIPS_CONCURRENCY");
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<tamrel::Child> children;
        for (int p = 0; p < processes; ++p) {
            tamrel::SpawnOptions options;
            options.program = "/usr/bin/vipsthumbnail";
            // In the output name, %s is replaced by each input's file name. Q=80 sets the JPEG
            // quality and strip drops the metadata.
            options.arguments = {"--size", "512x512", "-o", (fs::absolute(out) / "%s.jpg[Q=80,strip]").string()};
            // Files are dealt out in turn. With 100 files and 8 processes, process 0 gets files 0,
            // 8, ..., 96 (13 files) and process 7 gets files 7, ..., 95 (12 files).
            for (std::size_t i = std::size_t(p); i < files.size(); i += std::size_t(processes))
                options.arguments.push_back(files[i].string());
            auto child = tamrel::spawn(options);
            if (!child) std::abort();
            children.push_back(*child);
        }
        bool failed = false;
        double peak = 0;
        for (auto& child : children) {
            int status = 0;
            rusage usage{};
            ::wait4(child.pid(), &status, 0, &usage);
            // One child that fails or is killed marks the whole run as failed.
            failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
            // The maximum over the children, not their sum.
            peak = std::max(peak, double(usage.ru_maxrss) / 1024.0);
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (failed) state.SkipWithError("vipsthumbnail failed");
        // Peak of one process; the eight together hold up to eight times as much.
        report(state, std::string("vipsthumbnail/") + kind + "/" + (concurrency ? concurrency : "default"),
               files.size(), seconds, peak);
    }
    ::unsetenv("VIPS_CONCURRENCY");
}

}  // namespace

// Each Arg is the thread count. Iterations(1) runs each case once, since one pass already
// thumbnails the whole folder.
BENCHMARK_CAPTURE(tamrel_layer, jpeg, "jpeg")->Arg(1)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
// Here Arg is the number of processes. The result key holds the VIPS_CONCURRENCY value, not that
// number, so this run is stored as "vipsthumbnail/jpeg/1".
BENCHMARK_CAPTURE(vipsthumbnail, jpeg_concurrency1, "jpeg", "1")->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(vipsthumbnail, jpeg_default, "jpeg", nullptr)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(tamrel_layer, heic, "heic")->Arg(1)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(vipsthumbnail, heic_concurrency1, "heic", "1")->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(vipsthumbnail, heic_default, "heic", nullptr)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
// The single-image set is compared only against vipsthumbnail with one thread per process.
BENCHMARK_CAPTURE(tamrel_layer, heic_single, "heic-single")->Arg(1)->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(vipsthumbnail, heic_single_concurrency1, "heic-single", "1")->Arg(8)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    std::vector<char*> rest;
    // --samples and --photos are taken out together with their values; everything else, argv[0]
    // included, goes to the benchmark library. A flag given last with no value is passed on
    // unchanged.
    for (int i = 0; i < argc; ++i) {
        if (i + 1 < argc && std::strcmp(argv[i], "--samples") == 0) g_samples = argv[++i];
        else if (i + 1 < argc && std::strcmp(argv[i], "--photos") == 0) g_photos = argv[++i];
        else rest.push_back(argv[i]);
    }
    int rest_count = int(rest.size());
    benchmark::Initialize(&rest_count, rest.data());
    // Made after the benchmark flags are read and before any run, so every measured run finds the
    // set complete.
    make_photo_set();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\n%-34s %12s %10s\n", "run", "photos/s", "peak MiB");
    for (const auto& [key, outcome] : g_outcomes)
        std::printf("%-34s %12.1f %10.0f\n", key.c_str(), outcome.photos_per_second, outcome.peak_mib);
    for (const char* kind : {"jpeg", "heic", "heic-single"}) {
        const auto ours = g_outcomes.find(std::string("tamrel/") + kind + "/8");
        // The ratio pairs 8 threads against 8 vipsthumbnail processes, each limited to one thread.
        // It is printed only when both runs happened, for example when a benchmark filter leaves
        // both in.
        const auto theirs = g_outcomes.find(std::string("vipsthumbnail/") + kind + "/1");
        if (ours != g_outcomes.end() && theirs != g_outcomes.end())
            std::printf("%s: Tamrel with 8 threads / vipsthumbnail in 8 processes = %.2f\n", kind,
                        ours->second.photos_per_second / theirs->second.photos_per_second);
    }
    return 0;
}
