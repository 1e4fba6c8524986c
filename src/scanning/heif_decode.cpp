#include "scanning/heif_decode.hpp"

#include <fcntl.h>
#include <libde265/de265.h>
#include <libheif/heif.h>
#include <libheif/heif_plugin.h>
#include <sys/stat.h>
#include <unistd.h>


#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "platform/cpu_cores.hpp"
#include "platform/process.hpp"
#include "scanning/heif_layout.hpp"

namespace tamrel {

namespace {

struct ContextFree {
    void operator()(heif_context* context) const { heif_context_free(context); }
};
struct HandleRelease {
    void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
struct ImageRelease {
    void operator()(heif_image* image) const { heif_image_release(image); }
};
struct OptionsFree {
    void operator()(heif_decoding_options* options) const { heif_decoding_options_free(options); }
};

// ---- An HEVC decoder for libheif on libde265, with worker threads --------------------------------
//
// libheif's own libde265 decoder decodes one coded picture on the calling thread. A camera's grid
// of tiles is spread over libheif's threads anyway, but a photo coded as one picture (as most
// editors and converters write them) took one core for its whole decode, so that the decode
// budget, which lets only a few whole-picture decodes run at once, left the other cores idle.
// This decoder gives libde265 worker threads for a picture decoded on a thread that asked for them;
// tiles, decoded on libheif's threads, run as before.

thread_local int t_decoder_threads = 0;

struct HevcDecoder {
    de265_decoder_context* context = nullptr;
};

heif_error decoder_error(const char* message) {
    return {heif_error_Decoder_plugin_error, heif_suberror_Unspecified, message};
}

constexpr heif_error kDecoderOk{heif_error_Ok, heif_suberror_Unspecified, "Success"};

// Ends the data pushed into `context` and decodes it: the picture, or libde265's reason.
std::expected<const de265_image*, const char*> decode_pushed(de265_decoder_context* context) {
    if (!de265_isOK(de265_flush_data(context))) return std::unexpected("libde265 could not end the data");
    // Every NAL unit is in and the data is ended: a decoder still waiting for input has nothing
    // more to come.
    int more = 1;
    while (more && !de265_peek_next_picture(context)) {
        const de265_error status = de265_decode(context, &more);
        if (status == DE265_ERROR_WAITING_FOR_INPUT_DATA) break;
        if (!de265_isOK(status)) return std::unexpected(de265_get_error_text(status));
    }
    const de265_image* picture = de265_get_next_picture(context);
    if (!picture) return std::unexpected("the coded data held no picture");
    return picture;
}

// Pushes coded data whose NAL units each follow their size in `length_size` bytes.
const char* push_nal_units(de265_decoder_context* context, const std::uint8_t* bytes, std::size_t size,
                           int length_size) {
    std::size_t at = 0;
    while (at < size) {
        if (size - at < std::size_t(length_size)) return "a NAL unit's size is cut short";
        std::size_t length = 0;
        for (int i = 0; i < length_size; ++i) length = length << 8 | bytes[at + std::size_t(i)];
        at += std::size_t(length_size);
        if (length > size - at) return "a NAL unit runs past the coded data";
        if (length > std::size_t(std::numeric_limits<int>::max())) return "a NAL unit is too long";
        if (!de265_isOK(de265_push_NAL(context, bytes + at, int(length), 0, nullptr)))
            return "libde265 refused a NAL unit";
        at += length;
    }
    return nullptr;
}

const char* hevc_plugin_name() { return "Tamrel HEVC decoder (libde265, threaded)"; }

// Chosen only by name: libheif's own decoder keeps the default for every other caller.
int hevc_supports(heif_compression_format format) { return format == heif_compression_HEVC ? 1 : 0; }

heif_error hevc_new_decoder(void** out) {
    auto decoder = std::make_unique<HevcDecoder>();
    decoder->context = de265_new_decoder();
    if (!decoder->context) return decoder_error("libde265 could not start a decoder");
    if (t_decoder_threads > 1 && !de265_isOK(de265_start_worker_threads(decoder->context, t_decoder_threads))) {
        de265_free_decoder(decoder->context);
        return decoder_error("libde265 could not start its worker threads");
    }
    *out = decoder.release();
    return kDecoderOk;
}

void hevc_free_decoder(void* self) {
    auto* decoder = static_cast<HevcDecoder*>(self);
    de265_free_decoder(decoder->context);
    delete decoder;
}

// libheif hands the parameter sets and the picture as NAL units, each after its size in 4 bytes.
heif_error hevc_push_data(void* self, const void* data, std::size_t size) {
    auto* decoder = static_cast<HevcDecoder*>(self);
    const char* refused = push_nal_units(decoder->context, static_cast<const std::uint8_t*>(data), size, 4);
    return refused ? decoder_error(refused) : kDecoderOk;
}

void hevc_set_strict_decoding(void*, int) {}

// The decoded picture copied into planes of libheif's own, as libheif's decoder hands them over.
heif_error hevc_decode_image(void* self, heif_image** out) {
    auto* decoder = static_cast<HevcDecoder*>(self);
    const auto decoded = decode_pushed(decoder->context);
    if (!decoded) return decoder_error(decoded.error());
    const de265_image* picture = *decoded;

    const de265_chroma format = de265_get_chroma_format(picture);
    heif_chroma chroma = heif_chroma_420;
    switch (format) {
        case de265_chroma_mono: chroma = heif_chroma_monochrome; break;
        case de265_chroma_420: chroma = heif_chroma_420; break;
        case de265_chroma_422: chroma = heif_chroma_422; break;
        case de265_chroma_444: chroma = heif_chroma_444; break;
    }
    const heif_colorspace space = format == de265_chroma_mono ? heif_colorspace_monochrome : heif_colorspace_YCbCr;
    heif_image* image = nullptr;
    const heif_error created = heif_image_create(de265_get_image_width(picture, 0),
                                                 de265_get_image_height(picture, 0), space, chroma, &image);
    if (created.code != heif_error_Ok) return created;
    const int planes = format == de265_chroma_mono ? 1 : 3;
    for (int channel = 0; channel < planes; ++channel) {
        const heif_channel name = channel == 0 ? heif_channel_Y : channel == 1 ? heif_channel_Cb : heif_channel_Cr;
        const int width = de265_get_image_width(picture, channel);
        const int height = de265_get_image_height(picture, channel);
        const int bits = de265_get_bits_per_pixel(picture, channel);
        const heif_error added = heif_image_add_plane(image, name, width, height, bits);
        if (added.code != heif_error_Ok) {
            heif_image_release(image);
            return added;
        }
        int from_stride = 0;
        int to_stride = 0;
        const std::uint8_t* from = de265_get_image_plane(picture, channel, &from_stride);
        std::uint8_t* to = heif_image_get_plane(image, name, &to_stride);
        const std::size_t row_bytes = std::size_t(width) * std::size_t((bits + 7) / 8);
        for (int y = 0; y < height; ++y)
            std::memcpy(to + std::size_t(y) * std::size_t(to_stride), from + std::size_t(y) * std::size_t(from_stride),
                        row_bytes);
    }
    *out = image;
    return kDecoderOk;
}

constexpr heif_decoder_plugin kHevcDecoder{
    .plugin_api_version = 3,
    .get_plugin_name = &hevc_plugin_name,
    .init_plugin = nullptr,
    .deinit_plugin = nullptr,
    .does_support_format = &hevc_supports,
    .new_decoder = &hevc_new_decoder,
    .free_decoder = &hevc_free_decoder,
    .push_data = &hevc_push_data,
    .decode_image = &hevc_decode_image,
    .set_strict_decoding = &hevc_set_strict_decoding,
    .id_name = kHevcDecoderId,
};

// Threads for one whole-picture decode: the budget runs a few at once, so that together they
// fill the cores.
int threads_per_decode() {
    static const int threads = [] {
        const auto cores = available_cores();
        return int(std::clamp<std::size_t>(cores ? *cores / 2 : 1, 1, 4));
    }();
    return threads;
}

// libheif's threads for the tiles of one picture coded as a grid (as cameras and phones write
// them), each with a tile decoder of its own. The budget lets fewer decodes run at once than there
// are cores, so each spreads its tiles over all of them (libheif's default is four).
int tile_threads() {
    static const int threads = [] {
        const auto cores = available_cores();
        return int(std::clamp<std::size_t>(cores ? *cores : 1, 1, 16));
    }();
    return threads;
}

// One plane of the decoded picture, its samples 8 bits or 16 (holding 9 to 16 significant bits).
struct Plane {
    const std::uint8_t* data = nullptr;
    int stride = 0;
    int width = 0;
    int height = 0;
    int bits = 8;
};

std::optional<Plane> plane_of(const heif_image* image, heif_channel channel) {
    Plane plane;
    plane.data = heif_image_get_plane_readonly(image, channel, &plane.stride);
    plane.width = heif_image_get_width(image, channel);
    plane.height = heif_image_get_height(image, channel);
    plane.bits = heif_image_get_bits_per_pixel_range(image, channel);
    if (!plane.data || plane.width <= 0 || plane.height <= 0 || plane.bits < 8 || plane.bits > 16) return std::nullopt;
    return plane;
}

// Adds one row's samples over the columns [from, to) of each output pixel's box.
template <typename Sample>
void add_row(const std::uint8_t* row_bytes, const std::vector<int>& from, const std::vector<int>& to,
             std::vector<std::uint64_t>& sums) {
    const Sample* row = reinterpret_cast<const Sample*>(row_bytes);
    for (std::size_t x = 0; x < sums.size(); ++x) {
        std::uint64_t sum = 0;
        for (int i = from[x]; i < to[x]; ++i) sum += row[i];
        sums[x] += sum;
    }
}

void add_plane_row(const Plane& plane, int row, const std::vector<int>& from, const std::vector<int>& to,
                   std::vector<std::uint64_t>& sums) {
    const std::uint8_t* bytes = plane.data + std::size_t(row) * std::size_t(plane.stride);
    if (plane.bits > 8) add_row<std::uint16_t>(bytes, from, to, sums);
    else add_row<std::uint8_t>(bytes, from, to, sums);
}

// The columns that the boxes of `shrink` pixels cover.
void box_columns(int out_width, int shrink, int full_width, std::vector<int>& from, std::vector<int>& to) {
    from.resize(std::size_t(out_width));
    to.resize(std::size_t(out_width));
    for (int x = 0; x < out_width; ++x) {
        const int first = x * shrink;
        const int last = std::min(full_width, first + shrink) - 1;
        from[std::size_t(x)] = first;
        to[std::size_t(x)] = last + 1;
    }
}

std::uint8_t to_byte(double value) {
    return std::uint8_t(std::clamp(std::lround(value * 255.0), 0L, 255L));
}

// ---- Decoding tile by tile -------------------------------------------------------------------------
//
// A picture laid out as the file describes it, each tile decoded on its own and summed into the
// boxes of the reduced picture as it comes, then dropped. The sums are of the YCbCr samples (the
// chroma read at each luma position, as libheif upsamples it), and only the means are turned into
// RGB: the conversion is affine, so this gives the colours libheif's full-size conversion does,
// but on one pixel of every box instead of all of them.

// How YCbCr samples of a file turn into RGB, from its colour description.
struct YcbcrMatrix {
    double kr = 0.299;
    double kb = 0.114;
    bool full_range = true;
};

// The matrices libheif converts with; nothing for the others, which are left to libheif.
std::optional<YcbcrMatrix> matrix_for(int coefficients, bool full_range) {
    YcbcrMatrix matrix;
    matrix.full_range = full_range;
    switch (coefficients) {
        case 1: matrix.kr = 0.2126; matrix.kb = 0.0722; break;
        case 2:
        case 5:
        case 6: break;
        case 4: matrix.kr = 0.30; matrix.kb = 0.11; break;
        case 7: matrix.kr = 0.212; matrix.kb = 0.087; break;
        case 9:
        case 10: matrix.kr = 0.2627; matrix.kb = 0.0593; break;
        default: return std::nullopt;
    }
    return matrix;
}

// The colour description the file gives in its own box; nothing when it gives none.
std::optional<std::pair<int, bool>> described_matrix(const heif_image_handle* primary) {
    heif_color_profile_nclx* nclx = nullptr;
    if (heif_image_handle_get_nclx_color_profile(primary, &nclx).code != heif_error_Ok || !nclx) return std::nullopt;
    const std::pair<int, bool> described{int(nclx->matrix_coefficients), nclx->full_range_flag != 0};
    heif_nclx_color_profile_free(nclx);
    return described;
}

// Without a description in the file, libheif takes the one the coded picture signals, and reads a
// picture that signals none as full-range BT.601. libde265 gives the signal's values, or its
// defaults (unspecified, limited range) when there is none, so those defaults count as none.
std::optional<YcbcrMatrix> signalled_matrix(const de265_image* picture) {
    const int coefficients = de265_get_image_matrix_coefficients(picture);
    const bool full_range = de265_get_image_full_range_flag(picture) != 0;
    if (coefficients == 2 && de265_get_image_colour_primaries(picture) == 2 && !full_range) return YcbcrMatrix{};
    return matrix_for(coefficients, full_range);
}

struct De265Free {
    void operator()(de265_decoder_context* context) const { de265_free_decoder(context); }
};

// Sums of the samples of each box of the reduced picture, for the band of its rows that one row
// of tiles reaches; a box row that the next row of tiles also reaches is carried over.
class BoxSums {
public:
    BoxSums(int width, int height, int shrink, int tile_height, const YcbcrMatrix& matrix, int bits)
        : width_(width), height_(height), shrink_(shrink), out_width_((width + shrink - 1) / shrink),
          band_rows_(tile_height / shrink + 2), sums_(std::size_t(out_width_) * 3 * std::size_t(band_rows_)),
          matrix_(matrix), bits_(bits) {}

    int out_width() const { return out_width_; }
    int out_height() const { return (height_ + shrink_ - 1) / shrink_; }
    int bits() const { return bits_; }

    // Adds the luma rows [y0, y1) and columns [x0, x1) of the picture, read from a decoded tile
    // whose first sample is at (x0, y0).
    template <typename Sample>
    void add(const de265_image* tile, int x0, int y0, int x1, int y1, int chroma_x_shift, int chroma_y_shift,
             bool has_chroma) {
        int luma_stride = 0, cb_stride = 0, cr_stride = 0;
        const std::uint8_t* luma = de265_get_image_plane(tile, 0, &luma_stride);
        const std::uint8_t* cb = has_chroma ? de265_get_image_plane(tile, 1, &cb_stride) : nullptr;
        const std::uint8_t* cr = has_chroma ? de265_get_image_plane(tile, 2, &cr_stride) : nullptr;
        const std::uint32_t mid = std::uint32_t(1) << (bits_ - 1);
        for (int y = y0; y < y1; ++y) {
            const int local_y = y - y0;
            const Sample* luma_row = reinterpret_cast<const Sample*>(luma + std::size_t(local_y) * std::size_t(luma_stride));
            const Sample* cb_row = nullptr;
            const Sample* cr_row = nullptr;
            if (has_chroma) {
                const std::size_t chroma_y = std::size_t(local_y >> chroma_y_shift);
                cb_row = reinterpret_cast<const Sample*>(cb + chroma_y * std::size_t(cb_stride));
                cr_row = reinterpret_cast<const Sample*>(cr + chroma_y * std::size_t(cr_stride));
            }
            std::uint32_t* row = band_row(y / shrink_);
            for (int box = x0 / shrink_; box * shrink_ < x1; ++box) {
                const int from = std::max(x0, box * shrink_) - x0;
                const int to = std::min(x1, (box + 1) * shrink_) - x0;
                std::uint32_t y_sum = 0, cb_sum = 0, cr_sum = 0;
                for (int x = from; x < to; ++x) y_sum += luma_row[x];
                if (has_chroma) {
                    for (int x = from; x < to; ++x) {
                        cb_sum += cb_row[x >> chroma_x_shift];
                        cr_sum += cr_row[x >> chroma_x_shift];
                    }
                } else {
                    cb_sum = cr_sum = mid * std::uint32_t(to - from);
                }
                std::uint32_t* sums = row + std::size_t(box) * 3;
                sums[0] += y_sum;
                sums[1] += cb_sum;
                sums[2] += cr_sum;
            }
        }
    }

    // Every box row that ends by luma row `end` is complete: its means go into `out` as RGB, and
    // the band moves on to the rows still open.
    void finish_rows_to(int end, RgbPixels& out) {
        int next = first_;
        for (; next < out_height() && std::min(height_, (next + 1) * shrink_) <= end; ++next) write_row(next, out);
        const std::size_t row_size = std::size_t(out_width_) * 3;
        const std::size_t done = std::size_t(next - first_);
        std::copy(sums_.begin() + std::ptrdiff_t(done * row_size), sums_.end(), sums_.begin());
        std::fill(sums_.end() - std::ptrdiff_t(done * row_size), sums_.end(), 0);
        first_ = next;
    }

private:
    std::uint32_t* band_row(int out_row) {
        const int index = out_row - first_;
        if (index < 0 || index >= band_rows_) throw std::logic_error("a tile's rows fall outside the band of sums");
        return sums_.data() + std::size_t(index) * std::size_t(out_width_) * 3;
    }

    void write_row(int out_row, RgbPixels& out) {
        const double top = double((1 << bits_) - 1);
        const double scale = double(1 << (bits_ - 8));
        // Luma and chroma of a mean, both from 0 (and -0.5) to 1 (and 0.5).
        const double y_offset = matrix_.full_range ? 0.0 : 16.0 * scale;
        const double y_range = matrix_.full_range ? top : 219.0 * scale;
        const double c_offset = matrix_.full_range ? double(1 << (bits_ - 1)) : 128.0 * scale;
        const double c_range = matrix_.full_range ? top : 224.0 * scale;
        const double kr = matrix_.kr, kb = matrix_.kb, kg = 1.0 - kr - kb;
        const int rows = std::min(height_, (out_row + 1) * shrink_) - out_row * shrink_;
        const std::uint32_t* sums = band_row(out_row);
        std::uint8_t* pixel = out.samples.get() + std::size_t(out_row) * std::size_t(out_width_) * 3;
        for (int box = 0; box < out_width_; ++box, sums += 3, pixel += 3) {
            const int columns = std::min(width_, (box + 1) * shrink_) - box * shrink_;
            const double count = double(rows) * double(columns);
            const double luma = (double(sums[0]) / count - y_offset) / y_range;
            const double blue_diff = (double(sums[1]) / count - c_offset) / c_range;
            const double red_diff = (double(sums[2]) / count - c_offset) / c_range;
            const double red = luma + 2.0 * (1.0 - kr) * red_diff;
            const double blue = luma + 2.0 * (1.0 - kb) * blue_diff;
            const double green = (luma - kr * red - kb * blue) / kg;
            pixel[0] = to_byte(red);
            pixel[1] = to_byte(green);
            pixel[2] = to_byte(blue);
        }
    }

    int width_, height_, shrink_, out_width_, band_rows_;
    std::vector<std::uint32_t> sums_;
    int first_ = 0;
    YcbcrMatrix matrix_;
    int bits_;
};

// The reduced picture turned or mirrored as one of the file's transforms says.
RgbPixels transformed(const RgbPixels& in, const HeifTransform& transform) {
    RgbPixels out;
    const bool swaps = transform.kind == HeifTransform::Kind::Rotate && (transform.amount & 1);
    out.width = swaps ? in.height : in.width;
    out.height = swaps ? in.width : in.height;
    out.samples = std::make_unique<std::uint8_t[]>(std::size_t(out.width) * std::size_t(out.height) * 3);
    for (int y = 0; y < out.height; ++y) {
        for (int x = 0; x < out.width; ++x) {
            // Where the pixel at (x, y) of the result comes from.
            int from_x = x, from_y = y;
            if (transform.kind == HeifTransform::Kind::Mirror) {
                if (transform.amount == 1) from_x = in.width - 1 - x;
                else from_y = in.height - 1 - y;
            } else {
                switch (transform.amount) {
                    case 1: from_x = in.width - 1 - y; from_y = x; break;  // a quarter turn anticlockwise
                    case 2: from_x = in.width - 1 - x; from_y = in.height - 1 - y; break;
                    case 3: from_x = y; from_y = in.height - 1 - x; break;
                    default: break;
                }
            }
            std::memcpy(out.samples.get() + (std::size_t(y) * std::size_t(out.width) + std::size_t(x)) * 3,
                        in.samples.get() + (std::size_t(from_y) * std::size_t(in.width) + std::size_t(from_x)) * 3, 3);
        }
    }
    return out;
}

// The picture of `layout`, shrunk by the largest whole factor that keeps its longer side at least
// `at_least` pixels. Data: a tile is missing, damaged or not of the form its configuration gives;
// Unsupported: its samples are of a depth not read here.
std::expected<RgbPixels, HeifFailure> decode_tiles(int fd, HeifLayout layout, std::optional<YcbcrMatrix> matrix,
                                                   int at_least, int decoder_threads) {
    std::optional<BoxSums> sums;
    RgbPixels out;
    int chroma_format = -1;
    for (int tile_row = 0; tile_row < layout.rows; ++tile_row) {
        const int y0 = tile_row * layout.tile_height;
        int y1 = std::min(layout.height, y0 + layout.tile_height);
        for (int tile_column = 0; tile_column < layout.columns; ++tile_column) {
            const int x0 = tile_column * layout.tile_width;
            int x1 = std::min(layout.width, x0 + layout.tile_width);
            std::string coded;
            for (const FileExtent& extent :
                 layout.tiles[std::size_t(tile_row) * std::size_t(layout.columns) + std::size_t(tile_column)]) {
                auto bytes = read_file_range(fd, extent.offset, extent.length);
                if (!bytes) return std::unexpected(HeifFailure::Data);
                if (coded.empty()) coded = std::move(*bytes);
                else coded += *bytes;
            }
            std::unique_ptr<de265_decoder_context, De265Free> decoder(de265_new_decoder());
            if (!decoder) return std::unexpected(HeifFailure::Data);
            if (decoder_threads > 1 && !de265_isOK(de265_start_worker_threads(decoder.get(), decoder_threads)))
                return std::unexpected(HeifFailure::Data);
            const auto* sets = reinterpret_cast<const std::uint8_t*>(layout.parameter_sets.data());
            if (push_nal_units(decoder.get(), sets, layout.parameter_sets.size(), 4) ||
                push_nal_units(decoder.get(), reinterpret_cast<const std::uint8_t*>(coded.data()), coded.size(),
                               layout.nal_length_size))
                return std::unexpected(HeifFailure::Data);
            coded = std::string();
            const auto decoded = decode_pushed(decoder.get());
            if (!decoded) return std::unexpected(HeifFailure::Data);
            const de265_image* tile = *decoded;
            // Every tile is of the picture's form, and large enough for its place.
            const int format = int(de265_get_chroma_format(tile));
            const int bits = de265_get_bits_per_pixel(tile, 0);
            if (chroma_format == -1) {
                chroma_format = format;
                if (bits < 8 || bits > 16) return std::unexpected(HeifFailure::Unsupported);
                if (!matrix) matrix = signalled_matrix(tile);
                if (!matrix) return std::unexpected(HeifFailure::Unsupported);
                if (!layout.is_grid()) {
                    layout.width = layout.tile_width = x1 = de265_get_image_width(tile, 0);
                    layout.height = layout.tile_height = y1 = de265_get_image_height(tile, 0);
                }
                if (layout.width <= 0 || layout.height <= 0) return std::unexpected(HeifFailure::Data);
                const int shrink = std::max(1, std::max(layout.width, layout.height) / std::max(at_least, 1));
                // Each box's sums must fit in 32 bits (true of every thumbnail and rendering).
                if (std::uint64_t(shrink) * std::uint64_t(shrink) * ((std::uint64_t{1} << bits) - 1) >
                    std::numeric_limits<std::uint32_t>::max())
                    return std::unexpected(HeifFailure::Unsupported);
                sums.emplace(layout.width, layout.height, shrink, layout.tile_height, *matrix, bits);
                out.width = sums->out_width();
                out.height = sums->out_height();
                out.samples = std::make_unique<std::uint8_t[]>(std::size_t(out.width) * std::size_t(out.height) * 3);
            }
            const bool has_chroma = format != de265_chroma_mono;
            const int x_shift = format == de265_chroma_420 || format == de265_chroma_422 ? 1 : 0;
            const int y_shift = format == de265_chroma_420 ? 1 : 0;
            if (format != chroma_format || bits != sums->bits() ||
                de265_get_image_width(tile, 0) < x1 - x0 || de265_get_image_height(tile, 0) < y1 - y0)
                return std::unexpected(HeifFailure::Data);
            if (has_chroma) {
                for (const int channel : {1, 2}) {
                    if (de265_get_bits_per_pixel(tile, channel) != bits ||
                        de265_get_image_width(tile, channel) < ((x1 - x0 + (1 << x_shift) - 1) >> x_shift) ||
                        de265_get_image_height(tile, channel) < ((y1 - y0 + (1 << y_shift) - 1) >> y_shift))
                        return std::unexpected(HeifFailure::Data);
                }
            }
            if (bits > 8) sums->add<std::uint16_t>(tile, x0, y0, x1, y1, x_shift, y_shift, has_chroma);
            else sums->add<std::uint8_t>(tile, x0, y0, x1, y1, x_shift, y_shift, has_chroma);
        }
        sums->finish_rows_to(y1, out);
    }
    for (const HeifTransform& transform : layout.transforms) out = transformed(out, transform);
    return out;
}

}  // namespace

HevcDecoderThreads::HevcDecoderThreads(int threads) : before_(t_decoder_threads) { t_decoder_threads = threads; }
HevcDecoderThreads::~HevcDecoderThreads() { t_decoder_threads = before_; }

bool register_hevc_decoder() {
    static const bool registered = heif_register_decoder_plugin(&kHevcDecoder).code == heif_error_Ok;
    return registered;
}

namespace {

// The file as libheif reads it: through a descriptor of our own, closed on exec like every other
// (libheif's own file reader opens one that a spawned ExifTool would inherit).
struct FileSource {
    UniqueFd fd;
    std::int64_t size = 0;
    std::int64_t position = 0;

    static std::int64_t get_position(void* self) { return static_cast<FileSource*>(self)->position; }
    static int read(void* data, std::size_t size, void* self) {
        auto* source = static_cast<FileSource*>(self);
        if (source->position < 0 || !read_exactly_at(source->fd.get(), data, size, std::uint64_t(source->position)))
            return 1;
        source->position += std::int64_t(size);
        return 0;
    }
    static int seek(std::int64_t position, void* self) {
        auto* source = static_cast<FileSource*>(self);
        if (position < 0 || position > source->size) return 1;
        source->position = position;
        return 0;
    }
    static heif_reader_grow_status wait_for_file_size(std::int64_t target, void* self) {
        return target <= static_cast<FileSource*>(self)->size ? heif_reader_grow_status_size_reached
                                                              : heif_reader_grow_status_size_beyond_eof;
    }
};

constexpr heif_reader kFileReader{1, &FileSource::get_position, &FileSource::read, &FileSource::seek,
                                  &FileSource::wait_for_file_size};

}  // namespace

// Declared in the order they must be released in reverse: the decoder's state before the file.
struct HeifFile::Handles {
    FileSource source;
    std::unique_ptr<heif_context, ContextFree> context;
    std::unique_ptr<heif_image_handle, HandleRelease> primary;
    // Where the coded pictures lie when the file is of the plain form decoded tile by tile.
    std::optional<HeifLayout> layout;
    // The file's own colour description, when it has one; otherwise the coded picture's is taken.
    std::optional<YcbcrMatrix> matrix;
};

HeifFile::HeifFile(std::unique_ptr<Handles> handles) : handles_(std::move(handles)) {}
HeifFile::HeifFile(HeifFile&&) noexcept = default;
HeifFile& HeifFile::operator=(HeifFile&&) noexcept = default;
HeifFile::~HeifFile() = default;

std::expected<HeifFile, HeifFailure> HeifFile::open(const std::filesystem::path& path) {
    auto handles = std::make_unique<Handles>();
    // Not blocking on the open: the file may have been replaced by a FIFO since it was sniffed.
    handles->source.fd = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat facts {};
    if (!handles->source.fd || ::fstat(handles->source.fd.get(), &facts) != 0 || !S_ISREG(facts.st_mode))
        return std::unexpected(HeifFailure::Header);
    handles->source.size = facts.st_size;
    handles->context.reset(heif_context_alloc());
    if (!handles->context) return std::unexpected(HeifFailure::Header);
    heif_context_set_max_decoding_threads(handles->context.get(), tile_threads());
    if (heif_context_read_from_reader(handles->context.get(), &kFileReader, &handles->source, nullptr).code !=
        heif_error_Ok)
        return std::unexpected(HeifFailure::Header);
    heif_image_handle* primary = nullptr;
    if (heif_context_get_primary_image_handle(handles->context.get(), &primary).code != heif_error_Ok || !primary)
        return std::unexpected(HeifFailure::Header);
    handles->primary.reset(primary);
    const auto described = described_matrix(primary);
    if (described) handles->matrix = matrix_for(described->first, described->second);
    if ((!described || handles->matrix))
        handles->layout = read_heif_layout(handles->source.fd.get(), std::uint64_t(facts.st_size));
    return HeifFile(std::move(handles));
}

int HeifFile::width() const { return heif_image_handle_get_width(handles_->primary.get()); }
int HeifFile::height() const { return heif_image_handle_get_height(handles_->primary.get()); }

bool HeifFile::decodes_directly() const {
    const heif_image_handle* primary = handles_->primary.get();
    if (heif_image_handle_has_alpha_channel(primary)) return false;
    const int luma_bits = heif_image_handle_get_luma_bits_per_pixel(primary);
    const int chroma_bits = heif_image_handle_get_chroma_bits_per_pixel(primary);
    return luma_bits >= 8 && luma_bits <= 16 && chroma_bits >= 8 && chroma_bits <= 16;
}

bool HeifFile::decodes_by_tiles() const { return handles_->layout.has_value(); }

std::size_t HeifFile::decode_bytes() const {
    if (const auto& layout = handles_->layout) {
        const bool deep = heif_image_handle_get_luma_bits_per_pixel(handles_->primary.get()) > 8;
        const std::size_t tile_pixels = std::size_t(layout->tile_width) * std::size_t(layout->tile_height);
        std::size_t coded = 0;
        for (const auto& tile : layout->tiles) {
            std::size_t bytes = 0;
            for (const FileExtent& extent : tile) bytes += std::size_t(extent.length);
            coded = std::max(coded, bytes);
        }
        // One tile at a time: its coded data, the decoder's frame with its metadata (measured at
        // some 3.7 bytes a pixel of 8 bits for a 12-megapixel picture in one piece), and the
        // decoder's threads for such a picture; the reduced picture and its sums are small beside
        // them.
        const std::size_t threads = layout->is_grid() ? 0 : std::size_t(threads_per_decode());
        return coded + tile_pixels * (deep ? 8 : 4) + threads * (std::size_t{512} << 10) + (std::size_t{4} << 20);
    }
    const std::size_t pixels = std::size_t(std::max(width(), 0)) * std::size_t(std::max(height(), 0));
    const bool deep = heif_image_handle_get_luma_bits_per_pixel(handles_->primary.get()) > 8;
    // Measured alone, one decode adds about 5 bytes a pixel to the process's peak for a 12-megapixel
    // picture (the decoder's frame and its metadata, the planes it is copied into, libheif's RGB
    // planes) and somewhat more for a camera's grid of tiles, which libheif decodes on several
    // threads at once. Deeper samples take two bytes each. Each of libheif's tile threads and of
    // the decoder's own threads holds a decoder's state besides (some 0.4 MiB for a phone's tiles
    // of 512 pixels).
    const std::size_t threads = std::size_t(tile_threads()) + std::size_t(threads_per_decode());
    return pixels * (deep ? 12 : 6) + threads * (std::size_t{512} << 10);
}

std::string HeifFile::icc_profile() const {
    const heif_image_handle* primary = handles_->primary.get();
    const heif_color_profile_type type = heif_image_handle_get_color_profile_type(primary);
    if (type != heif_color_profile_type_prof && type != heif_color_profile_type_rICC) return {};
    std::string profile(heif_image_handle_get_raw_color_profile_size(primary), '\0');
    if (profile.empty() || heif_image_handle_get_raw_color_profile(primary, profile.data()).code != heif_error_Ok)
        return {};
    return profile;
}

std::expected<RgbPixels, HeifFailure> HeifFile::decode_reduced(int at_least) const {
    const heif_image_handle* primary = handles_->primary.get();
    if (handles_->layout) {
        const HeifLayout& layout = *handles_->layout;
        // A phone's tiles decode one after another on this thread, as many photos as there are
        // cores at once; a picture in one piece has the decoder's threads.
        const int decoder_threads = layout.is_grid() ? 1 : threads_per_decode();
        return decode_tiles(handles_->source.fd.get(), layout, handles_->matrix, at_least, decoder_threads);
    }
    heif_image* raw = nullptr;
    std::unique_ptr<heif_decoding_options, OptionsFree> options(heif_decoding_options_alloc());
    if (!options) return std::unexpected(HeifFailure::Data);
    // Without it (libheif refused it), libheif's own decoder does the same work on one thread.
    if (register_hevc_decoder()) options->decoder_id = kHevcDecoderId;
    const HevcDecoderThreads threads(threads_per_decode());
    // libheif turns every decoded colour picture into planar RGB at full resolution (with the
    // file's colour description, the file's rotation, mirror and crop applied), whatever it is
    // asked for; asked for exactly that, it hands the planes over without converting them again.
    if (heif_decode_image(primary, &raw, heif_colorspace_RGB, heif_chroma_444, options.get()).code != heif_error_Ok ||
        !raw)
        return std::unexpected(HeifFailure::Data);
    std::unique_ptr<heif_image, ImageRelease> image(raw);
    if (heif_image_get_colorspace(image.get()) != heif_colorspace_RGB ||
        heif_image_get_chroma_format(image.get()) != heif_chroma_444)
        return std::unexpected(HeifFailure::Unsupported);
    const auto red = plane_of(image.get(), heif_channel_R);
    const auto green = plane_of(image.get(), heif_channel_G);
    const auto blue = plane_of(image.get(), heif_channel_B);
    if (!red || !green || !blue) return std::unexpected(HeifFailure::Unsupported);
    for (const Plane* plane : {&*green, &*blue})
        if (plane->width != red->width || plane->height != red->height || plane->bits != red->bits)
            return std::unexpected(HeifFailure::Unsupported);

    const int longest = std::max(red->width, red->height);
    const int shrink = std::max(1, longest / std::max(at_least, 1));
    RgbPixels out;
    out.width = (red->width + shrink - 1) / shrink;
    out.height = (red->height + shrink - 1) / shrink;
    out.samples = std::make_unique<std::uint8_t[]>(std::size_t(out.width) * std::size_t(out.height) * 3);

    const double full_scale = double((1 << red->bits) - 1);
    std::vector<int> from, to;
    box_columns(out.width, shrink, red->width, from, to);
    std::vector<std::uint64_t> r_sum(std::size_t(out.width)), g_sum(r_sum.size()), b_sum(r_sum.size());
    // One row of output at a time: its band of full-size rows summed per box.
    for (int row = 0; row < out.height; ++row) {
        std::fill(r_sum.begin(), r_sum.end(), 0);
        std::fill(g_sum.begin(), g_sum.end(), 0);
        std::fill(b_sum.begin(), b_sum.end(), 0);
        const int first = row * shrink;
        const int last = std::min(red->height, first + shrink) - 1;
        for (int y = first; y <= last; ++y) {
            add_plane_row(*red, y, from, to, r_sum);
            add_plane_row(*green, y, from, to, g_sum);
            add_plane_row(*blue, y, from, to, b_sum);
        }
        const double rows = double(last - first + 1);
        std::uint8_t* pixel = out.samples.get() + std::size_t(row) * std::size_t(out.width) * 3;
        for (std::size_t x = 0; x < r_sum.size(); ++x, pixel += 3) {
            const double scale = rows * double(to[x] - from[x]) * full_scale;
            pixel[0] = to_byte(double(r_sum[x]) / scale);
            pixel[1] = to_byte(double(g_sum[x]) / scale);
            pixel[2] = to_byte(double(b_sum[x]) / scale);
        }
    }
    return out;
}

}  // namespace tamrel
