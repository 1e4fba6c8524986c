#include "writing.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>

#include "fatal.hpp"
#include "metadata.hpp"
#include "process.hpp"
#include "text.hpp"
#include "write_arguments.hpp"
#include "write_outcome.hpp"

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

bool names_regular_file(const fs::path& path) {
    struct stat facts {};
    return ::stat(path.c_str(), &facts) == 0 && S_ISREG(facts.st_mode);
}

// Creates and removes the probe file, so that a folder that refuses new files fails here, with
// a clear reason, rather than inside ExifTool.
Result<void> probe_folder(const fs::path& folder) {
    const fs::path probe = folder / probe_name();
    UniqueFd fd(::open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (!fd) return fail(AppError::from_io("Could not create a file in the photo's folder", folder, errno));
    fd.reset();
    if (::unlink(probe.c_str()) != 0) return fail(AppError::from_io("Could not remove a check file from", probe, errno));
    return {};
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

// The reading the arguments are built from. While the file keeps the size and modification time
// that the index's reading was taken at, that reading describes it (the rule the panel and the
// scan follow too), and a second full read of every photo would only double ExifTool's work; a
// file that changed since is read afresh.
Result<PhotoReading> current_reading(ExifTool& exiftool, const fs::path& photo, const KnownReading* known) {
    if (known) {
        auto facts = FileFacts::read(photo);
        if (facts && *facts == known->facts) return known->reading;
    }
    return metadata::read_metadata(exiftool, photo);
}

Result<WriteResult> run_exchange(ExifTool& exiftool, std::vector<std::string> arguments, const fs::path& photo,
                                 const fs::path& backup) {
    arguments.push_back(photo.native());
    auto output = exiftool.execute(arguments);
    if (!output) return fail(std::move(output.error()));
    return interpret_write(*output, backup);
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

Result<WriteResult> write_changes(ExifTool& exiftool, const fs::path& photo, std::span<const PathChange> changes,
                                  const KnownReading* known) {
    auto reading = current_reading(exiftool, photo, known);
    if (!reading) return fail(std::move(reading.error()));
    const std::vector<PathChange> own = changes_for(*reading, changes);

    const fs::path folder = photo.parent_path();
    if (folder.empty() || !photo.has_relative_path())
        return fail(AppError::invalid_input("Photo path has no folder: " + quoted_path(photo)));
    if (auto probed = probe_folder(folder); !probed) return fail(std::move(probed.error()));
    // ExifTool replaces the file by a new one, which a writable folder allows even for a photo
    // the user may not write; such a photo is left alone rather than changed behind its mode.
    if (::faccessat(AT_FDCWD, photo.c_str(), W_OK, AT_EACCESS) != 0)
        return fail(AppError::from_io("Could not open the photo for writing", photo, errno));

    if (!is_valid_utf8(photo.native()))
        return fail(AppError::invalid_input("Photo path is not UTF-8: " + quoted_path(photo)));
    const fs::path backup = photo_file::backup_path_of(photo);

    // Keywords kept only in IPTC and IPTC text in another character set are put right in an
    // exchange of their own first; the main write then finds them as it expects.
    std::optional<WriteResult> copied;
    if (auto preparation = preparation_arguments(*reading, own)) {
        auto copy = run_exchange(exiftool, std::move(*preparation), photo, backup);
        if (!copy) return fail(std::move(copy.error()));
        if (std::holds_alternative<WriteResult::Failed>(copy->outcome)) return *copy;
        copied = std::move(*copy);
    }

    auto main = run_exchange(exiftool, write_arguments(*reading, own), photo, backup);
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

Result<WriteResult> write_photo_file(SharedExifTool& exiftool, const CheckedPhotoFile& photo,
                                     std::span<const PathChange> changes, const KnownReading* known) {
    return exiftool.run([&](ExifTool& process) { return write_changes(process, photo.path(), changes, known); });
}

}  // namespace writing

}  // namespace tamrel
