/*
 * Tests the photo pipeline: thumbnail and full-size display JPEG making, the error message given
 * for each kind of unreadable file, file-kind detection by leading bytes, and how the image
 * library is set up. A table of generated source files drives one parameterised test that checks
 * each thumbnail's size, orientation, per-quadrant colour and stripped markers. Other tests call
 * the same entry points concurrently from many threads. They check that every failure names its
 * own file, that nothing is printed to standard error, and that no library worker threads are
 * started.
 */
#include "scanning/image.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vips/vips.h>

#include <functional>
#include <random>
#include <set>
#include <thread>

#include "support/image_fixtures.hpp"
#include "support/support.hpp"
#include "platform/text.hpp"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using namespace tamrel::testing;

// Comes from the build as a compile definition; only tests that read ready-made photos use it.
const fs::path kFixtures = TAMREL_TEST_FIXTURES;

// A thumbnail carries no metadata (no EXIF, GPS, XMP, IPTC or ICC segment) and is baseline JPEG:
// only the start, JFIF, tables, a baseline frame and the scan.
void expect_plain_baseline_jpeg(std::string_view jpeg) {
    // Start of image, JFIF application segment, quantisation tables, Huffman tables, restart
    // interval, baseline frame and start of scan; any other marker, such as another application
    // segment or a progressive frame, fails.
    const std::set<int> allowed = {0xD8, 0xE0, 0xDB, 0xC4, 0xDD, 0xC0, 0xDA};
    // Each marker appears here once per occurrence, so both checks run over the whole stream.
    const std::vector<int> markers = jpeg_markers(jpeg);
    for (int marker : markers) EXPECT_TRUE(allowed.contains(marker)) << "marker 0x" << std::hex << marker;
    // The allowed set alone would also pass a stream with no frame at all; this demands the
    // baseline one.
    EXPECT_TRUE(std::find(markers.begin(), markers.end(), 0xC0) != markers.end()) << "no baseline frame";
}

// One generated thumbnail source and what its thumbnail must look like.
struct ThumbnailCase {
    std::string name;
    // Builds the source file inside the given scratch folder and returns its path; a case may
    // ignore the folder and return a fixture instead.
    std::function<fs::path(const fs::path& folder)> make;
    // Expected thumbnail size, checked to within one pixel either way.
    int width;
    int height;
    // Expected colour of each quadrant of the thumbnail, after any turn the orientation calls for.
    Quadrants colours;
    // Largest colour distance allowed per quadrant; a negative value skips the colour check.
    int tolerance = 24;
};

std::vector<ThumbnailCase> thumbnail_cases() {
    std::vector<ThumbnailCase> cases;
    for (int orientation = 1; orientation <= 8; ++orientation) {
        // Orientations 5 to 8 swap the axes, so a 1200×800 source gives 341×512 instead of
        // 512×341. The long side becomes 512, and 800 × 512 / 1200 = 341.3 rounds to 341.
        const bool turned = orientation >= 5;
        cases.push_back({"JpegOrientation" + std::to_string(orientation),
                         [orientation](const fs::path& folder) {
                             fs::path file = folder / "photo.jpg";
                             save_quadrants(file, Container::Jpeg, 1200, 800, kQuadrants, {.orientation = orientation});
                             return file;
                         },
                         turned ? 341 : 512, turned ? 512 : 341, oriented(kQuadrants, orientation)});
    }
    // A source already under 512 on its long side keeps its own 300×200 size.
    cases.push_back({"SmallJpegIsNotEnlarged",
                     [](const fs::path& folder) {
                         fs::path file = folder / "small.jpg";
                         save_quadrants(file, Container::Jpeg, 300, 200);
                         return file;
                     },
                     300, 200, kQuadrants});
    cases.push_back({"GreyJpegBecomesRgb",
                     [](const fs::path& folder) {
                         fs::path file = folder / "grey.jpg";
                         save_quadrants(file, Container::Jpeg, 1024, 1024, kQuadrants, {.grey = true});
                         return file;
                     },
                     512, 512, {kWhite, Rgb{0, 0, 0}, Rgb{0, 0, 0}, kWhite}});
    cases.push_back({"CmykJpeg",
                     [](const fs::path& folder) {
                         fs::path file = folder / "cmyk.jpg";
                         save_quadrants(file, Container::Jpeg, 1000, 500, kQuadrants, {.cmyk = true});
                         return file;
                     },
                     // White, black, cyan and yellow paper through the built-in CMYK profile.
                     512, 256, {kWhite, Rgb{35, 31, 32}, Rgb{0, 174, 239}, Rgb{255, 242, 0}}, 40});
    cases.push_back({"SixteenBitPngWithAlphaOnWhite",
                     [](const fs::path& folder) {
                         fs::path file = folder / "deep.png";
                         save_quadrants(file, Container::Png, 600, 300, kQuadrants, {.sixteen_bit_alpha = true});
                         return file;
                     },
                     512, 256, {kRed, kWhite, kBlue, kWhite}});
    cases.push_back({"TiffOrientation6",
                     [](const fs::path& folder) {
                         fs::path file = folder / "turned.tif";
                         save_quadrants(file, Container::Tiff, 800, 400, kQuadrants, {.orientation = 6});
                         return file;
                     },
                     256, 512, oriented(kQuadrants, 6)});
    cases.push_back({"HeicRotationBoxAndExifOrientationTurnOnce",
                     [](const fs::path& folder) {
                         fs::path file = folder / "turned.heic";
                         save_heic(file, 640, 320, {.orientation = 6});
                         return file;
                     },
                     256, 512, oriented(kQuadrants, 6)});
    cases.push_back({"HeicEmbeddedThumbnailIsIgnored",
                     [](const fs::path& folder) {
                         fs::path file = folder / "misleading.heic";
                         save_heic(file, 1024, 768, {.misleading_thumbnail = true});
                         return file;
                     },
                     512, 384, kQuadrants});
    cases.push_back({"DisplayP3JpegConvertedToSrgb",
                     [](const fs::path& folder) {
                         fs::path file = folder / "p3.jpg";
                         save_quadrants(file, Container::Jpeg, 400, 400, kQuadrants, {.profile = "p3"});
                         return file;
                     },
                     400, 400, kQuadrants});
    cases.push_back({"RealHeic",
                     [](const fs::path&) { return kFixtures / "IMG_5195.HEIC"; },
                     397, 512, {}, -1});
    return cases;
}

// gtest prints a parameter with this overload, so failures show the case name instead of the raw
// bytes of the struct.
void PrintTo(const ThumbnailCase& c, std::ostream* out) { *out << c.name; }

class ThumbnailTable : public ::testing::TestWithParam<ThumbnailCase> {};

TEST_P(ThumbnailTable, SizeOrientationColourAndNoMetadata) {
    const ThumbnailCase& c = GetParam();
    TempDir dir;
    // The temporary directory must outlive the thumbnail call, so it is declared first.
    const fs::path photo = c.make(dir.path());

    auto jpeg = make_thumbnail(photo);
    // On failure the library's own message shows why the thumbnail was refused.
    ASSERT_TRUE(jpeg) << jpeg.error().message;
    const Picture picture = decode(*jpeg);
    EXPECT_NEAR(picture.width, c.width, 1);
    EXPECT_NEAR(picture.height, c.height, 1);
    EXPECT_EQ(picture.bands, 3);
    // For each of the four quadrants, the mean colour must lie within the case's distance of the
    // expected one.
    if (c.tolerance >= 0) {
        for (int q = 0; q < 4; ++q) {
            const Rgb got = picture.quadrant(q);
            EXPECT_LE(colour_distance(got, c.colours[q]), c.tolerance)
                << "quadrant " << q << ": got " << got[0] << "," << got[1] << "," << got[2];
        }
    }
    expect_plain_baseline_jpeg(*jpeg);
}

// gtest names each instance after the case, so case names must be unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Generated, ThumbnailTable, ::testing::ValuesIn(thumbnail_cases()),
                         [](const auto& info) { return info.param.name; });

// Mean absolute difference of two pictures of the same size, over every sample.
double mean_difference(const Picture& a, const Picture& b) {
    // Expects both pictures to have the same number of samples; it reads b at a's indices.
    double sum = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) sum += std::abs(int(a.pixels[i]) - int(b.pixels[i]));
    // Averaging over every sample, bands included, keeps the result on the same scale as one
    // sample.
    return sum / double(a.pixels.size());
}

TEST(MakeThumbnail, RealPhotoStoredTurnedLooksLikeTheUprightOne) {
    // The same camera picture, once stored upright and once stored on its side with orientation 6.
    auto upright = make_thumbnail(kFixtures / "landscape_1.jpg");
    // Both thumbnails are 512 wide only if the turned one was rotated upright before scaling.
    auto turned = make_thumbnail(kFixtures / "landscape_6.jpg");
    ASSERT_TRUE(upright && turned);
    const Picture a = decode(*upright);
    const Picture b = decode(*turned);
    ASSERT_EQ(a.width, 512);
    ASSERT_EQ(b.width, a.width);
    ASSERT_EQ(b.height, a.height);
    // Only the digit drawn on each differs; a wrong turn differs by 50 and more.
    EXPECT_LT(mean_difference(a, b), 20.0);
}

TEST(MakeThumbnail, FileRewrittenUnderTheSameNameGivesTheNewPicture) {
    TempDir dir;
    const fs::path photo = dir / "photo.jpg";
    // Writing the same path twice checks that a second call reads the file anew and does not reuse
    // the first result.
    save_plain_jpeg(photo, 800, 600, kRed);
    auto first = make_thumbnail(photo);
    ASSERT_TRUE(first);
    EXPECT_LE(colour_distance(decode(*first).at(10, 10), kRed), 24);

    save_plain_jpeg(photo, 800, 600, kBlue);
    auto second = make_thumbnail(photo);
    ASSERT_TRUE(second);
    EXPECT_LE(colour_distance(decode(*second).at(10, 10), kBlue), 24);
}

// Files that are no thumbnail's source, and the reason each one gives.
struct BadFile {
    std::string name;
    std::string reason;
    std::function<void(const fs::path&)> make;
};

// Half the bytes keep a valid header but cut the image data, so the failure comes from the decoder
// and not from detection.
std::string truncated_copy_of(const fs::path& whole) {
    std::string bytes = read_file(whole);
    return bytes.substr(0, bytes.size() / 2);
}

// Writes whole JPEG, PNG and HEIC sources into the scratch folder first; the make functions
// capture those paths by value and read them when called.
std::vector<BadFile> bad_files(const fs::path& scratch) {
    const fs::path jpeg = scratch / "whole.jpg";
    const fs::path png = scratch / "whole.png";
    const fs::path heic = scratch / "whole.heic";
    save_quadrants(jpeg, Container::Jpeg, 1600, 1200);
    save_quadrants(png, Container::Png, 1600, 1200);
    save_heic(heic, 640, 480);
    const std::string svg =
        "<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\" width=\"600\" height=\"400\">"
        "<rect width=\"600\" height=\"400\" fill=\"red\"/></svg>";
    // A fixed seed gives the same 4096 noise bytes on every run, so the expected reason never
    // changes.
    std::mt19937 random(42);
    std::string noise(4096, '\0');
    for (char& c : noise) c = char(random() & 0xFF);
    const std::string not_an_image = "the file does not begin like a JPEG, PNG, TIFF or HEIF image";
    return {
        {"truncated.jpg", "the JPEG image data is damaged, incomplete or unsupported",
         [=](const fs::path& p) { write_file(p, truncated_copy_of(jpeg)); }},
        {"truncated.png", "the PNG image data is damaged, incomplete or unsupported",
         [=](const fs::path& p) { write_file(p, truncated_copy_of(png)); }},
        {"truncated.heic", "the HEIF header is damaged, incomplete or unsupported",
         [=](const fs::path& p) { write_file(p, truncated_copy_of(heic)); }},
        {"header-only.jpg", "the JPEG header is damaged, incomplete or unsupported",
         [=](const fs::path& p) { write_file(p, read_file(jpeg).substr(0, 40)); }},
        {"empty.jpg", "the file is empty", [](const fs::path& p) { write_file(p, ""); }},
        {"noise.jpg", not_an_image, [=](const fs::path& p) { write_file(p, noise); }},
        {"drawing.jpg", not_an_image, [=](const fs::path& p) { write_file(p, svg); }},
        {"folder.jpg", "it is a folder", [](const fs::path& p) { fs::create_directory(p); }},
        {"pipe.jpg", "it is not a regular file", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"missing.jpg", "the file cannot be opened: No such file or directory (os error 2)", [](const fs::path&) {}},
        // The start-of-image marker alone is how the decoder knows a JPEG; what follows is its to judge.
        {"marker-only.jpg", "the JPEG header is damaged, incomplete or unsupported", [](const fs::path& p) { write_file(p, "\xFF\xD8"); }},
        {"first-byte-lost.jpg", not_an_image, [=](const fs::path& p) { write_file(p, read_file(jpeg).substr(1)); }},
        // Whole, but 12-bit: not damaged, only beyond what the decoder reads.
        {"twelve-bit.jpg", "the JPEG header is damaged, incomplete or unsupported",
         [=](const fs::path& p) {
             std::string bytes = read_file(jpeg);
             const auto frame = bytes.find("\xFF\xC0");
             ASSERT_NE(frame, std::string::npos);
             // Byte 4 after the baseline frame marker is the sample precision, past the two marker
             // bytes and the two length bytes; 12 puts the file outside the 8-bit decoder.
             bytes[frame + 4] = 12;  // the sample precision
             write_file(p, bytes);
         }},
    };
}

TEST(MakeThumbnail, BadFilesFailWithTheirOwnReason) {
    TempDir dir;
    for (const BadFile& bad : bad_files(dir.path())) {
        // Each bad file is named in the trace, so one failing kind can be told from the rest.
        SCOPED_TRACE(bad.name);
        const fs::path file = dir / bad.name;
        // The missing case creates nothing, so the path stays absent.
        bad.make(file);
        auto made = make_thumbnail(file);
        ASSERT_FALSE(made);
        // Every kind, damaged data included, is expected to be reported as an I/O error that
        // carries the path.
        EXPECT_EQ(made.error().kind, ErrorKind::Io);
        EXPECT_EQ(made.error().message, "Could not make a thumbnail of \"" + file.string() + "\": " + bad.reason);
        EXPECT_EQ(made.error().path, file.string());
    }
}

// Damage after the start-of-image marker that the JPEG decoder skips over: the photo gets its
// thumbnail instead of being taken for another kind of file.
TEST(MakeThumbnail, DamagedJpegsTheDecoderReadsGetAThumbnail) {
    TempDir dir;
    save_quadrants(dir / "whole.jpg", Container::Jpeg, 1024, 768);
    const std::string whole = read_file(dir / "whole.jpg");
    struct Case {
        std::string name;
        std::string bytes;
    };
    const Case cases[] = {
        {"garbage after the marker", whole.substr(0, 2) + "garbage!" + whole.substr(2)},
        {"zero bytes after the marker", whole.substr(0, 2) + std::string(3, '\0') + whole.substr(2)},
        {"next marker's first byte lost", whole.substr(0, 2) + whole.substr(3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / "damaged.jpg", c.bytes);
        auto made = make_thumbnail(dir / "damaged.jpg");
        ASSERT_TRUE(made) << made.error().message;
        const Picture picture = decode(*made);
        EXPECT_EQ(picture.width, 512);
        EXPECT_LE(colour_distance(picture.at(10, 10), kRed), 24);
    }
}

TEST(MakeThumbnail, ManyFailuresOnManyThreadsEachNameTheirOwnFile) {
    TempDir dir;
    const std::vector<BadFile> kinds = bad_files(dir.path());
    // Truncated JPEG, empty file, random bytes and SVG content named .jpg, 16 of each.
    const std::vector<std::size_t> chosen = {0, 4, 5, 6};
    std::vector<std::pair<fs::path, std::string>> files;
    for (int i = 0; i < 64; ++i) {
        const BadFile& kind = kinds[chosen[i % 4]];
        // The numeric prefix gives each of the 64 files its own path, so any message that names
        // the wrong file fails the comparison.
        const fs::path file = dir / (std::to_string(i) + "-" + kind.name);
        kind.make(file);
        files.emplace_back(file, "Could not make a thumbnail of \"" + file.string() + "\": " + kind.reason);
    }
    std::vector<std::string> got(files.size());
    // Each fetch_add hands out one index exactly once, so each slot of got is written by one
    // worker only.
    std::atomic<std::size_t> next{0};
    std::vector<std::jthread> workers;
    for (int w = 0; w < 8; ++w) {
        workers.emplace_back([&] {
            for (std::size_t i; (i = next.fetch_add(1)) < files.size();) {
                auto made = make_thumbnail(files[i].first);
                got[i] = made ? std::string("made a thumbnail") : made.error().message;
            }
        });
    }
    // Destroying the jthreads joins them, so every result is written before it is read.
    workers.clear();
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(got[i], files[i].second);
}

TEST(MakeThumbnail, GoodAndBadFilesSideBySideOnManyThreads) {
    TempDir dir;
    save_quadrants(dir / "good.jpg", Container::Jpeg, 2000, 1000);
    write_file(dir / "bad.jpg", truncated_copy_of(dir / "good.jpg"));
    std::atomic<int> good{0};
    std::atomic<int> bad{0};
    std::vector<std::jthread> workers;
    for (int w = 0; w < 8; ++w) {
        workers.emplace_back([&, w] {
            for (int i = 0; i < 4; ++i) {
                // For each w, i from 0 to 3 gives two even and two odd values, so 8 workers make
                // 16 good calls and 16 bad ones.
                const bool even = (w + i) % 2 == 0;
                auto made = make_thumbnail(dir / (even ? "good.jpg" : "bad.jpg"));
                if (even && made && decode(*made).width == 512) ++good;
                if (!even && !made) ++bad;
            }
        });
    }
    workers.clear();
    EXPECT_EQ(good.load(), 16);
    EXPECT_EQ(bad.load(), 16);
}

TEST(ImageLibrary, DamagedFilesWriteNothingToStandardError) {
    TempDir dir;
    const std::vector<BadFile> kinds = bad_files(dir.path());
    ::testing::internal::CaptureStderr();
    for (const BadFile& bad : kinds) {
        const fs::path file = dir / ("quiet-" + bad.name);
        bad.make(file);
        EXPECT_FALSE(make_thumbnail(file));
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(ImageLibrary, LoadersOtherThanThePhotoFormatsAreBlocked) {
    // The direct libvips call below does not go through make_thumbnail, so the library is set up
    // here.
    setup_image_library();
    TempDir dir;
    // SVG content under a photo's name: libvips itself must refuse it, whatever calls it.
    write_file(dir / "drawing.jpg",
               "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"60\" height=\"40\"><rect width=\"60\" "
               "height=\"40\" fill=\"red\"/></svg>");
    // The null pointer ends the variadic option list.
    VipsImage* image = vips_image_new_from_file((dir / "drawing.jpg").c_str(), nullptr);
    EXPECT_EQ(image, nullptr);
    if (image) g_object_unref(image);
    // The refusal leaves a message in libvips's error buffer; clearing it keeps that message from
    // later calls.
    vips_error_clear();
}

// libvips's thread set (libvips 8.14) loses a task it hands to one of its threads whose wait for
// work has just timed out: the caller then waits for ever, or writes into that thread's freed
// memory. The threads inherit the lowered priority of the scan's workers, which on a busy machine
// holds one in that moment long enough to be handed the next picture. So every picture is made on
// the thread that asks for it: thumbnails and renderings of each kind, made side by side as the
// scan and the window make them, start no thread of libvips. (Only files copied as they are here:
// libvips's own writers, which make the other fixtures, start such threads.)
TEST(ImageLibrary, PicturesAreMadeWithoutThreadsOfLibvips) {
    TempDir dir;
    for (const char* name : {"Canon_40D.jpg", "landscape_6.jpg", "IMG_5195.HEIC", "samplefilehub.heif", "Arbitro.tiff"})
        fs::copy_file(kFixtures / name, dir / name);
    write_file(dir / "truncated.jpg", truncated_copy_of(kFixtures / "Canon_40D.jpg"));
    // Threads already running, from earlier tests or fixture writing, are not counted as started
    // by this test.
    const std::set<std::string> before = libvips_threads();

    std::atomic<int> made{0};
    std::atomic<int> refused{0};
    std::vector<std::jthread> workers;
    for (int w = 0; w < 8; ++w) {
        workers.emplace_back([&, w] {
            for (const auto& entry : fs::directory_iterator(dir.path())) {
                // Odd workers make display JPEGs and even ones make thumbnails, so both paths run
                // at the same time.
                const bool display = (w % 2) == 1;
                const bool ok = display ? display_jpeg(entry.path()).has_value() : make_thumbnail(entry.path()).has_value();
                ++(ok ? made : refused);
            }
        });
    }
    workers.clear();
    // Each of the 8 workers walks the 6 files: 5 good ones are made and the truncated one is
    // refused, giving 40 and 8.
    EXPECT_EQ(made.load(), 8 * 5);
    EXPECT_EQ(refused.load(), 8);

    std::set<std::string> started;
    for (const auto& id : libvips_threads())
        if (!before.contains(id)) started.insert(id);
    EXPECT_TRUE(started.empty()) << started.size() << " threads of libvips started";
}

TEST(ImageKind, TellsTheFourKindsByTheirFirstBytes) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view head;
        std::optional<ImageKind> kind;
    };
    const Case cases[] = {
        {"\xFF\xD8\xFF\xE0"sv, ImageKind::Jpeg},
        {"\xFF\xD8garbage"sv, ImageKind::Jpeg},
        {"\x89PNG\r\n\x1A\n"sv, ImageKind::Png},
        {"II*\0\x08\0\0\0"sv, ImageKind::Tiff},
        {"MM\0*\0\0\0\x08"sv, ImageKind::Tiff},
        {"\0\0\0\x18" "ftypheic\0\0\0\0mif1heic"sv, ImageKind::Heif},
        {"\0\0\0\x18" "ftypmif1\0\0\0\0mif1heic"sv, ImageKind::Heif},
        {"\0\0\0\x18" "ftypisom\0\0\0\0isomavc1"sv, std::nullopt},  // an MP4 video
        {"\0\0\0\x18" "ftypisom\0\0\0\0isomavc1heic"sv, std::nullopt},  // a brand beyond the box
        {"GIF89a"sv, std::nullopt},
        {"<svg"sv, std::nullopt},
        {"\xFF\xD8"sv, ImageKind::Jpeg},
        {"\xFF"sv, std::nullopt},
        {""sv, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(sniff_image_kind(c.head), c.kind) << quoted(std::string(c.head));
}

// Display images keep their full size up to a 4096-pixel long side. A 6000×300 JPEG gives
// 4096×205, since 300 × 4096 / 6000 = 204.8 rounds to 205.
TEST(DisplayJpeg, HeicAndTiffBecomeFullSizeJpeg) {
    TempDir dir;
    save_heic(dir / "turned.heic", 640, 320, {.orientation = 6});
    save_quadrants(dir / "photo.tif", Container::Tiff, 1500, 1000);
    save_quadrants(dir / "huge.jpg", Container::Jpeg, 6000, 300);

    struct Case {
        fs::path file;
        int width;
        int height;
        Quadrants colours;
    };
    const Case cases[] = {
        {dir / "turned.heic", 320, 640, oriented(kQuadrants, 6)},
        {dir / "photo.tif", 1500, 1000, kQuadrants},
        {dir / "huge.jpg", 4096, 205, kQuadrants},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        auto jpeg = display_jpeg(c.file);
        ASSERT_TRUE(jpeg) << jpeg.error().message;
        const Picture picture = decode(*jpeg);
        EXPECT_NEAR(picture.width, c.width, 1);
        EXPECT_NEAR(picture.height, c.height, 1);
        for (int q = 0; q < 4; ++q) EXPECT_LE(colour_distance(picture.quadrant(q), c.colours[q]), 24) << q;
        expect_plain_baseline_jpeg(*jpeg);
    }

    auto refused = display_jpeg(dir / "missing.heic");
    ASSERT_FALSE(refused);
    // Display failures start with "Could not show", while thumbnail failures name a thumbnail; the
    // reason after the colon takes the same form.
    EXPECT_EQ(refused.error().message, "Could not show \"" + (dir / "missing.heic").string() +
                                           "\": the file cannot be opened: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tamrel
