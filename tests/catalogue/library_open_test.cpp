// The library state over a real index: opening folders, looking up libraries and photos, reading
// and storing batches, and removals racing opens.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <barrier>
#include <set>
#include <thread>

#include "exiftool/exiftool.hpp"
#include "catalogue/index_fixtures.hpp"
#include "catalogue/library.hpp"
#include "catalogue/library_commands.hpp"
#include "support/support.hpp"
#include "support/unprivileged.hpp"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::facts;
using testing::side_execute;
using testing::side_integer;
using testing::TempDir;
using testing::value_of;

// Shared setup for these tests: a temporary folder with the index and thumbnails under data/ and
// an empty photos folder. Members are built in declaration order, so the Libraries object exists
// before the constructor body creates the photos folder. The unreadable-folder test below checks
// that no index.sqlite exists after a refused open, so building Libraries alone does not create
// the index file.
struct World {
    TempDir dir;
    Libraries libraries{dir / "data" / "index.sqlite", dir / "data" / "thumbnails"};
    fs::path photos = dir / "photos";

    World() { fs::create_directories(photos); }
};

TEST(LibraryOpen, OpensFindsAgainAndReplacesTheOpenLibrary) {
    World w;
    // The first open of a folder makes a new row with no photos and no last scan time, and makes
    // that row the open library.
    const auto first = value_of(w.libraries.open(w.photos));
    EXPECT_EQ(first.root, w.photos.native());
    EXPECT_EQ(first.photo_count, 0u);
    EXPECT_FALSE(first.last_scan_at);
    EXPECT_EQ(*w.libraries.open_root(first.id), w.photos);
    // The scan job is kept so the test can check that opening the same library again cancels it.
    auto scan = *w.libraries.begin_scan(first.id);

    // The same text again is the same row; with a trailing slash it is another one.
    EXPECT_EQ(value_of(w.libraries.open(w.photos)).id, first.id);
    EXPECT_TRUE(scan.cancelled());
    // After that reopen the scan slot is free again, so a new scan can begin at once.
    EXPECT_TRUE(w.libraries.begin_scan(first.id));
    // Roots are compared as text, so "photos/" is a second row. Opening it also replaces the open
    // library, which is why the first id is then refused.
    const auto slashed = value_of(w.libraries.open(w.photos.native() + "/"));
    EXPECT_NE(slashed.id, first.id);
    EXPECT_EQ(slashed.root, w.photos.native() + "/");
    EXPECT_EQ(w.libraries.open_root(first.id).error().message,
              "Library " + std::to_string(first.id) + " is not the open library");

    // A link to a folder is a folder.
    fs::create_directory_symlink(w.photos, w.dir / "link");
    // The symlink's own path is stored as the root (the listing below shows it), not the folder it
    // points to.
    EXPECT_TRUE(w.libraries.open(w.dir / "link"));
    // Most recently opened first.
    auto listed = value_of(list_libraries(w.libraries));
    // Three rows: the plain path, the slashed path and the link. Opening the plain path a second
    // time reused its row and added none.
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].root, (w.dir / "link").native());
    EXPECT_EQ(listed[1].id, slashed.id);
}

// Each refused open must leave the earlier open library, its running scan and the library list
// exactly as they were.
TEST(LibraryOpen, RefusesBadFoldersAndLeavesTheOpenLibraryAlone) {
    World w;
    const auto open = value_of(w.libraries.open(w.photos));
    auto scan = *w.libraries.begin_scan(open.id);
    testing::write_file(w.dir / "file.jpg", "x");
    const std::string dir = w.dir.path().native();

    struct Case {
        fs::path root;
        ErrorKind kind;
        std::string message;
    };
    // Messages quote the path with escapes: a byte that is not valid UTF-8 appears as \xFF and an
    // embedded NUL as \0. Only the missing folder is NotFound, and it carries the OS error text.
    // Every other case is InvalidInput.
    const Case cases[] = {
        {"photos/2024", ErrorKind::InvalidInput, "Folder path is not absolute: \"photos/2024\""},
        {dir + "/bad\xff", ErrorKind::InvalidInput, "Folder path is not UTF-8: \"" + dir + "/bad\\xFF\""},
        {fs::path(dir + "/photos" + std::string(1, '\0') + "/etc"), ErrorKind::InvalidInput,
         "Folder path holds a NUL byte: \"" + dir + "/photos\\0/etc\""},
        {w.dir / "file.jpg", ErrorKind::InvalidInput, "\"" + dir + "/file.jpg\" is not a folder"},
        {w.dir / "gone", ErrorKind::NotFound,
         "Could not open the folder \"" + dir + "/gone\": No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        auto opened = w.libraries.open(c.root);
        // The message is streamed into each assertion so a failing case names itself.
        ASSERT_FALSE(opened) << c.message;
        EXPECT_EQ(opened.error().kind, c.kind) << c.message;
        EXPECT_EQ(opened.error().message, c.message);
    }
    EXPECT_EQ(*w.libraries.open_root(open.id), w.photos);
    EXPECT_FALSE(scan.cancelled());
    // A refused open leaves no row behind, so only the first library is listed.
    EXPECT_EQ(value_of(list_libraries(w.libraries)).size(), 1u);  // no row for the refused ones
}

TEST(LibraryOpen, UnreadableFolderIsRefusedBeforeAnyIndexWork) {
    World w;
    // The temp folder becomes traversable by others, so a process without the owner's rights can
    // reach "locked". Without this it would fail earlier, on the parent.
    fs::permissions(w.dir.path(), fs::perms::owner_all | fs::perms::others_exec);
    fs::create_directory(w.dir / "locked");
    fs::permissions(w.dir / "locked", fs::perms::owner_all | fs::perms::others_exec);  // searchable, not readable
    // The result comes back as one string, kind name and message joined by "|", so a single
    // comparison covers both.
    const std::string answer = testing::run_unprivileged([&] {
        auto opened = w.libraries.open(w.dir / "locked");
        return opened ? std::string("opened")
                      : std::string(error_kind_name(opened.error().kind)) + "|" + opened.error().message;
    });
    EXPECT_EQ(answer, "permissionDenied|Could not read the folder \"" + (w.dir / "locked").native() +
                          "\": Permission denied (os error 13)");
    // No index file exists afterwards, so the readability check runs before the index is opened or
    // created.
    EXPECT_FALSE(fs::exists(w.dir / "data" / "index.sqlite"));
}

TEST(LibraryOpen, KnownAndOpenPhoto) {
    World w;
    // On a fresh index an unknown library id gets the "not in the index" error, not the "not the
    // open library" one.
    EXPECT_EQ(w.libraries.known(42).error().message, "Library 42 is not in the index");
    const auto library = value_of(w.libraries.open(w.photos));
    // This second library is created through the index and never opened, so its photos belong to a
    // library that is not open.
    const auto other = value_of(w.libraries.index().library_for_root("/elsewhere"));
    auto ids = testing::add_photos(w.libraries.index(), library.id, {"a/b.jpg", "c.jpg"});
    auto foreign = testing::add_photos(w.libraries.index(), other, {"d.jpg"});
    // Photo c.jpg is flagged missing, with a stored time of 2000, to show that open_photo does not
    // filter missing rows.
    ASSERT_TRUE(w.libraries.index().mark_missing(ids["c.jpg"], 2000));

    const auto photo = value_of(w.libraries.open_photo(ids["a/b.jpg"]));
    EXPECT_EQ(photo.root, w.photos);
    // The absolute path is the open root joined with the stored relative path.
    EXPECT_EQ(photo.absolute_path, w.photos / "a/b.jpg");
    EXPECT_EQ(photo.stored.library_id, library.id);
    EXPECT_TRUE(value_of(w.libraries.open_photo(ids["c.jpg"])).stored.missing);  // missing ones open too

    const PhotoId absent = 999;
    EXPECT_EQ(w.libraries.open_photo(absent).error().message, "Photo 999 is not in the index");
    // A photo that exists but belongs to another library is InvalidInput with its own message,
    // distinct from an unknown id.
    const auto not_open = w.libraries.open_photo(foreign["d.jpg"]);
    EXPECT_EQ(not_open.error().message, "Photo " + std::to_string(foreign["d.jpg"]) + " is not in the open library");
    EXPECT_EQ(not_open.error().kind, ErrorKind::InvalidInput);
}

// A batch reader whose answers a test scripts, recording each batch it was given.
struct ScriptedReader {
    // One entry per call of the reader, in call order. It is recorded before any failure, so
    // failed calls are counted too.
    std::vector<std::vector<fs::path>> batches;
    // Per path: a reading with this answer text, or an error message.
    std::map<fs::path, std::variant<std::string, AppError>> answers;
    // When set, every call fails with this error before the poison and per-path answers are looked
    // at.
    std::optional<AppError> whole_run;
    // A batch that holds one of these fails as a whole, as a run does when ExifTool hangs or dies
    // on one photo.
    std::set<fs::path> poison;

    // A fixed error naming the culprit's file name, so tests can build the expected error the same
    // way.
    static AppError run_failure(const fs::path& culprit) {
        return AppError::exiftool("ExifTool stopped on " + culprit.filename().native(), "/usr/bin/perl");
    }

    // The lambda captures this, so the ScriptedReader must outlive every reader it returns. A path
    // with no scripted answer makes answers.at throw std::out_of_range.
    BatchRead reader() {
        return [this](std::span<const fs::path> paths) -> Result<std::vector<Result<Answered>>> {
            batches.emplace_back(paths.begin(), paths.end());
            if (whole_run) return fail(*whole_run);
            for (const auto& path : paths) {
                if (poison.contains(path)) return fail(run_failure(path));
            }
            std::vector<Result<Answered>> out;
            for (const auto& path : paths) {
                const auto& answer = answers.at(path);
                if (const auto* error = std::get_if<AppError>(&answer)) {
                    out.push_back(fail(*error));
                } else {
                    testing::Reading reading;
                    reading.creator = std::get<std::string>(answer);
                    // The JSON names only the file, so a test can tell from the stored JSON whose
                    // answer a row received.
                    reading.json = R"({"SourceFile":")" + path.filename().native() + R"("})";
                    out.push_back(reading.answered());
                }
            }
            return out;
        };
    }
};

// Opens the photos folder and adds four rows, but writes files for only three. "gone.jpg" has a
// row and no file, which is the not-found case.
struct ReadWorld : World {
    LibraryId library = value_of(libraries.open(photos)).id;
    std::map<std::string, PhotoId> ids = testing::add_photos(libraries.index(), library, {"a.jpg", "b.jpg", "c.jpg", "gone.jpg"});
    ScriptedReader script;

    ReadWorld() {
        for (const char* name : {"a.jpg", "b.jpg", "c.jpg"}) testing::write_file(photos / name, name);
    }
    // Pairs each named row's id with its absolute path, in the order the names are given.
    std::vector<PhotoAt> batch(std::initializer_list<const char*> names) {
        std::vector<PhotoAt> out;
        for (const char* name : names) out.emplace_back(ids.at(name), photos / name);
        return out;
    }
    // Reads one integer column straight from the SQLite file over a separate connection. The tests
    // treat an empty result for read_size as nothing stored.
    std::optional<std::int64_t> column(const char* column, const char* name) {
        return side_integer(libraries.index_path(),
                            std::string("SELECT ") + column + " FROM photo WHERE id = " + std::to_string(ids.at(name)));
    }
    std::optional<std::string> scan_error(const char* name) { return value_of(libraries.index().photo(ids.at(name)))->listed.scan_error; }
};

TEST(ReadAndStore, StoresReadingsThenRecordsEveryKindOfFailure) {
    ReadWorld w;
    const AppError refused = AppError::exiftool("ExifTool could not read the photo", w.photos / "b.jpg");
    w.script.answers = {{w.photos / "a.jpg", std::string("Ann")}, {w.photos / "b.jpg", refused}, {w.photos / "c.jpg", std::string("Cy")}};

    // The input mixes a readable file, a missing file, a refused one and a readable one. Results
    // must come back in this order even though the missing file is left out of the ExifTool batch.
    const auto photos = w.batch({"a.jpg", "gone.jpg", "b.jpg", "c.jpg"});
    const auto entries = value_of(w.libraries.read_and_store(w.script.reader(), photos));

    ASSERT_EQ(w.script.batches.size(), 1u);  // the missing file never reaches ExifTool
    EXPECT_EQ(w.script.batches[0], (std::vector<fs::path>{w.photos / "a.jpg", w.photos / "b.jpg", w.photos / "c.jpg"}));
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0]->friendly.creator, "Ann");
    EXPECT_EQ(entries[1].error().message, "Could not open the photo \"" + (w.photos / "gone.jpg").native() +
                                              "\": No such file or directory (os error 2)");
    EXPECT_EQ(entries[1].error().kind, ErrorKind::NotFound);
    EXPECT_EQ(entries[2].error(), refused);
    EXPECT_EQ(entries[3]->friendly.creator, "Cy");

    // Readings are stored with the facts read before the batch; failures become scan errors.
    const auto stored = value_of(w.libraries.index().photo(w.ids["a.jpg"]));
    // The stored facts equal a fresh read of the file, which has not changed since the batch.
    EXPECT_EQ(stored->facts, FileFacts::read(w.photos / "a.jpg").value());
    EXPECT_EQ(stored->exiftool_json, R"({"SourceFile":"a.jpg"})");
    EXPECT_FALSE(stored->listed.scan_error);
    EXPECT_EQ(w.scan_error("gone.jpg"), entries[1].error().message);
    EXPECT_EQ(w.scan_error("b.jpg"), refused.message);
    // A refused read stores no read_size, only the scan error.
    EXPECT_FALSE(w.column("read_size", "b.jpg"));
}

TEST(ReadAndStore, AFailedRunIsReadAgainOnePhotoAtATimeSoOnlyItsCulpritFails) {
    ReadWorld w;
    w.script.answers = {{w.photos / "a.jpg", std::string("Ann")}, {w.photos / "b.jpg", std::string("Bo")},
                        {w.photos / "c.jpg", std::string("Cy")}};
    // Poisoning b.jpg makes the three-photo batch fail as a whole. The photos are then read one
    // per call, so only b.jpg fails and a.jpg and c.jpg are stored.
    w.script.poison = {w.photos / "b.jpg"};
    const auto entries =
        value_of(w.libraries.read_and_store(w.script.reader(), w.batch({"a.jpg", "gone.jpg", "b.jpg", "c.jpg"})));

    // Expected calls: the failed batch of three, then one call per photo in input order. gone.jpg
    // is never sent.
    const std::vector<std::vector<fs::path>> batches = {
        {w.photos / "a.jpg", w.photos / "b.jpg", w.photos / "c.jpg"},
        {w.photos / "a.jpg"},
        {w.photos / "b.jpg"},
        {w.photos / "c.jpg"},
    };
    EXPECT_EQ(w.script.batches, batches);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0]->friendly.creator, "Ann");
    EXPECT_EQ(entries[1].error().kind, ErrorKind::NotFound);
    EXPECT_EQ(entries[2].error(), ScriptedReader::run_failure(w.photos / "b.jpg"));
    EXPECT_EQ(entries[3]->friendly.creator, "Cy");
    EXPECT_FALSE(w.scan_error("a.jpg"));
    EXPECT_TRUE(w.column("read_size", "a.jpg"));
    EXPECT_EQ(w.scan_error("b.jpg"), "ExifTool stopped on b.jpg");
    EXPECT_FALSE(w.scan_error("c.jpg"));
    EXPECT_TRUE(w.column("read_size", "c.jpg"));
}

TEST(ReadAndStore, ARunThatFailsForEveryPhotoIsEachPhotosError) {
    ReadWorld w;
    w.script.whole_run = AppError::exiftool("ExifTool stopped answering", "/usr/bin/perl");
    // A whole-run error also fails each single-photo retry, so both readable photos end with that
    // error as their scan error.
    const auto entries = value_of(w.libraries.read_and_store(w.script.reader(), w.batch({"a.jpg", "gone.jpg", "c.jpg"})));
    EXPECT_EQ(entries[0].error(), *w.script.whole_run);
    EXPECT_EQ(entries[1].error().kind, ErrorKind::NotFound);
    EXPECT_EQ(entries[2].error(), *w.script.whole_run);
    EXPECT_EQ(w.scan_error("a.jpg"), "ExifTool stopped answering");
    EXPECT_EQ(w.scan_error("c.jpg"), "ExifTool stopped answering");

    // A single photo is not read twice.
    w.script.batches.clear();
    (void)value_of(w.libraries.read_and_store(w.script.reader(), w.batch({"b.jpg"})));
    EXPECT_EQ(w.script.batches.size(), 1u);
}

TEST(ReadAndStore, AStopEndsTheOnePhotoReadsAndLeavesTheRestAsTheyWere) {
    ReadWorld w;
    w.script.answers = {{w.photos / "a.jpg", std::string("Ann")}, {w.photos / "b.jpg", std::string("Bo")},
                        {w.photos / "c.jpg", std::string("Cy")}};
    w.script.poison = {w.photos / "c.jpg"};
    // The stop is asked for after the failed batch and the first photo read alone.
    const auto stop = [&] { return w.script.batches.size() >= 2; };
    const auto entries =
        value_of(w.libraries.read_and_store(w.script.reader(), w.batch({"a.jpg", "b.jpg", "gone.jpg", "c.jpg"}), stop));

    ASSERT_EQ(w.script.batches.size(), 2u);
    ASSERT_EQ(entries.size(), 4u);
    // With a stop, each entry is optional: present means decided, empty means skipped. Here a.jpg
    // and gone.jpg are decided, while b.jpg and c.jpg are left empty.
    ASSERT_TRUE(entries[0] && *entries[0]);
    EXPECT_EQ((*entries[0])->friendly.creator, "Ann");
    EXPECT_FALSE(entries[1]);
    ASSERT_TRUE(entries[2]);
    EXPECT_EQ(entries[2]->error().kind, ErrorKind::NotFound);  // never reached ExifTool
    EXPECT_FALSE(entries[3]);
    for (const char* unread : {"b.jpg", "c.jpg"}) {
        SCOPED_TRACE(unread);
        EXPECT_FALSE(w.scan_error(unread));
        EXPECT_FALSE(w.column("read_size", unread));
    }
    // The missing file's failure is still recorded, since it needed no ExifTool run.
    EXPECT_TRUE(w.scan_error("gone.jpg"));
}

TEST(ReadAndStore, NoExifToolRunWithoutAFileToRead) {
    ReadWorld w;
    // An empty input gives an empty result without calling the reader.
    EXPECT_TRUE(value_of(w.libraries.read_and_store(w.script.reader(), {})).empty());
    // With only a missing file, nothing is left to read, so the reader is never called, yet the
    // failure is still recorded.
    const auto entries = value_of(w.libraries.read_and_store(w.script.reader(), w.batch({"gone.jpg"})));
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_TRUE(w.script.batches.empty());
    EXPECT_TRUE(w.scan_error("gone.jpg"));
}

TEST(ReadAndStore, TwoPhotosOnOnePathShareOneAnswer) {
    ReadWorld w;
    w.script.answers = {{w.photos / "a.jpg", std::string("Ann")}};
    // Two different rows point at the same file, so the batch holds the path once and both rows
    // get the same answer and JSON.
    const PhotoAt photos[] = {{w.ids["a.jpg"], w.photos / "a.jpg"}, {w.ids["b.jpg"], w.photos / "a.jpg"}};
    const auto entries = value_of(w.libraries.read_and_store(w.script.reader(), photos));
    ASSERT_EQ(w.script.batches.size(), 1u);
    EXPECT_EQ(w.script.batches[0].size(), 1u);
    EXPECT_EQ(entries[0]->friendly.creator, "Ann");
    EXPECT_EQ(entries[1]->friendly.creator, "Ann");
    EXPECT_EQ(value_of(w.libraries.index().photo(w.ids["b.jpg"]))->exiftool_json, R"({"SourceFile":"a.jpg"})");
}

TEST(ReadAndStore, AnIndexWriteFailureEndsTheCallAtOnce) {
    ReadWorld w;
    w.script.answers = {{w.photos / "a.jpg", std::string("Ann")}, {w.photos / "b.jpg", std::string("Bo")},
                        {w.photos / "c.jpg", std::string("Cy")}};
    // The trigger aborts any update of exiftool_json for b.jpg, so storing b.jpg's reading fails
    // inside the index.
    side_execute(w.libraries.index_path(), "CREATE TRIGGER refuse BEFORE UPDATE OF exiftool_json ON photo WHEN NEW.id = " +
                                               std::to_string(w.ids["b.jpg"]) + " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    // Storing follows input order and stops at the first index error. a.jpg is stored, then b.jpg
    // fails, so gone.jpg and c.jpg are never touched.
    const auto outcome = w.libraries.read_and_store(w.script.reader(), w.batch({"a.jpg", "b.jpg", "gone.jpg", "c.jpg"}));
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().message.find("refused"), std::string::npos) << outcome.error().message;
    EXPECT_TRUE(w.column("read_size", "a.jpg"));   // stored before the failure
    EXPECT_FALSE(w.column("read_size", "c.jpg"));  // nothing stored after it
    EXPECT_FALSE(w.scan_error("gone.jpg"));        // and no failure recorded
}

TEST(ReadAndStore, RealExifToolReadsFixtures) {
    ReadWorld w;
    // TAMREL_TEST_FIXTURES is a build-time path to the fixture folder.
    const fs::path fixtures = TAMREL_TEST_FIXTURES;
    fs::copy_file(fixtures / "landscape_1.jpg", w.photos / "a.jpg", fs::copy_options::overwrite_existing);
    // HEIC content under a .jpg name, to check that reading goes by file content rather than
    // extension.
    fs::copy_file(fixtures / "IMG_5195.HEIC", w.photos / "b.jpg", fs::copy_options::overwrite_existing);
    testing::write_file(w.photos / "c.jpg", "not a picture");
    // A real ExifTool run under /usr/bin/perl with the script from testing::pinned_exiftool().
    SharedExifTool exiftool("/usr/bin/perl", testing::pinned_exiftool());

    const auto entries = value_of(w.libraries.read_and_store(exiftool, w.batch({"a.jpg", "b.jpg", "c.jpg", "gone.jpg"})));
    ASSERT_EQ(entries.size(), 4u);
    ASSERT_TRUE(entries[0]) << entries[0].error().message;
    ASSERT_TRUE(entries[1]) << entries[1].error().message;
    EXPECT_FALSE(entries[2]);
    EXPECT_FALSE(entries[3]);
    const auto stored = value_of(w.libraries.index().photo(w.ids["a.jpg"]));
    ASSERT_TRUE(stored->exiftool_json);
    EXPECT_NE(stored->exiftool_json->find("\"SourceFile\""), std::string::npos);
    // A file that is not a picture fails alone, and its error message becomes its scan error.
    EXPECT_EQ(w.scan_error("c.jpg"), entries[2].error().message);
}

// The rule that the three shared-state locks never nest holds for the ExifTool lock too: index
// work inside an ExifTool exchange fails at once instead of risking a deadlock.
TEST(SharedLocks, IndexWorkUnderTheExifToolLockIsFatal) {
    World w;
    // The fake ExifTool script is enough here, because the callbacks fail before any exchange with
    // it.
    SharedExifTool exiftool("/usr/bin/perl", fs::path(TAMREL_TEST_SCRIPTS) / "fake_exiftool.pl");
    try {
        (void)exiftool.run([&](ExifTool&) -> Result<int> {
            (void)w.libraries.index().libraries();
            return 0;
        });
        ADD_FAILURE() << "no fatal error";
    } catch (const FatalError& error) {
        EXPECT_STREQ(error.what(), kNestedLockMessage);
    }
    try {
        (void)exiftool.run([&](ExifTool&) -> Result<int> {
            (void)w.libraries.open_root(1);
            return 0;
        });
        ADD_FAILURE() << "no fatal error";
    } catch (const FatalError& error) {
        EXPECT_STREQ(error.what(), "an earlier panic while using ExifTool poisoned its lock");
    }
}

// An open whose index work overlapped a removal does that work again: it never ends up with a
// library whose row is gone.
TEST(LibraryRemoval, OpenOverlappingARemovalStartsOver) {
    World w;
    const auto library = value_of(w.libraries.open(w.photos));
    // Another library is made open first, because the open library cannot be removed (see the
    // concurrent test below).
    w.libraries.make_open("/elsewhere", 999);

    // The ticket is taken before the index lookup, so the removal happens between begin_open and
    // finish_open.
    const OpenTicket ticket = w.libraries.begin_open();
    const auto found = value_of(w.libraries.index().library_for_root(w.photos.native()));  // the open's index work
    ASSERT_EQ(found, library.id);
    ASSERT_TRUE(remove_library(w.libraries, library.id));
    // finish_open fails because a removal happened after the ticket was taken. The open library
    // stays 999.
    EXPECT_FALSE(w.libraries.finish_open(ticket, w.photos, found));
    EXPECT_EQ(*w.libraries.open_root(999), "/elsewhere");

    // A fresh open runs the index work again and gets a row that exists.
    const auto reopened = value_of(w.libraries.open(w.photos));
    EXPECT_TRUE(w.libraries.known(reopened.id));
}

TEST(LibraryRemovalConcurrent, OpenRacingRemovalOfTheSameRootKeepsARow) {
    World w;
    for (int round = 0; round < 30; ++round) {
        // Each round makes sure the row exists, finding it or creating it, then makes another root
        // open so the removal is allowed to start.
        const auto target = value_of(w.libraries.index().library_for_root(w.photos.native()));
        w.libraries.make_open("/elsewhere", -1);
        // The barrier releases both threads together so open and removal overlap as closely as
        // possible.
        std::barrier start(2);
        // Starts as an error so the assertion below fails if the opener never assigns a result.
        Result<Library> opened = fail(AppError{});
        Result<void> removed;
        {
            std::jthread opener([&] {
                start.arrive_and_wait();
                opened = w.libraries.open(w.photos);
            });
            std::jthread remover([&] {
                start.arrive_and_wait();
                removed = remove_library(w.libraries, target);
            });
        }
        ASSERT_TRUE(opened) << opened.error().message;
        // The removal may lose only because the open made the library open first. That case has
        // this exact message.
        if (!removed) {
            EXPECT_EQ(removed.error().message, "Library " + std::to_string(target) + " is open and cannot be removed");
        }
        // Whichever thread won, the opened row must still exist and be the open library.
        ASSERT_TRUE(w.libraries.known(opened->id)) << "round " << round;
        ASSERT_EQ(*w.libraries.open_root(opened->id), w.photos);
    }
}

}  // namespace
}  // namespace tamrel
