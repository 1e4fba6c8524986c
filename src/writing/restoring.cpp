#include "writing/restoring.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/below_root.hpp"
#include "platform/fatal.hpp"
#include "platform/process.hpp"
#include "platform/temp_file.hpp"
#include "platform/text.hpp"
#include "writing/in_flight.hpp"

namespace tamrel::restoring {

namespace fs = std::filesystem;

namespace {

using Step = std::expected<void, SystemFailure>;

std::unexpected<SystemFailure> failure() { return std::unexpected(SystemFailure::of(errno)); }

Step copy_data(int from, int to) {
    // The kernel copies (and may share extents) where it can; plain reads and writes elsewhere.
    for (;;) {
        const ssize_t copied = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
        if (copied == 0) return {};
        if (copied > 0) continue;
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
        return failure();
    }
    std::vector<char> buffer(1 << 16);
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got == 0) return {};
        if (got < 0) {
            if (errno == EINTR) continue;
            return failure();
        }
        if (auto written = write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(got))); !written)
            return std::unexpected(SystemFailure::of(written.error()));
    }
}

// Extended attributes, access control lists among them. A file system without them has none to
// lose.
Step copy_attributes(int from, int to) {
    ssize_t size = ::flistxattr(from, nullptr, 0);
    if (size < 0) return errno == ENOTSUP ? Step() : failure();
    std::string names(static_cast<std::size_t>(size), '\0');
    size = ::flistxattr(from, names.data(), names.size());
    if (size < 0) return failure();
    names.resize(static_cast<std::size_t>(size));
    for (std::size_t at = 0; at < names.size();) {
        const std::string name(names.c_str() + at);
        at += name.size() + 1;
        ssize_t length = ::fgetxattr(from, name.c_str(), nullptr, 0);
        if (length < 0) return failure();
        std::string value(static_cast<std::size_t>(length), '\0');
        length = ::fgetxattr(from, name.c_str(), value.data(), value.size());
        if (length < 0) return failure();
        if (::fsetxattr(to, name.c_str(), value.data(), static_cast<std::size_t>(length), 0) != 0 && errno != ENOTSUP)
            return failure();
    }
    return {};
}

// The backup's owner (where the process may set it), permission bits, data and attributes.
Step copy_file(int from, const struct stat& facts, int to) {
    // Only a privileged process may give the file away; others keep their own ownership.
    (void)::fchown(to, facts.st_uid, facts.st_gid);
    if (::fchmod(to, facts.st_mode & 07777) != 0) return failure();
    if (auto copied = copy_data(from, to); !copied) return copied;
    return copy_attributes(from, to);
}

// Every step goes through the photo's held folder: the backup is read from it, the temporary file
// made, renamed and, after a failure, deleted in it, whatever its path leads to meanwhile.
Result<void> copy_over(const CheckedPhotoFile& photo, const std::string& backup_name, const fs::path& backup) {
    const fs::path folder = photo.path().parent_path();
    // The temporary file's name is in the photo's record before the file exists, so that a run
    // ended in the middle leaves nothing the next start does not find.
    auto in_flight = writing::PhotoInFlight::take(photo);
    if (!in_flight) return fail(std::move(in_flight.error()));
    std::expected<TempFile, SystemFailure> temp = std::unexpected(SystemFailure::of(EEXIST));
    for (int attempt = 0; attempt < 100 && !temp && temp.error().error_number == EEXIST; ++attempt) {
        const std::string name = ".tamrel-restore-" + random_name_part();
        if (auto recorded = in_flight->record(writing::InFlightKind::Restore, name); !recorded)
            return fail(std::move(recorded.error()));
        temp = TempFile::create_named_in(photo.folder(), folder, name);
    }
    if (!temp) return fail(temp.error().to_app_error("Could not create a temporary file in", folder));
    // Noted as made by this run: only a file noted so is ever removed by a later start.
    if (auto noted = in_flight->note_temporary_now(); !noted) return fail(std::move(noted.error()));

    // Opened without following a link: the backup was checked to be a regular file, and a link
    // put in its place since then is not what the user meant to restore.
    auto source = below_root::open_regular_file(photo.folder(), backup_name, O_RDONLY);
    if (!source) {
        const int error = source.error() == below_root::kNotRegular ? EINVAL : source.error();
        return fail(SystemFailure::of(error).to_app_error("Could not copy the backup", backup));
    }
    struct stat facts {};
    if (::fstat(source->get(), &facts) != 0)
        return fail(SystemFailure::of(errno).to_app_error("Could not copy the backup", backup));
    if (auto copied = copy_file(source->get(), facts, temp->fd()); !copied)
        return fail(copied.error().to_app_error("Could not copy the backup", backup));

    const struct timespec times[2] = {{0, UTIME_OMIT}, facts.st_mtim};
    if (::futimens(temp->fd(), times) != 0)
        return fail(SystemFailure::of(errno).to_app_error("Could not set the time of", temp->path()));
    if (auto synced = temp->sync(); !synced) return fail(synced.error().to_app_error("Could not flush to disk", temp->path()));
    if (auto placed = temp->persist_as(photo.name()); !placed)
        return fail(placed.error().to_app_error("Could not put the backup in place of", photo.path()));
    if (auto flushed = flush_folder(photo.folder()); !flushed)
        return fail(flushed.error().to_app_error("Could not flush to disk", folder));
    return {};
}

}  // namespace

Result<WriteResult> restore_photo_file(const CheckedPhotoFile& photo) {
    const fs::path backup = photo_file::backup_path_of(photo.path());
    const std::string backup_name = photo.name() + "_original";
    const std::string shown = lossy_path(backup);
    auto facts = below_root::entry_facts(photo.folder(), backup_name);
    if (!facts) {
        if (facts.error() == ENOENT) return WriteResult::failed(Lead::NoBackup, "\"" + shown + "\" does not exist");
        return writing::fold_error(AppError::from_io("Could not open the backup", backup, facts.error()));
    }
    if (!S_ISREG(facts->st_mode)) return WriteResult::failed(Lead::NoBackup, "\"" + shown + "\" is not a regular file");

    if (photo.path().parent_path().empty()) fatal("A checked photo path has a folder: " + lossy_path(photo.path()));

    if (auto copied = copy_over(photo, backup_name, backup); !copied) return writing::fold_error(copied.error());
    return WriteResult::written(shown, {});
}

}  // namespace tamrel::restoring
