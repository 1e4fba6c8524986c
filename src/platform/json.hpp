// JSON values keep their keys in document order: stored answers and raw fields rely on it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <vector>

namespace tamrel {

using Json = nlohmann::ordered_json;

// Compact JSON text; invalid UTF-8 in strings becomes U+FFFD instead of throwing.
inline std::string to_json_text(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A JSON array of the items' own forms (their `to_json()`), or of the numbers themselves.
template <typename T>
Json json_array_of(const std::vector<T>& items) {
    Json list = Json::array();
    for (const auto& item : items) {
        if constexpr (std::is_arithmetic_v<T>) list.push_back(item);
        else list.push_back(item.to_json());
    }
    return list;
}

}  // namespace tamrel
