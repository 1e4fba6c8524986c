// The two URL schemes: the page's own origin, served from the embedded files with the content
// security policy, and "asset", which serves files from the allow-list.
#include <libsoup/soup.h>

#include "platform/fatal.hpp"
#include "shell/shell.hpp"
#include "platform/text.hpp"

namespace tamrel::shell {

namespace {

// Hands `bytes` to WebKit without copying them again.
GInputStream* stream_of(std::string bytes) {
    auto* owned = new std::string(std::move(bytes));
    GBytes* data = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    g_bytes_unref(data);
    return stream;
}

void finish(WebKitURISchemeRequest* request, std::string bytes, std::string_view mime_type,
            const std::string* content_security_policy) {
    const auto size = static_cast<gint64>(bytes.size());
    GInputStream* stream = stream_of(std::move(bytes));
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, std::string(mime_type).c_str());
    if (content_security_policy) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy", content_security_policy->c_str());
        // Headers given this way replace the response's own, the content type included.
        soup_message_headers_set_content_type(headers, std::string(mime_type).c_str(), nullptr);
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

void finish_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const std::string& message) {
    GError* error = g_error_new_literal(G_IO_ERROR, code, message.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

GIOErrorEnum io_error_code(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::NotFound: return G_IO_ERROR_NOT_FOUND;
        case ErrorKind::PermissionDenied: return G_IO_ERROR_PERMISSION_DENIED;
        default: return G_IO_ERROR_FAILED;
    }
}

}  // namespace

void Shell::register_schemes(WebKitWebContext* web_context) {
    webkit_web_context_register_uri_scheme(
        web_context, std::string(kAppScheme).c_str(),
        [](WebKitURISchemeRequest* request, gpointer data) { static_cast<Shell*>(data)->serve_page_file(request); },
        this, nullptr);
    webkit_web_context_register_uri_scheme(
        web_context, "asset",
        [](WebKitURISchemeRequest* request, gpointer data) { static_cast<Shell*>(data)->serve_asset(request); }, this,
        nullptr);
    // Both count as secure origins (the page needs a secure context, and its images must not be
    // mixed content) and answer module and CORS-mode requests such as style sheet masks.
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    for (const char* scheme : {"tamrel", "asset"}) {
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    }
}

void Shell::serve_page_file(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const auto key = embedded_key_of(uri ? uri : "");
    const EmbeddedFile* file = key ? find_embedded(context_.files, *key) : nullptr;
    if (!file) return finish_error(request, G_IO_ERROR_NOT_FOUND, "Not found: " + std::string(uri ? uri : ""));
    auto bytes = decompress(*file);
    if (!bytes) return finish_error(request, G_IO_ERROR_FAILED, "Could not unpack " + *key + ": " + bytes.error());
    finish(request, *std::move(bytes), embedded_mime_type(*key), &context_.content_security_policy);
}

void Shell::serve_asset(WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    auto path = asset_path_from_url(uri ? uri : "");
    if (!path) return finish_error(request, G_IO_ERROR_INVALID_ARGUMENT, "Not an asset URL");
    g_object_ref(request);
    file_pool_.submit([this, request, path = *std::move(path)] {
        Result<AssetFile> loaded = fail(AppError{});
        try {
            loaded = load_asset(scope_, path);
        } catch (...) {
            // The request is still answered, or the page's image would wait for ever.
            const std::string message = describe_exception(std::current_exception());
            report_fatal(message);
            loaded = fail(AppError::internal("Could not show " + quoted_path(path), message));
        }
        post_to_main([request, loaded = std::move(loaded)]() mutable {
            if (loaded) {
                finish(request, std::move(loaded->bytes), loaded->mime_type, nullptr);
            } else {
                finish_error(request, io_error_code(loaded.error().kind), loaded.error().message);
            }
            g_object_unref(request);
        });
    });
}

}  // namespace tamrel::shell
