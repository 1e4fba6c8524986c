#include "catalogue/library_commands.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>

#include "platform/fatal.hpp"
#include "catalogue/photo_file.hpp"
#include "platform/text.hpp"

namespace tamrel {

namespace fs = std::filesystem;

namespace {

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

std::string_view last_part(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view parent_of(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// A library is known by its root exactly as typed, and the allow-list admits the folder a path
// names today. With "." or ".." in it, a link changed later inside the library can make the same
// text name a folder that was never picked.
Result<void> refuse_dot_components(std::string_view root) {
    for (std::size_t start = 0; start <= root.size();) {
        const std::size_t end = std::min(root.find('/', start), root.size());
        const std::string_view component = root.substr(start, end - start);
        if (component == "." || component == "..") {
            return fail(AppError::invalid_input("Tamrel only opens a folder path without \".\" or \"..\" components, not \"" +
                                                std::string(root) + "\""));
        }
        start = end + 1;
    }
    return {};
}

bool is_below_or_same(const fs::path& folder, const fs::path& path) {
    auto [end, _] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end();
}

// The path with links resolved as far as it exists, and without an empty last component.
std::expected<fs::path, std::error_code> resolved(const fs::path& path) {
    std::error_code error;
    fs::path out = fs::weakly_canonical(path, error);
    if (error) return std::unexpected(error);
    if (!out.has_filename() && out.has_relative_path()) out = out.parent_path();
    return out;
}

// The data folder holds the index and the thumbnails the page is shown; neither it nor anything
// in it is a photo library (a scan or a write there would work on Tamrel's own files).
Result<void> refuse_data_folder(const Libraries& libraries, const fs::path& root) {
    if (!root.is_absolute()) return {};  // refused as such when the folder is opened
    auto folder = resolved(root);
    if (!folder) return fail(AppError::from_io("Could not open the folder", root, folder.error().value()));
    for (const fs::path& own : {libraries.index_path().parent_path(), libraries.thumbnails_root()}) {
        const fs::path own_folder = resolved(own).value_or(own.lexically_normal());
        if (is_below_or_same(own_folder, *folder)) {
            return fail(AppError::invalid_input("Tamrel only opens a folder outside its own data folder, not \"" +
                                                lossy_path(root) + "\""));
        }
    }
    return {};
}

AppError not_in_index(LibraryId library_id) {
    return AppError::invalid_input("Library " + std::to_string(library_id) + " is not in the index");
}

// A JSON string as `to_json_text` writes it: `"` and `\` escaped, the short escapes for
// backspace, form feed, line feed, carriage return and tab, other control characters as \u00xx,
// everything else as is. Text that is not UTF-8 is left to the JSON library's own replacement.
void append_json_string(std::string& out, std::string_view text) {
    if (!is_valid_utf8(text)) {
        out += to_json_text(Json(std::string(text)));
        return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x20 && byte != '"' && byte != '\\') continue;
        out.append(text, plain, i - plain);
        plain = i + 1;
        switch (byte) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += kHex[byte >> 4];
                out += kHex[byte & 0xf];
        }
    }
    out.append(text, plain, text.size() - plain);
    out += '"';
}

void append_optional_string(std::string& out, const std::optional<std::string>& text) {
    if (text) {
        append_json_string(out, *text);
    } else {
        out += "null";
    }
}

// Adds the backup at `backup` when it is a regular file. A missing one, or a folder on the way that
// became a file (ENOTDIR), means no backup.
Result<void> add_backup_at(BackupTotals& totals, int folder, const char* name, const std::string& backup) {
    struct stat status {};
    if (::fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return fail(AppError::from_io("Could not read the backup", backup, errno));
    }
    if (S_ISREG(status.st_mode)) {
        ++totals.count;
        totals.bytes += static_cast<std::uint64_t>(status.st_size);
    }
    return {};
}

bool same_time(const struct timespec& a, const struct timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

// The entries of `listing` named like a backup that may be one: links and folders never are, and
// the type comes with the listing on most file systems. False when the listing failed.
bool backup_candidates(DIR* listing, std::vector<std::string>& candidates) {
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name.size() <= photo_file::kBackupSuffix.size() || !name.ends_with(photo_file::kBackupSuffix)) continue;
        if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
        candidates.emplace_back(name);
    }
    return errno == 0;
}

// The backups of the photos `names` in one folder. Listing the folder once and examining only the
// entries that are some photo's backup costs a few reads per folder, where a lookup per photo
// walked the whole path 100,000 times in a large library; and a folder unchanged since a settled
// listing is not even listed again. A folder that cannot be listed (searchable but not readable,
// or failing to read) is looked at name by name, as a lookup per photo would, so the answer and
// its errors stay the same.
Result<void> add_folder_backups(BackupTotals& totals, const std::string& folder, const PhotoFolders& photos,
                                std::size_t in_folder, const BackupListings& previous, BackupListings& next,
                                std::chrono::system_clock::time_point now) {
    const auto add_matching = [&](int folder_fd, const std::vector<std::string>& candidates) -> Result<void> {
        for (const auto& candidate : candidates) {
            const std::string_view photo =
                std::string_view(candidate).substr(0, candidate.size() - photo_file::kBackupSuffix.size());
            if (!photos.has(in_folder, photo)) continue;
            const std::string backup = under_root(folder, candidate);
            auto added = add_backup_at(totals, folder_fd, folder_fd == AT_FDCWD ? backup.c_str() : candidate.c_str(), backup);
            if (!added) return added;
        }
        return {};
    };

    struct stat facts {};
    const bool known = ::stat(folder.c_str(), &facts) == 0 && S_ISDIR(facts.st_mode);
    if (known) {
        if (auto found = previous.folders.find(folder); found != previous.folders.end()) {
            const auto& listing = found->second;
            if (listing.device == facts.st_dev && listing.inode == facts.st_ino &&
                same_time(listing.modified, facts.st_mtim) && same_time(listing.changed, facts.st_ctim)) {
                next.folders.insert(*found);
                return add_matching(AT_FDCWD, listing.candidates);
            }
        }
    }

    struct DirClose {
        void operator()(DIR* dir) const { ::closedir(dir); }
    };
    std::unique_ptr<DIR, DirClose> listing;
    if (UniqueFd fd{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)}) {
        listing.reset(::fdopendir(fd.get()));
        if (listing) fd.release();
    } else if (errno == ENOENT || errno == ENOTDIR) {
        return {};  // the folder is gone, or a file stands in its place: no backups there
    }
    std::vector<std::string> candidates;
    if (listing && backup_candidates(listing.get(), candidates)) {
        auto added = add_matching(::dirfd(listing.get()), candidates);
        if (!added) return added;
        const auto last_change = std::chrono::system_clock::time_point(
            std::chrono::seconds(std::max(facts.st_mtim.tv_sec, facts.st_ctim.tv_sec) + 1));
        if (known && last_change + BackupListings::kSettled <= now) {
            next.folders.emplace(folder, BackupListings::Listing{facts.st_dev, facts.st_ino, facts.st_mtim,
                                                                 facts.st_ctim, std::move(candidates)});
        }
        return {};
    }
    for (std::size_t k = 0; k < photos.name_count(in_folder); ++k) {
        const std::string_view name = photos.name(in_folder, k);
        const std::string backup = under_root(folder, name) + std::string(photo_file::kBackupSuffix);
        auto added = add_backup_at(totals, AT_FDCWD, backup.c_str(), backup);
        if (!added) return added;
    }
    return {};
}

// What library_info keeps between calls: the last call's folder listings, and its library's
// photos by folder while the index's photo set keeps the version they were read at.
struct BackupCounting {
    BackupListings listings;
    LibraryId library = 0;
    std::uint64_t photo_set_version = 0;
    std::optional<PhotoFolders> photos;
};

Guarded<BackupCounting>& kept_counting() {
    static Guarded<BackupCounting> counting{"an earlier panic while counting backups poisoned its lock"};
    return counting;
}

using ChildMap = std::unordered_map<std::string_view, std::vector<std::string_view>>;

Folder build_node(const ChildMap& children, std::string_view path, std::string name, const FolderCounts& counts) {
    Folder node;
    node.path = std::string(path);
    node.name = std::move(name);
    if (auto count = counts.find(node.path); count != counts.end()) node.photo_count = count->second;
    if (auto found = children.find(path); found != children.end()) {
        node.children.reserve(found->second.size());
        for (std::string_view child : found->second) {
            node.children.push_back(build_node(children, child, std::string(last_part(child)), counts));
        }
        std::stable_sort(node.children.begin(), node.children.end(),
                         [](const Folder& a, const Folder& b) { return a.name < b.name; });
    }
    return node;
}

}  // namespace

Json LibraryInfo::to_json() const {
    Json value = library.to_json();
    value["backupCount"] = backup_count;
    value["backupBytes"] = backup_bytes;
    value["missingCount"] = missing_count;
    value["scanErrorCount"] = scan_error_count;
    return value;
}

Json Folder::to_json() const {
    Json value = Json::object();
    value["path"] = path;
    value["name"] = name;
    value["photoCount"] = photo_count;
    Json nested = Json::array();
    for (const auto& child : children) nested.push_back(child.to_json());
    value["children"] = std::move(nested);
    return value;
}

Json thumbnail_view_json(const ThumbnailView& view) {
    Json value = Json::object();
    if (std::holds_alternative<ThumbnailPending>(view)) {
        value["kind"] = "pending";
    } else if (const auto* made = std::get_if<ThumbnailAt>(&view)) {
        value["kind"] = "made";
        value["path"] = made->path;
    } else {
        value["kind"] = "failed";
        value["detail"] = std::get<ThumbnailFailure>(view).detail;
    }
    return value;
}

Json PhotoSummary::to_json() const {
    Json value = Json::object();
    value["id"] = id;
    value["name"] = name;
    value["path"] = path;
    value["absolutePath"] = absolute_path;
    value["dateTakenLocal"] = optional_text(date_taken_local);
    value["scanError"] = optional_text(scan_error);
    value["writeError"] = optional_text(write_error);
    value["thumbnail"] = thumbnail_view_json(thumbnail);
    return value;
}

namespace {

void append_photo_json(std::string& out, const PhotoSummary& photo) {
    out += "{\"id\":";
    out += std::to_string(photo.id);
    out += ",\"name\":";
    append_json_string(out, photo.name);
    out += ",\"path\":";
    append_json_string(out, photo.path);
    out += ",\"absolutePath\":";
    append_json_string(out, photo.absolute_path);
    out += ",\"dateTakenLocal\":";
    append_optional_string(out, photo.date_taken_local);
    out += ",\"scanError\":";
    append_optional_string(out, photo.scan_error);
    out += ",\"writeError\":";
    append_optional_string(out, photo.write_error);
    out += ",\"thumbnail\":";
    if (std::holds_alternative<ThumbnailPending>(photo.thumbnail)) {
        out += "{\"kind\":\"pending\"}";
    } else if (const auto* made = std::get_if<ThumbnailAt>(&photo.thumbnail)) {
        out += "{\"kind\":\"made\",\"path\":";
        append_json_string(out, made->path);
        out += '}';
    } else {
        out += "{\"kind\":\"failed\",\"detail\":";
        append_json_string(out, std::get<ThumbnailFailure>(photo.thumbnail).detail);
        out += '}';
    }
    out += '}';
}

}  // namespace

std::string photo_list_json(std::span<const PhotoSummary> photos) {
    std::string out;
    std::size_t estimate = 2;
    for (const auto& photo : photos) estimate += 200 + photo.path.size() + photo.absolute_path.size();
    out.reserve(estimate);
    out += '[';
    for (const auto& photo : photos) {
        if (out.size() > 1) out += ',';
        append_photo_json(out, photo);
    }
    out += ']';
    return out;
}

Result<Library> open_library(AppHandle& app, Libraries& libraries, const std::string& root) {
    // Refused before the allow-list is asked: the system would see the path cut at the NUL.
    if (auto refused = refuse_nul(root); !refused) return fail(refused.error());
    if (auto refused = refuse_dot_components(root); !refused) return fail(refused.error());
    auto allowed = app.check_allowed(root);
    // The check resolves the path as opening the folder would; its failure is that one.
    if (!allowed) return fail(AppError::from_io("Could not open the folder", root, allowed.error().value()));
    if (!*allowed) {
        return fail(AppError::invalid_input("Tamrel only opens a folder picked in the dialog, not \"" + root + "\""));
    }
    if (auto refused = refuse_data_folder(libraries, root); !refused) return fail(refused.error());
    return libraries.open(root);
}

Result<Library> reopen_library(AppHandle& app, Libraries& libraries, LibraryId library_id) {
    auto row = libraries.index().library(library_id);
    if (!row) return fail(row.error());
    if (!*row) return fail(not_in_index(library_id));
    const fs::path root((*row)->root);
    // A root stored before these checks existed must not widen the allow-list either.
    if (auto refused = refuse_dot_components(root.native()); !refused) return fail(refused.error());
    if (auto refused = refuse_data_folder(libraries, root); !refused) return fail(refused.error());
    if (auto allowed = app.allow_folder(root); !allowed) {
        return fail(AppError::internal("Could not allow the library folder", allowed.error()));
    }
    return libraries.open(root);
}

Result<std::vector<Library>> list_libraries(Libraries& libraries) {
    auto rows = libraries.index().libraries();
    if (!rows) return fail(rows.error());
    std::vector<Library> answer;
    answer.reserve(rows->size());
    for (const auto& row : *rows) answer.push_back(Library::from_row(row));
    return answer;
}

Result<void> remove_library(Libraries& libraries, LibraryId library_id) {
    if (auto begun = libraries.begin_removal(library_id); !begun) return begun;
    // The mark keeps an open of this library from finishing until the removal has ended.
    struct EndRemoval {
        Libraries& libraries;
        LibraryId id;
        ~EndRemoval() {
            try {
                libraries.end_removal(id);
            } catch (...) {
                // Only a broken library state lock gets here; its own fatal error is reported by
                // whoever takes it next.
            }
        }
    } end{libraries, library_id};
    auto removed = libraries.index().remove_library(library_id);
    if (!removed) return fail(removed.error());
    if (!*removed) return fail(not_in_index(library_id));
    return libraries.thumbnails().remove_library(library_id);
}

Result<LibraryInfo> library_info(Libraries& libraries, LibraryId library_id) {
    auto root = libraries.open_root(library_id);
    if (!root) return fail(root.error());
    auto row = libraries.index().library(library_id);
    if (!row) return fail(row.error());
    if (!*row) return fail(not_in_index(library_id));
    auto counts = libraries.index().library_counts(library_id);
    if (!counts) return fail(counts.error());

    LibraryInfo info;
    info.library = Library::from_row(**row);
    info.missing_count = counts->missing;
    info.scan_error_count = counts->failed;
    auto counting = kept_counting().lock();
    // Read before the paths: a change committed meanwhile gives a version this one is not.
    const std::uint64_t version = libraries.index().photo_set_version();
    if (!counting->photos || counting->library != library_id || counting->photo_set_version != version) {
        counting->photos.reset();
        auto paths = libraries.index().every_photo_path(library_id);
        if (!paths) return fail(paths.error());
        counting->photos.emplace(*paths);
        counting->library = library_id;
        counting->photo_set_version = version;
    }
    auto backups = backup_totals(root->native(), *counting->photos, counting->listings, std::chrono::system_clock::now());
    if (!backups) return fail(backups.error());
    info.backup_count = backups->count;
    info.backup_bytes = backups->bytes;
    return info;
}

PhotoFolders::PhotoFolders(std::span<const std::string> paths) {
    // Folders in the order their first photo comes, so the first failure of a count is met in
    // about the same place as photo by photo.
    std::unordered_map<std::string_view, std::size_t> slot_of;
    std::vector<std::size_t> folder_of(paths.size());
    std::size_t characters = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const std::string_view folder = parent_of(paths[i]);
        auto [slot, added] = slot_of.try_emplace(folder, folders_.size());
        if (added) folders_.push_back(InFolder{std::string(folder)});
        folder_of[i] = slot->second;
        ++folders_[slot->second].count;
        characters += last_part(paths[i]).size();
    }
    std::size_t next = 0;
    for (auto& in_folder : folders_) {
        in_folder.first = next;
        next += std::exchange(in_folder.count, 0);
    }
    std::vector<std::string_view> placed(paths.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        auto& in_folder = folders_[folder_of[i]];
        placed[in_folder.first + in_folder.count++] = last_part(paths[i]);
    }
    names_.reserve(characters);
    ends_.reserve(placed.size());
    for (const std::string_view name : placed) {
        names_ += name;
        ends_.push_back(names_.size());
    }
    sorted_.resize(placed.size());
    for (std::size_t i = 0; i < sorted_.size(); ++i) sorted_[i] = i;
    for (const auto& in_folder : folders_) {
        const auto begin = sorted_.begin() + std::ptrdiff_t(in_folder.first);
        std::sort(begin, begin + std::ptrdiff_t(in_folder.count),
                  [&](std::size_t a, std::size_t b) { return placed[a] < placed[b]; });
    }
}

std::string_view PhotoFolders::name_at(std::size_t position) const {
    const std::size_t start = position == 0 ? 0 : ends_[position - 1];
    return std::string_view(names_).substr(start, ends_[position] - start);
}

bool PhotoFolders::has(std::size_t f, std::string_view name) const {
    const auto begin = sorted_.begin() + std::ptrdiff_t(folders_[f].first);
    const auto end = begin + std::ptrdiff_t(folders_[f].count);
    const auto found =
        std::lower_bound(begin, end, name, [&](std::size_t at, std::string_view wanted) { return name_at(at) < wanted; });
    return found != end && name_at(*found) == name;
}

Result<BackupTotals> backup_totals(const std::string& root, std::span<const std::string> paths,
                                   BackupListings& listings, std::chrono::system_clock::time_point now) {
    return backup_totals(root, PhotoFolders(paths), listings, now);
}

Result<BackupTotals> backup_totals(const std::string& root, const PhotoFolders& photos, BackupListings& listings,
                                   std::chrono::system_clock::time_point now) {
    BackupTotals totals;
    BackupListings next;
    for (std::size_t f = 0; f < photos.folder_count(); ++f) {
        auto added = add_folder_backups(totals, under_root(root, photos.folder(f)), photos, f, listings, next, now);
        if (!added) return fail(added.error());
    }
    listings = std::move(next);
    return totals;
}

FolderCounts folder_photo_counts(std::span<const std::string> photo_paths) {
    // Counted per containing folder first, then carried up: far fewer folders than photos.
    std::unordered_map<std::string_view, std::uint64_t> direct;
    for (const auto& path : photo_paths) ++direct[parent_of(path)];
    FolderCounts counts;
    counts[""] += 0;
    for (const auto& [folder, count] : direct) {
        counts[""] += count;
        for (std::size_t slash = folder.find('/'); slash != std::string_view::npos; slash = folder.find('/', slash + 1)) {
            counts[std::string(folder.substr(0, slash))] += count;
        }
        if (!folder.empty()) counts[std::string(folder)] += count;
    }
    return counts;
}

Folder folder_tree(std::span<const std::string> folders, const std::string& path, const std::string& name,
                   const FolderCounts& counts) {
    // One pass files each folder under its parent, in folder-list order; the tree is then built
    // from the map instead of searching the whole list for every node.
    ChildMap children;
    for (const auto& folder : folders) {
        if (!folder.empty()) children[parent_of(folder)].push_back(folder);
    }
    return build_node(children, path, name, counts);
}

std::string root_name(const fs::path& root) {
    const std::string& text = root.native();
    // The last component, ignoring empty ones (repeated or trailing "/") and "." ones.
    std::string_view last;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('/', start);
        if (end == std::string::npos) end = text.size();
        std::string_view part(text.data() + start, end - start);
        if (!part.empty() && part != ".") last = part;
        start = end + 1;
    }
    if (last.empty() || last == "..") return lossy_utf8(text);
    return lossy_utf8(last);
}

Result<Folder> list_folders(Libraries& libraries, LibraryId library_id) {
    auto root = libraries.open_root(library_id);
    if (!root) return fail(root.error());
    auto folders = libraries.index().folders(library_id);
    if (!folders) return fail(folders.error());
    auto photos = libraries.index().photo_paths(library_id);
    if (!photos) return fail(photos.error());
    return folder_tree(*folders, "", root_name(*root), folder_photo_counts(*photos));
}

namespace {

PhotoSummary make_summary(const std::string& root, const ThumbnailStore& thumbnails, LibraryId library_id,
                          ListedPhoto row) {
    PhotoSummary photo;
    photo.id = row.id;
    if (std::holds_alternative<ThumbnailNeeded>(row.thumbnail)) {
        photo.thumbnail = ThumbnailPending{};
    } else if (const auto* made = std::get_if<ThumbnailMade>(&row.thumbnail)) {
        std::string path = thumbnails.path(library_id, row.id, made->version).native();
        expect_that(is_valid_utf8(path), "the app data folder path is UTF-8");
        photo.thumbnail = ThumbnailAt{std::move(path)};
    } else {
        photo.thumbnail = ThumbnailFailure{std::move(std::get<ThumbnailFailed>(row.thumbnail).error)};
    }
    photo.name = std::string(last_part(row.path));
    photo.absolute_path = under_root(root, row.path);
    expect_that(is_valid_utf8(photo.absolute_path), "the root and every walked name are UTF-8");
    photo.path = std::move(row.path);
    if (row.date_taken) photo.date_taken_local = row.date_taken->text();
    photo.scan_error = std::move(row.scan_error);
    photo.write_error = std::move(row.write_error);
    return photo;
}

}  // namespace

PhotoSummary summary(const fs::path& root, const ThumbnailStore& thumbnails, LibraryId library_id,
                     const ListedPhoto& row) {
    return make_summary(root.native(), thumbnails, library_id, row);
}

namespace {

// The open library's root, once the filter is known to name a place of it.
Result<fs::path> listed_root(Libraries& libraries, LibraryId library_id, const PhotoFilter& filter) {
    auto root = libraries.open_root(library_id);
    if (!root) return fail(root.error());
    if (const auto* folder = std::get_if<FolderFilter>(&filter); folder && !folder->path.empty()) {
        if (auto refused = refuse_nul(folder->path); !refused) return fail(refused.error());
        auto known = libraries.index().has_folder(library_id, folder->path);
        if (!known) return fail(known.error());
        if (!*known) {
            return fail(AppError::invalid_input("Library " + std::to_string(library_id) + " has no folder " +
                                                tamrel::quoted(folder->path)));
        }
    }
    return root;
}

// The columns' texts, filled row by row: each the inside of a JSON array, but for the paths, which
// are the inside of one JSON string.
struct ColumnTexts {
    std::string ids, paths, dates, thumbnails, scan_errors, write_errors;

    void add(const ListedPhoto& row) {
        const char* comma = ids.empty() ? "" : ",";
        if (!ids.empty()) paths += "\\u0000";
        ids += comma;
        ids += std::to_string(row.id);
        std::string quoted;
        append_json_string(quoted, row.path);
        paths.append(quoted, 1, quoted.size() - 2);
        dates += comma;
        if (row.date_taken) {
            // "YYYY-MM-DDTHH:MM:SS" as the number YYYYMMDDHHMMSS, without the leading zeros JSON refuses.
            std::string digits;
            for (const char c : row.date_taken->text()) {
                if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) digits += c;
            }
            dates += digits.empty() ? "0" : digits;
        } else {
            dates += "null";
        }
        thumbnails += comma;
        if (std::holds_alternative<ThumbnailNeeded>(row.thumbnail)) thumbnails += "null";
        else if (const auto* made = std::get_if<ThumbnailMade>(&row.thumbnail)) thumbnails += std::to_string(made->version);
        else append_json_string(thumbnails, std::get<ThumbnailFailed>(row.thumbnail).error);
        scan_errors += comma;
        append_optional_string(scan_errors, row.scan_error);
        write_errors += comma;
        append_optional_string(write_errors, row.write_error);
    }
};

}  // namespace

Result<std::vector<PhotoSummary>> list_photos(Libraries& libraries, LibraryId library_id, const PhotoFilter& filter) {
    auto root = listed_root(libraries, library_id, filter);
    if (!root) return fail(root.error());
    auto rows = libraries.index().list(library_id, filter);
    if (!rows) return fail(rows.error());
    std::vector<PhotoSummary> photos;
    photos.reserve(rows->size());
    for (auto& row : *rows) photos.push_back(make_summary(root->native(), libraries.thumbnails(), library_id, std::move(row)));
    return photos;
}

Result<std::string> list_photos_json(Libraries& libraries, LibraryId library_id, const PhotoFilter& filter,
                                     PhotoListForm form) {
    auto root = listed_root(libraries, library_id, filter);
    if (!root) return fail(root.error());
    // Rows go into the text as they are read: a whole library as rows, as summaries and as text
    // at once would cost several times the answer.
    if (form == PhotoListForm::Summaries) {
        std::string out = "[";
        auto listed = libraries.index().each_listed(library_id, filter, [&](ListedPhoto&& row) {
            if (out.size() > 1) out += ',';
            append_photo_json(out, make_summary(root->native(), libraries.thumbnails(), library_id, std::move(row)));
        });
        if (!listed) return fail(listed.error());
        out += ']';
        return out;
    }
    ColumnTexts columns;
    auto listed = libraries.index().each_listed(library_id, filter, [&](ListedPhoto&& row) { columns.add(row); });
    if (!listed) return fail(listed.error());
    std::string absolute_prefix = root->native();
    if (absolute_prefix.empty() || absolute_prefix.back() != '/') absolute_prefix += '/';
    const std::string thumbnail_prefix = libraries.thumbnails().folder(library_id).native() + "/";
    expect_that(is_valid_utf8(thumbnail_prefix), "the app data folder path is UTF-8");
    std::string out;
    out.reserve(160 + absolute_prefix.size() + thumbnail_prefix.size() + columns.ids.size() + columns.paths.size() +
                columns.dates.size() + columns.thumbnails.size() + columns.scan_errors.size() + columns.write_errors.size());
    out += "{\"absolutePrefix\":";
    append_json_string(out, absolute_prefix);
    out += ",\"thumbnailPrefix\":";
    append_json_string(out, thumbnail_prefix);
    const std::pair<const char*, std::string*> parts[] = {
        {"ids", &columns.ids},           {"paths", &columns.paths},           {"dates", &columns.dates},
        {"thumbnails", &columns.thumbnails}, {"scanErrors", &columns.scan_errors}, {"writeErrors", &columns.write_errors},
    };
    for (const auto& [name, text] : parts) {
        const bool one_string = text == &columns.paths;
        out += ",\"";
        out += name;
        out += one_string ? "\":\"" : "\":[";
        out += *text;
        out += one_string ? '"' : ']';
        std::string().swap(*text);
    }
    out += '}';
    return out;
}

}  // namespace tamrel
