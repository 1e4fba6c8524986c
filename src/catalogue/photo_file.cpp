/*
 * Finds a photo file right before it is changed and holds its folder open. The library folder is
 * opened once. The photo's folder is opened from it by a walk that follows no link, and the
 * photo's entry is checked by name inside that held folder. When the walk meets a link, the real
 * paths of the library folder and of the link's target are compared component by component. If the
 * target lies inside the library, the photo is reached again by the target's link-free path below
 * the library. The backup helpers and the rewriting of held-folder paths in ExifTool's text work
 * on the same paths.
 */
#include "catalogue/photo_file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "catalogue/library.hpp"
#include "platform/below_root.hpp"
#include "platform/text.hpp"

namespace tamrel {

namespace fs = std::filesystem;

namespace photo_file {

// The suffix is appended to the native text rather than set as an extension, so "IMG_1.jpg" keeps
// its ".jpg" in front of it.
fs::path backup_path_of(const fs::path& photo) {
    std::string text = photo.native();
    text += kBackupSuffix;
    return fs::path(std::move(text));
}

bool has_backup(const fs::path& photo) {
    struct stat facts {};
    // This uses lstat, not stat, so a link at the backup path is judged by itself and S_ISREG is
    // false for it. Any lstat failure, including a missing file, also answers false.
    if (::lstat(backup_path_of(photo).c_str(), &facts) != 0) return false;
    return S_ISREG(facts.st_mode);
}

}  // namespace photo_file

namespace {

// realpath(3): every link resolved, no "." or ".." left; answers errno on failure.
std::expected<fs::path, int> canonical_path(const fs::path& path) {
    // realpath with a null buffer allocates its answer, and the unique_ptr hands that answer to
    // free. errno is read right after a null answer, before any other call can change it.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::unexpected(errno);
    return fs::path(resolved.get());
}

// Component by component, so that /a/bc does not count as inside /a/b.
bool lies_within(const fs::path& inner, const fs::path& outer) {
    // The answer is true when every component of outer matched, so inner equals outer or lies
    // below it. For example, /a/b against /a/bc stops at "b" versus "bc" and answers false.
    auto [outer_end, inner_at] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return outer_end == outer.end();
}

// Where the open library folder is now.
std::expected<fs::path, int> library_place(const LibraryFolder& library) {
    // The /proc link of the held descriptor resolves to the folder's current place, even after a
    // rename or move.
    return canonical_path("/proc/self/fd/" + std::to_string(library.fd()));
}

AppError outside(const std::string& shown, const fs::path& photo, const fs::path& canonical, const fs::path& root) {
    return AppError::io("\"" + shown + "\" is at \"" + lossy_path(canonical) + "\" now, outside the library \"" +
                            lossy_path(root) + "\"; a folder on its way was replaced after the scan",
                        photo);
}

AppError not_a_file(const fs::path& photo) {
    return AppError::io("\"" + lossy_path(photo) +
                            "\" is not a regular file now; Tamrel only changes the photo files it found",
                        photo);
}

}  // namespace

Result<CheckedPhotoFile> CheckedPhotoFile::checked_in(const LibraryFolder& library, const fs::path& folder_below,
                                                      std::string name, fs::path shown_path) {
    const std::string shown = lossy_path(shown_path);
    fs::path below = folder_below;
    auto folder = below_root::open_folder(library.fd(), below);
    if (!folder && (folder.error() == ENOTDIR || folder.error() == ELOOP)) {
        // A link on the way, put there after the scan (which follows none). One that still leads
        // into the library passes: the photo is then reached by where it leads, again from the
        // open library folder and without links.
        auto root = library_place(library);
        if (!root) return fail(AppError::from_io("Could not open the library folder", library.path(), root.error()));
        // Unlike the walk, this resolution follows links. It takes folder_below from the held
        // library folder to wherever it really leads now.
        auto target = canonical_path(fs::path("/proc/self/fd/" + std::to_string(library.fd())) / folder_below);
        if (!target) return fail(AppError::from_io("Could not open the photo", shown_path, target.error()));
        if (!lies_within(*target, *root)) return fail(outside(shown, shown_path, *target / name, *root));
        // The walk is retried with the target's link-free path below the library. A second ENOTDIR
        // or ELOOP means the folders changed between the two looks.
        below = target->lexically_relative(*root);
        folder = below_root::open_folder(library.fd(), below);
        if (!folder && (folder.error() == ENOTDIR || folder.error() == ELOOP)) {
            return fail(AppError::io(
                "\"" + shown + "\" changed while it was checked; a folder on its way was replaced", shown_path));
        }
    }
    if (!folder) return fail(AppError::from_io("Could not open the photo", shown_path, folder.error()));
    auto facts = below_root::entry_facts(folder->get(), name);
    if (!facts) return fail(AppError::from_io("Could not open the photo", shown_path, facts.error()));
    // The entry is judged by itself, not by what a link would lead to. A link in the name's place
    // is therefore refused before the regular-file check.
    if (S_ISLNK(facts->st_mode))
        return fail(AppError::io("\"" + shown + "\" is a symlink now; Tamrel only changes the photo files it found",
                                 shown_path));
    if (!S_ISREG(facts->st_mode)) return fail(not_a_file(shown_path));
    return CheckedPhotoFile(std::move(shown_path), std::move(*folder), std::move(name), library.path(), std::move(below));
}

Result<LibraryFolder> LibraryFolder::open(const fs::path& root) {
    auto fd = below_root::open_root(root);
    if (!fd) return fail(AppError::from_io("Could not open the library folder", root, fd.error()));
    return LibraryFolder(root, std::move(*fd));
}

Result<CheckedPhotoFile> CheckedPhotoFile::resolve(const LibraryFolder& library, std::string_view relative) {
    const fs::path shown(under_root(library.path().native(), relative));
    // The text is split at the last slash. "a/b/c.jpg" gives folder "a/b" and name "c.jpg".
    // "c.jpg" gives an empty folder, which is the library folder itself. "a/" gives an empty name,
    // which is refused as not a file.
    const auto slash = relative.rfind('/');
    const std::string name(slash == std::string_view::npos ? relative : relative.substr(slash + 1));
    const fs::path folder(std::string(slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash)));
    if (name.empty() || name == "." || name == "..") return fail(not_a_file(shown));
    return checked_in(library, folder, name, shown);
}

Result<CheckedPhotoFile> CheckedPhotoFile::resolve(const fs::path& library_root, const fs::path& photo) {
    auto library = LibraryFolder::open(library_root);
    if (!library) return fail(std::move(library.error()));
    const fs::path shown = photo.lexically_normal();
    // The lexical comparison comes first: /lib/x/../a.jpg under /lib gives "a.jpg" without
    // touching the disk. An empty answer, or one starting with "..", sends the photo to the
    // real-path check. The answer is empty when the photo is the root or the two paths cannot be
    // related.
    fs::path below = shown.lexically_relative(library_root.lexically_normal());
    if (below.empty() || *below.begin() == "..") {
        // Not below the library by its text: only where it leads can tell.
        auto root = library_place(*library);
        if (!root) return fail(AppError::from_io("Could not open the library folder", library_root, root.error()));
        auto canonical = canonical_path(photo);
        if (!canonical) return fail(AppError::from_io("Could not open the photo", photo, canonical.error()));
        if (!lies_within(*canonical, *root)) return fail(outside(lossy_path(photo), photo, *canonical, *root));
        // Here realpath is applied to the photo itself, so every link on its path, its own name
        // included, is already resolved when below is taken.
        below = canonical->lexically_relative(*root);
    }
    const std::string name = below.filename().native();
    if (name.empty() || name == "." || name == "..") return fail(not_a_file(photo));
    return checked_in(*library, below.parent_path(), name, shown);
}

std::string CheckedPhotoFile::access_folder() const { return below_root::descriptor_path(folder_.get()); }

std::string CheckedPhotoFile::shown(std::string text) const {
    // Only the folder followed by a separator, or the whole text: "/proc/1/fd/7" must not touch
    // "/proc/1/fd/71".
    const std::string access = access_folder();
    const std::string real = path_.parent_path().native();
    if (text == access) return real;
    const std::string from = access + "/";
    const std::string to = real == "/" ? real : real + "/";
    // Each search restarts just past the inserted text, so a replacement is never matched again.
    // With access "/proc/12/fd/7" and path "/lib/a/IMG.jpg", the text "/proc/12/fd/7/IMG.jpg: ok"
    // becomes "/lib/a/IMG.jpg: ok".
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

}  // namespace tamrel
