/*
 * Tests AssetScope and load_asset. AssetScope admits folders and single files, and it answers
 * whether an absolute path lies inside them once links and dot components are resolved. load_asset
 * serves admitted regular files with a MIME type. The fixture sets an admitted folder beside a
 * sibling that shares its name prefix, a secret file, and links that lead in and out, so the cases
 * can try each way a path might escape. Other tests use inotify to show that refused entries are
 * never opened, even while another thread swaps a folder for a link. The URL and file URI decoders
 * and the admitting of dropped items are tested last.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/asset_scope.hpp"
#include "platform/process.hpp"
#include "support/support.hpp"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// root/photos/a is admitted; everything else is laid out to tempt the check.
class AssetScopeTest : public ::testing::Test {
protected:
    // Each link is resolved from its own folder: link-out climbs two levels to secret.txt,
    // dir-link leads to the sibling ab, and link-in at the top leads back into the admitted
    // folder.
    void SetUp() override {
        write_file(dir / "photos/a/img.jpg", "jpeg");
        write_file(dir / "photos/a/sub/deep.jpg", "deep");
        write_file(dir / "photos/ab/other.jpg", "other");
        write_file(dir / "secret.txt", "secret");
        fs::create_symlink("../../secret.txt", dir / "photos/a/link-out");
        fs::create_directory_symlink("../ab", dir / "photos/a/dir-link");
        fs::create_symlink("photos/a/img.jpg", dir / "link-in");
        // Only photos/a is admitted here; tests that need more scope add it themselves.
        ASSERT_TRUE(scope.allow_folder(dir / "photos/a"));
    }
    TempDir dir;
    AssetScope scope;
};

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
    // Each case is joined onto the temporary folder so that it is absolute. The expected answer
    // follows from where the path lands after links and dot components are resolved, not from its
    // text.
    for (const auto& c : cases) EXPECT_EQ(scope.is_allowed(dir / c.path), c.allowed) << c.path;
    EXPECT_FALSE(scope.is_allowed("photos/a/img.jpg")) << "a relative path is never allowed";
    // An empty path is refused as well.
    EXPECT_FALSE(scope.is_allowed(""));
}

TEST_F(AssetScopeTest, AdmitsAFolderBeforeItExistsAndASingleFile) {
    // A folder can be admitted before it exists. is_allowed then decides for files created under
    // it later, and the index file beside the admitted folder stays outside.
    ASSERT_TRUE(scope.allow_folder(dir / "data/tamrel/thumbnails"));
    EXPECT_FALSE(fs::exists(dir / "data")) << "admitting creates nothing";
    write_file(dir / "data/tamrel/thumbnails/1/2-1.jpg", "thumb");
    EXPECT_TRUE(scope.is_allowed(dir / "data/tamrel/thumbnails/1/2-1.jpg"));
    EXPECT_FALSE(scope.is_allowed(dir / "data/tamrel/index.sqlite"));

    // allow_file opens an exception for one file inside a sibling folder that is otherwise
    // refused.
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

TEST_F(AssetScopeTest, AdmittingWhileOthersAskIsSafe) {
    std::vector<std::thread> threads;
    // Even-numbered threads keep admitting new folders while odd-numbered threads keep asking
    // about a file admitted in SetUp. Every answer must stay true however the admissions
    // interleave.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                if (t % 2 == 0) {
                    (void)scope.allow_folder(dir / ("extra-" + std::to_string(t) + "-" + std::to_string(i)));
                } else {
                    // The path is made canonical before it is passed, so this call checks only the
                    // scope's lookup while other threads insert folders.
                    EXPECT_TRUE(scope.admits_canonical(fs::canonical(dir / "photos/a/img.jpg")));
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // extra-2-199 is the last folder thread 2 admits (t = 2, i = 199), so it must be in force once
    // all threads have joined.
    EXPECT_TRUE(scope.is_allowed(dir / "extra-2-199/x.jpg"));
}

TEST_F(AssetScopeTest, LoadsOnlyAdmittedRegularFiles) {
    auto loaded = load_asset(scope, dir / "photos/a/sub/deep.jpg");
    ASSERT_TRUE(loaded) << loaded.error().message;
    EXPECT_EQ(loaded->bytes, "deep");
    EXPECT_EQ(loaded->mime_type, "image/jpeg");

    // A FIFO named like a photo. Opening a FIFO for reading would wait for a writer, so load_asset
    // must refuse it from its type alone.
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
    // The expected kinds split paths that resolve outside (PermissionDenied), a missing file
    // inside (NotFound), and entries inside that are not regular files (Io).
    for (const auto& r : refusals) {
        auto refused = load_asset(scope, dir / r.path);
        ASSERT_FALSE(refused) << r.path;
        EXPECT_EQ(refused.error().kind, r.kind) << r.path << ": " << refused.error().message;
    }
}

// A library opened through a link is admitted as it was named; its photos are asked for by that
// name, and by the real one.
TEST_F(AssetScopeTest, AFolderAdmittedThroughALinkServesItsFilesByEitherPath) {
    // shortcut is an absolute link to photos/a, and the folder is admitted under the link's own
    // name.
    fs::create_directory_symlink(dir / "photos/a", dir / "shortcut");
    ASSERT_TRUE(scope.allow_folder(dir / "shortcut"));
    for (const fs::path& path : {dir / "shortcut/sub/deep.jpg", dir / "photos/a/sub/deep.jpg"}) {
        auto loaded = load_asset(scope, path);
        ASSERT_TRUE(loaded) << path << ": " << loaded.error().message;
        EXPECT_EQ(loaded->bytes, "deep");
    }
    // Reached through shortcut, link-out still resolves to secret.txt outside, so admitting the
    // link does not widen the scope.
    auto outside = load_asset(scope, dir / "shortcut/link-out");
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().kind, ErrorKind::PermissionDenied);
}

// The files opened in a folder, as inotify reports them. Looking at an entry without opening it
// (O_PATH) is not reported; every real open is, before the open returns.
class OpenWatch {
public:
    // Watches only open events on this folder. The descriptor does not block, so opened() drains
    // what is queued and returns instead of waiting.
    explicit OpenWatch(const fs::path& folder) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        EXPECT_TRUE(fd_);
        EXPECT_GE(::inotify_add_watch(fd_.get(), folder.c_str(), IN_OPEN), 0);
    }
    std::vector<std::string> opened() {
        std::vector<std::string> names;
        alignas(struct inotify_event) char buffer[4096];
        // Reads until the descriptor has nothing left, which ends the loop with a result of zero
        // or less. One read may hold several events of different lengths.
        for (ssize_t got; (got = ::read(fd_.get(), buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
                // Each event is the fixed header followed by len bytes of name, so the next event
                // starts after both. A len of 0 means the event concerns the watched folder
                // itself, which is recorded as ".".
                at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
                names.push_back(event->len > 0 ? event->name : ".");
            }
        }
        return names;
    }

private:
    UniqueFd fd_;
};

TEST_F(AssetScopeTest, NeverOpensAFifo) {
    ASSERT_EQ(::mkfifo((dir / "photos/a/fifo.jpg").c_str(), 0600), 0);
    // The watch starts after the FIFO exists, so any open it reports can only come from
    // load_asset.
    OpenWatch watch(dir / "photos/a");
    auto refused = load_asset(scope, dir / "photos/a/fifo.jpg");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Io) << refused.error().message;
    EXPECT_EQ(watch.opened(), std::vector<std::string>{});
}

// Another program exchanges a folder inside the admitted one with a link to an outside folder
// over and over while the page asks for files below it: nothing outside is ever opened (a FIFO
// there would already have effects), and what is served is always the admitted file.
TEST_F(AssetScopeTest, AFolderSwappedForALinkNeverLeadsAnOpenOutside) {
    const fs::path inside = dir / "photos/a/sub";
    const fs::path decoy = dir / "photos/a/decoy";
    write_file(inside / "pipe.jpg", "inside");
    write_file(dir / "outside/deep.jpg", "outside");
    ASSERT_EQ(::mkfifo((dir / "outside/pipe.jpg").c_str(), 0600), 0);
    // decoy is a link to outside, which holds a deep.jpg and a FIFO under the same name as the
    // inside pipe.jpg. Once the two names are exchanged, inside/pipe.jpg leads to that FIFO.
    fs::create_directory_symlink(dir / "outside", decoy);
    OpenWatch watch(dir / "outside");

    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
        while (!stop) {
            // RENAME_EXCHANGE swaps the two names in one step, so at every moment one name is the
            // real folder and the other is the link.
            ASSERT_EQ(::renameat2(AT_FDCWD, inside.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE), 0);
            ++swaps;
        }
    });
    int served = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < give_up) {
        // Both names exist in either state: the real files inside, and deep.jpg and a FIFO
        // outside. Only the inside contents may ever be served.
        for (const auto& [name, content] : {std::pair{"deep.jpg", "deep"}, std::pair{"pipe.jpg", "inside"}}) {
            auto loaded = load_asset(scope, inside / name);
            // A load may be refused while the folder is swapped. Only loads that succeed are
            // counted, and they must carry the inside content.
            if (loaded) {
                ++served;
                EXPECT_EQ(loaded->bytes, content);
            }
        }
    }
    stop = true;
    swapper.join();
    // If the swapper stopped with the link in place, one more exchange puts the real folder back
    // at inside.
    if (fs::is_symlink(inside)) {
        ASSERT_EQ(::renameat2(AT_FDCWD, inside.c_str(), AT_FDCWD, decoy.c_str(), RENAME_EXCHANGE), 0);
    }

    // Together the swap count and the served count show the race really ran, so the empty open
    // list means something.
    EXPECT_GT(swaps, 100);
    EXPECT_GT(served, 0);
    EXPECT_EQ(watch.opened(), std::vector<std::string>{});
}

// The web view cannot decode HEIC or TIFF: those come out as JPEG, told by content, not by name.
TEST_F(AssetScopeTest, ServesHeicAndTiffAsJpeg) {
    const fs::path fixtures = TAMREL_TEST_FIXTURES;
    fs::copy_file(fixtures / "IMG_5195.HEIC", dir / "photos/a/phone.HEIC");
    fs::copy_file(fixtures / "Arbitro.tiff", dir / "photos/a/scan.tif");
    fs::copy_file(fixtures / "IMG_5195.HEIC", dir / "photos/a/misnamed.jpg");
    // A plain JPEG is copied as well, to check below that it is passed through without conversion.
    fs::copy_file(fixtures / "landscape_1.jpg", dir / "photos/a/plain.jpg");
    const std::string jpeg_start = "\xFF\xD8\xFF";
    for (const char* name : {"phone.HEIC", "scan.tif", "misnamed.jpg"}) {
        auto loaded = load_asset(scope, dir / "photos/a" / name);
        ASSERT_TRUE(loaded) << name << ": " << loaded.error().message;
        EXPECT_EQ(loaded->mime_type, "image/jpeg") << name;
        EXPECT_TRUE(loaded->bytes.starts_with(jpeg_start)) << name;
    }
    // A JPEG is served byte for byte.
    auto plain = load_asset(scope, dir / "photos/a/plain.jpg");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->bytes, testing::read_file(fixtures / "landscape_1.jpg"));

    // A damaged HEIC is an error that names the photo, not the descriptor it was read through.
    const std::string heic = testing::read_file(fixtures / "IMG_5195.HEIC");
    // Keeping a third of the HEIC bytes gives a file that starts like HEIC but cannot be decoded,
    // so the failure happens during conversion.
    write_file(dir / "photos/a/cut.heic", heic.substr(0, heic.size() / 3));
    auto cut = load_asset(scope, dir / "photos/a/cut.heic");
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().kind, ErrorKind::Io);
    EXPECT_TRUE(cut.error().message.starts_with("Could not show \"" + (dir / "photos/a/cut.heic").string() + "\": "))
        << cut.error().message;
}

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
    // The file scheme is accepted in any case, with an empty host or localhost. Any other host or
    // scheme, or a URI with no path, gives nothing.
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
    const std::string uris[] = {"file://" + (dir / "folder").native(), "file://" + (dir / "single.jpg").native(),
                                "file://" + (dir / "gone").native(), "https://example.org/x.jpg"};
    // The folder URI admits a whole folder and the file URI admits one file. The URI of a missing
    // entry and the web URL are skipped without stopping the others.
    admit_dropped(scope, uris);
    EXPECT_TRUE(scope.is_allowed(dir / "folder/inner/x.jpg"));
    EXPECT_TRUE(scope.is_allowed(dir / "single.jpg"));
    EXPECT_FALSE(scope.is_allowed(dir / "beside.jpg"));
    EXPECT_FALSE(scope.is_allowed(dir / "gone"));
}

}  // namespace
}  // namespace tamrel
