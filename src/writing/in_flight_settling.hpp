// The settling rules: what is done with the files a write or restore that ended abruptly left
// beside its photo, and what is left as it is (and said) because it cannot be shown to be the
// ended run's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "writing/in_flight_identity.hpp"
#include "writing/in_flight_record.hpp"

namespace tamrel::writing::in_flight {

std::int64_t now_ns();

// Why the folder found now is not the record's folder, or nothing when it provably is. Within one
// boot its device, inode and birth time name one folder wherever it is now; across a reboot, which
// may renumber devices, the folder is the one on the same file system that is reached from the
// library through folders of the same inodes (`now` then holds that chain, walked from the library).
std::optional<std::string> not_the_folder(const Record& record, const FolderIdentity& now);

// A line on standard error.
void tell(const std::string& line);

// The entry's path as the record's library shows it, between double quotes.
std::string quoted_shown(const Record& record, const std::string& entry);

std::string work_of(const Record& record);

// What settling a record in its folder came to: done with, or kept for later; and the lines that
// say what was done or left.
struct Settled {
    bool done = true;
    std::vector<std::string> lines;

    // `entry` stays as it is for now, for a reason that passes (a program still at work on it, a
    // name that could not be looked at): the record is kept, and a later start settles it.
    void left(const Record& record, const std::string& entry, const std::string& why) {
        done = false;
        std::string line = quoted_shown(record, entry);
        line += " was left as it is (" + why + "); the record of the unfinished " + work_of(record) +
                " is kept for a later start";
        lines.push_back(std::move(line));
    }

    // `entry` stays as it is for good: nothing will ever show it to be what the ended run left, so
    // no later start would do better, and a kept record would only block the photo. The line says
    // that, and when the user may remove it: it is not the photo when the photo is in its place,
    // and it may be the photo's last copy when it is not.
    void left_for_good(const Record& record, const std::string& entry, const std::string& why, bool photo_in_place) {
        std::string line = quoted_shown(record, entry);
        line += " was left as it is (" + why + "). Neither Tamrel nor anything else will remove it: ";
        if (photo_in_place) {
            line += "it is not the photo " + quoted_shown(record, record.name) +
                    ", and you may remove it once no program is writing or restoring that photo";
        } else {
            line += "it may hold the only copy of the photo " + quoted_shown(record, record.name) +
                    ", which is not in its place; look at it before you remove it";
        }
        lines.push_back(std::move(line));
    }
};

// Whether the record's ExifTool (of this boot) still runs.
bool worker_running(const Record& record);

// Waits until the record's ExifTool (of this boot) is gone, until `give_up` or until `stop`
// answers true (asked at least five times a second).
void wait_for_worker(const Record& record, std::chrono::steady_clock::time_point give_up,
                     const std::function<bool()>& stop);

// Settles the record in its folder, open at `folder` and already shown to be the record's.
Settled settle_in(int folder, const Record& record, std::int64_t found_ended);

}  // namespace tamrel::writing::in_flight
