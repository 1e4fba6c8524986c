// A HEIF picture decoded tile by tile, as its layout gives it. Each tile is decoded on its own and
// summed into the boxes of the reduced picture as it comes, then dropped. The sums are of the YCbCr
// samples (the chroma read at each luma position, as libheif upsamples it), and only the means are
// turned into RGB: the conversion is affine, so this gives the colours libheif's full-size
// conversion does, but on one pixel of every box instead of all of them.
#pragma once

#include <libde265/de265.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>

#include "scanning/heif_colour.hpp"
#include "scanning/heif_decode.hpp"
#include "scanning/heif_layout.hpp"

namespace tamrel {

// Ends the data pushed into `context` and decodes it: the picture, or libde265's reason.
std::expected<const de265_image*, const char*> decode_pushed(de265_decoder_context* context);

// Pushes coded data whose NAL units each follow their size in `length_size` bytes; libde265's
// reason when it refuses them, else null.
const char* push_nal_units(de265_decoder_context* context, const std::uint8_t* bytes, std::size_t size,
                           int length_size);

// The picture of `layout` in the file open on `fd`, upright, shrunk by the largest whole factor
// that keeps its longer side at least `at_least` pixels. Its colours are converted with
// `described`, the colour box of the coded pictures' own items, or without one with what each tile
// signals. Data: a tile is missing, damaged or not of the form its configuration gives;
// Unsupported: its samples are of a depth or colours not read here. Each tile is decoded with
// `decoder_threads` worker threads (none below 2).
std::expected<RgbPixels, HeifFailure> decode_tiles(int fd, HeifLayout layout, std::optional<YcbcrMatrix> described,
                                                   int at_least, int decoder_threads);

}  // namespace tamrel
