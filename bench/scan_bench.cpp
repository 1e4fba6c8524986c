// The scan of a generated library against its floor measured in the same run: one plain ExifTool
// reading the same files with the same arguments, then vipsthumbnail in as many processes as
// cores making the same thumbnails. Also the rescan where nothing changed (walk and merge) at the
// library's size and on a large tree of empty photo files, the latter against `find -printf` of
// the same sizes and times over the same tree.
//
// Usage: bench_scan_bench [--dir DIR] [--photos N] [--tree N]   (--photos 0: the tree alone)
// The generated files stay in DIR (default /tmp/tamrel-scan-bench) and are reused by later runs.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "platform/cpu_cores.hpp"
#include "exiftool/exiftool.hpp"
#include "scanning/image.hpp"
#include "catalogue/index.hpp"
#include "exiftool/metadata.hpp"
#include "platform/process.hpp"
#include "scanning/scan.hpp"
#include "scanning/scan_catalogue.hpp"
#include "catalogue/thumbnail_store.hpp"
#include "bench_support.hpp"

namespace fs = std::filesystem;
using namespace tamrel;
using namespace tamrel::bench;
using Clock = std::chrono::steady_clock;

namespace {

// A 12 MP picture with texture that compresses like a photo, saved by libvips.
void make_picture(const fs::path& path, int width, int height, int seed) {
    // Each of the three bands starts as Gaussian noise at a sixteenth of the size and is enlarged
    // 16 times, so the noise turns into soft blobs rather than per-pixel grain. Each band gets its
    // own mean and seed: with seed 1, band 2 has mean 100 + 40 + 1 = 141 and seed 5.
    VipsImage* noise = nullptr;
    VipsImage* bands[3] = {};
    VipsImage* joined = nullptr;
    VipsImage* eight = nullptr;
    for (int b = 0; b < 3; ++b) {
        // The same pointer is reused on each pass; vips_resize takes its own reference, so the
        // noise is released at once and only the enlarged band is kept until the end.
        check(vips_gaussnoise(&noise, width / 16, height / 16, "mean", 100.0 + 20 * b + seed % 30, "sigma", 50.0,
                              "seed", seed * 3 + b, nullptr) == 0,
              "gaussnoise");
        check(vips_resize(noise, &bands[b], 16.0, nullptr) == 0, "resize");
        g_object_unref(noise);
    }
    // The bands are joined into one three-band image and cast to 8-bit before saving.
    check(vips_bandjoin(bands, &joined, 3, nullptr) == 0, "bandjoin");
    check(vips_cast_uchar(joined, &eight, nullptr) == 0, "cast");
    // libvips picks the saver from the suffix and reads options in brackets, such as "[Q=85]",
    // from the same string.
    check(vips_image_write_to_file(eight, path.c_str(), nullptr) == 0, "save " + path.string());
    for (auto* band : bands) g_object_unref(band);
    g_object_unref(joined);
    g_object_unref(eight);
}

// Metadata as a camera and an earlier edit leave it.
void tag(const fs::path& path, int n) {
    // Day and minute vary with n, so templates differ in their dates. For example, n = 12 gives
    // 2021:06:04 10:12:00.
    run("/usr/bin/perl", {kExifTool.string(), "-q", "-overwrite_original", "-DateTimeOriginal=2021:06:0" +
                              std::to_string(1 + n % 9) + " 10:1" + std::to_string(n % 10) + ":00",
                          "-OffsetTimeOriginal=+02:00", "-Make=Canon", "-Model=EOS R6", "-ISO=400", "-FNumber=4.0",
                          "-ExposureTime=1/250", "-FocalLength=35", "-GPSLatitude=48.8566", "-GPSLatitudeRef=N",
                          "-GPSLongitude=2.3522", "-GPSLongitudeRef=E", "-XMP-dc:Title=Walk " + std::to_string(n),
                          "-XMP-dc:Description=Along the river", "-XMP-dc:Creator=A. Photographer",
                          "-XMP-dc:Rights=(c) 2021 A. Photographer", "-XMP-dc:Subject=river", "-XMP-dc:Subject=city",
                          "-XMP-xmp:Rating=4", "-IPTC:City=Paris", "-IPTC:Country-PrimaryLocationName=France",
                          path.string()});
}

// The library: mostly 12 MP JPEGs, some HEIC, PNG and TIFF, in folders of 100. Made in a child
// process so the bench's own peak memory is the scan's.
void generate_library(const fs::path& root, int photos) {
    // The marker's name carries the count, so a library generated for another count is not reused.
    const fs::path marker = root / (".complete-" + std::to_string(photos));
    if (fs::exists(marker)) return;
    // Anything under the root without this marker is removed, such as a run that stopped halfway
    // or another count, and is then generated again from scratch.
    fs::remove_all(root);
    const pid_t child = fork();
    // Only the child starts libvips and makes pictures; _exit leaves without running the parent's
    // exit handlers or flushing its buffers twice.
    if (child == 0) {
        if (VIPS_INIT("bench")) _exit(1);
        // Templates sit beside the root rather than in it, so the remove_all above keeps them, and
        // any count reuses them.
        const fs::path templates = root.parent_path() / "templates";
        fs::create_directories(templates);
        struct Kind {
            const char* extension;
            int width, height, count_per_thousand, templates;
        };
        const Kind kinds[] = {{"jpg", 4000, 3000, 940, 20}, {"heic", 4000, 3000, 25, 2}, {"png", 2000, 1500, 20, 2},
                              {"tif", 2000, 1500, 15, 2}};
        int made = 0;
        int seed = 1;
        for (const auto& kind : kinds) {
            std::vector<fs::path> sources;
            for (int t = 0; t < kind.templates; ++t) {
                fs::path source = templates / ("t" + std::to_string(t) + "." + kind.extension);
                std::string target = source.string();
                // The quality options go only on the save target; the existence check and ExifTool
                // use the plain file name.
                if (std::string(kind.extension) == "jpg") target += "[Q=85]";
                if (std::string(kind.extension) == "heic") target += "[Q=50]";
                if (!fs::exists(source)) {
                    make_picture(target, kind.width, kind.height, seed++);
                    tag(source, t);
                }
                sources.push_back(source);
            }
            // The first kind takes what the others leave, so the total is exact. For 2000 photos:
            // HEIC 50, PNG 40 and TIFF 30 (60 per thousand in all), which leaves JPEG 2000 − 120 =
            // 1880; JPEG's 940 is not used.
            const int count = (&kind == &kinds[0]) ? photos - photos * 60 / 1000 : photos * kind.count_per_thousand / 1000;
            for (int i = 0; i < count; ++i, ++made) {
                // Photos go 100 to a folder, and the year folder cycles over ten values. For
                // example, made = 1234 goes to 2012/roll-12.
                const fs::path folder = root / ("20" + std::to_string(10 + made / 100 % 10)) / ("roll-" + std::to_string(made / 100));
                fs::create_directories(folder);
                // Copies cycle through the templates; the root was emptied above, so no target
                // exists yet.
                fs::copy_file(sources[i % sources.size()], folder / ("IMG_" + std::to_string(made) + "." + kind.extension));
            }
        }
        // The marker is written last, so an interrupted generation is redone on the next run.
        std::ofstream(marker) << made;
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child that failed to start libvips, or that threw, ends with a status other than 0 and
    // stops the bench here.
    check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "generating the library");
}

void generate_tree(const fs::path& root, int files) {
    const fs::path marker = root / (".complete-" + std::to_string(files));
    if (fs::exists(marker)) return;
    fs::remove_all(root);
    for (int i = 0; i < files; ++i) {
        // Folders are y(i/10000)/f(i/100). For example, i = 123456 is y12/f1234/IMG_123456.jpg.
        const fs::path folder = root / ("y" + std::to_string(i / 10000)) / ("f" + std::to_string(i / 100));
        // Each folder holds 100 consecutive numbers starting at a multiple of 100, so it is
        // created once, on its first file.
        if (i % 100 == 0) fs::create_directories(folder);
        // Opening the stream creates the file with nothing in it.
        std::ofstream(folder / ("IMG_" + std::to_string(i) + ".jpg"));
    }
    std::ofstream(marker) << files;
}

// Resident memory now, in MiB.
long resident_mib() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    // The second field of statm is resident pages. For example, 25600 pages of 4096 bytes give 100
    // MiB.
    return resident * sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

struct ScanTimes {
    double total = 0, finding = 0, reading = 0, thumbnails = 0;
    long resident_after_reading = 0, resident_at_end = 0;
    ScanReport report;
};

// Stage times are cut at the first progress event of each stage, the one whose count is still 0.
// Finding ends when reading begins, and reading ends when thumbnails begin. Any event that is not
// progress is taken as the final report.
ScanTimes timed_scan(LibraryCatalogue& catalogue, Libraries& libraries, LibraryId library, const ScanSettings& settings) {
    ScanTimes times;
    const auto start = Clock::now();
    auto stage_start = start;
    run_scan(catalogue, *libraries.begin_scan(library), settings, [&](const ScanEvent& event) {
        if (auto progress = std::get_if<ScanProgress>(&event)) {
            if (progress->stage == ScanStage::ReadingMetadata && progress->metadata_read == 0) {
                times.finding = seconds_since(stage_start);
                stage_start = Clock::now();
            } else if (progress->stage == ScanStage::MakingThumbnails && progress->thumbnails_done == 0) {
                times.reading = seconds_since(stage_start);
                times.resident_after_reading = resident_mib();
                stage_start = Clock::now();
            }
        } else {
            times.thumbnails = seconds_since(stage_start);
            times.resident_at_end = resident_mib();
            times.report = std::get<ScanReport>(event);
        }
    });
    times.total = seconds_since(start);
    // A scan that stopped makes the figures meaningless, so the bench ends there with the reason.
    check(!times.report.stopped_by, "the scan: " + times.report.stopped_by.value_or(""));
    return times;
}

std::vector<fs::path> photo_files(const fs::path& root) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') files.push_back(entry.path());
    return files;
}

// The floor: plain ExifTool over every file, then vipsthumbnail on every core.
std::pair<double, double> floor_times(const std::vector<fs::path>& files, const fs::path& scratch, std::size_t cores) {
    fs::remove_all(scratch);
    fs::create_directories(scratch);
    {
        // The file list goes to ExifTool through an argument file given with -@, so thousands of
        // paths need no command line.
        std::ofstream args(scratch / "args.txt");
        for (const auto& file : files) args << file.string() << "\n";
    }
    auto start = Clock::now();
    auto read = run_captured("/usr/bin/perl", {kExifTool.string(), "-j", "-G1", "-a", "-n", "-struct", "-api",
                                               "StructFormat=JSONQ", "-use", "MWG", "-All", "-@",
                                               (scratch / "args.txt").string()});
    check(read.has_value(), "plain exiftool");
    const double exiftool_time = seconds_since(start);

    start = Clock::now();
    std::vector<Child> children;
    for (std::size_t c = 0; c < cores; ++c) {
        SpawnOptions options;
        options.program = "/usr/bin/vipsthumbnail";
        options.arguments = {"-s", "512", "-o", (scratch / ("%s-" + std::to_string(c) + ".jpg[Q=80]")).string()};
        // Files are dealt round-robin. With 10 files on 4 cores, process 0 gets files 0, 4 and 8,
        // and process 1 gets 1, 5 and 9.
        for (std::size_t i = c; i < files.size(); i += cores) options.arguments.push_back(files[i].string());
        auto child = spawn(options);
        check(child.has_value(), "vipsthumbnail");
        children.push_back(*child);
    }
    // The time runs until the last process ends; exit statuses are not checked.
    for (auto& child : children) (void)child.wait();
    return {exiftool_time, seconds_since(start)};
}

// User and system time of this process (RUSAGE_SELF) or of its ended children, in seconds.
double cpu_seconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    // Seconds and microseconds are summed separately, so two 0.6 s microsecond parts add up to 1.2
    // s rather than wrapping.
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long peak_kib(int who) {
    rusage usage{};
    getrusage(who, &usage);
    // On Linux ru_maxrss is in kilobytes, which the caller divides by 1024 to print MiB.
    return usage.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    fs::path dir = "/tmp/tamrel-scan-bench";
    int photos = 2000;
    int tree = 100000;
    // Flags are read in pairs. An unknown flag, or a last one without a value, is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--dir") dir = argv[i + 1];
        if (flag == "--photos") photos = std::atoi(argv[i + 1]);
        if (flag == "--tree") tree = std::atoi(argv[i + 1]);
    }
    ignore_sigpipe();
    std::printf("generating (reused when present) ...\n");
    if (photos > 0) generate_library(dir / "library", photos);
    generate_tree(dir / "tree", tree);

    setup_image_library();
    const auto cores = available_cores();
    check(cores.has_value(), "counting cores");
    auto settings = default_scan_settings(make_thumbnail);
    check(settings.has_value(), "the settings");

    // The index and thumbnails are emptied on every run, so the first scan always starts from
    // nothing while the photos are reused.
    fs::remove_all(dir / "data");
    fs::create_directories(dir / "data");
    auto shared = std::make_shared<Libraries>(dir / "data/index.sqlite", dir / "data/thumbnails");
    Libraries& libraries = *shared;
    Index& index = libraries.index();
    const ThumbnailStore& store = libraries.thumbnails();
    auto exiftool = std::make_shared<SharedExifTool>("/usr/bin/perl", kExifTool);
    LibraryCatalogue catalogue(libraries, index, store, library_reader(shared, exiftool));

    std::vector<fs::path> files;
    ScanTimes scan, rescan;
    long self_peak = 0;
    double floor_read = 0, floor_thumbnails = 0;
    if (photos > 0) {
        // Warm the page cache for both sides alike.
        files = photo_files(dir / "library");
        run("/bin/sh", {"-c", "cat " + (dir / "library").string() + "/*/*/* > /dev/null"});

        const auto library = *index.library_for_root((dir / "library").string());
        libraries.make_open(dir / "library", library);
        scan = timed_scan(catalogue, libraries, library, *settings);
        // The peak is taken after the first scan only; the floor runs in child processes, which
        // RUSAGE_SELF does not count.
        self_peak = peak_kib(RUSAGE_SELF);
        // The second scan of an unchanged library measures the walk-and-merge path alone.
        rescan = timed_scan(catalogue, libraries, library, *settings);

        std::tie(floor_read, floor_thumbnails) = floor_times(files, dir / "floor", *cores);
    }
    // With --photos 0 both parts stay 0, and nothing that divides by the floor is printed.
    const double floor = floor_read + floor_thumbnails;

    // The large tree: the first scan's merge adds the rows; the timed one finds nothing changed.
    const auto tree_library = *index.library_for_root((dir / "tree").string());
    libraries.make_open(dir / "tree", tree_library);
    auto walk_and_merge = [&] {
        const auto start = Clock::now();
        ProgressReporter progress(0, [](const ScanEvent&) {}, std::chrono::milliseconds(250),
                                  [] { return Clock::now(); });
        const Walk found = walk(dir / "tree", progress);
        const double walked = seconds_since(start);
        auto merged = index.merge_walk(tree_library, found.merge, 1'700'000'000);
        check(merged.has_value(), "the merge");
        return std::make_pair(walked, seconds_since(start));
    };
    (void)walk_and_merge();
    // The files are empty, so a read size of 0 matches them; the times are set one by one below.
    check(index.execute("UPDATE photo SET read_size = 0, read_modified_ns = 0 WHERE library_id = " +
                        std::to_string(tree_library)).has_value(),
          "marking the tree read");
    // Empty files made at one moment: give each row the facts its file has now.
    const Walk facts_walk = [&] {
        ProgressReporter progress(0, [](const ScanEvent&) {}, std::chrono::hours(1), [] { return Clock::now(); });
        return walk(dir / "tree", progress);
    }();
    // All updates run in one transaction rather than one commit per row.
    std::string sql = "BEGIN;";
    for (const auto& photo : facts_walk.merge.photos)
        sql += "UPDATE photo SET read_modified_ns = " + std::to_string(photo.facts.modified_ns) + " WHERE library_id = " +
               std::to_string(tree_library) + " AND path = '" + photo.path + "';";
    sql += "COMMIT;";
    check(index.execute(sql).has_value(), "storing the tree's facts");
    // Only this second walk and merge, with nothing changed, is reported.
    const auto [tree_walk, tree_total] = walk_and_merge();

    // The whole rescan of the tree through the scan job, every photo read and with a thumbnail,
    // against find printing each file's size and time: the median of five runs of each.
    check(index.execute("UPDATE photo SET thumbnail_needed = 0, thumbnail_version = 1 WHERE library_id = " +
                        std::to_string(tree_library)).has_value(),
          "marking the tree's thumbnails made");
    // The values are taken by copy and sorted, and the middle one is returned. For 7 values this
    // is index 3, the fourth smallest.
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    // On a shared machine the processor time of each side is the steadier figure of the two.
    std::vector<double> rescans, finds, rescans_cpu, finds_cpu;
    // Each round runs the rescan and then find back to back, so both meet much the same machine
    // load.
    for (int round = 0; round < 7; ++round) {
        double cpu = cpu_seconds(RUSAGE_SELF);
        const ScanTimes tree_rescan = timed_scan(catalogue, libraries, tree_library, *settings);
        rescans_cpu.push_back(cpu_seconds(RUSAGE_SELF) - cpu);
        // A rescan that found work would not be a nothing-changed figure, so the bench stops.
        check(tree_rescan.report.counts.to_read == 0 && tree_rescan.report.counts.thumbnails_to_make == 0,
              "the tree's rescan found nothing to do");
        rescans.push_back(tree_rescan.total);
        // RUSAGE_CHILDREN counts only children that have ended, so the difference around the find
        // is its processor time.
        cpu = cpu_seconds(RUSAGE_CHILDREN);
        const auto start = Clock::now();
        // find prints each file's path relative to the tree, its size and its modification time
        // with fractions, the same facts the walk compares.
        run("/usr/bin/find", {(dir / "tree").string(), "-printf", "%P %s %T@\\n"});
        finds.push_back(seconds_since(start));
        finds_cpu.push_back(cpu_seconds(RUSAGE_CHILDREN) - cpu);
    }

    if (photos > 0) {
        std::printf("\nscan of %zu photos (%d generated), %zu cores\n", files.size(), photos, *cores);
        std::printf("  wall %.2f s: finding %.2f s, reading %.2f s, thumbnails %.2f s\n", scan.total, scan.finding,
                    scan.reading, scan.thumbnails);
        std::printf("  found %llu, read %llu (failed %llu), thumbnails %llu (failed %llu)\n",
                    (unsigned long long)scan.report.counts.found, (unsigned long long)scan.report.counts.metadata_read,
                    (unsigned long long)scan.report.counts.failed, (unsigned long long)scan.report.counts.thumbnails_done,
                    (unsigned long long)scan.report.counts.thumbnails_failed);
        // self_peak is in KiB, divided here to MiB.
        std::printf("  peak memory of the scanning process (ExifTool not included): %ld MiB; resident after reading %ld MiB, "
                    "at the end %ld MiB\n",
                    self_peak / 1024, scan.resident_after_reading, scan.resident_at_end);
        std::printf("floor %.2f s: exiftool %.2f s + vipsthumbnail x%zu %.2f s\n", floor, floor_read, *cores,
                    floor_thumbnails);
        // For example, a 33 s scan against a 30 s floor prints 1.100, just at the goal.
        std::printf("ratio scan / floor: %.3f (goal at most 1.1)\n", scan.total / floor);
        std::printf("rescan, nothing changed: %.2f s (to read %llu, thumbnails %llu)\n", rescan.total,
                    (unsigned long long)rescan.report.counts.to_read,
                    (unsigned long long)rescan.report.counts.thumbnails_to_make);
    }
    std::printf("tree of %d files, nothing changed: walk %.2f s, walk and merge %.2f s (goal under 5 s)\n", tree,
                tree_walk, tree_total);
    // The ratios are of the medians, not medians of per-round ratios.
    std::printf("rescan of the tree, nothing changed: %.3f s (processor %.3f s); find -printf of it %.3f s "
                "(processor %.3f s); ratio %.2f, of processor time %.2f (goal at most 2), medians of 7\n",
                median(rescans), median(rescans_cpu), median(finds), median(finds_cpu), median(rescans) / median(finds),
                median(rescans_cpu) / median(finds_cpu));
    return 0;
}
