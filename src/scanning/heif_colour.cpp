#include "scanning/heif_colour.hpp"

#include <algorithm>
#include <cmath>

namespace tamrel {

std::optional<YcbcrMatrix> matrix_for(int coefficients, bool full_range) {
    YcbcrMatrix matrix;
    matrix.full_range = full_range;
    switch (coefficients) {
        case 1: matrix.kr = 0.2126; matrix.kb = 0.0722; break;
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

std::optional<std::pair<int, bool>> described_matrix(const heif_image_handle* primary) {
    heif_color_profile_nclx* nclx = nullptr;
    if (heif_image_handle_get_nclx_color_profile(primary, &nclx).code != heif_error_Ok || !nclx) return std::nullopt;
    const std::pair<int, bool> described{int(nclx->matrix_coefficients), nclx->full_range_flag != 0};
    heif_nclx_color_profile_free(nclx);
    return described;
}

std::optional<YcbcrMatrix> signalled_matrix(const de265_image* picture) {
    const int coefficients = de265_get_image_matrix_coefficients(picture);
    const bool full_range = de265_get_image_full_range_flag(picture) != 0;
    if (coefficients == 2 && de265_get_image_colour_primaries(picture) == 2 && !full_range) return YcbcrMatrix{};
    return matrix_for(coefficients, full_range);
}

std::uint8_t to_byte(double value) {
    return std::uint8_t(std::clamp(std::lround(value * 255.0), 0L, 255L));
}

}  // namespace tamrel
