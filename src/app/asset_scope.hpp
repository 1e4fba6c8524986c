// The asset allow-list: the folders (each with everything below it) and single files whose
// contents the window may show through the "asset" URL scheme, and the one place that turns an
// admitted file into the bytes served for it.
#pragma once

#include <expected>
#include <filesystem>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/error.hpp"
#include "platform/process.hpp"

namespace tamrel {

inline constexpr std::string_view kAssetUrlPrefix = "asset://localhost/";

// Thread-safe; entries are only ever added. Every path is compared in its canonical form
// (symlinks and ".." resolved), component by component, so "/photos/a" never admits
// "/photos/ab" and no link or ".." inside an admitted folder leads outside it.
class AssetScope {
public:
    // Admits a folder with everything below it. The folder need not exist yet (the thumbnails
    // folder is made on first use): the existing part of the path is resolved, the rest is taken
    // as written. Answers the reason when the path is not absolute or cannot be resolved.
    std::expected<void, std::string> allow_folder(const std::filesystem::path& folder);
    // Admits one file (a file dropped on the window), and nothing beside it.
    std::expected<void, std::string> allow_file(const std::filesystem::path& file);

    // Whether an absolute path, once resolved, lies inside the admitted folders or is an
    // admitted file; a path that cannot be resolved is not.
    bool is_allowed(const std::filesystem::path& path) const;
    // The same, but a path that cannot be resolved answers the system's reason.
    std::expected<bool, std::error_code> check_allowed(const std::filesystem::path& path) const;
    // The same for a path that is already canonical (no resolution, no file system access).
    bool admits_canonical(const std::filesystem::path& canonical) const;

    // Opens an admitted regular file for reading. The admitted folder (or a single file's folder)
    // is opened as it was named and must still be the folder admitted; the rest of the path is
    // walked below it one component at a time without following a link, and the file's type is
    // told before it is opened, so nothing outside the admitted folders and no FIFO or device is
    // ever opened. Answers the error number: kNotAdmitted for a path that is not admitted (a link
    // or "." / ".." on the way included), below_root::kNotRegular for anything but a regular file.
    static constexpr int kNotAdmitted = -2;
    std::expected<UniqueFd, int> open_admitted(const std::filesystem::path& path) const;

private:
    struct Entry {
        std::filesystem::path path;   // canonical
        std::filesystem::path given;  // as admitted, without a trailing separator
        bool with_contents;
    };
    std::expected<void, std::string> add(const std::filesystem::path& path, bool with_contents);

    mutable std::shared_mutex mutex_;
    std::vector<Entry> entries_;
};

// The absolute path an asset URL names: the prefix above, then the percent-encoded path (the page
// encodes it as one component, so "/" arrives as "%2F"). A query or fragment is ignored. Answers
// nothing for another scheme or host, a broken escape, a NUL byte or a relative path.
std::optional<std::filesystem::path> asset_path_from_url(std::string_view url);

// The local path of a "file:" URI (empty host or "localhost"), or nothing.
std::optional<std::filesystem::path> path_from_file_uri(std::string_view uri);

// Admits what the user dropped on the window: a folder with everything below it, a file alone.
// URIs that are not local files, and paths that no longer exist, are passed over.
void admit_dropped(AssetScope& scope, std::span<const std::string> uris);

struct AssetFile {
    std::string bytes;
    std::string mime_type;
};

// Reads an admitted file for the asset scheme, opened by `AssetScope::open_admitted`.
// Refusals: permissionDenied for a path outside the scope, notFound for a missing file, io for
// anything that is not a regular file or cannot be read.
Result<AssetFile> load_asset(const AssetScope& scope, const std::filesystem::path& path);

// The MIME type the asset scheme sends for a file, by its extension.
std::string_view asset_mime_type(const std::filesystem::path& path);

}  // namespace tamrel
