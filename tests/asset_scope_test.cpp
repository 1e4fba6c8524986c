#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "asset_scope.hpp"
#include "support.hpp"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// root/photos/a is admitted; everything else is laid out to tempt the check.
class AssetScopeTest : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(dir / "photos/a/img.jpg", "jpeg");
        write_file(dir / "photos/a/sub/deep.jpg", "deep");
        write_file(dir / "photos/ab/other.jpg", "other");
        write_file(dir / "secret.txt", "secret");
        // Link targets are relative to the link's folder: from photos/a, ../../secret.txt reaches
        // the secret file at the root.
        fs::create_symlink("../../secret.txt", dir / "photos/a/link-out");
        // From photos/a, ../ab is the sibling folder, so dir-link/other.jpg resolves outside the
        // admitted one.
        fs::create_directory_symlink("../ab", dir / "photos/a/dir-link");
        fs::create_symlink("photos/a/img.jpg", dir / "link-in");
        ASSERT_TRUE(scope.allow_folder(dir / "photos/a"));
    }
    TempDir dir;
    AssetScope scope;
};

// photos/ab is refused although its text starts with photos/a, because a must match a whole path
// component.
TEST_F(AssetScopeTest, ComparesCanonicalPathsComponentByComponent) {
    const struct {
        std::string path;
        bool allowed;
    } cases[] = {
        {"photos/a/img.jpg", true},
        {"photos/a/sub/deep.jpg", true},
        {"photos/a", true},
        {"photos/a/", true},
        {"photos/a/not-yet.jpg", true},         // inside, even before it exists
        {"photos/a/../a/img.jpg", true},
        {"link-in", true},                     // a link from outside to a file inside
        {"photos/ab/other.jpg", false},         // a sibling sharing the prefix
        {"photos/ab", false},
        {"photos/a/../ab/other.jpg", false},
        {"photos/a/../../secret.txt", false},
        {"photos/a/link-out", false},           // a link inside leading outside
        {"photos/a/dir-link/other.jpg", false},
        {"photos", false},
        {"secret.txt", false},
    };
    // Every case is joined to the temporary folder and so is absolute; not-yet.jpg shows that a
    // missing last component does not cause a refusal.
    for (const auto& c : cases) EXPECT_EQ(scope.is_allowed(dir / c.path), c.allowed) << c.path;
    EXPECT_FALSE(scope.is_allowed("photos/a/img.jpg")) << "a relative path is never allowed";
    EXPECT_FALSE(scope.is_allowed(""));
}

TEST_F(AssetScopeTest, AdmitsAFolderBeforeItExistsAndASingleFile) {
    // Admitted while none of data/ exists, as setup does; a file written there later is admitted,
    // while index.sqlite beside the folder is not.
    ASSERT_TRUE(scope.allow_folder(dir / "data/tamrel/thumbnails"));
    EXPECT_FALSE(fs::exists(dir / "data")) << "admitting creates nothing";
    write_file(dir / "data/tamrel/thumbnails/1/2-1.jpg", "thumb");
    EXPECT_TRUE(scope.is_allowed(dir / "data/tamrel/thumbnails/1/2-1.jpg"));
    EXPECT_FALSE(scope.is_allowed(dir / "data/tamrel/index.sqlite"));

    ASSERT_TRUE(scope.allow_file(dir / "photos/ab/other.jpg"));
    EXPECT_TRUE(scope.is_allowed(dir / "photos/ab/other.jpg"));
    write_file(dir / "photos/ab/next.jpg", "next");
    EXPECT_FALSE(scope.is_allowed(dir / "photos/ab/next.jpg")) << "a file admits nothing beside it";
    EXPECT_FALSE(scope.is_allowed(dir / "photos/ab"));
}

TEST_F(AssetScopeTest, RefusesRelativeFolders) {
    auto refused = scope.allow_folder("photos");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the path \"photos\" is not absolute");
}

// Threads 0 and 2 each admit 200 new folders while threads 1 and 3 ask about a file admitted in
// SetUp. After the join, the last folder thread 2 admitted, extra-2-199, must be in effect even
// though it was never created.
TEST_F(AssetScopeTest, AdmittingWhileOthersAskIsSafe) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                if (t % 2 == 0) {
                    (void)scope.allow_folder(dir / ("extra-" + std::to_string(t) + "-" + std::to_string(i)));
                } else {
                    // admits_canonical takes a path that is already canonical; fs::canonical needs
                    // the file to exist, which img.jpg does.
                    EXPECT_TRUE(scope.admits_canonical(fs::canonical(dir / "photos/a/img.jpg")));
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(scope.is_allowed(dir / "extra-2-199/x.jpg"));
}

TEST_F(AssetScopeTest, LoadsOnlyAdmittedRegularFiles) {
    auto loaded = load_asset(scope, dir / "photos/a/sub/deep.jpg");
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->bytes, "deep");
    EXPECT_EQ(loaded->mime_type, "image/jpeg");

    // A FIFO inside the admitted folder passes the scope check, so its Io refusal below must come
    // from the regular-file test.
    ASSERT_EQ(::mkfifo((dir / "photos/a/fifo.jpg").c_str(), 0600), 0);  // must not block the reader
    const struct {
        std::string path;
        ErrorKind kind;
    } refusals[] = {
        {"secret.txt", ErrorKind::PermissionDenied},
        {"photos/ab/other.jpg", ErrorKind::PermissionDenied},
        {"photos/a/link-out", ErrorKind::PermissionDenied},
        {"photos/a/../../secret.txt", ErrorKind::PermissionDenied},
        {"photos/a/missing.jpg", ErrorKind::NotFound},
        {"photos/a/sub", ErrorKind::Io},
        {"photos/a/fifo.jpg", ErrorKind::Io},
    };
    // The scope is checked first: anything outside it is PermissionDenied. Inside it, missing.jpg
    // gives NotFound, and a folder or FIFO gives Io.
    for (const auto& r : refusals) {
        auto refused = load_asset(scope, dir / r.path);
        ASSERT_FALSE(refused) << r.path;
        EXPECT_EQ(refused.error().kind, r.kind) << r.path << ": " << refused.error().message;
    }
}

// Only the asset scheme with host localhost is accepted. The decoded path must start with /,
// written either as %2F or as a second slash. The query and fragment are dropped, and %ff stays a
// raw byte. A bad or truncated escape, or an encoded NUL, rejects the URL, and .. is left for the
// scope to resolve.
TEST(AssetUrl, DecodesTheEncodedAbsolutePath) {
    const struct {
        std::string url;
        std::optional<std::string> path;
    } cases[] = {
        {"asset://localhost/%2Fphotos%2Fa%20b.jpg", "/photos/a b.jpg"},
        {"asset://localhost/%2Fp%2Fx.jpg?v=2#top", "/p/x.jpg"},
        {"asset://localhost//p/x.jpg", "/p/x.jpg"},
        {"asset://localhost/%2F%C3%A9%ff", "/\xC3\xA9\xFF"},
        {"asset://localhost/%2Fp%2F..%2Fq", "/p/../q"},  // resolved later, by the scope
        {"asset://localhost/p%2Fx", std::nullopt},
        {"asset://localhost/", std::nullopt},
        {"asset://other/%2Fp", std::nullopt},
        {"tamrel://localhost/%2Fp", std::nullopt},
        {"asset://localhost/%2Fp%zz", std::nullopt},
        {"asset://localhost/%2Fp%2", std::nullopt},
        {"asset://localhost/%2Fp%00x", std::nullopt},
    };
    for (const auto& c : cases) {
        auto path = asset_path_from_url(c.url);
        ASSERT_EQ(path.has_value(), c.path.has_value()) << c.url;
        if (path) {
            EXPECT_EQ(path->native(), *c.path) << c.url;
        }
    }
}

// The scheme is matched without regard to case; an empty host or localhost is accepted, and any
// other host is refused.
TEST(AssetUrl, ReadsLocalFileUris) {
    const struct {
        std::string uri;
        std::optional<std::string> path;
    } cases[] = {
        {"file:///tmp/a%20b", "/tmp/a b"},
        {"file://localhost/x/y", "/x/y"},
        {"FILE:///x", "/x"},
        {"file://server/x", std::nullopt},
        {"http://localhost/x", std::nullopt},
        {"file:", std::nullopt},
    };
    for (const auto& c : cases) {
        auto path = path_from_file_uri(c.uri);
        ASSERT_EQ(path.has_value(), c.path.has_value()) << c.uri;
        if (path) {
            EXPECT_EQ(path->native(), *c.path) << c.uri;
        }
    }
}

TEST(AssetUrl, DroppedFoldersAndFilesAreAdmitted) {
    TempDir dir;
    write_file(dir / "folder/inner/x.jpg", "x");
    write_file(dir / "single.jpg", "s");
    write_file(dir / "beside.jpg", "b");
    AssetScope scope;
    // Of the four URIs, only the existing folder and the existing file are admitted; the missing
    // path and the https address admit nothing, as the checks below show.
    const std::string uris[] = {"file://" + (dir / "folder").native(), "file://" + (dir / "single.jpg").native(),
                                "file://" + (dir / "gone").native(), "https://example.org/x.jpg"};
    admit_dropped(scope, uris);
    EXPECT_TRUE(scope.is_allowed(dir / "folder/inner/x.jpg"));
    EXPECT_TRUE(scope.is_allowed(dir / "single.jpg"));
    // Admitting single.jpg admits that file alone, not the folder it is in.
    EXPECT_FALSE(scope.is_allowed(dir / "beside.jpg"));
    EXPECT_FALSE(scope.is_allowed(dir / "gone"));
}

}  // namespace
}  // namespace tamrel
