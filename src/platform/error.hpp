// The application error: the one error value of every fallible operation.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace tamrel {

// The order is significant: the writing maps the first five kinds one-to-one onto its leads.
enum class ErrorKind {
    NotFound,
    PermissionDenied,
    DiskFull,
    Exiftool,
    Io,
    InvalidInput,
    Internal,
};

std::string_view error_kind_name(ErrorKind kind);

// Maps a system error number onto the kinds the program tells apart; everything else is io.
ErrorKind error_kind_of_errno(int error_number);

// The system's description of an error number followed by " (os error N)".
std::string io_error_text(int error_number);

struct AppError {
    ErrorKind kind = ErrorKind::Internal;
    std::string message;
    std::optional<std::string> path;

    // context, ": " and the detail's text.
    static AppError internal(std::string_view context, std::string_view detail);
    static AppError internal(std::string_view context, const std::string& detail) {
        return internal(context, std::string_view(detail));
    }
    static AppError internal(std::string_view context, const char* detail) {
        return internal(context, std::string_view(detail));
    }
    static AppError internal(std::string_view context, const std::filesystem::path& detail);
    static AppError internal(std::string_view context, const Json& detail);
    static AppError io(std::string message, const std::filesystem::path& path);
    static AppError exiftool(std::string message, const std::filesystem::path& path);
    // context, a blank, the quoted path, ": " and the error's text; kind from the error number.
    static AppError from_io(std::string_view context, const std::filesystem::path& path, int error_number);
    static AppError invalid_input(std::string message);

    Json to_json() const;

    friend bool operator==(const AppError&, const AppError&) = default;
};

template <typename T>
using Result = std::expected<T, AppError>;

inline std::unexpected<AppError> fail(AppError error) { return std::unexpected(std::move(error)); }

}  // namespace tamrel
