// The bodies of the library commands: opening a folder as a library, reopening, listing and
// removing libraries, the open library's summary counts, folder tree and photo lists, and the
// JSON forms of what they answer.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/app_handle.hpp"
#include "platform/error.hpp"
#include "catalogue/index.hpp"
#include "platform/json.hpp"
#include "catalogue/library.hpp"
#include "catalogue/photo_filter.hpp"
#include "catalogue/thumbnail_store.hpp"

namespace tamrel {

struct LibraryInfo {
    Library library;
    std::uint64_t backup_count = 0;
    std::uint64_t backup_bytes = 0;
    std::uint64_t missing_count = 0;
    std::uint64_t scan_error_count = 0;

    // The four library members, then "backupCount", "backupBytes", "missingCount", "scanErrorCount".
    Json to_json() const;
    friend bool operator==(const LibraryInfo&, const LibraryInfo&) = default;
};

// A node of the folder tree.
struct Folder {
    std::string path;  // relative to the library folder; "" for the library folder itself
    std::string name;
    std::vector<Folder> children;  // by name, in byte order
    std::uint64_t photo_count = 0;  // present photos here and below

    // {"path", "name", "photoCount", "children"}
    Json to_json() const;
    friend bool operator==(const Folder&, const Folder&) = default;
};

struct ThumbnailPending {
    friend bool operator==(const ThumbnailPending&, const ThumbnailPending&) = default;
};
struct ThumbnailAt {
    std::string path;
    friend bool operator==(const ThumbnailAt&, const ThumbnailAt&) = default;
};
struct ThumbnailFailure {
    std::string detail;
    friend bool operator==(const ThumbnailFailure&, const ThumbnailFailure&) = default;
};
using ThumbnailView = std::variant<ThumbnailPending, ThumbnailAt, ThumbnailFailure>;

Json thumbnail_view_json(const ThumbnailView& view);

// One photo as lists and the photo detail show it.
struct PhotoSummary {
    PhotoId id = 0;
    std::string name;
    std::string path;
    std::string absolute_path;
    std::optional<std::string> date_taken_local;
    std::optional<std::string> scan_error;
    std::optional<std::string> write_error;
    ThumbnailView thumbnail;

    // {"id", "name", "path", "absolutePath", "dateTakenLocal", "scanError", "writeError", "thumbnail"}
    Json to_json() const;
    friend bool operator==(const PhotoSummary&, const PhotoSummary&) = default;
};

// The JSON text of a photo list, the same bytes as `to_json_text` of the array of each photo's
// `to_json`, written directly: a list can hold a whole library.
std::string photo_list_json(std::span<const PhotoSummary> photos);

Result<Library> open_library(AppHandle& app, Libraries& libraries, const std::string& root);
Result<Library> reopen_library(AppHandle& app, Libraries& libraries, LibraryId library_id);
Result<std::vector<Library>> list_libraries(Libraries& libraries);
Result<void> remove_library(Libraries& libraries, LibraryId library_id);
Result<LibraryInfo> library_info(Libraries& libraries, LibraryId library_id);

// What the last count of backups learnt of each folder: the names in it that look like backups,
// valid while the folder is the same one, unchanged since.
class BackupListings {
public:
    struct Listing {
        dev_t device = 0;
        ino_t inode = 0;
        struct timespec modified {};
        struct timespec changed {};
        std::vector<std::string> candidates;
    };
    // Folders changed less than this long before a listing are listed again next time: a change
    // within the same tick of the file system's clock would leave their times as they were.
    static constexpr std::chrono::seconds kSettled{2};

    std::unordered_map<std::string, Listing> folders;
};

// The count and size of the backups of the photos at `paths`, relative to `root` (a backup that no
// indexed photo owns does not count), remembering settled folders' listings in `listings` as of
// the time `now`. Fails with "Could not read the backup" and the path when one cannot be examined.
struct BackupTotals {
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
};
Result<BackupTotals> backup_totals(const std::string& root, std::span<const std::string> paths,
                                   BackupListings& listings, std::chrono::system_clock::time_point now);

// The photos at `paths` (relative to the root) by the folder they are in, folders in the order
// their first photo comes and each folder's names in the order given, kept compactly (one text of
// all names) so that a library of 100,000 photos can be kept between calls for a few MiB.
class PhotoFolders {
public:
    explicit PhotoFolders(std::span<const std::string> paths);

    std::size_t folder_count() const { return folders_.size(); }
    const std::string& folder(std::size_t f) const { return folders_[f].path; }
    std::size_t name_count(std::size_t f) const { return folders_[f].count; }
    std::string_view name(std::size_t f, std::size_t k) const { return name_at(folders_[f].first + k); }
    bool has(std::size_t f, std::string_view name) const;

private:
    struct InFolder {
        std::string path;
        std::size_t first = 0;  // position of its first name
        std::size_t count = 0;
    };
    std::string_view name_at(std::size_t position) const;

    std::vector<InFolder> folders_;
    std::string names_;               // every name, folder after folder
    std::vector<std::size_t> ends_;   // where each name ends in `names_`
    std::vector<std::size_t> sorted_;  // each folder's positions, by name
};
Result<BackupTotals> backup_totals(const std::string& root, const PhotoFolders& photos, BackupListings& listings,
                                   std::chrono::system_clock::time_point now);
Result<Folder> list_folders(Libraries& libraries, LibraryId library_id);
Result<std::vector<PhotoSummary>> list_photos(Libraries& libraries, LibraryId library_id, const PhotoFilter& filter);

// How list_photos answers. Summaries: the JSON array of each photo's `to_json`. Columns: one object
// {"absolutePrefix", "thumbnailPrefix", "ids", "paths", "dates", "thumbnails", "scanErrors",
// "writeErrors"} with one item per photo in list order in each column. "paths" is one string, the
// relative paths joined by NUL (no path holds one); every other column is an array. A photo's
// absolute path is absolutePrefix + path, its name the path's last part; a date is the number
// YYYYMMDDHHMMSS or null; a thumbnail is null (pending), a version number v (made, at
// thumbnailPrefix + "{id}-{v}.jpg") or the failure's text. The page parses and keeps a whole
// library's list in this form as a handful of values instead of objects and strings per photo.
enum class PhotoListForm { Summaries, Columns };
Result<std::string> list_photos_json(Libraries& libraries, LibraryId library_id, const PhotoFilter& filter,
                                     PhotoListForm form);

PhotoSummary summary(const std::filesystem::path& root, const ThumbnailStore& thumbnails, LibraryId library_id,
                     const ListedPhoto& row);

// Present photos per folder path: each photo counts in its folder and in every folder above it.
using FolderCounts = std::unordered_map<std::string, std::uint64_t>;
FolderCounts folder_photo_counts(std::span<const std::string> photo_paths);

// The tree below the folder `path` (named `name`) of the folder list; a folder whose parent is
// not in the list is not reachable from the root.
Folder folder_tree(std::span<const std::string> folders, const std::string& path, const std::string& name,
                   const FolderCounts& counts);

// The name of a library's root node: its last component, or the whole path when it has none.
std::string root_name(const std::filesystem::path& root);

}  // namespace tamrel
