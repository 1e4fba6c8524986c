/*
 * Builds test pictures of known content and inspects what decoders make of them. Pictures are
 * split into four quadrants of given colours: quadrant_image builds one in libvips memory,
 * optionally as CMYK, grey, 16-bit with alpha, converted to an ICC profile or tagged with an
 * orientation, and save_quadrants writes it as JPEG, PNG or TIFF. save_heic encodes through
 * libheif; save_heic_grid instead encodes tiles one by one, cuts each tile's hvcC box and coded
 * data out of the written file, can rewrite the colour signal in its SPS, and assembles the HEIF
 * boxes by hand. The rest decodes files and reads back colours, SPS signalling, JPEG markers and
 * libvips worker threads.
 */
#include "support/image_fixtures.hpp"

#include <libheif/heif.h>
#include <vips/vips.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "scanning/image.hpp"

namespace tamrel::testing {

namespace fs = std::filesystem;

namespace {

// Drops the libvips reference, so an ImagePtr releases its image on every way out, throws
// included.
struct ImageUnref {
    void operator()(VipsImage* image) const { g_object_unref(image); }
};
using ImagePtr = std::unique_ptr<VipsImage, ImageUnref>;

// The error buffer is copied and then cleared, so one failure's message does not reappear in the
// next.
[[noreturn]] void vips_failed(const std::string& what) {
    std::string detail = vips_error_buffer();
    vips_error_clear();
    throw std::runtime_error(what + ": " + detail);
}

// Ownership is taken only on success; a failed call throws with libvips's message instead.
ImagePtr checked(int status, VipsImage* out, const std::string& what) {
    if (status != 0) vips_failed(what);
    return ImagePtr(out);
}

// Quadrants are numbered 0 top-left, 1 top-right, 2 bottom-left, 3 bottom-right. With width 5,
// width / 2 is 2, so columns 2 to 4 are right and the middle column belongs to the right half.
int quadrant_of(int x, int y, int width, int height) { return (y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0); }

// CMYK quadrants: white, black, cyan, yellow.
constexpr std::array<std::array<int, 4>, 4> kCmykQuadrants{{{0, 0, 0, 0}, {0, 0, 0, 255}, {255, 0, 0, 0}, {0, 0, 255, 0}}};

// Pixels are laid out interleaved, row by row; in CMYK the fixed quadrant table is used and the
// given colours are ignored.
ImagePtr quadrant_image(int width, int height, const Quadrants& colours, const SaveOptions& options) {
    setup_image_library();
    // cmyk wins over grey, and grey over sixteen_bit_alpha; the 16-bit layout is RGB plus alpha,
    // hence 4 bands.
    const int bands = options.cmyk ? 4 : options.grey ? 1 : options.sixteen_bit_alpha ? 4 : 3;
    const bool wide = options.sixteen_bit_alpha;
    std::vector<std::uint16_t> wide_pixels;
    std::vector<std::uint8_t> pixels;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int q = quadrant_of(x, y, width, height);
            if (options.cmyk) {
                for (int b = 0; b < 4; ++b) pixels.push_back(std::uint8_t(kCmykQuadrants[q][b]));
            } else if (options.grey) {
                pixels.push_back(std::uint8_t(colours[q][0]));
            } else if (wide) {
                // Multiplying by 257 spreads 0 to 255 over the whole 16-bit range exactly: 255
                // gives 65535 and 128 gives 32896.
                for (int b = 0; b < 3; ++b) wide_pixels.push_back(std::uint16_t(colours[q][b] * 257));
                // The alpha band makes the right half fully transparent and the left half opaque.
                wide_pixels.push_back(x >= width / 2 ? 0 : 65535);
            } else {
                for (int b = 0; b < 3; ++b) pixels.push_back(std::uint8_t(colours[q][b]));
            }
        }
    }
    // The pixels are copied into the image, so the local vectors may go; the size is in bytes,
    // hence twice the count of 16-bit samples.
    VipsImage* raw = wide ? vips_image_new_from_memory_copy(wide_pixels.data(), wide_pixels.size() * 2, width, height,
                                                            bands, VIPS_FORMAT_USHORT)
                          : vips_image_new_from_memory_copy(pixels.data(), pixels.size(), width, height, bands,
                                                            VIPS_FORMAT_UCHAR);
    if (!raw) vips_failed("vips_image_new_from_memory_copy");
    ImagePtr image(raw);
    // The interpretation tells later libvips operations and savers how to read the bands.
    image->Type = options.cmyk   ? VIPS_INTERPRETATION_CMYK
                  : options.grey ? VIPS_INTERPRETATION_B_W
                  : wide         ? VIPS_INTERPRETATION_RGB16
                                 : VIPS_INTERPRETATION_sRGB;
    // The pixels are taken as sRGB and converted to the given profile.
    if (!options.profile.empty()) {
        VipsImage* out = nullptr;
        int status = vips_icc_transform(image.get(), &out, options.profile.c_str(), "input_profile", "srgb", nullptr);
        image = checked(status, out, "vips_icc_transform");
    }
    // The orientation tag is set on a fresh copy rather than on the image built above.
    if (options.orientation != 0) {
        VipsImage* out = nullptr;
        int status = vips_copy(image.get(), &out, nullptr);
        image = checked(status, out, "vips_copy");
        vips_image_set_int(image.get(), VIPS_META_ORIENTATION, options.orientation);
    }
    return image;
}

}  // namespace

// Maps the colours of a stored picture's quadrants to the quadrants where they appear once an EXIF
// orientation is applied. For 6, the quarter turn clockwise, the displayed top-left is the stored
// bottom-left, giving {BL, TL, BR, TR}. Orientation 1 and any value outside 2 to 8 return the
// colours unchanged.
Quadrants oriented(const Quadrants& s, int orientation) {
    enum { TL, TR, BL, BR };
    switch (orientation) {
        case 2: return {s[TR], s[TL], s[BR], s[BL]};  // mirrored left to right
        case 3: return {s[BR], s[BL], s[TR], s[TL]};  // turned half round
        case 4: return {s[BL], s[BR], s[TL], s[TR]};  // mirrored top to bottom
        case 5: return {s[TL], s[BL], s[TR], s[BR]};  // transposed
        case 6: return {s[BL], s[TL], s[BR], s[TR]};  // turned a quarter clockwise
        case 7: return {s[BR], s[TR], s[BL], s[TL]};  // transversed
        case 8: return {s[TR], s[BR], s[TL], s[BL]};  // turned a quarter counter-clockwise
        default: return s;
    }
}

// The container picks the libvips saver, which also picks the file format; JPEG is saved at
// quality 95.
void save_quadrants(const fs::path& path, Container container, int width, int height, const Quadrants& colours,
                    const SaveOptions& options) {
    ImagePtr image = quadrant_image(width, height, colours, options);
    int status = 0;
    switch (container) {
        case Container::Jpeg: status = vips_jpegsave(image.get(), path.c_str(), "Q", 95, nullptr); break;
        case Container::Png: status = vips_pngsave(image.get(), path.c_str(), nullptr); break;
        case Container::Tiff: status = vips_tiffsave(image.get(), path.c_str(), nullptr); break;
    }
    if (status != 0) vips_failed("saving " + path.string());
}

// All four quadrants get the same colour, so the picture is one flat colour.
void save_plain_jpeg(const fs::path& path, int width, int height, const Rgb& colour) {
    save_quadrants(path, Container::Jpeg, width, height, {colour, colour, colour, colour});
}

namespace {

void heif_check(heif_error error, const char* what) {
    if (error.code != heif_error_Ok) throw std::runtime_error(std::string(what) + ": " + error.message);
}

// Owns a libheif image and releases it when the holder goes, also when a later step throws.
struct HeifImage {
    heif_image* image = nullptr;
    ~HeifImage() {
        if (image) heif_image_release(image);
    }
};

// Interleaved RGB, 8 or 10 bits a sample; with alpha, the right half is transparent.
void fill_heif(HeifImage& out, int width, int height, const std::function<Rgb(int, int)>& colour, int bit_depth = 8,
               bool alpha = false) {
    // Above 8 bits each sample takes two bytes, low byte first.
    const bool deep = bit_depth > 8;
    const heif_chroma chroma = deep ? (alpha ? heif_chroma_interleaved_RRGGBBAA_LE : heif_chroma_interleaved_RRGGBB_LE)
                                    : (alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB);
    heif_check(heif_image_create(width, height, heif_colorspace_RGB, chroma, &out.image), "heif_image_create");
    heif_check(heif_image_add_plane(out.image, heif_channel_interleaved, width, height, bit_depth),
               "heif_image_add_plane");
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(out.image, heif_channel_interleaved, &stride);
    const int bands = alpha ? 4 : 3;
    // top is the largest sample value: 255 at 8 bits, 1023 at 10. Scaling truncates, so 128 at 10
    // bits becomes 128 * 1023 / 255 = 513.
    const int top = (1 << bit_depth) - 1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Rgb c = colour(x, y);
            // The fourth sample is the alpha; it is written only when there are 4 bands.
            std::array<int, 4> samples{c[0] * top / 255, c[1] * top / 255, c[2] * top / 255, x >= width / 2 ? 0 : top};
            for (int b = 0; b < bands; ++b) {
                if (deep) {
                    // Rows start stride bytes apart, as libheif reports it, which may be more than
                    // the width of a row's samples.
                    std::uint8_t* at = plane + std::size_t(y) * std::size_t(stride) + std::size_t(x * bands + b) * 2;
                    at[0] = std::uint8_t(samples[std::size_t(b)] & 0xFF);
                    at[1] = std::uint8_t(samples[std::size_t(b)] >> 8);
                } else {
                    plane[std::size_t(y) * std::size_t(stride) + std::size_t(x * bands + b)] =
                        std::uint8_t(samples[std::size_t(b)]);
                }
            }
        }
    }
}

// An EXIF block holding the orientation, as libvips writes it into a JPEG.
std::string exif_with_orientation(int orientation) {
    // Saves an 8 by 8 JPEG carrying the orientation and loads it back, taking the EXIF blob
    // libvips wrote.
    ImagePtr tiny = quadrant_image(8, 8, kQuadrants, {.orientation = orientation});
    void* buffer = nullptr;
    std::size_t length = 0;
    if (vips_jpegsave_buffer(tiny.get(), &buffer, &length, nullptr) != 0) vips_failed("vips_jpegsave_buffer");
    // Declared before loaded, so the JPEG buffer is freed only after the image read from it.
    std::unique_ptr<void, decltype(&g_free)> jpeg(buffer, &g_free);
    VipsImage* raw = vips_image_new_from_buffer(buffer, length, "", nullptr);
    if (!raw) vips_failed("vips_image_new_from_buffer");
    ImagePtr loaded(raw);
    const void* exif = nullptr;
    std::size_t exif_length = 0;
    if (vips_image_get_blob(loaded.get(), VIPS_META_EXIF_NAME, &exif, &exif_length) != 0) vips_failed("exif-data");
    // The blob is copied out before loaded is released along with the metadata it owns.
    return std::string(static_cast<const char*>(exif), exif_length);
}

using HeifContextPtr = std::unique_ptr<heif_context, decltype(&heif_context_free)>;
using HeifEncoderPtr = std::unique_ptr<heif_encoder, decltype(&heif_encoder_release)>;

// libheif's HEVC encoder at quality 90.
HeifEncoderPtr hevc_encoder(heif_context* context) {
    heif_encoder* raw_encoder = nullptr;
    heif_check(heif_context_get_encoder_for_format(context, heif_compression_HEVC, &raw_encoder),
               "heif_context_get_encoder_for_format");
    HeifEncoderPtr encoder(raw_encoder, &heif_encoder_release);
    // Every HEVC encoding in this file, single pictures and tiles alike, uses this one quality
    // setting.
    heif_check(heif_encoder_set_lossy_quality(encoder.get(), 90), "heif_encoder_set_lossy_quality");
    return encoder;
}

}  // namespace

// Encodes a four-quadrant picture with the shared quadrant colours, and the orientation, nclx
// colour signal, alpha and bit depth of the options.
void save_heic(const fs::path& path, int width, int height, const HeifOptions& options) {
    HeifContextPtr context(heif_context_alloc(), &heif_context_free);
    HeifEncoderPtr encoder = hevc_encoder(context.get());

    HeifImage picture;
    fill_heif(picture, width, height, [&](int x, int y) { return kQuadrants[quadrant_of(x, y, width, height)]; },
              options.bit_depth, options.alpha);
    std::unique_ptr<heif_encoding_options, decltype(&heif_encoding_options_free)> encoding(heif_encoding_options_alloc(),
                                                                                         &heif_encoding_options_free);
    encoding->image_orientation = heif_orientation(options.orientation);
    std::unique_ptr<heif_color_profile_nclx, decltype(&heif_nclx_color_profile_free)> nclx(heif_nclx_color_profile_alloc(),
                                                                                           &heif_nclx_color_profile_free);
    heif_check(heif_nclx_color_profile_set_matrix_coefficients(nclx.get(), std::uint16_t(options.matrix)),
               "heif_nclx_color_profile_set_matrix_coefficients");
    nclx->full_range_flag = options.full_range ? 1 : 0;
    // The same nclx profile goes on the image and into the encoding options; it lives until the
    // function ends, past the encode that reads it.
    heif_check(heif_image_set_nclx_color_profile(picture.image, nclx.get()), "heif_image_set_nclx_color_profile");
    encoding->output_nclx_profile = nclx.get();
    // Otherwise libheif leaves the nclx box out for the sake of one old viewer.
    encoding->macOS_compatibility_workaround_no_nclx_profile = 0;
    heif_image_handle* handle = nullptr;
    heif_check(heif_context_encode_image(context.get(), picture.image, encoder.get(), encoding.get(), &handle),
               "heif_context_encode_image");
    std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> primary(handle, &heif_image_handle_release);

    // A non-normal orientation is stored twice: in the encoding options and as an EXIF block on
    // the primary picture.
    if (options.orientation != 1) {
        const std::string exif = exif_with_orientation(options.orientation);
        heif_check(heif_context_add_exif_metadata(context.get(), primary.get(), exif.data(), int(exif.size())),
                   "heif_context_add_exif_metadata");
    }
    // The thumbnail is flat magenta, so it never matches the primary picture, and it is made from
    // a picture 5/4 the primary's size. For a 64 by 48 picture it comes from 80 by 60, bounded to
    // 40 pixels on its longer side.
    if (options.misleading_thumbnail) {
        HeifImage other;
        const int other_width = width * 5 / 4;
        const int other_height = height * 5 / 4;
        fill_heif(other, other_width, other_height, [](int, int) { return kMagenta; });
        heif_image_handle* thumbnail = nullptr;
        heif_check(heif_context_encode_thumbnail(context.get(), other.image, primary.get(), encoder.get(), nullptr,
                                                 std::max(width, height) * 5 / 8, &thumbnail),
                   "heif_context_encode_thumbnail");
        // A missing thumbnail handle is treated as a failure, since the file would lack what was
        // asked for.
        if (!thumbnail) throw std::runtime_error("libheif made no thumbnail item");
        heif_image_handle_release(thumbnail);
    }
    heif_check(heif_context_write_to_file(context.get(), path.c_str()), "heif_context_write_to_file");
}

namespace {

// ---- Boxes of a HEIF file, for assembling a grid from single-picture files ------------------------

std::string be(std::uint64_t value, int bytes) {
    // Writes value big-endian in the given number of bytes; be(258, 2) gives the bytes 1 and 2.
    std::string out;
    // Bytes beyond the eighth are zero: a 64-bit value shifted by 64 or more is undefined.
    for (int i = bytes - 1; i >= 0; --i) out.push_back(i >= 8 ? '\0' : char(value >> (8 * i) & 0xFF));
    return out;
}

// The size field counts the 8-byte header too: a 12-byte payload gives a box of size 20.
std::string box(std::string_view type, std::string_view payload) {
    return be(payload.size() + 8, 4) + std::string(type) + std::string(payload);
}

// A full box's payload begins with a version byte and three flag bytes, here always zero.
std::string full_box(std::string_view type, int version, std::string_view payload) {
    return box(type, be(std::uint64_t(version), 1) + be(0, 3) + std::string(payload));
}

// The payload of the first box of `type` directly inside `bytes`.
std::string_view child(std::string_view bytes, std::string_view type) {
    // Walks sibling boxes at one level only, throwing when no box of that type is found.
    for (std::size_t at = 0; at + 8 <= bytes.size();) {
        std::size_t size = 0;
        for (int i = 0; i < 4; ++i) size = size << 8 | std::uint8_t(bytes[at + std::size_t(i)]);
        // Sizes 0 and 1, which mark a box running to the end or a 64-bit size, are not followed,
        // nor is a box claiming more bytes than remain; either ends the walk.
        if (size < 8 || size > bytes.size() - at) break;
        if (bytes.substr(at + 4, 4) == type) return bytes.substr(at + 8, size - 8);
        at += size;
    }
    throw std::runtime_error("the encoded tile has no " + std::string(type) + " box");
}

std::string written_heif(heif_context* context) {
    std::string out;
    // Each chunk libheif hands over is appended to the string passed as userdata, and the writer
    // always reports success.
    heif_writer writer{1, [](heif_context*, const void* data, std::size_t size, void* userdata) {
                           static_cast<std::string*>(userdata)->append(static_cast<const char*>(data), size);
                           return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
                       }};
    heif_check(heif_context_write(context, &writer, &out), "heif_context_write");
    return out;
}

// ---- The colour signal inside HEVC coded data ------------------------------------------------------
//
// libheif's encoder always writes a range and a colour description into the sequence parameter set's
// video usability information, from the nclx profile it encodes with. A file whose coded data signals
// less (or nothing) is made by rewriting that part: the VUI is the last thing in the SPS.

// The bits of a NAL unit with its emulation-prevention bytes removed.
class NalBits {
public:
    // Removes each emulation-prevention byte, a 3 after two zeros, so the SPS fields can be read
    // as bits: 00 00 03 01 reads as 00 00 01.
    explicit NalBits(std::string_view nal) {
        int zeros = 0;
        for (const char c : nal) {
            const auto byte = std::uint8_t(c);
            if (zeros >= 2 && byte == 3) {
                zeros = 0;
                continue;
            }
            bytes_.push_back(byte);
            zeros = byte == 0 ? zeros + 1 : 0;
        }
    }

    // Reads count bits most significant first, throwing when the data ends first.
    std::uint64_t bits(int count) {
        std::uint64_t value = 0;
        for (int i = 0; i < count; ++i) {
            if (at_ / 8 >= bytes_.size()) throw std::runtime_error("the sequence parameter set ends early");
            value = value << 1 | ((bytes_[at_ / 8] >> (7 - at_ % 8)) & 1u);
            ++at_;
        }
        return value;
    }
    // Exp-Golomb: n zeros, a one, then n more bits, giving 2^n - 1 plus those bits. For 00111, n
    // is 2 and the bits are 3, so the value is 3 + 3 = 6.
    std::uint64_t ue() {
        int zeros = 0;
        while (bits(1) == 0)
            if (++zeros > 31) throw std::runtime_error("an Exp-Golomb code is too long");
        return (std::uint64_t{1} << zeros) - 1 + bits(zeros);
    }
    // Signed codes are the same length as unsigned ones, and only skipping is needed here.
    void se() { ue(); }

    // In bits, counted over the bytes without emulation prevention.
    std::size_t position() const { return at_; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// sub_layers here is the SPS's count minus one, so it counts only the sub-layers beyond the first.
// Each gets two presence flags, then two reserved bits pad the flags out to eight entries, then
// each present sub-layer profile and level follows.
void skip_profile_tier_level(NalBits& in, int sub_layers) {
    in.bits(96);  // the general profile (88 bits) and level (8 bits)
    std::vector<std::pair<bool, bool>> present;
    for (int i = 0; i < sub_layers; ++i) {
        const bool profile = in.bits(1) != 0;
        present.emplace_back(profile, in.bits(1) != 0);
    }
    if (sub_layers > 0)
        for (int i = sub_layers; i < 8; ++i) in.bits(2);
    for (const auto& [profile, level] : present) {
        if (profile) in.bits(88);
        if (level) in.bits(8);
    }
}

// Four block sizes, six matrices each except two for the largest size. A matrix either refers to
// another by a delta, or lists 16 coefficients at size 0 and 64 otherwise, with an extra DC value
// at the two largest sizes.
void skip_scaling_list_data(NalBits& in) {
    for (int size = 0; size < 4; ++size) {
        for (int matrix = 0; matrix < 6; matrix += size == 3 ? 3 : 1) {
            if (in.bits(1) == 0) {
                in.ue();
                continue;
            }
            const int coefficients = std::min(64, 1 << (4 + (size << 1)));
            if (size > 1) in.se();
            for (int i = 0; i < coefficients; ++i) in.se();
        }
    }
}

// Skips the short-term reference picture set `index` of the SPS; answers how many pictures it names.
int skip_short_term_set(NalBits& in, int index, const std::vector<int>& earlier) {
    // The prediction flag is present for every set but the first. A predicted set lists one or two
    // flags for each picture of the previous set plus one, and counts those it keeps, which a
    // later predicted set needs.
    if (index != 0 && in.bits(1) != 0) {  // predicted from the set before it
        in.bits(1);
        in.ue();
        int count = 0;
        for (int j = 0; j <= earlier.back(); ++j) {
            const bool used = in.bits(1) != 0;
            const bool kept = used || in.bits(1) != 0;
            if (kept) ++count;
        }
        return count;
    }
    // An explicit set names its pictures before and after the current one, each with a delta and a
    // used flag.
    const auto negative = in.ue();
    const auto positive = in.ue();
    for (std::uint64_t i = 0; i < negative + positive; ++i) {
        in.ue();
        in.bits(1);
    }
    return int(negative + positive);
}

// The bit at which the SPS's vui_parameters_present_flag stands.
std::size_t vui_flag_position(NalBits& in) {
    in.bits(16);  // the NAL unit header
    in.bits(4);
    const int sub_layers = int(in.bits(3));
    in.bits(1);
    skip_profile_tier_level(in, sub_layers);
    in.ue();
    // The extra flag is present only when chroma_format_idc is 3.
    if (in.ue() == 3) in.bits(1);  // chroma_format_idc, separate_colour_plane_flag
    in.ue();
    in.ue();
    if (in.bits(1) != 0)
        for (int i = 0; i < 4; ++i) in.ue();  // the conformance window
    in.ue();
    in.ue();
    // The field holds the POC LSB bit count minus 4; long-term pictures below are that many bits
    // plus a used flag.
    const int poc_bits = int(in.ue()) + 4;
    const bool every_sub_layer = in.bits(1) != 0;
    // Ordering information is given for every sub-layer or only for the highest, three values
    // each.
    for (int i = every_sub_layer ? 0 : sub_layers; i <= sub_layers; ++i)
        for (int j = 0; j < 3; ++j) in.ue();
    for (int i = 0; i < 6; ++i) in.ue();  // coding block and transform sizes and depths
    // The second flag, whether scaling lists are sent, is present only when scaling lists are
    // enabled; the && reads it only then.
    if (in.bits(1) != 0 && in.bits(1) != 0) skip_scaling_list_data(in);
    in.bits(2);  // amp, sample adaptive offset
    // PCM carries two 4-bit depths, two sizes and a loop filter flag.
    if (in.bits(1) != 0) {  // PCM
        in.bits(8);
        in.ue();
        in.ue();
        in.bits(1);
    }
    const auto sets = in.ue();
    std::vector<int> counts;
    // counts holds the picture counts of the sets already read, for a set predicted from the one
    // before it.
    for (std::uint64_t i = 0; i < sets; ++i) counts.push_back(skip_short_term_set(in, int(i), counts));
    if (in.bits(1) != 0) {  // long-term reference pictures
        const auto count = in.ue();
        for (std::uint64_t i = 0; i < count; ++i) in.bits(poc_bits + 1);
    }
    in.bits(2);  // temporal motion vector prediction, strong intra smoothing
    return in.position();
}

class BitWriter {
public:
    // Writes count bits most significant first, adding a zero byte each time a byte fills.
    void put(std::uint64_t value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            if (used_ % 8 == 0) bytes_.push_back(0);
            if ((value >> i) & 1u) bytes_.back() |= std::uint8_t(0x80u >> (used_ % 8));
            ++used_;
        }
    }
    // The RBSP's stop bit and alignment, then emulation prevention, as a NAL unit.
    std::string finished() {
        put(1, 1);
        while (used_ % 8 != 0) put(0, 1);
        std::string out;
        int zeros = 0;
        for (const std::uint8_t byte : bytes_) {
            if (zeros >= 2 && byte <= 3) {
                out.push_back('\3');
                zeros = 0;
            }
            out.push_back(char(byte));
            zeros = byte == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t used_ = 0;
};

// The SPS with its VUI replaced by one that signals `colour` and nothing else.
std::string sps_signalling(std::string_view sps, const CodedColour& colour) {
    NalBits in(sps);
    const std::size_t flag = vui_flag_position(in);
    BitWriter out;
    // Bits are copied from the unescaped bytes, header included; finished then escapes the whole
    // unit again.
    for (std::size_t i = 0; i < flag; ++i) out.put((in.bytes()[i / 8] >> (7 - i % 8)) & 1u, 1);
    // Nothing clears the VUI flag, so the SPS carries no range or colour signal at all.
    if (colour.signal == CodedColour::Signal::Nothing) {
        out.put(0, 1);
    } else {
        out.put(1, 1);
        out.put(0, 2);  // no aspect ratio, no overscan information
        out.put(1, 1);  // video_signal_type_present_flag
        out.put(5, 3);  // video_format: unspecified
        out.put(colour.full_range ? 1 : 0, 1);
        const bool described = colour.signal == CodedColour::Signal::Described;
        // RangeOnly writes the range and stops; Described also names primaries, transfer and
        // matrix.
        out.put(described ? 1 : 0, 1);
        if (described) {
            out.put(1, 8);  // BT.709 primaries
            out.put(13, 8);  // sRGB transfer
            out.put(std::uint64_t(colour.matrix), 8);
        }
        out.put(0, 7);  // chroma location, field flags, display window, timing, bitstream restriction
    }
    out.put(0, 1);  // sps_extension_present_flag
    return out.finished();
}

// An hvcC box whose SPS signals `colour`.
std::string hvcc_signalling(std::string_view hvcc, const CodedColour& colour) {
    // Reads a big-endian number from the hvcC payload; at() throws on a truncated box.
    auto number = [&](std::size_t at, int bytes) {
        std::size_t value = 0;
        for (int i = 0; i < bytes; ++i) value = value << 8 | std::uint8_t(hvcc.at(at + std::size_t(i)));
        return value;
    };
    // The first 23 bytes are the fixed configuration and kept as they are; byte 22 is the number
    // of NAL unit arrays that follow.
    std::string out(hvcc.substr(0, 23));
    std::size_t at = 23;
    for (std::size_t array = 0; array < std::uint8_t(hvcc.at(22)); ++array) {
        // Each array starts with a byte whose low six bits give the NAL unit type, then a two-byte
        // unit count; each unit has a two-byte length.
        const int type = std::uint8_t(hvcc.at(at)) & 0x3F;
        const std::size_t units = number(at + 1, 2);
        out += hvcc.substr(at, 3);
        at += 3;
        for (std::size_t i = 0; i < units; ++i) {
            const std::size_t length = number(at, 2);
            std::string nal(hvcc.substr(at + 2, length));
            // Only type 33, the SPS, is rewritten; its length is written anew because the new SPS
            // may be shorter or longer.
            if (type == 33) nal = sps_signalling(nal, colour);
            out += be(nal.size(), 2) + nal;
            at += 2 + length;
        }
    }
    return out;
}

// One tile encoded on its own: its hvcC box whole and its coded data.
struct EncodedTile {
    std::string hvcc_box;
    std::string data;
};

// One plane of luma, 8 bits a sample, from the colours' BT.601 luma (as full-range samples; the
// encoder maps them into the range it codes).
void fill_grey(HeifImage& out, int width, int height, const std::function<Rgb(int, int)>& colour) {
    heif_check(heif_image_create(width, height, heif_colorspace_monochrome, heif_chroma_monochrome, &out.image),
               "heif_image_create");
    heif_check(heif_image_add_plane(out.image, heif_channel_Y, width, height, 8), "heif_image_add_plane");
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(out.image, heif_channel_Y, &stride);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Rgb c = colour(x, y);
            // BT.601 weights times 1000, rounded by adding 500: red 255, 0, 0 gives (76245 + 500)
            // / 1000 = 76.
            plane[std::size_t(y) * std::size_t(stride) + std::size_t(x)] =
                std::uint8_t((299 * c[0] + 587 * c[1] + 114 * c[2] + 500) / 1000);
        }
    }
}

// Encodes one tile as a whole HEIF file in memory, then cuts out its hvcC box and its mdat
// payload.
EncodedTile encode_tile(int width, int height, const std::function<Rgb(int, int)>& colour, const HeifGridOptions& options) {
    HeifContextPtr context(heif_context_alloc(), &heif_context_free);
    HeifEncoderPtr encoder = hevc_encoder(context.get());
    HeifImage picture;
    if (options.monochrome) fill_grey(picture, width, height, colour);
    else fill_heif(picture, width, height, colour, options.bit_depth);
    std::unique_ptr<heif_color_profile_nclx, decltype(&heif_nclx_color_profile_free)> nclx(heif_nclx_color_profile_alloc(),
                                                                                           &heif_nclx_color_profile_free);
    const CodedColour& coded = options.coded;
    const bool described = coded.signal == CodedColour::Signal::Described;
    // Only a described signal passes on the wanted matrix; otherwise a fixed matrix is used, since
    // the rewritten SPS will name none.
    heif_check(heif_nclx_color_profile_set_matrix_coefficients(nclx.get(), std::uint16_t(described ? coded.matrix : 6)),
               "set_matrix_coefficients");
    // The samples are coded in the range the rewritten SPS will state; with no signal at all, full
    // range is used.
    nclx->full_range_flag = coded.signal == CodedColour::Signal::Nothing || coded.full_range ? 1 : 0;
    std::unique_ptr<heif_encoding_options, decltype(&heif_encoding_options_free)> encoding(heif_encoding_options_alloc(),
                                                                                         &heif_encoding_options_free);
    encoding->output_nclx_profile = nclx.get();
    heif_image_handle* handle = nullptr;
    heif_check(heif_context_encode_image(context.get(), picture.image, encoder.get(), encoding.get(), &handle),
               "heif_context_encode_image");
    // The handle is no longer needed; the coded picture stays in the context that is written next.
    heif_image_handle_release(handle);
    const std::string file = written_heif(context.get());
    // libheif writes one item whose data is the whole of the mdat box.
    const std::string_view meta = child(file, "meta").substr(4);
    const std::string_view ipco = child(child(meta, "iprp"), "ipco");
    const std::string_view hvcc = child(ipco, "hvcC");
    // The hvcC payload is rewritten for the wanted colour signal and wrapped as a box again.
    return {box("hvcC", hvcc_signalling(hvcc, options.coded)), std::string(child(file, "mdat"))};
}

}  // namespace

// Builds a HEIF file by hand from separately encoded tiles, so tests can give it tile layouts,
// shared tiles, transform and colour boxes, repeated extents and size mismatches that libheif
// itself would not write.
void save_heic_grid(const fs::path& path, int width, int height, const HeifGridOptions& options) {
    // A picture in one piece is a single tile the size of the whole picture.
    const int tile_width = options.one_piece ? width : options.tile_width;
    const int tile_height = options.one_piece ? height : options.tile_height;
    // Rounds up: a width of 100 in 64-wide tiles gives 2 columns, the second reaching to x 127.
    const int columns = (width + tile_width - 1) / tile_width;
    const int rows = (height + tile_height - 1) / tile_height;
    // A shared tile or given places need just one encoded tile, so both loops stop after the
    // first.
    const bool one_encoded = options.shared_tile || !options.places.empty();
    std::vector<EncodedTile> tiles;
    for (int row = 0; row < rows && !(one_encoded && !tiles.empty()); ++row) {
        for (int column = 0; column < columns && !(one_encoded && !tiles.empty()); ++column) {
            const int x0 = column * tile_width, y0 = row * tile_height;
            // Beyond the picture's edge, the edge's colour: the grid cuts it off.
            const int scale = options.coded_tile_scale, shrink = options.coded_tile_shrink;
            // Tiles are coded at scale / shrink of their size and sampled back through the
            // inverse: with scale 1 and shrink 2, a 64-wide tile is coded 32 wide and coded x 10
            // shows picture x 20.
            tiles.push_back(encode_tile(tile_width * scale / shrink, tile_height * scale / shrink, [&](int x, int y) {
                const int at_x = std::min(width - 1, x0 + x * shrink / scale);
                const int at_y = std::min(height - 1, y0 + y * shrink / scale);
                return options.colours[std::size_t(quadrant_of(at_x, at_y, width, height))];
            }, options));
        }
    }
    // Four zero bytes per count go before each tile's data; the item sizes and mdat below are
    // taken after this and include them.
    for (EncodedTile& tile : tiles) tile.data.insert(0, std::string(std::size_t(options.empty_nal_units) * 4, '\0'));
    const int places = rows * columns;
    // Tile items, each with the data of one encoded tile, and the item each place of the grid shows
    // (each its own item unless shared or given).
    std::vector<std::size_t> item_tile;
    std::vector<int> place_item;
    if (!options.places.empty()) {
        if (int(options.places.size()) != places) throw std::runtime_error("the grid has another number of places");
        place_item = options.places;
        // One item for each index up to the highest given, all showing the single encoded tile:
        // places {0, 1, 1, 0} give 2 items.
        item_tile.assign(std::size_t(*std::max_element(place_item.begin(), place_item.end()) + 1), 0);
    } else {
        for (std::size_t i = 0; i < tiles.size(); ++i) item_tile.push_back(i);
        // Otherwise one item per tile, and places cycle through them; a shared tile leaves one
        // item shown at every place.
        for (int i = 0; i < places; ++i) place_item.push_back(i % int(tiles.size()));
    }
    const int count = int(item_tile.size());
    // Properties: 1 hvcC, 2 the tiles' size, 3 the grid's size, then the transforms and colours. A
    // picture in one piece is item 1 itself, with the hvcC and its size.
    const bool turned_box = options.size_box_after_turn && (options.rotation & 1);
    const int box_width = turned_box ? tile_height : tile_width, box_height = turned_box ? tile_width : tile_height;
    // Property indexes count from 1: hvcC is 1, the tile size 2 and the grid size 3.
    std::string ipco = tiles.front().hvcc_box +
                       full_box("ispe", 0, be(std::uint64_t(box_width), 4) + be(std::uint64_t(box_height), 4)) +
                       full_box("ispe", 0, be(std::uint64_t(width), 4) + be(std::uint64_t(height), 4));
    std::vector<int> picture_properties;
    // 0x80 marks a property essential in ipma; the picture in one piece takes the hvcC as
    // essential and the tile size box, while a grid takes the grid size.
    if (options.one_piece) picture_properties = {0x81, 2};
    else picture_properties = {3};
    int next = 4;
    if (options.crop_box) {
        // The whole picture: width, height and both offsets as fractions over 1.
        ipco += box("clap", be(std::uint64_t(width), 4) + be(1, 4) + be(std::uint64_t(height), 4) + be(1, 4) +
                                be(0, 4) + be(1, 4) + be(0, 4) + be(1, 4));
        // The clean aperture box is marked essential and covers the whole picture, so it crops
        // nothing.
        picture_properties.push_back(0x80 | next++);
    }
    std::vector<std::pair<std::string, int>> transforms;
    // The rotation's two low bits go in each of rotation_boxes identical irot boxes.
    if (options.rotation != 0)
        for (int i = 0; i < options.rotation_boxes; ++i)
            transforms.push_back({box("irot", be(std::uint64_t(options.rotation & 3), 1)), 0});
    if (options.mirror >= 0) {
        for (int i = 0; i < options.mirror_boxes; ++i) {
            std::pair<std::string, int> mirror{box("imir", be(std::uint64_t(options.mirror & 1), 1)), 0};
            // Each mirror inserted at the front lands ahead of the rotations and any earlier
            // mirrors.
            if (options.mirror_first) transforms.insert(transforms.begin(), mirror);
            else transforms.push_back(mirror);
        }
    }
    for (auto& transform : transforms) {
        ipco += transform.first;
        // The transforms are associated with the picture, marked essential, in the order the list
        // holds them.
        picture_properties.push_back(0x80 | next++);
    }
    // An nclx colour box with the given primaries and matrix, the transfer fixed at 13, and full
    // range in the top bit of the last byte.
    auto colour = [](const ColourBox& colour) {
        return box("colr", "nclx" + be(std::uint64_t(colour.primaries), 2) + be(13, 2) + be(std::uint64_t(colour.matrix), 2) +
                               be(colour.full_range ? 0x80 : 0, 1));
    };
    if (options.colour_box) {
        ipco += colour(*options.colour_box);
        // The picture's colour box is associated without the essential mark.
        picture_properties.push_back(next++);
    }
    // Every tile item gets the hvcC as essential and the tiles' size box, plus its own colour box
    // when asked.
    std::vector<int> tile_properties{0x81, 2};
    if (options.tile_colour_box) {
        ipco += colour(*options.tile_colour_box);
        tile_properties.push_back(next++);
    }
    // A grid is item 1 and its tiles are items 2 to count + 1; a picture in one piece is item 1
    // alone.
    const int items = options.one_piece ? 1 : count + 1;
    // A 4-byte entry count, then per item a 2-byte id, a property count and one byte per property.
    std::string ipma = be(std::uint64_t(items), 4);
    ipma += be(1, 2) + be(picture_properties.size(), 1);
    for (const int property : picture_properties) ipma += be(std::uint64_t(property), 1);
    if (!options.one_piece) {
        for (int i = 0; i < count; ++i) {
            ipma += be(std::uint64_t(i + 2), 2) + be(tile_properties.size(), 1);
            for (const int property : tile_properties) ipma += be(std::uint64_t(property), 1);
        }
    }

    std::string infe = full_box("infe", 2, be(1, 2) + be(0, 2) + (options.one_piece ? "hvc1" : "grid") + std::string(1, '\0'));
    if (!options.one_piece) {
        for (int i = 0; i < count; ++i) {
            // Each tile's entry is version 2 with flags 1, which marks the item hidden, and type
            // hvc1.
            std::string hidden = box("infe", be(2, 1) + be(1, 3) + be(std::uint64_t(i + 2), 2) + be(0, 2) + "hvc1" + std::string(1, '\0'));
            infe += hidden;
        }
    }
    // A dimg reference from item 1 to the item at each place, in place order; place item 0 is item
    // id 2.
    std::string dimg = be(1, 2) + be(std::uint64_t(places), 2);
    for (int i = 0; i < places; ++i) dimg += be(std::uint64_t(place_item[std::size_t(i)] + 2), 2);
    // Version and flags 0, so the output width and height take 2 bytes each; rows and columns are
    // stored minus one, and the description is 8 bytes long.
    const std::string grid_description = be(0, 1) + be(0, 1) + be(std::uint64_t(rows - 1), 1) +
                                         be(std::uint64_t(columns - 1), 1) + be(std::uint64_t(width), 2) +
                                         be(std::uint64_t(height), 2);
    // The item locations need where the mdat begins, which needs the meta box's size; its size does
    // not depend on the offsets, so it is made twice.
    auto make_meta = [&](std::uint64_t mdat_start) {
        std::string iloc = be(0x44, 1) + be(0x40, 1) + be(std::uint64_t(items), 2);
        // An item's data as one extent, or listed again and again over the same bytes.
        auto extents = [&](std::uint64_t offset, std::uint64_t size) {
            // Each extent is listed repeated_extents times, every listing covering the same bytes.
            std::string listed = be(std::uint64_t(options.repeated_extents), 2);
            for (int x = 0; x < options.repeated_extents; ++x) listed += be(offset, 4) + be(size, 4);
            return listed;
        };
        if (options.one_piece) {
            // The picture in one piece is read from the file at mdat_start, its single extent
            // spanning the whole tile data.
            iloc += be(1, 2) + be(0, 2) + be(0, 2) + be(mdat_start, 4) + extents(0, tiles.front().data.size());
        } else {
            // The grid item is read from idat, construction method 1, as one extent holding the
            // 8-byte grid description.
            iloc += be(1, 2) + be(1, 2) + be(0, 2) + be(0, 4) + be(1, 2) + be(0, 4) + be(grid_description.size(), 4);
            std::uint64_t offset = 0;
            // Tile extents follow one another from mdat_start: tiles of 100 and 120 bytes sit at
            // offsets 0 and 100.
            for (int i = 0; i < count; ++i) {
                const std::size_t size = tiles[item_tile[std::size_t(i)]].data.size();
                iloc += be(std::uint64_t(i + 2), 2) + be(0, 2) + be(0, 2) + be(mdat_start, 4) + extents(offset, size);
                offset += size;
            }
        }
        // pitm makes item 1, the grid or the single picture, the primary one; iref and idat are
        // left out for a picture in one piece.
        return full_box("meta", 0,
                        full_box("hdlr", 0, be(0, 4) + "pict" + be(0, 12) + std::string(1, '\0')) +
                            full_box("pitm", 0, be(1, 2)) + full_box("iloc", 1, iloc) +
                            full_box("iinf", 0, be(std::uint64_t(items), 2) + infe) +
                            (options.one_piece ? std::string() : full_box("iref", 0, box("dimg", dimg))) +
                            box("iprp", box("ipco", ipco) + full_box("ipma", 0, ipma)) +
                            (options.one_piece ? std::string() : box("idat", grid_description)));
    };
    const std::string ftyp = box("ftyp", std::string("heic") + be(0, 4) + "mif1heic");
    // The first tile's data begins after ftyp, meta and the mdat box's 8-byte header.
    const std::uint64_t mdat_start = ftyp.size() + make_meta(0).size() + 8;
    std::string mdat;
    if (options.one_piece) mdat = tiles.front().data;
    else
        for (const std::size_t tile : item_tile) mdat += tiles[tile].data;
    const std::string file = ftyp + make_meta(mdat_start) + box("mdat", mdat);
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out || std::fwrite(file.data(), 1, file.size(), out) != file.size() || std::fclose(out) != 0)
        throw std::runtime_error("could not write " + path.string());
}

// Decodes a file's primary picture with libheif and the named decoder, answering with the failing
// stage and libheif's message.
std::expected<HeifImagePtr, std::string> libheif_decode(const fs::path& file, const char* decoder_id,
                                                       heif_colorspace colorspace, heif_chroma chroma, int most_side) {
    HeifContextPtr context(heif_context_alloc(), &heif_context_free);
    // A most_side of 0 keeps libheif's default size limit.
    if (most_side != 0) heif_context_set_maximum_image_size_limit(context.get(), most_side);
    if (const heif_error error = heif_context_read_from_file(context.get(), file.c_str(), nullptr);
        error.code != heif_error_Ok)
        return std::unexpected(std::string("header: ") + error.message);
    heif_image_handle* raw_handle = nullptr;
    if (const heif_error error = heif_context_get_primary_image_handle(context.get(), &raw_handle);
        error.code != heif_error_Ok)
        return std::unexpected(std::string("primary: ") + error.message);
    std::unique_ptr<heif_image_handle, decltype(&heif_image_handle_release)> handle(raw_handle,
                                                                                    &heif_image_handle_release);
    std::unique_ptr<heif_decoding_options, decltype(&heif_decoding_options_free)> options(
        heif_decoding_options_alloc(), &heif_decoding_options_free);
    // The decoder id is only pointed to, so the caller's string must last through the decode.
    options->decoder_id = decoder_id;
    heif_image* image = nullptr;
    const heif_error error = heif_decode_image(handle.get(), &image, colorspace, chroma, options.get());
    if (error.code != heif_error_Ok) return std::unexpected(std::string("decode: ") + error.message);
    return HeifImagePtr(image);
}

CodedColour coded_colour(std::string_view heif) {
    // Finds the first bytes spelling hvcC anywhere in the file and reads the box size from the 4
    // bytes before them.
    const std::size_t at = heif.find("hvcC");
    if (at == std::string_view::npos || at < 4) throw std::runtime_error("the file has no hvcC box");
    std::size_t size = 0;
    for (std::size_t i = 0; i < 4; ++i) size = size << 8 | std::uint8_t(heif[at - 4 + i]);
    const std::string_view hvcc = heif.substr(at + 4, size - 8);
    auto number = [&](std::size_t from, int bytes) {
        std::size_t value = 0;
        for (int i = 0; i < bytes; ++i) value = value << 8 | std::uint8_t(hvcc.at(from + std::size_t(i)));
        return value;
    };
    // The arrays are walked as in hvcc_signalling, and the first SPS found decides the answer.
    std::size_t next = 23;
    for (std::size_t array = 0; array < std::uint8_t(hvcc.at(22)); ++array) {
        const int type = std::uint8_t(hvcc.at(next)) & 0x3F;
        const std::size_t units = number(next + 1, 2);
        next += 3;
        for (std::size_t i = 0; i < units; ++i) {
            const std::size_t length = number(next, 2);
            if (type == 33) {
                NalBits in(hvcc.substr(next + 2, length));
                vui_flag_position(in);
                // With no VUI the answer stays Nothing, not full range, matrix 2.
                CodedColour colour{.signal = CodedColour::Signal::Nothing, .full_range = false, .matrix = 2};
                if (in.bits(1) == 0) return colour;
                // An aspect ratio index of 255 is followed by 32 bits of explicit width and
                // height.
                if (in.bits(1) != 0 && in.bits(8) == 255) in.bits(32);  // the aspect ratio
                if (in.bits(1) != 0) in.bits(1);                         // overscan
                // No video signal type means no range either, so the answer stays Nothing.
                if (in.bits(1) == 0) return colour;
                in.bits(3);
                colour.signal = CodedColour::Signal::RangeOnly;
                colour.full_range = in.bits(1) != 0;
                if (in.bits(1) == 0) return colour;
                colour.signal = CodedColour::Signal::Described;
                // Primaries and transfer are skipped; only the matrix is read.
                in.bits(16);
                colour.matrix = int(in.bits(8));
                return colour;
            }
            next += 2 + length;
        }
    }
    throw std::runtime_error("the hvcC box holds no sequence parameter set");
}

Rgb Picture::at(int x, int y) const {
    // Pixels are interleaved: in a 10-wide, 3-band picture, pixel (2, 1) starts at (10 + 2) * 3 =
    // 36.
    const std::size_t base = (std::size_t(y) * std::size_t(width) + std::size_t(x)) * std::size_t(bands);
    // With fewer than 3 bands the first band is grey and stands for all three channels.
    if (bands < 3) return {pixels[base], pixels[base], pixels[base]};
    return {pixels[base], pixels[base + 1], pixels[base + 2]};
}

Rgb Picture::quadrant(int index) const {
    // Samples the centre of each quadrant: in an 8-wide picture, x 2 for the left and 6 for the
    // right.
    const int x = (index % 2 == 0) ? width / 4 : width * 3 / 4;
    const int y = (index < 2) ? height / 4 : height * 3 / 4;
    return at(x, y);
}

Picture decode(std::string_view bytes) {
    setup_image_library();
    VipsImage* raw = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
    if (!raw) vips_failed("decoding a picture");
    ImagePtr image(raw);
    // Only 8-bit pictures are accepted, since pixels holds one byte per sample.
    if (image->BandFmt != VIPS_FORMAT_UCHAR) throw std::runtime_error("the picture is not 8-bit");
    Picture picture;
    picture.width = image->Xsize;
    picture.height = image->Ysize;
    picture.bands = image->Bands;
    std::size_t size = 0;
    void* memory = vips_image_write_to_memory(image.get(), &size);
    if (!memory) vips_failed("reading the picture's pixels");
    // The pixels are copied out before libvips's buffer is freed.
    picture.pixels.assign(static_cast<std::uint8_t*>(memory), static_cast<std::uint8_t*>(memory) + size);
    g_free(memory);
    return picture;
}

// Lists marker bytes from the start; SOI and restart markers carry no length, and the walk stops
// at SOS or EOI, never entering the entropy-coded data.
std::vector<int> jpeg_markers(std::string_view bytes) {
    std::vector<int> markers;
    std::size_t at = 0;
    while (at + 1 < bytes.size()) {
        if (std::uint8_t(bytes[at]) != 0xFF) throw std::runtime_error("not at a JPEG marker");
        const int marker = std::uint8_t(bytes[at + 1]);
        markers.push_back(marker);
        at += 2;
        if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) continue;
        if (marker == 0xDA || marker == 0xD9) break;
        if (at + 1 >= bytes.size()) throw std::runtime_error("a JPEG segment ends early");
        const std::size_t length = (std::size_t(std::uint8_t(bytes[at])) << 8) | std::uint8_t(bytes[at + 1]);
        // The length counts its own two bytes, so adding it lands on the next marker: a length of
        // 16 skips 16 bytes after the marker.
        at += length;
    }
    return markers;
}

// The largest difference in any one channel: 10, 20, 30 against 12, 15, 30 gives 5.
int colour_distance(const Rgb& a, const Rgb& b) {
    int most = 0;
    for (int i = 0; i < 3; ++i) most = std::max(most, std::abs(a[i] - b[i]));
    return most;
}

// Returns the thread ids of this process whose name is exactly libvips worker, read from each
// thread's comm file.
std::set<std::string> libvips_threads() {
    std::set<std::string> found;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == "libvips worker") found.insert(task.path().filename().string());
    }
    return found;
}

}  // namespace tamrel::testing
