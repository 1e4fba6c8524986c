// A photo whose write's ExifTool this run stopped past its deadline, and which is not gone within a
// moment of its kill (a process stuck in the kernel, on a dead network mount say, ends only once
// the kernel lets it): until it ends, what it left beside the photo cannot be settled, and the
// photo may be only under its backup's name. A thread of its own then keeps the photo's lock,
// waits for that ExifTool to end and settles the photo as the next start would; meanwhile the
// photo's writes and restores fail saying where the photo is and why.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tamrel::writing {

// What keeps the photo `relative` ("/"-separated) of the library `root` from being written or
// restored now: the text to tell, or none.
std::optional<std::string> awaiting_stopped_exiftool(const std::filesystem::path& root, std::string_view relative);

// Called, on the thread that did it, each time a photo that an unfinished write had left away from
// its name is back under it, with the library folder (its text as the write had it) and the
// photo's path below it ("/"-separated). The index may have found it missing meanwhile. Set once
// at start; an empty function stops it.
void when_photo_put_back(std::function<void(const std::filesystem::path& root, const std::string& relative)> hook);

// How long a write waits for the ExifTool it stopped before it leaves that to a thread of its own
// (tests shorten it).
inline constexpr std::chrono::milliseconds kStoppedExifToolWait{10'000};
void set_stopped_exiftool_wait(std::chrono::milliseconds wait);

}  // namespace tamrel::writing
