// How the YCbCr samples of a HEIF photo turn into RGB: the matrices libheif converts with, taken
// from the file's colour box or from the coded picture's own signal.
#pragma once

#include <libde265/de265.h>
#include <libheif/heif.h>

#include <cstdint>
#include <optional>
#include <utility>

namespace tamrel {

// How YCbCr samples of a file turn into RGB, from its colour description.
struct YcbcrMatrix {
    double kr = 0.299;
    double kb = 0.114;
    bool full_range = true;
};

// The matrices libheif converts with; nothing for the others, which are left to libheif.
std::optional<YcbcrMatrix> matrix_for(int coefficients, bool full_range);

// The colour description the file gives in its own box; nothing when it gives none.
std::optional<std::pair<int, bool>> described_matrix(const heif_image_handle* primary);

// Without a description in the file, libheif takes the one the coded picture signals, and reads a
// picture that signals none as full-range BT.601. libde265 gives the signal's values, or its
// defaults (unspecified, limited range) when there is none, so those defaults count as none.
std::optional<YcbcrMatrix> signalled_matrix(const de265_image* picture);

// A colour component from 0 to 1 as an 8-bit sample, rounded and clamped.
std::uint8_t to_byte(double value);

}  // namespace tamrel
