// Turning what happened to one photo of a write into the outcome the user reads: a failure for
// any error of that photo, and a full disk told apart from other write errors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/error.hpp"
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

// A failed write whose ExifTool error is about its output file, on a file system without room for
// a new copy of the photo (`photo_size` bytes and some slack) or without a free file, is a full
// disk; every other result is kept.
WriteResult disk_full_if_no_room(WriteResult result, std::uint64_t photo_size, const FreeSpace& free);

// `disk_full_if_no_room` with the photo's size and its file system's room as they are now, after
// ExifTool removed what it had written.
WriteResult disk_full_if_no_room(WriteResult result, const std::filesystem::path& photo);

// `result` with the warnings of an exchange that ran before it on the same photo put first, those
// it does not repeat itself; a failure is kept as it is. The step before a write may say what
// it could not keep (IPTC text too long once re-encoded), which the main write does not repeat.
WriteResult with_earlier_warnings(WriteResult earlier, WriteResult result);

// The outcome of a photo whose action failed: the lead of the error's kind, or "Could not write
// metadata." for the kinds without one, with the error's message.
WriteResult photo_failure(const AppError& error);

}  // namespace tamrel::writing
