/*
 * Checks the helpers that write and clean text. quoted wraps text in double quotes and escapes
 * everything not shown as is, and quoted_list brackets several such strings. Other checks cover
 * UTF-8 repair and validation, and floats written in their shortest form without an exponent.
 * Trimming and blank tests use Unicode's white space, not only ASCII.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/text.hpp"

namespace tamrel {
namespace {

TEST(Text, QuotedWithEscapes) {
    const struct {
        std::string_view input;
        std::string_view expected;
    } cases[] = {
        {"plain", R"("plain")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {std::string_view("nul\0x", 5), R"("nul\0x")"},
        {"tab\tcr\rlf\n", R"("tab\tcr\rlf\n")"},
        {"bell\x07 esc\x1b del\x7f", R"("bell\u{7} esc\u{1b} del\u{7f}")"},
        {"c1\xC2\x85", R"("c1\u{85}")"},
        {"caf\xC3\xA9 \xE2\x9C\x93", "\"caf\xC3\xA9 \xE2\x9C\x93\""},
        {"caf\xE9.jpg", R"("caf\xE9.jpg")"},
        {"\xF0\x9F\x98", R"("\xF0\x9F\x98")"},
        {"\xFF\xFE", R"("\xFF\xFE")"},
    };
    for (const auto& c : cases) EXPECT_EQ(quoted(c.input), c.expected) << c.input;
}

TEST(Text, QuotedList) {
    const std::vector<std::string> items{"a", "b\"c"};
    // Items are joined with a comma and a space inside brackets; an empty list gives "[]".
    EXPECT_EQ(quoted_list(items), R"(["a", "b\"c"])");
    EXPECT_EQ(quoted_list(std::vector<std::string>{}), "[]");
}

TEST(Text, LossyUtf8ReplacesMaximalSubparts) {
    EXPECT_EQ(lossy_utf8("ok \xC3\xA9"), "ok \xC3\xA9");
    EXPECT_EQ(lossy_utf8("a\xFF" "b"), "a\uFFFDb");
    // A truncated three-byte sequence is one replacement; a surrogate is three.
    EXPECT_EQ(lossy_utf8("\xE2\x9C" "x"), "\uFFFDx");
    EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");
    EXPECT_EQ(lossy_utf8("\xC0\xAF"), "\uFFFD\uFFFD");
    EXPECT_TRUE(is_valid_utf8("\xF0\x9F\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xF4\x90\x80\x80"));
}

// Each value gets the fewest digits that read back to the same double, written out without an
// exponent: 18446744073709551616.0 becomes 18446744073709552000, with zeros filling the places
// after its significant digits.
TEST(Text, FloatsInShortestFormWithoutExponent) {
    const struct {
        double value;
        std::string_view expected;
    } cases[] = {
        {0.1, "0.1"},
        {1e-7, "0.0000001"},
        {1e21, "1000000000000000000000"},
        {-0.0, "-0"},
        {123.0, "123"},
        {0.0, "0"},
        {1e23, "100000000000000000000000"},
        {18446744073709551616.0, "18446744073709552000"},
        {1.5e-5, "0.000015"},
        {-12.5, "-12.5"},
        {48.858222, "48.858222"},
        {0.30000000000000004, "0.30000000000000004"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_float(c.value), c.expected);
    // The smallest subnormal double is written in full: 323 zeros after the point, then 5.
    EXPECT_EQ(format_float(5e-324), "0." + std::string(323, '0') + "5");
}

TEST(Text, UnicodeWhiteSpace) {
    const struct {
        std::string_view input;
        std::string_view trimmed;
    } cases[] = {
        {"  a b \n", "a b"},
        {"\xC2\xA0" "a" "\xC2\x85", "a"},               // U+00A0 and U+0085 are white space
        {"\xEF\xBB\xBF" "a", "\xEF\xBB\xBF" "a"},       // U+FEFF is not
        {"\xE3\x80\x80" "x" "\xE2\x80\xA8", "x"},       // U+3000, U+2028
        {"\t\v\f\r", ""},
        {"a\xFF ", "a\xFF"},                            // invalid bytes are kept, blanks around them trimmed
        {"\xC3\xA9 ", "\xC3\xA9"},
    };
    // Trimming touches only the two ends; bytes that are not valid UTF-8 stay where they are.
    for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.input), c.trimmed) << c.input;
    // Empty text counts as blank.
    EXPECT_TRUE(is_blank(""));
    EXPECT_TRUE(is_blank("\xC2\xA0 \t"));
    EXPECT_FALSE(is_blank("\xEF\xBB\xBF"));
}

}  // namespace
}  // namespace tamrel
