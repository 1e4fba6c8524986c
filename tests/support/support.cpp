/*
 * Shared test helpers. TempDir makes a unique folder and, when destroyed, restores owner
 * permissions on every folder below it before removing the tree. FakeApp keeps an allow-list and a
 * log of emitted events behind one mutex, and its condition variable wakes waiters each time an
 * event is logged. Fixture makers run vips and the pinned ExifTool and fail the calling test on
 * any error. TmpdirOverride swaps TMPDIR for its lifetime.
 */
#include "support/support.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "app/environment.hpp"
#include "platform/process.hpp"

namespace tamrel::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp fills in the trailing XXXXXX in place, so the pattern buffer itself becomes the
    // created path.
    std::string pattern = (fs::temp_directory_path() / "tamrel-test-XXXXXX").native();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Tests may leave folders without permissions behind; give them back before removing.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        // Symlinks are skipped because fs::permissions follows them by default, which would change
        // targets outside the folder.
        if (it->is_directory(ignored) && !it->is_symlink(ignored))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    // The iterator yields only entries below the root, so the root gets its permissions here.
    // Every error goes into `ignored`, so the destructor never throws.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

void write_file(const fs::path& path, std::string_view content, bool executable) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    out.close();
    // This replaces the mode rather than adding to it, giving rwxr--r-- (0744).
    if (executable) fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    if (!fs::exists(folder)) return names;
    // directory_iterator has no set order, so the names are sorted to keep results stable.
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

fs::path build_resource_dir() { return *linux_resource_dir(); }

fs::path pinned_exiftool() { return build_resource_dir() / kExiftoolResource; }

std::expected<void, std::string> FakeApp::allow_folder(const fs::path& folder) {
    std::lock_guard lock(mutex_);
    allowed_.push_back(folder);
    return {};
}

std::expected<bool, std::error_code> FakeApp::check_allowed(const fs::path& path) const {
    std::lock_guard lock(mutex_);
    for (const auto& folder : allowed_) {
        // Paths are compared by whole components. Folder /a/b allows /a/b and /a/b/c but not
        // /a/bc.
        auto [end, _] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
        if (end == folder.end()) return true;
    }
    return false;
}

bool FakeApp::emit(std::string_view event, const Json& payload) {
    {
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), to_json_text(payload));
    }
    // The lock is released first, so a woken waiter can take the mutex at once.
    sent_.notify_all();
    return true;
}

std::optional<std::string> FakeApp::wait_for_event(std::string_view name, std::chrono::milliseconds timeout,
                                                   std::size_t occurrence) {
    std::unique_lock lock(mutex_);
    std::optional<std::string> found;
    // The predicate recounts from the first event on each wakeup and counts from 1, so an
    // occurrence of 0 never matches. On timeout `found` stays empty.
    sent_.wait_for(lock, timeout, [&] {
        std::size_t seen = 0;
        for (const auto& [event, payload] : events_) {
            if (event == name && ++seen == occurrence) {
                found = payload;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::vector<std::pair<std::string, std::string>> FakeApp::events() {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<fs::path> FakeApp::allowed() {
    std::lock_guard lock(mutex_);
    return allowed_;
}

void run_tool(const std::string& program, const std::vector<std::string>& arguments) {
    auto run = run_captured(program, arguments);
    // A failed ASSERT returns only from run_tool. The caller keeps running, although the test is
    // already marked failed.
    ASSERT_TRUE(run.has_value());
    ASSERT_TRUE(run->status.success()) << program << ": " << run->error;
}

void make_photo(const fs::path& path, const std::vector<std::string>& tags) {
    run_tool("/usr/bin/vips", {"black", path.native(), "8", "6"});
    if (tags.empty()) return;
    std::vector<std::string> arguments = {pinned_exiftool().native(), "-config", "", "-overwrite_original", "-q"};
    arguments.insert(arguments.end(), tags.begin(), tags.end());
    arguments.push_back(path.native());
    // The script is run through perl, so it need not be executable.
    run_tool("/usr/bin/perl", arguments);
}

TmpdirOverride::TmpdirOverride(const std::string& value) {
    // When TMPDIR is unset, old_ stays empty, and the destructor then unsets TMPDIR instead of
    // setting it to an empty value.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", value.c_str(), 1);
}

TmpdirOverride::~TmpdirOverride() {
    if (old_) {
        ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
}

}  // namespace tamrel::testing
