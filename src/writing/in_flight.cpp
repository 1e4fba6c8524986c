#include "writing/in_flight.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/below_root.hpp"
#include "platform/live_processes.hpp"
#include "platform/temp_file.hpp"
#include "platform/text.hpp"
#include "scanning/image.hpp"
#include "writing/run_end.hpp"

namespace tamrel::writing {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeader = "tamrel-in-flight 2";
constexpr std::string_view kWriteWord = "write";
constexpr std::string_view kRestoreWord = "restore";

struct Folder {
    std::mutex lock;
    std::optional<fs::path> path;
};

Folder& records() {
    static Folder* const shared = new Folder();
    return *shared;
}

struct FlushWatch {
    std::mutex lock;
    std::function<void(const fs::path&, RecordFlush)> watch;
};

FlushWatch& flush_watch() {
    static FlushWatch* const shared = new FlushWatch();
    return *shared;
}

void flushed(const fs::path& record, RecordFlush what) {
    FlushWatch& watching = flush_watch();
    std::lock_guard lock(watching.lock);
    if (watching.watch) watching.watch(record, what);
}

std::string hex(std::uint64_t value) {
    char text[17];
    const auto [end, error] = std::to_chars(text, text + sizeof text, value, 16);
    (void)error;
    return std::string(text, end);
}

// FNV-1a: names that collide only share a lock.
std::uint64_t name_hash(std::string_view name) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (unsigned char c : name) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return hash;
}

std::int64_t now_ns() {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return std::int64_t(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

// A file within its file system: its inode and its birth time in nanoseconds (0 where the file
// system keeps none). The birth time tells a file from a later one that got the same inode.
struct Identity {
    std::uint64_t inode = 0;
    std::int64_t born = 0;
    bool is(const Identity& other) const {
        return inode == other.inode && (born == 0 || other.born == 0 || born == other.born);
    }
};

struct Entry {
    mode_t mode = 0;
    dev_t device = 0;
    Identity identity;
    std::int64_t changed = 0;  // the inode's last change, in nanoseconds
};

std::int64_t ns_of(const struct statx_timestamp& time) { return std::int64_t(time.tv_sec) * 1'000'000'000 + time.tv_nsec; }

// The entry `name` in the open folder, not following a link (the folder itself for an empty
// name); the error number otherwise.
std::expected<Entry, int> entry(int folder, const std::string& name) {
    struct statx facts {};
    const int flags = AT_SYMLINK_NOFOLLOW | (name.empty() ? AT_EMPTY_PATH : 0);
    if (::statx(folder, name.c_str(), flags, STATX_BASIC_STATS | STATX_BTIME, &facts) != 0)
        return std::unexpected(errno);
    Entry found;
    found.mode = facts.stx_mode;
    found.device = makedev(facts.stx_dev_major, facts.stx_dev_minor);
    found.identity.inode = facts.stx_ino;
    if (facts.stx_mask & STATX_BTIME) found.identity.born = ns_of(facts.stx_btime);
    found.changed = ns_of(facts.stx_ctime);
    return found;
}

// How the photo's folder is told again later: its device and inode (good within one boot), the
// file system it is on (its type and id, which for most disk file systems come from the volume
// itself and survive a reboot), and the inodes of the folders from the library down to it.
struct FolderIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t born = 0;
    std::string file_system;
    std::vector<std::uint64_t> chain;
};

std::string file_system_of(int fd) {
    struct statfs facts {};
    if (::fstatfs(fd, &facts) != 0) return {};
    int id[2];
    static_assert(sizeof id == sizeof facts.f_fsid);
    std::memcpy(id, &facts.f_fsid, sizeof id);
    return hex(static_cast<std::uint64_t>(facts.f_type)) + ":" + hex(static_cast<std::uint32_t>(id[0])) + ":" +
           hex(static_cast<std::uint32_t>(id[1]));
}

// The open folder's identity, without the chain of the folders above it.
FolderIdentity identity_of(int fd) {
    FolderIdentity identity;
    if (auto facts = entry(fd, "")) {
        identity.device = facts->device;
        identity.inode = facts->identity.inode;
        identity.born = facts->identity.born;
    }
    identity.file_system = file_system_of(fd);
    return identity;
}

// The folder `below` the library `root`, walked one folder at a time without following a link.
struct Walked {
    UniqueFd folder;
    FolderIdentity identity;
};

std::expected<Walked, int> walk(const fs::path& root, const fs::path& below) {
    auto current = below_root::open_root(root);
    if (!current) return std::unexpected(current.error());
    Walked walked;
    struct stat facts {};
    if (::fstat(current->get(), &facts) != 0) return std::unexpected(errno);
    walked.identity.chain.push_back(facts.st_ino);
    for (const fs::path& component : below) {
        auto next = below_root::open_folder(current->get(), component);
        if (!next) return std::unexpected(next.error());
        if (::fstat(next->get(), &facts) != 0) return std::unexpected(errno);
        walked.identity.chain.push_back(facts.st_ino);
        current = std::move(next);
    }
    auto chain = std::move(walked.identity.chain);
    walked.identity = identity_of(current->get());
    walked.identity.chain = std::move(chain);
    walked.folder = std::move(*current);
    return walked;
}

struct Note {
    Identity temporary;
    std::optional<Identity> photo;
};

struct Record {
    InFlightKind kind = InFlightKind::Write;
    fs::path root;
    fs::path below;
    std::string boot;
    FolderIdentity folder;
    std::string name;
    Identity photo;
    std::string temporary;
    pid_t worker_group = 0;
    std::uint64_t worker_started = 0;
    std::vector<Note> notes;

    fs::path shown(const std::string& entry) const { return root / below / entry; }
};

std::string identity_text(const Identity& identity) {
    return std::to_string(identity.inode) + ":" + std::to_string(identity.born);
}

std::optional<Identity> parse_identity(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    Identity identity;
    const std::string_view inode = text.substr(0, colon);
    const std::string_view born = text.substr(colon + 1);
    if (std::from_chars(inode.data(), inode.data() + inode.size(), identity.inode).ptr != inode.data() + inode.size() ||
        std::from_chars(born.data(), born.data() + born.size(), identity.born).ptr != born.data() + born.size())
        return std::nullopt;
    return identity;
}

std::string note_text(const Note& note) {
    return "note=" + identity_text(note.temporary) + "/" + (note.photo ? identity_text(*note.photo) : "-") +
           std::string(1, '\0');
}

std::string record_text(const Record& record) {
    std::string chain;
    for (std::uint64_t inode : record.folder.chain) {
        if (!chain.empty()) chain += ',';
        chain += std::to_string(inode);
    }
    std::string text(kHeader);
    text += '\0';
    const std::pair<std::string_view, std::string> fields[] = {
        {"kind", std::string(record.kind == InFlightKind::Write ? kWriteWord : kRestoreWord)},
        {"root", record.root.native()},
        {"below", record.below.native()},
        {"boot", record.boot},
        {"device", std::to_string(record.folder.device)},
        {"inode", std::to_string(record.folder.inode)},
        {"folder-born", std::to_string(record.folder.born)},
        {"file-system", record.folder.file_system},
        {"chain", chain},
        {"name", record.name},
        {"photo", identity_text(record.photo)},
        {"temporary", record.temporary},
        {"worker", std::to_string(record.worker_group) + ":" + std::to_string(record.worker_started)},
    };
    for (const auto& [key, value] : fields) {
        text += key;
        text += '=';
        text += value;
        text += '\0';
    }
    for (const Note& note : record.notes) text += note_text(note);
    return text;
}

template <typename Number>
bool number_from(std::string_view text, Number& number) {
    return !text.empty() && std::from_chars(text.data(), text.data() + text.size(), number).ptr == text.data() + text.size();
}

std::optional<Record> parse_record(std::string_view text) {
    const auto first = text.find('\0');
    if (first == std::string_view::npos || text.substr(0, first) != kHeader) return std::nullopt;
    text.remove_prefix(first + 1);
    Record record;
    std::vector<std::string_view> seen;
    while (!text.empty()) {
        const auto end = text.find('\0');
        // A last field cut short (a power loss while a note was added) is not part of the record.
        if (end == std::string_view::npos) break;
        const std::string_view field = text.substr(0, end);
        text.remove_prefix(end + 1);
        const auto equals = field.find('=');
        if (equals == std::string_view::npos) return std::nullopt;
        const std::string_view key = field.substr(0, equals);
        const std::string_view value = field.substr(equals + 1);
        if (key == "note") {
            const auto slash = value.find('/');
            if (slash == std::string_view::npos) return std::nullopt;
            auto temporary = parse_identity(value.substr(0, slash));
            if (!temporary) return std::nullopt;
            Note note{*temporary, std::nullopt};
            if (value.substr(slash + 1) != "-") {
                note.photo = parse_identity(value.substr(slash + 1));
                if (!note.photo) return std::nullopt;
            }
            record.notes.push_back(note);
            continue;
        }
        seen.push_back(key);
        bool good = true;
        if (key == "kind") {
            good = value == kWriteWord || value == kRestoreWord;
            record.kind = value == kWriteWord ? InFlightKind::Write : InFlightKind::Restore;
        } else if (key == "root") {
            record.root = fs::path(std::string(value));
        } else if (key == "below") {
            record.below = fs::path(std::string(value));
        } else if (key == "boot") {
            record.boot = std::string(value);
        } else if (key == "device") {
            good = number_from(value, record.folder.device);
        } else if (key == "inode") {
            good = number_from(value, record.folder.inode);
        } else if (key == "folder-born") {
            good = number_from(value, record.folder.born);
        } else if (key == "file-system") {
            record.folder.file_system = std::string(value);
        } else if (key == "chain") {
            for (std::string_view rest = value; good && !rest.empty();) {
                const auto comma = rest.find(',');
                std::uint64_t inode = 0;
                good = number_from(rest.substr(0, comma), inode);
                record.folder.chain.push_back(inode);
                rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            }
        } else if (key == "name") {
            record.name = std::string(value);
        } else if (key == "photo") {
            auto photo = parse_identity(value);
            good = photo.has_value();
            if (photo) record.photo = *photo;
        } else if (key == "temporary") {
            record.temporary = std::string(value);
        } else if (key == "worker") {
            const auto colon = value.find(':');
            good = colon != std::string_view::npos && number_from(value.substr(0, colon), record.worker_group) &&
                   number_from(value.substr(colon + 1), record.worker_started);
        }
        if (!good) return std::nullopt;
    }
    for (std::string_view key : {"kind", "root", "below", "device", "inode", "name", "photo", "temporary"}) {
        if (std::find(seen.begin(), seen.end(), key) == seen.end()) return std::nullopt;
    }
    // Plain names in the folder, nothing that could lead elsewhere.
    for (const std::string& name : {record.name, record.temporary}) {
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return std::nullopt;
    }
    return record;
}

// Why the folder found now is not the record's folder, or nothing when it provably is. Within one
// boot its device, inode and birth time name one folder wherever it is now; across a reboot, which
// may renumber devices, the folder is the one on the same file system that is reached from the
// library through folders of the same inodes (`now` then holds that chain, walked from the library).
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

// A line on standard error.
void tell(const std::string& line) {
    std::fprintf(stderr, "tamrel: %s\n", line.c_str());
    std::fflush(stderr);
}

// The entry's path as the record's library shows it, between double quotes.
std::string quoted_shown(const Record& record, const std::string& entry) {
    std::string text(1, '"');
    text += lossy_path(record.shown(entry));
    text += '"';
    return text;
}

std::string work_of(const Record& record) {
    return std::string(record.kind == InFlightKind::Write ? "write of " : "restore of ") + quoted_shown(record, record.name);
}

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

// Waits until the record's ExifTool (of this boot) is gone, until `give_up` or, with
// `while_running`, until the run begins to end.
void wait_for_worker(const Record& record, std::chrono::steady_clock::time_point give_up, bool while_running) {
    while (record.worker_group > 0 && record.boot == live::boot_id() &&
           live::group_running(record.worker_group, record.worker_started) &&
           std::chrono::steady_clock::now() < give_up && !(while_running && run_is_ending()))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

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

// Settles the record in its folder, open at `folder` and already shown to be the record's.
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

// The record file's name: the folder's device and inode and the photo's name.
std::string record_name(std::uint64_t device, std::uint64_t inode, const std::string& name) {
    return hex(device) + "-" + hex(inode) + "-" + hex(name_hash(name));
}

AppError record_error(std::string_view context, const fs::path& path, int error) {
    return AppError::from_io(std::string(context), path, error);
}

}  // namespace

struct PhotoInFlight::State {
    std::optional<Record> record;
    bool keep = false;
    std::string durable;          // the record file's text as last flushed, without notes; or none
    bool folder_flushed = false;  // the record file's name is on disk
};

void use_in_flight_folder(fs::path folder) {
    std::lock_guard lock(records().lock);
    if (folder.empty()) {
        records().path.reset();
    } else {
        records().path = std::move(folder);
    }
}

std::optional<fs::path> in_flight_folder() {
    std::lock_guard lock(records().lock);
    return records().path;
}

PhotoInFlight::PhotoInFlight(const CheckedPhotoFile* photo, fs::path path, UniqueFd fd)
    : photo_(photo), path_(std::move(path)), fd_(std::move(fd)), state_(std::make_unique<State>()) {}

PhotoInFlight::PhotoInFlight(PhotoInFlight&&) noexcept = default;

namespace {

// Why the record left in the locked file `fd` for the photo in its held folder could not be
// settled yet, or nothing when it is done with. The ExifTool of the ended run may still be
// finishing the photo (it ends by itself once its photo is done): that is waited for, as for
// another window, until `give_up`.
std::optional<std::string> resolve_left(int fd, const CheckedPhotoFile& photo, const struct stat& held,
                                        std::chrono::steady_clock::time_point give_up) {
    auto content = read_all(fd);
    if (!content) return "its record could not be read: " + io_error_text(content.error());
    if (content->empty()) return std::nullopt;
    auto record = parse_record(*content);
    if (!record) return std::nullopt;  // not a record Tamrel can act on
    wait_for_worker(*record, give_up, true);
    const std::int64_t found_ended = now_ns();
    FolderIdentity now = identity_of(photo.folder());
    if (record->boot != live::boot_id()) {
        auto walked = walk(photo.library_root(), photo.folder_below());
        if (!walked || walked->identity.device != held.st_dev || walked->identity.inode != held.st_ino)
            return "its folder could not be found again";
        now.chain = walked->identity.chain;
    }
    if (auto why = not_the_folder(*record, now)) return *why;
    Settled settled = settle_in(photo.folder(), *record, found_ended);
    for (const std::string& line : settled.lines) tell(line);
    if (settled.done) return std::nullopt;
    std::string why;
    for (const std::string& line : settled.lines) why += (why.empty() ? "" : "; ") + line;
    return why;
}

}  // namespace

void watch_record_flushes(std::function<void(const fs::path& record, RecordFlush flushed)> watch) {
    std::lock_guard lock(flush_watch().lock);
    flush_watch().watch = std::move(watch);
}

Result<PhotoInFlight> PhotoInFlight::take(const CheckedPhotoFile& photo, std::chrono::milliseconds patience) {
    auto taken = take_or_not(photo, patience, true);
    if (!taken) return fail(std::move(taken.error()));
    return std::move(**taken);
}

std::optional<PhotoInFlight> PhotoInFlight::take_ahead(const CheckedPhotoFile& photo) {
    auto taken = take_or_not(photo, std::chrono::milliseconds(0), false);
    if (!taken || !*taken) return std::nullopt;
    return std::move(**taken);
}

Result<std::optional<PhotoInFlight>> PhotoInFlight::take_or_not(const CheckedPhotoFile& photo,
                                                                std::chrono::milliseconds patience, bool settle_left) {
    const auto folder = in_flight_folder();
    if (!folder) return PhotoInFlight(&photo, {}, {});
    if (::mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST) {
        std::error_code error;
        fs::create_directories(*folder, error);  // the data folder itself may not be there yet
        if (error) return fail(record_error("Could not make the folder of write records", *folder, error.value()));
    }
    struct stat held {};
    if (::fstat(photo.folder(), &held) != 0)
        return fail(record_error("Could not open the photo", photo.path(), errno));
    const fs::path path = *folder / record_name(held.st_dev, held.st_ino, photo.name());
    const auto give_up = std::chrono::steady_clock::now() + patience;
    for (;;) {
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) return fail(record_error("Could not keep a record of the write in", *folder, errno));
        if (try_lock(fd.get()) == Locked::HeldElsewhere) {
            fd.reset();
            if (run_is_ending())
                return fail(AppError::io("\"" + lossy_path(photo.path()) + "\" was not begun: Tamrel is ending", photo.path()));
            if (std::chrono::steady_clock::now() >= give_up)
                return fail(AppError::io("\"" + lossy_path(photo.path()) +
                                             "\" is being written or restored by another Tamrel window",
                                         photo.path()));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        // The holder before may have removed the record between this open and the lock: the lock
        // is then on a file no one else will look at.
        struct stat opened {};
        struct stat named {};
        if (::fstat(fd.get(), &opened) != 0 || ::lstat(path.c_str(), &named) != 0 || opened.st_ino != named.st_ino ||
            opened.st_dev != named.st_dev)
            continue;
        if (opened.st_size > 0) {
            // Left by a run that ended in the middle of this photo's work.
            if (!settle_left) return std::nullopt;
            if (auto why = resolve_left(fd.get(), photo, held, give_up))
                return fail(AppError::io("\"" + lossy_path(photo.path()) +
                                             "\" has a write or restore left unfinished by an earlier run; it could "
                                             "not be cleaned up yet: " + *why,
                                         photo.path()));
            if (::ftruncate(fd.get(), 0) != 0)
                return fail(record_error("Could not keep a record of the write in", path, errno));
        }
        return PhotoInFlight(&photo, path, std::move(fd));
    }
}

Result<void> PhotoInFlight::record(InFlightKind kind, std::string_view temporary, pid_t worker_group) {
    struct stat held {};
    if (::fstat(photo_->folder(), &held) != 0) return fail(record_error("Could not open the photo", photo_->path(), errno));
    auto photo = entry(photo_->folder(), photo_->name());
    if (!photo) return fail(record_error("Could not open the photo", photo_->path(), photo.error()));
    Record record{.kind = kind,
                  .root = photo_->library_root(),
                  .below = photo_->folder_below(),
                  .boot = live::boot_id(),
                  .folder = {},
                  .name = photo_->name(),
                  .photo = photo->identity,
                  .temporary = std::string(temporary),
                  .worker_group = worker_group,
                  .worker_started = live::start_ticks(worker_group).value_or(0),
                  .notes = {}};
    // The folder as a later run finds it: walked from the library by its path, and only when that
    // leads to the held folder (a folder swapped meanwhile leaves the chain empty: nothing a
    // later run could match).
    record.folder = identity_of(photo_->folder());
    if (auto walked = walk(photo_->library_root(), photo_->folder_below());
        walked && walked->identity.device == held.st_dev && walked->identity.inode == held.st_ino)
        record.folder.chain = walked->identity.chain;
    state_->record = record;
    if (!fd_) return {};
    const std::string text = record_text(record);
    // Written ahead (while the photo before was written) and still what it says: on disk already.
    // Anything that changed since (the photo, its folder, the ExifTool that will do the work)
    // makes another text, written and flushed anew.
    if (!state_->durable.empty() && text == state_->durable) return {};
    state_->durable.clear();
    const auto failed = [&](int error) { return fail(record_error("Could not keep a record of the write in", path_, error)); };
    if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) return failed(errno);
    if (auto written = write_all(fd_.get(), text); !written) return failed(written.error());
    // Both on disk before the work may make anything beside the photo: the content, and the record
    // file's name in its folder (once for the file; a record written again keeps its name).
    if (::fdatasync(fd_.get()) != 0) return failed(errno);
    flushed(path_, RecordFlush::Content);
    if (!state_->folder_flushed) {
        if (auto done = flush_folder(path_.parent_path()); !done) return failed(done.error().error_number);
        state_->folder_flushed = true;
        flushed(path_, RecordFlush::Folder);
    }
    state_->durable = text;
    return {};
}

void PhotoInFlight::note_made(ino_t temporary, std::int64_t temporary_born,
                              std::optional<std::pair<ino_t, std::int64_t>> photo) {
    if (!state_->record) return;
    Note note{{temporary, temporary_born}, std::nullopt};
    if (photo) note.photo = Identity{photo->first, photo->second};
    state_->record->notes.push_back(note);
    state_->durable.clear();  // the file now says more than the record alone
    if (!fd_) return;
    // Appended in one write: a run killed meanwhile leaves the record with or without it.
    if (::lseek(fd_.get(), 0, SEEK_END) < 0) return;
    (void)write_all(fd_.get(), note_text(note));
}

Result<void> PhotoInFlight::note_temporary_now() {
    if (!state_->record) return {};
    auto made = entry(photo_->folder(), state_->record->temporary);
    if (!made) return fail(record_error("Could not keep a record of the write in", path_, made.error()));
    note_made(static_cast<ino_t>(made->identity.inode), made->identity.born, std::nullopt);
    if (fd_ && ::fdatasync(fd_.get()) != 0) return fail(record_error("Could not keep a record of the write in", path_, errno));
    return {};
}

PhotoInFlight PhotoInFlight::unrecorded(const CheckedPhotoFile& photo) { return PhotoInFlight(&photo, {}, {}); }

bool PhotoInFlight::settle_after_stop() {
    if (!state_->record) return true;
    const Record& record = *state_->record;
    // The group was killed; its last process may take a moment to be gone.
    wait_for_worker(record, std::chrono::steady_clock::now() + std::chrono::seconds(10), false);
    Settled settled = settle_in(photo_->folder(), record, now_ns());
    for (const std::string& line : settled.lines) tell(line);
    if (!settled.done) state_->keep = true;
    return settled.done;
}

PhotoInFlight::~PhotoInFlight() {
    if (!fd_) return;
    // Removed while still locked, so that no one takes over a record that is being removed.
    if (!state_ || !state_->keep) (void)::unlink(path_.c_str());
    fd_.reset();
}

namespace {

// The process's one watch on the folders of the photos in hand: a thread that reads the events of
// one inotify descriptor and hands each to the TemporaryWatch of its folder, under one lock. A
// process made by fork has none of its parent's threads, and so gets a watcher of its own.
class FolderWatcher {
public:
    static FolderWatcher& shared() {
        static std::mutex made_lock;
        static FolderWatcher* made = nullptr;
        static pid_t made_for = 0;
        std::lock_guard lock(made_lock);
        if (!made || made_for != ::getpid()) {
            made = new FolderWatcher();  // lives as long as the process, like its thread
            made_for = ::getpid();
        }
        return *made;
    }

    int add(int folder, TemporaryWatch* watch) {
        std::lock_guard lock(lock_);
        if (!fd_) return -1;
        const std::string path = below_root::descriptor_path(folder);
        const int added = ::inotify_add_watch(fd_.get(), path.c_str(), IN_CREATE | IN_ONLYDIR | IN_MASK_ADD);
        if (added >= 0) watches_.emplace(added, watch);
        return added;
    }

    // Events already queued are handed out first, so a file made just before the end is noted.
    void remove(int added, TemporaryWatch* watch) {
        std::lock_guard lock(lock_);
        read_events();
        const auto [first, last] = watches_.equal_range(added);
        for (auto at = first; at != last; ++at) {
            if (at->second == watch) {
                watches_.erase(at);
                break;
            }
        }
        if (watches_.count(added) == 0) (void)::inotify_rm_watch(fd_.get(), added);
    }

private:
    FolderWatcher() : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        if (fd_) std::thread([this] { run(); }).detach();
    }

    void run() {
        for (;;) {
            struct pollfd wait = {fd_.get(), POLLIN, 0};
            if (::poll(&wait, 1, -1) < 0 && errno != EINTR) return;
            std::lock_guard lock(lock_);
            read_events();
        }
    }

    // With the lock held.
    void read_events() {
        alignas(struct inotify_event) std::array<char, 4096> buffer;
        for (;;) {
            const ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
            if (got <= 0) return;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(buffer.data() + at);
                if (event->len > 0) {
                    const auto [first, last] = watches_.equal_range(event->wd);
                    for (auto watch = first; watch != last; ++watch) watch->second->look(std::string_view(event->name));
                }
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
            }
        }
    }

    std::mutex lock_;
    UniqueFd fd_;
    std::multimap<int, TemporaryWatch*> watches_;
};

}  // namespace

TemporaryWatch::TemporaryWatch(PhotoInFlight& in_flight) : in_flight_(in_flight) {
    const CheckedPhotoFile& photo = in_flight.photo();
    if (auto found = entry(photo.folder(), photo.name())) photo_ = {{found->identity.inode, found->identity.born}};
    temporary_ = photo.name() + "_exiftool_tmp";
    // Unwatched when that fails: a file left unnoted is never taken for the run's own.
    watch_ = FolderWatcher::shared().add(photo.folder(), this);
}

void TemporaryWatch::look(std::string_view name) {
    if (name != temporary_) return;
    auto found = entry(in_flight_.photo().folder(), temporary_);
    if (!found || !S_ISREG(found->mode)) return;
    in_flight_.note_made(static_cast<ino_t>(found->identity.inode), found->identity.born, photo_);
}

TemporaryWatch::~TemporaryWatch() {
    if (watch_ >= 0) FolderWatcher::shared().remove(watch_, this);
}

void recover_in_flight() {
    const auto folder = in_flight_folder();
    if (!folder) return;
    UniqueFd dir(::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return;
    for (const std::string& name : names_in(dir.get())) {
        UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd) continue;
        struct stat facts {};
        if (::fstat(fd.get(), &facts) != 0 || !S_ISREG(facts.st_mode)) continue;
        if (try_lock(fd.get()) != Locked::Yes) continue;  // a running window's photo in hand
        const std::int64_t found_ended = now_ns();
        struct stat named {};
        if (::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_ino != facts.st_ino) continue;
        const auto done = [&] { (void)::unlinkat(dir.get(), name.c_str(), 0); };
        auto content = read_all(fd.get());
        if (!content) continue;
        if (content->empty()) {
            done();
            continue;
        }
        auto record = parse_record(*content);
        if (!record) {
            tell("the write record \"" + lossy_path(*folder / name) +
                 "\" is not one this version of Tamrel reads; it was removed, and nothing beside any photo was touched");
            done();
            continue;
        }
        auto walked = walk(record->root, record->below);
        if (!walked) {
            tell("the unfinished " + work_of(*record) + " is left for a later start: its folder cannot be reached now (" +
                 io_error_text(walked.error()) + ")");
            continue;
        }
        if (auto why = not_the_folder(*record, walked->identity)) {
            tell("the unfinished " + work_of(*record) + " is left for a later start: " + *why);
            continue;
        }
        // A reboot may have given the folder another device number, and so the photo another lock:
        // a window that holds that one is working on the photo now.
        UniqueFd current;
        const std::string current_name = record_name(walked->identity.device, walked->identity.inode, record->name);
        if (current_name != name) {
            current = UniqueFd(::openat(dir.get(), current_name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!current || try_lock(current.get()) != Locked::Yes) continue;
            struct stat lock_facts {};
            // Another run's record of the same photo: settled in its own turn, this one later.
            if (::fstat(current.get(), &lock_facts) != 0 || lock_facts.st_size > 0) continue;
        }
        Settled settled = settle_in(walked->folder.get(), *record, found_ended);
        for (const std::string& line : settled.lines) tell(line);
        if (current) (void)::unlinkat(dir.get(), current_name.c_str(), 0);
        if (settled.done) done();
    }
}

}  // namespace tamrel::writing
