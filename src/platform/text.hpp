// Text helpers shared by every module: lossy UTF-8, quoting with escapes, numbers in messages,
// Unicode white space and the time stamp in the names of files moved aside.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tamrel {

// Replaces each maximal invalid UTF-8 subpart with U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// A path as text for messages and JSON: its bytes converted lossily.
std::string lossy_path(const std::filesystem::path& path);
bool is_valid_utf8(std::string_view bytes);

// Between double quotes; `"` and `\` escaped; \0 \t \r \n; other control characters as \u{hex}.
// Bytes that are not UTF-8 are written as \xHH (upper-case), as a path's bytes are.
std::string quoted(std::string_view text);
std::string quoted_path(const std::filesystem::path& path);
// "[", the items quoted with escapes and separated by ", ", then "]".
std::string quoted_list(std::span<const std::string> items);

// Shortest decimal form that reads back as the same number, never with an exponent and without a
// trailing ".0"; independent of the C locale (GTK sets it from the environment).
std::string format_float(double value);

// Now as a file-name stamp in UTC: 20261212T184500Z.
std::string utc_stamp_now();

// Unicode White_Space (U+0085 and U+00A0 count, U+FEFF does not).
bool is_white_space(char32_t code_point);
std::string_view trim_white_space(std::string_view text);
bool is_blank(std::string_view text);

// Decodes one UTF-8 code point at `offset`; answers its length, or 0 for an invalid sequence.
std::size_t decode_utf8(std::string_view bytes, std::size_t offset, char32_t& code_point);

}  // namespace tamrel
