#include "scanning/image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

// After <cstdio>: libjpeg's headers use FILE without declaring it.
#include <jpeglib.h>
#include <jerror.h>

#include "platform/allocator.hpp"
#include "platform/fatal.hpp"
#include "scanning/heif_decode.hpp"
#include "scanning/memory_budget.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

struct ImageUnref {
    void operator()(VipsImage* image) const { g_object_unref(image); }
};
using ImagePtr = std::unique_ptr<VipsImage, ImageUnref>;

// libvips keeps one error buffer for the whole process, so its text may belong to another
// thread's failure. It is never shown; it is only emptied so that it does not fill up.
void forget_vips_error() { vips_error_clear(); }

void drop_log_message(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// How many leading bytes the sniffing looks at: enough for an ISO media "ftyp" box with a few
// compatible brands.
constexpr std::size_t kHeadSize = 64;

bool is_heif_brand(std::string_view brand) {
    static constexpr std::array<std::string_view, 10> brands = {"heic", "heix", "hevc", "hevx", "heim",
                                                                "heis", "hevm", "hevs", "mif1", "msf1"};
    return std::find(brands.begin(), brands.end(), brand) != brands.end();
}

std::uint32_t big_endian_u32(std::string_view bytes, std::size_t at) {
    return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
}

// The first bytes of a regular file, or the reason why there are none to look at. Opening does not
// block on a FIFO, and anything but a regular file is refused before libvips sees it.
std::expected<std::string, std::string> read_head(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::unexpected("the file cannot be opened: " + io_error_text(errno));
    struct stat facts {};
    if (::fstat(fd.get(), &facts) != 0) return std::unexpected("the file cannot be examined: " + io_error_text(errno));
    if (S_ISDIR(facts.st_mode)) return std::unexpected(std::string("it is a folder"));
    if (!S_ISREG(facts.st_mode)) return std::unexpected(std::string("it is not a regular file"));
    if (facts.st_size == 0) return std::unexpected(std::string("the file is empty"));
    std::string head(kHeadSize, '\0');
    std::size_t filled = 0;
    while (filled < head.size()) {
        ssize_t got = ::read(fd.get(), head.data() + filled, head.size() - filled);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected("the file cannot be read: " + io_error_text(errno));
        }
        if (got == 0) break;
        filled += std::size_t(got);
    }
    head.resize(filled);
    if (head.empty()) return std::unexpected(std::string("the file is empty"));
    return head;
}

// The loaded full image, upright as its format defines it, ready for reduction.
std::expected<ImagePtr, std::string> load(const fs::path& path, ImageKind kind, int max_size) {
    // libvips's own reason cannot be told apart per call; a file of a kind its decoder does not
    // read (a 12-bit or lossless JPEG, say) fails the same way as a damaged one.
    const std::string header_damaged = std::string("the ") + std::string(image_kind_name(kind)) +
                                       " header is damaged, incomplete or unsupported";
    VipsImage* raw = nullptr;
    auto loaded = [&](int status) -> std::expected<ImagePtr, std::string> {
        if (status != 0) {
            forget_vips_error();
            return std::unexpected(header_damaged);
        }
        return ImagePtr(raw);
    };
    const char* file = path.c_str();
    switch (kind) {
        case ImageKind::Jpeg: {
            auto full = loaded(vips_jpegload(file, &raw, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                             VIPS_FAIL_ON_TRUNCATED, nullptr));
            if (!full) return full;
            // JPEG can decode the whole picture at 1/2, 1/4 or 1/8 scale; take the smallest scale
            // that still leaves at least the target size, as vipsthumbnail does.
            const int longest = std::max((*full)->Xsize, (*full)->Ysize);
            int shrink = 1;
            while (shrink < 8 && longest / (shrink * 2) >= max_size) shrink *= 2;
            if (shrink == 1) return full;
            raw = nullptr;
            return loaded(vips_jpegload(file, &raw, "shrink", shrink, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                        VIPS_FAIL_ON_TRUNCATED, nullptr));
        }
        case ImageKind::Png:
            return loaded(vips_pngload(file, &raw, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_TRUNCATED,
                                       nullptr));
        case ImageKind::Tiff:
            // Page 0 only: a later page may be a reduced preview, and the picture comes from the full image.
            return loaded(vips_tiffload(file, &raw, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                        VIPS_FAIL_ON_TRUNCATED, nullptr));
        case ImageKind::Heif: {
            // The primary image itself, not the thumbnail item that a HEIF file may carry (which
            // may even show another picture).
            auto primary = loaded(vips_heifload(file, &raw, "thumbnail", FALSE, "access", VIPS_ACCESS_SEQUENTIAL,
                                                "fail_on", VIPS_FAIL_ON_TRUNCATED, nullptr));
            if (!primary) return primary;
            // libheif has already applied the file's rotation and mirror boxes; an EXIF orientation
            // that libvips also reports would turn the picture a second time.
            VipsImage* copy = nullptr;
            if (vips_copy(primary->get(), &copy, nullptr) != 0) {
                forget_vips_error();
                return std::unexpected(header_damaged);
            }
            vips_image_remove(copy, VIPS_META_ORIENTATION);
            return ImagePtr(copy);
        }
    }
    fatal("every image kind has a loader");
}

// What decoding the image loaded through libvips holds at its peak. libheif decodes the whole picture into its own
// planes and state and converts them into the RGB(A) image that libvips then reads line by line:
// about ten bytes a pixel at 8 bits, twice as many at more. A lone decode of a 12-megapixel photo
// adds some eight bytes a pixel to the process (a single coded image; a camera's grid of tiles about
// six), but eight left too little room: three such decodes at once then took a scan's peak anywhere
// from 310 to 440 MiB between runs. The other formats stream (JPEG already reduced on load),
// holding a few lines at a time, and count as nothing.
std::size_t libvips_heif_bytes(std::size_t pixels, bool deep) { return pixels * (deep ? 20 : 10); }

std::size_t full_decode_bytes(VipsImage* image, ImageKind kind) {
    if (kind != ImageKind::Heif) return 0;
    const std::size_t pixels = std::size_t(image->Xsize) * std::size_t(image->Ysize);
    return libvips_heif_bytes(pixels, image->BandFmt != VIPS_FORMAT_UCHAR);
}

// Decoded pixels as a libvips image that owns them, with the file's colour profile so that the
// reduction converts its colours to sRGB.
// Pixels held in memory as a libvips image that owns them: libvips reads the memory for as long
// as the image lives, and it is freed with the image. Nothing when libvips refuses them.
std::optional<ImagePtr> image_owning(std::unique_ptr<std::uint8_t[]> samples, std::size_t size, int width, int height,
                                     int bands, VipsBandFormat format) {
    VipsImage* image = vips_image_new_from_memory(samples.get(), size, width, height, bands, format);
    if (!image) {
        forget_vips_error();
        return std::nullopt;
    }
    g_signal_connect(image, "postclose", G_CALLBACK(+[](VipsImage*, gpointer held) {
                         delete[] static_cast<std::uint8_t*>(held);
                     }),
                     samples.release());
    return ImagePtr(image);
}

std::expected<ImagePtr, std::string> wrap_rgb(RgbPixels pixels, const std::string& icc_profile) {
    const std::size_t size = std::size_t(pixels.width) * std::size_t(pixels.height) * 3;
    auto image = image_owning(std::move(pixels.samples), size, pixels.width, pixels.height, 3, VIPS_FORMAT_UCHAR);
    if (!image) return std::unexpected(std::string("libvips could not take the decoded HEIF image"));
    (*image)->Type = VIPS_INTERPRETATION_sRGB;
    if (!icc_profile.empty())
        vips_image_set_blob_copy(image->get(), VIPS_META_ICC_NAME, icc_profile.data(), icc_profile.size());
    return std::move(*image);
}

double max_alpha(VipsImage* image) {
    const VipsInterpretation interpretation = vips_image_guess_interpretation(image);
    return interpretation == VIPS_INTERPRETATION_RGB16 || interpretation == VIPS_INTERPRETATION_GREY16 ? 65535.0 : 255.0;
}

// Reduced to the size, upright, 8-bit sRGB without alpha.
std::expected<ImagePtr, std::string> reduce(ImagePtr image, ImageKind kind, int max_size) {
    const std::string failed = std::string("libvips could not reduce the ") + std::string(image_kind_name(kind)) + " image";
    auto step = [&](int status, VipsImage* out) -> std::expected<ImagePtr, std::string> {
        if (status != 0) {
            forget_vips_error();
            return std::unexpected(failed);
        }
        return ImagePtr(out);
    };

    VipsImage* out = nullptr;
    // Turned upright later, from memory (see upright): libvips would copy the reduced picture into
    // memory through its thread set to turn it.
    //
    // The export profile turns an image with an embedded profile (Display P3, Adobe RGB, ...) or a
    // CMYK image into sRGB values; without it the colours would be read as sRGB unchanged. An image
    // without a profile is sRGB already, and is left alone: libvips's round trip through its
    // built-in sRGB profile shifts saturated colours (pure blue comes back as 84,15,253).
    const bool has_profile = vips_image_get_typeof(image.get(), VIPS_META_ICC_NAME) != 0;
    const bool cmyk = vips_image_guess_interpretation(image.get()) == VIPS_INTERPRETATION_CMYK;
    int status = has_profile || cmyk
                     ? vips_thumbnail_image(image.get(), &out, max_size, "height", max_size, "size", VIPS_SIZE_DOWN,
                                            "no_rotate", TRUE, "export_profile", "srgb", nullptr)
                     : vips_thumbnail_image(image.get(), &out, max_size, "height", max_size, "size", VIPS_SIZE_DOWN,
                                            "no_rotate", TRUE, nullptr);
    auto reduced = step(status, out);
    if (!reduced) return reduced;
    image = std::move(*reduced);

    if (vips_image_guess_interpretation(image.get()) != VIPS_INTERPRETATION_sRGB) {
        out = nullptr;
        status = vips_colourspace(image.get(), &out, VIPS_INTERPRETATION_sRGB, nullptr);
        auto converted = step(status, out);
        if (!converted) return converted;
        image = std::move(*converted);
    }
    if (vips_image_hasalpha(image.get())) {
        // The colour laid over white by the last band's opacity, a from 0 to 1: colour * a +
        // 255 * (1 - a). libvips's own flatten makes its background colour into pixels by writing
        // an image to memory, which goes through libvips's thread set (see encode_jpeg).
        const int colours = image->Bands - 1;
        VipsImage* made = nullptr;
        status = vips_extract_band(image.get(), &made, colours, nullptr);
        auto opacity_band = step(status, made);
        if (!opacity_band) return opacity_band;
        made = nullptr;
        status = vips_extract_band(image.get(), &made, 0, "n", colours, nullptr);
        auto colour = step(status, made);
        if (!colour) return colour;
        made = nullptr;
        status = vips_linear1(opacity_band->get(), &made, 1.0 / max_alpha(image.get()), 0.0, nullptr);
        auto opacity = step(status, made);
        if (!opacity) return opacity;
        made = nullptr;
        status = vips_multiply(colour->get(), opacity->get(), &made, nullptr);
        auto covered = step(status, made);
        if (!covered) return covered;
        made = nullptr;
        status = vips_linear1(opacity->get(), &made, -255.0, 255.0, nullptr);
        auto white = step(status, made);
        if (!white) return white;
        out = nullptr;
        status = vips_add(covered->get(), white->get(), &out, nullptr);
        auto flat = step(status, out);
        if (!flat) return flat;
        image = std::move(*flat);
    }
    if (image->BandFmt != VIPS_FORMAT_UCHAR) {
        out = nullptr;
        status = vips_cast_uchar(image.get(), &out, nullptr);
        auto cast = step(status, out);
        if (!cast) return cast;
        image = std::move(*cast);
    }
    return image;
}

// Rows asked of the pipeline at once. libvips's own writers ask for several hundred rows at a time,
// which for a thumbnail is the whole of it: every step of the pipeline then holds a buffer of all
// the rows it reads for them, a large PNG or TIFF several times over at full size. Asked for a few
// rows, each step holds a band of its rows.
constexpr int kRowsAtOnce = 16;

// A reduced picture below this size (a thumbnail is some 0.6 MB) is small enough to be left out of
// the decode budget once it is made; a larger one (the window's renderings) stays counted.
constexpr std::size_t kMostEvaluatedBytes = std::size_t{8} << 20;

struct RegionUnref {
    void operator()(VipsRegion* region) const { g_object_unref(region); }
};

// libjpeg reports a fatal error through error_exit, which must not return; it jumps back to the
// encoder's one setjmp instead, and the encoder frees what it holds.
struct JpegErrors {
    jpeg_error_mgr manager;
    std::jmp_buf escape;
};

[[noreturn]] void leave_jpeg(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->escape, 1); }

void ignore_jpeg_message(j_common_ptr) {}

// Where libjpeg writes: a block of its own, appended to `out` whenever it fills.
struct StringDestination {
    jpeg_destination_mgr manager;
    std::string* out;
    JOCTET block[16384];
};

void start_block(j_compress_ptr info) {
    auto* destination = reinterpret_cast<StringDestination*>(info->dest);
    destination->manager.next_output_byte = destination->block;
    destination->manager.free_in_buffer = sizeof destination->block;
}

void keep_bytes(j_compress_ptr info, std::size_t count) {
    auto* destination = reinterpret_cast<StringDestination*>(info->dest);
    bool kept = true;
    try {
        destination->out->append(reinterpret_cast<const char*>(destination->block), count);
    } catch (const std::bad_alloc&) {
        kept = false;
    }
    // Outside the handler: the error jumps out of libjpeg.
    if (!kept) ERREXIT1(info, JERR_OUT_OF_MEMORY, 0);
}

boolean keep_full_block(j_compress_ptr info) {
    keep_bytes(info, sizeof reinterpret_cast<StringDestination*>(info->dest)->block);
    start_block(info);
    return TRUE;
}

void keep_last_block(j_compress_ptr info) {
    auto* destination = reinterpret_cast<StringDestination*>(info->dest);
    keep_bytes(info, sizeof destination->block - destination->manager.free_in_buffer);
}

// Everything the encoder touches lives in this plain structure, so that the jump of a libjpeg
// error skips no destructor.
struct JpegEncoding {
    jpeg_compress_struct info;
    JpegErrors errors;
    StringDestination destination;
};

// Compresses the rows that `next_rows` hands over (true: `rows` holds `count` row pointers;
// false: the pixels could not be made) as a baseline JPEG without metadata into the encoding's
// destination: chroma at half resolution below quality 90, full above, as libvips does. False when
// a step failed.
bool compress_rows(JpegEncoding& encoding, int width, int height, int bands, int quality,
                   bool (*next_rows)(void* context, JSAMPROW* rows, int* count), void* context) {
    jpeg_compress_struct& info = encoding.info;
    info.err = jpeg_std_error(&encoding.errors.manager);
    encoding.errors.manager.error_exit = leave_jpeg;
    encoding.errors.manager.output_message = ignore_jpeg_message;
    if (setjmp(encoding.errors.escape) != 0) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    encoding.destination.manager.init_destination = start_block;
    encoding.destination.manager.empty_output_buffer = keep_full_block;
    encoding.destination.manager.term_destination = keep_last_block;
    info.dest = &encoding.destination.manager;
    info.image_width = JDIMENSION(width);
    info.image_height = JDIMENSION(height);
    info.input_components = bands;
    info.in_color_space = bands == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    if (bands == 3 && quality >= 90) {
        info.comp_info[0].h_samp_factor = 1;
        info.comp_info[0].v_samp_factor = 1;
    }
    jpeg_start_compress(&info, TRUE);
    JSAMPROW rows[kRowsAtOnce];
    while (info.next_scanline < info.image_height) {
        int count = 0;
        if (!next_rows(context, rows, &count)) {
            jpeg_destroy_compress(&info);
            return false;
        }
        jpeg_write_scanlines(&info, rows, JDIMENSION(count));
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

// The band of rows the encoder asks for next, evaluated on the calling thread.
struct BandSource {
    VipsRegion* region;
    int width;
    int height;
    int top = 0;
};

bool next_band(void* context, JSAMPROW* rows, int* count) {
    auto* source = static_cast<BandSource*>(context);
    VipsRect band{0, source->top, source->width, std::min(kRowsAtOnce, source->height - source->top)};
    if (vips_region_prepare(source->region, &band) != 0) return false;
    for (int i = 0; i < band.height; ++i) rows[i] = VIPS_REGION_ADDR(source->region, 0, band.top + i);
    *count = band.height;
    source->top += band.height;
    return true;
}

// The picture's pixels in memory, asked of its pipeline a band of rows at a time on the calling
// thread; nothing when they could not be made.
std::optional<ImagePtr> evaluate_in_bands(VipsImage* image) {
    const std::size_t row_bytes = VIPS_IMAGE_SIZEOF_LINE(image);
    std::unique_ptr<VipsRegion, RegionUnref> region(vips_region_new(image));
    if (!region) {
        forget_vips_error();
        return std::nullopt;
    }
    auto pixels = std::make_unique<std::uint8_t[]>(row_bytes * std::size_t(image->Ysize));
    for (int top = 0; top < image->Ysize; top += kRowsAtOnce) {
        VipsRect band{0, top, image->Xsize, std::min(kRowsAtOnce, image->Ysize - top)};
        if (vips_region_prepare(region.get(), &band) != 0) {
            forget_vips_error();
            return std::nullopt;
        }
        for (int y = band.top; y < band.top + band.height; ++y)
            std::memcpy(pixels.get() + std::size_t(y) * row_bytes, VIPS_REGION_ADDR(region.get(), 0, y), row_bytes);
    }
    region.reset();
    auto out = image_owning(std::move(pixels), row_bytes * std::size_t(image->Ysize), image->Xsize, image->Ysize,
                            image->Bands, image->BandFmt);
    if (out) (*out)->Type = image->Type;
    return out;
}

std::string mebibytes(std::size_t bytes) { return std::to_string((bytes + (std::size_t{1} << 20) - 1) >> 20) + " MiB"; }

// The decode's memory from the shared budget, waited for; refused at once when it is more than the
// whole budget, which nothing given back could make room for.
std::expected<MemoryBudget::Lease, std::string> take_decode_memory(std::size_t bytes, const std::string& kind_name) {
    MemoryBudget& budget = full_decode_budget();
    auto lease = budget.take(bytes);
    if (!lease)
        return std::unexpected("decoding the " + kind_name + " image would take " + mebibytes(bytes) + ", more than the " +
                               mebibytes(budget.full_size()) + " set aside for decoding");
    return std::move(*lease);
}

// The reduced picture turned upright by its EXIF orientation. Turning reads the picture out of
// order, which a file read front to back cannot give: the reduced pixels are made into memory here
// first (libvips's own thumbnail would copy them through its thread set).
std::optional<ImagePtr> upright(ImagePtr image) {
    const int orientation = vips_image_get_orientation(image.get());
    if (orientation <= 1 || orientation > 8) return image;
    auto held = evaluate_in_bands(image.get());
    if (!held) return std::nullopt;
    vips_image_set_int(held->get(), VIPS_META_ORIENTATION, orientation);
    VipsImage* turned = nullptr;
    if (vips_autorot(held->get(), &turned, nullptr) != 0) {
        forget_vips_error();
        return std::nullopt;
    }
    return ImagePtr(turned);
}

// The reduced 8-bit picture (one or three bands) as a JPEG, its pixels asked of its pipeline a
// band of rows at a time on the calling thread. libvips's own writers hand the pixels to threads of
// libvips's thread set instead, and that set (libvips 8.14) loses a task it hands to a thread whose
// wait for work has just timed out: the writer then waits for ever, or the thread set writes into
// the thread's freed memory. Written here, no picture ever needs a thread of that set.
std::optional<std::string> encode_jpeg(VipsImage* image, int quality) {
    if (image->BandFmt != VIPS_FORMAT_UCHAR || (image->Bands != 1 && image->Bands != 3)) return std::nullopt;
    std::unique_ptr<VipsRegion, RegionUnref> region(vips_region_new(image));
    if (!region) {
        forget_vips_error();
        return std::nullopt;
    }
    BandSource source{region.get(), image->Xsize, image->Ysize};
    std::string bytes;
    auto encoding = std::make_unique<JpegEncoding>();
    encoding->destination.out = &bytes;
    if (!compress_rows(*encoding, image->Xsize, image->Ysize, image->Bands, quality, next_band, &source)) {
        forget_vips_error();
        return std::nullopt;
    }
    return bytes;
}

}  // namespace

std::string_view image_kind_name(ImageKind kind) {
    switch (kind) {
        case ImageKind::Jpeg: return "JPEG";
        case ImageKind::Png: return "PNG";
        case ImageKind::Tiff: return "TIFF";
        case ImageKind::Heif: return "HEIF";
    }
    return "image";
}

std::optional<ImageKind> sniff_image_kind(std::string_view head) {
    using namespace std::string_view_literals;
    // The start-of-image marker is all the JPEG decoder asks for: it skips stray bytes before the
    // next marker, so a photo damaged just after it still decodes, and any other damage is the
    // decoder's to name.
    if (head.starts_with("\xFF\xD8"sv)) return ImageKind::Jpeg;
    if (head.starts_with("\x89PNG\r\n\x1A\n"sv)) return ImageKind::Png;
    if (head.starts_with("II\x2A\x00"sv) || head.starts_with("MM\x00\x2A"sv) || head.starts_with("II\x2B\x00"sv) ||
        head.starts_with("MM\x00\x2B"sv))
        return ImageKind::Tiff;
    // ISO media: a "ftyp" box first, whose major or compatible brands name a HEIF image.
    if (head.size() >= 16 && head.substr(4, 4) == "ftyp") {
        const std::size_t box_end = std::min<std::size_t>(big_endian_u32(head, 0), head.size());
        if (is_heif_brand(head.substr(8, 4))) return ImageKind::Heif;
        for (std::size_t at = 16; at + 4 <= box_end; at += 4) {
            if (is_heif_brand(head.substr(at, 4))) return ImageKind::Heif;
        }
    }
    return std::nullopt;
}

void setup_image_library() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The decoders' large buffers must go back to the system when freed.
        set_up_allocator();
        // Tamrel writes no log; a failure reaches the user through its result instead.
        g_log_set_handler("VIPS",
                          GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO |
                                         G_LOG_LEVEL_DEBUG),
                          drop_log_message, nullptr);
        if (vips_init("tamrel") != 0) fatal("libvips starts");
        // With the cache on, a photo rewritten under the same name would give its old picture.
        vips_cache_set_max(0);
        vips_cache_set_max_mem(0);
        vips_cache_set_max_files(0);
        // The callers run many workers; one libvips thread each is the fastest measured setting.
        vips_concurrency_set(1);
        // Only the four photo formats: no SVG, PDF, ImageMagick or other loader ever parses a file
        // here, whatever its name says.
        vips_operation_block_set("VipsForeignLoad", TRUE);
        for (const char* allowed : {"VipsForeignLoadJpeg", "VipsForeignLoadPng", "VipsForeignLoadTiff",
                                    "VipsForeignLoadHeif"})
            vips_operation_block_set(allowed, FALSE);
    });
}

std::expected<std::string, std::string> render_jpeg(const fs::path& path, int max_size, int quality, HeifDecoder heif) {
    setup_image_library();
    // libvips asks every thread it did not start to free its thread-private state before the
    // thread ends. Freed after each picture, once every image below is released, it holds for each
    // thread that makes one (the scan's workers, the page's commands), however it ends later.
    struct ThreadStateRelease {
        ~ThreadStateRelease() { vips_thread_shutdown(); }
    } release_thread_state;
    auto head = read_head(path);
    if (!head) return std::unexpected(head.error());
    const auto kind = sniff_image_kind(*head);
    // Only the first bytes were looked at, so the reason says no more than that.
    if (!kind) return std::unexpected(std::string("the file does not begin like a JPEG, PNG, TIFF or HEIF image"));
    const std::string kind_name(image_kind_name(*kind));
    const std::string data_damaged = "the " + kind_name + " image data is damaged, incomplete or unsupported";

    // Declared first so that it is given back only after every image below was released.
    MemoryBudget::Lease decode_memory;
    std::optional<ImagePtr> picture;
    if (*kind == ImageKind::Heif && heif == HeifDecoder::Planes) {
        auto file = HeifFile::open(path);
        if (!file) return std::unexpected("the " + kind_name + " header is damaged, incomplete or unsupported");
        // Refused before any decoder, and before the budget is asked, whichever decoder the size
        // below chooses: the thumbnail and the loupe refuse such a file alike, as libheif does.
        if (const auto& refusal = file->refusal()) {
            if (!refusal->by_libheif) return std::unexpected("the " + kind_name + " image is refused: " + refusal->reason);
            return std::unexpected("libheif refuses the " + kind_name + " image: " + refusal->reason);
        }
        // Only a picture at least twice as large as the intermediate is reduced from its planes:
        // one any smaller (the window's full-size rendering) keeps its chroma at full resolution
        // through libvips, unless libvips would take more than the whole budget for it (a camera's
        // picture of 40 megapixels and more, or of 20 and more in 10 bits), which it cannot have.
        const std::size_t pixels_held = std::size_t(file->width()) * std::size_t(file->height());
        const bool too_large_for_libvips =
            libvips_heif_bytes(pixels_held, file->is_deep()) > full_decode_budget().full_size();
        if ((std::max(file->width(), file->height()) >= 4 * max_size || too_large_for_libvips) &&
            file->decodes_directly()) {
            // Twice the target, so that the final reduction still has detail to filter.
            const int at_least = 2 * max_size;
            const std::size_t reduced = file->reduced_bytes(at_least);
            auto lease = take_decode_memory(file->decode_bytes() + reduced, kind_name);
            if (!lease) return std::unexpected(lease.error());
            decode_memory = std::move(*lease);
            auto pixels = file->decode_reduced(at_least);
            if (pixels) {
                // The full-size planes are gone once the reduced picture is made: what is left to do
                // (the last reduction, the JPEG) holds only that picture, which for a thumbnail is
                // small, and is counted as long as it is held otherwise.
                if (std::size_t(pixels->width) * std::size_t(pixels->height) * 3 < kMostEvaluatedBytes)
                    decode_memory = MemoryBudget::Lease{};
                auto wrapped = wrap_rgb(std::move(*pixels), file->icc_profile());
                if (!wrapped) return std::unexpected(wrapped.error());
                picture = std::move(*wrapped);
            } else if (pixels.error() != HeifFailure::Unsupported) {
                return std::unexpected(data_damaged);
            } else {
                // Left to libvips below, which takes its own lease.
                decode_memory = MemoryBudget::Lease{};
            }
        }
    }
    if (!picture) {
        auto loaded = load(path, *kind, max_size);
        if (!loaded) return std::unexpected(loaded.error());
        // Only the header is read so far; the pixels are decoded when the JPEG is written below.
        auto lease = take_decode_memory(full_decode_bytes(loaded->get(), *kind), kind_name);
        if (!lease) return std::unexpected(lease.error());
        decode_memory = std::move(*lease);
        picture = std::move(*loaded);
    }
    auto reduced = reduce(std::move(*picture), *kind, max_size);
    if (!reduced) return std::unexpected(reduced.error());

    // The pixels are decoded only now, so a damaged or truncated file fails here.
    auto turned = upright(std::move(*reduced));
    if (!turned) return std::unexpected(data_damaged);
    auto bytes = encode_jpeg(turned->get(), quality);
    if (!bytes) return std::unexpected(data_damaged);
    return std::move(*bytes);
}

Result<std::string> make_thumbnail(const fs::path& path) {
    auto made = render_jpeg(path, kThumbnailSize, kThumbnailQuality);
    if (!made) return fail(AppError::io("Could not make a thumbnail of \"" + lossy_path(path) + "\": " + made.error(), path));
    return std::move(*made);
}

Result<std::string> display_jpeg(const fs::path& path, const fs::path& shown_as) {
    auto made = render_jpeg(path, kDisplaySize, kDisplayQuality);
    const fs::path& named = shown_as.empty() ? path : shown_as;
    if (!made) return fail(AppError::io("Could not show \"" + lossy_path(named) + "\": " + made.error(), named));
    return std::move(*made);
}

}  // namespace tamrel
