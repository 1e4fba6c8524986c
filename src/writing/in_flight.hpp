// Records of the photo writes and restores in flight, kept in the data folder, so that what an
// abruptly ended run (kill -9, power loss) left beside a photo is found and settled at the next
// start. A record is also the photo's lock among Tamrel's processes (windows may share one data
// folder): one photo is written or restored by one of them at a time, and what one finds beside
// a photo while it holds the lock is never another one's work in progress.
//
// A start never deletes a file that may be the only copy of a photo, and acts only on files it can
// show the ended run left: the temporary file the work made is noted in the record as it appears
// (its inode and birth time), and it is touched only while it is still that file, no running
// program has it open, the run's ExifTool is gone and it has not changed since the run last marked
// its record. The photo's own identity is recorded too, so that a photo caught between ExifTool's
// two renames (its inode under "<name>_original") is told apart from one the user moved or
// deleted. What may yet change (a program still at work) stays, with its record, for a later
// start; what never will is left for good, and the user is told what may be removed and when.
//
// Where each part lives: the lock and the record's life (in_flight.cpp), the record's format
// (in_flight_record), how files and folders are told apart (in_flight_identity), the rules of what
// is settled and what is left (in_flight_settling), the thread that notes the temporary file
// (in_flight_watch.cpp) and the start's recovery (in_flight_recovery.cpp).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalogue/photo_file.hpp"
#include "platform/error.hpp"
#include "platform/process.hpp"

namespace tamrel::writing {

// The folder "in-flight" of the data folder, where records are kept; set once at start. Until it
// is set (or after an empty path), writes and restores keep no record and take no lock.
void use_in_flight_folder(std::filesystem::path folder);
std::optional<std::filesystem::path> in_flight_folder();

enum class InFlightKind { Write, Restore };

// While one lives, this thread's waits for a photo end as soon as `cancelled` answers true (it is
// asked every few milliseconds), as they end when the run is ending: the wait for another
// process's hold on the photo and for the ExifTool of an ended run still at work on it (the photo
// is then not begun: `take` fails and `not_begun` says so), and the wait for an ExifTool this run
// stopped to be gone (left to its own thread at once). Each may last minutes; a cancelled job
// stops within moments instead, with nothing left beside the photo.
class PhotoWaitsEndOnCancel {
public:
    explicit PhotoWaitsEndOnCancel(std::function<bool()> cancelled);
    ~PhotoWaitsEndOnCancel();
    PhotoWaitsEndOnCancel(const PhotoWaitsEndOnCancel&) = delete;
    PhotoWaitsEndOnCancel& operator=(const PhotoWaitsEndOnCancel&) = delete;

    // Whether a photo was not begun, while this lived, because a wait for it ended on a cancel or
    // at the run's end: it was not touched, and is no failure.
    bool not_begun() const { return not_begun_; }

private:
    friend class PhotoInFlight;
    // The innermost one of this thread, or none.
    static PhotoWaitsEndOnCancel* here();
    std::function<bool()> cancelled_;
    PhotoWaitsEndOnCancel* previous_;
    bool not_begun_ = false;
};

// One photo's lock, held from before anything is made beside the photo until its work is done;
// with `record`, what that work may leave there. Dropping it removes the record, unless what the
// work left could not be settled (see settle_after_stop).
class PhotoInFlight {
public:
    // Takes the photo's lock, waiting (at most `patience`, and not once the run is ending or a
    // cancel ends it, see PhotoWaitsEndOnCancel) while another process holds it. A record that a
    // run which ended abruptly left for this photo is resolved first. Without a records folder it
    // holds nothing.
    static Result<PhotoInFlight> take(const CheckedPhotoFile& photo,
                                      std::chrono::milliseconds patience = std::chrono::minutes(5));

    // The photo's lock taken now, without waiting, for work that begins later; nothing while it
    // is held elsewhere or a record an abruptly ended run left for the photo is there (`take`
    // settles that, and may wait).
    static std::optional<PhotoInFlight> take_ahead(const CheckedPhotoFile& photo);

    // A photo's work with neither record nor lock (no records folder is set up): what `record`
    // and the notes say is kept in memory only.
    static PhotoInFlight unrecorded(const CheckedPhotoFile& photo);

    // Writes the record, flushed to disk: the photo's folder (its library, its path below it and
    // what identifies it), the photo's name and identity, the temporary `name` in that folder the
    // work may leave and, for a write, the process group of the ExifTool that does it. Without a
    // records folder it is only kept in memory. A record that is on disk as it would be written
    // (written ahead) is left as it is.
    Result<void> record(InFlightKind kind, std::string_view temporary, pid_t worker_group = 0);

    // Notes that the recorded temporary file is now there: its identity and the photo's
    // as the step that made it began (absent when there was none). Written to the record without a
    // flush: after a power loss a file whose note did not reach the disk is left as unknown.
    void note_made(ino_t temporary, std::int64_t temporary_born, std::optional<std::pair<ino_t, std::int64_t>> photo);
    // The restore's own temporary file, just made: noted and flushed.
    Result<void> note_temporary_now();

    // Marks the record file as touched now (its modification time, not flushed): the last sign of
    // this run, from which a later start tells a change the run made to its temporary file from one
    // made after the run had ended.
    void mark_alive();

    // After this run stopped the ExifTool of the work (its deadline passed): waits for its process
    // group to end, then settles what it left as the next start would, saying on standard error
    // what it did and what it left as it is, and why. `settled` says whether all is settled;
    // otherwise the record is kept for a later start. A group not gone within a moment (a process
    // stuck in the kernel), or not gone when a cancel ends the wait, is waited for on a thread of
    // its own, which holds the photo's lock and settles it once that ExifTool ends (see
    // writing/stopped_exiftool.hpp); `waiting` then says where the photo is meanwhile.
    struct AfterStop {
        bool settled = true;
        std::optional<std::string> waiting;
    };
    AfterStop settle_after_stop();
    // Whether the photo was away from its name (only under its backup's) when its stopped
    // ExifTool was left to a thread of its own: it was not changed, only not yet put back.
    bool photo_away() const;

    const CheckedPhotoFile& photo() const { return *photo_; }

    PhotoInFlight(PhotoInFlight&&) noexcept;
    PhotoInFlight& operator=(PhotoInFlight&&) = delete;
    PhotoInFlight(const PhotoInFlight&) = delete;
    PhotoInFlight& operator=(const PhotoInFlight&) = delete;
    ~PhotoInFlight();

    struct State;

private:
    PhotoInFlight(const CheckedPhotoFile* photo, std::filesystem::path path, UniqueFd fd);
    static Result<std::optional<PhotoInFlight>> take_or_not(const CheckedPhotoFile& photo,
                                                            std::chrono::milliseconds patience, bool settle_left);
    const CheckedPhotoFile* photo_;
    std::filesystem::path path_;
    UniqueFd fd_;  // the record file, locked; none without a records folder
    std::unique_ptr<State> state_;
};

// While it lives, notes the record's temporary file in the record as soon as it appears in the
// photo's folder: the ExifTool step it is made around may be cut short at any moment, and only a
// file noted so is ever taken for this run's own. One thread of the process watches for every
// watch; dropping a watch handles what that thread has not yet read, and never waits for it. A
// file that was not there as the step began and is there as it ends is noted then too, so that a
// step cut short by this run (its deadline) is settled even where no watch could be added.
class TemporaryWatch {
public:
    explicit TemporaryWatch(PhotoInFlight& in_flight);
    ~TemporaryWatch();
    TemporaryWatch(const TemporaryWatch&) = delete;
    TemporaryWatch& operator=(const TemporaryWatch&) = delete;

    // Notes the temporary file when `name` is its name (called with the watching lock held).
    void look(std::string_view name);
    // Marks the record while the step runs, once a second (called with the watching lock held).
    void beat() { in_flight_.mark_alive(); }

private:
    PhotoInFlight& in_flight_;
    std::optional<std::pair<ino_t, std::int64_t>> photo_;
    std::string temporary_;
    int watch_ = -1;
    bool absent_at_start_ = false;                                // no file of the temporary's name as the step began
    std::optional<std::pair<ino_t, std::int64_t>> noted_;          // the file last noted
};

// Tests turn the folder watches off (and on again), as a system with no inotify watch left has
// them: a temporary file is then noted as the step ends, where it was not there as it began.
void use_folder_watches(bool on);

// What was flushed to make a record durable: its content, or its folder (which holds its name).
enum class RecordFlush { Content, Folder };
// Tests watch the flushes of records: `watch` is called (from the thread that flushed) after each
// one, with the record file's path. An empty function stops watching.
void watch_record_flushes(std::function<void(const std::filesystem::path& record, RecordFlush flushed)> watch);

// Settles every record whose process is gone, in the photo's folder found again below its library
// without following a link and only while it is provably the same folder (a reboot may renumber
// its device), by the rules of in_flight_settling: a temporary file that the run provably left is
// removed while the photo is in its place; a write caught between ExifTool's renames puts its new
// copy in the photo's place when it reads as a whole photo of the photo's type, and otherwise
// brings the photo back from its "_original" and keeps the copy aside; a new copy that may be the
// photo's last is never removed. A record whose folder cannot be reached or shown to be the same,
// or whose files a running program may still change, is kept for a later start; every line on
// standard error says what was done or left, and why. Never fails.
void recover_in_flight();

}  // namespace tamrel::writing
