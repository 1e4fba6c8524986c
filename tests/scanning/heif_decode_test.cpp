// HEIF thumbnails reduced straight from the planes libheif decodes to must look like the ones libvips
// makes from the whole picture: same size, turn and colours, and the same reason for a bad file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <libheif/heif.h>

#include <cstdlib>
#include <functional>

#include "scanning/heif_decode.hpp"
#include "scanning/image.hpp"
#include "scanning/memory_budget.hpp"
#include "support/image_fixtures.hpp"
#include "support/support.hpp"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using namespace tamrel::testing;

const fs::path kFixtures = TAMREL_TEST_FIXTURES;

struct HeifCase {
    std::string name;
    std::function<fs::path(const fs::path& folder)> make;
    Quadrants colours;  // as shown, upright; not checked for a real photo
    bool generated = true;
};

fs::path heic(const fs::path& folder, int width, int height, const HeifOptions& options) {
    const fs::path file = folder / "photo.heic";
    save_heic(file, width, height, options);
    return file;
}

fs::path grid(const fs::path& folder, int width, int height, const HeifGridOptions& options) {
    const fs::path file = folder / "grid.heic";
    save_heic_grid(file, width, height, options);
    return file;
}

std::vector<HeifCase> heif_cases() {
    return {
        {"Bt601FullRange", [](const fs::path& f) { return heic(f, 2400, 1600, {}); }, kQuadrants},
        {"Bt709LimitedRange",
         [](const fs::path& f) { return heic(f, 2400, 1600, {.matrix = 1, .full_range = false}); }, kQuadrants},
        {"Bt2020", [](const fs::path& f) { return heic(f, 2400, 1600, {.matrix = 9}); }, kQuadrants},
        {"UnspecifiedMatrix", [](const fs::path& f) { return heic(f, 2400, 1600, {.matrix = 2}); }, kQuadrants},
        {"UnspecifiedMatrixLimitedRange",
         [](const fs::path& f) { return heic(f, 2400, 1600, {.matrix = 2, .full_range = false}); }, kQuadrants},
        {"RotationBox", [](const fs::path& f) { return heic(f, 2400, 1200, {.orientation = 6}); },
         oriented(kQuadrants, 6)},
        {"MirrorBox", [](const fs::path& f) { return heic(f, 2400, 1600, {.orientation = 2}); },
         oriented(kQuadrants, 2)},
        {"OddSize", [](const fs::path& f) { return heic(f, 2401, 1203, {}); }, kQuadrants},
        {"TenBit", [](const fs::path& f) { return heic(f, 2400, 1600, {.bit_depth = 10}); }, kQuadrants},
        {"AlphaOnWhite", [](const fs::path& f) { return heic(f, 2400, 1600, {.alpha = true}); },
         {kRed, kWhite, kBlue, kWhite}},
        // Phones' grids of tiles, decoded tile by tile: cut to the picture's size, turned and
        // mirrored in the order the file lists it, deep, and described only by the coded tiles.
        {"GridOfTiles", [](const fs::path& f) { return grid(f, 2300, 1700, {}); }, kQuadrants},
        {"GridTurnedAnticlockwise", [](const fs::path& f) { return grid(f, 2400, 1600, {.rotation = 1}); },
         oriented(kQuadrants, 8)},
        {"GridTurnedThenMirrored", [](const fs::path& f) { return grid(f, 2400, 1600, {.rotation = 3, .mirror = 1}); },
         oriented(kQuadrants, 5)},
        {"GridMirroredThenTurned",
         [](const fs::path& f) { return grid(f, 2400, 1600, {.rotation = 3, .mirror = 1, .mirror_first = true}); },
         oriented(kQuadrants, 7)},
        {"GridMirroredTopToBottom", [](const fs::path& f) { return grid(f, 2400, 1600, {.mirror = 0}); },
         oriented(kQuadrants, 4)},
        {"GridTenBit", [](const fs::path& f) { return grid(f, 2400, 1600, {.bit_depth = 10}); }, kQuadrants},
        {"GridLimitedRangeSignalledOnlyByTheTiles",
         [](const fs::path& f) { return grid(f, 2400, 1600, {.colour_box = std::nullopt, .coded = {.full_range = false}}); }, kQuadrants},
        {"GridFullRangeSignalledOnlyByTheTiles",
         [](const fs::path& f) { return grid(f, 2400, 1600, {.colour_box = std::nullopt}); }, kQuadrants},
        // The colours libheif gives where the file's box and its coded data say different things
        // (colours that no reading clips, so that a wrong one shows).
        {"OnePieceSignallingLimitedRangeWithoutDescription",
         [](const fs::path& f) {
             return grid(f, 2400, 1600,
                         {.colour_box = std::nullopt,
                          .coded = {.signal = CodedColour::Signal::RangeOnly, .full_range = false},
                          .one_piece = true,
                          .colours = kMutedQuadrants});
         },
         // Read as the limited range they signal, the samples libheif's encoder wrote do not come
         // back as the colours it was given; only the two decodes are compared.
         {},
         false},
        {"GridWhoseBoxDisagreesWithItsTiles",
         [](const fs::path& f) {
             return grid(f, 2400, 1600,
                         {.colour_box = ColourBox{.matrix = 1, .full_range = false}, .colours = kMutedQuadrants});
         },
         kMutedQuadrants},
        {"CameraGridWithDisplayP3Profile", [](const fs::path&) { return kFixtures / "IMG_5195.HEIC"; }, {}, false},
    };
}

void PrintTo(const HeifCase& c, std::ostream* out) { *out << c.name; }

double mean_difference(const Picture& a, const Picture& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) sum += std::abs(int(a.pixels[i]) - int(b.pixels[i]));
    return sum / double(a.pixels.size());
}

class HeifPlanesTable : public ::testing::TestWithParam<HeifCase> {};

TEST_P(HeifPlanesTable, ThumbnailMatchesTheOneFromTheWholeRgbPicture) {
    const HeifCase& c = GetParam();
    TempDir dir;
    const fs::path photo = c.make(dir.path());

    auto planes = render_jpeg(photo, kThumbnailSize, 95, HeifDecoder::Planes);
    auto whole = render_jpeg(photo, kThumbnailSize, 95, HeifDecoder::Libvips);
    ASSERT_TRUE(planes) << planes.error();
    ASSERT_TRUE(whole) << whole.error();
    const Picture ours = decode(*planes);
    const Picture theirs = decode(*whole);
    ASSERT_EQ(ours.width, theirs.width);
    ASSERT_EQ(ours.height, theirs.height);
    ASSERT_EQ(ours.bands, 3);
    // A wrong matrix or range moves saturated colours by 10 and more, a wrong turn by 100.
    EXPECT_LT(mean_difference(ours, theirs), 3.0);
    if (c.generated) {
        for (int q = 0; q < 4; ++q) {
            const Rgb got = ours.quadrant(q);
            EXPECT_LE(colour_distance(got, theirs.quadrant(q)), 6) << "quadrant " << q;
            EXPECT_LE(colour_distance(got, c.colours[q]), 12)
                << "quadrant " << q << ": got " << got[0] << "," << got[1] << "," << got[2];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Generated, HeifPlanesTable, ::testing::ValuesIn(heif_cases()),
                         [](const auto& info) { return info.param.name; });

// Pictures with alpha are left to libvips, which flattens them; deep ones are read directly.
TEST(HeifFile, ReadsDirectlyOnlyWhatItConverts) {
    TempDir dir;
    struct Case {
        const char* name;
        HeifOptions options;
        bool direct;
    };
    const Case cases[] = {
        {"plain", {}, true},
        {"ten-bit", {.bit_depth = 10}, true},
        {"alpha", {.alpha = true}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = heic(dir.path(), 640, 480, c.options);
        auto opened = HeifFile::open(file);
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->decodes_directly(), c.direct);
    }
}

// Descriptors open in this process that a spawned program would inherit.
std::vector<std::string> inheritable_descriptors() {
    std::vector<std::string> open;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        if (fd <= 2) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) open.push_back(fs::read_symlink(entry.path()).string());
    }
    return open;
}

// The scan starts ExifTool while thumbnails are being made: an open HEIF file must not leak into it.
TEST(HeifFile, HoldsItsFileOnlyThroughADescriptorClosedOnExec) {
    TempDir dir;
    const fs::path file = heic(dir.path(), 640, 480, {});
    const auto before = inheritable_descriptors();
    auto opened = HeifFile::open(file);
    ASSERT_TRUE(opened);
    EXPECT_EQ(inheritable_descriptors(), before);
}

// Damage found only when the pixels are decoded gives the reason the libvips decoder gives, for a
// picture in one piece and for a phone's grid of tiles.
TEST(HeifFile, DamagedFilesFailWithTheSameReasonEitherWay) {
    TempDir dir;
    for (const bool tiles : {false, true}) {
        SCOPED_TRACE(tiles ? "grid" : "one piece");
        const fs::path whole = tiles ? grid(dir.path(), 2400, 1600, {}) : heic(dir.path(), 2400, 1600, {});
        const std::string bytes = read_file(whole);
        struct Case {
            const char* name;
            std::string content;
        };
        std::string scrambled = bytes;
        // The coded picture sits at the end of the file; noise over it breaks the stream.
        for (std::size_t i = scrambled.size() * 3 / 4; i < scrambled.size(); ++i) scrambled[i] = char(i * 7919 % 251);
        const Case cases[] = {
            {"truncated-header", bytes.substr(0, 200)},
            {"truncated-data", bytes.substr(0, bytes.size() * 9 / 10)},
            {"scrambled-data", scrambled},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const fs::path file = dir / (std::string(c.name) + ".heic");
            write_file(file, c.content);
            auto planes = render_jpeg(file, kThumbnailSize, 80, HeifDecoder::Planes);
            auto whole_rgb = render_jpeg(file, kThumbnailSize, 80, HeifDecoder::Libvips);
            ASSERT_EQ(planes.has_value(), whole_rgb.has_value());
            if (!planes) {
                EXPECT_EQ(planes.error(), whole_rgb.error());
            }
        }
    }
}

// A size box that misstates what the picture decodes to: libheif decodes the picture as coded
// while libvips, which shows the photo in the window, refuses it. The thumbnail and the window
// either both show the photo or both refuse it with the same reason.
TEST(HeifFile, TheThumbnailAndTheLoupeAgreeOnAPictureOfAnotherSizeThanItsSizeBox) {
    TempDir dir;
    struct Case {
        const char* name;
        int width;
        int height;
        HeifGridOptions options;
        std::string refusal;  // empty: both show it
    };
    const Case cases[] = {
        {"one piece as coded", 4096, 4096, {.one_piece = true}, ""},
        {"one piece boxed at four times its coded size", 4096, 4096, {.one_piece = true, .coded_tile_shrink = 8},
         "the HEIF image is refused: its size box gives it as 4096x4096 but it decodes to 512x512"},
        {"turned one piece boxed before the turn", 3072, 2048, {.rotation = 1, .one_piece = true}, ""},
        {"turned one piece boxed after the turn", 3072, 2048,
         {.rotation = 1, .one_piece = true, .size_box_after_turn = true},
         "the HEIF image is refused: its size box gives it as 3072x2048 but it decodes to 2048x3072"},
        {"grid of tiles as coded", 2048, 2048, {}, ""},
        {"grid of tiles boxed at twice their coded size", 2048, 2048, {.coded_tile_shrink = 2}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / "photo.heic";
        save_heic_grid(file, c.width, c.height, c.options);
        const auto thumbnail = make_thumbnail(file);
        const auto loupe = display_jpeg(file);
        // Every case is looked at, whichever fails.
        if (c.refusal.empty()) {
            EXPECT_TRUE(thumbnail.has_value()) << thumbnail.error().message;
            if (thumbnail) {
                EXPECT_EQ(std::max(decode(*thumbnail).width, decode(*thumbnail).height), kThumbnailSize);
            }
            EXPECT_TRUE(loupe.has_value()) << loupe.error().message;
        } else {
            EXPECT_FALSE(thumbnail.has_value());
            if (!thumbnail) {
                EXPECT_EQ(thumbnail.error().message,
                          "Could not make a thumbnail of \"" + file.string() + "\": " + c.refusal);
            }
            EXPECT_FALSE(loupe.has_value());
            if (!loupe) {
                EXPECT_EQ(loupe.error().message, "Could not show \"" + file.string() + "\": " + c.refusal);
            }
        }
    }
}

// A camera's large picture, which libvips would decode whole at more than the whole decode budget
// (and so be refused), is shown in the window reduced from its planes, within the budget.
TEST(HeifFile, TheLoupeShowsPicturesTooLargeForLibvipsWithinTheBudget) {
    TempDir dir;
    struct Case {
        const char* name;
        int width;
        int height;
        HeifGridOptions options;
    };
    // Each place its own tile item, holding a copy of one tile encoded once.
    auto places = [](int count) {
        std::vector<int> items;
        for (int i = 0; i < count; ++i) items.push_back(i);
        return items;
    };
    const Case cases[] = {
        {"45 megapixels in 8 bits", 8192, 5464, {.places = places(16 * 11)}},
        {"25 megapixels in 10 bits", 6144, 4096, {.bit_depth = 10, .places = places(12 * 8)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = dir / "photo.heic";
        save_heic_grid(file, c.width, c.height, c.options);
        const auto loupe = display_jpeg(file);
        ASSERT_TRUE(loupe.has_value()) << loupe.error().message;
        const Picture shown = decode(*loupe);
        EXPECT_EQ(shown.width, kDisplaySize);
        EXPECT_NEAR(shown.height, c.height * kDisplaySize / c.width, 1);
        EXPECT_EQ(full_decode_budget().held(), 0u);
    }
}

// A phone's grid is decoded one tile at a time, so that a decode holds a tile and its data rather
// than the picture several times over (some 75 MiB for 12 megapixels).
TEST(HeifFile, PhoneGridsAreDecodedTileByTile) {
    TempDir dir;
    struct Case {
        const char* name;
        fs::path file;
    };
    const Case cases[] = {
        {"camera grid", kFixtures / "IMG_5195.HEIC"},
        {"generated grid", grid(dir.path(), 4032, 3024, {})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto opened = HeifFile::open(c.file);
        ASSERT_TRUE(opened);
        EXPECT_TRUE(opened->decodes_by_tiles());
        EXPECT_LT(opened->decode_bytes(), std::size_t{16} << 20);
        const std::size_t pixels = std::size_t(opened->width()) * std::size_t(opened->height());
        EXPECT_GT(pixels, std::size_t{8'000'000});
    }
}

// Any one byte of a grid's boxes damaged: the file is refused, left to libheif, or decoded, and the
// decode never reads outside the file or its buffers (the boxes give sizes and offsets of their own).
TEST(HeifFile, AGridWithAnyByteOfItsBoxesDamagedFailsOrDecodes) {
    TempDir dir;
    const fs::path original = grid(dir.path(), 700, 500, {.tile_width = 256, .tile_height = 256, .rotation = 1});
    const std::string bytes = read_file(original);
    // The meta box follows the file type box.
    auto size_at = [&](std::size_t at) {
        std::size_t size = 0;
        for (std::size_t i = 0; i < 4; ++i) size = size << 8 | std::uint8_t(bytes[at + i]);
        return size;
    };
    const std::size_t meta_start = size_at(0);
    const std::size_t meta_size = size_at(meta_start);
    ASSERT_EQ(bytes.substr(meta_start + 4, 4), "meta");
    const fs::path file = dir / "damaged.heic";
    int decoded = 0, refused = 0;
    for (std::size_t at = meta_start; at < meta_start + meta_size; ++at) {
        for (const std::uint8_t mask : {std::uint8_t{0xFF}, std::uint8_t{0x01}}) {
            std::string damaged = bytes;
            damaged[at] = char(std::uint8_t(damaged[at]) ^ mask);
            write_file(file, damaged);
            auto opened = HeifFile::open(file);
            if (!opened) {
                ++refused;
                continue;
            }
            auto pixels = opened->decode_reduced(64);
            if (pixels) {
                ++decoded;
                EXPECT_GT(pixels->width, 0);
                EXPECT_GT(pixels->height, 0);
            } else {
                ++refused;
            }
        }
    }
    // Most bytes are in the tiles' locations, sizes and references.
    EXPECT_GT(decoded, 0);
    EXPECT_GT(refused, 0);
}

// What one decoder made of a file: the picture's form, every plane's samples and the colour
// description, or libheif's error.
struct Decoded {
    std::string error;
    int colorspace = -1;
    int chroma = -1;
    std::vector<std::string> planes;  // per channel: size, bits and the samples row by row
    std::string nclx;

    bool operator==(const Decoded&) const = default;
};

Decoded failed(std::string error) {
    Decoded out;
    out.error = std::move(error);
    return out;
}

Decoded decode_with(const fs::path& file, const char* decoder_id) {
    Decoded out;
    auto decoded = libheif_decode(file, decoder_id, heif_colorspace_RGB, heif_chroma_444);
    if (!decoded) return failed(decoded.error());
    const HeifImagePtr& image = *decoded;
    out.colorspace = heif_image_get_colorspace(image.get());
    out.chroma = heif_image_get_chroma_format(image.get());
    for (const heif_channel channel : {heif_channel_R, heif_channel_G, heif_channel_B, heif_channel_Alpha}) {
        if (!heif_image_has_channel(image.get(), channel)) continue;
        const int width = heif_image_get_width(image.get(), channel);
        const int height = heif_image_get_height(image.get(), channel);
        const int bits = heif_image_get_bits_per_pixel_range(image.get(), channel);
        int stride = 0;
        const std::uint8_t* samples = heif_image_get_plane_readonly(image.get(), channel, &stride);
        std::string plane = std::to_string(width) + "x" + std::to_string(height) + "@" + std::to_string(bits) + ":";
        const std::size_t row = std::size_t(width) * std::size_t((bits + 7) / 8);
        for (int y = 0; y < height; ++y)
            plane.append(reinterpret_cast<const char*>(samples) + std::size_t(y) * std::size_t(stride), row);
        out.planes.push_back(std::move(plane));
    }
    heif_color_profile_nclx* nclx = nullptr;
    if (heif_image_get_nclx_color_profile(image.get(), &nclx).code == heif_error_Ok && nclx) {
        out.nclx = std::to_string(nclx->matrix_coefficients) + "/" + std::to_string(nclx->full_range_flag);
        heif_nclx_color_profile_free(nclx);
    }
    return out;
}

// The threaded decoder must hand libheif exactly what libheif's own decoder does, for a picture
// coded in one piece (with its worker threads) and for a camera's tiles (on libheif's threads),
// with alpha, deeper samples and odd sizes; a file cut short must fail, not crash.
TEST(HeifFile, ThreadedDecoderGivesWhatLibheifsOwnGives) {
    ASSERT_TRUE(register_hevc_decoder());
    TempDir dir;
    for (const HeifCase& c : heif_cases()) {
        SCOPED_TRACE(c.name);
        const fs::path folder = dir.path() / c.name;
        fs::create_directories(folder);
        const fs::path file = c.make(folder);
        const Decoded own = decode_with(file, nullptr);
        ASSERT_EQ(own.error, "");
        for (const int threads : {1, 4}) {
            SCOPED_TRACE(threads);
            const HevcDecoderThreads scope(threads);
            const Decoded ours = decode_with(file, kHevcDecoderId);
            EXPECT_EQ(ours.error, "");
            EXPECT_EQ(ours.colorspace, own.colorspace);
            EXPECT_EQ(ours.chroma, own.chroma);
            EXPECT_EQ(ours.nclx, own.nclx);
            ASSERT_EQ(ours.planes.size(), own.planes.size());
            for (std::size_t i = 0; i < own.planes.size(); ++i)
                EXPECT_TRUE(ours.planes[i] == own.planes[i]) << "plane " << i << " differs";
        }
    }

    // The coded picture cut short is refused.
    const fs::path whole = heic(dir.path(), 1200, 800, {});
    std::string bytes = read_file(whole);
    const fs::path cut = dir.path() / "cut.heic";
    write_file(cut, bytes.substr(0, bytes.size() - bytes.size() / 3));
    const HevcDecoderThreads scope(4);
    EXPECT_NE(decode_with(cut, kHevcDecoderId).error, "");
}

}  // namespace
}  // namespace tamrel
