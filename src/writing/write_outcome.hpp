// Turning what happened to one photo of a write into the outcome the user reads: a failure for
// any error of that photo, and a full disk told apart from other write errors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "exiftool/metadata.hpp"
#include "platform/error.hpp"
#include "writing/metadata_edit.hpp"
#include "writing/writing.hpp"

namespace tamrel::writing {

// Free room on a file system: bytes an unprivileged user may still take, and files (inodes) when
// the file system counts them.
struct FreeSpace {
    std::uint64_t bytes = 0;
    std::optional<std::uint64_t> files;
};

// The free room of the file system that holds `path`.
Result<FreeSpace> free_space_at(const std::filesystem::path& path);

// A failed write or restore (a failure that a lack of room can cause, whatever its wording) on a
// file system without room for a new copy of the photo (`photo_size` bytes and some slack) or
// without a free file, is a full disk; every other result is kept.
WriteResult disk_full_if_no_room(WriteResult result, std::uint64_t photo_size, const FreeSpace& free);

// `disk_full_if_no_room` with the photo's size and its file system's room as they are now, after
// ExifTool or the restore removed what it had written.
WriteResult disk_full_if_no_room(WriteResult result, const CheckedPhotoFile& photo);

// `result` with the warnings of an exchange that ran before it on the same photo put first, those
// it does not repeat itself; a failure is kept as it is. The step before a write may say what
// it could not keep (IPTC text too long once re-encoded), which the main write does not repeat.
WriteResult with_earlier_warnings(WriteResult earlier, WriteResult result);

// A written photo's read-back against the edit it was asked to take: one warning for each edited
// field that reads back otherwise, naming the field and what it now holds. A field is compared in
// the form the metadata panel shows it, and its text and keywords also where IPTC holds them,
// whose length limits cut what does not fit. With what Tamrel showed before the write (`before`),
// the keywords that IPTC held and the edit left must read back whole too.
std::vector<std::string> read_back_warnings(std::span<const Change> asked, const PhotoReading& back,
                                            const PhotoReading* before = nullptr);

// The IPTC values that Tamrel showed before a write (`before`) and that the edit did not touch,
// which read back otherwise: one warning each. Re-encoding Latin-1 text in UTF-8 can make a value
// too long for its IPTC field.
std::vector<std::string> untouched_iptc_warnings(std::span<const Change> asked, const PhotoReading& before,
                                                 const PhotoReading& back);

// ExifTool's warning lines without those that only say that IPTC cut a value whose field a
// read-back warning already names ("IPTC:<tag> exceeds length limit (truncated)").
std::vector<std::string> without_repeated_cuts(std::vector<std::string> lines,
                                               const std::vector<std::string>& read_back);

// The outcome of a photo whose action failed: the lead of the error's kind, or "Could not write
// metadata." for the kinds without one, with the error's message.
WriteResult photo_failure(const AppError& error);

}  // namespace tamrel::writing
