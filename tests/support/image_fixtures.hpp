// Photo files made in the tests with libvips and libheif, and ways to look at a JPEG's pixels and
// markers.
#pragma once

#include <libheif/heif.h>

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel::testing {

using Rgb = std::array<int, 3>;

inline constexpr Rgb kRed{255, 0, 0};
inline constexpr Rgb kGreen{0, 255, 0};
inline constexpr Rgb kBlue{0, 0, 255};
inline constexpr Rgb kYellow{255, 255, 0};
inline constexpr Rgb kWhite{255, 255, 255};
inline constexpr Rgb kMagenta{255, 0, 255};

// The four quadrants of a picture: top left, top right, bottom left, bottom right.
using Quadrants = std::array<Rgb, 4>;
inline constexpr Quadrants kQuadrants{kRed, kGreen, kBlue, kYellow};
// Colours well inside the gamut, dark and light, which no reading of their samples clips: a wrong
// range or matrix moves each of them.
inline constexpr Quadrants kMutedQuadrants{{{150, 30, 40}, {120, 210, 110}, {30, 40, 120}, {230, 220, 120}}};

// How the stored quadrants appear once a viewer applies an EXIF orientation (1 to 8).
Quadrants oriented(const Quadrants& stored, int orientation);

enum class Container { Jpeg, Png, Tiff };

struct SaveOptions {
    int orientation = 0;              // 0: no orientation field
    std::string profile{};            // a libvips built-in profile ("p3") to convert to and embed
    bool cmyk = false;                // store CMYK values (the quadrants are taken as CMYK)
    bool grey = false;                // one grey band
    bool sixteen_bit_alpha = false;   // 16-bit RGB with an alpha band: right half transparent
};

// A picture of four coloured quadrants, saved by libvips.
void save_quadrants(const std::filesystem::path& path, Container container, int width, int height,
                    const Quadrants& colours = kQuadrants, const SaveOptions& options = {});

// A one-colour picture saved as JPEG.
void save_plain_jpeg(const std::filesystem::path& path, int width, int height, const Rgb& colour);

struct HeifOptions {
    int orientation = 1;  // written as the file's rotation/mirror boxes and as EXIF orientation
    bool misleading_thumbnail = false;  // a magenta thumbnail item of at least 512 pixels
    int bit_depth = 8;                  // 8, or 10 for a deep picture
    bool alpha = false;                 // the right half transparent
    int matrix = 6;                     // the YCbCr matrix written in the file's nclx box
    bool full_range = true;
};

// A HEIC of four quadrants (stored as given), encoded by libheif.
void save_heic(const std::filesystem::path& path, int width, int height, const HeifOptions& options = {});

// What a picture's coded HEVC data says of its own colours (the video usability information of its
// sequence parameters), whatever the file's colour box says. The samples are encoded as it says.
struct CodedColour {
    enum class Signal {
        Nothing,    // no video usability information at all (encoded as full-range BT.601)
        RangeOnly,  // a range but no colour description (encoded with the BT.601 matrix)
        Described,  // a range and a colour description: BT.709 primaries, sRGB transfer, the matrix
    };
    Signal signal = Signal::Described;
    bool full_range = true;
    int matrix = 6;
};

// A file's nclx colour box.
struct ColourBox {
    int matrix = 6;
    bool full_range = true;
    int primaries = 1;
};

// A HEIC laid out as phones save them: a grid of HEVC tiles, each encoded by libheif on its own,
// assembled into one picture of four quadrants by the file's own boxes.
struct HeifGridOptions {
    int tile_width = 512;
    int tile_height = 512;
    int rotation = 0;     // quarter turns anticlockwise in the rotation box; 0: no box
    int mirror = -1;      // the mirror box's axis; -1: no box
    bool mirror_first = false;  // the mirror box listed before the rotation box
    std::optional<ColourBox> colour_box = ColourBox{};  // none: only the coded data signal their colours
    std::optional<ColourBox> tile_colour_box{};         // a box of each tile's own, as some phones write
    CodedColour coded{};
    int bit_depth = 8;
    bool one_piece = false;  // one coded picture of the whole size, assembled by the same boxes, not a grid
    Quadrants colours = kQuadrants;
    // Shapes a decoder must refuse or bound, as crafted files take them:
    int rotation_boxes = 1;     // how many times the rotation box is listed on the grid
    int mirror_boxes = 1;       // how many times the mirror box is listed on the grid
    bool shared_tile = false;   // every place of the grid shows one tile item, encoded once
    int repeated_extents = 1;   // each tile's data listed as this many extents, all over the same bytes
    int coded_tile_scale = 1;   // the tiles coded this many times larger than their size boxes say
    int empty_nal_units = 0;    // NAL units of no bytes before each tile's picture
    // Which tile item each place of the grid shows, in the grid's order (item 0, 1, ...); each item
    // holds its own copy of one tile encoded once. Empty: every place its own tile (or, shared, one).
    std::vector<int> places{};
    bool crop_box = false;      // a crop box on the grid that keeps the whole picture
    bool monochrome = false;    // tiles coded with luma alone, grey from the quadrants' luma
    // Size boxes that misstate the coded pictures, as some writers get them wrong:
    int coded_tile_shrink = 1;  // the tiles (or the one piece) coded this many times smaller than their size boxes say
    bool size_box_after_turn = false;  // the one piece's size box gives its size after the rotation box's turn
};

void save_heic_grid(const std::filesystem::path& path, int width, int height, const HeifGridOptions& options = {});

// What the coded data of a HEIF file (the first hvcC box in it) signals of its colours, read from
// its bytes.
CodedColour coded_colour(std::string_view heif);

struct HeifImageRelease {
    void operator()(heif_image* image) const { heif_image_release(image); }
};
using HeifImagePtr = std::unique_ptr<heif_image, HeifImageRelease>;

// The primary image of a HEIF file decoded whole by libheif into the colour space and chroma
// asked for, with the decoder named (null: libheif's own); otherwise the step that failed ("header",
// "primary" or "decode"), a colon, a blank and libheif's reason.
// `most_side`, when not 0, is the side limit libheif is given, as the decoder gives it.
std::expected<HeifImagePtr, std::string> libheif_decode(const std::filesystem::path& file, const char* decoder_id,
                                                       heif_colorspace colorspace, heif_chroma chroma,
                                                       int most_side = 0);

// A decoded JPEG (or any image libvips reads from memory).
struct Picture {
    int width = 0;
    int height = 0;
    int bands = 0;
    std::vector<std::uint8_t> pixels;  // interleaved 8-bit samples

    Rgb at(int x, int y) const;
    // The colour at the middle of a quadrant (0 top left, 1 top right, 2 bottom left, 3 bottom right).
    Rgb quadrant(int index) const;
};

Picture decode(std::string_view bytes);

// The JPEG markers before the image data (0xD8 SOI, 0xE0 APP0, 0xC0 SOF0, ...).
std::vector<int> jpeg_markers(std::string_view bytes);

// The system ids of the threads of libvips's thread set that run in this process now.
std::set<std::string> libvips_threads();

// Largest difference of one channel.
int colour_distance(const Rgb& a, const Rgb& b);

}  // namespace tamrel::testing
