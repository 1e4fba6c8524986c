// The turns and mirrors a HEIF file asks for, applied to a reduced picture.
#pragma once

#include "scanning/heif_decode.hpp"
#include "scanning/heif_layout.hpp"

namespace tamrel {

// The reduced picture turned or mirrored as one of the file's transforms says.
RgbPixels transformed(const RgbPixels& in, const HeifTransform& transform);

}  // namespace tamrel
