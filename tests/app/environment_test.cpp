/*
 * Tests the environment check: parsing the ExifTool pin text, choosing the user data folder by XDG
 * rules, and running the bundled ExifTool under Perl with `-ver`. Path lookups come from
 * `FakeApp`, and `linux_user_data_dir` reads variables through an injected lookup function.
 * Failures come back as error values with `kind`, `message` and `path`. Broken pins instead throw
 * `FatalError`. Some cases write fake ExifTool scripts into a temporary resource folder to force
 * each outcome.
 */
#include <gtest/gtest.h>

#include "app/environment.hpp"
#include "platform/fatal.hpp"
#include "support/support.hpp"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::TempDir;

// The version is taken from the pin shipped with the app.
TEST(Environment, PinnedVersion) { EXPECT_EQ(pinned_exiftool_version(), "13.59"); }

TEST(Environment, MalformedPinsAreFatal) {
    // 64 lowercase hex characters stand in for the checksum. The accepted form is a version of two
    // dot-separated digit runs, one space, the checksum, and exactly one trailing newline.
    const std::string sum(64, 'a');
    EXPECT_EQ(pinned_version_of("1.2 " + sum + "\n"), "1.2");
    const std::string bad[] = {
        "13.59 " + sum,                 // no newline
        "13.59 " + sum + "\n\n",        // two lines
        "13.59  " + sum + "\n",         // two blanks
        "13.59.1 " + sum + "\n",        // third dotted part
        "13 " + sum + "\n",             // one part
        ".59 " + sum + "\n",            // empty part
        "13.5a " + sum + "\n",          // not a digit
        "13.59 " + std::string(63, 'a') + "\n",
        "13.59 " + std::string(64, 'A') + "\n",  // capitals refused
    };
    // Each malformed pin is fatal rather than an error value.
    for (const auto& pin : bad) EXPECT_THROW(pinned_version_of(pin), FatalError) << pin;
    // The fatal message quotes the whole pin and escapes quotes inside it, so `x"y` appears as
    // `"x\"y"`.
    try {
        pinned_version_of("x\"y");
        FAIL();
    } catch (const FatalError& error) {
        EXPECT_EQ(error.message(),
                  "exiftool-pin.txt must be one line \"<version> <sha256>\" ending in a newline, got \"x\\\"y\"");
    }
}

// An absolute `XDG_DATA_HOME` is used as is. A relative or empty one falls back to
// `$HOME/.local/share`, as does an unset one. With neither variable set, the result is the error
// `unknown path`.
TEST(Environment, DataFolderFollowsXdgRules) {
    struct Case {
        const char* xdg;
        const char* home;
        std::expected<fs::path, std::string> expected;
    };
    const Case cases[] = {
        {"/data", "/home/u", fs::path("/data")},
        {"relative", "/home/u", fs::path("/home/u/.local/share")},
        {"", "/home/u", fs::path("/home/u/.local/share")},
        {nullptr, "/home/u", fs::path("/home/u/.local/share")},
        {nullptr, nullptr, std::unexpected(std::string("unknown path"))},
    };
    for (const auto& c : cases) {
        // The lambda captures nothing, so it reaches the current case through a function-local
        // static, which needs no capture.
        static const Case* current;
        current = &c;
        auto got = linux_user_data_dir([](const char* name) -> const char* {
            return std::string_view(name) == "XDG_DATA_HOME" ? current->xdg
                   : std::string_view(name) == "HOME"        ? current->home
                                                             : nullptr;
        });
        EXPECT_EQ(got, c.expected);
    }
}

// With the fake app's default resource folder and Perl, the pinned ExifTool answers and the JSON
// carries the version, the Perl path and the data folder.
TEST(Environment, ChecksThePinnedExiftool) {
    FakeApp app;
    app.data_home = fs::path("/home/u/.local/share");
    auto environment = check_environment(app);
    ASSERT_TRUE(environment.has_value()) << environment.error().message;
    EXPECT_EQ(to_json_text(environment->to_json()),
              R"({"exiftoolVersion":"13.59","perlPath":"/usr/bin/perl","appDataDir":"/home/u/.local/share/tamrel"})");
}

TEST(Environment, PathsThatCannotBeNamed) {
    FakeApp app;
    app.resources = std::unexpected(std::string("no resource folder"));
    app.data_home = std::unexpected(std::string("unknown path"));
    // When both paths fail, the resource-path error is the one reported, and its path is null.
    auto environment = check_environment(app);
    ASSERT_FALSE(environment);
    EXPECT_EQ(to_json_text(environment.error().to_json()),
              R"({"kind":"internal","message":"Could not resolve the ExifTool resource path: no resource folder","path":null})");
    // Once the resource folder resolves, the data-folder error appears in its place.
    app.resources = fs::path("/opt");
    environment = check_environment(app);
    ASSERT_FALSE(environment);
    EXPECT_EQ(environment.error().message, "Could not resolve the user data folder: unknown path");
}

// Fake ExifTool scripts stand in for the real one: each prints what a case needs.
TEST(Environment, VersionAnswers) {
    struct Case {
        const char* name;
        const char* script;  // Perl source; nullptr: the script file is missing
        std::string expected_message;  // empty: the check succeeds; "{script}" is replaced
    };
    // Whitespace after the version is trimmed, but any other difference, such as an extra digit or
    // a third part, is a mismatch. Failure messages hold the exit status or the signal and its
    // name, followed by the stderr text trimmed at both ends.
    const Case cases[] = {
        {"trailing blanks", R"(print "13.59\n  \t";)", ""},
        {"one more digit", R"(print "13.590\n";)",
         "ExifTool at \"{script}\" reports version \"13.590\", expected the pinned version \"13.59\""},
        {"third part", R"(print "13.59.1";)",
         "ExifTool at \"{script}\" reports version \"13.59.1\", expected the pinned version \"13.59\""},
        {"failure with output", R"(print STDERR "  broken install\n"; exit 3;)",
         "\"{script}\" -ver failed with exit status: 3: broken install"},
        {"failure without output", R"(exit 1;)", "\"{script}\" -ver failed with exit status: 1: "},
        {"killed", R"(kill 'KILL', $$;)", "\"{script}\" -ver failed with signal: 9 (SIGKILL): "},
        {"large error output", R"(print STDERR "x" x 1000000; exit 2;)", ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        FakeApp app;
        app.resources = dir.path();
        // The check looks for the script at `<resources>/exiftool/exiftool`.
        const fs::path script = dir / "exiftool" / "exiftool";
        testing::write_file(script, c.script);
        auto environment = check_environment(app);
        // The huge expected message is built at run time; all million characters of stderr must
        // appear, none cut off.
        if (std::string_view(c.name) == "large error output") {
            ASSERT_FALSE(environment);
            EXPECT_EQ(environment.error().message,
                      "\"" + script.native() + "\" -ver failed with exit status: 2: " + std::string(1000000, 'x'));
            continue;
        }
        if (c.expected_message.empty()) {
            ASSERT_TRUE(environment.has_value()) << c.name << ": " << environment.error().message;
            EXPECT_EQ(environment->exiftool_version, "13.59");
            continue;
        }
        ASSERT_FALSE(environment) << c.name;
        std::string expected = c.expected_message;
        // Here 8 is the length of the `{script}` placeholder.
        expected.replace(expected.find("{script}"), 8, script.native());
        EXPECT_EQ(environment.error().message, expected) << c.name;
        // Every version failure has kind `Exiftool` and names the script as its path.
        EXPECT_EQ(environment.error().kind, ErrorKind::Exiftool);
        EXPECT_EQ(environment.error().path, script.native());
    }
}

// With no script file, Perl itself exits with status 2, and its own complaint becomes the message.
TEST(Environment, MissingScriptIsReportedByPerl) {
    TempDir dir;
    FakeApp app;
    app.resources = dir.path();
    auto environment = check_environment(app);
    ASSERT_FALSE(environment);
    EXPECT_EQ(environment.error().kind, ErrorKind::Exiftool);
    EXPECT_TRUE(environment.error().message.starts_with("\"" + (dir / "exiftool/exiftool").native() +
                                                        "\" -ver failed with exit status: 2: Can't open perl script"))
        << environment.error().message;
}

TEST(Environment, MissingPerl) {
    FakeApp app;
    // When Perl cannot be started, the kind is `notFound`, the OS error text is kept, and the path
    // is the Perl binary.
    auto environment = check_environment_with_perl(app, "/nonexistent/perl");
    ASSERT_FALSE(environment);
    EXPECT_EQ(to_json_text(environment.error().to_json()),
              R"j({"kind":"notFound","message":"Could not run Perl \"/nonexistent/perl\": No such file or directory (os error 2)","path":"/nonexistent/perl"})j");
}

TEST(Environment, UserConfigurationCannotChangeTheAnswer) {
    // A configuration file that breaks ExifTool must not be loaded.
    TempDir home;
    // The configuration dies on load, so the check succeeds only if ExifTool never reads it,
    // whether found through `HOME` or `EXIFTOOL_HOME`.
    testing::write_file(home / ".ExifTool_config", "die 'config loaded';\n");
    const char* old_home = getenv("HOME");
    const std::string saved = old_home ? old_home : "";
    setenv("HOME", home.path().c_str(), 1);
    setenv("EXIFTOOL_HOME", home.path().c_str(), 1);
    FakeApp app;
    auto environment = check_environment(app);
    // Both variables are set back before the assertion, so a failure does not leave them changed
    // for later tests.
    unsetenv("EXIFTOOL_HOME");
    if (old_home) setenv("HOME", saved.c_str(), 1);
    ASSERT_TRUE(environment.has_value()) << environment.error().message;
}

}  // namespace
}  // namespace tamrel
