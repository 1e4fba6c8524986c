// A title written to a library of small camera JPEGs through Tamrel's write job (every safety step:
// the checks, the backup, the read-back and the index update), against the shipped ExifTool alone
// writing the same title to fresh copies in one run and reading them back in a second run, with the
// same Perl and script. Rounds alternate the two; the medians and their ratio are printed.
//
// Tamrel's ExifTool is already running when the job starts, as it is in the application once the
// library was scanned; ExifTool alone pays its two start-ups, as a user running it would.
//
//   cmake -S . -B build -DTAMREL_BENCH=ON && cmake --build build --target bench_write_bench
//   build/bin/bench_write_bench [photo count, default 200] [rounds, default 3] [source photo]
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "app/environment.hpp"
#include "exiftool/exiftool.hpp"
#include "catalogue/library.hpp"
#include "platform/process.hpp"
#include "writing/in_flight.hpp"
#include "writing/write_job.hpp"
#include "bench_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tamrel;
using namespace tamrel::bench;

// CPU seconds (user and system) of a process from /proc, or 0 when it is gone.
double process_cpu(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    // After the command come state, ppid, ... ; utime and stime are the 12th and 13th from there.
    for (int i = 1; i <= 13 && fields >> field; ++i)
        if (i >= 12) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The CPU of the guard and of every process below it (ExifTool).
double tree_cpu(pid_t root) {
    double total = process_cpu(root);
    std::ifstream children("/proc/" + std::to_string(root) + "/task/" + std::to_string(root) + "/children");
    pid_t child = 0;
    while (children >> child) total += tree_cpu(child);
    return total;
}

double own_cpu(int who) {
    rusage usage{};
    ::getrusage(who, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct Timing {
    double wall = 0;
    double cpu = 0;       // of Tamrel and ExifTool together
    double exiftool = 0;  // of ExifTool alone
};

std::vector<std::string> copy_photos(const fs::path& source, const fs::path& folder, int count) {
    fs::create_directories(folder);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        names.push_back("IMG_" + std::to_string(10000 + i) + ".jpg");
        fs::copy_file(source, folder / names.back(), fs::copy_options::overwrite_existing);
    }
    return names;
}

// One timed write job on a freshly scanned library.
Timing tamrel_round(const fs::path& source, const fs::path& folder, int count, const std::string& title) {
    const fs::path photos = folder / "photos";
    const auto names = copy_photos(source, photos, count);

    auto libraries = std::make_shared<Libraries>(folder / "index.sqlite", folder / "thumbnails");
    // The program keeps a durable record of each photo in flight in its data folder; so does the job
    // timed here (TAMREL_BENCH_RECORDS=no leaves them out, to see what they cost).
    const char* records = std::getenv("TAMREL_BENCH_RECORDS");
    writing::use_in_flight_folder(records && std::string(records) == "no" ? fs::path() : folder / "in-flight");
    auto exiftool = std::make_shared<SharedExifTool>("/usr/bin/perl", *linux_resource_dir() / "exiftool" / "exiftool");
    const LibraryId library = checked(libraries->open(photos), "open").id;
    ScanWalk walk;
    walk.folders = {""};
    for (const auto& name : names) walk.photos.push_back({name, *FileFacts::read(photos / name)});
    const auto merged = checked(libraries->index().merge_walk(library, walk, 1000), "merge");
    std::vector<PhotoId> ids;
    std::vector<PhotoAt> scanned;
    for (const auto& photo : merged.to_read) {
        ids.push_back(photo.id);
        scanned.emplace_back(photo.id, photos / photo.path);
    }
    // The scan's reading, which also leaves ExifTool running.
    for (std::size_t first = 0; first < scanned.size(); first += 50) {
        const std::span<const PhotoAt> batch(scanned.data() + first, std::min<std::size_t>(50, scanned.size() - first));
        (void)checked(libraries->read_and_store(*exiftool, batch), "scan reading");
    }

    MetadataEdit edit;
    edit.title = FieldEdit<std::string>::set(title);
    auto changes = checked(std::move(edit).check(), "edit check").changes;
    auto targets = checked(targets_of(*libraries, ids, "write"), "targets").second;
    const auto job = checked(libraries->begin_write(library), "begin write");
    auto catalogue = library_write_catalogue(libraries, exiftool);

    WriteReport report;
    const auto sink = [&](const WriteEvent& event) {
        if (auto* done = std::get_if<WriteReport>(&event)) report = *done;
    };
    const pid_t guard = *exiftool->run([](ExifTool& process) -> Result<pid_t> { return process.guard_pid(); });
    const double own_before = own_cpu(RUSAGE_SELF);
    const double exiftool_before = tree_cpu(guard);
    const auto start = std::chrono::steady_clock::now();
    run_write(*catalogue, *exiftool, job, targets, changes, WriteSettings{}, sink);
    const double wall = seconds_since(start);
    const double exiftool_cpu = tree_cpu(guard) - exiftool_before;
    const Timing elapsed{wall, own_cpu(RUSAGE_SELF) - own_before + exiftool_cpu, exiftool_cpu};
    if (report.written.size() != static_cast<std::size_t>(count) || !report.failures.empty() || report.stopped_by) {
        std::fprintf(stderr, "the write job wrote %zu of %d photos (%zu failures%s%s)\n", report.written.size(), count,
                     report.failures.size(), report.stopped_by ? ", stopped by: " : "",
                     report.stopped_by ? report.stopped_by->c_str() : "");
        if (!report.failures.empty()) std::fprintf(stderr, "first failure: %s\n", report.failures.front().detail.c_str());
        std::exit(1);
    }
    for (const auto& name : names) {
        if (!fs::is_regular_file(photos / (name + "_original"))) {
            std::fprintf(stderr, "no backup of %s\n", name.c_str());
            std::exit(1);
        }
    }
    return elapsed;
}

// ExifTool alone: one run writing every photo, one run reading them all back.
Timing exiftool_round(const fs::path& source, const fs::path& folder, int count, const std::string& title) {
    const auto names = copy_photos(source, folder, count);
    const std::string perl = "/usr/bin/perl";
    const std::string script = (*linux_resource_dir() / "exiftool" / "exiftool").native();
    std::vector<std::string> write = {script, "-config", "", "-Title=" + title};
    std::vector<std::string> read = {script, "-config", "", "-j", "-G1", "-a", "-n", "-struct"};
    for (const auto& name : names) {
        write.push_back((folder / name).native());
        read.push_back((folder / name).native());
    }
    const double cpu_before = own_cpu(RUSAGE_CHILDREN);
    const auto start = std::chrono::steady_clock::now();
    auto wrote = run_captured(perl, write);
    auto answer = run_captured(perl, read);
    const double cpu = own_cpu(RUSAGE_CHILDREN) - cpu_before;
    const Timing elapsed{seconds_since(start), cpu, cpu};
    if (!wrote || wrote->output.find(std::to_string(count) + " image files updated") == std::string::npos) {
        std::fprintf(stderr, "ExifTool alone did not write every photo: %s\n", wrote ? wrote->output.c_str() : "");
        std::exit(1);
    }
    if (!answer || answer->output.find(title) == std::string::npos) {
        std::fprintf(stderr, "ExifTool alone did not read the title back\n");
        std::exit(1);
    }
    return elapsed;
}

}  // namespace

int main(int argc, char** argv) {
    ignore_sigpipe();
    const int count = argc > 1 ? std::atoi(argv[1]) : 200;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const fs::path source = argc > 3 ? fs::path(argv[3]) : fs::path(TAMREL_SOURCE_DIR "/tests/fixtures/Canon_40D.jpg");
    const fs::path base = fs::temp_directory_path() / ("tamrel-bench-write-" + std::to_string(::getpid()));

    // On a shared machine the wall times follow the load; the CPU times (of Tamrel and its
    // ExifTool, or of the two ExifTool runs) show the work itself.
    std::vector<double> tamrel_wall, tamrel_cpu, alone_wall, alone_cpu;
    for (int round = 0; round < rounds; ++round) {
        const std::string title = "Harbour at dusk, round " + std::to_string(round);
        const Timing tamrel = tamrel_round(source, base / ("tamrel-" + std::to_string(round)), count, title);
        const Timing alone = exiftool_round(source, base / ("exiftool-" + std::to_string(round)), count, title);
        tamrel_wall.push_back(tamrel.wall);
        tamrel_cpu.push_back(tamrel.cpu);
        alone_wall.push_back(alone.wall);
        alone_cpu.push_back(alone.cpu);
        std::printf("round %d: Tamrel %.2f s (CPU %.2f s, of which ExifTool %.2f s), ExifTool alone %.2f s (CPU %.2f s)\n",
                    round + 1, tamrel.wall, tamrel.cpu, tamrel.exiftool, alone.wall, alone.cpu);
        fs::remove_all(base);
    }
    std::printf("photos: %d, rounds: %d (medians)\n", count, rounds);
    std::printf("Tamrel write job: %.2f s, CPU %.2f s\n", median(tamrel_wall), median(tamrel_cpu));
    std::printf("ExifTool alone, write + read-back: %.2f s, CPU %.2f s\n", median(alone_wall), median(alone_cpu));
    std::printf("ratio: %.2f (CPU %.2f)\n", median(tamrel_wall) / median(alone_wall),
                median(tamrel_cpu) / median(alone_cpu));
    return 0;
}
