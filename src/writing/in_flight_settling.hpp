// The settling rules: what is done with the files a write or restore that ended abruptly left
// beside its photo, and what is left as it is (and said) because it cannot be shown to be the
// ended run's.
#pragma once

#include <chrono>
#include <cstdint>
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

    void left(const Record& record, const std::string& entry, const std::string& why) {
        done = false;
        std::string line = quoted_shown(record, entry);
        line += " was left as it is (" + why + "); the record of the unfinished " + work_of(record) +
                " is kept for a later start";
        lines.push_back(std::move(line));
    }
};

// Waits until the record's ExifTool (of this boot) is gone, until `give_up` or, with
// `while_running`, until the run begins to end.
void wait_for_worker(const Record& record, std::chrono::steady_clock::time_point give_up, bool while_running);

// Settles the record in its folder, open at `folder` and already shown to be the record's.
Settled settle_in(int folder, const Record& record, std::int64_t found_ended);

}  // namespace tamrel::writing::in_flight
