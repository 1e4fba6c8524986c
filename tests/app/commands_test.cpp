/*
 * Tests the command layer by comparing the exact JSON text of each response, not a parsed form.
 * `dispatch` takes a command name and already-parsed arguments, and refuses unknown names or bad
 * arguments with a JSON string. `run_command` answers even where `dispatch` throws `FatalError`.
 * `answer_page_call` reads the page's raw call text, takes its `command` and `args` keys, and
 * refuses unreadable, deeply nested or duplicate-keyed text. Every case uses a `FakeApp` as the
 * only live member of a `CommandContext`.
 */
#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "platform/fatal.hpp"
#include "support/support.hpp"

namespace tamrel {
namespace {

// One row of the refusal table: the command name, its arguments as JSON text, whether the response
// should resolve, and the exact `json_text` expected. Refusals are JSON strings, so the expected
// text keeps its surrounding quotes.
struct DispatchCase {
    const char* name;
    const char* arguments;  // JSON text
    bool resolved;
    const char* json;  // the response's JSON text, byte for byte
};

class Dispatch : public ::testing::TestWithParam<DispatchCase> {};

// Each case gets a fresh `FakeApp`, so no state carries between rows; the other two context
// members stay null.
TEST_P(Dispatch, AnswersByteForByte) {
    const DispatchCase& c = GetParam();
    testing::FakeApp app;
    const CommandContext context{&app, nullptr, nullptr};
    // Every `arguments` text is valid JSON, so any refusal here comes from `dispatch` itself and
    // not from parsing.
    const Response response = dispatch(context, c.name, Json::parse(c.arguments));
    EXPECT_EQ(response.resolved, c.resolved);
    EXPECT_EQ(response.json_text, c.json);
}

// Names are matched case-sensitively and in full. Arguments are checked in a fixed order and the
// first failure is reported: `libraryId` comes before `filter`, and `[]` counts as missing every
// key. `1e3` is refused as the float `1000` even though it is integral. 2^64 is read as a float
// and printed as `18446744073709552000`. 2^63 stays an integer but is out of range for i64, so it
// gives "invalid value" rather than "invalid type". Test names are the row index.
INSTANTIATE_TEST_SUITE_P(
    Refusals, Dispatch,
    ::testing::Values(
        DispatchCase{"list_photo", "{}", false, R"("Command list_photo not found")"},
        DispatchCase{"List_photos", "{}", false, R"("Command List_photos not found")"},
        DispatchCase{"", "{}", false, R"("Command  not found")"},
        DispatchCase{"list_photos", R"({"libraryId":1})", false,
                     R"("invalid args `filter` for command `list_photos`: command list_photos missing required key filter")"},
        DispatchCase{"list_photos", "{}", false,
                     R"("invalid args `libraryId` for command `list_photos`: command list_photos missing required key libraryId")"},
        DispatchCase{"list_photos", "[]", false,
                     R"("invalid args `libraryId` for command `list_photos`: command list_photos missing required key libraryId")"},
        DispatchCase{"list_photos", R"({"libraryId":"1","filter":7})", false,
                     R"("invalid args `libraryId` for command `list_photos`: invalid type: string \"1\", expected i64")"},
        DispatchCase{"list_photos", R"({"libraryId":1,"filter":7})", false,
                     R"("invalid args `filter` for command `list_photos`: invalid type: integer `7`, expected internally tagged enum PhotoFilter")"},
        DispatchCase{"list_photos", R"({"libraryId":1,"filter":{"kind":"folder","path":"a","extra":1}})", false,
                     R"("invalid args `filter` for command `list_photos`: unknown field `extra`, expected `path`")"},
        DispatchCase{"cancel_scan", R"({"jobId":-1})", false,
                     R"("invalid args `jobId` for command `cancel_scan`: invalid value: integer `-1`, expected u64")"},
        DispatchCase{"cancel_scan", R"({"jobId":1.5})", false,
                     R"("invalid args `jobId` for command `cancel_scan`: invalid type: floating point `1.5`, expected u64")"},
        DispatchCase{"cancel_write", R"({"jobId":1e3})", false,
                     R"("invalid args `jobId` for command `cancel_write`: invalid type: floating point `1000`, expected u64")"},
        DispatchCase{"cancel_write", R"({"jobId":18446744073709551616})", false,
                     R"("invalid args `jobId` for command `cancel_write`: invalid type: floating point `18446744073709552000`, expected u64")"},
        DispatchCase{"get_photo", R"({"photoId":null})", false,
                     R"("invalid args `photoId` for command `get_photo`: invalid type: null, expected i64")"},
        DispatchCase{"get_photo", R"({"photoId":9223372036854775808})", false,
                     R"("invalid args `photoId` for command `get_photo`: invalid value: integer `9223372036854775808`, expected i64")"},
        DispatchCase{"get_photo", R"({"photoId":2.0})", false,
                     R"("invalid args `photoId` for command `get_photo`: invalid type: floating point `2`, expected i64")"},
        DispatchCase{"get_selection", R"({"photoIds":[1,true]})", false,
                     R"("invalid args `photoIds` for command `get_selection`: invalid type: boolean `true`, expected i64")"},
        DispatchCase{"get_selection", R"({"photoIds":{}})", false,
                     R"("invalid args `photoIds` for command `get_selection`: invalid type: map, expected a sequence")"},
        DispatchCase{"open_library", R"({"root":["/a"]})", false,
                     R"("invalid args `root` for command `open_library`: invalid type: sequence, expected a string")"},
        DispatchCase{"write_metadata", R"({"photoIds":[1],"edit":null})", false,
                     R"("invalid args `edit` for command `write_metadata`: invalid type: null, expected struct MetadataEdit")"}),
    [](const ::testing::TestParamInfo<DispatchCase>& info) { return std::to_string(info.index); });

// Every command name is matched exactly; each of them gets past the name check.
TEST(Dispatch, KnowsExactlyTheSeventeenNames) {
    // Exactly seventeen names; each starts with a lowercase letter, which the capitalised variant
    // below relies on.
    const char* names[] = {"check_environment", "list_libraries", "open_library",     "reopen_library",
                           "remove_library",    "library_info",   "list_folders",     "list_photos",
                           "smart_collection_counts", "get_photo", "get_raw_metadata", "get_selection",
                           "start_scan",        "cancel_scan",    "write_metadata",   "restore_original",
                           "cancel_write"};
    // For each name, the exact spelling passes, and dropping its last character or capitalising
    // its first both fail. For example, `get_photo` passes while `get_phot` and `Get_photo` fail.
    for (const char* name : names) {
        EXPECT_TRUE(is_command(name)) << name;
        std::string shorter(name);
        shorter.pop_back();
        EXPECT_FALSE(is_command(shorter)) << shorter;
        std::string upper(name);
        // Subtracting 32 from an ASCII lowercase letter gives its uppercase form.
        upper[0] = static_cast<char>(upper[0] - 32);
        EXPECT_FALSE(is_command(upper)) << upper;
    }
}

// `check_environment` takes no arguments, so an unknown key is ignored rather than refused.
// `appDataDir` is `data_home` with `tamrel` appended.
TEST(Dispatch, CheckEnvironmentIgnoresExtraKeys) {
    testing::FakeApp app;
    app.data_home = std::filesystem::path("/home/u/.local/share");
    const CommandContext context{&app, nullptr, nullptr};
    const Response response = dispatch(context, "check_environment", Json::parse(R"({"extra":[1,2]})"));
    EXPECT_TRUE(response.resolved);
    EXPECT_EQ(response.json_text,
              R"({"exiftoolVersion":"13.59","perlPath":"/usr/bin/perl","appDataDir":"/home/u/.local/share/tamrel"})");
}

// A command that runs but fails still rejects. Its text is then the error object with `kind`,
// `message` and `path`, not the plain string a refusal gives.
TEST(Dispatch, CommandFailureIsTheErrorObject) {
    testing::FakeApp app;
    app.data_home = std::unexpected(std::string("unknown path"));
    const CommandContext context{&app, nullptr, nullptr};
    const Response response = dispatch(context, "check_environment", Json::object());
    EXPECT_FALSE(response.resolved);
    EXPECT_EQ(response.json_text,
              R"({"kind":"internal","message":"Could not resolve the user data folder: unknown path","path":null})");
}

// An app whose resource lookup breaks an invariant: the task must still answer.
class BrokenApp : public testing::FakeApp {
public:
    // Calling `fatal` here surfaces from `dispatch` as a `FatalError`, as the test below expects.
    std::expected<std::filesystem::path, std::string> resource_dir() const override {
        fatal("the resource folder is known");
    }
};

// `dispatch` lets the `FatalError` propagate; `run_command` turns it into a rejection whose text
// is only the message as a JSON string, with no error object.
TEST(Dispatch, FatalErrorRejectsWithThePlainMessage) {
    BrokenApp app;
    const CommandContext context{&app, nullptr, nullptr};
    EXPECT_THROW(dispatch(context, "check_environment", Json::object()), FatalError);
    const Response response = run_command(context, "check_environment", Json::object());
    EXPECT_FALSE(response.resolved);
    EXPECT_EQ(response.json_text, R"("the resource folder is known")");
}

// Wraps `inner` in `depth` matching brackets, so `nested(2, "1")` gives `[[1]]`.
std::string nested(std::size_t depth, std::string_view inner = "") {
    return std::string(depth, '[') + std::string(inner) + std::string(depth, ']');
}

// The page's text reaches native code unchecked: however it is nested, the call is answered.
TEST(PageCall, ReadsOrRefusesTheCallText) {
    // Data home is set so that calls which get through resolve with the environment object below.
    testing::FakeApp app;
    app.data_home = std::filesystem::path("/home/u/.local/share");
    const CommandContext context{&app, nullptr, nullptr};
    const std::string unreadable = R"("The page's call could not be read")";
    const std::string environment =
        R"({"exiftoolVersion":"13.59","perlPath":"/usr/bin/perl","appDataDir":"/home/u/.local/share/tamrel"})";
    // A million levels: the reader accepts the 20 levels used below but must refuse this depth
    // without failing.
    const std::size_t deep = 1'000'000;
    std::string deep_objects;
    // Builds a million nested objects each opened by `{"kind":`, ending in `1` and a million
    // closing braces. This exercises deep nesting inside the tagged `filter` value.
    for (std::size_t i = 0; i < deep; ++i) deep_objects += R"({"kind":)";
    deep_objects += "1" + std::string(deep, '}');
    struct Case {
        std::string text;
        bool resolved;
        std::string json;
    };
    // A missing `args` is read as empty arguments, and a missing `command` makes the call
    // unreadable. Excessive nesting gives the same plain refusal wherever it sits: in an ignored
    // key, in a sequence argument, in a tagged filter, at top level, or left unclosed.
    const Case cases[] = {
        {R"({"command":"check_environment","args":{}})", true, environment},
        {R"({"command":"check_environment"})", true, environment},
        // Structure a real call never needs, but shallow enough to read, is ignored like any extra.
        {R"({"command":"check_environment","args":{"extra":)" + nested(20) + "}}", true, environment},
        {"not json", false, unreadable},
        {R"({"args":{}})", false, unreadable},
        {R"({"command":"check_environment","args":{"extra":)" + nested(deep) + "}}", false, unreadable},
        {R"({"command":"get_selection","args":{"photoIds":)" + nested(deep, "1") + "}}", false, unreadable},
        {R"({"command":"list_photos","args":{"libraryId":1,"filter":)" + deep_objects + "}}", false, unreadable},
        {nested(deep), false, unreadable},
        {std::string(deep, '['), false, unreadable},
    };
    // The trace shows only the first 80 characters, so the million-character texts do not flood
    // the failure output.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        const Response response = answer_page_call(context, c.text);
        EXPECT_EQ(response.resolved, c.resolved);
        EXPECT_EQ(response.json_text, c.json);
    }
}

// JSON readers keep one value per key, so a repeated key would silently pick one of its values.
TEST(PageCall, RefusesAKeyGivenTwice) {
    // No data home is set here, which is enough because every call below is refused before
    // running.
    testing::FakeApp app;
    const CommandContext context{&app, nullptr, nullptr};
    // Builds the call by string concatenation, so duplicate keys survive into the text; a `Json`
    // object would keep only one of them.
    const auto call = [](std::string_view command, std::string_view args) {
        return R"({"command":")" + std::string(command) + R"(","args":)" + std::string(args) + "}";
    };
    // `key` is the top-level argument named in the message, and `repeated` is the duplicated
    // field, which may sit deeper. For example, `latitude` repeated inside
    // `edit.coordinates.value` is reported under `edit`.
    const auto refused = [](std::string_view key, std::string_view command, std::string_view repeated) {
        return R"("invalid args `)" + std::string(key) + "` for command `" + std::string(command) +
               "`: duplicate field `" + std::string(repeated) + R"(`")";
    };
    const std::string unreadable = R"("The page's call could not be read")";
    const std::string edit = R"({"photoIds":[1],"edit":)";
    // A duplicate at any depth of a command's own argument is refused with that argument's name. A
    // duplicated top-level `command` or `args` makes the whole call unreadable.
    const struct {
        std::string text;
        std::string json;
    } cases[] = {
        {call("list_photos", R"({"libraryId":1,"filter":{"kind":"smartCollection","kind":"folder","path":""}})"),
         refused("filter", "list_photos", "kind")},
        {call("list_photos", R"({"libraryId":1,"filter":{"kind":"folder","path":"a","path":""}})"),
         refused("filter", "list_photos", "path")},
        {call("list_photos",
              R"({"libraryId":1,"filter":{"kind":"smartCollection","collection":"missingDate","collection":"x"}})"),
         refused("filter", "list_photos", "collection")},
        {call("library_info", R"({"libraryId":1,"libraryId":2})"), refused("libraryId", "library_info", "libraryId")},
        {call("get_selection", R"({"photoIds":[1],"photoIds":[2]})"),
         refused("photoIds", "get_selection", "photoIds")},
        {call("open_library", R"({"root":"/a","root":"/b"})"), refused("root", "open_library", "root")},
        {call("write_metadata", edit + R"({"title":{"state":"set","value":"a"},"title":{"state":"clear"}}})"),
         refused("edit", "write_metadata", "title")},
        {call("write_metadata", edit + R"({"title":{"state":"set","value":"a","state":"clear"}}})"),
         refused("edit", "write_metadata", "state")},
        {call("write_metadata", edit + R"({"keywords":{"add":["a"],"remove":[],"add":[]}}})"),
         refused("edit", "write_metadata", "add")},
        {call("write_metadata", edit + R"({"coordinates":{"state":"set","value":{"latitude":1,"longitude":2,"latitude":3}}}})"),
         refused("edit", "write_metadata", "latitude")},
        {call("write_metadata",
              edit + R"({"dateTaken":{"kind":"value","local":"2024-01-01T00:00:00","zoneOffset":null,"zoneOffset":"+01:00"}}})"),
         refused("edit", "write_metadata", "zoneOffset")},
        // An argument decoded earlier is refused first, as for any other fault.
        {call("write_metadata", R"({"photoIds":"x","edit":{"title":{"state":"clear"},"title":{"state":"clear"}}})"),
         R"("invalid args `photoIds` for command `write_metadata`: invalid type: string \"x\", expected a sequence")"},
        {R"({"command":"list_photos","command":"check_environment","args":{}})", unreadable},
        {R"({"command":"check_environment","args":{},"args":{}})", unreadable},
    };
    // Every case here must reject, so only the text needs to differ per row.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Response response = answer_page_call(context, c.text);
        EXPECT_FALSE(response.resolved);
        EXPECT_EQ(response.json_text, c.json);
    }

    // Keys that are not the command's own are not looked at, repeated or not.
    app.data_home = std::filesystem::path("/home/u/.local/share");
    // Duplicates inside `extra`, and `extra` itself given twice, are accepted because
    // `check_environment` declares no arguments to check.
    EXPECT_TRUE(answer_page_call(context, call("check_environment", R"({"extra":{"a":1,"a":2},"extra":0})")).resolved);
}

}  // namespace
}  // namespace tamrel
