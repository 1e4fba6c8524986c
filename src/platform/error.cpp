/*
 * Builds the AppError values that fallible operations return. The factories fill the kind, message
 * and optional path, with from_io turning an error number into both a kind and readable text, and
 * to_json gives an error the form of its kind's name, message, and path or null.
 */
#include "platform/error.hpp"

#include <cerrno>
#include <cstring>

#include "platform/text.hpp"

namespace tamrel {

std::string_view error_kind_name(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::NotFound: return "notFound";
        case ErrorKind::PermissionDenied: return "permissionDenied";
        case ErrorKind::DiskFull: return "diskFull";
        case ErrorKind::Exiftool: return "exiftool";
        case ErrorKind::Io: return "io";
        case ErrorKind::InvalidInput: return "invalidInput";
        case ErrorKind::Internal: return "internal";
    }
    // Reached only when kind holds no enumerator, for instance one cast from an integer; such a
    // value reads as internal.
    return "internal";
}

ErrorKind error_kind_of_errno(int error_number) {
    switch (error_number) {
        case ENOENT: return ErrorKind::NotFound;
        // Both refusals, EACCES and EPERM, share one kind; every number not listed here falls to
        // Io.
        case EACCES:
        case EPERM: return ErrorKind::PermissionDenied;
        case ENOSPC: return ErrorKind::DiskFull;
        default: return ErrorKind::Io;
    }
}

std::string io_error_text(int error_number) {
    char buffer[256];
    // GNU strerror_r answers a pointer that may or may not be the buffer.
    const char* description = strerror_r(error_number, buffer, sizeof buffer);
    // For ENOENT this gives "No such file or directory (os error 2)" under glibc.
    return std::string(description) + " (os error " + std::to_string(error_number) + ")";
}

AppError AppError::internal(std::string_view context, std::string_view detail) {
    std::string message(context);
    message += ": ";
    message += detail;
    return AppError{ErrorKind::Internal, std::move(message), std::nullopt};
}

AppError AppError::internal(std::string_view context, const std::filesystem::path& detail) {
    return internal(context, std::string_view(lossy_path(detail)));
}

AppError AppError::internal(std::string_view context, const Json& detail) {
    return internal(context, std::string_view(to_json_text(detail)));
}

AppError AppError::io(std::string message, const std::filesystem::path& path) {
    return AppError{ErrorKind::Io, std::move(message), lossy_path(path)};
}

AppError AppError::exiftool(std::string message, const std::filesystem::path& path) {
    return AppError{ErrorKind::Exiftool, std::move(message), lossy_path(path)};
}

// Example: context "Could not open", path /a/b and ENOENT give the message `Could not open "/a/b":
// No such file or directory (os error 2)`, kind NotFound and path "/a/b"; the same lossy_path text
// goes into both the message and the path field.
AppError AppError::from_io(std::string_view context, const std::filesystem::path& path, int error_number) {
    std::string text = lossy_path(path);
    std::string message(context);
    message += " \"";
    message += text;
    message += "\": ";
    message += io_error_text(error_number);
    return AppError{error_kind_of_errno(error_number), std::move(message), std::move(text)};
}

AppError AppError::invalid_input(std::string message) {
    return AppError{ErrorKind::InvalidInput, std::move(message), std::nullopt};
}

Json AppError::to_json() const {
    Json value = Json::object();
    value["kind"] = error_kind_name(kind);
    value["message"] = message;
    value["path"] = path ? Json(*path) : Json(nullptr);
    return value;
}

}  // namespace tamrel
