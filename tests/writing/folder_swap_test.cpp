// Writes and restores while another program swaps a library folder for a link to an outside
// folder: whatever happens to the path, the photo in the folder that was checked is the only one
// touched, and nothing outside the library changes.
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/inotify.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <thread>

#include "exiftool/exiftool.hpp"
#include "exiftool/metadata.hpp"
#include "writing/metadata_edit.hpp"
#include "platform/process.hpp"
#include "writing/restoring.hpp"
#include "support/support.hpp"
#include "writing/write_arguments.hpp"
#include "writing/writing.hpp"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Every file below a folder with a digest of its bytes (a link as its target), by relative path.
std::map<std::string, std::string> contents_of(const fs::path& folder) {
    std::map<std::string, std::string> contents;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string name = fs::relative(entry.path(), folder).string();
        if (entry.is_symlink()) {
            contents[name] = "link to " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_regular_file()) {
            const std::string bytes = testing::read_file(entry.path());
            contents[name] = std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
        } else {
            contents[name] = "folder";
        }
    }
    return contents;
}

// library/album holds the photo and a backup of it; library/decoy is a link to outside/album,
// which holds photos of the same names. Swapping exchanges the names "album" and "decoy"
// atomically, so that library/album leads outside.
struct SwapLibrary {
    TempDir dir;
    fs::path root = fs::canonical(dir.path()) / "library";
    fs::path album = root / "album";
    fs::path decoy = root / "decoy";
    fs::path outside = fs::canonical(dir.path()) / "outside";
    fs::path photo = album / "a.jpg";
    std::map<std::string, std::string> outside_before;
    std::atomic<bool> swapped{false};

    SwapLibrary() {
        fs::create_directories(album);
        fs::create_directories(outside / "album");
        testing::make_photo(photo, {"-XMP-dc:Title=library"});
        testing::make_photo(album / "backup.jpg", {"-XMP-dc:Title=backup"});
        fs::rename(album / "backup.jpg", album / "a.jpg_original");
        testing::make_photo(outside / "album" / "a.jpg", {"-XMP-dc:Title=outside"});
        testing::make_photo(outside / "album" / "b.jpg", {"-XMP-dc:Title=outside backup"});
        fs::rename(outside / "album" / "b.jpg", outside / "album" / "a.jpg_original");
        fs::create_directory_symlink(outside / "album", decoy);
        outside_before = contents_of(outside);
    }

    void swap() {
        ASSERT_EQ(::renameat2(AT_FDCWD, album.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE), 0);
        swapped = !swapped;
    }
    void put_back() {
        if (swapped) swap();
        ASSERT_FALSE(fs::is_symlink(album));
    }
    // What is left of the work in the real folder besides the photo and its backup.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(album)) {
            const std::string name = entry.path().filename().string();
            if (name != "a.jpg" && name != "a.jpg_original") names.push_back(name);
        }
        return names;
    }
};

class FolderSwap : public ::testing::Test {
protected:
    // One write of a title through the per-photo path: the check (unless given), then the write.
    Result<WriteResult> write_title(const std::string& title, const CheckedPhotoFile* checked = nullptr) {
        auto edit = writing::decode_edit(Json::parse(R"({"title": {"state": "set", "value": ")" + title + R"("}})"));
        EXPECT_TRUE(edit);
        auto checked_edit = std::move(*edit).check();
        EXPECT_TRUE(checked_edit);
        auto run = writing::with_value_files(checked_edit->changes, [&](std::span<const PathChange> changes) {
            std::optional<CheckedPhotoFile> own;
            if (!checked) {
                auto file = CheckedPhotoFile::resolve(library.root, library.photo);
                if (!file) return writing::fold_error(file.error());
                own.emplace(std::move(*file));
            }
            auto result = writing::write_photo_file(exiftool, checked ? *checked : *own, changes);
            return result ? result : writing::fold_error(result.error());
        });
        EXPECT_TRUE(run);
        return run ? std::move(run->result) : fail(run.error());
    }
    Result<WriteResult> restore() {
        auto file = CheckedPhotoFile::resolve(library.root, library.photo);
        if (!file) return writing::fold_error(file.error());
        return restoring::restore_photo_file(*file);
    }
    std::string title_of(const fs::path& photo) {
        auto reading = exiftool.run([&](ExifTool& process) { return metadata::read_metadata(process, photo); });
        EXPECT_TRUE(reading) << reading.error().message;
        return reading && reading->friendly.title ? *reading->friendly.title : "";
    }
    CheckedPhotoFile check() {
        auto file = CheckedPhotoFile::resolve(library.root, library.photo);
        if (!file) throw std::runtime_error(file.error().message);
        return std::move(*file);
    }

    SwapLibrary library;
    SharedExifTool exiftool{"/usr/bin/perl", testing::pinned_exiftool()};
};

// Swaps the folder again and again on a thread of its own until it is dropped; a failed assertion
// that leaves the test early still stops and joins it.
class SwapLoop {
public:
    explicit SwapLoop(SwapLibrary& library)
        : library_(library), thread_([this] {
              while (!stop_) {
                  library_.swap();
                  ++swaps_;
                  std::this_thread::yield();
              }
          }) {}
    ~SwapLoop() { finish(); }
    int finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return swaps_;
    }

private:
    SwapLibrary& library_;
    std::atomic<bool> stop_{false};
    std::atomic<int> swaps_{0};
    std::thread thread_;
};

TEST_F(FolderSwap, ATightSwapLoopNeverReachesOutside) {
    int swaps = 0;
    {
        SwapLoop loop(library);
        const auto give_up = std::chrono::steady_clock::now() + 3s;
        for (int round = 0; std::chrono::steady_clock::now() < give_up; ++round) {
            auto wrote = write_title("round " + std::to_string(round));
            ASSERT_TRUE(wrote) << wrote.error().message;
            auto put = restore();
            ASSERT_TRUE(put) << put.error().message;
        }
        swaps = loop.finish();
    }
    library.put_back();

    EXPECT_GT(swaps, 100);
    EXPECT_EQ(contents_of(library.outside), library.outside_before);
    EXPECT_EQ(library.leftovers(), std::vector<std::string>{});
}

TEST_F(FolderSwap, AWriteAfterTheCheckStaysInTheCheckedFolder) {
    const CheckedPhotoFile checked = check();
    library.swap();
    auto result = write_title("new title", &checked);
    library.put_back();

    ASSERT_TRUE(result) << result.error().message;
    // Told with the library's path, not the one ExifTool was given.
    EXPECT_EQ(*result, WriteResult::written(library.photo.string() + "_original", {}));
    EXPECT_EQ(contents_of(library.outside), library.outside_before);
    EXPECT_EQ(title_of(library.photo), "new title");
    EXPECT_EQ(library.leftovers(), std::vector<std::string>{});
}

TEST_F(FolderSwap, ARestoreAfterTheCheckStaysInTheCheckedFolder) {
    const std::string backup = testing::read_file(library.album / "a.jpg_original");
    const CheckedPhotoFile checked = check();
    library.swap();
    auto result = restoring::restore_photo_file(checked);
    library.put_back();

    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, WriteResult::written(library.photo.string() + "_original", {}));
    EXPECT_EQ(contents_of(library.outside), library.outside_before);
    EXPECT_EQ(testing::read_file(library.photo), backup);
    EXPECT_EQ(library.leftovers(), std::vector<std::string>{});
}

// Swaps the folder as soon as a file whose name begins with `prefix` appears in it.
class SwapOnCreate {
public:
    SwapOnCreate(SwapLibrary& library, std::string prefix) : library_(library), prefix_(std::move(prefix)) {
        fd_ = UniqueFd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        EXPECT_TRUE(fd_);
        EXPECT_GE(::inotify_add_watch(fd_.get(), library.album.c_str(), IN_CREATE), 0);
        thread_ = std::thread([this] { watch(); });
    }
    ~SwapOnCreate() { finish(); }
    // Stops once every event already queued is handled.
    void finish() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool fired() const { return fired_; }

private:
    void watch() {
        alignas(struct inotify_event) char buffer[4096];
        while (!fired_) {
            struct pollfd ready = {fd_.get(), POLLIN, 0};
            if (::poll(&ready, 1, 20) <= 0) {
                if (stop_) return;
                continue;
            }
            const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
                if (event->len > 0 && std::string_view(event->name).starts_with(prefix_) && !fired_) {
                    library_.swap();
                    fired_ = true;
                }
            }
        }
    }

    SwapLibrary& library_;
    std::string prefix_;
    UniqueFd fd_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

// The swap comes the moment the folder check's probe file appears, while the write goes on.
TEST_F(FolderSwap, ASwapAsTheProbeAppearsStillWritesTheCheckedPhoto) {
    SwapOnCreate watcher(library, ".tamrel-write-check-");
    auto result = write_title("new title");
    watcher.finish();
    ASSERT_TRUE(watcher.fired());
    library.put_back();

    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(*result, WriteResult::written(library.photo.string() + "_original", {}));
    EXPECT_EQ(contents_of(library.outside), library.outside_before);
    EXPECT_EQ(title_of(library.photo), "new title");
    EXPECT_EQ(library.leftovers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace tamrel
