/*
 * Checks the strict number parsers. parse_decimal accepts only a plainly written signed decimal,
 * with an optional fraction and exponent, and gives nothing otherwise. parse_unsigned and
 * parse_i32 return an error text that says why the text was refused. Surrounding white space,
 * hexadecimal, named values, fractions and comma decimals are all refused.
 */
#include "platform/number_text.hpp"

#include <gtest/gtest.h>

namespace tamrel {
namespace {

TEST(NumberText, Decimals) {
    // 1e-999 underflows to 0 and is accepted, while 1e999 overflows and is refused; a lone sign,
    // dot or exponent marker has no digits.
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"12", 12.0},     {"-0.5", -0.5},        {"+1.25", 1.25},      {".5", 0.5},        {"5.", 5.0},
        {"2.8e0", 2.8},   {"1E-3", 0.001},       {"1e-999", 0.0},      {"1e999", std::nullopt},
        {"", std::nullopt}, {"-", std::nullopt}, {".", std::nullopt},  {"1e", std::nullopt},
        {" 1", std::nullopt}, {"1 ", std::nullopt}, {"0x10", std::nullopt}, {"inf", std::nullopt},
        {"nan", std::nullopt}, {"1/200", std::nullopt}, {"1,5", std::nullopt},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(parse_decimal(text), value) << text;
}

TEST(NumberText, WholeNumbers) {
    EXPECT_EQ(parse_unsigned("+123", 1000), 123u);
    EXPECT_EQ(parse_unsigned("4294967295", 4294967295u), 4294967295u);
    // The second argument is an inclusive upper limit: 4294967295 passes and one more is too
    // large.
    EXPECT_EQ(parse_unsigned("4294967296", 4294967295u).error(), "number too large to fit in target type");
    EXPECT_EQ(parse_unsigned("18446744073709551616", UINT64_MAX).error(), "number too large to fit in target type");
    // A character that is not a digit is reported even when the digits before it already overflow.
    EXPECT_EQ(parse_unsigned("99999999999999999999x", UINT64_MAX).error(), "invalid digit found in string");
    EXPECT_EQ(parse_unsigned("", 10).error(), "cannot parse integer from empty string");
    // A bare plus sign counts as an invalid digit rather than as empty text, and a minus sign is
    // never accepted for an unsigned value.
    EXPECT_EQ(parse_unsigned("+", 10).error(), "invalid digit found in string");
    EXPECT_EQ(parse_unsigned("-1", 10).error(), "invalid digit found in string");

    EXPECT_EQ(parse_i32("-2147483648"), INT32_MIN);
    EXPECT_EQ(parse_i32("2147483647"), INT32_MAX);
    EXPECT_EQ(parse_i32("+0"), 0);
    EXPECT_EQ(parse_i32("2147483648").error(), "number too large to fit in target type");
    EXPECT_EQ(parse_i32("-2147483649").error(), "number too small to fit in target type");
    EXPECT_EQ(parse_i32("1 ").error(), "invalid digit found in string");
}

}  // namespace
}  // namespace tamrel
