/*
 * Checks a photo file just before it is changed and names its backup copy. resolve lstats the
 * photo, refusing a link or anything not a regular file, then canonicalises the library root and
 * the photo with realpath and requires the photo to lie within the root, component by component.
 * Only then does it build a CheckedPhotoFile on the canonical path.
 */
#include "photo_file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "text.hpp"

namespace tamrel {

namespace fs = std::filesystem;

namespace photo_file {

fs::path backup_path_of(const fs::path& photo) {
    // Appends to the whole native string, so the extension stays in place before the suffix.
    std::string text = photo.native();
    text += "_original";
    return fs::path(std::move(text));
}

bool has_backup(const fs::path& photo) {
    struct stat facts {};
    // Any lstat failure, missing or not, reads as no backup.
    if (::lstat(backup_path_of(photo).c_str(), &facts) != 0) return false;
    return S_ISREG(facts.st_mode);
}

}  // namespace photo_file

namespace {

// realpath(3): every link resolved, no "." or ".." left; answers errno on failure.
std::expected<fs::path, int> canonical_path(const fs::path& path) {
    // With a null buffer realpath mallocs its answer; the unique_ptr hands it to std::free on
    // every return.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::unexpected(errno);
    return fs::path(resolved.get());
}

// Component by component, so that /a/bc does not count as inside /a/b.
bool lies_within(const fs::path& inner, const fs::path& outer) {
    // For /lib and /lib/a.jpg every outer component matches: true; for /lib/a.jpg against /lib/b,
    // mismatch stops early: false.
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
    // lstat saw only the last component; this resolves the folders on the way too.
    auto canonical = canonical_path(photo);
    if (!canonical) return fail(AppError::from_io("Could not open the photo", photo, canonical.error()));

    if (!lies_within(*canonical, *root))
        return fail(AppError::io("\"" + shown + "\" is at \"" + lossy_path(*canonical) + "\" now, outside the library \"" +
                                     lossy_path(*root) + "\"; a folder on its way was replaced after the scan",
                                 photo));
    return CheckedPhotoFile(std::move(*canonical));
}

}  // namespace tamrel
