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

    bool operator==(const YcbcrMatrix&) const = default;
};

struct NclxFree {
    void operator()(heif_color_profile_nclx* nclx) const { heif_nclx_color_profile_free(nclx); }
};

// The matrices libheif converts with; nothing for the others, which are left to libheif.
std::optional<YcbcrMatrix> matrix_for(int coefficients, bool full_range);

// The nclx colour box of a HEIF file's primary image, as libheif reads it.
struct DescribedColour {
    // Whether libheif could give the box's values (it cannot when the box holds a value it does not
    // know, while it still converts the picture by the box).
    bool readable = true;
    // Its matrix coefficients and full-range flag; nothing when the image has no such box.
    std::optional<std::pair<int, bool>> box;
};
DescribedColour described_colour(const heif_image_handle* primary);

// How libheif reads a coded picture with no colour box of its own: with the matrix and range the
// coded data signals, as libde265 reports them. libde265 reports the same values (unspecified
// matrix, limited range) for data that signals a limited range with no colour description and for
// data that signals nothing, and libheif reads both as limited-range BT.601.
std::optional<YcbcrMatrix> signalled_matrix(const de265_image* picture);

// A colour component from 0 to 1 as an 8-bit sample, rounded and clamped.
std::uint8_t to_byte(double value);

}  // namespace tamrel
