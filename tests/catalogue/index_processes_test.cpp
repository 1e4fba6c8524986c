// Two windows on one data folder: each is a process of its own with its own connections, started
// at the same moment as the other. They open, scan, write back and remove at once, also on a
// data folder that does not exist yet and on one whose index is damaged.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "catalogue/index.hpp"
#include "catalogue/library.hpp"
#include "scanning/scan.hpp"
#include "scanning/scan_catalogue.hpp"
#include "support/child_process.hpp"
#include "support/support.hpp"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tamrel::testing;

// Readings without ExifTool: every photo reads as an empty answer.
BatchRead empty_readings() {
    return [](std::span<const fs::path> paths) -> Result<std::vector<Result<Answered>>> {
        std::vector<Result<Answered>> answers;
        for (std::size_t i = 0; i < paths.size(); ++i) answers.push_back(Answered{PhotoReading{}, "{}"});
        return answers;
    };
}

// What a window does, each step as the program does it; every failure is printed and counted.
// Arguments: the data folder, the library folder, the photo count the scan must find.
int window_role(const std::vector<std::string>& arguments) {
    const fs::path data(arguments.at(0));
    const fs::path root(arguments.at(1));
    const std::uint64_t expected_photos = std::stoull(arguments.at(2));
    auto libraries = std::make_shared<Libraries>(data / "index.sqlite", data / "thumbnails");
    int failures = 0;
    const auto failed = [&](const std::string& step, const std::string& message) {
        std::printf("%s: %s\n", step.c_str(), message.c_str());
        ++failures;
    };
    if (!wait_at_gate()) return 3;

    auto opened = libraries->open(root);
    if (!opened) {
        failed("open", opened.error().message);
        return 1;
    }
    const LibraryId id = opened->id;

    PhotoReader reader = [libraries](std::span<const std::pair<PhotoId, fs::path>> photos,
                                     const std::function<bool()>& cancelled)
        -> Result<std::vector<std::optional<AppError>>> {
        auto read = libraries->read_and_store(empty_readings(), photos, cancelled);
        if (!read) return fail(read.error());
        std::vector<std::optional<AppError>> outcomes;
        for (auto& entry : *read) {
            outcomes.emplace_back();
            if (entry && !*entry) outcomes.back() = entry->error();
        }
        return outcomes;
    };
    LibraryCatalogue catalogue(*libraries, libraries->index(), libraries->thumbnails(), reader);
    ScanSettings settings;
    settings.batch_size = 20;
    settings.worker_count = 2;
    settings.make_thumbnail = [](const fs::path&) -> Result<std::string> { return std::string("\xFF\xD8\xFF thumbnail"); };
    auto job = libraries->begin_scan(id);
    if (!job) {
        failed("begin_scan", job.error().message);
        return 1;
    }
    std::optional<ScanReport> report;
    run_scan(catalogue, *job, settings, [&](const ScanEvent& event) {
        if (const auto* done = std::get_if<ScanReport>(&event)) report = *done;
    });
    if (!report) {
        failed("scan", "no report");
    } else {
        if (report->stopped_by) failed("scan", *report->stopped_by);
        if (report->counts.found != expected_photos) failed("scan", "found " + std::to_string(report->counts.found));
    }

    // A write's read-back and its outcome, for some of the photos.
    std::vector<PhotoAt> written;
    for (PhotoId photo = 1; photo <= 200 && written.size() < 10; ++photo) {
        auto stored = libraries->index().photo(photo);
        if (!stored) failed("photo", stored.error().message);
        if (stored && *stored && (*stored)->library_id == id) written.emplace_back(photo, root / (*stored)->listed.path);
    }
    if (auto read_back = libraries->read_and_store(empty_readings(), written); !read_back) {
        failed("read-back", read_back.error().message);
    }
    for (const auto& [photo, path] : written) {
        if (auto stored = libraries->index().store_write_error(photo, std::nullopt); !stored) {
            failed("write outcome", stored.error().message);
        }
    }

    // Reopening, and adding and removing a library of its own.
    if (auto again = libraries->open(root); !again) failed("reopen", again.error().message);
    const std::string own = "/nowhere/" + std::to_string(::getpid());
    if (auto added = libraries->index().library_for_root(own); !added) {
        failed("add", added.error().message);
    } else if (auto removed = libraries->index().remove_library(*added); !removed || !*removed) {
        failed("remove", removed ? "no row" : removed.error().message);
    }

    // Every id this window was given means what it meant when it was given.
    auto known = libraries->known(id);
    if (!known) {
        failed("known", known.error().message);
    } else if (known->root != root.native()) {
        failed("known", "library " + std::to_string(id) + " is " + known->root);
    }
    for (const auto& [photo, path] : written) {
        auto stored = libraries->index().photo(photo);
        if (!stored || !*stored || (*stored)->library_id != id || root / (*stored)->listed.path != path) {
            failed("photo", "photo " + std::to_string(photo) + " is not the one it was");
        }
    }
    return failures == 0 ? 0 : 1;
}
const RegisterChildRole window("index-window", window_role);

// Opens the index once and checks that its library id names its own root through every
// connection. Arguments: the data folder, the library folder.
int opener_role(const std::vector<std::string>& arguments) {
    const fs::path data(arguments.at(0));
    const fs::path root(arguments.at(1));
    Libraries libraries(data / "index.sqlite", data / "thumbnails");
    if (!wait_at_gate()) return 3;
    auto opened = libraries.open(root);
    if (!opened) {
        std::printf("open: %s\n", opened.error().message.c_str());
        return 1;
    }
    int failures = 0;
    // Several reads at once would each take a read connection; one after the other takes them too,
    // since every call claims the first idle one.
    for (int i = 0; i < 8; ++i) {
        auto known = libraries.known(opened->id);
        if (!known || known->root != root.native()) {
            std::printf("known: %s\n", known ? ("library " + std::to_string(opened->id) + " is " + known->root).c_str()
                                             : known.error().message.c_str());
            ++failures;
        }
    }
    auto listed = libraries.index().libraries();
    if (!listed) {
        std::printf("libraries: %s\n", listed.error().message.c_str());
        ++failures;
    }
    return failures == 0 ? 0 : 1;
}
const RegisterChildRole opener("index-opener", opener_role);

// A library of `count` files named like photos (a scan with empty readings never looks inside).
fs::path make_library(const fs::path& folder, int count) {
    for (int i = 0; i < count; ++i) {
        write_file(folder / ("roll" + std::to_string(i % 4)) / ("p" + std::to_string(i) + ".jpg"), "photo " + std::to_string(i));
    }
    return folder;
}

struct Ran {
    std::optional<int> status;
    std::string output;
};

// Starts one child per argument list at the same moment; what each answered.
std::vector<Ran> run_together(const std::string& role, const std::vector<std::vector<std::string>>& arguments,
                              const fs::path& scratch) {
    StartingGate gate;
    std::vector<std::unique_ptr<tamrel::testing::Child>> children;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        children.push_back(std::make_unique<tamrel::testing::Child>(role, arguments[i], gate, scratch / ("child-" + std::to_string(i) + ".txt")));
    }
    gate.open();
    std::vector<Ran> ran;
    for (auto& child : children) {
        Ran one;
        one.status = child->wait(60s);
        one.output = child->output();
        ran.push_back(std::move(one));
    }
    return ran;
}

// Each round starts two windows together, on a new data folder or on the one the last round left;
// on one library or on two.
TEST(IndexProcesses, TwoWindowsScanWriteAndOpenAtTheSameMoment) {
    TempDir dir;
    const fs::path first = make_library(dir / "first", 150);
    const fs::path second = make_library(dir / "second", 120);
    const int rounds = 12;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path data = dir / ("data-" + std::to_string(round / 2));
        const bool one_library = round % 4 < 2;
        const auto ran = run_together(
            "index-window",
            {{data.native(), first.native(), "150"},
             {data.native(), (one_library ? first : second).native(), one_library ? "150" : "120"}},
            dir.path());
        for (const auto& one : ran) {
            EXPECT_EQ(one.status, 0) << one.output;
        }
    }
}

// The names in the data folder that begin with "index.sqlite.damaged-", without their journals.
std::vector<fs::path> damaged_copies(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().native();
        if (name.starts_with("index.sqlite.damaged-") && !name.ends_with("-wal") && !name.ends_with("-shm")) {
            found.push_back(entry.path());
        }
    }
    return found;
}

// Two windows that start together on a damaged index: one of them moves it aside, once, and both
// use the one new index that takes its place.
TEST(IndexProcesses, ADamagedIndexMetByTwoWindowsIsMovedAsideOnce) {
    TempDir dir;
    const std::string garbage(64 * 1024, 'g');
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const fs::path data = dir / ("data-" + std::to_string(round));
        write_file(data / "index.sqlite", garbage);
        const fs::path a = dir / ("a-" + std::to_string(round));
        const fs::path b = dir / ("b-" + std::to_string(round));
        fs::create_directories(a);
        fs::create_directories(b);
        const auto ran = run_together("index-opener", {{data.native(), a.native()}, {data.native(), b.native()}}, dir.path());
        for (const auto& one : ran) {
            EXPECT_EQ(one.status, 0) << one.output;
        }
        const auto copies = damaged_copies(data);
        ASSERT_EQ(copies.size(), 1u) << "moved aside once";
        EXPECT_EQ(read_file(copies[0]), garbage);
        Index index(data / "index.sqlite");
        std::vector<std::string> roots;
        const auto rows = index.libraries();
        ASSERT_TRUE(rows) << rows.error().message;
        for (const auto& row : *rows) roots.push_back(row.root);
        std::sort(roots.begin(), roots.end());
        EXPECT_EQ(roots, (std::vector<std::string>{a.native(), b.native()})) << "both windows use the new index";
    }
}

// A healthy index opened by two windows at once is never moved: each finds its libraries there.
TEST(IndexProcesses, AHealthyIndexOpenedByTwoWindowsStaysInPlace) {
    TempDir dir;
    const fs::path data = dir / "data";
    {
        Index index(data / "index.sqlite");
        ASSERT_TRUE(index.library_for_root("/earlier"));
    }
    for (int round = 0; round < 6; ++round) {
        const fs::path a = dir / ("a-" + std::to_string(round));
        fs::create_directories(a);
        const auto ran = run_together("index-opener", {{data.native(), a.native()}, {data.native(), a.native()}}, dir.path());
        for (const auto& one : ran) {
            EXPECT_EQ(one.status, 0) << one.output;
        }
    }
    EXPECT_TRUE(damaged_copies(data).empty());
    Index index(data / "index.sqlite");
    EXPECT_EQ(index.libraries().value().size(), 7u);
}

}  // namespace
}  // namespace tamrel
