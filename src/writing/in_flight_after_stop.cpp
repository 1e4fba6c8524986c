#include "writing/in_flight_after_stop.hpp"

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "platform/live_processes.hpp"
#include "writing/in_flight_identity.hpp"
#include "writing/run_end.hpp"
#include "writing/stopped_exiftool.hpp"

namespace tamrel::writing {

namespace fs = std::filesystem;

namespace {

struct Shared {
    std::mutex lock;
    std::function<void(const fs::path&, const std::string&)> put_back;
    // What a write or restore of each photo whose stopped ExifTool is waited for is told, by the
    // photo's library and path below it.
    std::map<std::pair<std::string, std::string>, std::string> awaiting;
    // The same by the photo's record file (its folder's device and inode and its name), for a
    // photo reached through another path.
    std::map<std::string, std::string> awaiting_records;
    std::chrono::milliseconds wait = kStoppedExifToolWait;
};

// Never destroyed: the threads that wait may outlive everything else.
Shared& shared() {
    static Shared* const made = new Shared();
    return *made;
}

std::string relative_of(const in_flight::Record& record) { return (record.below / record.name).generic_string(); }

}  // namespace

std::optional<std::string> awaiting_stopped_exiftool(const fs::path& root, std::string_view relative) {
    Shared& all = shared();
    std::lock_guard lock(all.lock);
    if (all.awaiting.empty()) return std::nullopt;
    const auto found = all.awaiting.find({root.native(), std::string(relative)});
    if (found == all.awaiting.end()) return std::nullopt;
    return found->second;
}

void when_photo_put_back(std::function<void(const fs::path& root, const std::string& relative)> hook) {
    Shared& all = shared();
    std::lock_guard lock(all.lock);
    all.put_back = std::move(hook);
}

void set_stopped_exiftool_wait(std::chrono::milliseconds wait) {
    Shared& all = shared();
    std::lock_guard lock(all.lock);
    all.wait = wait;
}

namespace in_flight {

std::chrono::milliseconds stopped_exiftool_wait() {
    Shared& all = shared();
    std::lock_guard lock(all.lock);
    return all.wait;
}

Settled settle_and_tell(int folder, const Record& record, std::int64_t found_ended) {
    auto before = entry(folder, record.name);
    const bool away = !before && before.error() == ENOENT;
    Settled settled = settle_in(folder, record, found_ended);
    for (const std::string& line : settled.lines) tell(line);
    if (away && entry(folder, record.name)) {
        std::function<void(const fs::path&, const std::string&)> hook;
        {
            Shared& all = shared();
            std::lock_guard lock(all.lock);
            hook = all.put_back;
        }
        if (hook) hook(record.root, relative_of(record));
    }
    return settled;
}

Whereabouts whereabouts(int folder, const Record& record) {
    const std::string photo_name = quoted_shown(record, record.name);
    const std::string stopped = "the ExifTool that Tamrel stopped while it wrote the photo has not ended yet (the system "
                                "ends a process that waits on a drive only once the drive answers)";
    auto named = entry(folder, record.name);
    if (!named && named.error() == ENOENT) {
        const std::string original = record.name + "_original";
        const Identity photo = record.notes.empty() ? record.photo : record.notes.back().photo.value_or(record.photo);
        auto backup = entry(folder, original);
        if (backup && S_ISREG(backup->mode) && backup->identity.is(photo)) {
            return {photo_name + " is only under " + quoted_shown(record, original) + " for now: " + stopped +
                        "; Tamrel puts the photo back under its name when it ends, or at the next start",
                    true};
        }
        return {photo_name + " is not under its name: " + stopped +
                    "; Tamrel settles what it left when it ends, or at the next start",
                true};
    }
    return {photo_name + " cannot be changed until it ends: " + stopped +
                "; Tamrel settles what it left beside the photo then, or at the next start",
            false};
}

std::optional<std::string> awaiting_record(const fs::path& record_path) {
    Shared& all = shared();
    std::lock_guard lock(all.lock);
    if (all.awaiting_records.empty()) return std::nullopt;
    const auto found = all.awaiting_records.find(record_path.native());
    if (found == all.awaiting_records.end()) return std::nullopt;
    return found->second;
}

void settle_when_exiftool_ends(UniqueFd record_fd, fs::path record_path, UniqueFd folder, Record record,
                               std::string where) {
    const std::pair<std::string, std::string> key{record.root.native(), relative_of(record)};
    const std::string record_key = record_path.native();
    const std::string kept = "the unfinished " + work_of(record) +
                             " is kept for the next start: the ExifTool that Tamrel stopped while it wrote the photo "
                             "had not ended";
    {
        Shared& all = shared();
        std::lock_guard lock(all.lock);
        if (!record_path.empty()) all.awaiting_records[record_path.native()] = where;
        all.awaiting[key] = std::move(where);
    }
    auto work = [record_fd = std::move(record_fd), record_path = std::move(record_path), folder = std::move(folder),
                 record = std::move(record), key, kept]() mutable {
        {
            // The end of the run waits for this, and this stops waiting as the run ends.
            const RunningJob running;
            const auto still_running = [&] { return live::group_running(record.worker_group, record.worker_started); };
            // A look at the processes four times a second, for as long as the stuck ExifTool lasts:
            // each look reads every process's status, so not more often.
            while (still_running() && !run_is_ending()) std::this_thread::sleep_for(std::chrono::milliseconds(250));
            if (still_running()) {
                tell(kept + " when Tamrel ended");
            } else {
                Settled settled = settle_and_tell(folder.get(), record, now_ns());
                // Removed while still locked, so that no one takes over a record being removed.
                if (settled.done && record_fd) (void)::unlink(record_path.c_str());
            }
        }
        Shared& all = shared();
        std::lock_guard lock(all.lock);
        all.awaiting.erase(key);
        all.awaiting_records.erase(record_path.native());
        record_fd.reset();  // the photo's lock goes only now: its writes wait no longer
    };
    try {
        std::thread(std::move(work)).detach();
    } catch (const std::system_error&) {
        // No thread to be had: the record stays, with its photo, for the next start.
        tell(kept);
        Shared& all = shared();
        std::lock_guard lock(all.lock);
        all.awaiting.erase(key);
        all.awaiting_records.erase(record_key);
    }
}

}  // namespace in_flight

}  // namespace tamrel::writing
