// Photo lists by folder and smart collection, their order, the folder check and the counts.
#include "catalogue/photo_filter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "catalogue/index.hpp"
#include "catalogue/index_fixtures.hpp"
#include "support/support.hpp"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using namespace tamrel::testing;

// Each case either decodes to a filter or is refused with exactly the given text. Both the object
// form, with "kind" in any key position, and the array form ["kind", value] are accepted; an extra
// field is refused, and the refusal names the one field that kind allows.
TEST(PhotoFilterJson, Decoding) {
    struct Case {
        const char* json;
        std::optional<PhotoFilter> filter;
        const char* refusal;
    };
    // The refusal lists every collection name, in order; any other name, such as missingTitle, is
    // refused.
    const char* unknown_collection =
        "unknown variant `missingTitle`, expected one of `missingDate`, `missingLocation`, `missingCreator`, "
        "`missingCopyright`, `missingDescription`";
    const Case cases[] = {
        {R"({"kind":"folder","path":"a/b"})", FolderFilter{"a/b"}, nullptr},
        {R"({"path":"","kind":"folder"})", FolderFilter{""}, nullptr},
        {R"({"kind":"smartCollection","collection":"missingCopyright"})",
         CollectionFilter{SmartCollection::MissingCopyright}, nullptr},
        {R"(["folder","x"])", FolderFilter{"x"}, nullptr},
        {R"(["smartCollection","missingDate"])", CollectionFilter{SmartCollection::MissingDate}, nullptr},
        {R"({"path":"a"})", std::nullopt, "missing field `kind`"},
        {R"([])", std::nullopt, "missing field `kind`"},
        {R"({"kind":"album","path":"a"})", std::nullopt, "unknown variant `album`, expected `folder` or `smartCollection`"},
        {R"({"kind":"folder"})", std::nullopt, "missing field `path`"},
        {R"({"kind":"smartCollection"})", std::nullopt, "missing field `collection`"},
        {R"({"kind":"folder","path":"a","extra":1})", std::nullopt, "unknown field `extra`, expected `path`"},
        {R"({"kind":"smartCollection","path":"a"})", std::nullopt, "unknown field `path`, expected `collection`"},
        {R"({"kind":"smartCollection","collection":"missingTitle"})", std::nullopt, unknown_collection},
        {R"(["folder"])", std::nullopt,
         "invalid length 0, expected struct variant PhotoFilter::Folder with 1 element"},
        {R"(["smartCollection"])", std::nullopt,
         "invalid length 0, expected struct variant PhotoFilter::SmartCollection with 1 element"},
        {R"("folder")", std::nullopt, "invalid type: string \"folder\", expected internally tagged enum PhotoFilter"},
        {R"(null)", std::nullopt, "invalid type: null, expected internally tagged enum PhotoFilter"},
        {R"({"kind":5,"path":"a"})", std::nullopt, "invalid type: integer `5`, expected variant identifier"},
        {R"({"kind":"folder","path":7})", std::nullopt, "invalid type: integer `7`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        // Each case's JSON text is parsed first, so every refusal here comes from
        // decode_photo_filter and not from the parser.
        auto decoded = decode_photo_filter(Json::parse(c.json));
        if (c.filter) {
            ASSERT_TRUE(decoded) << decoded.error();
            EXPECT_EQ(*decoded, *c.filter);
        } else {
            ASSERT_FALSE(decoded);
            // The comparison is on the whole refusal text, so any change in wording fails here.
            EXPECT_EQ(decoded.error(), c.refusal);
        }
    }
}

// Collections never assigned still appear with 0, and the keys come in a fixed order, not the
// order of assignment.
TEST(PhotoFilterJson, CountsHaveTheFiveNames) {
    SmartCollectionCounts counts;
    counts[SmartCollection::MissingDate] = 12;
    counts[SmartCollection::MissingDescription] = 3;
    EXPECT_EQ(to_json_text(counts.to_json()),
              R"({"missingDate":12,"missingLocation":0,"missingCreator":0,"missingCopyright":0,"missingDescription":3})");
}

// Each test gets a fresh index file in its own temporary folder and one library for "/photos";
// listed keeps only the paths, in the order index.list gives them.
class PhotoLists : public ::testing::Test {
protected:
    TempDir dir;
    fs::path path = dir / "index.sqlite";
    Index index{path};
    LibraryId library = value_of(index.library_for_root("/photos"));

    std::vector<std::string> listed(const PhotoFilter& filter) {
        std::vector<std::string> paths;
        for (const auto& photo : value_of(index.list(library, filter))) paths.push_back(photo.path);
        return paths;
    }
};

TEST_F(PhotoLists, FolderListsHoldEveryPresentPhotoBelowTheFolder) {
    // "a" is a photo named like a folder, "ab/z.jpg" shares the folder name as a prefix, and two
    // photos are then changed: one is marked missing and one gets a stored failure.
    auto ids = add_photos(index, library, {"a/x.jpg", "a/b/y.jpg", "ab/z.jpg", "a", "top.jpg", "a/gone.jpg"});
    value_of(index.mark_missing(ids["a/gone.jpg"], 5));
    value_of(index.store_failure(ids["a/x.jpg"], "unreadable"));

    // The empty folder means the whole library. The missing photo is dropped but the one with a
    // stored failure stays. With no dates stored, the order is by path.
    EXPECT_EQ(listed(FolderFilter{""}), (std::vector<std::string>{"a", "a/b/y.jpg", "a/x.jpg", "ab/z.jpg", "top.jpg"}));
    // Folder "a" takes only paths below "a/": neither the photo "a" itself nor "ab/z.jpg".
    EXPECT_EQ(listed(FolderFilter{"a"}), (std::vector<std::string>{"a/b/y.jpg", "a/x.jpg"}));
    EXPECT_EQ(listed(FolderFilter{"a/b"}), (std::vector<std::string>{"a/b/y.jpg"}));
    EXPECT_EQ(listed(FolderFilter{"nowhere"}), std::vector<std::string>{});
    // A library id with no rows gives an empty list, not an error.
    EXPECT_EQ(value_of(index.list(999, FolderFilter{""})).size(), 0u);
}

TEST_F(PhotoLists, DatedPhotosFirstByDateThenTheRestTiesByPath) {
    auto ids = add_photos(index, library, {"d.jpg", "c.jpg", "b.jpg", "a.jpg", "e.jpg"});
    const std::pair<const char*, const char*> dates[] = {
        {"d.jpg", "2021-05-01T10:00:00"}, {"c.jpg", "2020-12-31T23:59:59"}, {"b.jpg", "2021-05-01T10:00:00"},
        {"e.jpg", "not a date"}};
    // Each dated photo gets one stored answer; e.jpg's date text does not parse.
    for (const auto& [photo, date] : dates) {
        Reading reading;
        reading.date = date;
        value_of(index.store_answer(ids[photo], facts(1), reading.answered()));
    }
    // c.jpg (2020) comes first, then b.jpg and d.jpg, which share a time and so go by path, then
    // the undated a.jpg and e.jpg by path. An unparsable date sorts like no date.
    EXPECT_EQ(listed(FolderFilter{""}), (std::vector<std::string>{"c.jpg", "b.jpg", "d.jpg", "a.jpg", "e.jpg"}));
    // a.jpg was never read: in the folder list, in no collection.
    EXPECT_EQ(listed(CollectionFilter{SmartCollection::MissingDate}), std::vector<std::string>{"e.jpg"});
    // The listed entry carries the parsed date and the photo's id, not only its path.
    const auto first = value_of(index.list(library, FolderFilter{""})).front();
    EXPECT_EQ(first.date_taken, DateTakenLocal::parse("2020-12-31T23:59:59"));
    EXPECT_EQ(first.id, ids["c.jpg"]);
}

TEST_F(PhotoLists, HasFolderLooksAtTheLastWalksFolders) {
    // The walk records the folders "", "a" and "a/b"; has_folder answers from these and not from
    // photo paths.
    value_of(index.merge_walk(library, ScanWalk{{"", "a", "a/b"}, {}, {}}, 1));
    EXPECT_TRUE(value_of(index.has_folder(library, "a/b")));
    EXPECT_FALSE(value_of(index.has_folder(library, "b")));
    // An unknown library answers false rather than an error.
    EXPECT_FALSE(value_of(index.has_folder(999, "a")));
}

// The folder condition is a byte range on path so that SQLite can use the (library_id, path)
// index; it must select exactly what the prefix test with substr selects.
TEST_F(PhotoLists, FolderRangeSelectsWhatThePrefixTestSelects) {
    // The names sit around the edges a byte range could get wrong: "a/" against "a0", the LIKE
    // wildcards % and _, doubled slashes, spaces, DEL, valid and invalid UTF-8 bytes, and another
    // case of the same letter.
    const std::vector<std::string> names = {
        "a", "ab", "a_b", "a/b", "a/b/c", "a%", "a%/x", "a_/x", "a/", "a//x", "a0", "a.", "a-/x", "a.b/x",
        "Ä", "Ä/x", "Äb/x", "A/x", "a\xff", "a\xff/x", "a/\xff", "a/\xff\xff", "\xff", "\xff/x", "\xff\xff/x",
        "a\xc3/x", "a\xc3\xa9/x", "é/x", "\x7f/x", "a\x7f/x", "z/a/x", " /x", "a /x"};
    add_photos(index, library, names);

    // The folders include one ending in "/", wildcard characters, invalid UTF-8, and "" for the
    // whole library.
    std::vector<std::string> folders = {"", "a", "a/b", "a/", "a%", "a_", "Ä", "a\xff", "\xff", "a\xc3", "é", "a/\xff"};
    // The reference query runs on a connection of its own to the same file, outside Index.
    auto connection = side_connection(path);
    for (const auto& folder : folders) {
        SCOPED_TRACE(folder);
        // The reference test: for folder "a", substr(path, 1, 2) = "a/" picks "a/b", "a//x" and
        // "a/\xff" but not "a", "a0" or "a%/x"; an empty folder takes every present row.
        auto statement = connection.prepare(
            "SELECT path FROM photo WHERE library_id = ?1 AND missing_since IS NULL\n"
            "    AND (?2 = '' OR substr(path, 1, length(?2) + 1) = ?2 || '/') ORDER BY path");
        ASSERT_TRUE(statement->bind(1, library));
        ASSERT_TRUE(statement->bind(2, folder));
        std::vector<std::string> expected;
        while (*statement->step()) expected.push_back(statement->row().text(0));
        // Both the rows and their order by path must match the reference.
        EXPECT_EQ(listed(FolderFilter{folder}), expected);
    }
    // And it does use the index.
    auto plan = connection.prepare("EXPLAIN QUERY PLAN SELECT id FROM photo WHERE library_id = 1 AND path >= 'a/' AND path < 'a0'");
    std::string detail;
    while (*plan->step()) detail += plan->row().text(3);
    EXPECT_NE(detail.find("INDEX sqlite_autoindex_photo_1 (library_id=? AND path>? AND path<?)"), std::string::npos)
        << detail;
}

// Random rows: each collection lists exactly the present, read photos that lack its value, and
// its count is the length of its list.
TEST_F(PhotoLists, CollectionsOnRandomisedRows) {
    // A fixed seed keeps the random rows the same on every run.
    std::mt19937 random(20240501);
    // Half the time the field gets the value, otherwise it stays absent.
    auto maybe = [&](const char* value) -> std::optional<std::string> {
        return random() % 2 ? std::optional<std::string>(value) : std::nullopt;
    };
    std::vector<std::string> names;
    for (int i = 0; i < 300; ++i) names.push_back("p" + std::to_string(i) + ".jpg");
    auto ids = add_photos(index, library, names);
    // A photo in a second library must never show up in the first library's lists or counts.
    const auto other = value_of(index.library_for_root("/other"));
    add_photos(index, other, {"other.jpg"});

    struct Expected {
        bool listed;  // present and read at least once
        Reading reading;
    };
    std::map<std::string, Expected> expected;
    for (const auto& name : names) {
        const PhotoId id = ids[name];
        // fate 0 (1 in 10) leaves the photo unread, 2 adds a later failure, 3 marks the photo
        // missing after its read, and the other values are a plain read.
        const auto fate = random() % 10;
        Expected e{false, {}};
        if (fate > 0) {  // read; 1 in 10 never read
            // Two times in three the date parses; otherwise it is junk or absent, and both count
            // as a missing date.
            e.reading.date = random() % 3 ? std::optional<std::string>("2022-01-02T03:04:05")
                                          : (random() % 2 ? std::optional<std::string>("junk") : std::nullopt);
            if (random() % 4 == 0) e.reading.coordinates = Coordinates{1.5, 2.5};
            if (random() % 5 == 0) e.reading.country = "FR";
            if (random() % 5 == 0) e.reading.region = "Bretagne";
            if (random() % 5 == 0) e.reading.city = "Brest";
            if (random() % 5 == 0) e.reading.location_name = "Port";
            e.reading.description = maybe("d");
            e.reading.creator = maybe("c");
            e.reading.copyright = maybe("©");
            value_of(index.store_answer(id, facts(1), e.reading.answered()));
            e.listed = true;
            if (fate == 2) value_of(index.store_failure(id, "a later read failed"));  // still decided by the read
            if (fate == 3) {
                value_of(index.mark_missing(id, 7));
                e.listed = false;
            }
        }
        expected[name] = e;
    }

    // The expected membership rule: a date is missing when absent or unparsable, and a location is
    // missing only when all five location parts are absent.
    auto member = [](const Reading& r, SmartCollection collection) {
        switch (collection) {
            case SmartCollection::MissingDate: return !r.date || !DateTakenLocal::parse(*r.date);
            case SmartCollection::MissingLocation:
                return !r.coordinates && !r.country && !r.region && !r.city && !r.location_name;
            case SmartCollection::MissingCreator: return !r.creator;
            case SmartCollection::MissingCopyright: return !r.copyright;
            case SmartCollection::MissingDescription: return !r.description;
        }
        return false;
    };
    const auto counts = value_of(index.smart_collection_counts(library));
    // Collections are compared as sets, so order is not checked here. The count must equal the
    // list's length, and a non-empty list keeps the comparison from passing on nothing.
    for (const SmartCollection collection : kSmartCollections) {
        SCOPED_TRACE(std::string(smart_collection_name(collection)));
        std::set<std::string> want;
        for (const auto& [name, e] : expected) {
            if (e.listed && member(e.reading, collection)) want.insert(name);
        }
        const auto got = listed(CollectionFilter{collection});
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want);
        EXPECT_EQ(counts[collection], got.size());
        EXPECT_GT(got.size(), 0u);
    }
    // An unknown library gives counts that are all zero.
    EXPECT_EQ(value_of(index.smart_collection_counts(999)), SmartCollectionCounts{});
}

}  // namespace
}  // namespace tamrel
