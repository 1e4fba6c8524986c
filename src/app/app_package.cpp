/*
 * Serves the embedded interface to the window and checks what the page asks of the folder picker.
 * The functions share no state. A page URL becomes a key with embedded_key_of, that key finds its
 * entry with find_embedded, decompress expands the entry's Brotli bytes, and embedded_mime_type
 * labels them. The content security policy is chosen by the build's mode, and folder_picker_title
 * checks the picker's options.
 */
#include "app/app_package.hpp"

#include <brotli/decode.h>

#include <memory>

#include "platform/json_reader.hpp"

namespace tamrel {

std::string content_security_policy(bool development) {
    if (development) {
        return "default-src 'self'; connect-src 'self' ws://localhost:1420; img-src 'self' asset:; "
               "style-src 'self' 'unsafe-inline'";
    }
    return "default-src 'self'; connect-src 'self'; img-src 'self' asset:";
}

// Linear search in table order: with duplicate keys the first entry wins, and an unknown key
// answers nullptr.
const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> table, std::string_view key) {
    for (const auto& file : table) {
        if (file.key == key) return &file;
    }
    return nullptr;
}

std::expected<std::string, std::string> decompress(const EmbeddedFile& file) {
    // The decoder is owned by a unique_ptr with its destroy function, so every return below frees
    // it.
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state) return std::unexpected(std::string("out of memory"));

    std::string out;
    std::size_t available_in = file.compressed.size();
    const std::uint8_t* next_in = file.compressed.data();
    // Each call fills at most this 64 KiB buffer, and the loop calls again while the decoder
    // reports that it needs more output.
    std::uint8_t chunk[64 * 1024];
    for (;;) {
        std::size_t available_out = sizeof chunk;
        std::uint8_t* next_out = chunk;
        // All compressed bytes are handed over at once, so a request for more input can only mean
        // the stream ended early.
        const auto result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out,
                                                          &next_out, nullptr);
        // Appended before the result is looked at, so bytes produced by the final, successful call
        // are kept.
        out.append(reinterpret_cast<const char*>(chunk), sizeof chunk - available_out);
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // A stream that ends while input is left over is refused rather than served with
                // its tail ignored.
                if (available_in != 0) return std::unexpected("data after the end of the Brotli stream");
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: continue;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT: return std::unexpected("the Brotli stream is truncated");
            case BROTLI_DECODER_RESULT_ERROR:
            default:
                return std::unexpected(std::string("broken Brotli stream: ") +
                                       BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
        }
    }
}

std::optional<std::string> embedded_key_of(std::string_view url) {
    if (!url.starts_with(kAppOrigin)) return std::nullopt;
    std::string_view path = url.substr(kAppOrigin.size());
    path = path.substr(0, path.find_first_of("?#"));
    if (path.empty() || path == "/") return std::string("/index.html");
    if (path.front() != '/') return std::nullopt;  // "tamrel://localhostX/..." is another host
    return std::string(path);
}

std::string_view embedded_mime_type(std::string_view key) {
    const auto dot = key.rfind('.');
    // The text after the last dot, compared case-sensitively: "/a.PNG" and a key with no dot both
    // get the octet-stream default.
    const std::string_view extension = dot == std::string_view::npos ? std::string_view() : key.substr(dot);
    if (extension == ".html") return "text/html; charset=utf-8";
    if (extension == ".js" || extension == ".mjs") return "text/javascript; charset=utf-8";
    if (extension == ".css") return "text/css; charset=utf-8";
    if (extension == ".json") return "application/json";
    if (extension == ".png") return "image/png";
    if (extension == ".svg") return "image/svg+xml";
    if (extension == ".woff2") return "font/woff2";
    if (extension == ".ico") return "image/x-icon";
    return "application/octet-stream";
}

std::expected<std::string, std::string> folder_picker_title(const Json& options) {
    // An object for which first_repeated_key answers something is refused like a non-object.
    if (!options.is_object() || first_repeated_key(options))
        return std::unexpected(std::string("The folder picker's options could not be read"));
    // Only a real `true` counts; the page's value is compared, never converted (a conversion of
    // another type would throw on the window's event loop).
    const auto is_true = [&](const char* key) {
        const auto found = options.find(key);
        return found != options.end() && *found == true;
    };
    // A missing "multiple" passes, and so does "multiple": "yes", since only the boolean true
    // counts.
    if (!is_true("directory") || is_true("multiple"))
        return std::unexpected(std::string("The folder picker chooses exactly one folder"));
    const auto title = options.find("title");
    // A missing or non-string title falls back to "Open folder" rather than being refused.
    if (title != options.end() && title->is_string()) return title->get<std::string>();
    return std::string("Open folder");
}

}  // namespace tamrel
