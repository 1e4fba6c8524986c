#include "catalogue/photo_file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/below_root.hpp"
#include "platform/text.hpp"

namespace tamrel {

namespace fs = std::filesystem;

namespace photo_file {

fs::path backup_path_of(const fs::path& photo) {
    std::string text = photo.native();
    text += kBackupSuffix;
    return fs::path(std::move(text));
}

bool has_backup(const fs::path& photo) {
    struct stat facts {};
    if (::lstat(backup_path_of(photo).c_str(), &facts) != 0) return false;
    return S_ISREG(facts.st_mode);
}

}  // namespace photo_file

namespace {

// realpath(3): every link resolved, no "." or ".." left; answers errno on failure.
std::expected<fs::path, int> canonical_path(const fs::path& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::unexpected(errno);
    return fs::path(resolved.get());
}

// Component by component, so that /a/bc does not count as inside /a/b.
bool lies_within(const fs::path& inner, const fs::path& outer) {
    auto [outer_end, inner_at] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return outer_end == outer.end();
}

}  // namespace

Result<CheckedPhotoFile> CheckedPhotoFile::resolve(const fs::path& library_root, const fs::path& photo) {
    struct stat facts {};
    if (::lstat(photo.c_str(), &facts) != 0) return fail(AppError::from_io("Could not open the photo", photo, errno));
    const std::string shown = lossy_path(photo);
    if (S_ISLNK(facts.st_mode))
        return fail(AppError::io("\"" + shown + "\" is a symlink now; Tamrel only changes the photo files it found", photo));
    if (!S_ISREG(facts.st_mode))
        return fail(AppError::io("\"" + shown + "\" is not a regular file now; Tamrel only changes the photo files it found",
                                 photo));

    auto root = canonical_path(library_root);
    if (!root) return fail(AppError::from_io("Could not open the library folder", library_root, root.error()));
    auto canonical = canonical_path(photo);
    if (!canonical) return fail(AppError::from_io("Could not open the photo", photo, canonical.error()));

    if (!lies_within(*canonical, *root))
        return fail(AppError::io("\"" + shown + "\" is at \"" + lossy_path(*canonical) + "\" now, outside the library \"" +
                                     lossy_path(*root) + "\"; a folder on its way was replaced after the scan",
                                 photo));

    // The checks above name paths, which may change meaning at any moment. What is held from here
    // on is a folder walked from "/" through the canonical path, none of whose components may be a
    // link: a swap since the checks fails here instead of leading elsewhere.
    const auto replaced = [&] {
        return AppError::io("\"" + shown + "\" changed while it was checked; a folder on its way was replaced", photo);
    };
    auto top = below_root::open_root("/");
    if (!top) return fail(AppError::from_io("Could not open the library folder", library_root, top.error()));
    auto folder = below_root::open_folder(top->get(), canonical->parent_path().relative_path());
    if (!folder) {
        if (folder.error() == ELOOP || folder.error() == ENOTDIR) return fail(replaced());
        return fail(AppError::from_io("Could not open the photo", photo, folder.error()));
    }
    std::string name = canonical->filename().native();
    auto held = below_root::entry_facts(folder->get(), name);
    if (!held) return fail(AppError::from_io("Could not open the photo", photo, held.error()));
    if (!S_ISREG(held->st_mode)) return fail(replaced());
    return CheckedPhotoFile(std::move(*canonical), std::move(*folder), std::move(name));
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
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

}  // namespace tamrel
