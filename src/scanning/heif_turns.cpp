/*
 * Builds a turned or mirrored copy of a reduced RGB picture: for each pixel of the result, it
 * copies three bytes from the source position that the transform maps it to.
 */
#include "scanning/heif_turns.hpp"

#include <cstring>
#include <memory>

namespace tamrel {

RgbPixels transformed(const RgbPixels& in, const HeifTransform& transform) {
    RgbPixels out;
    // Only a rotation by an odd number of quarter turns swaps the sides; a 4x3 picture turned once
    // comes out 3x4.
    const bool swaps = transform.kind == HeifTransform::Kind::Rotate && (transform.amount & 1);
    out.width = swaps ? in.height : in.width;
    out.height = swaps ? in.width : in.height;
    out.samples = std::make_unique<std::uint8_t[]>(std::size_t(out.width) * std::size_t(out.height) * 3);
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            // Where the pixel at (x, y) of the result comes from.
            int from_x = x, from_y = y;
            if (transform.kind == HeifTransform::Kind::Mirror) {
                // A mirror of amount 1 flips left to right; any other amount flips top to bottom.
                if (transform.amount == 1) from_x = in.width - 1 - x;
                else from_y = in.height - 1 - y;
            } else {
                switch (transform.amount) {
                    case 1: from_x = in.width - 1 - y; from_y = x; break;  // a quarter turn anticlockwise
                    case 2: from_x = in.width - 1 - x; from_y = in.height - 1 - y; break;
                    case 3: from_x = y; from_y = in.height - 1 - x; break;
                    // Any other rotation amount takes each pixel from its own place, so the result
                    // is a plain copy.
                    default: break;
                }
            }
            // Both offsets are in whole pixels of three bytes, each row being its picture's width
            // long.
            std::memcpy(out.samples.get() + (std::size_t(y) * std::size_t(out.width) + std::size_t(x)) * 3,
                        in.samples.get() + (std::size_t(from_y) * std::size_t(in.width) + std::size_t(from_x)) * 3, 3);
        }
    }
    return out;
}

}  // namespace tamrel
