// The tile-by-tile decode must read a file's colours as libheif does, whichever of the file's colour
// box and its coded data's own signal says what: the thumbnail is made on that path and the window
// shows the same photo through libheif, so any other reading shows one photo in two colourings.
#include <gtest/gtest.h>
#include <libde265/de265.h>
#include <libheif/heif.h>

#include <cmath>
#include <memory>

#include "scanning/heif_decode.hpp"
#include "support/image_fixtures.hpp"
#include "support/support.hpp"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using namespace tamrel::testing;
using Signal = CodedColour::Signal;

struct ColourCase {
    std::string name;
    HeifGridOptions options;
    bool by_tiles = true;  // whether the file is decoded tile by tile
};

void PrintTo(const ColourCase& c, std::ostream* out) { *out << c.name; }

// Boxes that disagree with the tiles' signals (in range, matrix or both), so that reading one where
// libheif reads the other moves the colours.
constexpr ColourBox kLimitedBt601Box{.matrix = 6, .full_range = false};
constexpr ColourBox kFullBt709Box{.matrix = 1, .full_range = true};

std::vector<ColourCase> colour_cases() {
    const std::pair<const char*, CodedColour> signals[] = {
        {"TilesLimited", {.signal = Signal::RangeOnly, .full_range = false}},
        {"TilesFull", {.signal = Signal::RangeOnly, .full_range = true}},
        {"TilesBt709", {.signal = Signal::Described, .full_range = true, .matrix = 1}},
        {"TilesSilent", {.signal = Signal::Nothing}},
    };
    std::vector<ColourCase> cases;
    // The file's colour box, or none, over every signal of the coded data, for a grid (whose own box
    // libheif does not convert by) and a picture in one piece (whose box it does).
    for (const bool one_piece : {false, true}) {
        for (const bool boxed : {false, true}) {
            for (const auto& [name, coded] : signals) {
                HeifGridOptions options{.colour_box = boxed ? std::optional(kLimitedBt601Box) : std::nullopt,
                                        .coded = coded,
                                        .one_piece = one_piece};
                cases.push_back({std::string(boxed ? "Box" : "NoBox") + name + (one_piece ? "OnePiece" : "Grid"),
                                 options});
            }
        }
    }
    // A grid's tiles with a box of their own, which libheif converts each tile by.
    cases.push_back({"GridTilesWithBoxesOfTheirOwn",
                     {.colour_box = kLimitedBt601Box, .tile_colour_box = kFullBt709Box,
                      .coded = {.signal = Signal::RangeOnly, .full_range = false}}});
    cases.push_back({"GridWithoutBoxTilesWithBoxesOfTheirOwn",
                     {.colour_box = std::nullopt, .tile_colour_box = kLimitedBt601Box,
                      .coded = {.signal = Signal::Described, .full_range = true, .matrix = 1}}});
    // Grey pictures, which libheif shows as their luma whatever the range it is coded in.
    for (const bool one_piece : {false, true}) {
        for (const bool boxed : {false, true}) {
            cases.push_back({std::string("MonochromeLimited") + (boxed ? "Box" : "NoBox") + (one_piece ? "OnePiece" : "Grid"),
                             {.colour_box = boxed ? std::optional(kLimitedBt601Box) : std::nullopt,
                              .coded = {.signal = Signal::RangeOnly, .full_range = false},
                              .one_piece = one_piece,
                              .monochrome = true}});
        }
    }
    // A box that libheif reads but cannot give through its interface (primaries of a reserved value):
    // the picture is left to libheif.
    cases.push_back({"BoxOfUnknownPrimaries",
                     {.colour_box = ColourBox{.matrix = 1, .full_range = true, .primaries = 3},
                      .coded = {.signal = Signal::RangeOnly, .full_range = false},
                      .one_piece = true},
                     false});
    for (ColourCase& c : cases) c.options.colours = kMutedQuadrants;
    return cases;
}

// An interleaved RGB picture, 8 bits a sample.
struct Rgb8 {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> samples;
};

// libheif's own decode of the file, whole, as the window shows it: with its own decoder (null) or
// another one it was given.
Rgb8 decoded_whole(const fs::path& file, const char* decoder_id) {
    auto decoded = libheif_decode(file, decoder_id, heif_colorspace_RGB, heif_chroma_interleaved_RGB);
    if (!decoded) throw std::runtime_error(decoded.error());
    const HeifImagePtr& image = *decoded;
    Rgb8 out;
    out.width = heif_image_get_width(image.get(), heif_channel_interleaved);
    out.height = heif_image_get_height(image.get(), heif_channel_interleaved);
    int stride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    for (int y = 0; y < out.height; ++y)
        out.samples.insert(out.samples.end(), plane + std::size_t(y) * std::size_t(stride),
                           plane + std::size_t(y) * std::size_t(stride) + std::size_t(out.width) * 3);
    return out;
}

// The mean of each box of `shrink` pixels, as the reduced decode makes them.
Rgb8 box_means(const Rgb8& in, int shrink) {
    Rgb8 out;
    out.width = (in.width + shrink - 1) / shrink;
    out.height = (in.height + shrink - 1) / shrink;
    for (int by = 0; by < out.height; ++by) {
        for (int bx = 0; bx < out.width; ++bx) {
            double sums[3] = {0, 0, 0};
            int count = 0;
            for (int y = by * shrink; y < std::min(in.height, (by + 1) * shrink); ++y) {
                for (int x = bx * shrink; x < std::min(in.width, (bx + 1) * shrink); ++x, ++count)
                    for (int c = 0; c < 3; ++c)
                        sums[c] += in.samples[(std::size_t(y) * std::size_t(in.width) + std::size_t(x)) * 3 + std::size_t(c)];
            }
            for (const double sum : sums) out.samples.push_back(std::uint8_t(std::lround(sum / count)));
        }
    }
    return out;
}

class HeifColourTable : public ::testing::TestWithParam<ColourCase> {};

TEST_P(HeifColourTable, TilesAreReadInTheColoursLibheifGivesThem) {
    const ColourCase& c = GetParam();
    TempDir dir;
    const fs::path file = dir / "photo.heic";
    save_heic_grid(file, 1024, 768, c.options);

    // The file carries what the case is named for: a colour box or none, as libheif reads it, and
    // the coded data's own signal, as its bytes hold it.
    const CodedColour& coded = c.options.coded;
    const CodedColour carried = coded_colour(read_file(file));
    EXPECT_EQ(carried.signal, coded.signal);
    if (coded.signal != Signal::Nothing) {
        EXPECT_EQ(carried.full_range, coded.full_range);
    }
    if (coded.signal == Signal::Described) {
        EXPECT_EQ(carried.matrix, coded.matrix);
    }
    {
        std::unique_ptr<heif_context, decltype(&heif_context_free)> context(heif_context_alloc(), &heif_context_free);
        ASSERT_EQ(heif_context_read_from_file(context.get(), file.c_str(), nullptr).code, heif_error_Ok);
        heif_image_handle* handle = nullptr;
        ASSERT_EQ(heif_context_get_primary_image_handle(context.get(), &handle).code, heif_error_Ok);
        // libheif reports a grid's colours from its first tile when the grid has no box of its own.
        const bool described = c.options.colour_box || (c.options.tile_colour_box && !c.options.one_piece);
        EXPECT_EQ(heif_image_handle_get_color_profile_type(handle) == heif_color_profile_type_nclx, described);
        heif_image_handle_release(handle);
    }

    auto opened = HeifFile::open(file);
    ASSERT_TRUE(opened);
    ASSERT_EQ(opened->decodes_by_tiles(), c.by_tiles);
    auto ours = opened->decode_reduced(64);
    ASSERT_TRUE(ours);
    const Rgb8 whole = decoded_whole(file, nullptr);
    const Rgb8 theirs = box_means(whole, 1024 / 64);
    ASSERT_EQ(ours->width, theirs.width);
    ASSERT_EQ(ours->height, theirs.height);
    // A range read wrongly moves these colours by 10 levels and more, a matrix by 5 and more.
    double total = 0;
    int most = 0;
    for (std::size_t i = 0; i < theirs.samples.size(); ++i) {
        const int difference = std::abs(int(ours->samples[i]) - int(theirs.samples[i]));
        total += difference;
        most = std::max(most, difference);
    }
    EXPECT_LT(total / double(theirs.samples.size()), 0.5);
    EXPECT_LE(most, 2);

    // A file decoded whole goes through libheif with the threaded decoder, which must leave the
    // colours to libheif just the same.
    ASSERT_TRUE(register_hevc_decoder());
    EXPECT_TRUE(decoded_whole(file, kHevcDecoderId).samples == whole.samples);
}

INSTANTIATE_TEST_SUITE_P(Generated, HeifColourTable, ::testing::ValuesIn(colour_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tamrel
