/*
 * Checks start-up: setup finds the ExifTool script under the app's resource folder and the index
 * and thumbnails under its data folder. It stores both in the command context and admits the
 * thumbnail folder, without creating anything on disk, and removes edit folders left in the
 * temporary folder. A failing step stops setup with a message naming that step. The context-thread
 * helpers run a builder on a separate thread with a larger stack, and a fatal error there ends the
 * process with exit code 101.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include "app/environment.hpp"
#include "exiftool/exiftool.hpp"
#include "platform/fatal.hpp"
#include "catalogue/library.hpp"
#include "app/startup.hpp"
#include "support/support.hpp"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::FakeApp;
using testing::TempDir;

// Lets both path lookups succeed and fails only the folder admission, so the test can see what
// setup had already stored when it stopped.
class RefusingApp : public FakeApp {
public:
    std::expected<void, std::string> allow_folder(const fs::path&) override {
        return std::unexpected(std::string("the disk is gone"));
    }
};

TEST(Setup, RegistersBothValuesAndTouchesNothingOnDisk) {
    TempDir dir;
    // Its own temporary folder: setup sweeps it.
    testing::TmpdirOverride tmpdir(dir.path().string());
    FakeApp app;
    app.resources = dir / "resources";
    // This folder does not exist, so the paths below can only have been derived from it, never
    // created.
    app.data_home = dir / "no-such/data";
    CommandContext state{&app, nullptr, nullptr};

    ASSERT_TRUE(setup(app, state));

    ASSERT_TRUE(state.exiftool);
    EXPECT_EQ(state.exiftool->perl(), "/usr/bin/perl");
    EXPECT_EQ(state.exiftool->script(), dir / "resources/exiftool/exiftool");
    ASSERT_TRUE(state.libraries);
    EXPECT_EQ(state.libraries->index_path(), dir / "no-such/data/tamrel/index.sqlite");
    EXPECT_EQ(state.libraries->thumbnails_root(), dir / "no-such/data/tamrel/thumbnails");
    // Only the thumbnail folder is admitted; index.sqlite sits beside it in data/tamrel, outside
    // the admitted folder.
    EXPECT_EQ(app.allowed(), std::vector<fs::path>{dir / "no-such/data/tamrel/thumbnails"});
    EXPECT_FALSE(fs::exists(dir / "no-such"));
    EXPECT_FALSE(fs::exists(dir / "resources"));

    // A second setup on a context that already holds both values throws instead of replacing them.
    EXPECT_THROW((void)setup(app, state), FatalError) << "the values are registered once";
}

// What the user typed for a write of a run that was killed is not left in the temporary folder
// past the next start.
TEST(Setup, RemovesTheValueFoldersThatKilledRunsLeftBehind) {
    TempDir dir;
    testing::TmpdirOverride tmpdir(dir.path().string());
    fs::create_directory(dir / "tamrel-edit-Killed");
    testing::write_file(dir / "tamrel-edit-Killed" / "value-0", "typed text");
    FakeApp app;
    app.resources = dir / "resources";
    app.data_home = dir / "data";
    CommandContext state{&app, nullptr, nullptr};
    ASSERT_TRUE(setup(app, state));
    EXPECT_FALSE(fs::exists(dir / "tamrel-edit-Killed"));
}

TEST(Setup, StopsAtTheFirstFailureWithItsText) {
    FakeApp no_resources;
    no_resources.resources = std::unexpected(std::string("no executable"));
    FakeApp no_data;
    no_data.data_home = std::unexpected(std::string("unknown path"));
    RefusingApp refusing;

    // exiftool_registered is true only for the admission failure, the last step, because ExifTool
    // is stored before the folder is admitted; libraries is null in every case.
    const struct {
        AppHandle* app;
        std::string message;
        bool exiftool_registered;
    } cases[] = {
        {&no_resources, "Could not resolve the ExifTool resource path: no executable", false},
        {&no_data, "Could not resolve the user data folder: unknown path", false},
        {&refusing, "Could not allow the thumbnail folder: the disk is gone", true},
    };
    for (const auto& c : cases) {
        CommandContext state{c.app, nullptr, nullptr};
        auto result = setup(*c.app, state);
        ASSERT_FALSE(result) << c.message;
        EXPECT_EQ(result.error(), c.message);
        EXPECT_EQ(state.exiftool != nullptr, c.exiftool_registered) << c.message;
        EXPECT_EQ(state.libraries, nullptr) << c.message;
    }
}

TEST(ContextThread, BuildsOnAThreadWithAnEightMebibyteStack) {
    const auto [stack, thread] = build_on_context_thread<std::pair<std::size_t, pthread_t>>([] {
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        std::size_t size = 0;
        pthread_attr_getstacksize(&attributes, &size);
        pthread_attr_destroy(&attributes);
        return std::pair{size, pthread_self()};
    });
    // EXPECT_GE lets the reported stack be larger than kContextThreadStack.
    EXPECT_GE(stack, kContextThreadStack);
    EXPECT_FALSE(pthread_equal(thread, pthread_self()));
}

TEST(ContextThreadDeathTest, AFatalErrorWhileBuildingEndsTheProcessWith101) {
    // The threadsafe style re-runs the test binary for the death test, which the fork-based
    // default cannot do reliably once threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_on_context_thread([] { fatal("no icon"); }), ::testing::ExitedWithCode(101),
                "the generated application context failed during creation: no icon");
}

}  // namespace
}  // namespace tamrel
