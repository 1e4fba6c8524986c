// Strict readers of numbers in ExifTool's texts: nothing is trimmed, and the reason of a refusal
// is worded for messages.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tamrel {

// An optional "+" and one or more ASCII digits, at most `max`. Reasons: "cannot parse integer
// from empty string", "invalid digit found in string", "number too large to fit in target type".
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max);

// An optional sign and one or more ASCII digits, within 32 bits; besides the reasons above,
// "number too small to fit in target type".
std::expected<std::int32_t, std::string> parse_i32(std::string_view text);

// An optional sign, digits with an optional fraction (or a fraction alone) and an optional
// exponent, no white space, and a finite value. Independent of the C locale.
std::optional<double> parse_decimal(std::string_view text);

}  // namespace tamrel
