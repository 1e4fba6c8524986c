// Resident memory of the native core around its jobs: a scan of a generated library, then a write
// of a title to some of its photos and the restore of their backups, each through the same code
// the application runs (real ExifTool, libvips, index and thumbnail store). For each job it prints
// the resident memory before it, the peak while it ran and what is left once it ended; then what
// the library costs open and idle after the page's usual fetches (folders, counts, info, the
// whole photo list).
//
//   bench_scan_memory [--dir DIR] [--kind small|mix|heic] [--photos N] [--write N] [--per-folder N]
//                     [--reopen yes] [--leave-when-idle yes]
//
// small: 320 px camera-like JPEGs; mix: 12 MP JPEGs with PNG, TIFF and damaged files; heic: 12 MP
// HEIC photos; hard links to a few templates, 100 to a folder unless told otherwise. The generated
// files stay in DIR (default /tmp/tamrel-scan-memory) and are reused.
// Compare an idle library of 5,000 with one of 50 by running the program twice with --photos; with
// --reopen yes a later run opens the index the last run of the same library left, rescans it
// (nothing changed) and fetches what the page shows, as at the program's start, with no job before.
// Run it under heaptrack with --leave-when-idle yes to see what the idle library holds.
// The figures are those of this process only (ExifTool runs in its own).
#include <malloc.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.hpp"
#include "exiftool/exiftool.hpp"
#include "scanning/image.hpp"
#include "catalogue/index.hpp"
#include "catalogue/library_commands.hpp"
#include "writing/metadata_edit.hpp"
#include "platform/process.hpp"
#include "scanning/scan.hpp"
#include "scanning/scan_catalogue.hpp"
#include "writing/write_job.hpp"
#include "bench_support.hpp"

namespace fs = std::filesystem;
using namespace tamrel;
using namespace tamrel::bench;
using Clock = std::chrono::steady_clock;

namespace {

// ---- Memory figures ----------------------------------------------------------------------------

struct Memory {
    long rss = 0, anon = 0, file = 0, peak = 0;  // MiB
    double rss_exact = 0;                           // MiB, to the KiB
};

Memory memory_now() {
    Memory memory;
    std::ifstream status("/proc/self/status");
    std::string key;
    long kib = 0;
    while (status >> key) {
        if (key == "VmRSS:" || key == "RssAnon:" || key == "RssFile:" || key == "VmHWM:") {
            status >> kib;
            const long mib = kib / 1024;
            if (key == "VmRSS:") memory.rss = mib, memory.rss_exact = double(kib) / 1024;
            if (key == "RssAnon:") memory.anon = mib;
            if (key == "RssFile:") memory.file = mib;
            if (key == "VmHWM:") memory.peak = mib;
        }
        status.ignore(1 << 20, '\n');
    }
    return memory;
}

// Starts a new peak from the present resident size.
void reset_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
}

void print_job(const char* job, const Memory& before, const Memory& after, double seconds) {
    std::printf("%-8s %6.1f s  before %5ld MiB  peak %5ld MiB  after %5ld MiB (anon %ld, file %ld)  "
                "after - before %+ld MiB\n",
                job, seconds, before.rss, after.peak, after.rss, after.anon, after.file, after.rss - before.rss);
}

struct Heaps {
    int count = 0;
    long long system = 0, free = 0;  // bytes
};

// From malloc_info's XML: the heaps it lists, and its totals after the last one.
Heaps allocator_heaps() {
    char* text = nullptr;
    std::size_t size = 0;
    FILE* out = open_memstream(&text, &size);
    check(out != nullptr, "open_memstream");
    malloc_info(0, out);
    std::fclose(out);
    const std::string xml(text, size);
    std::free(text);
    Heaps heaps;
    for (std::size_t at = xml.find("<heap nr="); at != std::string::npos; at = xml.find("<heap nr=", at + 1)) ++heaps.count;
    const std::string totals = xml.substr(xml.rfind("</heap>") + 1);
    auto number_after = [&](const std::string& key) {
        const std::size_t at = totals.find(key);
        return at == std::string::npos ? 0LL : std::atoll(totals.c_str() + at + key.size());
    };
    for (const char* kind : {"fast", "rest"}) {
        const std::string key = std::string("<total type=\"") + kind + "\" count=\"";
        const std::size_t at = totals.find(key);
        if (at == std::string::npos) continue;
        const std::size_t size_at = totals.find("size=\"", at);
        heaps.free += std::atoll(totals.c_str() + size_at + 6);
    }
    heaps.system = number_after("<system type=\"current\" size=\"");
    return heaps;
}

// ---- The generated library ---------------------------------------------------------------------

// A picture with texture that compresses like a photo.
void make_picture(const std::string& target, int width, int height, int seed) {
    VipsImage* bands[3] = {};
    for (int b = 0; b < 3; ++b) {
        VipsImage* noise = nullptr;
        check(vips_gaussnoise(&noise, std::max(1, width / 16), std::max(1, height / 16), "mean",
                              100.0 + 20 * b + seed % 30, "sigma", 50.0, "seed", seed * 3 + b, nullptr) == 0,
              "gaussnoise");
        check(vips_resize(noise, &bands[b], double(width) / std::max(1, width / 16), "vscale",
                          double(height) / std::max(1, height / 16), nullptr) == 0,
              "resize");
        g_object_unref(noise);
    }
    VipsImage* joined = nullptr;
    VipsImage* eight = nullptr;
    check(vips_bandjoin(bands, &joined, 3, nullptr) == 0, "bandjoin");
    check(vips_cast_uchar(joined, &eight, nullptr) == 0, "cast");
    check(vips_image_write_to_file(eight, target.c_str(), nullptr) == 0, "save " + target);
    for (auto* band : bands) g_object_unref(band);
    g_object_unref(joined);
    g_object_unref(eight);
}

void tag(const fs::path& path, int n) {
    run("/usr/bin/perl", {kExifTool.string(), "-q", "-overwrite_original", "-DateTimeOriginal=2021:06:0" +
                              std::to_string(1 + n % 9) + " 10:1" + std::to_string(n % 10) + ":00",
                          "-OffsetTimeOriginal=+02:00", "-Make=Canon", "-Model=EOS R6", "-ISO=400",
                          "-GPSLatitude=48.8566", "-GPSLatitudeRef=N", "-GPSLongitude=2.3522", "-GPSLongitudeRef=E",
                          "-XMP-dc:Title=Walk " + std::to_string(n), "-XMP-dc:Creator=A. Photographer",
                          "-XMP-dc:Subject=river", "-XMP-xmp:Rating=4", path.string()});
}

struct Template {
    std::string name;  // file name in the templates folder
    std::string saved_as;  // libvips target with its options; empty for a damaged file
    int width = 0, height = 0;
};

// One share of the library: copies of a few templates.
struct Share {
    std::vector<Template> templates;
    int per_thousand = 0;
};

std::vector<Share> shares_of(const std::string& kind) {
    std::vector<Share> shares;
    if (kind == "small") {
        Share jpeg{{}, 1000};
        for (int t = 0; t < 20; ++t) jpeg.templates.push_back({"s" + std::to_string(t) + ".jpg", "[Q=85]", 320, 240});
        shares.push_back(jpeg);
    } else if (kind == "heic") {
        Share heic{{}, 1000};
        for (int t = 0; t < 4; ++t) heic.templates.push_back({"h" + std::to_string(t) + ".heic", "[Q=50]", 4000, 3000});
        shares.push_back(heic);
    } else {
        Share jpeg{{}, 850};
        for (int t = 0; t < 10; ++t) jpeg.templates.push_back({"m" + std::to_string(t) + ".jpg", "[Q=85]", 4000, 3000});
        shares.push_back(jpeg);
        shares.push_back({{{"p0.png", "[compression=3]", 3000, 2000}, {"p1.png", "[compression=3]", 2000, 1500}}, 60});
        shares.push_back({{{"t0.tif", "[compression=deflate]", 4000, 3000}, {"t1.tif", "", 2000, 1500}}, 50});
        // Damaged: a JPEG cut in half, a PNG cut short, text named as a photo, an empty file.
        shares.push_back({{{"cut.jpg", "", 0, 0}, {"cut.png", "", 0, 0}, {"text.jpg", "", 0, 0}, {"empty.tif", "", 0, 0}},
                          40});
    }
    return shares;
}

void make_damaged(const fs::path& templates, const std::string& name) {
    auto cut = [&](const fs::path& source, const fs::path& target) {
        std::ifstream in(source, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), {});
        std::ofstream(target, std::ios::binary) << bytes.substr(0, bytes.size() / 2);
    };
    if (name == "cut.jpg") cut(templates / "m0.jpg", templates / name);
    if (name == "cut.png") cut(templates / "p1.png", templates / name);
    if (name == "text.jpg") std::ofstream(templates / name) << "not a photo\n";
    if (name == "empty.tif") std::ofstream(templates / name);
}

fs::path library_root_of(const fs::path& dir, const std::string& kind, int photos, int per_folder) {
    std::string name = kind + "-" + std::to_string(photos);
    if (per_folder != 100) name += "-by-" + std::to_string(per_folder);
    return dir / name;
}

// Made in a child process, so that this process's memory is the core's alone.
void generate_library(const fs::path& dir, const std::string& kind, int photos, int per_folder) {
    const fs::path root = library_root_of(dir, kind, photos, per_folder);
    if (fs::exists(root / ".complete")) return;
    fs::remove_all(root);
    std::printf("generating %s ...\n", root.c_str());
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        if (VIPS_INIT("bench")) _exit(1);
        const fs::path templates = dir / "templates";
        fs::create_directories(templates);
        int made = 0, seed = 1;
        const auto shares = shares_of(kind);
        for (std::size_t s = 0; s < shares.size(); ++s) {
            const auto& share = shares[s];
            for (std::size_t t = 0; t < share.templates.size(); ++t) {
                const auto& plate = share.templates[t];
                if (fs::exists(templates / plate.name)) continue;
                if (plate.width == 0) {
                    make_damaged(templates, plate.name);
                } else {
                    make_picture((templates / plate.name).string() + plate.saved_as, plate.width, plate.height, seed++);
                    tag(templates / plate.name, int(t));
                }
            }
            // The first share takes what the others leave, so the count is exact.
            int count = photos * share.per_thousand / 1000;
            if (s == 0) {
                count = photos;
                for (std::size_t o = 1; o < shares.size(); ++o) count -= photos * shares[o].per_thousand / 1000;
            }
            for (int i = 0; i < count; ++i, ++made) {
                const fs::path folder = root / ("roll-" + std::to_string(made / per_folder));
                fs::create_directories(folder);
                const auto& plate = share.templates[std::size_t(i) % share.templates.size()];
                // Links, not copies: a library of 100,000 then takes no more room than its templates.
                fs::create_hard_link(templates / plate.name,
                                     folder / ("IMG_" + std::to_string(made) + fs::path(plate.name).extension().string()));
            }
        }
        std::ofstream(root / ".complete") << made;
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "generating the library");
}

}  // namespace

int main(int argc, char** argv) {
    fs::path dir = "/tmp/tamrel-scan-memory";
    std::string kind = "mix";
    int photos = 300;
    int writes = 200;
    int per_folder = 100;
    bool leave_when_idle = false;
    bool reopen = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--dir") dir = argv[i + 1];
        if (flag == "--kind") kind = argv[i + 1];
        if (flag == "--photos") photos = std::atoi(argv[i + 1]);
        if (flag == "--write") writes = std::atoi(argv[i + 1]);
        if (flag == "--per-folder") per_folder = std::atoi(argv[i + 1]);
        if (flag == "--leave-when-idle") leave_when_idle = std::string(argv[i + 1]) == "yes";
        if (flag == "--reopen") reopen = std::string(argv[i + 1]) == "yes";
    }
    check(kind == "small" || kind == "mix" || kind == "heic", "--kind is small, mix or heic");
    check(per_folder > 0, "--per-folder is positive");
    ignore_sigpipe();
    generate_library(dir, kind, photos, per_folder);
    const fs::path library_root = library_root_of(dir, kind, photos, per_folder);

    setup_image_library();
    auto settings = default_scan_settings(make_thumbnail);
    check(settings.has_value(), "the settings");

    const fs::path data = dir / ("data-" + library_root.filename().string());
    if (reopen) {
        check(fs::exists(data / "index.sqlite"), "an index left by an earlier run of this library, to open again");
        writes = 0;
    } else {
        fs::remove_all(data);
        fs::create_directories(data);
    }
    auto libraries = std::make_shared<Libraries>(data / "index.sqlite", data / "thumbnails");
    auto exiftool = std::make_shared<SharedExifTool>("/usr/bin/perl", kExifTool);
    LibraryCatalogue catalogue(*libraries, libraries->index(), libraries->thumbnails(),
                               library_reader(libraries, exiftool));
    const auto opened = libraries->open(library_root);
    check(opened.has_value(), "opening the library");
    const LibraryId library = opened->id;
    const CommandContext context{nullptr, libraries, exiftool};

    // What the page fetches when it shows a library.
    auto page_fetches = [&] {
        const Json id{{"libraryId", library}};
        for (const char* command : {"library_info", "list_folders", "smart_collection_counts"})
            check(dispatch(context, command, id).resolved, command);
        const Json list{{"libraryId", library}, {"filter", {{"kind", "folder"}, {"path", ""}}}};
        check(dispatch(context, "list_photos", list).resolved, "list_photos");
    };
    page_fetches();

    std::printf("%s library of %d photos, %zu thumbnail workers\n", kind.c_str(), photos, settings->worker_count);
    const Memory start = memory_now();
    std::printf("open, before the first scan: %ld MiB (anon %ld, file %ld)\n", start.rss, start.anon, start.file);

    for (const char* job : {"scan", "rescan"}) {
        if (reopen && std::string(job) == "scan") continue;  // it was scanned by the earlier run
        const Memory before = memory_now();
        reset_peak();
        const auto began = Clock::now();
        ScanReport report;
        auto thumbnails_began = Clock::now();
        double thumbnail_seconds = 0;
        run_scan(catalogue, *libraries->begin_scan(library), *settings, [&](const ScanEvent& event) {
            if (auto done = std::get_if<ScanReport>(&event)) {
                report = *done;
                thumbnail_seconds = std::chrono::duration<double>(Clock::now() - thumbnails_began).count();
            } else if (auto progress = std::get_if<ScanProgress>(&event);
                       progress->stage == ScanStage::MakingThumbnails && progress->thumbnails_done == 0) {
                thumbnails_began = Clock::now();
            }
        });
        const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
        print_job(job, before, memory_now(), seconds);
        if (report.counts.thumbnails_done > 0)
            std::printf("         thumbnail stage %.1f s, %.1f photos/s\n", thumbnail_seconds,
                        double(report.counts.thumbnails_done) / thumbnail_seconds);
        check(!report.stopped_by, std::string(job) + ": " + report.stopped_by.value_or(""));
        if (std::string(job) == "scan")
            std::printf("         found %llu, read failed %llu, thumbnails %llu (failed %llu)\n",
                        (unsigned long long)report.counts.found, (unsigned long long)report.counts.failed,
                        (unsigned long long)report.counts.thumbnails_done,
                        (unsigned long long)report.counts.thumbnails_failed);
    }

    // A write of a title to the first photos that were read, then their restore.
    std::vector<PhotoId> ids;
    if (auto listed = libraries->index().list(library, FolderFilter{""})) {
        for (const auto& row : *listed) {
            if (int(ids.size()) >= writes) break;
            if (!row.scan_error) ids.push_back(row.id);
        }
    }
    if (!ids.empty()) {
        auto targets = targets_of(*libraries, ids, "write");
        check(targets.has_value(), "the write's photos");
        MetadataEdit edit;
        edit.title = FieldEdit<std::string>::set("Along the river");
        auto checked = std::move(edit).check();
        check(checked.has_value(), "the edit");
        auto write_catalogue = library_write_catalogue(libraries, exiftool);
        for (const char* job : {"write", "restore"}) {
            const Memory before = memory_now();
            reset_peak();
            const auto began = Clock::now();
            WriteReport report;
            const WriteSink sink = [&](const WriteEvent& event) {
                if (auto done = std::get_if<WriteReport>(&event)) report = *done;
            };
            auto slot = libraries->begin_write(library);
            check(slot.has_value(), "the write slot");
            if (std::string(job) == "write")
                run_write(*write_catalogue, *exiftool, *slot, targets->second, checked->changes, WriteSettings{}, sink);
            else
                run_restore(*write_catalogue, *slot, targets->second, WriteSettings{}, sink);
            const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
            print_job(job, before, memory_now(), seconds);
            // Damaged files that ExifTool could read may still refuse a write; only a stop is wrong.
            check(!report.stopped_by, std::string(job) + ": " + report.stopped_by.value_or(""));
            std::printf("         %zu photos, %zu written, %zu failed\n", ids.size(), report.written.size(),
                        report.failures.size());
        }
    }

    page_fetches();
    const Memory idle = memory_now();
    std::printf("open and idle after the page's fetches: %.1f MiB (anon %ld, file %ld); %+ld MiB over the start\n",
                idle.rss_exact, idle.anon, idle.file, idle.rss - start.rss);
    // What of it is free memory the allocator still keeps, and what the index's connection caches.
    malloc_trim(0);
    const Memory trimmed = memory_now();
    std::printf("  after malloc_trim: %ld MiB (anon %ld); SQLite's own allocations: %lld KiB\n", trimmed.rss,
                trimmed.anon, (long long)sqlite3_memory_used() / 1024);
    // The allocator's heaps: each thread heap keeps some memory after a trim, so their number is
    // part of what an idle library costs.
    const Heaps heaps = allocator_heaps();
    std::printf("  allocator: %d heaps, %.1f MiB taken from the system, %.1f MiB of it free\n", heaps.count,
                double(heaps.system) / (1 << 20), double(heaps.free) / (1 << 20));
    // Left without freeing anything: what a heap profiler then reports as never freed is what the
    // idle library holds. The pause lets a profiler's own thread record the last frees first.
    if (leave_when_idle) {
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        ::_exit(0);
    }
    return 0;
}
