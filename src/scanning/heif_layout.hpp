// Where the coded pictures of a HEIF photo lie in its file, read from the file's boxes. libheif
// decodes a phone's grid of tiles into one full-size picture and converts all of it to RGB before
// anything can be reduced (some 55 MB for 12 megapixels); with this layout each tile is decoded on
// its own, reduced and dropped, so that a decode holds one tile at a time.
//
// Only the plain, common form is described: a primary image coded as one HEVC picture, or as a grid
// of HEVC tiles sharing one configuration, turned and mirrored by the usual boxes. Anything else
// (a crop, an overlay, alpha, protected items, external data, damage) gives nothing, and the photo
// is left to libheif, which then gives its own verdict on it.
//
// A file of the plain form that libheif refuses to decode (too large, too many tiles, tiles
// repeated beyond its allowance, two turns or two mirrors, too many coded pictures in one tile) is
// refused here too, with libheif's reason and before anything of it is decoded: skipping libheif's
// decode must not skip its limits.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tamrel {

// A run of bytes in the file.
struct FileExtent {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// A turn or mirror of the assembled picture, applied in the order the file lists them.
struct HeifTransform {
    enum class Kind { Rotate, Mirror } kind = Kind::Rotate;
    // Rotate: quarter turns anticlockwise (0..3). Mirror: the box's axis field, read as libheif
    // reads and writes it (and so as the window shows the photo): 1 swaps left and right, 0 top
    // and bottom.
    int amount = 0;
};

struct HeifLayout {
    int columns = 1;
    int rows = 1;
    // The assembled picture's size, before its transforms: the tiles' mosaic cut to this size. A
    // picture in one piece has the size it decodes to (writers disagree on whether the size box
    // gives it before or after a turn).
    int width = 0;
    int height = 0;
    int tile_width = 0;
    int tile_height = 0;
    std::vector<HeifTransform> transforms;
    // The tiles' parameter sets (VPS, SPS, PPS...), each NAL unit after its size in 4 bytes.
    std::string parameter_sets;
    // How many bytes give each NAL unit's size in the tiles' coded data (1, 2 or 4).
    int nal_length_size = 4;
    // Each tile's coded data, row by row, up to the end of its first coded picture (the one shown);
    // a picture coded in one piece is one tile.
    std::vector<std::vector<FileExtent>> tiles;
    // The matrix coefficients and full-range flag of the nclx colour box that a grid's tiles carry
    // themselves (every tile the same one), which libheif converts each tile with, not the grid's
    // own box; nothing when they carry none.
    std::optional<std::pair<int, bool>> tile_colour;

    bool is_grid() const { return tiles.size() > 1 || columns > 1 || rows > 1; }
};

// `length` bytes of the file open on `fd` from `offset`, or nothing when the file ends before.
std::optional<std::string> read_file_range(int fd, std::uint64_t offset, std::uint64_t length);

// The longest side of a grid that libheif is let decode: what libvips, which decoded these photos
// before, set it to. A grid is decoded whole into memory, so that its side bounds what one
// decode can hold.
inline constexpr int kMostHeifGridSide = 16384;

// A file that is refused before anything of it is decoded: libheif's reason, in the words its
// decode gives, or (when libheif decodes it but it could not be shown alike everywhere) one of
// our own.
struct HeifRefusal {
    std::string reason;
    bool by_libheif = true;
};

// The layout of the primary image of the HEIF file open on `fd` (of `file_size` bytes); nothing
// when the file is not of the plain form above; a refusal when it breaks one of libheif's limits
// (a grid of any form past its side, one of the plain form past the others) or its size box
// misstates its coded picture. Reads the file with pread (the boxes, and the headers of the
// tiles' NAL units); never blocks on more than the file holds.
std::expected<std::optional<HeifLayout>, HeifRefusal> read_heif_layout(int fd, std::uint64_t file_size);

// The pictures that decoding the primary image of any form decodes, by what their HEVC
// configurations code (which the size boxes may misstate): a picture in one piece, or a grid's
// largest tile and how many places it has. libheif decodes each at its coded size.
struct CodedPictures {
    std::uint64_t picture_pixels = 0;  // a picture in one piece
    std::uint64_t tile_pixels = 0;     // a grid's largest tile
    std::size_t places = 0;            // a grid's places
};
CodedPictures coded_pictures_of(int fd, std::uint64_t file_size);

}  // namespace tamrel
