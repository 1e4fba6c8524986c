// Putting a photo's backup back in its place: copied into a temporary file in the photo's folder,
// flushed, and renamed over the photo, so the photo is never seen half-written. The backup stays.
#pragma once

#include "platform/error.hpp"
#include "catalogue/photo_file.hpp"
#include "writing/writing.hpp"

namespace tamrel::restoring {

// Written {the backup's path, no warnings} or Failed {lead, detail}; an error only for kinds
// without a lead, which stop the job.
Result<WriteResult> restore_photo_file(const CheckedPhotoFile& photo);

}  // namespace tamrel::restoring
