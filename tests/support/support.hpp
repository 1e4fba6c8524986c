// Helpers shared by the tests: temporary folders, files, and a stand-in for the shell.
#pragma once

#include <chrono>
#include <condition_variable>
#include <optional>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/app_handle.hpp"

namespace tamrel::testing {

// Waits for a condition, checking it every few milliseconds, up to a limit; true once it holds.
template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Runs a tool to make a fixture; a failure fails the calling test.
void run_tool(const std::string& program, const std::vector<std::string>& arguments);

// A small black picture made by libvips (the extension picks the format), with tags set by the
// pinned ExifTool ("-Title=x" and the like).
void make_photo(const std::filesystem::path& path, const std::vector<std::string>& tags = {});

// Sets TMPDIR for one test and puts the old value back.
class TmpdirOverride {
public:
    explicit TmpdirOverride(const std::string& value);
    ~TmpdirOverride();
    TmpdirOverride(const TmpdirOverride&) = delete;
    TmpdirOverride& operator=(const TmpdirOverride&) = delete;

private:
    std::optional<std::string> old_;
};

// A fresh folder below the system's temporary folder, removed with its content at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view content, bool executable = false);
std::string read_file(const std::filesystem::path& path);
// The names in a folder, sorted; none for a folder that is not there.
std::vector<std::string> names_in(const std::filesystem::path& folder);

// The resource folder of this build (the tests live in the build's bin folder like the program).
std::filesystem::path build_resource_dir();
// The pinned ExifTool script in this build's resource folder.
std::filesystem::path pinned_exiftool();

// A shell stand-in whose platform facts and allow-list a test sets, and which records events.
class FakeApp : public AppHandle {
public:
    std::expected<std::filesystem::path, std::string> resources = build_resource_dir();
    std::expected<std::filesystem::path, std::string> data_home = std::filesystem::path("/tmp/tamrel-test-data-home");

    std::expected<std::filesystem::path, std::string> resource_dir() const override { return resources; }
    std::expected<std::filesystem::path, std::string> user_data_dir() const override { return data_home; }
    std::expected<void, std::string> allow_folder(const std::filesystem::path& folder) override;
    std::expected<bool, std::error_code> check_allowed(const std::filesystem::path& path) const override;
    bool emit(std::string_view event, const Json& payload) override;

    std::vector<std::pair<std::string, std::string>> events();  // name and payload JSON text
    // Waits until the `occurrence`-th event of that name has been sent (or the timeout passes); its
    // payload's text.
    std::optional<std::string> wait_for_event(std::string_view name, std::chrono::milliseconds timeout,
                                              std::size_t occurrence = 1);
    std::vector<std::filesystem::path> allowed();

private:
    mutable std::mutex mutex_;
    std::condition_variable sent_;
    std::vector<std::filesystem::path> allowed_;
    std::vector<std::pair<std::string, std::string>> events_;
};

}  // namespace tamrel::testing
