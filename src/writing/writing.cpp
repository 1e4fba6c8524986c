#include "writing/writing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>

#include "platform/below_root.hpp"
#include "platform/fatal.hpp"
#include "platform/json_reader.hpp"
#include "exiftool/metadata.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "writing/write_arguments.hpp"
#include "writing/write_outcome.hpp"

namespace tamrel {

namespace fs = std::filesystem;

std::string_view lead_text(Lead lead) {
    switch (lead) {
        case Lead::FileGone: return "File was moved or deleted.";
        case Lead::NotAllowed:
            return "Tamrel is not allowed to change this file. Check the permissions and owner of the file and its "
                   "folder.";
        case Lead::DiskFull: return "Not enough space on disk.";
        case Lead::CouldNotWrite: return "Could not write metadata.";
        case Lead::ReadOrWriteFailed: return "Could not read or write the file.";
        case Lead::NoBackup: return "No backup exists.";
        case Lead::BackupPlaceTaken: return "The backup's name (\"_original\") is taken by something that is not a file.";
    }
    return "Could not write metadata.";
}

std::optional<Lead> lead_of_kind(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::NotFound: return Lead::FileGone;
        case ErrorKind::PermissionDenied: return Lead::NotAllowed;
        case ErrorKind::DiskFull: return Lead::DiskFull;
        case ErrorKind::Exiftool: return Lead::CouldNotWrite;
        case ErrorKind::Io: return Lead::ReadOrWriteFailed;
        case ErrorKind::InvalidInput:
        case ErrorKind::Internal: return std::nullopt;
    }
    return std::nullopt;
}

namespace writing {

namespace {

// The count of the first line that reads "<count><ending>" once trimmed, where the count is a
// decimal number (a leading "+" allowed) that fits 32 bits unsigned.
std::optional<std::uint32_t> count_of(std::string_view output, std::string_view ending) {
    while (!output.empty()) {
        const auto end = output.find('\n');
        std::string_view line = output.substr(0, end);
        output = end == std::string_view::npos ? std::string_view() : output.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim_white_space(line);
        if (!line.ends_with(ending)) continue;
        std::string_view number = line.substr(0, line.size() - ending.size());
        if (number.starts_with('+')) number.remove_prefix(1);
        if (number.empty()) continue;
        std::uint32_t count = 0;
        const auto [at, error] = std::from_chars(number.data(), number.data() + number.size(), count);
        if (error == std::errc() && at == number.data() + number.size()) return count;
    }
    return std::nullopt;
}

// A link there does not count, whatever it leads to: the backup must be the file ExifTool kept.
bool names_regular_file(const fs::path& path) {
    struct stat facts {};
    return ::lstat(path.c_str(), &facts) == 0 && S_ISREG(facts.st_mode);
}

// An error about the access path, told with the photo's own path.
AppError shown_error(const CheckedPhotoFile& photo, AppError error) {
    error.message = photo.shown(std::move(error.message));
    if (error.path) error.path = photo.shown(std::move(*error.path));
    return error;
}

WriteResult shown_result(const CheckedPhotoFile& photo, WriteResult result) {
    std::visit(
        [&](auto& outcome) {
            using Outcome = std::decay_t<decltype(outcome)>;
            if constexpr (std::is_same_v<Outcome, WriteResult::Failed>) {
                outcome.detail = photo.shown(std::move(outcome.detail));
            } else {
                if constexpr (std::is_same_v<Outcome, WriteResult::Written>)
                    outcome.backup = photo.shown(std::move(outcome.backup));
                for (auto& warning : outcome.warnings) warning = photo.shown(std::move(warning));
            }
        },
        result.outcome);
    return result;
}

// Creates and removes the probe file, so that a folder that refuses new files fails here, with
// a clear reason, rather than inside ExifTool.
Result<void> probe_folder(const CheckedPhotoFile& photo) {
    const fs::path folder = photo.path().parent_path();
    const std::string name = probe_name();
    UniqueFd fd(::openat(photo.folder(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) return fail(AppError::from_io("Could not create a file in the photo's folder", folder, errno));
    fd.reset();
    if (::unlinkat(photo.folder(), name.c_str(), 0) != 0)
        return fail(AppError::from_io("Could not remove a check file from", folder / name, errno));
    return {};
}

std::string_view kind_of_entry(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a folder";
    return "not a regular file";
}

// The temporary file ExifTool writes the new copy to, beside the photo.
std::string exiftool_temporary(const CheckedPhotoFile& photo) { return photo.name() + "_exiftool_tmp"; }

// The names ExifTool writes beside the photo must be free for it, or ExifTool would change the
// photo without keeping its untouched copy (it keeps an existing "_original" of any kind) or
// refuse every write for good (a temporary file left by an interrupted write).
Result<std::optional<WriteResult>> check_neighbours(const CheckedPhotoFile& photo) {
    const fs::path backup = photo_file::backup_path_of(photo.path());
    auto facts = below_root::entry_facts(photo.folder(), photo.name() + "_original");
    if (facts && !S_ISREG(facts->st_mode)) {
        return WriteResult::failed(Lead::BackupPlaceTaken, "\"" + lossy_path(backup) + "\" is " +
                                                               std::string(kind_of_entry(facts->st_mode)) +
                                                               "; the photo is left as it is");
    }
    if (!facts && facts.error() != ENOENT)
        return fail(AppError::from_io("Could not look for the backup", backup, facts.error()));

    const fs::path temporary = photo.path().parent_path() / exiftool_temporary(photo);
    auto left = below_root::entry_facts(photo.folder(), temporary.filename().native());
    if (left) {
        return WriteResult::failed(Lead::CouldNotWrite, "\"" + lossy_path(temporary) +
                                                            "\" is left from an interrupted write, and neither Tamrel nor anything "
                                                            "else will remove it. It is not the photo: remove it once no "
                                                            "program is writing this photo, and the photo can be written");
    }
    if (left.error() != ENOENT)
        return fail(AppError::from_io("Could not look for ExifTool's temporary file", temporary, left.error()));
    return std::nullopt;
}

// This photo's copy of the change list: a date from the file's time becomes the photo's own.
std::vector<PathChange> changes_for(const PhotoReading& reading, std::span<const PathChange> changes) {
    std::vector<PathChange> out;
    out.reserve(changes.size());
    for (const auto& change : changes) {
        if (std::holds_alternative<DateFromFileModifiedTime>(change)) {
            const FileModifiedAt& modified = reading.technical.file_modified_at;
            out.emplace_back(DateChange{modified.local.text(), modified.offset.text()});
        } else {
            out.push_back(change);
        }
    }
    return out;
}

// ExifTool works on the photo through the held folder, never through its path; what it says
// about that access path is told with the photo's own. Its temporary file is noted in the photo's
// record as it appears. An ExifTool stopped in the middle (past its deadline) may leave that file,
// and even the photo only under its backup's name between its two renames: what it left is settled
// at once, as the next start would, or its record stays for a later start.
Result<WriteResult> run_exchange(ExifTool& exiftool, std::vector<std::string> arguments, const CheckedPhotoFile& photo,
                                 PhotoInFlight& in_flight) {
    arguments.push_back(photo.access_path());
    Result<CommandOutput> output = fail(AppError::internal("ExifTool was not asked", photo.access_path()));
    {
        TemporaryWatch watch(in_flight);
        output = exiftool.execute(arguments);
    }
    if (!output) {
        AppError error = shown_error(photo, std::move(output.error()));
        if (exiftool.is_stopped()) {
            // Where the photo is while the stopped ExifTool is not gone yet: the report says so.
            if (auto after = in_flight.settle_after_stop(); after.waiting) error.message += "; " + *after.waiting;
        }
        return fail(std::move(error));
    }
    output->stdout = photo.shown(std::move(output->stdout));
    for (auto& line : output->stderr) line = photo.shown(std::move(line));
    auto result = interpret_write(*output, photo.access_path() + "_original");
    if (!result) return fail(shown_error(photo, std::move(result.error())));
    return shown_result(photo, std::move(*result));
}

}  // namespace

std::string probe_name() { return ".tamrel-write-check-" + std::to_string(::getpid()); }

Result<WriteResult> fold_error(AppError error) {
    if (auto lead = lead_of_kind(error.kind)) return WriteResult::failed(*lead, std::move(error.message));
    return fail(std::move(error));
}

Result<WriteResult> interpret_write(const CommandOutput& output, const fs::path& backup) {
    if (output.status != 0) {
        std::string detail;
        if (!output.stderr.empty()) {
            for (std::size_t i = 0; i < output.stderr.size(); ++i) detail += (i ? "\n" : "") + output.stderr[i];
        } else {
            detail = std::string(trim_white_space(output.stdout));
        }
        return WriteResult::failed(Lead::CouldNotWrite, std::move(detail));
    }
    const auto updated = count_of(output.stdout, " image files updated");
    const auto unchanged = count_of(output.stdout, " image files unchanged");
    if (updated == 1u && !unchanged) {
        if (!names_regular_file(backup))
            return fail(AppError::internal("ExifTool reported a write but made no backup", lossy_path(backup)));
        return WriteResult::written(lossy_path(backup), output.stderr);
    }
    if (updated == 0u && unchanged == 1u) return WriteResult::unchanged(output.stderr);
    return fail(AppError::internal("ExifTool answered a write with an unexpected count", tamrel::quoted(output.stdout)));
}

Result<Answered> read_checked(ExifTool& exiftool, const CheckedPhotoFile& photo) {
    // The answer names the access path (SourceFile, System:Directory): it is stored and shown
    // with the photo's own.
    const metadata::ReadAs as{photo.path(), [&photo](std::string text) { return photo.shown(std::move(text)); }};
    auto answered = metadata::read_metadata_as(exiftool, photo.access_path(), as);
    if (!answered) return fail(shown_error(photo, std::move(answered.error())));
    return answered;
}

namespace {

// The reading the arguments are built from. While the file in the held folder keeps the size and
// modification time that the index's reading was taken at, that reading describes it (the rule
// the panel and the scan follow too), and a second full read of every photo would only double
// ExifTool's work; a file that changed since is read afresh.
Result<PhotoReading> current_reading(ExifTool& exiftool, const CheckedPhotoFile& photo, const KnownReading* known) {
    if (known) {
        auto facts = FileFacts::read(photo.access_path());
        if (facts && *facts == known->facts) return known->reading;
    }
    auto answered = read_checked(exiftool, photo);
    if (!answered) return fail(std::move(answered.error()));
    return std::move(answered->reading);
}

}  // namespace

namespace {

// The exchanges of one photo, once its checks have passed.
Result<WriteResult> run_exchanges(ExifTool& exiftool, const CheckedPhotoFile& photo, const PhotoReading& reading,
                                  std::span<const PathChange> own, PhotoInFlight& in_flight) {
    // Keywords kept only in IPTC and IPTC text in another character set are put right in an
    // exchange of their own first; the main write then finds them as it expects.
    std::optional<WriteResult> copied;
    if (auto preparation = preparation_arguments(reading, own)) {
        auto copy = run_exchange(exiftool, std::move(*preparation), photo, in_flight);
        if (!copy) return fail(std::move(copy.error()));
        if (std::holds_alternative<WriteResult::Failed>(copy->outcome)) return *copy;
        copied = std::move(*copy);
    }

    auto main = run_exchange(exiftool, write_arguments(reading, own), photo, in_flight);
    if (!main || !copied) return main;
    auto* copy_written = std::get_if<WriteResult::Written>(&copied->outcome);
    auto* main_unchanged = std::get_if<WriteResult::Unchanged>(&main->outcome);
    if (copy_written && main_unchanged) {
        std::vector<std::string> warnings = copy_written->warnings;
        warnings.insert(warnings.end(), main_unchanged->warnings.begin(), main_unchanged->warnings.end());
        return WriteResult::written(copy_written->backup, std::move(warnings));
    }
    return with_earlier_warnings(std::move(*copied), std::move(*main));
}

// ExifTool puts a new file in the photo's place: a photo that failed is a changed one when its
// name no longer leads to the file that was there before (the step before the main write changed
// it, or ExifTool was stopped after its renames), or to nothing (stopped between them and settled
// so). A photo only under its backup's name while its stopped ExifTool is not gone yet is not
// changed: its failure already says where it is.
Result<WriteResult> told_if_changed(const CheckedPhotoFile& photo, const struct stat& before,
                                    const PhotoInFlight& in_flight, Result<WriteResult> outcome) {
    auto* failed = outcome ? std::get_if<WriteResult::Failed>(&outcome->outcome) : nullptr;
    if (outcome && !failed) return outcome;
    if (in_flight.photo_away()) return outcome;
    auto after = below_root::entry_facts(photo.folder(), photo.name());
    const bool changed = after ? after->st_ino != before.st_ino || after->st_dev != before.st_dev
                               : after.error() == ENOENT;
    if (!changed) return outcome;
    WriteResult::Failed told = failed ? std::move(*failed)
                                      : WriteResult::Failed{lead_of_kind(outcome.error().kind).value_or(Lead::CouldNotWrite),
                                                            std::move(outcome.error().message)};
    told.detail = "The photo was changed, but its write did not complete: " + told.detail;
    told.photo_changed = true;
    return WriteResult{std::move(told)};
}

}  // namespace

Result<WriteResult> write_changes(ExifTool& exiftool, const CheckedPhotoFile& photo,
                                  std::span<const PathChange> changes, const KnownReading* known,
                                  PhotoInFlight* in_flight) {
    auto current = current_reading(exiftool, photo, known);
    if (!current) return fail(std::move(current.error()));
    const PhotoReading& reading = *current;
    const std::vector<PathChange> own = changes_for(reading, changes);

    const fs::path& path = photo.path();
    const fs::path folder = path.parent_path();
    if (folder.empty() || !path.has_relative_path())
        return fail(AppError::invalid_input("Photo path has no folder: " + quoted_path(path)));
    if (auto probed = probe_folder(photo); !probed) return fail(std::move(probed.error()));
    // ExifTool replaces the file by a new one, which a writable folder allows even for a photo
    // the user may not write; such a photo is left alone rather than changed behind its mode.
    if (::faccessat(photo.folder(), photo.name().c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
        return fail(AppError::from_io("Could not open the photo for writing", path, errno));

    if (!is_valid_utf8(path.native()))
        return fail(AppError::invalid_input("Photo path is not UTF-8: " + quoted_path(path)));
    auto neighbours = check_neighbours(photo);
    if (!neighbours) return fail(std::move(neighbours.error()));
    if (*neighbours) return **neighbours;
    // Without the caller's lock the work is still noted, in memory, so that what a stopped
    // ExifTool leaves is settled all the same.
    std::optional<PhotoInFlight> unrecorded;
    if (!in_flight) in_flight = &unrecorded.emplace(PhotoInFlight::unrecorded(photo));
    if (auto recorded = in_flight->record(InFlightKind::Write, exiftool_temporary(photo), exiftool.guard_pid());
        !recorded)
        return fail(std::move(recorded.error()));

    auto before = below_root::entry_facts(photo.folder(), photo.name());
    if (!before) return fail(AppError::from_io("Could not open the photo", path, before.error()));
    return told_if_changed(photo, *before, *in_flight, run_exchanges(exiftool, photo, reading, own, *in_flight));
}

Result<WriteResult> write_photo_file(SharedExifTool& exiftool, const CheckedPhotoFile& photo,
                                     std::span<const PathChange> changes, const KnownReading* known) {
    // Taken outside the ExifTool lock: waiting for another window leaves this one's readers free.
    auto in_flight = PhotoInFlight::take(photo);
    if (!in_flight) return fail(std::move(in_flight.error()));
    return write_photo_file(exiftool, photo, changes, known, *in_flight);
}

Result<WriteResult> write_photo_file(SharedExifTool& exiftool, const CheckedPhotoFile& photo,
                                     std::span<const PathChange> changes, const KnownReading* known,
                                     PhotoInFlight& in_flight) {
    return exiftool.run([&](ExifTool& process) { return write_changes(process, photo, changes, known, &in_flight); });
}

std::optional<PhotoInFlight> record_write_ahead(const CheckedPhotoFile& photo, pid_t worker_group) {
    auto in_flight = PhotoInFlight::take_ahead(photo);
    if (!in_flight) return std::nullopt;
    // Only a record of names that are free: one naming another program's file is of no use to
    // the write, which checks them again before it records.
    auto neighbours = check_neighbours(photo);
    if (neighbours && !*neighbours)
        (void)in_flight->record(InFlightKind::Write, exiftool_temporary(photo), worker_group);
    return in_flight;
}

}  // namespace writing

}  // namespace tamrel
