/*
 * Finds how the YCbCr samples of a HEIF photo convert to RGB. The colour description comes either
 * from the primary image's nclx box, as libheif reads it, or from the coded picture's signal, as
 * libde265 reports it. matrix_for turns a matrix-coefficients code and range flag into the
 * weights, and to_byte makes 8-bit samples from the converted components.
 */
#include "scanning/heif_colour.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

namespace tamrel {

std::optional<YcbcrMatrix> matrix_for(int coefficients, bool full_range) {
    YcbcrMatrix matrix;
    matrix.full_range = full_range;
    switch (coefficients) {
        case 1: matrix.kr = 0.2126; matrix.kb = 0.0722; break;
        // Codes 2, 5 and 6 keep the struct's default weights; any code not listed, 0, 3 and 8
        // among them, answers nothing.
        case 2:
        case 5:
        case 6: break;
        case 4: matrix.kr = 0.30; matrix.kb = 0.11; break;
        case 7: matrix.kr = 0.212; matrix.kb = 0.087; break;
        case 9:
        case 10: matrix.kr = 0.2627; matrix.kb = 0.0593; break;
        default: return std::nullopt;
    }
    return matrix;
}

DescribedColour described_colour(const heif_image_handle* primary) {
    heif_color_profile_nclx* raw = nullptr;
    const heif_error error = heif_image_handle_get_nclx_color_profile(primary, &raw);
    // libheif may hand over the profile it allocated together with an error.
    const std::unique_ptr<heif_color_profile_nclx, NclxFree> nclx(raw);
    // A missing box is not a failure: the default DescribedColour is readable with no box.
    if (error.code == heif_error_Color_profile_does_not_exist) return {};
    // Any other error, or success without a profile, marks the box unreadable.
    if (error.code != heif_error_Ok || !nclx) return {.readable = false, .box = std::nullopt};
    return {.box = std::pair{int(nclx->matrix_coefficients), nclx->full_range_flag != 0}};
}

std::optional<YcbcrMatrix> signalled_matrix(const de265_image* picture) {
    return matrix_for(de265_get_image_matrix_coefficients(picture), de265_get_image_full_range_flag(picture) != 0);
}

std::uint8_t to_byte(double value) {
    // Example: 0.5 gives 127.5, rounded to 128; -0.1 clamps to 0; 1.2 gives 306, clamped to 255.
    return std::uint8_t(std::clamp(std::lround(value * 255.0), 0L, 255L));
}

}  // namespace tamrel
