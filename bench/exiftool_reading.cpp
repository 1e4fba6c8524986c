// Batch reading of photo files through Tamrel's reader (the long-lived ExifTool, batches of 50,
// answers parsed into readings) against one plain ExifTool run with the same reading arguments and
// the paths in an argument file. Both are timed side by side, alternating, from a cold start of
// ExifTool each time; the medians and their ratio are printed.
//
// Usage: bench_exiftool_reading [photo count, default 500] [source photo, default the Canon fixture]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/environment.hpp"
#include "exiftool/exiftool.hpp"
#include "exiftool/metadata.hpp"
#include "platform/process.hpp"
#include "bench_support.hpp"

namespace fs = std::filesystem;
using namespace tamrel;
using namespace tamrel::bench;

namespace {

}  // namespace

int main(int argc, char** argv) {
    ignore_sigpipe();
    // A missing argument gives 500 photos copied from the Canon fixture; a second argument picks
    // another source photo.
    const int count = argc > 1 ? std::atoi(argv[1]) : 500;
    const fs::path source = argc > 2 ? fs::path(argv[2]) : fs::path(TAMREL_SOURCE_DIR "/tests/fixtures/Canon_40D.jpg");
    // The resource folder is taken to exist; its value is used as found.
    const fs::path script = *linux_resource_dir() / "exiftool" / "exiftool";
    const fs::path perl = "/usr/bin/perl";

    const fs::path folder = fs::temp_directory_path() / ("tamrel-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    std::vector<fs::path> paths;
    // The argument file holds the reading options one per line and then every copy's path, so the
    // plain run reads exactly what Tamrel's reader is asked for.
    std::ofstream argfile(folder / "paths.args");
    for (const char* argument : {"-j", "-G1", "-a", "-n", "-struct", "-api", "StructFormat=JSONQ", "-use", "MWG", "-All"})
        argfile << argument << "\n";
    for (int i = 0; i < count; ++i) {
        // Each copy keeps the source's extension, so both readers see the same file type.
        paths.push_back(folder / ("photo-" + std::to_string(i) + source.extension().native()));
        fs::copy_file(source, paths.back(), fs::copy_options::overwrite_existing);
        argfile << paths.back().native() << "\n";
    }
    argfile.close();

    std::vector<double> tamrel_times, plain_times;
    std::size_t answered = 0;
    // Five rounds alternate the two readers, so a slowdown of the machine hits both; the median of
    // five is the third fastest.
    for (int round = 0; round < 5; ++round) {
        {
            const auto start = std::chrono::steady_clock::now();
            // Starting ExifTool is inside the timed span, so each round pays a cold start; the
            // time is taken before this block's closing brace ends it.
            SharedExifTool shared(perl, script);
            // Reset every round, so the printed count is that of the last round.
            answered = 0;
            for (std::size_t first = 0; first < paths.size(); first += 50) {
                // The last batch takes what is left: 120 photos give 50, 50 and 20.
                const std::span<const fs::path> batch(paths.data() + first, std::min<std::size_t>(50, paths.size() - first));
                auto entries = shared.run([&](ExifTool& exiftool) { return metadata::read_metadata_batch(exiftool, batch); });
                if (!entries) {
                    std::fprintf(stderr, "batch failed: %s\n", entries.error().message.c_str());
                    return 1;
                }
                for (const auto& entry : *entries) answered += entry.has_value();
            }
            tamrel_times.push_back(seconds_since(start));
        }
        {
            const auto start = std::chrono::steady_clock::now();
            // The empty -config keeps the plain run from loading a configuration file; empty
            // output is its only failure sign here.
            auto run = run_captured(perl.native(), {script.native(), "-config", "", "-@", (folder / "paths.args").native()});
            if (!run || run->output.empty()) {
                std::fprintf(stderr, "plain ExifTool failed\n");
                return 1;
            }
            plain_times.push_back(seconds_since(start));
        }
    }
    fs::remove_all(folder);

    const double tamrel_median = median(tamrel_times);
    const double plain_median = median(plain_times);
    std::printf("photos: %d (%zu read)\n", count, answered);
    std::printf("tamrel reader (batches of 50, parsed): %.3f s median of 5\n", tamrel_median);
    std::printf("plain exiftool (one run, argument file): %.3f s median of 5\n", plain_median);
    // For medians of 2.2 s and 2.0 s this prints 1.100 (+10.0 %).
    std::printf("ratio tamrel / plain: %.3f (%+.1f %%)\n", tamrel_median / plain_median,
                (tamrel_median / plain_median - 1) * 100);
    return 0;
}
