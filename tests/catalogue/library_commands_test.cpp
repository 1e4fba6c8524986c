// The library commands through the dispatcher, their JSON forms and the folder tree.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <barrier>
#include <random>
#include <thread>

#include "app/asset_scope.hpp"
#include "app/commands.hpp"
#include "exiftool/exiftool.hpp"
#include "catalogue/index_fixtures.hpp"
#include "catalogue/library.hpp"
#include "catalogue/library_commands.hpp"
#include "support/support.hpp"
#include "support/unprivileged.hpp"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::value_of;

// Every form is compact JSON with members in a fixed order and empty optionals written as null.
// LibraryInfo writes the Library members first and its four counts after. A Folder writes its
// children last, each in the same form.
TEST(LibraryJson, FormsAreCompactWithMembersInOrder) {
    const Library library{7, "/photos/2024", 12, std::nullopt};
    EXPECT_EQ(to_json_text(library.to_json()), R"({"id":7,"root":"/photos/2024","photoCount":12,"lastScanAt":null})");
    const LibraryInfo info{Library{-3, "/p", 0, 1700000000}, 2, 4096, 1, 5};
    EXPECT_EQ(to_json_text(info.to_json()),
              R"({"id":-3,"root":"/p","photoCount":0,"lastScanAt":1700000000,"backupCount":2,"backupBytes":4096,)"
              R"("missingCount":1,"scanErrorCount":5})");
    // The initialiser order is path, name, children, count, while the JSON places photoCount
    // before children.
    const Folder folder{"", "photos", {Folder{"a", "a", {}, 3}}, 3};
    EXPECT_EQ(to_json_text(folder.to_json()),
              R"({"path":"","name":"photos","photoCount":3,"children":[{"path":"a","name":"a","photoCount":3,"children":[]}]})");

    struct Case {
        PhotoSummary photo;
        const char* json;
    };
    // One case for each thumbnail view. pending has only a kind, made adds the path, and failed
    // adds the detail. The third case shows a quote in a name written as \".
    const Case cases[] = {
        {{1, "b.jpg", "a/b.jpg", "/p/a/b.jpg", "2024-05-01T10:00:00", std::nullopt, std::nullopt, ThumbnailPending{}},
         R"({"id":1,"name":"b.jpg","path":"a/b.jpg","absolutePath":"/p/a/b.jpg","dateTakenLocal":"2024-05-01T10:00:00",)"
         R"("scanError":null,"writeError":null,"thumbnail":{"kind":"pending"}})"},
        {{2, "c.jpg", "c.jpg", "/p/c.jpg", std::nullopt, "bad", "worse", ThumbnailAt{"/d/thumbnails/1/2-3.jpg"}},
         R"({"id":2,"name":"c.jpg","path":"c.jpg","absolutePath":"/p/c.jpg","dateTakenLocal":null,"scanError":"bad",)"
         R"("writeError":"worse","thumbnail":{"kind":"made","path":"/d/thumbnails/1/2-3.jpg"}})"},
        {{3, "d\"e.jpg", "d\"e.jpg", "/p/d\"e.jpg", std::nullopt, std::nullopt, std::nullopt, ThumbnailFailure{"no image"}},
         R"({"id":3,"name":"d\"e.jpg","path":"d\"e.jpg","absolutePath":"/p/d\"e.jpg","dateTakenLocal":null,)"
         R"("scanError":null,"writeError":null,"thumbnail":{"kind":"failed","detail":"no image"}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_json_text(c.photo.to_json()), c.json);
}

// The photo list is written directly; its bytes must be the JSON library's own.
TEST(LibraryJson, PhotoListTextIsTheJsonLibrarysText) {
    // controls holds every byte from 0x00 to 0x1f, all of which JSON requires to be escaped.
    std::string controls;
    for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
    // The rows mix control bytes, DEL, quotes, backslashes, multi-byte UTF-8, bytes that are not
    // valid UTF-8, a cut-off multi-byte sequence and a negative id. The hand-built text must match
    // the JSON library's escaping and its handling of invalid bytes byte for byte.
    const std::vector<PhotoSummary> photos{
        {1, "a.jpg", "a.jpg", "/p/a.jpg", std::nullopt, std::nullopt, std::nullopt, ThumbnailPending{}},
        {-2, "q\"b\\.jpg", "x/q\"b\\.jpg", "/p/x/q\"b\\.jpg", "2024-01-02T03:04:05", controls + "\x7f end",
         "Caf\xc3\xa9 \xf0\x9f\x93\xb7", ThumbnailAt{"/d/1/2-3.jpg"}},
        {3, "c.jpg", "c.jpg", "/p/c.jpg", std::nullopt, "bad \xff\xfe byte", "cut \xe2\x82", ThumbnailFailure{"line\nbreak\t\""}},
    };
    Json array = Json::array();
    for (const auto& photo : photos) array.push_back(photo.to_json());
    // The expected text is the whole array written by the JSON library in one go.
    EXPECT_EQ(photo_list_json(photos), to_json_text(array));
    // An empty list is still a bracketed array.
    EXPECT_EQ(photo_list_json({}), "[]");
}

// Three roots, each joined to "a/b.jpg" without a doubled slash. "/p" and "/p/" both give
// "/p/a/b.jpg", and "/" gives "/a/b.jpg". The thumbnail path is the store folder, then library 9,
// then "5-2.jpg" from photo id 5 and made version 2.
TEST(LibraryJson, SummaryJoinsTheRootAsGiven) {
    const ThumbnailStore store("/data/thumbnails");
    ListedPhoto row{5, "a/b.jpg", DateTakenLocal::parse("2024-01-02T03:04:05"), std::nullopt, std::nullopt, ThumbnailMade{2}};
    for (const auto& [root, absolute] : {std::pair{"/p", "/p/a/b.jpg"}, {"/p/", "/p/a/b.jpg"}, {"/", "/a/b.jpg"}}) {
        const PhotoSummary photo = summary(root, store, 9, row);
        EXPECT_EQ(photo.absolute_path, absolute);
        EXPECT_EQ(photo.name, "b.jpg");
        EXPECT_EQ(photo.date_taken_local, "2024-01-02T03:04:05");
        EXPECT_EQ(photo.thumbnail, ThumbnailView(ThumbnailAt{"/data/thumbnails/9/5-2.jpg"}));
    }
}

// root_name takes the last component after dropping trailing slashes and a trailing "." component.
// A root whose last component is ".." is returned whole. "/" stays "/". A byte that is not valid
// UTF-8 becomes the Unicode replacement character.
TEST(LibraryJson, RootNodeName) {
    const std::pair<const char*, const char*> cases[] = {
        {"/", "/"},
        {"/photos", "photos"},
        {"/photos/", "photos"},
        {"/photos/2024//", "2024"},
        {"/photos/.", "photos"},
        {"/photos/..", "/photos/.."},
        {"/a/b/../", "/a/b/../"},
        {"/photos/Caf\xc3\xa9", "Caf\xc3\xa9"},
        {"/photos/bad\xff", "bad\xef\xbf\xbd"},
    };
    for (const auto& [root, name] : cases) EXPECT_EQ(root_name(root), name) << root;
}

// The tree as first described: every node scans the whole folder list for its children.
Folder straightforward_tree(const std::vector<std::string>& folders, const std::string& path, const std::string& name,
                            const FolderCounts& counts) {
    // A folder with no entry in counts has no photos below it.
    Folder node{path, name, {}, counts.contains(path) ? counts.at(path) : 0};
    // Each call scans the whole folder list, so this build is quadratic in the number of folders.
    // It serves as the reference result that folder_tree must equal.
    for (const auto& folder : folders) {
        // The library folder itself, "", is the root and never anyone's child.
        if (folder.empty()) continue;
        const auto slash = folder.rfind('/');
        // The parent is everything before the last slash, or "" for a top-level folder. For
        // example, "a/b" has parent "a" and name "b".
        const std::string parent = slash == std::string::npos ? "" : folder.substr(0, slash);
        // A folder whose parent is not listed never gets a node built for that parent, so it is
        // never reached and drops out of the tree.
        if (parent != path) continue;
        node.children.push_back(straightforward_tree(folders, folder, folder.substr(slash == std::string::npos ? 0 : slash + 1), counts));
    }
    // Children sort by std::string's byte comparison, so uppercase ASCII comes before lowercase
    // and multi-byte names come last. stable_sort keeps list order for equal names.
    std::stable_sort(node.children.begin(), node.children.end(), [](const Folder& a, const Folder& b) { return a.name < b.name; });
    return node;
}

// Counts as first described: the root and every prefix ending before a "/", per photo.
FolderCounts straightforward_counts(const std::vector<std::string>& photos) {
    FolderCounts counts;
    for (const auto& photo : photos) {
        // Every photo counts in the library root.
        ++counts[""];
        // Each slash ends one more folder prefix. "a/b/1.jpg" adds one to "a" and one to "a/b".
        for (auto slash = photo.find('/'); slash != std::string::npos; slash = photo.find('/', slash + 1)) {
            ++counts[photo.substr(0, slash)];
        }
    }
    return counts;
}

TEST(FolderTree, SameAsTheStraightforwardTreeOnAGeneratedOne) {
    // The fixed seed gives the same generated tree on every run.
    std::mt19937 random(7);
    // The empty name makes folders ending in "/" with an empty-named child. Upper and lower case,
    // a multi-byte name, a space and a dot test the byte ordering.
    const char* names[] = {"a", "B", "b", "\xc3\x84", "2024", "x y", "a.b", ""};
    std::vector<std::string> folders{""};
    // Each of 2000 rounds adds a random name below a random listed folder and skips duplicates, so
    // every generated folder's parent is listed.
    for (int i = 0; i < 2000; ++i) {
        const auto& parent = folders[random() % folders.size()];
        std::string folder = (parent.empty() ? "" : parent + "/") + names[random() % std::size(names)];
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
    // Unreachable ones: their parents are not in the list.
    folders.push_back("lost/child");
    folders.push_back("a/lost/child");
    // The root stays first. The rest are shuffled so a child may come before its parent in the
    // list.
    std::shuffle(folders.begin() + 1, folders.end(), random);
    std::vector<std::string> photos;
    // Photos alternate between two names in random folders, the unreachable ones included. A photo
    // in "" comes out as "/p.jpg", and its leading slash is removed below.
    for (int i = 0; i < 5000; ++i) photos.push_back(folders[random() % folders.size()] + (i % 2 ? "/p.jpg" : "/q.jpg"));
    for (auto& photo : photos) {
        if (photo.front() == '/') photo.erase(0, 1);  // photos in the library folder itself
    }

    const auto counts = folder_photo_counts(photos);
    const auto expected_counts = straightforward_counts(photos);
    // Counts must agree for every listed folder, with an absent entry meaning zero on both sides.
    for (const auto& folder : folders) {
        EXPECT_EQ(counts.contains(folder) ? counts.at(folder) : 0,
                  expected_counts.contains(folder) ? expected_counts.at(folder) : 0) << folder;
    }
    // The tree is compared both as values and as JSON text, so member order and child order are
    // checked too.
    const Folder tree = folder_tree(folders, "", "photos", counts);
    EXPECT_EQ(tree, straightforward_tree(folders, "", "photos", expected_counts));
    EXPECT_EQ(to_json_text(tree.to_json()), to_json_text(straightforward_tree(folders, "", "photos", expected_counts).to_json()));
    // Every photo counts in the root, including those in folders the tree cannot reach.
    EXPECT_EQ(tree.photo_count, photos.size());
}

// The expected children are "B", "a", "c" and then the multi-byte name, by byte value. "z/orphan"
// is left out because "z" is not listed. The three photos in "a/b" count 3 in both "a" and "a/b".
TEST(FolderTree, CountsAndByteOrder) {
    const std::vector<std::string> folders{"", "a", "a/b", "c", "B", "\xc3\x84", "z/orphan"};
    const std::vector<std::string> photos{"a/b/1.jpg", "a/b/2.jpg", "a/b/3.jpg"};
    const Folder tree = folder_tree(folders, "", "root", folder_photo_counts(photos));
    EXPECT_EQ(to_json_text(tree.to_json()),
              R"({"path":"","name":"root","photoCount":3,"children":[)"
              R"({"path":"B","name":"B","photoCount":0,"children":[]},)"
              R"({"path":"a","name":"a","photoCount":3,"children":[{"path":"a/b","name":"b","photoCount":3,"children":[]}]},)"
              R"({"path":"c","name":"c","photoCount":0,"children":[]},)"
              R"({"path":"Ä","name":"Ä","photoCount":0,"children":[]}]})");
}

// A shell stand-in whose allow-list can refuse to grow.
class App : public testing::FakeApp {
public:
    // When set, allow_folder refuses with this text instead of adding the folder.
    std::optional<std::string> refuse_allow;
    std::expected<void, std::string> allow_folder(const fs::path& folder) override {
        if (refuse_allow) return std::unexpected(*refuse_allow);
        return FakeApp::allow_folder(folder);
    }
};

// libraries keeps its index and thumbnails under data inside the temporary folder. context points
// at app, so a test can swap in another app through context.app. Members are built in declaration
// order, so dir comes before everything that uses it.
struct CommandWorld {
    TempDir dir;
    App app;
    std::shared_ptr<Libraries> libraries =
        std::make_shared<Libraries>(dir / "data" / "index.sqlite", dir / "data" / "thumbnails");
    CommandContext context{&app, libraries, nullptr};
    fs::path photos = dir / "photos";

    // Creates the photos folder so tests can admit and open it.
    CommandWorld() { fs::create_directories(photos); }

    // Sends the command through the same dispatch the app uses, with this world's context.
    Response call(std::string_view name, const Json& arguments) { return dispatch(context, name, arguments); }
    // Throws on a rejection, so a test that expects success fails with the rejection text.
    Json answer(std::string_view name, const Json& arguments) {
        const Response response = call(name, arguments);
        if (!response.resolved) throw std::runtime_error(std::string(name) + " failed: " + response.json_text);
        return Json::parse(response.json_text);
    }
    // The rejection's message (of an application error).
    std::string refusal(std::string_view name, const Json& arguments, const char* kind = "invalidInput") {
        const Response response = call(name, arguments);
        if (response.resolved) return "resolved: " + response.json_text;
        const Json error = Json::parse(response.json_text);
        EXPECT_EQ(error["kind"], kind) << response.json_text;
        return error["message"].get<std::string>();
    }
    // Admits the folder first, as picking it in the dialog would, then opens it and returns the
    // new id.
    LibraryId open(const fs::path& root) {
        app.allow_folder(root);
        return answer("open_library", {{"root", root.native()}})["id"].get<LibraryId>();
    }
};

// Only folders on the app's allow-list open. A NUL byte is refused, with \0 shown escaped in the
// message. A folder inside an admitted one opens as a separate library.
TEST(LibraryCommands, OpenLibraryOnlyOpensAdmittedFolders) {
    CommandWorld w;
    fs::create_directories(w.dir / "photos2");
    fs::create_directories(w.photos / "2024");
    w.app.allow_folder(w.photos);

    EXPECT_EQ(w.refusal("open_library", {{"root", (w.dir / "photos2").native()}}),
              "Tamrel only opens a folder picked in the dialog, not \"" + (w.dir / "photos2").native() + "\"");
    const std::string with_nul = w.photos.native() + std::string(1, '\0') + "x";
    EXPECT_EQ(w.refusal("open_library", {{"root", with_nul}}),
              "Folder path holds a NUL byte: \"" + w.photos.native() + "\\0x\"");

    const Json opened = w.answer("open_library", {{"root", w.photos.native()}});
    // A fresh library has no photos and no scan time.
    EXPECT_EQ(to_json_text(opened), R"({"id":)" + std::to_string(opened["id"].get<LibraryId>()) + R"(,"root":")" +
                                        w.photos.native() + R"(","photoCount":0,"lastScanAt":null})");
    // A folder inside an admitted one is a library of its own.
    const Json inner = w.answer("open_library", {{"root", (w.photos / "2024").native()}});
    EXPECT_NE(inner["id"], opened["id"]);
    EXPECT_EQ(w.answer("list_libraries", Json::object()).size(), 2u);
}

// The shell's own allow-list, which resolves links and ".." as the real one does.
class ScopedApp : public testing::FakeApp {
public:
    AssetScope scope;
    std::expected<void, std::string> allow_folder(const fs::path& folder) override {
        if (auto allowed = scope.allow_folder(folder); !allowed) return allowed;
        return FakeApp::allow_folder(folder);
    }
    std::expected<bool, std::error_code> check_allowed(const fs::path& path) const override {
        return scope.check_allowed(path);
    }
};

// Each invalidInput case is refused although its path is on or within an admitted folder. Paths
// with "." or ".." components are refused as written. The data folder and anything inside it are
// refused too. Failures of the allow-list check itself come back as io errors.
TEST(LibraryCommands, OpenLibraryRefusesRootsItCannotUse) {
    CommandWorld w;
    ScopedApp app;
    // The command context now uses ScopedApp, so dispatch checks paths through AssetScope.
    w.context.app = &app;
    const fs::path data = w.dir / "data";
    fs::create_directories(w.photos / "2024");
    fs::create_directories(data / "thumbnails" / "1");
    // A symbolic link named loop that points at itself, so resolving any path through it fails
    // with too many levels of links.
    fs::create_symlink("loop", w.photos / "loop");
    app.allow_folder(w.photos);
    // As at start-up, and as if the user had picked the data folder in the dialog.
    app.allow_folder(data / "thumbnails");
    app.allow_folder(data);

    const auto dots = [](const fs::path& root) {
        return "Tamrel only opens a folder path without \".\" or \"..\" components, not \"" + root.native() + "\"";
    };
    const auto data_folder = [](const fs::path& root) {
        return "Tamrel only opens a folder outside its own data folder, not \"" + root.native() + "\"";
    };
    // One 100000-character component, which the system rejects as a file name that is too long.
    const fs::path too_long = w.photos / std::string(100'000, 'a');
    const struct {
        fs::path root;
        const char* kind;
        std::string message;
    } cases[] = {
        {w.photos / "2024" / "..", "invalidInput", dots(w.photos / "2024" / "..")},
        {w.photos / "." / "2024", "invalidInput", dots(w.photos / "." / "2024")},
        {w.photos.native() + "/2024/.", "invalidInput", dots(w.photos.native() + "/2024/.")},
        {data, "invalidInput", data_folder(data)},
        {data / "thumbnails", "invalidInput", data_folder(data / "thumbnails")},
        {data / "thumbnails" / "1", "invalidInput", data_folder(data / "thumbnails" / "1")},
        {data.native() + "/", "invalidInput", data_folder(data.native() + "/")},
        // Failures of the allow-list check itself are what opening the folder would report.
        {too_long, "io", "Could not open the folder \"" + too_long.native() + "\": File name too long (os error 36)"},
        {w.photos / "loop" / "x", "io",
         "Could not open the folder \"" + (w.photos / "loop" / "x").native() +
             "\": Too many levels of symbolic links (os error 40)"},
    };
    for (const auto& c : cases) {
        // Paths are cut to 200 characters in traces and to 300 in failure output, so the long-name
        // case does not flood the log.
        SCOPED_TRACE(c.root.native().substr(0, 200));
        const std::string refusal = w.refusal("open_library", {{"root", c.root.native()}}, c.kind);
        EXPECT_TRUE(refusal == c.message) << refusal.substr(0, 300);
    }
    // None of the cases opened a library.
    EXPECT_EQ(w.answer("list_libraries", Json::object()).size(), 0u);
    // A folder that holds the data folder somewhere below is an ordinary folder.
    app.allow_folder(w.dir.path());
    EXPECT_EQ(w.answer("open_library", {{"root", w.dir.path().native()}})["root"], w.dir.path().native());
}

// The test folder is searchable but not listable by others, and locked is closed to them. Run
// through run_unprivileged, open_library cannot reach locked/inner and reports permissionDenied
// with the system's text.
TEST(LibraryCommands, OpenLibraryInAFolderItCannotSearchIsAPermissionFailure) {
    CommandWorld w;
    ScopedApp app;
    fs::create_directories(w.photos / "locked" / "inner");
    app.allow_folder(w.photos);
    // Everything reachable by others except the folder that holds the one to open.
    for (const auto& entry : fs::recursive_directory_iterator(w.dir.path())) {
        fs::permissions(entry.path(), fs::perms::owner_all | fs::perms::others_all);
    }
    fs::permissions(w.dir.path(), fs::perms::owner_all | fs::perms::others_exec);
    fs::permissions(w.photos / "locked", fs::perms::owner_all);
    const fs::path root = w.photos / "locked" / "inner";
    const std::string answer = testing::run_unprivileged([&] {
        // A Libraries of its own inside the lambda, over the same index and thumbnail paths.
        Libraries libraries(w.libraries->index_path(), w.libraries->thumbnails_root());
        auto opened = open_library(app, libraries, root.native());
        return opened ? std::string("opened") : std::string(error_kind_name(opened.error().kind)) + "|" + opened.error().message;
    });
    EXPECT_EQ(answer, "permissionDenied|Could not open the folder \"" + root.native() + "\": Permission denied (os error 13)");
}

// A root stored by an earlier version is checked again before anything is admitted for it.
TEST(LibraryCommands, ReopenRefusesAStoredRootItCannotUse) {
    CommandWorld w;
    fs::create_directories(w.photos / "2024");
    fs::create_directories(w.dir / "data" / "thumbnails");
    const fs::path dotted = w.photos / "2024" / "..";
    const LibraryId with_dots = w.libraries->open(dotted)->id;
    const LibraryId thumbnails = w.libraries->open(w.dir / "data" / "thumbnails")->id;
    EXPECT_EQ(w.refusal("reopen_library", {{"libraryId", with_dots}}),
              "Tamrel only opens a folder path without \".\" or \"..\" components, not \"" + dotted.native() + "\"");
    EXPECT_EQ(w.refusal("reopen_library", {{"libraryId", thumbnails}}),
              "Tamrel only opens a folder outside its own data folder, not \"" + (w.dir / "data" / "thumbnails").native() +
                  "\"");
    // Neither refusal added anything to the allow-list.
    EXPECT_TRUE(w.app.allowed().empty());
}

// With an empty allow-list, reopen_library admits the stored root again, makes it the open library
// and moves it to the front of list_libraries.
TEST(LibraryCommands, ReopenAdmitsTheRootAgain) {
    CommandWorld w;
    const LibraryId id = w.open(w.photos);
    w.open(w.dir.path());  // another one is open now

    App fresh;  // after a restart the allow-list is empty
    w.context.app = &fresh;
    const Json reopened = w.answer("reopen_library", {{"libraryId", id}});
    EXPECT_EQ(reopened["id"], id);
    EXPECT_EQ(fresh.allowed(), std::vector<fs::path>{w.photos});
    EXPECT_EQ(*w.libraries->open_root(id), w.photos);
    EXPECT_EQ(w.answer("list_libraries", Json::object())[0]["id"], id);

    // These cases are each reported differently: an unknown id, a refusal by the allow-list (kind
    // internal, with its text after a prefix) and a deleted folder (kind notFound, with the
    // system's text).
    EXPECT_EQ(w.refusal("reopen_library", {{"libraryId", 404}}), "Library 404 is not in the index");
    fresh.refuse_allow = "the path \"/x\" is not absolute";
    EXPECT_EQ(w.refusal("reopen_library", {{"libraryId", id}}, "internal"),
              "Could not allow the library folder: the path \"/x\" is not absolute");
    fresh.refuse_allow.reset();
    fs::remove_all(w.photos);
    EXPECT_EQ(w.refusal("reopen_library", {{"libraryId", id}}, "notFound"),
              "Could not open the folder \"" + w.photos.native() + "\": No such file or directory (os error 2)");
}

// The open library cannot be removed. Once another library is open, removal answers null and
// deletes the index rows and thumbnail folder. The photo files and their backups stay on disk.
TEST(LibraryCommands, RemoveLibrary) {
    CommandWorld w;
    const LibraryId removed = w.open(w.photos);
    testing::add_photos(w.libraries->index(), removed, {"a.jpg"});
    testing::write_file(w.photos / "a.jpg", "photo");
    testing::write_file(w.photos / "a.jpg_original", "backup");
    // A stored thumbnail gives the library a thumbnail folder, so the removal check below has
    // something to remove.
    ASSERT_TRUE(w.libraries->thumbnails().store(removed, 1, 1, "jpeg"));

    EXPECT_EQ(w.refusal("remove_library", {{"libraryId", removed}}),
              "Library " + std::to_string(removed) + " is open and cannot be removed");
    EXPECT_TRUE(w.libraries->known(removed));

    // Opening another library means the first is no longer the open one, so it can be removed.
    const LibraryId other = w.open(w.dir.path());
    EXPECT_EQ(w.call("remove_library", {{"libraryId", removed}}).json_text, "null");
    EXPECT_FALSE(w.libraries->known(removed));
    EXPECT_FALSE(fs::exists(w.libraries->thumbnails().folder(removed)));
    EXPECT_EQ(testing::side_integer(w.libraries->index_path(), "SELECT count(*) FROM photo"), 0);
    EXPECT_TRUE(fs::exists(w.photos / "a.jpg"));  // photo files and backups stay
    EXPECT_TRUE(fs::exists(w.photos / "a.jpg_original"));
    EXPECT_EQ(w.refusal("remove_library", {{"libraryId", removed}}), "Library " + std::to_string(removed) + " is not in the index");
    EXPECT_EQ(*w.libraries->open_root(other), w.dir.path());
}

// Backups are files named after an indexed photo plus "_original". Counted: a 5, b 3, gone 7 (a
// missing photo's backup still counts), d.jpg's 2, d.jpg_original's own 4 and deep/f 1, making 6
// backups of 22 bytes. Skipped: the link, the directory, the path under a plain file, the absent
// folder, none.jpg and the names of unindexed photos.
TEST(LibraryCommands, LibraryInfoCountsBackups) {
    CommandWorld w;
    const LibraryId id = w.open(w.photos);
    auto ids = testing::add_photos(w.libraries->index(), id,
                                   {"a.jpg", "b.jpg", "gone.jpg", "linked.jpg", "folder.jpg", "file/x.jpg", "none.jpg",
                                    "vanished/c.jpg", "d.jpg", "d.jpg_original", "e_original", "deep/f.jpg"});
    testing::write_file(w.photos / "a.jpg_original", "12345");
    testing::write_file(w.photos / "b.jpg_original", "123");
    testing::write_file(w.photos / "gone.jpg_original", "1234567");  // a missing photo's backup counts
    ASSERT_TRUE(w.libraries->index().mark_missing(ids["gone.jpg"], 2000));
    fs::create_symlink(w.photos / "a.jpg_original", w.photos / "linked.jpg_original");
    fs::create_directory(w.photos / "folder.jpg_original");
    testing::write_file(w.photos / "file", "a folder that became a file");
    ASSERT_TRUE(w.libraries->index().store_failure(ids["b.jpg"], "unreadable"));
    // A photo named like a backup: it is d.jpg's backup, and has one of its own.
    testing::write_file(w.photos / "d.jpg_original", "12");
    testing::write_file(w.photos / "d.jpg_original_original", "1234");
    // Named like backups, but no indexed photo is called "e" or "stray.jpg".
    testing::write_file(w.photos / "e_original", "123456789");
    testing::write_file(w.photos / "stray.jpg_original", "123456789");
    testing::write_file(w.photos / "deep/f.jpg_original", "1");
    testing::write_file(w.photos / "deep/g.jpg_original", "123456789");

    // photoCount 11 is the twelve indexed photos less the missing gone.jpg. scanErrorCount 1 is
    // b.jpg's failure.
    EXPECT_EQ(to_json_text(w.answer("library_info", {{"libraryId", id}})),
              R"({"id":)" + std::to_string(id) + R"(,"root":")" + w.photos.native() +
                  R"(","photoCount":11,"lastScanAt":null,"backupCount":6,"backupBytes":22,"missingCount":1,"scanErrorCount":1})");

    // library_info answers only for the open library.
    EXPECT_EQ(w.refusal("library_info", {{"libraryId", id + 1}}), "Library " + std::to_string(id + 1) + " is not the open library");
}

// The photos' paths are kept between calls while the index's photo set is unchanged: a photo the
// index gains or loses shows in the next count, and another index's library of the same id never
// answers from this one's.
TEST(LibraryCommands, LibraryInfoFollowsThePhotosTheIndexGainsAndLoses) {
    // Two separate worlds, each with its own index and its own backup files.
    CommandWorld w;
    CommandWorld other;
    const LibraryId id = w.open(w.photos);
    // Both indexes are new, so each world's first library gets the same id.
    ASSERT_EQ(other.open(other.photos), id);
    testing::write_file(w.photos / "a.jpg_original", "1");
    testing::write_file(w.photos / "c.jpg_original", "22");
    testing::write_file(other.photos / "a.jpg_original", "4444");
    testing::write_file(other.photos / "c.jpg_original", "333");
    // Returns "count/bytes" from library_info in the given world.
    const auto backups = [&](CommandWorld& world) {
        const Json info = world.answer("library_info", {{"libraryId", id}});
        return std::to_string(info["backupCount"].get<int>()) + "/" + std::to_string(info["backupBytes"].get<int>());
    };
    // The steps below show how a merge treats a photo it leaves out. After one such merge the
    // photo stays indexed as missing. After the next merge that also leaves it out, it is gone
    // from the index.
    const auto merge = [&](const std::vector<std::string>& paths) { testing::add_photos(w.libraries->index(), id, paths); };

    merge({"a.jpg", "b.jpg"});
    testing::add_photos(other.libraries->index(), id, {"b.jpg"});
    // The first two steps each give 1/1 from a.jpg's 1-byte backup, repeated to check a kept
    // answer. c.jpg adds 2 bytes, giving 2/3. Deleting c.jpg's row with SQL outside any merge must
    // take it off again. The last step drops a.jpg's byte, leaving 1/2.
    const std::vector<std::pair<std::function<void()>, std::string>> steps{
        {[] {}, "1/1"},
        {[] {}, "1/1"},
        {[&] { merge({"a.jpg", "b.jpg", "c.jpg"}); }, "2/3"},  // c.jpg gained
        {[&] { ASSERT_TRUE(w.libraries->index().execute("DELETE FROM photo WHERE path = 'c.jpg'")); }, "1/1"},
        {[&] { merge({"a.jpg", "b.jpg", "c.jpg"}); }, "2/3"},
        {[&] { merge({"b.jpg", "c.jpg"}); }, "2/3"},  // a.jpg missing, still indexed
        {[&] { merge({"b.jpg", "c.jpg"}); }, "1/2"},  // a.jpg gone from the index
    };
    for (const auto& [step, expected] : steps) {
        step();
        EXPECT_EQ(backups(w), expected);
    }
    // other's library has the same id, but it holds only b.jpg, which has no backup. Nothing from
    // w's answers may show up in it.
    EXPECT_EQ(backups(other), "0/0");
    testing::add_photos(other.libraries->index(), id, {"a.jpg", "b.jpg"});
    // Adding a.jpg counts other's own 4-byte backup, while w's answer is unaffected.
    EXPECT_EQ(backups(other), "1/4");
    EXPECT_EQ(backups(w), "1/2");
}

// locked is closed to others. Examining locked/a.jpg_original fails, and the whole answer is that
// permission error with the backup's path rather than a lower count.
TEST(LibraryCommands, LibraryInfoFailsOnABackupItCannotExamine) {
    CommandWorld w;
    const LibraryId id = w.open(w.photos);
    testing::add_photos(w.libraries->index(), id, {"locked/a.jpg"});
    fs::create_directories(w.photos / "locked");
    // Everything reachable by others except the folder that holds the backup.
    for (const auto& entry : fs::recursive_directory_iterator(w.dir.path())) {
        fs::permissions(entry.path(), fs::perms::owner_all | fs::perms::others_all);
    }
    fs::permissions(w.dir.path(), fs::perms::owner_all | fs::perms::others_exec);
    fs::permissions(w.photos / "locked", fs::perms::owner_all);
    const std::string answer = testing::run_unprivileged([&] {
        // A connection of its own: one opened before the fork is not carried across it.
        Libraries libraries(w.libraries->index_path(), w.libraries->thumbnails_root());
        // make_open makes id the open library at w.photos in this Libraries, which library_info
        // requires.
        libraries.make_open(w.photos, id);
        auto info = library_info(libraries, id);
        return info ? std::string("answered") : std::string(error_kind_name(info.error().kind)) + "|" + info.error().message;
    });
    EXPECT_EQ(answer, "permissionDenied|Could not read the backup \"" + (w.photos / "locked/a.jpg_original").native() +
                          "\": Permission denied (os error 13)");
}

// A folder others may pass through but not list: each backup in it can still be examined by its
// name, so it still counts.
TEST(LibraryCommands, LibraryInfoCountsBackupsInAFolderItCannotList) {
    // unlisted lets others pass through but not read its entries. Each backup is still examined by
    // its path: a.jpg's 4 bytes and c.jpg's 2 give 2 backups of 6 bytes, and b.jpg has none.
    CommandWorld w;
    const LibraryId id = w.open(w.photos);
    testing::add_photos(w.libraries->index(), id, {"unlisted/a.jpg", "unlisted/b.jpg", "open/c.jpg"});
    testing::write_file(w.photos / "unlisted/a.jpg_original", "1234");
    testing::write_file(w.photos / "open/c.jpg_original", "12");
    for (const auto& entry : fs::recursive_directory_iterator(w.dir.path())) {
        fs::permissions(entry.path(), fs::perms::owner_all | fs::perms::others_all);
    }
    fs::permissions(w.dir.path(), fs::perms::owner_all | fs::perms::others_exec);
    fs::permissions(w.photos / "unlisted", fs::perms::owner_all | fs::perms::others_exec);
    const std::string answer = testing::run_unprivileged([&] {
        Libraries libraries(w.libraries->index_path(), w.libraries->thumbnails_root());
        libraries.make_open(w.photos, id);
        auto info = library_info(libraries, id);
        if (!info) return info.error().message;
        return std::to_string(info->backup_count) + " backups, " + std::to_string(info->backup_bytes) + " bytes";
    });
    EXPECT_EQ(answer, "2 backups, 6 bytes");
}

// A folder's listing is kept while the folder stays unchanged; every change to it, and every
// change to a backup found there, shows in the next count.
TEST(LibraryCommands, BackupTotalsFollowChangesToAKeptListing) {
    // backup_totals takes the root, the photo paths, the kept listings and the time to count as
    // of. listings carries state from one call to the next.
    testing::TempDir dir;
    const fs::path roll = dir.path() / "roll";
    const std::vector<std::string> paths{"roll/a.jpg", "roll/b.jpg", "roll/c.jpg"};
    testing::write_file(roll / "a.jpg_original", "123");
    BackupListings listings;
    // Counted as of an hour from now, with the folder's times set further back each step, so that
    // every listing is settled and each change gives the folder times the kept listing lacks.
    const auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
    int step = 0;
    const auto count = [&] {
        // Each call sets roll's modification time two hours and one more minute back than the call
        // before, so no two calls see the same time.
        fs::last_write_time(roll, fs::file_time_type::clock::now() - std::chrono::hours(2) - std::chrono::minutes(++step));
        auto totals = backup_totals(dir.path().native(), paths, listings, later);
        return totals ? std::to_string(totals->count) + "/" + std::to_string(totals->bytes) : totals.error().message;
    };
    // a.jpg_original's 3 bytes give 1/3, and roll's listing is kept.
    EXPECT_EQ(count(), "1/3");
    EXPECT_TRUE(listings.folders.contains(roll.native()));
    EXPECT_EQ(count(), "1/3");
    testing::write_file(roll / "b.jpg_original", "12345");
    // b.jpg_original's 5 bytes give 2/8.
    EXPECT_EQ(count(), "2/8");
    testing::write_file(roll / "a.jpg_original", "1234567890");  // same entries, a new size
    // a.jpg_original grows to 10 bytes, giving 2/15.
    EXPECT_EQ(count(), "2/15");
    fs::remove(roll / "b.jpg_original");
    fs::create_symlink(roll / "a.jpg_original", roll / "b.jpg_original");
    // A link with a backup's name does not count, giving 1/10.
    EXPECT_EQ(count(), "1/10");
    fs::remove(roll / "a.jpg_original");
    fs::create_directory(roll / "a.jpg_original");
    // A directory with a backup's name does not count either, giving 0/0.
    EXPECT_EQ(count(), "0/0");
    fs::remove_all(roll);
    // With roll gone, nothing counts and its kept listing is dropped.
    EXPECT_EQ(value_of(backup_totals(dir.path().native(), paths, listings, later)).count, 0u);
    EXPECT_TRUE(listings.folders.empty());
}

// A folder changed just now is listed again next time: a change within the same tick of the file
// system's clock would not change its times.
TEST(LibraryCommands, BackupTotalsKeepNoListingOfAFolderChangedJustNow) {
    testing::TempDir dir;
    testing::write_file(dir.path() / "roll/a.jpg_original", "123");
    BackupListings listings;
    const std::vector<std::string> paths{"roll/a.jpg"};
    // Counted as of now, roll's times are too recent to rely on. The count is still right, but no
    // listing is kept.
    EXPECT_EQ(value_of(backup_totals(dir.path().native(), paths, listings, std::chrono::system_clock::now())).count, 1u);
    EXPECT_TRUE(listings.folders.empty());
}

// Folders are "", "2024", "2024/May" and "empty". b.jpg is read with a date and a creator and has
// made thumbnail 3. a.jpg is read with nothing and its thumbnail failed. c.jpg is never read, and
// gone.jpg is missing.
struct ListWorld : CommandWorld {
    // open runs after the CommandWorld base constructor has created photos.
    LibraryId id = open(photos);
    std::map<std::string, PhotoId> ids;

    ListWorld() {
        ScanWalk walk;
        walk.folders = {"", "2024", "2024/May", "empty"};
        for (const char* path : {"2024/May/b.jpg", "2024/a.jpg", "c.jpg", "2024/May/gone.jpg"}) {
            walk.photos.push_back({path, testing::facts(1)});
        }
        // All four photos are new, so the list of photos to read gives an id for every path.
        for (const auto& photo : value_of(libraries->index().merge_walk(id, walk, 1000)).to_read) ids[photo.path] = photo.id;
        testing::Reading dated;
        dated.date = "2024-05-01T10:00:00";
        dated.creator = "Ann";
        EXPECT_TRUE(libraries->index().store_answer(ids["2024/May/b.jpg"], testing::facts(1), dated.answered()));
        EXPECT_TRUE(libraries->index().store_answer(ids["2024/a.jpg"], testing::facts(1), testing::Reading{}.answered()));
        EXPECT_TRUE(libraries->index().update_thumbnail(ids["2024/May/b.jpg"], 3, std::nullopt));
        EXPECT_TRUE(libraries->index().update_thumbnail(ids["2024/a.jpg"], std::nullopt, "no image"));
        EXPECT_TRUE(libraries->index().mark_missing(ids["2024/May/gone.jpg"], 2000));
    }
    std::vector<std::string> paths(const Json& list) {
        std::vector<std::string> out;
        for (const auto& photo : list) out.push_back(photo["path"].get<std::string>());
        return out;
    }
};

// Listings leave out the missing gone.jpg. The "2024" listing includes the photo in 2024/May.
TEST(LibraryCommands, ListPhotosByFolderAndCollection) {
    ListWorld w;
    const Json all = w.answer("list_photos", {{"libraryId", w.id}, {"filter", {{"kind", "folder"}, {"path", ""}}}});
    EXPECT_EQ(w.paths(all), (std::vector<std::string>{"2024/May/b.jpg", "2024/a.jpg", "c.jpg"}));
    // The expected thumbnail path is the store's path for b.jpg's made version 3.
    const std::string thumbnail = w.libraries->thumbnails().path(w.id, w.ids["2024/May/b.jpg"], 3).native();
    EXPECT_EQ(to_json_text(all[0]), R"({"id":)" + std::to_string(w.ids["2024/May/b.jpg"]) +
                                        R"(,"name":"b.jpg","path":"2024/May/b.jpg","absolutePath":")" + w.photos.native() +
                                        R"(/2024/May/b.jpg","dateTakenLocal":"2024-05-01T10:00:00","scanError":null,)"
                                        R"("writeError":null,"thumbnail":{"kind":"made","path":")" + thumbnail + R"("}})");
    EXPECT_EQ(to_json_text(all[1]["thumbnail"]), R"({"kind":"failed","detail":"no image"})");
    EXPECT_EQ(to_json_text(all[2]["thumbnail"]), R"({"kind":"pending"})");

    EXPECT_EQ(w.paths(w.answer("list_photos", {{"libraryId", w.id}, {"filter", {{"kind", "folder"}, {"path", "2024"}}}})),
              (std::vector<std::string>{"2024/May/b.jpg", "2024/a.jpg"}));
    EXPECT_TRUE(w.answer("list_photos", {{"libraryId", w.id}, {"filter", {{"kind", "folder"}, {"path", "empty"}}}}).empty());
    // Only photos already read count in a collection.
    EXPECT_EQ(w.paths(w.answer("list_photos",
                               {{"libraryId", w.id}, {"filter", {{"kind", "smartCollection"}, {"collection", "missingCreator"}}}})),
              (std::vector<std::string>{"2024/a.jpg"}));
    // Among read photos only a.jpg lacks a date. b.jpg has one, and c.jpg was never read.
    EXPECT_EQ(w.paths(w.answer("list_photos",
                               {{"libraryId", w.id}, {"filter", {{"kind", "smartCollection"}, {"collection", "missingDate"}}}})),
              (std::vector<std::string>{"2024/a.jpg"}));

    // Quotes in an unknown folder path come back escaped in the message.
    EXPECT_EQ(w.refusal("list_photos", {{"libraryId", w.id}, {"filter", {{"kind", "folder"}, {"path", "x/\"y\""}}}}),
              "Library " + std::to_string(w.id) + " has no folder \"x/\\\"y\\\"\"");
    // The length argument keeps the NUL, which would end a plain string literal.
    EXPECT_EQ(w.refusal("list_photos", {{"libraryId", w.id}, {"filter", {{"kind", "folder"}, {"path", std::string("2024\0", 5)}}}}),
              "Folder path holds a NUL byte: \"2024\\0\"");
    EXPECT_EQ(w.refusal("list_photos", {{"libraryId", w.id + 1}, {"filter", {{"kind", "folder"}, {"path", ""}}}}),
              "Library " + std::to_string(w.id + 1) + " is not the open library");
}

// The page asks for the columns form; rebuilt photo by photo, it must say what the summaries say.
TEST(LibraryCommands, ListPhotosColumnsDescribeTheSamePhotos) {
    // The columns form gives each field once for all photos. This test rebuilds every summary from
    // it and requires the result to equal the summaries form.
    CommandWorld w;
    const LibraryId id = w.open(w.photos);
    ScanWalk walk;
    walk.folders = {"", "x", "x/y", "empty"};
    // One path holds a quote, a backslash, a newline and a non-ASCII character, to check escaping
    // in both forms.
    const std::vector<std::string> paths{"x/y/b.jpg", "x/q\"b\\\n\u00e9.jpg", "c.jpg", "x/d.jpg", "x/gone.jpg"};
    for (const auto& path : paths) walk.photos.push_back({path, testing::facts(1)});
    std::map<std::string, PhotoId> ids;
    for (const auto& photo : value_of(w.libraries->index().merge_walk(id, walk, 1000)).to_read) ids[photo.path] = photo.id;
    Index& index = w.libraries->index();
    testing::Reading dated;
    dated.date = "2024-05-01T10:00:00";
    EXPECT_TRUE(index.store_answer(ids["x/y/b.jpg"], testing::facts(1), dated.answered()));
    EXPECT_TRUE(index.store_answer(ids[paths[1]], testing::facts(1), testing::Reading{}.answered()));
    EXPECT_TRUE(index.update_thumbnail(ids["x/y/b.jpg"], 3, std::nullopt));
    EXPECT_TRUE(index.update_thumbnail(ids[paths[1]], std::nullopt, "no \"image\""));
    testing::Reading early;
    // A year below 1000 checks that the packed date is padded back to four year digits.
    early.date = "0999-01-02T03:04:05";
    EXPECT_TRUE(index.store_answer(ids["x/d.jpg"], testing::facts(1), early.answered()));
    // c.jpg gets a read failure with a newline. x/d.jpg gets a write error and made thumbnail 12.
    EXPECT_TRUE(index.store_failure(ids["c.jpg"], "bad\nread"));
    EXPECT_TRUE(index.store_write_error(ids["x/d.jpg"], "write failed"));
    EXPECT_TRUE(index.update_thumbnail(ids["x/d.jpg"], 12, std::nullopt));
    EXPECT_TRUE(index.mark_missing(ids["x/gone.jpg"], 2000));

    const Json filters[] = {
        {{"kind", "folder"}, {"path", ""}},
        {{"kind", "folder"}, {"path", "x"}},
        {{"kind", "folder"}, {"path", "empty"}},
        {{"kind", "smartCollection"}, {"collection", "missingDate"}},
    };
    for (const Json& filter : filters) {
        SCOPED_TRACE(to_json_text(filter));
        const Json summaries = w.answer("list_photos", {{"libraryId", id}, {"filter", filter}});
        // Written row by row, the answer is still the text of the whole list written at once.
        EXPECT_EQ(w.call("list_photos", {{"libraryId", id}, {"filter", filter}}).json_text,
                  photo_list_json(value_of(list_photos(*w.libraries, id, decode_photo_filter(filter).value()))));
        // "columns": false gives the summaries form unchanged.
        EXPECT_EQ(w.answer("list_photos", {{"libraryId", id}, {"filter", filter}, {"columns", false}}), summaries);
        const Json columns = w.answer("list_photos", {{"libraryId", id}, {"filter", filter}, {"columns", true}});
        std::vector<std::string> keys;
        for (const auto& [key, value] : columns.items()) keys.push_back(key);
        // The key order of the columns object is fixed.
        EXPECT_EQ(keys, (std::vector<std::string>{"absolutePrefix", "thumbnailPrefix", "ids", "paths", "dates", "thumbnails",
                                                  "scanErrors", "writeErrors"}));
        // absolutePrefix is joined to each path, and thumbnailPrefix to "<id>-<version>.jpg".
        const std::string absolute = columns["absolutePrefix"], thumbnails = columns["thumbnailPrefix"];
        std::vector<std::string> paths_listed;
        const std::string joined = columns["paths"];
        // paths is one string with a NUL between entries. The loop splits it and is skipped when
        // there are no ids.
        for (std::size_t start = 0; !columns["ids"].empty();) {
            const std::size_t end = std::min(joined.find('\0', start), joined.size());
            paths_listed.push_back(joined.substr(start, end - start));
            if (end == joined.size()) break;
            start = end + 1;
        }
        if (columns["ids"].empty()) {
            // With no photos, paths is an empty string rather than one empty entry.
            EXPECT_EQ(joined, "");
        }
        ASSERT_EQ(paths_listed.size(), columns["ids"].size());
        for (const char* column : {"dates", "thumbnails", "scanErrors", "writeErrors"}) {
            ASSERT_EQ(columns[column].size(), columns["ids"].size()) << column;
        }
        Json rebuilt = Json::array();
        for (std::size_t i = 0; i < columns["ids"].size(); ++i) {
            const PhotoId photo = columns["ids"][i];
            const std::string& path = paths_listed[i];
            Json date = nullptr;
            if (!columns["dates"][i].is_null()) {
                // Dates arrive as the integer YYYYMMDDhhmmss, so a year below 1000 loses leading
                // zeros. 9990102030405 is padded to "09990102030405" and then read as
                // "0999-01-02T03:04:05".
                const std::string n = std::to_string(columns["dates"][i].get<std::int64_t>());
                const std::string d = std::string(14 - std::min<std::size_t>(14, n.size()), '0') + n;
                date = d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2) + "T" + d.substr(8, 2) + ":" +
                       d.substr(10, 2) + ":" + d.substr(12, 2);
            }
            const Json& thumbnail = columns["thumbnails"][i];
            Json view = Json::object();
            // A null thumbnail is pending, a number is the made version, and a string is the
            // failure detail.
            if (thumbnail.is_null()) {
                view["kind"] = "pending";
            } else if (thumbnail.is_number()) {
                view["kind"] = "made";
                view["path"] = thumbnails + std::to_string(photo) + "-" + std::to_string(thumbnail.get<int>()) + ".jpg";
            } else {
                view["kind"] = "failed";
                view["detail"] = thumbnail;
            }
            rebuilt.push_back({{"id", photo},
                               {"name", path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1)},
                               {"path", path},
                               {"absolutePath", absolute + path},
                               {"dateTakenLocal", date},
                               {"scanError", columns["scanErrors"][i]},
                               {"writeError", columns["writeErrors"][i]},
                               {"thumbnail", view}});
        }
        EXPECT_EQ(rebuilt, summaries);
    }
    // The root lists x/y/b.jpg, the odd-named photo, c.jpg and x/d.jpg. The missing x/gone.jpg is
    // left out.
    EXPECT_EQ(w.answer("list_photos", {{"libraryId", id}, {"filter", filters[0]}}).size(), 4u);
    // "columns" must be a boolean. The rejection is a bare JSON string naming the argument and the
    // command.
    const Response refused = w.call("list_photos", {{"libraryId", id}, {"filter", filters[0]}, {"columns", 1}});
    EXPECT_FALSE(refused.resolved);
    EXPECT_EQ(refused.json_text,
              R"("invalid args `columns` for command `list_photos`: invalid type: integer `1`, expected a boolean")");
}

// Folder counts leave out gone.jpg: 3 in the root, 2 under 2024 and 1 in 2024/May.
TEST(LibraryCommands, ListFoldersAndCollectionCounts) {
    ListWorld w;
    EXPECT_EQ(to_json_text(w.answer("list_folders", {{"libraryId", w.id}})),
              R"({"path":"","name":"photos","photoCount":3,"children":[)"
              R"({"path":"2024","name":"2024","photoCount":2,"children":[{"path":"2024/May","name":"May","photoCount":1,"children":[]}]},)"
              R"({"path":"empty","name":"empty","photoCount":0,"children":[]}]})");
    EXPECT_EQ(to_json_text(w.answer("smart_collection_counts", {{"libraryId", w.id}})),
              R"({"missingDate":1,"missingLocation":2,"missingCreator":1,"missingCopyright":2,"missingDescription":2})");
    EXPECT_EQ(w.refusal("smart_collection_counts", {{"libraryId", 0}}), "Library 0 is not the open library");
    EXPECT_EQ(w.refusal("list_folders", {{"libraryId", 0}}), "Library 0 is not the open library");

    // A library at the file system root names its node "/".
    const LibraryId top = w.open("/");
    EXPECT_EQ(to_json_text(w.answer("list_folders", {{"libraryId", top}})), R"({"path":"","name":"/","photoCount":0,"children":[]})");
}

// Commands and a job thread in every interleaving: any thread that took a second shared-state
// lock would fail fatally, and ThreadSanitizer watches the rest.
TEST(LibraryCommandsConcurrent, CommandsAndReadsNeverHoldTwoSharedLocks) {
    // Three threads each run 15 rounds against one dispatcher. One lists, one opens and removes
    // libraries, and one scans and writes. Any exception counts as a failure.
    ListWorld w;
    const fs::path fixtures = TAMREL_TEST_FIXTURES;
    // c.jpg becomes a real JPEG, so the scan rounds have a photo exiftool can read.
    fs::copy_file(fixtures / "landscape_1.jpg", w.photos / "c.jpg");
    const fs::path second = w.dir / "second";
    fs::create_directory(second);
    w.app.allow_folder(second);
    // One SharedExifTool, run with /usr/bin/perl, serves every scan round.
    SharedExifTool exiftool("/usr/bin/perl", testing::pinned_exiftool());

    std::atomic<int> failures{0};
    // Runs body for rounds 0 to 14 and turns any exception into a recorded failure. failures is
    // captured by reference and body by copy, so each thread keeps its own body.
    auto guarded = [&](auto body) {
        return [&failures, body] {
            try {
                for (int i = 0; i < 15; ++i) body(i);
            } catch (const std::exception& error) {
                ADD_FAILURE() << error.what();
                ++failures;
            }
        };
    };
    const Json list_args{{"libraryId", w.id}, {"filter", {{"kind", "folder"}, {"path", ""}}}};
    {
        // Results are ignored, since refusals are expected while the other threads change which
        // library is open.
        std::jthread lists(guarded([&](int) {
            (void)w.call("list_photos", list_args);
            (void)w.call("list_folders", {{"libraryId", w.id}});
            (void)w.call("library_info", {{"libraryId", w.id}});
            (void)w.call("smart_collection_counts", {{"libraryId", w.id}});
            (void)w.call("list_libraries", Json::object());
        }));
        // Alternates opening second and photos, and removing the ids just after w.id, so the open
        // library keeps changing under the other threads.
        std::jthread opens(guarded([&](int i) {
            (void)w.call("open_library", {{"root", (i % 2 ? second : w.photos).native()}});
            (void)w.call("remove_library", {{"libraryId", w.id + 1 + i % 2}});
        }));
        std::jthread jobs(guarded([&](int) {
            // When begin_scan returns a scan, the round reads c.jpg, stores the result and
            // finishes that scan. A write is begun and finished the same way.
            if (auto scan = w.libraries->begin_scan(w.id)) {
                const PhotoAt photos[] = {{w.ids["c.jpg"], w.photos / "c.jpg"}};
                (void)w.libraries->read_and_store(exiftool, photos);
                w.libraries->finish_scan(*scan);
            }
            if (auto write = w.libraries->begin_write(w.id)) w.libraries->finish_write(*write);
        }));
    }
    // The jthreads joined at the end of the block above, so every round has run before failures is
    // read.
    EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace tamrel
