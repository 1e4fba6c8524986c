/*
 * Finds the shipped ExifTool script and the user data folder, checks the format of the version pin
 * compiled into the program, and tests the environment. That test runs the script once under a
 * given Perl and compares the version it reports with the pin. Resource and data folders come from
 * the AppHandle, and the Linux helpers derive them from the executable's link and from
 * XDG_DATA_HOME or HOME.
 */
#include "app/environment.hpp"

#include <unistd.h>

#include <cerrno>

#include "exiftool_pin.hpp"
#include "platform/fatal.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace tamrel {

namespace fs = std::filesystem;

std::expected<fs::path, std::string> linux_resource_dir() {
    std::error_code error;
    // Reads the link behind /proc/self/exe, so the result follows where the executable really
    // lies, for example /opt/x/bin/tamrel gives /opt/x/share/tamrel.
    const fs::path executable = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected("cannot find the executable: " + error.message());
    // <prefix>/bin/tamrel -> <prefix>/share/tamrel; the build folder has the same layout.
    return executable.parent_path().parent_path() / "share" / "tamrel";
}

std::expected<fs::path, std::string> linux_user_data_dir(const char* (*getenv)(const char*)) {
    // A relative or empty XDG_DATA_HOME is passed over in favour of HOME, and with neither usable
    // the result is an error; the lookup function is a parameter, so any source of variables with
    // getenv's signature works.
    if (const char* data_home = getenv("XDG_DATA_HOME"); data_home && data_home[0] == '/') {
        return fs::path(data_home);
    }
    if (const char* home = getenv("HOME"); home && home[0] != '\0') {
        return fs::path(home) / ".local" / "share";
    }
    return std::unexpected(std::string("unknown path"));
}

Result<fs::path> exiftool_script(const AppHandle& app) {
    auto folder = app.resource_dir();
    if (!folder) return fail(AppError::internal("Could not resolve the ExifTool resource path", folder.error()));
    return *folder / kExiftoolResource;
}

Result<fs::path> app_data_dir(const AppHandle& app) {
    auto folder = app.user_data_dir();
    if (!folder) return fail(AppError::internal("Could not resolve the user data folder", folder.error()));
    return *folder / "tamrel";
}

// Accepts one line holding a version, one space and a checksum, then a newline; the version must
// be two non-empty digit runs joined by one dot, and the checksum exactly 64 lowercase hex digits.
// Uppercase hex, a second space, a second dot or a missing final newline all go to fatal with the
// text quoted.
std::string pinned_version_of(std::string_view pin_text) {
    const auto malformed = [&]() -> std::string {
        fatal("exiftool-pin.txt must be one line \"<version> <sha256>\" ending in a newline, got " + quoted(pin_text));
    };
    if (pin_text.empty() || pin_text.back() != '\n') return malformed();
    const std::string_view line = pin_text.substr(0, pin_text.size() - 1);
    const auto blank = line.find(' ');
    if (blank == std::string_view::npos || line.find(' ', blank + 1) != std::string_view::npos) return malformed();
    const std::string_view version = line.substr(0, blank);
    const std::string_view checksum = line.substr(blank + 1);

    const auto dot = version.find('.');
    if (dot == std::string_view::npos || version.find('.', dot + 1) != std::string_view::npos) return malformed();
    const auto all_digits = [](std::string_view part) {
        if (part.empty()) return false;
        for (char c : part)
            if (c < '0' || c > '9') return false;
        return true;
    };
    if (!all_digits(version.substr(0, dot)) || !all_digits(version.substr(dot + 1))) return malformed();

    if (checksum.size() != 64) return malformed();
    for (char c : checksum)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return malformed();
    return std::string(version);
}

std::string pinned_exiftool_version() { return pinned_version_of(kExiftoolPin); }

Json Environment::to_json() const {
    Json value = Json::object();
    value["exiftoolVersion"] = exiftool_version;
    value["perlPath"] = perl_path;
    value["appDataDir"] = app_data_dir;
    return value;
}

Result<Environment> check_environment_with_perl(const AppHandle& app, const fs::path& perl) {
    auto script = exiftool_script(app);
    if (!script) return fail(script.error());
    auto data_dir = app_data_dir(app);
    if (!data_dir) return fail(data_dir.error());

    // An empty configuration: a user's own ExifTool configuration file must not change answers.
    auto run = run_captured(perl.native(), {script->native(), "-config", "", "-ver"});
    // Failing to start Perl at all is an I/O error naming the Perl path; a script that runs but
    // exits unsuccessfully is reported below as an ExifTool error with its trimmed standard error.
    if (!run) return fail(AppError::from_io("Could not run Perl", perl, run.error()));

    const std::string script_text = lossy_path(*script);
    if (!run->status.success()) {
        const std::string error_text = lossy_utf8(run->error);
        return fail(AppError::exiftool("\"" + script_text + "\" -ver failed with " + run->status.describe() + ": " +
                                           std::string(trim_white_space(error_text)),
                                       *script));
    }
    const std::string output = lossy_utf8(run->output);
    // The output is trimmed before the comparison, so the line break after the version does not
    // cause a mismatch.
    const std::string version(trim_white_space(output));
    // The pin is parsed anew on each check, so a malformed pin ends the program here instead of
    // failing the check.
    if (version != pinned_exiftool_version()) {
        return fail(AppError::exiftool("ExifTool at \"" + script_text + "\" reports version \"" + version +
                                           "\", expected the pinned version \"" + pinned_exiftool_version() + "\"",
                                       *script));
    }
    return Environment{version, perl.native(), lossy_path(*data_dir)};
}

Result<Environment> check_environment(const AppHandle& app) { return check_environment_with_perl(app, kPerlPath); }

}  // namespace tamrel
