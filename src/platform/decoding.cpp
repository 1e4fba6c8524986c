/*
 * Turns a JSON value into the wording of a decoder's refusal: unexpected_of names the value's
 * kind, adding the value itself for booleans, numbers and strings, and invalid_type and
 * invalid_value put that name before the expected description.
 */
#include "platform/decoding.hpp"

#include <cstdint>

#include "platform/text.hpp"

namespace tamrel {

std::string unexpected_of(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_float: return "floating point `" + format_float(value.get<double>()) + "`";
        case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
        case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
        // The string is shown as compact JSON text, quotes and escapes included, so x reads as
        // string "x".
        case Json::value_t::string: return "string " + to_json_text(value);
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        // Kinds not listed above, such as binary, read as "value".
        default: return "value";
    }
}

std::string invalid_type(const Json& value, std::string_view expected) {
    return "invalid type: " + unexpected_of(value) + ", expected " + std::string(expected);
}

std::string invalid_value(const Json& value, std::string_view expected) {
    return "invalid value: " + unexpected_of(value) + ", expected " + std::string(expected);
}

}  // namespace tamrel
