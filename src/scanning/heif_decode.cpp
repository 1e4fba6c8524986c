#include "scanning/heif_decode.hpp"

#include <fcntl.h>
#include <libde265/de265.h>
#include <libheif/heif.h>
#include <libheif/heif_plugin.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/cpu_cores.hpp"
#include "platform/process.hpp"
#include "scanning/heif_colour.hpp"
#include "scanning/heif_layout.hpp"
#include "scanning/heif_tiles.hpp"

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
    // The colours the coded data signals go with the picture, as libheif's own decoder hands them
    // over: libheif converts by them when the file has no colour box of its own. A value the
    // setters do not know leaves that field unspecified, as there.
    const std::unique_ptr<heif_color_profile_nclx, NclxFree> nclx(heif_nclx_color_profile_alloc());
    if (nclx) {
        heif_nclx_color_profile_set_color_primaries(nclx.get(), std::uint16_t(de265_get_image_colour_primaries(picture)));
        heif_nclx_color_profile_set_transfer_characteristics(
            nclx.get(), std::uint16_t(de265_get_image_transfer_characteristics(picture)));
        heif_nclx_color_profile_set_matrix_coefficients(nclx.get(),
                                                        std::uint16_t(de265_get_image_matrix_coefficients(picture)));
        nclx->full_range_flag = std::uint8_t(de265_get_image_full_range_flag(picture) != 0);
        heif_image_set_nclx_color_profile(image, nclx.get());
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
    // The colour box of the coded pictures' own items, when they have one: the primary image's
    // for a picture in one piece, the tiles' for a grid (libheif converts each tile by its own,
    // never by the grid's). Without one, each tile's signal is taken.
    std::optional<YcbcrMatrix> matrix;
    // Why the picture is refused, found before anything of it is decoded.
    std::optional<HeifRefusal> refusal;
    // What libheif decodes of a picture it decodes whole, by the coded data.
    CodedPictures coded;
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
    // The file's own boxes are read first: libheif's reading of them takes time in proportion to
    // the items a file lists and more (some fifteen seconds for a crafted grid of 19,600 tiles), and
    // a file refused by what the boxes say needs none of it.
    auto layout = read_heif_layout(handles->source.fd.get(), std::uint64_t(facts.st_size));
    if (!layout) {
        handles->refusal = std::move(layout.error());
        return HeifFile(std::move(handles));
    }
    handles->context.reset(heif_context_alloc());
    if (!handles->context) return std::unexpected(HeifFailure::Header);
    heif_context_set_max_decoding_threads(handles->context.get(), tile_threads());
    // Left to itself, libheif decodes a grid of up to 32767 pixels a side whole (some 6 GB of
    // planes); the side libvips gave it, when libvips decoded these photos, bounds it instead.
    heif_context_set_maximum_image_size_limit(handles->context.get(), kMostHeifGridSide);
    if (heif_context_read_from_reader(handles->context.get(), &kFileReader, &handles->source, nullptr).code !=
        heif_error_Ok)
        return std::unexpected(HeifFailure::Header);
    heif_image_handle* primary = nullptr;
    if (heif_context_get_primary_image_handle(handles->context.get(), &primary).code != heif_error_Ok || !primary)
        return std::unexpected(HeifFailure::Header);
    handles->primary.reset(primary);
    if (*layout) {
        std::optional<std::pair<int, bool>> box = (*layout)->tile_colour;
        bool readable = true;
        if (!(*layout)->is_grid()) {
            const DescribedColour described = described_colour(primary);
            box = described.box;
            readable = described.readable;
        }
        if (box) handles->matrix = matrix_for(box->first, box->second);
        // A box of another matrix, or one libheif cannot give, leaves the conversion to libheif.
        if (readable && (!box || handles->matrix)) handles->layout = std::move(*layout);
    }
    if (!handles->layout) handles->coded = coded_pictures_of(handles->source.fd.get(), std::uint64_t(facts.st_size));
    return HeifFile(std::move(handles));
}

int HeifFile::width() const { return handles_->primary ? heif_image_handle_get_width(handles_->primary.get()) : 0; }
int HeifFile::height() const { return handles_->primary ? heif_image_handle_get_height(handles_->primary.get()) : 0; }

bool HeifFile::decodes_directly() const {
    const heif_image_handle* primary = handles_->primary.get();
    if (!primary || heif_image_handle_has_alpha_channel(primary)) return false;
    const int luma_bits = heif_image_handle_get_luma_bits_per_pixel(primary);
    const int chroma_bits = heif_image_handle_get_chroma_bits_per_pixel(primary);
    return luma_bits >= 8 && luma_bits <= 16 && chroma_bits >= 8 && chroma_bits <= 16;
}

bool HeifFile::decodes_by_tiles() const { return handles_->layout.has_value(); }

const std::optional<HeifRefusal>& HeifFile::refusal() const { return handles_->refusal; }

bool HeifFile::is_deep() const {
    return handles_->primary && heif_image_handle_get_luma_bits_per_pixel(handles_->primary.get()) > 8;
}

std::size_t HeifFile::reduced_bytes(int at_least) const {
    if (!handles_->primary) return 0;
    const std::size_t width = std::size_t(std::max(this->width(), 1)), height = std::size_t(std::max(this->height(), 1));
    const std::size_t shrink = std::max<std::size_t>(1, std::max(width, height) / std::size_t(std::max(at_least, 1)));
    const std::size_t out_width = (width + shrink - 1) / shrink, out_height = (height + shrink - 1) / shrink;
    std::size_t bytes = out_width * out_height * 3;
    // The tiles' sums: a band of rows of the reduced picture as high as a tile, 32 bits a sample,
    // across the picture as coded (before its turns).
    if (const auto& layout = handles_->layout) {
        const std::size_t coded_width = (std::size_t(std::max(layout->width, 1)) + shrink - 1) / shrink;
        bytes += coded_width * 3 * (std::size_t(std::max(layout->tile_height, 1)) / shrink + 2) * 4;
    }
    return bytes;
}

std::size_t HeifFile::decode_bytes() const {
    if (!handles_->primary) return 0;
    if (const auto& layout = handles_->layout) {
        const bool deep = heif_image_handle_get_luma_bits_per_pixel(handles_->primary.get()) > 8;
        const std::size_t tile_pixels = std::size_t(layout->tile_width) * std::size_t(layout->tile_height);
        std::size_t coded = 0;
        for (const auto& tile : layout->tiles) {
            std::size_t bytes = 0;
            for (const FileExtent& extent : tile) bytes += std::size_t(extent.length);
            coded = std::max(coded, bytes);
        }
        // One tile at a time: its coded data twice (read from the file, and the decoder's own copy
        // of every NAL unit pushed into it), the decoder's frame with its metadata (measured at
        // some 3.7 bytes a pixel of 8 bits for a 12-megapixel picture in one piece), and the
        // decoder's threads for such a picture; the reduced picture and its sums are small beside
        // them.
        const std::size_t threads = layout->is_grid() ? 0 : std::size_t(threads_per_decode());
        return 2 * coded + tile_pixels * (deep ? 8 : 4) + threads * (std::size_t{512} << 10) + (std::size_t{4} << 20);
    }
    // libheif decodes the coded picture, which may be far larger than the size box says.
    const std::size_t pixels = std::max<std::size_t>(
        std::size_t(std::max(width(), 0)) * std::size_t(std::max(height(), 0)), handles_->coded.picture_pixels);
    const bool deep = heif_image_handle_get_luma_bits_per_pixel(handles_->primary.get()) > 8;
    // And each of the tiles it decodes at once on its threads at their coded size, which for tiles
    // coded far larger than their places is more than the picture.
    const std::size_t tiles_at_once = std::min<std::size_t>(std::size_t(tile_threads()), handles_->coded.places);
    const std::size_t tiles = tiles_at_once * handles_->coded.tile_pixels * (deep ? 8 : 4);
    // Measured alone, one decode adds about 5 bytes a pixel to the process's peak for a 12-megapixel
    // picture (the decoder's frame and its metadata, the planes it is copied into, libheif's RGB
    // planes) and somewhat more for a camera's grid of tiles, which libheif decodes on several
    // threads at once. Deeper samples take two bytes each. Each of libheif's tile threads and of
    // the decoder's own threads holds a decoder's state besides (some 0.4 MiB for a phone's tiles
    // of 512 pixels).
    const std::size_t threads = std::size_t(tile_threads()) + std::size_t(threads_per_decode());
    return pixels * (deep ? 12 : 6) + tiles + threads * (std::size_t{512} << 10);
}

std::string HeifFile::icc_profile() const {
    const heif_image_handle* primary = handles_->primary.get();
    if (!primary) return {};
    const heif_color_profile_type type = heif_image_handle_get_color_profile_type(primary);
    if (type != heif_color_profile_type_prof && type != heif_color_profile_type_rICC) return {};
    std::string profile(heif_image_handle_get_raw_color_profile_size(primary), '\0');
    if (profile.empty() || heif_image_handle_get_raw_color_profile(primary, profile.data()).code != heif_error_Ok)
        return {};
    return profile;
}

std::expected<RgbPixels, HeifFailure> HeifFile::decode_reduced(int at_least) const {
    const heif_image_handle* primary = handles_->primary.get();
    if (!primary) return std::unexpected(HeifFailure::Data);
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
    // A picture of another size than its size box says (after the file's turns and crop) is shown
    // nowhere else: libvips, which shows it in the window, refuses it as damaged.
    if (red->width != width() || red->height != height()) return std::unexpected(HeifFailure::Data);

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
