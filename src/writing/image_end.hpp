// Whether an image file is there to its true end: the structure of its kind read from its first
// byte to its last, so that a copy cut short anywhere (even inside its last few bytes, which a
// decoder may never need) is told from a whole one.
#pragma once

#include "scanning/image.hpp"

namespace tamrel::writing {

// Reads the open file `fd` as an image of `kind`: a JPEG's segments and coded data up to its end
// of image marker (anything after that is a trailer), a PNG's chunks up to a whole IEND chunk, a
// HEIF file's top-level boxes up to exactly its end, a TIFF's directories and the strips or tiles
// they name. Answers false for anything cut short or not of that kind.
bool reads_to_its_end(int fd, ImageKind kind);

}  // namespace tamrel::writing
