// The index at 100,000 photos in 10,000 folders with stored answers of 3 to 12 KB: photo lists,
// smart-collection counts, one photo, the first call of a run and merging a walk (first and
// unchanged); and the library commands over it: the folder tree, library info and the photo list
// through the dispatcher with its JSON text, against the sqlite3 shell printing the same rows as
// JSON from the same file (its floor; needs the sqlite3 program, `apt-get install sqlite3`, and is
// skipped without it). The closing lines give that ratio and the process's resident memory.
//
//   cmake -S . -B build-bench -DTAMREL_BENCH=ON -DTAMREL_SHELL=OFF -DTAMREL_TESTS=OFF
//   cmake --build build-bench --target bench_index_bench && build-bench/bin/bench_index_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "app/commands.hpp"
#include "platform/process.hpp"
#include "catalogue/index.hpp"
#include "catalogue/library.hpp"
#include "catalogue/library_commands.hpp"
#include "catalogue/photo_file.hpp"
#include "platform/sqlite.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tamrel;

constexpr int kPhotos = 100'000;
constexpr int kFolders = 10'000;

// Mean seconds per iteration of the runs that the closing lines compare, of the wall clock and of
// the processor (the steadier figure on a shared machine).
std::map<std::string, std::pair<double, double>> g_seconds;

void note_mean(benchmark::State& state, const std::string& key, double wall, double processor) {
    if (state.iterations() > 0)
        g_seconds[key] = {wall / double(state.iterations()), processor / double(state.iterations())};
}

// User and system time of the calling thread (RUSAGE_THREAD) or of the ended children.
double cpu_seconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

fs::path make_temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "tamrel-bench-XXXXXX").native();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

ScanWalk make_walk() {
    ScanWalk walk;
    walk.folders.push_back("");
    for (int f = 0; f < kFolders; ++f) {
        walk.folders.push_back("year " + std::to_string(2000 + f % 25) + "/event " + std::to_string(f));
    }
    // The year folders that hold the event folders (after them, so that the indexes above stay).
    for (int year = 0; year < 25; ++year) walk.folders.push_back("year " + std::to_string(2000 + year));
    for (int i = 0; i < kPhotos; ++i) {
        // A walk finds the photos folder by folder.
        const auto& folder = walk.folders[1 + i / (kPhotos / kFolders)];
        walk.photos.push_back({folder + "/IMG_" + std::to_string(10000 + i) + ".JPG",
                               FileFacts{static_cast<std::uint64_t>(2'000'000 + i), 1'600'000'000'000'000'000 + i}});
    }
    return walk;
}

// An answer item much like ExifTool's: a few hundred tags.
std::string answer_json(std::mt19937& random, int photo) {
    const std::size_t size = 3000 + random() % 9000;
    std::string json = R"({"SourceFile":"/photos/IMG_)" + std::to_string(photo) + R"(.JPG")";
    for (int tag = 0; json.size() < size; ++tag) {
        json += R"(,"EXIF:Tag)" + std::to_string(tag) + R"(":"value )" + std::to_string(random()) + R"(")";
    }
    return json + "}";
}

struct Fixture {
    fs::path dir = make_temp_dir();
    Index index{dir / "index.sqlite"};
    LibraryId library = 0;
    ScanWalk walk = make_walk();
    std::string small_folder;

    Fixture() {
        library = *index.library_for_root("/photos");
        const auto merged = index.merge_walk(library, walk, 1000);
        if (!merged) throw std::runtime_error(merged.error().message);
        // Stored answers for every photo, in one transaction on a side connection.
        auto connection = *sqlite::Connection::open(dir / "index.sqlite");
        (void)connection.execute("BEGIN");
        auto update = *connection.prepare(
            "UPDATE photo SET read_size = ?2, read_modified_ns = ?3, date_taken_local = ?4, creator = ?5, "
            "description = ?6, city = ?7, exiftool_json = ?8, thumbnail_needed = 0, thumbnail_version = ?9 WHERE id = ?1");
        std::mt19937 random(1);
        for (std::size_t i = 0; i < merged->to_read.size(); ++i) {
            const auto& photo = merged->to_read[i];
            const auto& found = walk.photos[i];
            update.reset();
            (void)update.bind(1, photo.id);
            (void)update.bind(2, static_cast<std::int64_t>(found.facts.size));
            (void)update.bind(3, found.facts.modified_ns);
            const std::optional<std::string> date =
                i % 10 ? std::optional<std::string>("20" + std::to_string(10 + i % 15) + "-0" + std::to_string(1 + i % 9) +
                                                    "-1" + std::to_string(i % 10) + "T12:00:00")
                       : std::nullopt;
            (void)update.bind(4, date);
            (void)update.bind(5, i % 3 ? std::optional<std::string>("Ann") : std::nullopt);
            (void)update.bind(6, i % 4 ? std::optional<std::string>("A day out") : std::nullopt);
            (void)update.bind(7, i % 5 ? std::optional<std::string>("Brest") : std::nullopt);
            (void)update.bind(8, answer_json(random, photo.id));
            (void)update.bind(9, static_cast<std::int64_t>(2 + i % 5));
            if (!update.run()) throw std::runtime_error("filling the index failed");
        }
        (void)connection.execute("COMMIT; PRAGMA wal_checkpoint(TRUNCATE);");
        small_folder = walk.folders[1234];
        if (getenv("BENCH_SQL")) (void)index.execute(getenv("BENCH_SQL"));
    }
    ~Fixture() {
        if (!getenv("BENCH_KEEP")) fs::remove_all(dir);
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void BM_ListWholeLibrary(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto listed = f.index.list(f.library, FolderFilter{""});
        if (!listed || listed->size() != kPhotos) state.SkipWithError("wrong list");
        benchmark::DoNotOptimize(listed);
    }
}
BENCHMARK(BM_ListWholeLibrary)->Unit(benchmark::kMillisecond);

// The first index call of a run: opening the file, with the quick check that finds a damaged index
// before anything relies on it.
void BM_FirstCallOfARun(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        Index index(f.dir / "index.sqlite");
        auto libraries = index.libraries();
        if (!libraries || libraries->size() != 1) state.SkipWithError("wrong libraries");
    }
}
BENCHMARK(BM_FirstCallOfARun)->Unit(benchmark::kMillisecond);

void BM_ListSmallFolder(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto listed = f.index.list(f.library, FolderFilter{f.small_folder});
        if (!listed || listed->size() != kPhotos / kFolders) state.SkipWithError("wrong list");
        benchmark::DoNotOptimize(listed);
    }
}
BENCHMARK(BM_ListSmallFolder)->Unit(benchmark::kMillisecond);

void BM_SmartCollectionCounts(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto counts = f.index.smart_collection_counts(f.library);
        if (!counts) state.SkipWithError("counts failed");
        benchmark::DoNotOptimize(counts);
    }
}
BENCHMARK(BM_SmartCollectionCounts)->Unit(benchmark::kMillisecond);

void BM_PhotoById(benchmark::State& state) {
    auto& f = fixture();
    PhotoId id = 1;
    for (auto _ : state) {
        auto photo = f.index.photo(id);
        if (!photo || !*photo) state.SkipWithError("no photo");
        benchmark::DoNotOptimize(photo);
        id = id % kPhotos + 1;
    }
}
BENCHMARK(BM_PhotoById)->Unit(benchmark::kMicrosecond);

void BM_MergeUnchanged(benchmark::State& state) {
    auto& f = fixture();
    for (auto _ : state) {
        auto merged = f.index.merge_walk(f.library, f.walk, 2000);
        if (!merged || !merged->to_read.empty()) state.SkipWithError("the walk changed something");
    }
}
BENCHMARK(BM_MergeUnchanged)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_MergeFirst(benchmark::State& state) {
    const ScanWalk walk = make_walk();
    for (auto _ : state) {
        state.PauseTiming();
        const auto dir = make_temp_dir();
        {
            Index index(dir / "index.sqlite");
            const auto library = *index.library_for_root("/photos");
            state.ResumeTiming();
            auto merged = index.merge_walk(library, walk, 1000);
            state.PauseTiming();
            if (!merged || merged->to_read.size() != kPhotos) state.SkipWithError("wrong merge");
        }
        fs::remove_all(dir);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_MergeFirst)->Unit(benchmark::kMillisecond)->Iterations(3);

// The library state over the same index file, with the library open at a real folder tree that
// has the 10,000 folders and a backup beside every 100th photo.
struct Commands {
    std::shared_ptr<Libraries> libraries;
    CommandContext context;

    Commands() {
        auto& f = fixture();
        const fs::path root = f.dir / "photos";
        for (std::size_t i = 1; i < f.walk.folders.size(); ++i) fs::create_directories(root / f.walk.folders[i]);
        for (std::size_t i = 0; i < f.walk.photos.size(); i += 100) {
            std::ofstream(photo_file::backup_path_of(root / f.walk.photos[i].path)) << "backup";
        }
        libraries = std::make_shared<Libraries>(f.dir / "index.sqlite", f.dir / "thumbnails");
        libraries->make_open(root, f.library);
        context = CommandContext{nullptr, libraries, nullptr};
    }
};

Commands& commands() {
    static Commands instance;
    return instance;
}

void BM_ListFolders(benchmark::State& state) {
    auto& c = commands();
    for (auto _ : state) {
        auto tree = list_folders(*c.libraries, fixture().library);
        if (!tree || tree->photo_count != kPhotos || tree->children.size() != 25) state.SkipWithError("wrong tree");
        benchmark::DoNotOptimize(tree);
    }
}
BENCHMARK(BM_ListFolders)->Unit(benchmark::kMillisecond);

void BM_ListFoldersCommand(benchmark::State& state) {
    auto& c = commands();
    const Json arguments{{"libraryId", fixture().library}};
    for (auto _ : state) {
        auto response = dispatch(c.context, "list_folders", arguments);
        if (!response.resolved) state.SkipWithError("list_folders failed");
        benchmark::DoNotOptimize(response);
    }
}
BENCHMARK(BM_ListFoldersCommand)->Unit(benchmark::kMillisecond);

void BM_LibraryInfo(benchmark::State& state) {
    auto& c = commands();
    for (auto _ : state) {
        auto info = library_info(*c.libraries, fixture().library);
        if (!info || info->backup_count != kPhotos / 100) state.SkipWithError("wrong info");
        benchmark::DoNotOptimize(info);
    }
}
BENCHMARK(BM_LibraryInfo)->Unit(benchmark::kMillisecond);

void BM_ListPhotosCommand(benchmark::State& state) {
    auto& c = commands();
    const Json arguments{{"libraryId", fixture().library}, {"filter", {{"kind", "folder"}, {"path", ""}}}};
    std::size_t bytes = 0;
    double total = 0, processor = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu = cpu_seconds(RUSAGE_THREAD);
        auto response = dispatch(c.context, "list_photos", arguments);
        processor += cpu_seconds(RUSAGE_THREAD) - cpu;
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!response.resolved) state.SkipWithError("list_photos failed");
        bytes = response.json_text.size();
        benchmark::DoNotOptimize(response);
    }
    state.counters["json_bytes"] = static_cast<double>(bytes);
    note_mean(state, "list_photos", total, processor);
}
BENCHMARK(BM_ListPhotosCommand)->Unit(benchmark::kMillisecond);

// The same rows, in the same order and with the same fields, printed as JSON by the sqlite3 shell
// from the same index file: a new process that opens the file, runs the query and writes its
// answer, as the command does for the page.
void BM_Sqlite3ShellJson(benchmark::State& state) {
    auto& c = commands();
    if (!fs::exists("/usr/bin/sqlite3")) {
        state.SkipWithError("no /usr/bin/sqlite3 (apt-get install sqlite3)");
        return;
    }
    const std::string root = (fixture().dir / "photos/").string();
    const std::string thumbnails = (c.libraries->thumbnails_root() / std::to_string(fixture().library) / "").string();
    const std::string query =
        "SELECT id, replace(path, rtrim(path, replace(path, '/', '')), '') AS name, path, '" + root +
        "' || path AS absolutePath, date_taken_local AS dateTakenLocal, scan_error AS scanError, write_error AS "
        "writeError, CASE WHEN thumbnail_needed THEN 'pending' WHEN thumbnail_version IS NOT NULL THEN 'made' ELSE "
        "'failed' END AS kind, CASE WHEN thumbnail_needed = 0 AND thumbnail_version IS NOT NULL THEN '" + thumbnails +
        "' || id || '-' || thumbnail_version || '.jpg' END AS thumbnailPath, thumbnail_error AS detail FROM photo "
        "WHERE library_id = " + std::to_string(fixture().library) +
        " AND missing_since IS NULL ORDER BY date_taken_local IS NULL, date_taken_local, path";
    std::size_t bytes = 0;
    double total = 0, processor = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const double cpu = cpu_seconds(RUSAGE_CHILDREN);
        auto ran = run_captured("/usr/bin/sqlite3", {"-json", "-readonly", (fixture().dir / "index.sqlite").string(), query});
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        processor += cpu_seconds(RUSAGE_CHILDREN) - cpu;
        if (!ran || !ran->status.success()) {
            state.SkipWithError("sqlite3 failed");
            break;
        }
        bytes = ran->output.size();
    }
    state.counters["json_bytes"] = static_cast<double>(bytes);
    note_mean(state, "sqlite3", total, processor);
}
BENCHMARK(BM_Sqlite3ShellJson)->Unit(benchmark::kMillisecond);

// A line of /proc/self/status in MiB, such as the resident memory (VmRSS) or its peak (VmHWM).
double status_mib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) / 1024.0;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    const auto ours = g_seconds.find("list_photos");
    const auto shell = g_seconds.find("sqlite3");
    if (ours != g_seconds.end() && shell != g_seconds.end())
        std::printf("\nlist_photos of %d photos %.0f ms (processor %.0f ms), sqlite3 -json of the same rows %.0f ms "
                    "(processor %.0f ms): ratio %.2f, of processor time %.2f (goal at most 1.2)\n",
                    kPhotos, ours->second.first * 1e3, ours->second.second * 1e3, shell->second.first * 1e3,
                    shell->second.second * 1e3, ours->second.first / shell->second.first,
                    ours->second.second / shell->second.second);
    // The mapped index file counts as resident once read through; the index itself (its file, the
    // page cache of each connection) is what this process holds over its libraries.
    std::printf("resident memory at the end %.0f MiB, peak %.0f MiB\n", status_mib("VmRSS"), status_mib("VmHWM"));
    return 0;
}
