// Photos whose index rows must be read again from their files, although the files may still have
// the size and time that the rows hold: a photo that was written while its job could not store
// the read-back (the job was cancelled, or the run ended, while another window held the index).
// They are noted in a file beside the index, so that the note outlives the run, and are handled
// once the index is free: each row's file facts are forgotten (the next look at the photo and the
// next scan read it again), a written photo's last write error is cleared, and a photo put back
// under its name is no longer counted missing.
#pragma once

#include <filesystem>
#include <span>

#include "catalogue/index.hpp"
#include "platform/error.hpp"

namespace tamrel {

// The note's file beside the index.
std::filesystem::path read_again_file(const std::filesystem::path& index_path);

struct ReadAgain {
    PhotoId photo = 0;
    bool written = false;  // the write succeeded: its last write error is cleared as well
    // The photo was put back under its name (after an ExifTool stopped between its renames): it
    // is listed again, although a look or a scan may have found it missing meanwhile.
    bool put_back = false;
    friend bool operator==(const ReadAgain&, const ReadAgain&) = default;
};

// Adds the photos to the note, flushed to disk before it answers.
Result<void> note_read_again(const std::filesystem::path& index_path, std::span<const ReadAgain> photos);

// Whether anything is noted.
bool read_again_noted(const std::filesystem::path& index_path);

// Handles what is noted, in the index at `index_path`, and takes each handled photo off the note
// (what another process noted meanwhile stays). A photo without a row is taken off as handled.
// An index failure ends it with the photos before it handled.
Result<void> apply_read_again(Index& index);

}  // namespace tamrel
