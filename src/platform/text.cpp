/*
 * Validates, decodes, repairs and quotes UTF-8 text, formats doubles without an exponent, trims
 * Unicode white space and writes a UTC time stamp. Each text routine walks its input with
 * `step_utf8`, which takes one sequence at a time by the maximal subpart rule. So validation,
 * replacement, escaping and trimming all agree on where a bad sequence ends and the next one
 * begins.
 */
#include "platform/text.hpp"

#include <array>
#include <chrono>
#include <ctime>
#include <charconv>
#include <cmath>

namespace tamrel {

namespace {

// Length of the longest prefix of `bytes[offset..]` that starts a valid sequence (the "maximal
// subpart"), and whether the whole sequence is complete and valid.
struct Utf8Step {
    // At least 1 even on failure, so every caller always advances.
    std::size_t length;  // bytes consumed
    bool valid;
    char32_t code_point;
};

// Requires offset < size. Lone continuation bytes, C0, C1 and F5..FF fail with length 1. The
// second byte's range is narrowed to refuse overlong forms (E0, F0), surrogates (ED) and values
// above U+10FFFF (F4). Example: E2 82 AC gives 2, then 0x82, then 0x20AC, length 3.
Utf8Step step_utf8(std::string_view bytes, std::size_t offset) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[offset + i]); };
    const std::size_t available = bytes.size() - offset;
    const unsigned char lead = byte(0);
    if (lead < 0x80) return {1, true, lead};
    std::size_t need;
    char32_t value;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return {1, false, 0};
    }
    for (std::size_t i = 1; i <= need; ++i) {
        // Input ran out: the lead and the accepted continuations are consumed, e.g. E2 82 at the
        // end answers length 2, invalid.
        if (i >= available) return {i, false, 0};
        const unsigned char next = byte(i);
        const unsigned char lo = i == 1 ? low : 0x80;
        const unsigned char hi = i == 1 ? high : 0xBF;
        // The out-of-range byte is not consumed, so it starts the next step.
        if (next < lo || next > hi) return {i, false, 0};
        value = (value << 6) | (next & 0x3F);
    }
    return {need + 1, true, value};
}

constexpr char kHexUpper[] = "0123456789ABCDEF";

// Leading zero digits are skipped, but the loop stops at shift 0, so at least one digit is
// written: 0x7F gives "7f" and 0 gives "0".
void append_hex_lower(std::string& out, std::uint32_t value) {
    static constexpr char kHexLower[] = "0123456789abcdef";
    int shift = 28;
    while (shift > 0 && ((value >> shift) & 0xF) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) out.push_back(kHexLower[(value >> shift) & 0xF]);
}

}  // namespace

// Answers 0 for an invalid sequence and leaves `code_point` unchanged.
std::size_t decode_utf8(std::string_view bytes, std::size_t offset, char32_t& code_point) {
    const Utf8Step step = step_utf8(bytes, offset);
    if (!step.valid) return 0;
    code_point = step.code_point;
    return step.length;
}

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Step step = step_utf8(bytes, i);
        if (!step.valid) return false;
        i += step.length;
    }
    return true;
}

// One U+FFFD per maximal subpart: E2 82 41 becomes U+FFFD followed by "A".
std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        const Utf8Step step = step_utf8(bytes, i);
        if (step.valid) {
            out.append(bytes.substr(i, step.length));
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += step.length;
    }
    return out;
}

std::string lossy_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const Utf8Step step = step_utf8(text, i);
        if (!step.valid) {
            for (std::size_t k = 0; k < step.length; ++k) {
                const auto b = static_cast<unsigned char>(text[i + k]);
                out += "\\x";
                out += kHexUpper[b >> 4];
                out += kHexUpper[b & 0xF];
            }
            i += step.length;
            continue;
        }
        const char32_t cp = step.code_point;
        switch (cp) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\0': out += "\\0"; break;
            case U'\t': out += "\\t"; break;
            case U'\r': out += "\\r"; break;
            case U'\n': out += "\\n"; break;
            default:
                if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
                    out += "\\u{";
                    append_hex_lower(out, static_cast<std::uint32_t>(cp));
                    out += "}";
                } else {
                    out.append(text.substr(i, step.length));
                }
        }
        i += step.length;
    }
    out += "\"";
    return out;
}

std::string quoted_path(const std::filesystem::path& path) { return tamrel::quoted(path.native()); }

// Items are joined with ", " between brackets; an empty span gives "[]".
std::string quoted_list(std::span<const std::string> items) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ", ";
        first = false;
        out += tamrel::quoted(item);
    }
    out += "]";
    return out;
}

std::string format_float(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // The shortest digits that read back exactly come from the scientific form; they are then laid
    // out without an exponent, padding with zeros (1e23 is "100000000000000000000000", not the
    // exact binary value's digits).
    std::array<char, 64> buffer;
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::scientific);
    (void)ec;
    const std::string_view text(buffer.data(), static_cast<std::size_t>(end - buffer.data()));
    const std::size_t e = text.find('e');
    std::string_view mantissa = text.substr(0, e);
    int exponent = 0;
    // from_chars accepts no leading '+', so it is skipped.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);

    std::string out;
    if (mantissa.front() == '-') {
        out += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits += c;
    // value = 0.d1d2d3... * 10^(exponent + 1)
    const int point = exponent + 1;
    // Example 0.00123: "1.23e-03" gives digits "123" and point -2, hence "0." + "00" + "123". 12.5
    // gives point 2 and "12.5"; 1e23 gives point 24, so "1" and 23 zeros.
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        out += digits;
        out.append(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        out += digits.substr(0, static_cast<std::size_t>(point));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(point));
    }
    return out;
}

// U+200B lies outside the 0x2000..0x200A range, so it does not count as white space.
bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// An invalid sequence ends the trimming on the side where it is met.
std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    std::size_t end = text.size();
    // From the front: skip white space code points.
    while (begin < end) {
        const Utf8Step step = step_utf8(text, begin);
        if (!step.valid || !is_white_space(step.code_point)) break;
        begin += step.length;
    }
    // From the back: find the start of the last code point and test it.
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        const Utf8Step step = step_utf8(text, start);
        if (!step.valid || start + step.length != end || !is_white_space(step.code_point)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

// Empty text and text of white space only both count as blank.
bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// Basic ISO 8601 in UTC: year, month and day, "T", hour, minute and second, then "Z". The buffer
// leaves ample room, since strftime answers 0 when the text does not fit.
std::string utc_stamp_now() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts{};
    ::gmtime_r(&now, &parts);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
    return std::string(text, length);
}

}  // namespace tamrel
