#include "writing/write_outcome.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

namespace tamrel::writing {

namespace fs = std::filesystem;

namespace {

// A new copy of the photo takes its size and whatever the edit adds to it.
constexpr std::uint64_t kSlack = 1024 * 1024;

// What ExifTool says when it could not make or fill the new copy of a photo; with ENOSPC it says
// nothing more precise, so the file system's free room tells a full disk apart.
constexpr std::string_view kOutputErrors[] = {"Error writing output file", "Error creating file",
                                              "Error creating temporary file"};

bool is_output_error(std::string_view detail) {
    for (std::string_view error : kOutputErrors)
        if (detail.find(error) != std::string_view::npos) return true;
    return false;
}

}  // namespace

Result<FreeSpace> free_space_at(const fs::path& path) {
    struct statvfs facts {};
    if (::statvfs(path.c_str(), &facts) != 0)
        return fail(AppError::from_io("Could not read the free space of", path, errno));
    FreeSpace free;
    free.bytes = static_cast<std::uint64_t>(facts.f_bavail) * facts.f_frsize;
    if (facts.f_files != 0) free.files = facts.f_favail;
    return free;
}

WriteResult disk_full_if_no_room(WriteResult result, std::uint64_t photo_size, const FreeSpace& free) {
    auto* failed = std::get_if<WriteResult::Failed>(&result.outcome);
    if (!failed || failed->lead != Lead::CouldNotWrite || !is_output_error(failed->detail)) return result;
    if (free.bytes < photo_size + kSlack || free.files == 0u) failed->lead = Lead::DiskFull;
    return result;
}

WriteResult disk_full_if_no_room(WriteResult result, const fs::path& photo) {
    const auto* failed = std::get_if<WriteResult::Failed>(&result.outcome);
    if (!failed || failed->lead != Lead::CouldNotWrite) return result;
    struct stat facts {};
    const std::uint64_t size = ::stat(photo.c_str(), &facts) == 0 ? static_cast<std::uint64_t>(facts.st_size) : 0;
    auto free = free_space_at(photo.parent_path());
    if (!free) return result;
    return disk_full_if_no_room(std::move(result), size, *free);
}

namespace {

std::vector<std::string>* warnings_of(WriteResult& result) {
    if (auto* written = std::get_if<WriteResult::Written>(&result.outcome)) return &written->warnings;
    if (auto* unchanged = std::get_if<WriteResult::Unchanged>(&result.outcome)) return &unchanged->warnings;
    return nullptr;
}

}  // namespace

WriteResult with_earlier_warnings(WriteResult earlier, WriteResult result) {
    const auto* before = warnings_of(earlier);
    auto* after = warnings_of(result);
    if (!before || !after) return result;
    std::vector<std::string> warnings;
    for (const auto& line : *before)
        if (std::find(after->begin(), after->end(), line) == after->end()) warnings.push_back(line);
    warnings.insert(warnings.end(), after->begin(), after->end());
    *after = std::move(warnings);
    return result;
}

WriteResult photo_failure(const AppError& error) {
    return WriteResult::failed(lead_of_kind(error.kind).value_or(Lead::CouldNotWrite), error.message);
}

}  // namespace tamrel::writing
