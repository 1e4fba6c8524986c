#include "writing/in_flight_settling.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>

#include "platform/below_root.hpp"
#include "platform/error.hpp"
#include "platform/live_processes.hpp"
#include "platform/temp_file.hpp"
#include "platform/text.hpp"
#include "scanning/image.hpp"
#include "writing/run_end.hpp"

namespace tamrel::writing::in_flight {

namespace fs = std::filesystem;

std::int64_t now_ns() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::optional<std::string> not_the_folder(const Record& record, const FolderIdentity& now) {
    const bool same_boot = !record.boot.empty() && record.boot == live::boot_id();
    if ((same_boot && record.folder.device != now.device) || record.folder.file_system.empty() ||
        record.folder.file_system != now.file_system)
        return "the folder there now is on another file system";
    const bool same = record.folder.inode == now.inode &&
                      (record.folder.born == 0 || now.born == 0 || record.folder.born == now.born);
    if (!same || (!same_boot && (record.folder.chain.empty() || record.folder.chain != now.chain)))
        return "the folder there now is not the one it was in";
    return std::nullopt;
}


void tell(const std::string& line) {
    std::fprintf(stderr, "tamrel: %s\n", line.c_str());
    std::fflush(stderr);
}

std::string quoted_shown(const Record& record, const std::string& entry) {
    std::string text(1, '"');
    text += lossy_path(record.shown(entry));
    text += '"';
    return text;
}

std::string work_of(const Record& record) {
    return std::string(record.kind == InFlightKind::Write ? "write of " : "restore of ") + quoted_shown(record, record.name);
}

namespace {

// Why the record's temporary file, found as `found`, cannot be shown to be what the ended run
// left there, or nothing when it can: the file the run noted, not changed since the run was found
// ended, held open by no running program, and the run's ExifTool gone.
std::optional<std::string> not_left_by_run(const Record& record, const Entry& found, std::int64_t found_ended) {
    if (!S_ISREG(found.mode)) return "it is not a regular file";
    if (record.notes.empty()) return "Tamrel did not see that run make it, so it may be another program's";
    if (!record.notes.back().temporary.is(found.identity)) return "it is not the file that run made";
    if (found.changed > found_ended) return "it changed after that run had ended";
    if (record.worker_group > 0 && record.boot == live::boot_id() &&
        live::group_running(record.worker_group, record.worker_started))
        return "the ExifTool of that run is still running";
    if (live::open_anywhere(found.device, static_cast<ino_t>(found.identity.inode)))
        return "a running program has it open";
    return std::nullopt;
}


}  // namespace

void wait_for_worker(const Record& record, std::chrono::steady_clock::time_point give_up, bool while_running) {
    while (record.worker_group > 0 && record.boot == live::boot_id() &&
           live::group_running(record.worker_group, record.worker_started) &&
           std::chrono::steady_clock::now() < give_up && !(while_running && run_is_ending()))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

namespace {

// Whether `copy` reads as a whole picture of the same kind as `original`, both in the open folder.
bool whole_of_same_kind(int folder, const std::string& copy, const std::string& original) {
    const auto kind_of = [&](const std::string& name) -> std::optional<ImageKind> {
        auto fd = below_root::open_regular_file(folder, name, O_RDONLY);
        if (!fd) return std::nullopt;
        std::string head(4096, '\0');
        const ssize_t got = ::pread(fd->get(), head.data(), head.size(), 0);
        if (got <= 0) return std::nullopt;
        head.resize(static_cast<std::size_t>(got));
        return sniff_image_kind(head);
    };
    const auto kind = kind_of(copy);
    if (!kind || kind != kind_of(original)) return false;
    return render_jpeg(below_root::descriptor_path(folder) + "/" + copy, 64, 50).has_value();
}

// Moves `name` aside in the open folder, never over anything: "<name>.incomplete-<UTC time>", with
// "-2", "-3"... when that is taken. Answers the new name.
std::optional<std::string> move_aside(int folder, const std::string& name) {
    const std::string base = name + ".incomplete-" + utc_stamp_now();
    for (int attempt = 1; attempt < 100; ++attempt) {
        const std::string target = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        if (::renameat2(folder, name.c_str(), folder, target.c_str(), RENAME_NOREPLACE) == 0) return target;
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}


}  // namespace

Settled settle_in(int folder, const Record& record, std::int64_t found_ended) {
    Settled settled;
    const std::string& temporary = record.temporary;
    auto left = entry(folder, temporary);
    if (!left) {
        if (left.error() != ENOENT) settled.left(record, temporary, "it could not be looked at: " + io_error_text(left.error()));
        // Nothing of the run is there: a write's ExifTool that survived Tamrel finished (or undid)
        // its photo itself, and a write caught between its renames always leaves its new copy.
        return settled;
    }
    if (auto why = not_left_by_run(record, *left, found_ended)) {
        settled.left(record, temporary, *why);
        return settled;
    }
    const auto remove = [&] {
        if (::unlinkat(folder, temporary.c_str(), 0) != 0 && errno != ENOENT)
            settled.left(record, temporary, "it could not be removed: " + io_error_text(errno));
    };
    if (record.kind == InFlightKind::Restore) {
        remove();  // the photo itself is replaced in one rename, or not at all
        return settled;
    }

    // The photo as the cut-short ExifTool step found it.
    const Identity photo = record.notes.back().photo.value_or(record.photo);
    const std::string original = record.name + "_original";
    auto named = entry(folder, record.name);
    auto backup = entry(folder, original);
    if (named && named->identity.is(photo)) {
        remove();  // stopped while it wrote the new copy: the photo is as it was
        return settled;
    }
    const bool between_renames = !named && named.error() == ENOENT && backup && S_ISREG(backup->mode) &&
                                 backup->identity.is(photo);
    if (!between_renames) {
        // The photo was moved, deleted or replaced after the run ended: the new copy is not to
        // come back in its place.
        if (!named && named.error() != ENOENT) {
            settled.left(record, temporary, "the photo's name could not be looked at: " + io_error_text(named.error()));
            return settled;
        }
        remove();
        return settled;
    }
    if (whole_of_same_kind(folder, temporary, original)) {
        if (::renameat2(folder, temporary.c_str(), folder, record.name.c_str(), RENAME_NOREPLACE) != 0) {
            settled.left(record, temporary, "it could not take the photo's place: " + io_error_text(errno));
            return settled;
        }
        (void)flush_folder(folder);
        settled.lines.push_back("the new copy " + quoted_shown(record, temporary) +
                                " of an unfinished write was complete and took the photo's place");
        return settled;
    }
    // The new copy was cut short: the photo comes back from its backup, which is this very photo
    // (it had none before this write), and the copy stays for the user to look at.
    if (::renameat2(folder, original.c_str(), folder, record.name.c_str(), RENAME_NOREPLACE) != 0) {
        settled.left(record, temporary, "the photo could not be brought back from \"" + original + "\": " + io_error_text(errno));
        return settled;
    }
    auto aside = move_aside(folder, temporary);
    (void)flush_folder(folder);
    if (!aside) {
        settled.left(record, temporary, "the photo was brought back from \"" + original +
                                            "\", but its incomplete new copy could not be moved aside");
        return settled;
    }
    std::string line = quoted_shown(record, record.name);
    line += " was brought back from \"" + original + "\": the new copy of its unfinished write was incomplete and is kept as " +
            quoted_shown(record, *aside);
    settled.lines.push_back(std::move(line));
    return settled;
}


}  // namespace tamrel::writing::in_flight
