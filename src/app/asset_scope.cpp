/*
 * Keeps the allow-list of folders and single files the window may show through the asset scheme,
 * and opens and serves the files it admits. Each entry keeps both its canonical path and the path
 * as given. Entries are added under the exclusive lock, while the checks and open_admitted read
 * them under the shared lock. open_admitted gathers candidates under that lock, then opens each
 * one outside it through below_root, refusing a base folder whose opened descriptor no longer
 * resolves to the admitted canonical path. load_asset turns its error numbers into refusals and
 * hands the descriptor to asset_bytes.
 */
#include "app/asset_scope.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <mutex>

#include "platform/below_root.hpp"
#include "scanning/image.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

// Drops a trailing separator ("/a/b/" has an empty last component) so that components compare.
fs::path without_trailing_separator(fs::path path) {
    // "/a/b/" becomes "/a/b", while "/" has no relative part and stays as it is.
    if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
    return path;
}

bool is_below_or_same(const fs::path& folder, const fs::path& path) {
    // Compares whole components, so "/photos/a" against "/photos/ab" fails at "a" versus "ab", and
    // a path shorter than the folder never reaches the folder's end.
    auto [end, _] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end();
}

// Resolves an absolute path: fully when it exists, otherwise its existing part.
std::expected<fs::path, std::string> resolve(const fs::path& path) {
    if (path.empty() || !path.is_absolute()) return std::unexpected("the path " + quoted_path(path) + " is not absolute");
    std::error_code error;
    // weakly_canonical resolves only the part that exists and appends the rest as written, which
    // lets a folder that is not made yet be admitted.
    fs::path resolved = fs::weakly_canonical(path, error);
    if (error) return std::unexpected("could not resolve " + quoted_path(path) + ": " + error.message());
    return without_trailing_separator(std::move(resolved));
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // An escape needs two more characters: "a%2" has i + 2 equal to its size and is refused.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hex_value(text[i + 1]);
        const int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // Two hex digits make one byte: "%41" gives 4 * 16 + 1 = 65.
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

std::optional<fs::path> absolute_path_of(std::string_view encoded) {
    auto decoded = percent_decode(encoded);
    if (!decoded || decoded->empty() || decoded->front() != '/') return std::nullopt;
    // A C path string ends at its first NUL, so a path containing one is refused.
    if (decoded->find('\0') != std::string::npos) return std::nullopt;
    return fs::path(*std::move(decoded));
}

// What the asset scheme serves for an admitted regular file: its bytes as they are, except HEIC and
// TIFF photos, which the web view cannot decode and gets as a JPEG instead. The kind is told by the
// content, as the thumbnails do, so a HEIC named ".jpg" is shown too.
Result<AssetFile> asset_bytes(int fd, const fs::path& path) {
    auto bytes = read_all(fd);
    if (!bytes) return fail(AppError::from_io("Could not read the file", path, bytes.error()));
    // The kind comes from the bytes, not from the extension.
    const auto kind = sniff_image_kind(*bytes);
    if (kind == ImageKind::Heif || kind == ImageKind::Tiff) {
        // Decoded through the descriptor already checked, never through the path again, so a file
        // swapped in meanwhile cannot be shown.
        auto jpeg = display_jpeg("/proc/self/fd/" + std::to_string(fd), path);
        if (!jpeg) return fail(jpeg.error());
        return AssetFile{*std::move(jpeg), "image/jpeg"};
    }
    return AssetFile{*std::move(bytes), std::string(asset_mime_type(path))};
}

}  // namespace

std::expected<void, std::string> AssetScope::allow_folder(const fs::path& folder) { return add(folder, true); }

std::expected<void, std::string> AssetScope::allow_file(const fs::path& file) { return add(file, false); }

std::expected<void, std::string> AssetScope::add(const fs::path& path, bool with_contents) {
    // The path is resolved before the lock is taken, so no file system access happens while the
    // lock is held.
    auto resolved = resolve(path);
    if (!resolved) return std::unexpected(resolved.error());
    fs::path given = without_trailing_separator(path);
    std::unique_lock lock(mutex_);
    // An entry is a duplicate only when kind, canonical path and given path all match. The same
    // folder admitted under two names keeps two entries, so either name can be opened.
    const bool known = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
        return entry.with_contents == with_contents && entry.path == *resolved && entry.given == given;
    });
    if (!known) entries_.push_back({*std::move(resolved), std::move(given), with_contents});
    return {};
}

namespace {

// What a request may be opened as: a folder to open as admitted, the canonical path it must still
// have, and the path below it.
struct Candidate {
    fs::path base;
    // Compared with the path /proc reports for the opened base descriptor.
    fs::path canonical;
    // Relative: its parent is walked as folders below the base and its last component is opened as
    // the file.
    fs::path below;
};

// The part of `path` below `folder`, when `folder` is a whole-component prefix of it.
std::optional<fs::path> part_below(const fs::path& folder, const fs::path& path) {
    // With folder "/p", path "/p/x/y.jpg" gives "x/y.jpg" and path "/p" gives an empty path.
    auto [end, rest] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    if (end != folder.end()) return std::nullopt;
    fs::path below;
    for (; rest != path.end(); ++rest) below /= *rest;
    return below;
}

std::expected<UniqueFd, int> open_candidate(const Candidate& candidate) {
    auto base = below_root::open_root(candidate.base);
    if (!base) return std::unexpected(base.error());
    // The admitted folder itself may have been swapped since it was admitted.
    std::error_code error;
    // The descriptor's /proc link shows where the opened folder really is. It must equal the
    // canonical path admitted, not the given base, since the given base may be a link to it.
    const fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(base->get()), error);
    if (error || opened != candidate.canonical) return std::unexpected(AssetScope::kNotAdmitted);
    auto folder = below_root::open_folder(base->get(), candidate.below.parent_path());
    if (!folder) {
        // A link on the way leads out of what was admitted.
        if (folder.error() == ENOTDIR || folder.error() == ELOOP || folder.error() == EINVAL)
            return std::unexpected(AssetScope::kNotAdmitted);
        return std::unexpected(folder.error());
    }
    auto file = below_root::open_regular_file(folder->get(), candidate.below.filename().native(),
                                              O_RDONLY | O_NONBLOCK);
    if (!file && (file.error() == ELOOP || file.error() == EINVAL)) return std::unexpected(AssetScope::kNotAdmitted);
    return file;
}

}  // namespace

std::expected<UniqueFd, int> AssetScope::open_admitted(const fs::path& path) const {
    if (!path.is_absolute()) return std::unexpected(kNotAdmitted);
    // The root component is skipped. "/a/b/" ends in an empty component and is refused, as is any
    // "." or "..", without resolving anything.
    for (auto it = std::next(path.begin()); it != path.end(); ++it) {
        if (it->empty() || *it == "." || *it == "..") return std::unexpected(kNotAdmitted);
    }
    std::vector<Candidate> candidates;
    {
        std::shared_lock lock(mutex_);
        for (const Entry& entry : entries_) {
            // Both names are tried, so a folder admitted through a link can be requested under the
            // link's name or under its canonical path.
            for (const fs::path& base : {entry.given, entry.path}) {
                if (entry.with_contents) {
                    auto below = part_below(base, path);
                    // An empty rest is the admitted folder itself, which is not a file to open.
                    if (below && !below->empty()) candidates.push_back({base, entry.path, *std::move(below)});
                } else if (path == base) {
                    // A single file is opened from its parent folder: the given parent, checked
                    // against the canonical parent, with the file's name as the rest.
                    candidates.push_back({base.parent_path(), entry.path.parent_path(), base.filename()});
                }
            }
        }
    }
    std::optional<int> first_error;
    // Candidates are tried in order and the first one that opens wins. Otherwise the first error
    // is reported, or kNotAdmitted when nothing matched.
    for (const Candidate& candidate : candidates) {
        auto opened = open_candidate(candidate);
        if (opened) return opened;
        if (!first_error) first_error = opened.error();
    }
    return std::unexpected(first_error.value_or(kNotAdmitted));
}

bool AssetScope::is_allowed(const fs::path& path) const { return check_allowed(path).value_or(false); }

std::expected<bool, std::error_code> AssetScope::check_allowed(const fs::path& path) const {
    // An empty or relative path answers false, not an error.
    if (path.empty() || !path.is_absolute()) return false;
    std::error_code error;
    const fs::path resolved = fs::weakly_canonical(path, error);
    if (error) return std::unexpected(error);
    return admits_canonical(resolved);
}

bool AssetScope::admits_canonical(const fs::path& canonical) const {
    const fs::path path = without_trailing_separator(canonical);
    std::shared_lock lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& entry) {
        // A folder entry admits the folder itself as well as everything below it; a file entry
        // admits only its exact path.
        return entry.with_contents ? is_below_or_same(entry.path, path) : entry.path == path;
    });
}

std::optional<fs::path> asset_path_from_url(std::string_view url) {
    if (!url.starts_with(kAssetUrlPrefix)) return std::nullopt;
    std::string_view encoded = url.substr(kAssetUrlPrefix.size());
    encoded = encoded.substr(0, encoded.find_first_of("?#"));
    return absolute_path_of(encoded);
}

std::optional<fs::path> path_from_file_uri(std::string_view uri) {
    constexpr std::string_view scheme = "file://";
    if (uri.size() < scheme.size()) return std::nullopt;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        // The scheme is matched without regard to case, but the host must be empty or exactly
        // "localhost".
        if (std::tolower(static_cast<unsigned char>(uri[i])) != scheme[i]) return std::nullopt;
    }
    std::string_view rest = uri.substr(scheme.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && host != "localhost") return std::nullopt;
    rest = rest.substr(slash);
    return absolute_path_of(rest.substr(0, rest.find_first_of("?#")));
}

void admit_dropped(AssetScope& scope, std::span<const std::string> uris) {
    for (const auto& uri : uris) {
        auto path = path_from_file_uri(uri);
        if (!path) continue;
        std::error_code error;
        // fs::status follows links, so a dropped link to a folder admits it as a folder.
        const auto status = fs::status(*path, error);
        if (error) continue;
        // A refusal here has nobody to tell: the drop itself asks for nothing.
        if (fs::is_directory(status)) {
            (void)scope.allow_folder(*path);
        } else {
            (void)scope.allow_file(*path);
        }
    }
}

Result<AssetFile> load_asset(const AssetScope& scope, const fs::path& path) {
    auto fd = scope.open_admitted(path);
    if (!fd) {
        // Each error number maps to one refusal: not admitted, not a regular file, or the system's
        // own error.
        if (fd.error() == AssetScope::kNotAdmitted)
            return fail(AppError{ErrorKind::PermissionDenied,
                                 "Could not show " + quoted_path(path) + ": the file is not in an admitted folder",
                                 lossy_path(path)});
        if (fd.error() == below_root::kNotRegular)
            return fail(AppError::io("Could not show " + quoted_path(path) + ": it is not a file", path));
        return fail(AppError::from_io("Could not open the file", path, fd.error()));
    }
    return asset_bytes(fd->get(), path);
}

std::string_view asset_mime_type(const fs::path& path) {
    std::string extension = path.extension().native();
    // Lowercased first, so ".JPG" matches, unlike the case-sensitive embedded_mime_type.
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == ".jpg" || extension == ".jpeg" || extension == ".jpe") return "image/jpeg";
    if (extension == ".png") return "image/png";
    if (extension == ".heic") return "image/heic";
    if (extension == ".heif") return "image/heif";
    if (extension == ".tif" || extension == ".tiff") return "image/tiff";
    if (extension == ".gif") return "image/gif";
    if (extension == ".webp") return "image/webp";
    return "application/octet-stream";
}

}  // namespace tamrel
