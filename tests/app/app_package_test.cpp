/*
 * Tests how Brotli-compressed embedded files are looked up and decompressed, how page URLs map to
 * embedded keys, and how the folder picker's options are read. Each test compresses its own text
 * with the Brotli encoder, so `decompress` is checked against known content. The key and option
 * tests run tables of cases whose expected answers include the refusals.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <vector>

#include "app/app_package.hpp"
#include "platform/json_reader.hpp"

namespace tamrel {
namespace {

// Compresses at default quality and window into a buffer sized to the encoder's worst-case bound
// plus some slack, then shrinks it to the bytes actually written. A failed compression is only
// recorded by EXPECT_TRUE, so the caller still gets a buffer back.
std::vector<std::uint8_t> compressed(std::string_view text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    // Passed in as the buffer's capacity and set by the encoder to the compressed length, which
    // the resize below keeps.
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

TEST(EmbeddedFiles, DecompressWhenAskedFor) {
    std::string large;
    // Appends numbered lines until the text passes 300,000 bytes. The numbers change from line to
    // line, so the text is not one repeated run.
    for (int i = 0; large.size() < 300'000; ++i) large += "line " + std::to_string(i * 7919 % 10007) + "\n";
    const auto page = compressed("<!doctype html>");
    const auto script = compressed(large);  // several output chunks
    const auto empty = compressed("");
    // A stream whose content is empty must decompress to an empty string, not count as a failure.
    const EmbeddedFile table[] = {{"/index.html", page}, {"/assets/index-abcdefgh.js", script}, {"/empty.css", empty}};

    const EmbeddedFile* found = find_embedded(table, "/assets/index-abcdefgh.js");
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(decompress(*found), large);
    EXPECT_EQ(decompress(*find_embedded(table, "/index.html")), "<!doctype html>");
    EXPECT_EQ(decompress(*find_embedded(table, "/empty.css")), "");
    EXPECT_EQ(find_embedded(table, "/assets/other.js"), nullptr);
    // Lookup compares keys exactly, so a key that differs only in case finds nothing.
    EXPECT_EQ(find_embedded(table, "/INDEX.html"), nullptr);
}

TEST(EmbeddedFiles, BrokenStreamsAreReportedNotServed) {
    // The stream is broken in three ways: cut in half, followed by one extra byte after its end,
    // and bytes that do not form a stream at all. Each must make `decompress` give no value rather
    // than a partial text.
    auto whole = compressed(std::string(100'000, 'x') + "end");
    auto truncated = whole;
    truncated.resize(truncated.size() / 2);
    auto trailing = whole;
    trailing.push_back(0);
    const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x01};
    for (const EmbeddedFile& file : {EmbeddedFile{"/t", truncated}, EmbeddedFile{"/x", trailing},
                                     EmbeddedFile{"/g", garbage}}) {
        EXPECT_FALSE(decompress(file)) << file.key;
    }
}

TEST(EmbeddedFiles, KeysComeFromThePagesOwnOrigin) {
    const struct {
        std::string url;
        std::optional<std::string> key;
    } cases[] = {
        {"tamrel://localhost/index.html", "/index.html"},
        {"tamrel://localhost/", "/index.html"},
        {"tamrel://localhost", "/index.html"},
        {"tamrel://localhost/assets/index-abcdefgh.js?v=1#x", "/assets/index-abcdefgh.js"},
        {"tamrel://localhostile/index.html", std::nullopt},
        {"http://localhost:1420/index.html", std::nullopt},
        {"asset://localhost/%2Fx", std::nullopt},
    };
    // Only the tamrel scheme with a host of exactly localhost yields a key. An empty or root path
    // maps to /index.html, and the query and fragment are dropped. A host that only starts with
    // localhost, another scheme, or a port yields nothing.
    for (const auto& c : cases) EXPECT_EQ(embedded_key_of(c.url), c.key) << c.url;
}

TEST(FolderPicker, OptionsOfThePageAreCheckedWithoutThrowing) {
    const std::string exactly_one = "The folder picker chooses exactly one folder";
    const std::string unreadable = "The folder picker's options could not be read";
    const struct {
        const char* options;
        std::expected<std::string, std::string> answer;
    } cases[] = {
        {R"({"directory":true})", "Open folder"},
        {R"({"directory":true,"multiple":false,"title":"Open a library"})", "Open a library"},
        {R"({"directory":true,"title":7})", "Open folder"},
        {R"({"directory":true,"multiple":true})", std::unexpected(exactly_one)},
        {R"({})", std::unexpected(exactly_one)},
        // Values of another type than a boolean: refused, not converted.
        {R"({"directory":"yes"})", std::unexpected(exactly_one)},
        {R"({"directory":1})", std::unexpected(exactly_one)},
        {R"({"directory":true,"multiple":"no"})", "Open folder"},
        {R"([true])", std::unexpected(unreadable)},
        {R"(null)", std::unexpected(unreadable)},
        // A repeated key would leave it to chance which of its values counts.
        {R"({"directory":true,"multiple":false,"multiple":true})", std::unexpected(unreadable)},
        {R"({"directory":true,"title":"a","title":"b"})", std::unexpected(unreadable)},
    };
    // Read as the shell reads the page's text.
    for (const auto& c : cases) {
        // Every case must parse as JSON, so each refusal below comes from folder_picker_title and
        // not from the reader.
        const auto options = read_page_json(c.options);
        ASSERT_TRUE(options) << c.options;
        EXPECT_EQ(folder_picker_title(*options), c.answer) << c.options;
    }
}

}  // namespace
}  // namespace tamrel
