// JSON values keep their keys in document order: stored answers and raw fields rely on it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace tamrel {

using Json = nlohmann::ordered_json;

// Compact JSON text; invalid UTF-8 in strings becomes U+FFFD instead of throwing.
inline std::string to_json_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tamrel
