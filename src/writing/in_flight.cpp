#include "writing/in_flight.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/below_root.hpp"
#include "platform/temp_file.hpp"
#include "platform/text.hpp"
#include "writing/run_end.hpp"

namespace tamrel::writing {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeader = "tamrel-in-flight 1";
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

struct Record {
    InFlightKind kind = InFlightKind::Write;
    fs::path root;
    fs::path below;
    dev_t device = 0;
    ino_t inode = 0;
    std::string name;
    std::string temporary;
};

std::string record_text(const Record& record) {
    std::string text;
    for (std::string_view field :
         {kHeader, record.kind == InFlightKind::Write ? kWriteWord : kRestoreWord, std::string_view(record.root.native()),
          std::string_view(record.below.native())}) {
        text += field;
        text += '\0';
    }
    for (const std::string& field : {std::to_string(record.device), std::to_string(record.inode), record.name,
                                     record.temporary}) {
        text += field;
        text += '\0';
    }
    return text;
}

std::optional<Record> parse_record(std::string_view text) {
    std::vector<std::string_view> fields;
    while (!text.empty()) {
        const auto end = text.find('\0');
        if (end == std::string_view::npos) return std::nullopt;
        fields.push_back(text.substr(0, end));
        text.remove_prefix(end + 1);
    }
    if (fields.size() != 8 || fields[0] != kHeader) return std::nullopt;
    Record record;
    if (fields[1] == kWriteWord) {
        record.kind = InFlightKind::Write;
    } else if (fields[1] == kRestoreWord) {
        record.kind = InFlightKind::Restore;
    } else {
        return std::nullopt;
    }
    record.root = fs::path(std::string(fields[2]));
    record.below = fs::path(std::string(fields[3]));
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    if (std::from_chars(fields[4].data(), fields[4].data() + fields[4].size(), device).ec != std::errc() ||
        std::from_chars(fields[5].data(), fields[5].data() + fields[5].size(), inode).ec != std::errc())
        return std::nullopt;
    record.device = static_cast<dev_t>(device);
    record.inode = static_cast<ino_t>(inode);
    record.name = std::string(fields[6]);
    record.temporary = std::string(fields[7]);
    // Plain names in the folder, nothing that could lead elsewhere.
    for (const std::string& name : {record.name, record.temporary}) {
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) return std::nullopt;
    }
    return record;
}

enum class Resolved { Done, Kept };

// What the record's work left in its folder, held open, removed (see recover_in_flight).
Resolved clean_in(int folder, const Record& record) {
    auto left = below_root::entry_facts(folder, record.temporary);
    if (!left) return left.error() == ENOENT ? Resolved::Done : Resolved::Kept;
    if (!S_ISREG(left->st_mode)) return Resolved::Done;
    if (record.kind == InFlightKind::Write) {
        auto photo = below_root::entry_facts(folder, record.name);
        if (!photo && photo.error() == ENOENT) {
            // ExifTool had made the photo's backup and not yet put the new copy in its place: the
            // new copy, complete by then, is the photo now.
            if (::renameat2(folder, record.temporary.c_str(), folder, record.name.c_str(), RENAME_NOREPLACE) == 0)
                return Resolved::Done;
            return Resolved::Kept;
        }
        if (!photo) return Resolved::Kept;
    }
    if (::unlinkat(folder, record.temporary.c_str(), 0) != 0 && errno != ENOENT) return Resolved::Kept;
    return Resolved::Done;
}

// The record's folder found again below its library, without following a link, and cleaned.
Resolved resolve(const Record& record) {
    auto root = below_root::open_root(record.root);
    if (!root) return Resolved::Kept;  // the library is not there now (a drive unplugged, say)
    auto folder = below_root::open_folder(root->get(), record.below);
    if (!folder) {
        // Gone, or a link now: not the folder of the record any more. Anything else (no right to
        // pass, a drive error) may pass later.
        const int error = folder.error();
        return error == ENOENT || error == ENOTDIR || error == ELOOP || error == EINVAL ? Resolved::Done
                                                                                         : Resolved::Kept;
    }
    struct stat held {};
    if (::fstat(folder->get(), &held) != 0) return Resolved::Kept;
    if (held.st_dev != record.device || held.st_ino != record.inode) return Resolved::Done;
    return clean_in(folder->get(), record);
}

// Resolves the record in the locked file `fd`; answers whether it is done with. With `folder`
// (held open, its device and inode in `held`), a record of that very folder is cleaned there.
bool resolve_left(int fd, int folder = -1, const struct stat* held = nullptr) {
    auto content = read_all(fd);
    if (!content) return false;
    if (content->empty()) return true;
    auto record = parse_record(*content);
    if (!record) return true;  // not a record Tamrel can act on
    if (folder >= 0 && held) {
        if (record->device != held->st_dev || record->inode != held->st_ino) return true;
        return clean_in(folder, *record) == Resolved::Done;
    }
    return resolve(*record) == Resolved::Done;
}

AppError record_error(std::string_view context, const fs::path& path, int error) {
    return AppError::from_io(std::string(context), path, error);
}

}  // namespace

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

Result<PhotoInFlight> PhotoInFlight::take(const CheckedPhotoFile& photo, std::chrono::milliseconds patience) {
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
    const fs::path path = *folder / (hex(static_cast<std::uint64_t>(held.st_dev)) + "-" +
                                     hex(static_cast<std::uint64_t>(held.st_ino)) + "-" + hex(name_hash(photo.name())));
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
            if (!resolve_left(fd.get(), photo.folder(), &held))
                return fail(AppError::io("\"" + lossy_path(photo.path()) +
                                             "\" has a write or restore left unfinished by an earlier run; it could "
                                             "not be cleaned up yet",
                                         photo.path()));
            if (::ftruncate(fd.get(), 0) != 0)
                return fail(record_error("Could not keep a record of the write in", path, errno));
        }
        return PhotoInFlight(&photo, path, std::move(fd));
    }
}

Result<void> PhotoInFlight::record(InFlightKind kind, std::string_view temporary) {
    if (!fd_) return {};
    struct stat held {};
    if (::fstat(photo_->folder(), &held) != 0) return fail(record_error("Could not open the photo", photo_->path(), errno));
    const std::string text = record_text(Record{kind, photo_->library_root(), photo_->folder_below(), held.st_dev,
                                                held.st_ino, photo_->name(), std::string(temporary)});
    const auto failed = [&](int error) { return fail(record_error("Could not keep a record of the write in", path_, error)); };
    if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) return failed(errno);
    if (auto written = write_all(fd_.get(), text); !written) return failed(written.error());
    if (::fdatasync(fd_.get()) != 0) return failed(errno);
    if (auto flushed = flush_folder(path_.parent_path()); !flushed) return failed(flushed.error().error_number);
    return {};
}

PhotoInFlight::~PhotoInFlight() {
    if (!fd_) return;
    // Removed while still locked, so that no one takes over a record that is being removed.
    (void)::unlink(path_.c_str());
    fd_.reset();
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
        struct stat named {};
        if (::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_ino != facts.st_ino) continue;
        if (resolve_left(fd.get())) (void)::unlinkat(dir.get(), name.c_str(), 0);
    }
}

}  // namespace tamrel::writing
