/*
 * Reads integers and decimals from text with nothing trimmed, and refuses with the reason strings
 * that the header lists. parse_unsigned and parse_i32 add up digits by hand in 64 bits, so an
 * overflow is caught before it can wrap. Both keep scanning after an overflow, so a bad character
 * further on still reports an invalid digit. parse_decimal checks the grammar itself and tracks
 * where the first nonzero digit stands relative to the point. It then hands the text after any
 * sign to std::from_chars and uses that position to tell an underflow from an overflow.
 */
#include "platform/number_text.hpp"

#include <charconv>
#include <cmath>
#include <optional>

namespace tamrel {

namespace {

// These are returned word for word as the refusal reasons named in the header, so their wording is
// part of what callers see.
constexpr const char* kEmpty = "cannot parse integer from empty string";
constexpr const char* kInvalidDigit = "invalid digit found in string";
constexpr const char* kTooLarge = "number too large to fit in target type";
constexpr const char* kTooSmall = "number too small to fit in target type";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max) {
    if (text.empty()) return std::unexpected(kEmpty);
    std::string_view digits = text;
    // Only "+" is accepted here: a "-" reaches the loop and is refused as an invalid digit, so
    // "-0" fails.
    if (digits.front() == '+') digits.remove_prefix(1);
    // A lone "+" is an invalid digit, not an empty string: the empty reason is kept for
    // zero-length input.
    if (digits.empty()) return std::unexpected(kInvalidDigit);
    std::uint64_t value = 0;
    bool overflow = false;
    for (char c : digits) {
        if (!is_digit(c)) return std::unexpected(kInvalidDigit);
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checks before multiplying, because value*10+digit exceeds max exactly when value >
        // (max-digit)/10 under integer division. With max 255 and value 25: digit 6 gives 249/10 =
        // 24 and 25 > 24, so 256 is refused; digit 5 gives 25, not greater, so 255 passes.
        if (overflow || value > (max - digit) / 10) {
            overflow = true;  // keep scanning: an invalid digit later wins over the size
            continue;
        }
        value = value * 10 + digit;
    }
    if (overflow) return std::unexpected(kTooLarge);
    return value;
}

std::expected<std::int32_t, std::string> parse_i32(std::string_view text) {
    if (text.empty()) return std::unexpected(kEmpty);
    bool negative = false;
    std::string_view digits = text;
    if (digits.front() == '+' || digits.front() == '-') {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::unexpected(kInvalidDigit);
    // A negative value may reach 2147483648 because INT32_MIN has one more unit of magnitude than
    // INT32_MAX.
    const std::uint64_t limit = negative ? 2147483648ULL : 2147483647ULL;
    std::uint64_t value = 0;
    bool overflow = false;
    for (char c : digits) {
        if (!is_digit(c)) return std::unexpected(kInvalidDigit);
        if (overflow) continue;
        // The 64-bit accumulator cannot wrap: once value passes the limit (below 2^32), the loop
        // stops adding.
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > limit) overflow = true;
    }
    if (overflow) return std::unexpected(negative ? kTooSmall : kTooLarge);
    // Negating in 64 bits lets 2147483648 become INT32_MIN without overflowing a 32-bit negation.
    return negative ? static_cast<std::int32_t>(-static_cast<std::int64_t>(value)) : static_cast<std::int32_t>(value);
}

std::optional<double> parse_decimal(std::string_view text) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const std::size_t number_start = i;
    std::size_t integer_digits = 0;
    while (i < text.size() && is_digit(text[i])) ++i, ++integer_digits;
    std::size_t fraction_digits = 0;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && is_digit(text[i])) ++i, ++fraction_digits;
    }
    // At least one digit is needed on either side of the point: "." and "-" are refused, while
    // "5." and ".5" are accepted.
    if (integer_digits == 0 && fraction_digits == 0) return std::nullopt;
    // Where the first significant digit stands relative to the point, to tell an overflow from an
    // underflow when the value is out of range.
    long magnitude = 0;
    {
        bool seen = false;
        // position starts at the count of integer digits and drops by one per digit, so the first
        // nonzero digit leaves it at that digit's power of ten. For "0.05": integer_digits 1, then
        // '0' gives 0, '0' gives -1 and '5' gives -2, so magnitude is -2.
        long position = static_cast<long>(integer_digits);
        for (std::size_t k = number_start; k < i; ++k) {
            if (text[k] == '.') continue;
            --position;
            if (text[k] != '0') {
                seen = true;
                break;
            }
        }
        // An all-zero mantissa gets a large negative magnitude, so an out-of-range report for it
        // is read as an underflow.
        magnitude = seen ? position : -1'000'000;
    }
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool negative_exponent = false;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
            negative_exponent = text[i] == '-';
            ++i;
        }
        std::size_t exponent_digits = 0;
        long exponent = 0;
        while (i < text.size() && is_digit(text[i])) {
            // Digits past the cap are still consumed but no longer added, so a huge exponent
            // cannot overflow long, and the text is still checked to its end.
            if (exponent < 1'000'000) exponent = exponent * 10 + (text[i] - '0');
            ++i, ++exponent_digits;
        }
        if (exponent_digits == 0) return std::nullopt;
        magnitude += negative_exponent ? -exponent : exponent;
    }
    // Anything after the number, white space included, refuses the whole text.
    if (i != text.size()) return std::nullopt;

    // from_chars takes no "+" and reads the rest in the same grammar.
    double value = 0;
    const char* begin = text.data() + number_start;
    const char* end = text.data() + text.size();
    // The general format accepts both fixed and scientific notation and does not depend on the C
    // locale.
    const auto [ptr, error] = std::from_chars(begin, end, value, std::chars_format::general);
    if (error == std::errc::result_out_of_range) {
        // Too small to represent reads as zero; too large is not finite.
        if (magnitude >= 0) return std::nullopt;
        value = 0;
    } else if (error != std::errc() || ptr != end) {
        return std::nullopt;
    }
    if (!std::isfinite(value)) return std::nullopt;
    // The sign is applied last because from_chars was given only the text after it; "-0" yields
    // negative zero.
    return negative ? -value : value;
}

}  // namespace tamrel
