// Whether an image file is there to its true end: every kind read whole is whole, and cut short
// anywhere, even by its last byte, is not; a JPEG's trailer after its end of image is its own.
#include "writing/image_end.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/process.hpp"
#include "support/support.hpp"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

bool reads_to_its_end(const fs::path& file, ImageKind kind) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    return fd && writing::reads_to_its_end(fd.get(), kind);
}

TEST(ImageEnd, AWholeImageReadsToItsEndAndOneCutShortAnywhereDoesNot) {
    TempDir dir;
    testing::run_tool("/usr/bin/vips", {"black", (dir / "made.png").native(), "40", "30"});
    // As ExifTool writes them.
    testing::make_photo(dir / "tagged.png", {"-XMP-dc:Title=a title"});
    testing::make_photo(dir / "tagged.tif", {"-XMP-dc:Title=a title"});
    testing::make_photo(dir / "tagged.jpg", {"-XMP-dc:Title=a title"});
    fs::copy_file(fs::path(TAMREL_TEST_FIXTURES) / "IMG_5195.HEIC", dir / "tagged.heic");
    testing::run_tool("/usr/bin/perl", {testing::pinned_exiftool().native(), "-config", "", "-overwrite_original", "-q",
                                        "-XMP-dc:Title=a title", (dir / "tagged.heic").native()});
    struct Case {
        fs::path file;
        ImageKind kind;
    };
    const fs::path fixtures(TAMREL_TEST_FIXTURES);
    const Case cases[] = {
        {fixtures / "Canon_40D.jpg", ImageKind::Jpeg},  {fixtures / "landscape_1.jpg", ImageKind::Jpeg},
        {dir / "made.png", ImageKind::Png},             {dir / "tagged.png", ImageKind::Png},
        {fixtures / "IMG_5195.HEIC", ImageKind::Heif},  {fixtures / "samplefilehub.heif", ImageKind::Heif},
        {fixtures / "Arbitro.tiff", ImageKind::Tiff},   {dir / "tagged.tif", ImageKind::Tiff},
        {dir / "tagged.jpg", ImageKind::Jpeg},          {dir / "tagged.heic", ImageKind::Heif},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.filename().string());
        const std::string whole = read_file(c.file);
        EXPECT_TRUE(reads_to_its_end(c.file, c.kind));
        for (const std::size_t cut : {std::size_t(1), std::size_t(4), std::size_t(13), whole.size() / 4, whole.size() / 2}) {
            SCOPED_TRACE("without its last " + std::to_string(cut) + " bytes");
            write_file(dir / "cut", whole.substr(0, whole.size() - cut));
            EXPECT_FALSE(reads_to_its_end(dir / "cut", c.kind));
        }
        write_file(dir / "other", whole);
        for (const ImageKind other : {ImageKind::Jpeg, ImageKind::Png, ImageKind::Heif, ImageKind::Tiff}) {
            if (other != c.kind) {
                EXPECT_FALSE(reads_to_its_end(dir / "other", other));
            }
        }
    }
    // What follows a JPEG's end of image (a maker's trailer) belongs to it.
    write_file(dir / "trailer.jpg", read_file(fixtures / "Canon_40D.jpg") + "a trailer of the maker's");
    EXPECT_TRUE(reads_to_its_end(dir / "trailer.jpg", ImageKind::Jpeg));
}

}  // namespace
}  // namespace tamrel
