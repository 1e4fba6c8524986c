// HEIF files that libheif refuses to decode must be refused by the tile-by-tile decode too, with
// libheif's reason and before anything is decoded, by the thumbnail and the loupe alike; the files
// just inside each limit are made by all three.
#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <chrono>
#include <functional>
#include <future>

#include "scanning/heif_decode.hpp"
#include "scanning/image.hpp"
#include "scanning/memory_budget.hpp"
#include "support/image_fixtures.hpp"
#include "support/support.hpp"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace tamrel::testing;

// libheif's own decode of the primary image, with the side limit the decoder gives it: empty when
// it decodes, its error message otherwise.
std::string libheif_refusal(const fs::path& file) {
    auto decoded = libheif_decode(file, nullptr, heif_colorspace_RGB, heif_chroma_444, kMostHeifGridSide);
    if (decoded) return {};
    // libheif's reason without the step it failed at; one of its messages ends in a line break,
    // which a message of ours leaves out.
    std::string message = decoded.error().substr(decoded.error().find(": ") + 2);
    while (message.ends_with('\n')) message.pop_back();
    return message;
}

struct LimitCase {
    std::string name;
    int width;
    int height;
    HeifGridOptions options;
    // The end of libheif's message when it refuses the file; empty when it decodes it.
    std::string refusal;
};

void PrintTo(const LimitCase& c, std::ostream* out) { *out << c.name; }

HeifGridOptions shared(int tile, HeifGridOptions options = {}) {
    options.tile_width = options.tile_height = tile;
    options.shared_tile = true;
    return options;
}

const std::string kTooLarge = "Image size 16384x512 exceeds the maximum image size 16384x16384";
const std::string kTooManyTiles = "Too many derived-image decode operations";
const std::string kAmplified = "Too many pixels decoded for derived images (possible reference amplification)";
const std::string kTwoTransforms = "Multiple irot, imir, or clap properties associated with one item";
const std::string kTooManyPictures = "Image data was rejected because it contains more than 8 coded pictures in one decode.";

// Tile items placed over a grid of 64-pixel tiles, each item its own copy of one tile.
HeifGridOptions placed(int tile, std::vector<int> places, HeifGridOptions options = {}) {
    options.tile_width = options.tile_height = tile;
    options.places = std::move(places);
    return options;
}

// Item 0, 1, 2... at the places in order, with `changes` (place, item) made to it.
std::vector<int> distinct(int count, std::initializer_list<std::pair<int, int>> changes = {}) {
    std::vector<int> places(std::size_t(count), 0);
    for (int i = 0; i < count; ++i) places[std::size_t(i)] = i;
    for (const auto& [place, item] : changes) places[std::size_t(place)] = item;
    return places;
}

std::vector<int> runs(std::initializer_list<std::pair<int, int>> item_counts) {
    std::vector<int> places;
    for (const auto& [item, count] : item_counts) places.insert(places.end(), std::size_t(count), item);
    return places;
}

std::vector<LimitCase> limit_cases() {
    std::vector<int> thousand_and_one_shared = distinct(2000);
    for (std::size_t i = 1000; i < 2000; ++i) thousand_and_one_shared[i] = 1000;
    return {
        // One small tile shown at every place of a grid: a file of a few kilobytes for a picture of
        // any size. The side is the decoder's bound, which libheif is given.
        {"GridAsWideAsTheBound", 16384, 512, shared(512), kTooLarge},
        {"GridJustNarrowEnough", 16383, 512, shared(512), ""},
        // A grid with a crop box is decoded whole by libheif: the bound is the same.
        {"CroppedGridAsWideAsTheBound", 16384, 512, shared(512, {.crop_box = true}), kTooLarge},
        {"CroppedGridJustNarrowEnough", 16383, 512, shared(512, {.crop_box = true}), ""},
        // A picture in one piece is refused only past the side, as libheif reads its header.
        {"OnePieceWiderThanTheBound", 16385, 64, {.one_piece = true},
         "Image size 16385x64 exceeds the maximum image size 16384x16384"},
        {"OnePieceAsWideAsTheBound", 16384, 64, {.one_piece = true}, ""},
        {"TwoThousandTiles", 125 * 64, 16 * 64, shared(64), kTooManyTiles},
        {"NineteenHundredNinetyEightTiles", 222 * 64, 9 * 64, shared(64), ""},
        // libheif counts its decodes against twice what the tile items shown once would take.
        {"TwoThousandDistinctTiles", 125 * 64, 16 * 64, placed(64, distinct(2000)), ""},
        {"ThousandDistinctTilesAndOneAtAThousandPlaces", 125 * 64, 16 * 64, placed(64, thousand_and_one_shared), ""},
        {"ThousandTilesEachAtTwoPlaces", 125 * 64, 16 * 64, placed(64, [] {
             std::vector<int> places;
             for (int i = 0; i < 2000; ++i) places.push_back(i / 2);
             return places;
         }()), ""},
        {"TwoTilesAtAThousandPlacesEach", 125 * 64, 16 * 64, placed(64, runs({{0, 1000}, {1, 1000}})), kTooManyTiles},
        {"OneTileAtAllPlacesButTwo", 125 * 64, 16 * 64, placed(64, runs({{0, 1998}, {1, 1}, {2, 1}})), kTooManyTiles},
        // Two rows of tiles whose second row shows 447 and 448 of its 512 rows: the tile repeated
        // beyond twice the picture and two tiles, and just within.
        {"RepeatedTileBeyondTheAllowance", 8192, 959, shared(512), kAmplified},
        {"RepeatedTileWithinTheAllowance", 8192, 960, shared(512), ""},
        // The same pixels, in distinct tiles but for one: libheif counts as it goes, so a tile shown
        // again after many others is allowed, and one shown many times before them is not.
        {"LastPlaceRepeatsTheFirstTile", 8192, 600, placed(512, distinct(32, {{31, 0}})), ""},
        {"OneTileAtTwentyFourPlacesThenDistinctTiles", 8192, 600,
         placed(512, runs({{0, 24}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}})), kAmplified},
        {"DistinctTilesThenOneAtTwentyFourPlaces", 8192, 600,
         placed(512, runs({{1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}, {6, 1}, {7, 1}, {8, 1}, {0, 24}})), ""},
        {"TwoRotations", 2400, 1600, {.rotation = 1, .rotation_boxes = 2}, kTwoTransforms},
        {"TwoMirrors", 2400, 1600, {.mirror = 1, .mirror_boxes = 2}, kTwoTransforms},
        {"ARotationAndAMirror", 2400, 1600, {.rotation = 1, .mirror = 1}, ""},
        {"TileDataRepeatedThirtyTwoTimes", 2400, 1600, {.repeated_extents = 32}, kTooManyPictures},
        {"TileDataRepeatedNineTimes", 2400, 1600, {.repeated_extents = 9}, kTooManyPictures},
        {"TileDataRepeatedEightTimes", 2400, 1600, {.repeated_extents = 8}, ""},
        {"EmptyNalUnitsBeforeEachTile", 2400, 1600, {.empty_nal_units = 3}, ""},
    };
}

class LibheifLimits : public ::testing::TestWithParam<LimitCase> {};

// The thumbnail is asked with the whole decode budget held elsewhere: a file refused before it is
// decoded never asks for the budget, while a decode waits for it.
TEST_P(LibheifLimits, TheThumbnailAndTheLoupeDecodeOrRefuseAsLibheifDoes) {
    const LimitCase& c = GetParam();
    TempDir dir;
    const fs::path file = dir / "grid.heic";
    save_heic_grid(file, c.width, c.height, c.options);

    const std::string theirs = libheif_refusal(file);
    if (c.refusal.empty()) {
        ASSERT_EQ(theirs, "");
    } else {
        ASSERT_TRUE(theirs.ends_with(c.refusal)) << theirs;
    }

    MemoryBudget& budget = full_decode_budget();
    auto everything = budget.take(budget.capacity());
    auto made = std::async(std::launch::async, [&] { return make_thumbnail(file); });
    ASSERT_TRUE(eventually([&] { return budget.waiting() == 1 || made.wait_for(0s) == std::future_status::ready; },
                           30s));
    const bool asked_for_the_budget = budget.waiting() == 1;
    everything = MemoryBudget::Lease{};
    const auto thumbnail = made.get();
    EXPECT_EQ(budget.held(), 0u);
    const auto loupe = display_jpeg(file);

    if (c.refusal.empty()) {
        EXPECT_TRUE(asked_for_the_budget);
        ASSERT_TRUE(thumbnail.has_value()) << thumbnail.error().message;
        const Picture picture = decode(*thumbnail);
        EXPECT_EQ(std::max(picture.width, picture.height), 512);
        EXPECT_TRUE(loupe.has_value()) << loupe.error().message;
    } else {
        EXPECT_FALSE(asked_for_the_budget);
        const std::string reason = "libheif refuses the HEIF image: " + theirs;
        ASSERT_FALSE(thumbnail.has_value());
        EXPECT_EQ(thumbnail.error().message, "Could not make a thumbnail of \"" + file.string() + "\": " + reason);
        ASSERT_FALSE(loupe.has_value());
        EXPECT_EQ(loupe.error().message, "Could not show \"" + file.string() + "\": " + reason);
    }
}

INSTANTIATE_TEST_SUITE_P(Grids, LibheifLimits, ::testing::ValuesIn(limit_cases()),
                         [](const auto& info) { return info.param.name; });

// Runs `make` while the whole decode budget is held elsewhere; its outcome, or nothing when it
// waited for the budget (it is then let through, so that it ends).
template <typename Make>
auto made_while_the_budget_is_held(Make make) -> std::optional<decltype(make())> {
    MemoryBudget& budget = full_decode_budget();
    std::future<decltype(make())> made;
    auto everything = budget.take(budget.capacity());
    made = std::async(std::launch::async, make);
    if (!eventually([&] { return budget.waiting() == 1 || made.wait_for(0s) == std::future_status::ready; }, 30s))
        return std::nullopt;
    const bool waited = budget.waiting() == 1;
    everything.reset();
    auto outcome = made.get();
    if (waited) return std::nullopt;
    return outcome;
}

// A grid that libheif decodes whole, too large for the whole decode budget (some 800 MB at the
// bound's side), is refused at once, in the thumbnail and the window alike, rather than waiting
// until nothing else is decoded and then taking the process past its memory.
TEST(HeifLimits, AWholeDecodeLargerThanTheBudgetIsRefusedWithoutWaiting) {
    TempDir dir;
    const fs::path file = dir / "grid.heic";
    save_heic_grid(file, 16383, 8192, shared(512, {.crop_box = true}));
    const std::string more = "more than the 400 MiB set aside for decoding";

    const auto thumbnail = made_while_the_budget_is_held([&] { return make_thumbnail(file); });
    ASSERT_TRUE(thumbnail.has_value()) << "the thumbnail waited for the budget";
    ASSERT_FALSE(thumbnail->has_value());
    EXPECT_TRUE(thumbnail->error().message.starts_with("Could not make a thumbnail of \"" + file.string() +
                                                       "\": decoding the HEIF image would take "))
        << thumbnail->error().message;
    EXPECT_TRUE(thumbnail->error().message.ends_with(more)) << thumbnail->error().message;

    const auto loupe = made_while_the_budget_is_held([&] { return display_jpeg(file); });
    ASSERT_TRUE(loupe.has_value()) << "the loupe waited for the budget";
    ASSERT_FALSE(loupe->has_value());
    EXPECT_TRUE(loupe->error().message.ends_with(more)) << loupe->error().message;
    EXPECT_EQ(full_decode_budget().held(), 0u);
}

// The file's own boxes are read before libheif reads them, so that a grid refused by what they say
// costs no time in libheif's reading of its header (some fifteen seconds for a grid of 19,600
// tiles). Shown by a grid that libheif, given the decoder's bound, refuses as it reads the header:
// read by libheif first, the file would be refused as a damaged header; read by its boxes first,
// it is refused with libheif's reason.
TEST(HeifLimits, AGridPastTheBoundIsRefusedBeforeLibheifReadsItsHeader) {
    TempDir dir;
    const fs::path file = dir / "grid.heic";
    std::vector<int> places(35 * 35);
    for (std::size_t i = 0; i < places.size(); ++i) places[i] = int(i);
    save_heic_grid(file, 35 * 512, 35 * 512, placed(512, places));
    const std::string words =
        "Memory allocation error: Security limit exceeded: Image size 17920x17920 exceeds the maximum image size "
        "16384x16384";
    const auto theirs = libheif_decode(file, nullptr, heif_colorspace_RGB, heif_chroma_444, kMostHeifGridSide);
    ASSERT_FALSE(theirs.has_value());
    ASSERT_TRUE(theirs.error().starts_with("header: " + words)) << theirs.error();

    const std::string reason = "libheif refuses the HEIF image: " + words;
    const auto thumbnail = make_thumbnail(file);
    ASSERT_FALSE(thumbnail.has_value());
    EXPECT_EQ(thumbnail.error().message, "Could not make a thumbnail of \"" + file.string() + "\": " + reason);
    const auto loupe = display_jpeg(file);
    ASSERT_FALSE(loupe.has_value());
    EXPECT_EQ(loupe.error().message, "Could not show \"" + file.string() + "\": " + reason);
}

// libheif decodes a picture at its coded size, whatever its size box says: what a decode it makes
// whole asks of the budget (and whether it is refused for being larger than the budget) follows
// the coded pictures, the whole picture's or its tiles', not the size boxes.
TEST(HeifLimits, AWholeDecodeAsksForWhatItsCodedPicturesHold) {
    TempDir dir;
    struct Case {
        const char* name;
        int side;
        HeifGridOptions options;
        std::size_t at_least;  // bytes
    };
    const Case cases[] = {
        {"one piece coded at four times its size box", 512,
         {.one_piece = true, .coded_tile_scale = 4, .crop_box = true}, std::size_t{2048} * 2048 * 6},
        {"tiles coded at four times their size boxes", 1024,
         {.coded_tile_scale = 4, .crop_box = true}, std::size_t{1024} * 1024 * 6 + std::size_t{2048} * 2048 * 4 * 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / "photo.heic";
        save_heic_grid(file, c.side, c.side, c.options);
        ASSERT_EQ(libheif_refusal(file), "");
        auto opened = HeifFile::open(file);
        ASSERT_TRUE(opened);
        ASSERT_FALSE(opened->decodes_by_tiles());
        EXPECT_EQ(opened->width(), c.side);
        EXPECT_GE(opened->decode_bytes(), c.at_least);
    }
}

// A tile whose coded data repeats is decoded from its first picture alone: it holds the decoder
// and the budget no longer than the tile coded once.
TEST(HeifLimits, RepeatedCodedDataCostsTheDecodeNothing) {
    TempDir dir;
    const fs::path once = dir / "once.heic";
    const fs::path repeated = dir / "repeated.heic";
    save_heic_grid(once, 2400, 1600, {});
    save_heic_grid(repeated, 2400, 1600, {.repeated_extents = 8});
    auto plain = HeifFile::open(once);
    auto eightfold = HeifFile::open(repeated);
    ASSERT_TRUE(plain && eightfold);
    ASSERT_TRUE(plain->decodes_by_tiles() && eightfold->decodes_by_tiles());
    EXPECT_EQ(eightfold->decode_bytes(), plain->decode_bytes());
}

// A tile decodes to its coded size: tiles coded larger than the places their size boxes give them
// would cost the tile-by-tile decode more than the picture shows, and are libheif's to decode.
TEST(HeifLimits, OnlyTilesCodedAtTheirOwnSizeAreDecodedOneByOne) {
    TempDir dir;
    struct Case {
        const char* name;
        HeifGridOptions options;
        bool by_tiles;
    };
    const Case cases[] = {
        {"coded at their size", {}, true},
        {"coded twice their size", {.coded_tile_scale = 2}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / "grid.heic";
        save_heic_grid(file, 2400, 1600, c.options);
        auto opened = HeifFile::open(file);
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->decodes_by_tiles(), c.by_tiles);
        EXPECT_EQ(libheif_refusal(file), "");
        const auto thumbnail = make_thumbnail(file);
        ASSERT_TRUE(thumbnail.has_value()) << thumbnail.error().message;
        EXPECT_EQ(decode(*thumbnail).width, 512);
    }
}

}  // namespace
}  // namespace tamrel
