#include "writing/in_flight.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

#include "platform/live_processes.hpp"
#include "platform/temp_file.hpp"
#include "platform/text.hpp"
#include "writing/in_flight_after_stop.hpp"
#include "writing/in_flight_identity.hpp"
#include "writing/in_flight_record.hpp"
#include "writing/in_flight_settling.hpp"
#include "writing/run_end.hpp"

namespace tamrel::writing {

namespace fs = std::filesystem;
using namespace in_flight;

namespace {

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

AppError record_error(std::string_view context, const fs::path& path, int error) {
    return AppError::from_io(std::string(context), path, error);
}

}  // namespace

struct PhotoInFlight::State {
    std::optional<Record> record;
    bool keep = false;
    bool away = false;  // the photo was only under its backup's name when left to wait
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

namespace {
thread_local PhotoWaitsEndOnCancel* waits_here = nullptr;
}  // namespace

PhotoWaitsEndOnCancel::PhotoWaitsEndOnCancel(std::function<bool()> cancelled)
    : cancelled_(std::move(cancelled)), previous_(waits_here) {
    waits_here = this;
}

PhotoWaitsEndOnCancel::~PhotoWaitsEndOnCancel() { waits_here = previous_; }

PhotoWaitsEndOnCancel* PhotoWaitsEndOnCancel::here() { return waits_here; }

PhotoInFlight::PhotoInFlight(const CheckedPhotoFile* photo, fs::path path, UniqueFd fd)
    : photo_(photo), path_(std::move(path)), fd_(std::move(fd)), state_(std::make_unique<State>()) {}

PhotoInFlight::PhotoInFlight(PhotoInFlight&&) noexcept = default;

namespace {

// Why the record left in the locked file `fd` for the photo in its held folder could not be
// settled yet, or nothing when it is done with. The ExifTool of the ended run may still be
// finishing the photo (it ends by itself once its photo is done): that is waited for, as for
// another window, until `give_up` or until `stop` answers true; `stopped` then says so, and nothing
// is settled.
std::optional<std::string> resolve_left(int fd, const CheckedPhotoFile& photo, const struct stat& held,
                                        std::chrono::steady_clock::time_point give_up,
                                        const std::function<bool()>& stop, bool& stopped) {
    auto content = read_all(fd);
    if (!content) return "its record could not be read: " + io_error_text(content.error());
    if (content->empty()) return std::nullopt;
    auto record = parse_record(*content);
    if (!record) return std::nullopt;  // not a record Tamrel can act on
    if (struct stat facts {}; ::fstat(fd, &facts) == 0)
        record->last_sign = std::int64_t(facts.st_mtim.tv_sec) * 1'000'000'000 + facts.st_mtim.tv_nsec;
    wait_for_worker(*record, give_up, stop);
    if (worker_running(*record) && stop()) {
        stopped = true;
        return "the ExifTool of that run is still running";
    }
    const std::int64_t found_ended = now_ns();
    FolderIdentity now = identity_of(photo.folder());
    if (record->boot != live::boot_id()) {
        auto walked = walk(photo.library_root(), photo.folder_below());
        if (!walked || walked->identity.device != held.st_dev || walked->identity.inode != held.st_ino)
            return "its folder could not be found again";
        now.chain = walked->identity.chain;
    }
    if (auto why = not_the_folder(*record, now)) return *why;
    Settled settled = settle_and_tell(photo.folder(), *record, found_ended);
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
    // Its lock is held until a stopped ExifTool ends, which may take long: no use waiting for it.
    if (auto waiting = awaiting_record(path)) return fail(AppError::io(*waiting, photo.path()));
    const auto give_up = std::chrono::steady_clock::now() + patience;
    // The waits below end at once on a cancel (when the thread's job asks for that) or at the
    // run's end: the photo is then not begun, and nothing is left beside it.
    PhotoWaitsEndOnCancel* const waits = PhotoWaitsEndOnCancel::here();
    const auto cancelled = [waits] { return waits && waits->cancelled_(); };
    const auto stop = [&] { return run_is_ending() || cancelled(); };
    const auto not_begun = [&] {
        if (waits) waits->not_begun_ = true;
        return fail(AppError::io("\"" + lossy_path(photo.path()) + "\" was not begun: " +
                                     (run_is_ending() ? "Tamrel is ending" : "the job was cancelled"),
                                 photo.path()));
    };
    for (;;) {
        UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) return fail(record_error("Could not keep a record of the write in", *folder, errno));
        if (try_lock(fd.get()) == Locked::HeldElsewhere) {
            fd.reset();
            if (stop()) return not_begun();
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
            bool stopped = false;
            auto why = resolve_left(fd.get(), photo, held, give_up, stop, stopped);
            if (stopped) return not_begun();
            if (why)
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

void PhotoInFlight::mark_alive() {
    if (fd_) (void)::futimens(fd_.get(), nullptr);
}

PhotoInFlight PhotoInFlight::unrecorded(const CheckedPhotoFile& photo) { return PhotoInFlight(&photo, {}, {}); }

PhotoInFlight::AfterStop PhotoInFlight::settle_after_stop() {
    if (!state_->record) return {};
    const Record& record = *state_->record;
    // The group was killed; its last process may take a moment to be gone. Not past a cancel:
    // the thread below waits as well, and the job is not kept from ending. The run's end does
    // not cut it short (the photo would stay away from its name until the next start).
    PhotoWaitsEndOnCancel* const waits = PhotoWaitsEndOnCancel::here();
    wait_for_worker(record, std::chrono::steady_clock::now() + stopped_exiftool_wait(),
                    [waits] { return waits && waits->cancelled_(); });
    if (record.worker_group > 0 && live::group_running(record.worker_group, record.worker_started)) {
        // Not gone: settling now would only keep everything for a later start, the photo perhaps
        // away from its name for the rest of the run. The lock and the record go to a thread that
        // settles them once that ExifTool ends.
        UniqueFd folder(::fcntl(photo_->folder(), F_DUPFD_CLOEXEC, 0));
        if (folder) {
            Whereabouts where = whereabouts(photo_->folder(), record);
            state_->keep = true;
            state_->away = where.away;
            settle_when_exiftool_ends(std::move(fd_), path_, std::move(folder), record, where.text);
            return {false, std::move(where.text)};
        }
    }
    Settled settled = settle_and_tell(photo_->folder(), record, now_ns());
    if (!settled.done) state_->keep = true;
    return {settled.done, std::nullopt};
}

bool PhotoInFlight::photo_away() const { return state_->away; }

PhotoInFlight::~PhotoInFlight() {
    if (!fd_) return;
    // Removed while still locked, so that no one takes over a record that is being removed.
    if (!state_ || !state_->keep) (void)::unlink(path_.c_str());
    fd_.reset();
}

}  // namespace tamrel::writing
