#include "writing/in_flight_settling.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <thread>

#include "platform/below_root.hpp"
#include "platform/error.hpp"
#include "platform/live_processes.hpp"
#include "platform/temp_file.hpp"
#include "platform/text.hpp"
#include "scanning/image.hpp"
#include "writing/image_end.hpp"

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

bool worker_running(const Record& record) {
    return record.worker_group > 0 && record.boot == live::boot_id() &&
           live::group_running(record.worker_group, record.worker_started);
}

void wait_for_worker(const Record& record, std::chrono::steady_clock::time_point give_up,
                     const std::function<bool()>& stop) {
    // Looked at often at first (a killed ExifTool is gone within moments), then less and less
    // often: one still at work on a large photo may take minutes.
    auto pause = std::chrono::milliseconds(5);
    while (worker_running(record) && std::chrono::steady_clock::now() < give_up && !stop()) {
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(200));
    }
}

namespace {

// Why a file was not taken for what the ended run left, and whether that may pass (the program at
// work on it ends) or lasts (nothing will ever show it to be the run's).
struct Doubt {
    std::string why;
    bool passes = false;
};

// How long after its record's last mark a write's ExifTool may still have changed its temporary
// file: the record is marked once a second while the step runs, and the run's ExifTool may outlive
// the run by moments (a logout ends every process, one after another).
constexpr std::int64_t kOutlivedNs = 5'000'000'000;

// The moment after which a change to the temporary file was not the ended run's: for a write, soon
// after the run last marked its record; otherwise, and for a restore (whose copy Tamrel itself
// makes, with no mark), when the run was found ended.
std::int64_t ended_by(const Record& record, std::int64_t found_ended) {
    if (record.kind == InFlightKind::Write && record.last_sign > 0)
        return std::min(found_ended, record.last_sign + kOutlivedNs);
    return found_ended;
}

// Why the record's temporary file, found as `found`, cannot be shown to be what the ended run
// left there, or nothing when it can: a regular file, the run's ExifTool gone, held open by no
// running program, the file the run noted (a restore's file is the run's by its name alone: the
// name was recorded before the file was made exclusively, and no other program makes such a
// name) and not changed since the run ended.
std::optional<Doubt> not_left_by_run(const Record& record, const Entry& found, std::int64_t found_ended) {
    if (worker_running(record)) return Doubt{"the ExifTool of that run is still running", true};
    if (!S_ISREG(found.mode)) return Doubt{"it is not a regular file", false};
    if (live::open_anywhere(found.device, static_cast<ino_t>(found.identity.inode)))
        return Doubt{"a running program has it open", true};
    if (record.notes.empty() && record.kind == InFlightKind::Write)
        return Doubt{"Tamrel did not see that run make it, so it may be another program's", false};
    if (!record.notes.empty() && !record.notes.back().temporary.is(found.identity))
        return Doubt{"it is not the file that run made", false};
    if (found.changed > ended_by(record, found_ended)) return Doubt{"it changed after that run had ended", false};
    return std::nullopt;
}

std::optional<ImageKind> kind_of(int folder, const std::string& name) {
    auto fd = below_root::open_regular_file(folder, name, O_RDONLY);
    if (!fd) return std::nullopt;
    std::string head(4096, '\0');
    const ssize_t got = ::pread(fd->get(), head.data(), head.size(), 0);
    if (got <= 0) return std::nullopt;
    head.resize(static_cast<std::size_t>(got));
    return sniff_image_kind(head);
}

// The kind of picture a photo's name promises.
std::optional<ImageKind> kind_by_name(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return std::nullopt;
    std::string extension = name.substr(dot + 1);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension == "jpg" || extension == "jpeg" || extension == "jpe") return ImageKind::Jpeg;
    if (extension == "heic" || extension == "heif") return ImageKind::Heif;
    if (extension == "png") return ImageKind::Png;
    if (extension == "tif" || extension == "tiff") return ImageKind::Tiff;
    return std::nullopt;
}

// Whether `copy` in the open folder reads as a whole picture of the kind `kind`: there to its
// kind's true end (a decoder may never need the last bytes of a file) and decoded.
bool whole_of_kind(int folder, const std::string& copy, std::optional<ImageKind> kind) {
    const auto found = kind_of(folder, copy);
    if (!found || found != kind) return false;
    auto fd = below_root::open_regular_file(folder, copy, O_RDONLY);
    if (!fd || !reads_to_its_end(fd->get(), *found)) return false;
    return render_jpeg(below_root::descriptor_path(folder) + "/" + copy, 64, 50).has_value();
}

// Moves `name` aside in the open folder, never over anything: "<name>.<word>-<UTC time>", with
// "-2", "-3"... when that is taken. Answers the new name.
std::optional<std::string> move_aside(int folder, const std::string& name, const std::string& word = "incomplete") {
    const std::string base = name + "." + word + "-" + utc_stamp_now();
    for (int attempt = 1; attempt < 100; ++attempt) {
        const std::string target = attempt == 1 ? base : base + "-" + std::to_string(attempt);
        if (::renameat2(folder, name.c_str(), folder, target.c_str(), RENAME_NOREPLACE) == 0) return target;
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

// Whether another entry of the open folder than `except` is the file `photo` (its birth time
// matching too: without one, a later file may have been given a deleted photo's inode).
bool found_elsewhere(int folder, const Identity& photo, const std::string& except) {
    if (photo.born == 0) return false;
    // The held folder is a path handle, which cannot be listed.
    UniqueFd listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return false;
    for (const std::string& name : names_in(listing.get())) {
        if (name == except) continue;
        auto found = entry(folder, name);
        if (found && S_ISREG(found->mode) && found->identity.born != 0 && found->identity.is(photo)) return true;
    }
    return false;
}

// Brings the photo back under its name from its backup's, where the ended write left it between
// ExifTool's two renames. Answers whether it is back.
bool bring_back(Settled& settled, int folder, const Record& record, const std::string& temporary, const std::string& why) {
    const std::string original = record.name + "_original";
    if (::renameat2(folder, original.c_str(), folder, record.name.c_str(), RENAME_NOREPLACE) != 0) {
        settled.left(record, temporary, "the photo could not be brought back from \"" + original + "\": " + io_error_text(errno));
        return false;
    }
    (void)flush_folder(folder);
    settled.lines.push_back(quoted_shown(record, record.name) + " was brought back from \"" + original + "\", where its unfinished write had left it" + why);
    return true;
}

Settled settle_restore(int folder, const Record& record, const Entry& left, std::int64_t found_ended) {
    Settled settled;
    const std::string& temporary = record.temporary;
    if (auto doubt = not_left_by_run(record, left, found_ended)) {
        if (doubt->passes) {
            settled.left(record, temporary, doubt->why);
        } else {
            settled.left_for_good(record, temporary, doubt->why, true);
        }
        return settled;
    }
    // A copy of the backup, made to take the photo's place in one rename: removed while the backup
    // it was copied from is there, and otherwise kept, as the last copy of that backup it may be.
    auto backup = entry(folder, record.name + "_original");
    if (backup && S_ISREG(backup->mode)) {
        if (::unlinkat(folder, temporary.c_str(), 0) != 0 && errno != ENOENT)
            settled.left(record, temporary, "it could not be removed: " + io_error_text(errno));
        return settled;
    }
    if (auto aside = move_aside(folder, temporary, "restore-copy")) {
        (void)flush_folder(folder);
        settled.lines.push_back("the copy " + quoted_shown(record, temporary) + " of the backup of " +
                                quoted_shown(record, record.name) + " that an unfinished restore made is kept as " +
                                quoted_shown(record, *aside) +
                                ": the backup is no longer there, and this may be its last copy");
    } else {
        settled.left_for_good(record, temporary, "the backup it was copied from is no longer there", false);
    }
    return settled;
}

// A new copy the ended run provably made, while the photo is neither under its name nor under its
// backup's (moved, deleted or replaced after the run ended): unless the photo is still in the
// folder under another name, the copy may be all that is left of it. It takes the photo's place
// when it reads whole and the name is free, and is kept aside otherwise; never removed.
void keep_copy(Settled& settled, int folder, const Record& record, bool name_free) {
    const std::string& temporary = record.temporary;
    if (name_free && whole_of_kind(folder, temporary, kind_by_name(record.name))) {
        if (::renameat2(folder, temporary.c_str(), folder, record.name.c_str(), RENAME_NOREPLACE) == 0) {
            (void)flush_folder(folder);
            settled.lines.push_back("the new copy " + quoted_shown(record, temporary) +
                                    " of an unfinished write was complete and took the photo's place: the photo was "
                                    "no longer there, neither under its name nor as \"" + record.name +
                                    "_original\", and this copy may be its last");
            return;
        }
    }
    if (auto aside = move_aside(folder, temporary)) {
        (void)flush_folder(folder);
        settled.lines.push_back("the new copy " + quoted_shown(record, temporary) + " of an unfinished write is kept as " +
                                quoted_shown(record, *aside) + ": the photo " + quoted_shown(record, record.name) +
                                " is not in its place, and this copy may be its last; look at it before you remove it");
        return;
    }
    settled.left_for_good(record, temporary, "it could not be moved aside: " + io_error_text(errno), false);
}

Settled settle_write(int folder, const Record& record, const std::optional<Entry>& left, std::int64_t found_ended) {
    Settled settled;
    const std::string& temporary = record.temporary;
    const std::string original = record.name + "_original";
    // The photo as the cut-short ExifTool step found it, or as it was recorded.
    const Identity photo = record.notes.empty() ? record.photo : record.notes.back().photo.value_or(record.photo);
    auto named = entry(folder, record.name);
    if (!named && named.error() != ENOENT) {
        settled.left(record, left ? temporary : record.name, "the photo's name could not be looked at: " + io_error_text(named.error()));
        return settled;
    }
    auto backup = entry(folder, original);
    const bool at_name = named && named->identity.is(photo);
    // Caught between ExifTool's renames: the photo only under its backup's name (it had no backup
    // before this write), which is still that very file.
    const bool between_renames = !named && backup && S_ISREG(backup->mode) && backup->identity.is(photo);

    if (!left) {
        // Nothing else of the run is there: a write's ExifTool that survived Tamrel finished (or
        // undid) its photo itself. A photo still only under its backup's name lost its new copy
        // since, and comes back under its own.
        if (between_renames) {
            if (worker_running(record)) {
                settled.left(record, original, "the ExifTool of that run is still running");
            } else {
                (void)bring_back(settled, folder, record, original, "");
            }
        }
        return settled;
    }
    if (auto doubt = not_left_by_run(record, *left, found_ended)) {
        if (doubt->passes) {
            settled.left(record, temporary, doubt->why);
            return settled;
        }
        // The file is not provably the run's and stays; the photo the record names is not left
        // away from its name for it.
        bool in_place = at_name;
        if (between_renames && !bring_back(settled, folder, record, temporary, "")) return settled;
        if (between_renames) in_place = true;
        settled.left_for_good(record, temporary, doubt->why, in_place);
        return settled;
    }
    const auto remove = [&] {
        if (::unlinkat(folder, temporary.c_str(), 0) != 0 && errno != ENOENT)
            settled.left(record, temporary, "it could not be removed: " + io_error_text(errno));
    };
    if (at_name) {
        remove();  // stopped while it wrote the new copy: the photo is as it was
        return settled;
    }
    if (!between_renames) {
        if (found_elsewhere(folder, photo, temporary)) {
            remove();  // the photo was renamed in its folder after the run ended: it is still there
        } else {
            keep_copy(settled, folder, record, !named);
        }
        return settled;
    }
    if (whole_of_kind(folder, temporary, kind_of(folder, original))) {
        if (::renameat2(folder, temporary.c_str(), folder, record.name.c_str(), RENAME_NOREPLACE) != 0) {
            settled.left(record, temporary, "it could not take the photo's place: " + io_error_text(errno));
            return settled;
        }
        (void)flush_folder(folder);
        settled.lines.push_back("the new copy " + quoted_shown(record, temporary) +
                                " of an unfinished write was complete and took the photo's place");
        return settled;
    }
    // The new copy was cut short: the photo comes back from its backup, and the copy stays for the
    // user to look at.
    if (!bring_back(settled, folder, record, temporary, ": the new copy of that write was incomplete")) return settled;
    auto aside = move_aside(folder, temporary);
    (void)flush_folder(folder);
    if (!aside) {
        settled.left_for_good(record, temporary, "the incomplete new copy could not be moved aside", true);
        return settled;
    }
    settled.lines.back() += ", and is kept as " + quoted_shown(record, *aside);
    return settled;
}

}  // namespace

Settled settle_in(int folder, const Record& record, std::int64_t found_ended) {
    auto left = entry(folder, record.temporary);
    if (!left && left.error() != ENOENT) {
        Settled settled;
        settled.left(record, record.temporary, "it could not be looked at: " + io_error_text(left.error()));
        return settled;
    }
    if (record.kind == InFlightKind::Restore) {
        if (!left) return {};
        return settle_restore(folder, record, *left, found_ended);
    }
    return settle_write(folder, record, left ? std::optional<Entry>(*left) : std::nullopt, found_ended);
}

}  // namespace tamrel::writing::in_flight
