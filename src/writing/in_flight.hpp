// Records of the photo writes and restores in flight, kept in the data folder, so that what an
// abruptly ended run (kill -9, power loss) left beside a photo is found and removed at the next
// start. A record is also the photo's lock among Tamrel's processes (windows may share one data
// folder): one photo is written or restored by one of them at a time, and what one finds beside
// a photo while it holds the lock is never another one's work in progress.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "catalogue/photo_file.hpp"
#include "platform/error.hpp"
#include "platform/process.hpp"

namespace tamrel::writing {

// The folder "in-flight" of the data folder, where records are kept; set once at start. Until it
// is set (or after an empty path), writes and restores keep no record and take no lock.
void use_in_flight_folder(std::filesystem::path folder);
std::optional<std::filesystem::path> in_flight_folder();

enum class InFlightKind { Write, Restore };

// One photo's lock, held from before anything is made beside the photo until its work is done;
// with `record`, what that work may leave there. Dropping it removes the record.
class PhotoInFlight {
public:
    // Takes the photo's lock, waiting (at most `patience`, and not once the run is ending) while
    // another process holds it. A record that a run which ended abruptly left for this photo is
    // resolved first. Without a records folder it holds nothing.
    static Result<PhotoInFlight> take(const CheckedPhotoFile& photo,
                                      std::chrono::milliseconds patience = std::chrono::minutes(5));

    // Writes the record, flushed to disk: the photo's folder (its library, its path below it, its
    // device and inode), its name, and the temporary `name` in that folder the work may leave.
    Result<void> record(InFlightKind kind, std::string_view temporary);

    PhotoInFlight(PhotoInFlight&&) noexcept = default;
    PhotoInFlight& operator=(PhotoInFlight&&) = delete;
    PhotoInFlight(const PhotoInFlight&) = delete;
    PhotoInFlight& operator=(const PhotoInFlight&) = delete;
    ~PhotoInFlight();

private:
    PhotoInFlight(const CheckedPhotoFile* photo, std::filesystem::path path, UniqueFd fd)
        : photo_(photo), path_(std::move(path)), fd_(std::move(fd)) {}
    const CheckedPhotoFile* photo_;
    std::filesystem::path path_;
    UniqueFd fd_;  // the record file, locked; none without a records folder
};

// Resolves every record whose process is gone: in the photo's folder, found again below its
// library without following a link and only while it is the same folder, the temporary file the
// work left is removed (a write's complete new copy, left between ExifTool's two renames while
// the photo itself is missing, takes the photo's place). A record whose library cannot be reached
// now (an unplugged drive) is kept for a later start. Never fails.
void recover_in_flight();

}  // namespace tamrel::writing
