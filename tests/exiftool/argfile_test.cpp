/*
 * Tests the ExifTool argument-file codec. exiftool_reads_line models how ExifTool reads one line
 * of an "-@" file. encode_argument turns an argument into a line that reads back as exactly that
 * argument, switching to the escaped "#[CSTR]" form when a plain line would be altered. Table
 * tests pin known cases. Two randomized tests pass thousands of generated lines to a pinned
 * ExifTool through perl and compare what it read with the model's reading and with the encoder's
 * input.
 */
#include "exiftool/argfile.hpp"

#include <gtest/gtest.h>

#include <random>

#include "platform/process.hpp"
#include "support/support.hpp"
#include "platform/text.hpp"

namespace tamrel {
namespace {

using argfile::encode_argument;
using argfile::exiftool_reads_line;
namespace fs = std::filesystem;

TEST(Argfile, ReadsLinesAsExifToolDoes) {
    struct Case {
        std::string line;
        std::optional<std::string> argument;
    };
    // Plain lines lose leading white space and a trailing CR, and "#" lines are comments unless
    // they start "#[CSTR]". That form is unescaped C-style but keeps a backslash before "$" and
    // "@", so "$x" gives "\$x". In "-" option lines, spaces before the operator and one space
    // after "=" are dropped: "-A  =  B" gives "-A= B". A space before "#=" stops this, so "-TAG #=
    // v" is unchanged.
    const Case cases[] = {
        {"# comment", std::nullopt},
        {"#[CST", std::nullopt},
        {"#", std::nullopt},
        {"   ", std::nullopt},
        {"", std::nullopt},
        {"\r\r", std::nullopt},
        {"#[CSTR]", ""},
        {"#[CSTR]\r\n", ""},
        {"#[CSTR]a\\nb", "a\nb"},
        {"#[CSTR]say \\\"hi\\\"", "say \"hi\""},
        {"#[CSTR]say \"hi\"", "say \"hi\""},
        {"#[CSTR]$x", "\\$x"},
        {"#[CSTR]\\$x", "\\$x"},
        {"#[CSTR]a@b", "a\\@b"},
        {"#[CSTR]\\q\\", "\\q\\"},
        {"#[CSTR]\\a\\b\\f\\r\\t\\\\", "\a\b\f\r\t\\"},
        {"  x", "x"},
        {"x \t", "x \t"},
        {"x\r", "x"},
        {"-A -= B", "-A-=B"},
        {"-A  =  B", "-A= B"},
        {"-=x", "-=x"},
        {"-TAG-=x", "-TAG-=x"},
        {"-TAG# = v", "-TAG#=v"},
        {"-TAG #= v", "-TAG #= v"},
        {"-XMP:Title= Hello", "-XMP:Title=Hello"},
        {"-XMP:Title =Hello", "-XMP:Title=Hello"},
        {"-a+=\tb", "-a+=\tb"},
        {"-a <= b", "-a<=b"},
        {"-a= ", "-a="},
        {"-\x01=x", "-\x01=x"},
    };
    // The trace names the input line, so a failing case shows which one it was.
    for (const auto& c : cases) {
        SCOPED_TRACE(tamrel::quoted(c.line));
        EXPECT_EQ(exiftool_reads_line(c.line), c.argument);
    }
}

TEST(Argfile, EncodesArguments) {
    struct Case {
        std::string argument;
        std::string line;
    };
    // A line stays plain whenever the plain reading returns it unchanged, as with "x " or "-TAG #=
    // v". Leading white space, a leading "#", spacing that an option line would lose, or a line
    // feed, CR or backslash needing escapes force "#[CSTR]". For example, "a\b\r" becomes
    // "#[CSTR]a\\b\r".
    const Case cases[] = {
        {"-j", "-j"},
        {"-XMP:Title=Hello", "-XMP:Title=Hello"},
        {"/Photos/a.jpg", "/Photos/a.jpg"},
        {"C:\\dir", "C:\\dir"},
        {"price $5", "price $5"},
        {"x@y", "x@y"},
        {"", "#[CSTR]"},
        {"  x", "#[CSTR]  x"},
        {"#note", "#[CSTR]#note"},
        {"-XMP:Title= Hello", "#[CSTR]-XMP:Title= Hello"},
        {"-XMP:Title =Hello", "#[CSTR]-XMP:Title =Hello"},
        {"-TAG#=v", "-TAG#=v"},
        {"-TAG# = v", "#[CSTR]-TAG# = v"},
        {"-TAG #= v", "-TAG #= v"},
        {"a\nb", "#[CSTR]a\\nb"},
        {"say \"hi\"\n", "#[CSTR]say \\\"hi\\\"\\n"},
        {"x ", "x "},
        {"x\t", "x\t"},
        {"\tx", "#[CSTR]\tx"},
        {"a\\b\r", "#[CSTR]a\\\\b\\r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(tamrel::quoted(c.argument));
        auto line = encode_argument(c.argument);
        // Checks for a value before dereferencing so that a refusal prints its message.
        ASSERT_TRUE(line.has_value()) << line.error().message;
        EXPECT_EQ(*line, c.line);
    }
}

TEST(Argfile, RefusesWhatNoLineCanCarry) {
    // No line form can hold a NUL, so it is refused as InvalidInput with no path attached.
    const auto nul = encode_argument(std::string("a\0b", 3));
    ASSERT_FALSE(nul.has_value());
    EXPECT_EQ(nul.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(nul.error().message, "ExifTool arguments cannot contain a NUL character: \"a\\0b\"");
    EXPECT_FALSE(nul.error().path.has_value());

    // Each of these needs the "#[CSTR]" form, for a line feed, a leading space or a leading "#",
    // yet contains "$" or "@". That form reads those characters back with an added backslash, so
    // no line can carry them.
    for (const char* argument : {"a\n$b", "a\n@b", " $", "#@"}) {
        const auto refused = encode_argument(argument);
        ASSERT_FALSE(refused.has_value()) << argument;
        EXPECT_EQ(refused.error().kind, ErrorKind::InvalidInput);
    }
    EXPECT_EQ(encode_argument("a\n$b").error().message,
              "ExifTool's argument file cannot carry \"a\\n$b\": it needs the #[CSTR] form, which cannot hold "
              "\"$\" or \"@\"");
    // Without the line feed the same text goes as it is.
    EXPECT_EQ(encode_argument("a$b"), "a$b");
}

// Random lines built from the characters that ExifTool treats specially, with other bytes mixed
// in (including bytes that are not UTF-8 and Unicode white space, which ExifTool leaves alone).
std::string random_line(std::mt19937& random) {
    // Repeated entries weight the choice: "", "#[CSTR]" and "-" among prefixes, and " " and "\\"
    // among pieces.
    static const std::vector<std::string> prefixes = {"", "", "#[CSTR]", "#[CSTR]", "-", "-", "#", "  -", "\t#[CSTR]",
                                                      "-XMP:Title", "-TAG#", "#[CST", "$", "@", " ", "\r"};
    static const std::vector<std::string> pieces = {
        "-", "=", "+=", "-=", "<=", "#", " ", " ", "\t", "\v", "\f", "\r", "\\", "\\", "\"", "$", "@", "a", "b",
        "n", "r", "t", "f", "q", "Z", "0", "_", ":", std::string(1, '\0'), "\xC2\xA0", "\xC2\x85", "\x85", "\xA0",
        "\xFF", "\xE2\x80\x83", "\x01", "[CSTR]", "=x", "{", "}"};
    std::string line = prefixes[random() % prefixes.size()];
    // A line has 0 to 11 items after its prefix. One item in eight is a raw byte from 1 to 255
    // instead of a piece, and a line feed from that byte becomes 'n' because a line cannot hold
    // one.
    const std::size_t length = random() % 12;
    for (std::size_t i = 0; i < length; ++i) {
        if (random() % 8 == 0) {
            line += static_cast<char>(1 + random() % 255);
            if (line.back() == '\n') line.back() = 'n';
        } else {
            line += pieces[random() % pieces.size()];
        }
    }
    return line;
}

// ExifTool's own reading of argument lines: each line is the text of an "-echo", and ExifTool
// prints what it took. A line that gives no argument lets "-echo" take the next line instead,
// "-duplicates", which is harmless on its own.
std::vector<std::optional<std::string>> exiftool_reading(const std::vector<std::string>& lines) {
    testing::TempDir dir;
    std::string input;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Numbered marker echoes bracket each line's echo, so the output can be split even when an
        // echoed argument spans several lines.
        input += "-echo\n@@@T" + std::to_string(i) + "@@@\n-echo\n" + lines[i] + "\n-duplicates\n";
    }
    // "-stay_open False" ends ExifTool once the file has been read, and the empty "-config" means
    // no configuration file is loaded.
    input += "-echo\n@@@END@@@\n-stay_open\nFalse\n";
    testing::write_file(dir / "args", input);
    auto run = run_captured("/usr/bin/perl", {testing::pinned_exiftool().native(), "-config", "", "-stay_open", "True",
                                              "-@", (dir / "args").native()});
    EXPECT_TRUE(run.has_value());
    if (!run) return {};
    EXPECT_EQ(run->error, "");
    std::vector<std::optional<std::string>> read;
    const std::string& out = run->output;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string marker = "@@@T" + std::to_string(i) + "@@@\n";
        const std::string next = i + 1 < lines.size() ? "@@@T" + std::to_string(i + 1) + "@@@\n" : "@@@END@@@\n";
        const auto begin = out.find(marker);
        // The search for the next marker starts at this marker, so an earlier copy of the text
        // cannot match.
        const auto end = out.find(next, begin);
        EXPECT_NE(begin, std::string::npos);
        EXPECT_NE(end, std::string::npos);
        if (begin == std::string::npos || end == std::string::npos) return {};
        std::string section = out.substr(begin + marker.size(), end - begin - marker.size());
        // Echo ends each text with a line feed, which is removed. A section equal to "-duplicates"
        // means the line gave no argument.
        EXPECT_TRUE(section.ends_with("\n"));
        section.pop_back();
        if (section == "-duplicates") {
            read.emplace_back(std::nullopt);
        } else {
            read.emplace_back(std::move(section));
        }
    }
    return read;
}

TEST(Argfile, ModelAgreesWithExifTool) {
    std::mt19937 random(20240501);
    // Hand-picked edge lines come first, then random lines up to 4000.
    std::vector<std::string> lines = {"", " ", "#", "#[CSTR]", "#[CSTR]\r", "$", "@", "-a = b", "-a # = b", "\\"};
    while (lines.size() < 4000) lines.push_back(random_line(random));
    const auto read = exiftool_reading(lines);
    ASSERT_EQ(read.size(), lines.size());
    int mismatches = 0;
    // Reporting stops after ten mismatches to keep the failure output readable.
    for (std::size_t i = 0; i < lines.size() && mismatches < 10; ++i) {
        const auto model = exiftool_reads_line(lines[i]);
        if (model != read[i]) {
            ++mismatches;
            ADD_FAILURE() << "line " << tamrel::quoted(lines[i]) << ": model "
                          << (model ? tamrel::quoted(*model) : "nothing") << ", ExifTool "
                          << (read[i] ? tamrel::quoted(*read[i]) : "nothing");
        }
    }
}

TEST(Argfile, EncodedArgumentsReachExifToolUnchanged) {
    std::mt19937 random(7);
    std::vector<std::string> arguments = {"", "  x", "a\nb", "-XMP:Title= Hello", "/p/a\nb.jpg", "x\r\n", "\\n"};
    std::vector<std::string> encoded_arguments;
    std::vector<std::string> lines;
    // One argument in three joins two random lines with a line feed, which forces the "#[CSTR]"
    // form.
    while (arguments.size() < 3000) {
        std::string argument = random_line(random);
        if (random() % 3 == 0) argument += "\n" + random_line(random);
        arguments.push_back(std::move(argument));
    }
    for (const auto& argument : arguments) {
        auto line = encode_argument(argument);
        if (!line) {
            // A refusal is for NUL, or for "$" or "@" in an argument the plain form cannot carry.
            const bool has_nul = argument.find('\0') != std::string::npos;
            // A refusal is accepted only if the argument holds a NUL, "$" or "@"; any other
            // refusal fails the test.
            EXPECT_TRUE(has_nul || argument.find_first_of("$@") != std::string::npos)
                << tamrel::quoted(argument);
            continue;
        }
        // Every accepted encoding must fit on a single line.
        EXPECT_EQ(line->find_first_of("\n"), std::string::npos);
        encoded_arguments.push_back(argument);
        lines.push_back(*line);
    }
    // Most arguments must be accepted, or the round trip would cover too little.
    ASSERT_GT(lines.size(), 1000u);
    const auto read = exiftool_reading(lines);
    ASSERT_EQ(read.size(), lines.size());
    int mismatches = 0;
    for (std::size_t i = 0; i < lines.size() && mismatches < 10; ++i) {
        // The round trip holds only if what ExifTool read equals the original argument exactly.
        if (read[i] != encoded_arguments[i]) {
            ++mismatches;
            ADD_FAILURE() << "argument " << tamrel::quoted(encoded_arguments[i]) << " sent as "
                          << tamrel::quoted(lines[i]) << " arrived as "
                          << (read[i] ? tamrel::quoted(*read[i]) : "nothing");
        }
    }
}

}  // namespace
}  // namespace tamrel
