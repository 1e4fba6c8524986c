// The image layer over libvips (and libheif, for the thumbnails of large HEIF photos): JPEG
// thumbnails of photo files, and JPEG renderings of photos the web view cannot decode itself
// (HEIC, TIFF).
//
// Only JPEG, PNG, TIFF and HEIF content is read, told apart by the file's first bytes, never by its
// name; every other libvips loader is blocked. Pictures are always made from the full image (never
// from a preview embedded in the file), turned upright, converted to 8-bit sRGB with any alpha
// flattened onto white, and written as baseline JPEG without metadata. A damaged or truncated file
// is a failure, not a picture with a grey band.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace tamrel {

// Longest side of a thumbnail in pixels, and its JPEG quality.
inline constexpr int kThumbnailSize = 512;
inline constexpr int kThumbnailQuality = 80;
// Longest side and quality of a photo rendered for the window; large enough for any screen.
inline constexpr int kDisplaySize = 4096;
inline constexpr int kDisplayQuality = 90;

// The kinds of content the layer reads.
enum class ImageKind { Jpeg, Png, Tiff, Heif };

std::string_view image_kind_name(ImageKind kind);

// Tells the kind from the first bytes of a file, as the kind's decoder does; nullopt for any other
// content.
std::optional<ImageKind> sniff_image_kind(std::string_view head);

// Sets libvips up once per process (later calls return at once): loaders other than the four
// blocked, the operation cache off (a file rewritten under the same name must be read again), one
// libvips thread per calling worker, its warnings kept off standard error.
void setup_image_library();

// How a HEIF picture is decoded. Planes: its YCbCr planes read directly and reduced while they
// are converted, holding far less memory; pictures with alpha or in an unusual colour matrix still
// go through libvips. Libvips: always through libvips's loader, which converts the whole picture
// to RGB first (for comparing the two).
enum class HeifDecoder { Planes, Libvips };

// A JPEG of at most `max_size` pixels on the longer side (never enlarged) at `quality` (1..100).
// On failure, the reason in our own words (libvips's error text is shared by every thread and
// cannot be told apart per call). Safe to call from several threads at once.
std::expected<std::string, std::string> render_jpeg(const std::filesystem::path& path, int max_size, int quality,
                                                    HeifDecoder heif = HeifDecoder::Planes);

// The photo's thumbnail: longer side at most 512 pixels, quality 80. Failure: io error
// "Could not make a thumbnail of \"{path}\": {reason}" with the path.
Result<std::string> make_thumbnail(const std::filesystem::path& path);

// The photo as a JPEG the window can show, its longer side limited to 4096 pixels. Failure: io
// error "Could not show \"{path}\": {reason}" with the path.
// `shown_as`, when given, is the path that messages name (the file may be opened through another
// name for it, such as a descriptor's /proc path).
Result<std::string> display_jpeg(const std::filesystem::path& path, const std::filesystem::path& shown_as = {});

}  // namespace tamrel
