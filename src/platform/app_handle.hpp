// What the core needs of the desktop shell: where its resources and the user's data live, the
// asset allow-list, and sending events to the window. The shell implements it; tests replace it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/json.hpp"

namespace tamrel {

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // The application's resource folder, or the shell's reason why it cannot be named.
    virtual std::expected<std::filesystem::path, std::string> resource_dir() const = 0;
    // The user's folder for application data (the program appends "tamrel"), or the reason.
    virtual std::expected<std::filesystem::path, std::string> user_data_dir() const = 0;

    // Admits a folder, with everything below it, to the asset allow-list.
    virtual std::expected<void, std::string> allow_folder(const std::filesystem::path& folder) = 0;
    // Whether a path lies inside an admitted folder, or the system's error when the path could not
    // be resolved to tell (a name too long, a loop of links, a folder that cannot be searched).
    virtual std::expected<bool, std::error_code> check_allowed(const std::filesystem::path& path) const = 0;

    // Broadcasts an event to the window; answers false when it could not be handed over.
    virtual bool emit(std::string_view event, const Json& payload) = 0;
};

// The platform facts as this program finds them on Linux: the resource folder "share/tamrel"
// beside the executable's "bin" folder (found through /proc/self/exe), and the XDG data home.
std::expected<std::filesystem::path, std::string> linux_resource_dir();
// `$XDG_DATA_HOME` when it is an absolute path, otherwise `$HOME/.local/share`; with neither,
// "unknown path". `getenv` is a parameter so that tests can supply an environment.
std::expected<std::filesystem::path, std::string> linux_user_data_dir(const char* (*getenv)(const char*));

}  // namespace tamrel
