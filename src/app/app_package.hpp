// What the desktop shell is told about Tamrel before its window opens: identity, the one window,
// the page's content security policy, and the table of embedded interface files.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace tamrel {

inline constexpr std::string_view kProductName = "Tamrel";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kAppId = "app.tamrel";
inline constexpr std::string_view kDescription = "Browse, inspect, and correct the metadata of a personal photo archive";
inline constexpr std::string_view kPackageName = "tamrel";

struct WindowSettings {
    std::string_view label = "main";
    std::string_view title = kProductName;
    std::string_view content = "index.html";
    int width = 1280;
    int height = 800;
    int min_width = 900;
    int min_height = 600;
};
inline constexpr WindowSettings kMainWindow{};

// The page's own origin: the embedded files are served under this scheme and host.
inline constexpr std::string_view kAppScheme = "tamrel";
inline constexpr std::string_view kAppOrigin = "tamrel://localhost";
// In development builds the page comes from the interface's development server instead.
inline constexpr std::string_view kDevServerOrigin = "http://localhost:1420";

// Three directives: script, style and page only from the page's own origin, connections only to
// its own origin (the call channel is a script message handler, not a network connection), images
// from the page's origin and the asset scheme. The development form also admits the development
// server's web socket and inline styles, which its style injection needs.
std::string content_security_policy(bool development);

// One embedded interface file: its key (the URL path under the page's origin) and its bytes
// compressed with Brotli.
struct EmbeddedFile {
    std::string_view key;
    std::span<const std::uint8_t> compressed;
};

const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> table, std::string_view key);
// The file's bytes, or the reason they could not be decompressed.
std::expected<std::string, std::string> decompress(const EmbeddedFile& file);

// The key an URL of the page's origin asks for: its path without query or fragment; "/" stands
// for the page. Nothing for another origin.
std::optional<std::string> embedded_key_of(std::string_view url);

// The MIME type served for a key, by its extension.
std::string_view embedded_mime_type(std::string_view key);

// What the page asks of the folder picker (the parsed text of its call): the dialog's title, or
// the refusal when the options are not an object asking for exactly one folder.
std::expected<std::string, std::string> folder_picker_title(const Json& options);

}  // namespace tamrel
