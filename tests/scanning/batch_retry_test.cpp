// One photo that ExifTool hangs or dies on, inside a batch of photos: only that photo fails, when
// the shared library state reads the batch and when a scan does, and a scan's cancel is seen while
// the batch is read again photo by photo.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "exiftool/exiftool.hpp"
#include "catalogue/library.hpp"
#include "scanning/scan.hpp"
#include "scanning/scan_catalogue.hpp"
#include "catalogue/selection.hpp"
#include "support/support.hpp"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Short, so that a hang costs little; a healthy answer of the stand-in takes milliseconds.
constexpr auto kDeadline = 2000ms;

// Sets an environment variable for the stand-in ExifTool started during one test.
class EnvOverride {
public:
    EnvOverride(const char* name, const std::string& value) : name_(name) { ::setenv(name, value.c_str(), 1); }
    ~EnvOverride() { ::unsetenv(name_); }
    EnvOverride(const EnvOverride&) = delete;
    EnvOverride& operator=(const EnvOverride&) = delete;

private:
    const char* name_;
};

struct World {
    TempDir dir;
    fs::path photos = dir / "photos";
    fs::path log = dir / "commands.log";
    std::shared_ptr<Libraries> libraries = std::make_shared<Libraries>(dir / "index.sqlite", dir / "thumbnails");
    std::shared_ptr<SharedExifTool> exiftool = std::make_shared<SharedExifTool>(
        "/usr/bin/perl", fs::path(TAMREL_TEST_SCRIPTS) / "fake_exiftool_photos.pl", kDeadline);
    EnvOverride logged{"TAMREL_FAKE_LOG", log.native()};
    LibraryId library = 0;

    explicit World(const std::vector<std::string>& names) {
        fs::create_directories(photos);
        for (const auto& name : names) write_file(photos / name, name);
        auto opened = libraries->open(photos);
        if (!opened) throw std::runtime_error(opened.error().message);
        library = opened->id;
    }

    // The file names of each command the stand-in received, one line per command.
    std::vector<std::string> commands() const {
        std::vector<std::string> lines;
        if (!fs::exists(log)) return lines;
        std::istringstream in(read_file(log));
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    std::optional<std::string> scan_error(const std::string& name) {
        // A fresh index numbers the scanned photos from 1.
        for (PhotoId id = 1; id <= 10; ++id) {
            auto photo = libraries->index().photo(id);
            if (photo && *photo && (*photo)->listed.path == name) return (*photo)->listed.scan_error;
        }
        throw std::runtime_error("no row for " + name);
    }

    ScanReport scan(const std::function<void(const ScanJob&)>& while_running = {}) {
        LibraryCatalogue catalogue(*libraries, libraries->index(), libraries->thumbnails(),
                                   library_reader(libraries, exiftool));
        auto settings = default_scan_settings([](const fs::path&) -> Result<std::string> { return std::string("jpeg"); });
        if (!settings) throw std::runtime_error(settings.error().message);
        auto job = libraries->begin_scan(library);
        if (!job) throw std::runtime_error(job.error().message);
        std::jthread helper;
        if (while_running) helper = std::jthread([&, job = *job] { while_running(job); });
        std::vector<ScanEvent> events;
        run_scan(catalogue, *job, *settings, [&](const ScanEvent& event) { events.push_back(event); });
        return std::get<ScanReport>(events.back());
    }
};

TEST(BatchRetry, OnlyThePhotoExifToolHangsOrDiesOnFails) {
    struct Case {
        const char* variable;
        const char* culprit;
        std::string reason;
    };
    const Case cases[] = {
        {"TAMREL_FAKE_HANG_ON", "b-hang.jpg", "no answer within 2 s"},
        {"TAMREL_FAKE_DIE_ON", "b-die.jpg", "stdout closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.culprit);
        World w({"a.jpg", c.culprit, "c.jpg"});
        EnvOverride misbehave(c.variable, c.culprit);
        const auto report = w.scan();

        EXPECT_FALSE(report.cancelled);
        EXPECT_EQ(report.counts.metadata_read, 3u);
        EXPECT_EQ(report.counts.failed, 1u);
        ASSERT_EQ(report.failures.size(), 1u);
        EXPECT_EQ(report.failures[0].path, c.culprit);
        EXPECT_NE(report.failures[0].detail.find("stopped (" + c.reason), std::string::npos) << report.failures[0].detail;
        EXPECT_EQ(w.scan_error(c.culprit), report.failures[0].detail);
        EXPECT_EQ(w.scan_error("a.jpg"), std::nullopt);
        EXPECT_EQ(w.scan_error("c.jpg"), std::nullopt);
        const std::vector<std::string> commands = {"a.jpg " + std::string(c.culprit) + " c.jpg", "a.jpg", c.culprit,
                                                   "c.jpg"};
        EXPECT_EQ(w.commands(), commands);
    }
}

TEST(BatchRetry, ACancelDuringTheFailedBatchReadsNoPhotoAgain) {
    World w({"a.jpg", "b-hang.jpg", "c.jpg"});
    EnvOverride misbehave("TAMREL_FAKE_HANG_ON", "b-hang.jpg");
    // Cancelled while ExifTool hangs on the batch: once its deadline has passed, the scan stops
    // instead of spending another deadline on the photo alone.
    const auto report = w.scan([&](const ScanJob& job) {
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (w.commands().empty() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(w.libraries->cancel_scan(job.job_id));
    });

    EXPECT_TRUE(report.cancelled);
    EXPECT_EQ(w.commands(), std::vector<std::string>{"a.jpg b-hang.jpg c.jpg"});
    EXPECT_TRUE(report.failures.empty());
    EXPECT_EQ(report.counts.failed, 0u);
    // Nothing is recorded for the photos left unread: the next scan reads them.
    for (const char* name : {"a.jpg", "b-hang.jpg", "c.jpg"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(w.scan_error(name), std::nullopt);
    }
}

// Showing a selection reads its changed photos through the same batch reader.
TEST(BatchRetry, ASelectionShowsOnlyThePhotoExifToolDiesOnAsUnreadable) {
    World w({"a.jpg", "b-die.jpg", "c.jpg"});
    EnvOverride misbehave("TAMREL_FAKE_DIE_ON", "b-die.jpg");
    ScanWalk walk{{""}, {}, {}};
    for (const char* name : {"a.jpg", "b-die.jpg", "c.jpg"})
        walk.photos.push_back({name, FileFacts::read(w.photos / name).value()});
    ASSERT_TRUE(w.libraries->index().merge_walk(w.library, walk, 0));

    const PhotoId ids[] = {1, 2, 3};
    auto view = get_selection(*w.libraries, *w.exiftool, ids);
    ASSERT_TRUE(view) << view.error().message;
    ASSERT_EQ(view->unreadable.size(), 1u);
    EXPECT_EQ(view->unreadable[0].path, "b-die.jpg");
    EXPECT_NE(view->unreadable[0].detail.find("stopped (stdout closed"), std::string::npos) << view->unreadable[0].detail;
    EXPECT_TRUE(view->merged);
    EXPECT_EQ(w.commands(), (std::vector<std::string>{"a.jpg b-die.jpg c.jpg", "a.jpg", "b-die.jpg", "c.jpg"}));
}

}  // namespace
}  // namespace tamrel
