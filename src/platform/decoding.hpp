// The words in which argument decoders say what they got and what they expected, shared by the
// command table and the decoders of structured arguments so every refusal reads the same.
#pragma once

#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace tamrel {

// Names a JSON value the way the refusal reasons do: "null", "boolean `true`", "integer `3`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string unexpected_of(const Json& value);

// "invalid type: <what was found>, expected <expected>"
std::string invalid_type(const Json& value, std::string_view expected);

// "invalid value: <what was found>, expected <expected>"
std::string invalid_value(const Json& value, std::string_view expected);

}  // namespace tamrel
