// HEIF thumbnails reduced straight from the decoded planes must look like the ones libvips makes
// from the whole RGB picture: same size, turn and colours, and the same reason for a bad file.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>

#include "heif_decode.hpp"
#include "image.hpp"
#include "image_fixtures.hpp"
#include "memory_budget.hpp"
#include "support.hpp"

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

std::vector<HeifCase> heif_cases() {
    return {
        {"Bt601FullRange", [](const fs::path& f) { return heic(f, 2400, 1600, {}); }, kQuadrants},
        {"Bt709LimitedRange",
         [](const fs::path& f) { return heic(f, 2400, 1600, {.matrix = 1, .full_range = false}); }, kQuadrants},
        {"Bt2020", [](const fs::path& f) { return heic(f, 2400, 1600, {.matrix = 9}); }, kQuadrants},
        {"UnspecifiedMatrix", [](const fs::path& f) { return heic(f, 2400, 1600, {.matrix = 2}); }, kQuadrants},
        {"RotationBox", [](const fs::path& f) { return heic(f, 2400, 1200, {.orientation = 6}); },
         oriented(kQuadrants, 6)},
        {"MirrorBox", [](const fs::path& f) { return heic(f, 2400, 1600, {.orientation = 2}); },
         oriented(kQuadrants, 2)},
        {"OddSize", [](const fs::path& f) { return heic(f, 2401, 1203, {}); }, kQuadrants},
        {"TenBit", [](const fs::path& f) { return heic(f, 2400, 1600, {.bit_depth = 10}); }, kQuadrants},
        {"AlphaOnWhite", [](const fs::path& f) { return heic(f, 2400, 1600, {.alpha = true}); },
         {kRed, kWhite, kBlue, kWhite}},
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

// A photo reduced from its planes still takes its share of the decode budget first.
TEST(HeifFile, ReductionFromThePlanesWaitsForTheBudget) {
    using namespace std::chrono_literals;
    TempDir dir;
    const fs::path file = heic(dir.path(), 2400, 1600, {});
    MemoryBudget& budget = full_decode_budget();
    auto everything = budget.take(budget.capacity());
    auto made = std::async(std::launch::async, [&] { return make_thumbnail(file); });
    ASSERT_TRUE(testing::eventually([&] { return budget.waiting() == 1; }, 10s));
    EXPECT_EQ(made.wait_for(0s), std::future_status::timeout);
    everything = MemoryBudget::Lease{};
    ASSERT_EQ(made.wait_for(30s), std::future_status::ready);
    const auto jpeg = made.get();
    ASSERT_TRUE(jpeg.has_value()) << jpeg.error().message;
    EXPECT_EQ(decode(*jpeg).width, 512);
    EXPECT_EQ(budget.held(), 0u);
}

// Damage found only when the pixels are decoded gives the reason the libvips decoder gives.
TEST(HeifFile, DamagedFilesFailWithTheSameReasonEitherWay) {
    TempDir dir;
    const fs::path whole = heic(dir.path(), 2400, 1600, {});
    const std::string bytes = read_file(whole);
    struct Case {
        const char* name;
        std::string content;
    };
    std::string scrambled = bytes;
    // The coded picture sits at the end of a file libheif writes; noise over it breaks the stream.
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

}  // namespace
}  // namespace tamrel
