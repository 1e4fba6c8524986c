// Writing a checked edit into one photo file through ExifTool, and what came of it: written (with
// ExifTool's backup and warnings), unchanged, or failed with a short reason for the user.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/error.hpp"
#include "exiftool/exiftool.hpp"
#include "catalogue/index.hpp"
#include "exiftool/metadata.hpp"
#include "writing/metadata_edit.hpp"
#include "catalogue/photo_file.hpp"
#include "writing/in_flight.hpp"

namespace tamrel {

// The user-facing reason of a failed photo. The first five follow the error kinds of the same
// number; NoBackup comes only from restores; BackupPlaceTaken refuses a write before it begins.
enum class Lead { FileGone, NotAllowed, DiskFull, CouldNotWrite, ReadOrWriteFailed, NoBackup, BackupPlaceTaken };

// "File was moved or deleted." etc.; a lead's JSON form is this text.
std::string_view lead_text(Lead lead);

// The lead of an error kind; invalidInput and internal have none (they stop the job).
std::optional<Lead> lead_of_kind(ErrorKind kind);

struct WriteResult {
    struct Written {
        std::string backup;
        std::vector<std::string> warnings;
        friend bool operator==(const Written&, const Written&) = default;
    };
    struct Unchanged {
        std::vector<std::string> warnings;
        friend bool operator==(const Unchanged&, const Unchanged&) = default;
    };
    struct Failed {
        Lead lead = Lead::CouldNotWrite;
        std::string detail;
        // The photo was changed all the same (by the step before a main write that failed), so
        // its reading must be taken again.
        bool photo_changed = false;
        friend bool operator==(const Failed&, const Failed&) = default;
    };

    std::variant<Written, Unchanged, Failed> outcome;

    static WriteResult written(std::string backup, std::vector<std::string> warnings) {
        return {Written{std::move(backup), std::move(warnings)}};
    }
    static WriteResult unchanged(std::vector<std::string> warnings) { return {Unchanged{std::move(warnings)}}; }
    static WriteResult failed(Lead lead, std::string detail) { return {Failed{lead, std::move(detail)}}; }

    friend bool operator==(const WriteResult&, const WriteResult&) = default;
};

namespace writing {

// A reading the index holds for a photo, with the size and modification time of the file it was
// read from.
struct KnownReading {
    FileFacts facts;
    PhotoReading reading;
};

// The probe file's name in the photo's folder: ".tamrel-write-check-" and the process id.
std::string probe_name();

// An error with a lead becomes a failed outcome carrying its message (the path is dropped); an
// error without one stays an error.
Result<WriteResult> fold_error(AppError error);

// ExifTool's answer to one write exchange, with the photo's backup path. A backup counts only as
// a regular file, not through a link.
Result<WriteResult> interpret_write(const CommandOutput& output, const std::filesystem::path& backup);

// A fresh reading of a checked photo, made through its held folder and told with its own path.
Result<Answered> read_checked(ExifTool& exiftool, const CheckedPhotoFile& photo);

// The whole write of one photo on a running ExifTool: the photo's current reading, the folder
// probe, the checks of the names beside the photo, the keyword copy when needed and the main
// write, all through the photo's held folder. The current reading is `known` when given and the
// file still has the size and modification time it was read at; otherwise a fresh read.
// With `in_flight`, the photo's record is written once the names beside the photo were found free,
// before ExifTool may make anything there.
Result<WriteResult> write_changes(ExifTool& exiftool, const CheckedPhotoFile& photo,
                                  std::span<const PathChange> changes, const KnownReading* known = nullptr,
                                  PhotoInFlight* in_flight = nullptr);

// `write_changes` inside one hold of the ExifTool lock, with the photo's lock among Tamrel's
// processes taken first and its record kept while ExifTool works on it.
Result<WriteResult> write_photo_file(SharedExifTool& exiftool, const CheckedPhotoFile& photo,
                                     std::span<const PathChange> changes, const KnownReading* known = nullptr);
// The same with the photo's lock already held in `in_flight`, which the caller drops when it likes.
Result<WriteResult> write_photo_file(SharedExifTool& exiftool, const CheckedPhotoFile& photo,
                                     std::span<const PathChange> changes, const KnownReading* known,
                                     PhotoInFlight& in_flight);

// The photo's lock, taken without waiting, and its write's record, written and flushed when the
// names ExifTool writes beside the photo are free now, naming the ExifTool of `worker_group`
// (the one running now): work a job does for its next photo while the photo before is written,
// so that the write finds its record on disk already. The write records again all the same, and
// writes and flushes the record anew when anything in it is no longer so (the photo or its folder
// changed, another ExifTool runs). Nothing when the lock is held elsewhere or an ended run's record
// waits to be settled; the write then takes the lock as usual.
std::optional<PhotoInFlight> record_write_ahead(const CheckedPhotoFile& photo, pid_t worker_group);

}  // namespace writing

}  // namespace tamrel
