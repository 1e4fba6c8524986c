// The settling of what a stopped ExifTool left, shared by the start, a later write of the photo and
// the write whose ExifTool was stopped; see writing/stopped_exiftool.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/process.hpp"
#include "writing/in_flight_record.hpp"
#include "writing/in_flight_settling.hpp"

namespace tamrel::writing::in_flight {

// `settle_in` with its lines said on standard error; a photo that it brought back under its name
// is told to the hook of `when_photo_put_back`.
Settled settle_and_tell(int folder, const Record& record, std::int64_t found_ended);

std::chrono::milliseconds stopped_exiftool_wait();

// Where the photo of a write whose ExifTool is still running is: the text a write or restore of it
// tells while it waits, and whether the photo is away from its name.
struct Whereabouts {
    std::string text;
    bool away = false;
};
Whereabouts whereabouts(int folder, const Record& record);

// Hands the record over to a thread that waits for its ExifTool to end and then settles it: the
// record file `record_fd` (locked, at `record_path`; none without a records folder) stays locked
// by it until then, and the photo's writes and restores are told `where.text` meanwhile. When the
// run ends first, the record is kept for the next start.
// What a photo whose record file is at `record_path` is told while its stopped ExifTool is waited
// for, or none.
std::optional<std::string> awaiting_record(const std::filesystem::path& record_path);

void settle_when_exiftool_ends(UniqueFd record_fd, std::filesystem::path record_path, UniqueFd folder, Record record,
                               std::string where);

}  // namespace tamrel::writing::in_flight
