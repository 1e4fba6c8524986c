// Where the shipped ExifTool and the data folder are, and the environment check that runs the
// pinned ExifTool once under the system's Perl.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/app_handle.hpp"
#include "platform/error.hpp"

namespace tamrel {

inline constexpr const char* kPerlPath = "/usr/bin/perl";
inline constexpr const char* kExiftoolResource = "exiftool/exiftool";

Result<std::filesystem::path> exiftool_script(const AppHandle& app);
Result<std::filesystem::path> app_data_dir(const AppHandle& app);

// The version part of the pin compiled into the program; a malformed pin is a fatal error.
std::string pinned_exiftool_version();
// The same rule on any pin text (the compiled one is fixed at build time).
std::string pinned_version_of(std::string_view pin_text);

struct Environment {
    std::string exiftool_version;
    std::string perl_path;
    std::string app_data_dir;
    Json to_json() const;
};

Result<Environment> check_environment(const AppHandle& app);
// The check with another Perl: tests point it at a missing program.
Result<Environment> check_environment_with_perl(const AppHandle& app, const std::filesystem::path& perl);

}  // namespace tamrel
