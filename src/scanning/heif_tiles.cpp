/*
 * Decodes the HEVC coded pictures that a HeifLayout points to, one tile at a time with libde265,
 * and reduces them straight into a small RGB picture. decode_tiles reads each tile's extents and
 * pushes the layout's parameter sets and then the tile's NAL units into a fresh decoder through
 * push_nal_units. It takes the picture from decode_pushed and adds its samples into a BoxSums.
 * BoxSums keeps running Y, Cb and Cr sums only for the band of reduced rows that the current row
 * of tiles reaches; after each tile row the finished rows become RGB and the band slides down. The
 * layout's turns and mirrors are applied to the reduced picture last.
 */
#include "scanning/heif_tiles.hpp"

#include <algorithm>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "scanning/heif_turns.hpp"

namespace tamrel {

// Ends the pushed data, then runs the decoder until a picture is ready or it stops. The picture
// returned belongs to the decoder context, so it is read while that decoder still lives, as
// decode_tiles does.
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

// Splits size-prefixed NAL units and pushes each one; returns nullptr when all went in, otherwise
// the reason. Sizes are big-endian: with length_size 2, the bytes 00 05 give a unit of 5 bytes
// starting right after them.
const char* push_nal_units(de265_decoder_context* context, const std::uint8_t* bytes, std::size_t size,
                           int length_size) {
    std::size_t at = 0;
    while (at < size) {
        if (size - at < std::size_t(length_size)) return "a NAL unit's size is cut short";
        std::size_t length = 0;
        for (int i = 0; i < length_size; ++i) length = length << 8 | bytes[at + std::size_t(i)];
        at += std::size_t(length_size);
        if (length > size - at) return "a NAL unit runs past the coded data";
        // de265_push_NAL takes the length as an int.
        if (length > std::size_t(std::numeric_limits<int>::max())) return "a NAL unit is too long";
        // libheif skips an empty unit, which libde265 would refuse.
        if (length == 0) continue;
        if (!de265_isOK(de265_push_NAL(context, bytes + at, int(length), 0, nullptr)))
            return "libde265 refused a NAL unit";
        at += length;
    }
    return nullptr;
}

namespace {

// Lets unique_ptr free the decoder context when a tile is done or when a failure returns early.
struct De265Free {
    void operator()(de265_decoder_context* context) const { de265_free_decoder(context); }
};

// Sums of the samples of each box of the reduced picture, for the band of its rows that one row
// of tiles reaches; a box row that the next row of tiles also reaches is carried over.
class BoxSums {
public:
    // out_width rounds up so a short last box still gets a column: width 4032 at shrink 7 gives
    // 576. The band holds tile_height/shrink + 2 box rows, the most one row of tiles can touch,
    // the carried row included. With tile_height 512 and shrink 3, the second row of tiles reaches
    // box rows 170 to 341, which is 172 rows.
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
        // A monochrome tile's chroma sums use this midpoint, which write_row maps to a zero colour
        // difference.
        const std::uint32_t mid = std::uint32_t(1) << (bits_ - 1);
        for (int y = y0; y < y1; ++y) {
            const int local_y = y - y0;
            const Sample* luma_row = reinterpret_cast<const Sample*>(luma + std::size_t(local_y) * std::size_t(luma_stride));
            const Sample* cb_row = nullptr;
            const Sample* cr_row = nullptr;
            if (has_chroma) {
                // Each chroma sample is added once for every luma sample it covers, so its weight
                // matches luma and all three sums divide by the same count.
                const std::size_t chroma_y = std::size_t(local_y >> chroma_y_shift);
                cb_row = reinterpret_cast<const Sample*>(cb + chroma_y * std::size_t(cb_stride));
                cr_row = reinterpret_cast<const Sample*>(cr + chroma_y * std::size_t(cr_stride));
            }
            // band_row throws if this box row is outside the band.
            std::uint32_t* row = band_row(y / shrink_);
            // A box that straddles the tile's left or right edge gets only the columns inside this
            // tile; the neighbouring tile adds the rest. With x0 512 and shrink 3, box 170 takes
            // only luma column 512.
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
        // A box row is complete once its last luma row, clipped to the picture height, lies below
        // end. With shrink 3 and end 512, rows 0 to 169 (ending at 510) are written and row 170
        // (ending at 513) stays open.
        for (; next < out_height() && std::min(height_, (next + 1) * shrink_) <= end; ++next) write_row(next, out);
        const std::size_t row_size = std::size_t(out_width_) * 3;
        const std::size_t done = std::size_t(next - first_);
        // Shifts the open rows to the band's start and zeroes the freed tail, so a carried row
        // keeps its partial sums and new rows start from zero.
        std::copy(sums_.begin() + std::ptrdiff_t(done * row_size), sums_.end(), sums_.begin());
        std::fill(sums_.end() - std::ptrdiff_t(done * row_size), sums_.end(), 0);
        first_ = next;
    }

private:
    std::uint32_t* band_row(int out_row) {
        const int index = out_row - first_;
        // Guards the order the band relies on: tiles arrive row by row, and finish_rows_to runs
        // after each row.
        if (index < 0 || index >= band_rows_) throw std::logic_error("a tile's rows fall outside the band of sums");
        return sums_.data() + std::size_t(index) * std::size_t(out_width_) * 3;
    }

    void write_row(int out_row, RgbPixels& out) {
        // For 8-bit limited range, a mean Y of 235 gives luma (235-16)/219 = 1, and Cb = Cr = 128
        // give zero differences, so red, green and blue are all 1. For 10 bits scale is 4, so the
        // luma offset is 64 and its range 876.
        const double top = double((1 << bits_) - 1);
        const double scale = double(1 << (bits_ - 8));
        // Luma and chroma of a mean, both from 0 (and -0.5) to 1 (and 0.5).
        const double y_offset = matrix_.full_range ? 0.0 : 16.0 * scale;
        const double y_range = matrix_.full_range ? top : 219.0 * scale;
        const double c_offset = matrix_.full_range ? double(1 << (bits_ - 1)) : 128.0 * scale;
        const double c_range = matrix_.full_range ? top : 224.0 * scale;
        const double kr = matrix_.kr, kb = matrix_.kb, kg = 1.0 - kr - kb;
        // The last box row and column may be shorter than shrink, so the mean divides by the
        // samples the box really has.
        const int rows = std::min(height_, (out_row + 1) * shrink_) - out_row * shrink_;
        const std::uint32_t* sums = band_row(out_row);
        std::uint8_t* pixel = out.samples.get() + std::size_t(out_row) * std::size_t(out_width_) * 3;
        for (int box = 0; box < out_width_; ++box, sums += 3, pixel += 3) {
            const int columns = std::min(width_, (box + 1) * shrink_) - box * shrink_;
            const double count = double(rows) * double(columns);
            const double luma = (double(sums[0]) / count - y_offset) / y_range;
            const double blue_diff = (double(sums[1]) / count - c_offset) / c_range;
            const double red_diff = (double(sums[2]) / count - c_offset) / c_range;
            // Inverts Y = kr R + kg G + kb B with the colour-difference scaling, taking green from
            // the other two.
            const double red = luma + 2.0 * (1.0 - kr) * red_diff;
            const double blue = luma + 2.0 * (1.0 - kb) * blue_diff;
            const double green = (luma - kr * red - kb * blue) / kg;
            pixel[0] = to_byte(red);
            pixel[1] = to_byte(green);
            pixel[2] = to_byte(blue);
        }
    }

    // sums_ holds band_rows_ rows of out_width_ boxes, each with Y, Cb and Cr; first_ is the
    // reduced row held at the band's start.
    int width_, height_, shrink_, out_width_, band_rows_;
    std::vector<std::uint32_t> sums_;
    int first_ = 0;
    YcbcrMatrix matrix_;
    int bits_;
};

}  // namespace

// Takes layout by value because a picture in one piece gets its size from the decoded picture.
// Returns Data when bytes cannot be read or decoded or disagree with the layout, and Unsupported
// when the colour or sample depth cannot be handled here.
std::expected<RgbPixels, HeifFailure> decode_tiles(int fd, HeifLayout layout, std::optional<YcbcrMatrix> described,
                                                   int at_least, int decoder_threads) {
    std::optional<YcbcrMatrix> matrix;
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
                // Joins the tile's extents into one buffer, moving the first instead of copying
                // it.
                auto bytes = read_file_range(fd, extent.offset, extent.length);
                if (!bytes) return std::unexpected(HeifFailure::Data);
                if (coded.empty()) coded = std::move(*bytes);
                else coded += *bytes;
            }
            // A fresh decoder for each tile, freed at the end of each pass, so only one decoded
            // tile is held at a time.
            std::unique_ptr<de265_decoder_context, De265Free> decoder(de265_new_decoder());
            if (!decoder) return std::unexpected(HeifFailure::Data);
            if (decoder_threads > 1 && !de265_isOK(de265_start_worker_threads(decoder.get(), decoder_threads)))
                return std::unexpected(HeifFailure::Data);
            const auto* sets = reinterpret_cast<const std::uint8_t*>(layout.parameter_sets.data());
            // Parameter sets always carry 4-byte sizes; the tile's data uses the layout's
            // nal_length_size. A non-null reason from either call fails the decode.
            if (push_nal_units(decoder.get(), sets, layout.parameter_sets.size(), 4) ||
                push_nal_units(decoder.get(), reinterpret_cast<const std::uint8_t*>(coded.data()), coded.size(),
                               layout.nal_length_size))
                return std::unexpected(HeifFailure::Data);
            // Frees the coded bytes before decoding.
            coded = std::string();
            const auto decoded = decode_pushed(decoder.get());
            if (!decoded) return std::unexpected(HeifFailure::Data);
            const de265_image* tile = *decoded;
            // Every tile is of the picture's form, and large enough for its place.
            const int format = int(de265_get_chroma_format(tile));
            const int bits = de265_get_bits_per_pixel(tile, 0);
            // Without a box of their own, libheif converts each tile by its own signal; tiles that
            // signal different colours are left to it.
            const auto tile_matrix = described ? described : signalled_matrix(tile);
            if (!tile_matrix || (matrix && *tile_matrix != *matrix)) return std::unexpected(HeifFailure::Unsupported);
            matrix = tile_matrix;
            // The first tile fixes the chroma format, bit depth, shrink and output size that every
            // later tile must match.
            if (chroma_format == -1) {
                chroma_format = format;
                if (bits < 8 || bits > 16) return std::unexpected(HeifFailure::Unsupported);
                if (!layout.is_grid()) {
                    layout.width = layout.tile_width = x1 = de265_get_image_width(tile, 0);
                    layout.height = layout.tile_height = y1 = de265_get_image_height(tile, 0);
                }
                if (layout.width <= 0 || layout.height <= 0) return std::unexpected(HeifFailure::Data);
                // shrink rounds down, so the longer reduced side stays at least at_least: 4032 by
                // 3024 with at_least 512 gives shrink 7 and a 576 by 432 picture.
                const int shrink = std::max(1, std::max(layout.width, layout.height) / std::max(at_least, 1));
                // Each box's sums must fit in 32 bits (true of every thumbnail and rendering).
                if (std::uint64_t(shrink) * std::uint64_t(shrink) * ((std::uint64_t{1} << bits) - 1) >
                    std::numeric_limits<std::uint32_t>::max())
                    return std::unexpected(HeifFailure::Unsupported);
                // libheif gives the luma of a monochrome picture as its grey, whatever its range.
                YcbcrMatrix conversion = *matrix;
                if (format == de265_chroma_mono) conversion.full_range = true;
                sums.emplace(layout.width, layout.height, shrink, layout.tile_height, conversion, bits);
                out.width = sums->out_width();
                out.height = sums->out_height();
                out.samples = std::make_unique<std::uint8_t[]>(std::size_t(out.width) * std::size_t(out.height) * 3);
            }
            const bool has_chroma = format != de265_chroma_mono;
            // 4:2:0 halves chroma both ways, 4:2:2 only across, and 4:4:4 neither.
            const int x_shift = format == de265_chroma_420 || format == de265_chroma_422 ? 1 : 0;
            const int y_shift = format == de265_chroma_420 ? 1 : 0;
            // A tile may be larger than its place, since the mosaic is cut to the picture's size,
            // but never smaller.
            if (format != chroma_format || bits != sums->bits() ||
                de265_get_image_width(tile, 0) < x1 - x0 || de265_get_image_height(tile, 0) < y1 - y0)
                return std::unexpected(HeifFailure::Data);
            if (has_chroma) {
                for (const int channel : {1, 2}) {
                    // Chroma spans round up: 511 luma columns in 4:2:0 need 256 chroma columns.
                    if (de265_get_bits_per_pixel(tile, channel) != bits ||
                        de265_get_image_width(tile, channel) < ((x1 - x0 + (1 << x_shift) - 1) >> x_shift) ||
                        de265_get_image_height(tile, channel) < ((y1 - y0 + (1 << y_shift) - 1) >> y_shift))
                        return std::unexpected(HeifFailure::Data);
                }
            }
            // libde265 stores samples above 8 bits as 16-bit values.
            if (bits > 8) sums->add<std::uint16_t>(tile, x0, y0, x1, y1, x_shift, y_shift, has_chroma);
            else sums->add<std::uint8_t>(tile, x0, y0, x1, y1, x_shift, y_shift, has_chroma);
        }
        // Once y1 reaches the picture height, this writes every remaining box row.
        sums->finish_rows_to(y1, out);
    }
    // The turns and mirrors act on the reduced picture, in the file's order.
    for (const HeifTransform& transform : layout.transforms) out = transformed(out, transform);
    return out;
}

}  // namespace tamrel
