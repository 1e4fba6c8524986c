// HEIF photos reduced as they are decoded. Read through libvips, the picture is decoded whole,
// converted to RGB and copied again into an interleaved image before it is reduced (about ten
// bytes a pixel held at once). Here a phone's grid is decoded one tile at a time and each tile
// summed into the reduced picture, so that a decode holds a few megabytes; files of other forms
// are reduced straight from the full-size RGB planes libheif makes of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "scanning/heif_layout.hpp"

namespace tamrel {

// Why a HEIF file gave no picture: its structure is damaged (before any pixel), its coded picture
// is, or the picture decoded into a form that decode_reduced() does not read, which a decoder
// converting the whole picture may still read.
enum class HeifFailure { Header, Data, Unsupported };

// 8-bit RGB, three interleaved samples a pixel, rows packed.
struct RgbPixels {
    int width = 0;
    int height = 0;
    std::unique_ptr<std::uint8_t[]> samples;
};

// libheif's name of the HEVC decoder that decode_reduced() uses: libde265 with worker threads of its
// own for a picture coded in one piece. libheif chooses it only when asked by this name.
inline constexpr char kHevcDecoderId[] = "tamrel-hevc";

// Makes that decoder known to libheif, once; whether libheif took it.
bool register_hevc_decoder();

// While it lives, that decoder uses `threads` worker threads for pictures decoded on this thread
// (none below 2). decode_reduced() sets it for its own decode.
class HevcDecoderThreads {
public:
    explicit HevcDecoderThreads(int threads);
    ~HevcDecoderThreads();
    HevcDecoderThreads(const HevcDecoderThreads&) = delete;
    HevcDecoderThreads& operator=(const HevcDecoderThreads&) = delete;

private:
    int before_;
};

// The primary image of a HEIF file (never its thumbnail item), its header read.
class HeifFile {
public:
    static std::expected<HeifFile, HeifFailure> open(const std::filesystem::path& path);

    HeifFile(HeifFile&&) noexcept;
    HeifFile& operator=(HeifFile&&) noexcept;
    ~HeifFile();

    // The upright size, after the file's rotation, mirror and crop.
    int width() const;
    int height() const;

    // Whether decode_reduced() may read this picture: 8 to 16 bits without alpha. Anything else is
    // for a decoder that converts the whole picture.
    bool decodes_directly() const;

    // Whether decode_reduced() decodes the picture's coded tiles one at a time (a phone's grid, or
    // a picture in one piece, in the plain form most files take), rather than having libheif
    // decode and convert the whole picture at once.
    bool decodes_by_tiles() const;

    // Why the picture is refused, found from the file's boxes before anything is decoded and before
    // libheif reads them, for every decoder: the file breaks one of libheif's limits (its reason),
    // or its size box misstates its coded picture. A refused file has nothing else read of it: it
    // has no size, and gives no picture.
    const std::optional<HeifRefusal>& refusal() const;

    // Whether its samples are of more than 8 bits.
    bool is_deep() const;

    // What decode_reduced() holds at its peak, in bytes, besides the picture it makes.
    std::size_t decode_bytes() const;

    // What the picture made by decode_reduced(at_least) holds, in bytes, and the sums it is made
    // from while it is made.
    std::size_t reduced_bytes(int at_least) const;

    // The picture upright (the rotation and mirror boxes applied once, as libheif does) and shrunk by
    // the largest whole factor that keeps its longer side at least `at_least` pixels: each pixel
    // the mean of a box of the full picture, in the colours libheif gives it.
    std::expected<RgbPixels, HeifFailure> decode_reduced(int at_least) const;

    // The embedded ICC profile, empty when the file has none.
    std::string icc_profile() const;

private:
    struct Handles;
    explicit HeifFile(std::unique_ptr<Handles> handles);
    std::unique_ptr<Handles> handles_;
};

}  // namespace tamrel
