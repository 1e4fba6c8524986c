// The index's reads and single-row writes of libraries and photos.
#include <gtest/gtest.h>

#include <functional>

#include "catalogue/index.hpp"
#include "catalogue/index_fixtures.hpp"
#include "catalogue/library.hpp"
#include "support/support.hpp"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using namespace tamrel::testing;

// Each test gets its own temporary folder and an Index over a file in it. Members are initialised
// in declaration order, so dir exists before path is formed, and path exists before index opens
// it.
class IndexQueries : public ::testing::Test {
protected:
    TempDir dir;
    fs::path path = dir / "index.sqlite";
    Index index{path};

    // Reads one expression over a photo row through a separate connection (side_integer), so tests
    // can check stored columns that Index's readers do not return. name is pasted into the SQL
    // unquoted, so it may be a whole expression such as "latitude IS NULL", which gives 1 or 0.
    std::optional<std::int64_t> column(PhotoId photo, const std::string& name) {
        return side_integer(path, "SELECT " + name + " FROM photo WHERE id = " + std::to_string(photo));
    }
};

// The root text is the key exactly as given. "/photos" twice gives one id, while "/photos/" is not
// folded into it and becomes a second library, hence two rows.
TEST_F(IndexQueries, LibraryForRootUsesTheTextExactly) {
    const auto a = value_of(index.library_for_root("/photos"));
    EXPECT_EQ(value_of(index.library_for_root("/photos")), a);
    const auto b = value_of(index.library_for_root("/photos/"));
    EXPECT_NE(b, a);
    EXPECT_EQ(value_of(index.libraries()).size(), 2u);
}

// Expected order is a, b, d, c. First come the opened ones by their latest opening, and a was
// opened after b. Then come the never opened ones with the newest first, so d comes before c.
TEST_F(IndexQueries, LibrariesListTheMostRecentlyOpenedFirstThenNeverOpenedNewestFirst) {
    const auto a = value_of(index.library_for_root("/a"));
    const auto b = value_of(index.library_for_root("/b"));
    const auto c = value_of(index.library_for_root("/c"));
    const auto d = value_of(index.library_for_root("/d"));
    // Opening a again after b must move it ahead of b, so only the latest opening decides the
    // order.
    for (LibraryId opened : {a, b, a}) value_of(index.mark_opened(opened));
    value_of(index.mark_opened(999));  // no such library: nothing changes

    std::vector<LibraryId> order;
    for (const auto& row : value_of(index.libraries())) order.push_back(row.id);
    EXPECT_EQ(order, (std::vector<LibraryId>{a, b, d, c}));
}

// LibraryCounts{3, 2, 1} traces as the three present photos (1, 2, 3), the two missing photos (4,
// 5) and the single failure of the present 1.jpg. The photo in the other library counts in none of
// them. LibraryRow's last member is 3, the present photos, not all five.
TEST_F(IndexQueries, LibraryRowsAndCounts) {
    const auto library = value_of(index.library_for_root("/photos"));
    const auto other = value_of(index.library_for_root("/other"));
    auto ids = add_photos(index, library, {"1.jpg", "2.jpg", "3.jpg", "4.jpg", "5.jpg"});
    add_photos(index, other, {"elsewhere.jpg"});
    value_of(index.store_failure(ids["1.jpg"], "Could not read"));
    value_of(index.mark_missing(ids["4.jpg"], 2000));
    value_of(index.mark_missing(ids["5.jpg"], 2000));
    value_of(index.store_failure(ids["5.jpg"], "a missing photo's failure is not counted"));
    value_of(index.store_scan_finished(library, 1234));
    // A finished scan stored for an unknown library is not an error. The 1234 stored just before
    // becomes this library's last scan time in the row checked below.
    value_of(index.store_scan_finished(999, 1));

    EXPECT_EQ(value_of(index.library_counts(library)), (LibraryCounts{3, 2, 1}));
    // An unknown library gives zero counts rather than an error result, and library() gives no row
    // at all.
    EXPECT_EQ(value_of(index.library_counts(999)), (LibraryCounts{0, 0, 0}));
    EXPECT_EQ(value_of(index.library(library)), (LibraryRow{library, "/photos", 1234, 3}));
    EXPECT_EQ(value_of(index.library(999)), std::nullopt);
}

// The second library shows that removal reaches only the given library's folders and photos.
TEST_F(IndexQueries, RemovingALibraryTakesItsFoldersAndPhotos) {
    const auto library = value_of(index.library_for_root("/photos"));
    const auto other = value_of(index.library_for_root("/other"));
    auto ids = add_photos(index, library, {"a/1.jpg"});
    add_photos(index, other, {"kept.jpg"});

    // The boolean reports whether a library row existed. An unknown id gives false, not an error
    // result.
    EXPECT_FALSE(value_of(index.remove_library(999)));
    EXPECT_TRUE(value_of(index.remove_library(library)));
    EXPECT_EQ(value_of(index.photo(ids["a/1.jpg"])), std::nullopt);
    EXPECT_TRUE(value_of(index.folders(library)).empty());
    EXPECT_EQ(value_of(index.every_photo_path(other)), std::vector<std::string>{"kept.jpg"});
}

// Stores a full reading over a photo that is both missing and failed. It then checks that the
// answer resets both, and that a later failure drops only the read facts.
TEST_F(IndexQueries, StoredAnswersAndFailures) {
    const auto library = value_of(index.library_for_root("/photos"));
    auto ids = add_photos(index, library, {"dated.jpg", "foreign.jpg"});
    const PhotoId dated = ids["dated.jpg"], foreign = ids["foreign.jpg"];

    Reading full;
    full.date = "2021-05-01T10:00:00";
    full.coordinates = Coordinates{48.5, -3.25};
    full.city = "Brest";
    full.creator = "Ann";
    full.json = R"({"SourceFile":"/photos/dated.jpg","EXIF:Artist":"Ann"})";
    value_of(index.mark_missing(dated, 1500));
    value_of(index.store_failure(dated, "an earlier failure"));
    // Stored after the missing mark and the failure, so the checks below show that one answer
    // clears both and leaves the thumbnail in the needed state.
    value_of(index.store_answer(dated, facts(10, -500'000'000), full.answered()));

    auto stored = value_of(index.photo(dated));
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->library_id, library);
    EXPECT_EQ(stored->listed.path, "dated.jpg");
    EXPECT_EQ(stored->listed.date_taken, DateTakenLocal::parse("2021-05-01T10:00:00"));
    EXPECT_EQ(stored->facts, facts(10, -500'000'000));
    EXPECT_EQ(stored->exiftool_json, full.json);
    EXPECT_FALSE(stored->missing) << "a stored answer makes the photo present again";
    EXPECT_EQ(stored->listed.scan_error, std::nullopt);
    EXPECT_EQ(stored->listed.thumbnail, ThumbnailState{ThumbnailNeeded{}});
    // Coordinates, city and creator are not in the row photo() returns, so they are checked
    // directly in the table. country was never given and stays NULL.
    EXPECT_EQ(side_integer(path, "SELECT count(*) FROM photo WHERE latitude = 48.5 AND longitude = -3.25 AND "
                                 "city = 'Brest' AND creator = 'Ann' AND country IS NULL"),
              1);

    // A foreign date and no coordinates store NULL.
    Reading odd;
    // A colon-separated form with month 13 is not a date the index accepts, so the column stays
    // NULL instead of the call failing.
    odd.date = "2024:13:01 10:00:00";
    value_of(index.store_answer(foreign, facts(3), odd.answered()));
    EXPECT_EQ(column(foreign, "date_taken_local IS NULL"), 1);
    EXPECT_EQ(column(foreign, "latitude IS NULL AND longitude IS NULL"), 1);

    // A failure keeps the earlier metadata and answer but makes the read facts absent.
    value_of(index.store_failure(dated, "Could not open the photo"));
    stored = value_of(index.photo(dated));
    EXPECT_EQ(stored->facts, std::nullopt);
    EXPECT_EQ(stored->listed.scan_error, "Could not open the photo");
    EXPECT_EQ(stored->exiftool_json, full.json);
    EXPECT_EQ(stored->listed.date_taken, DateTakenLocal::parse("2021-05-01T10:00:00"));
}

// Covers the write-error column, the first-time rule of mark_missing and the made and failed
// thumbnail states.
TEST_F(IndexQueries, WriteOutcomesMissingMarksAndThumbnails) {
    const auto library = value_of(index.library_for_root("/photos"));
    auto ids = add_photos(index, library, {"a.jpg", "b.jpg", "c.jpg", "d.jpg"});

    value_of(index.store_write_error(ids["a.jpg"], "Could not write: disk full"));
    EXPECT_EQ(value_of(index.photo(ids["a.jpg"]))->listed.write_error, "Could not write: disk full");
    // nullopt clears the earlier write error rather than leaving it in place.
    value_of(index.store_write_error(ids["a.jpg"], std::nullopt));
    EXPECT_EQ(value_of(index.photo(ids["a.jpg"]))->listed.write_error, std::nullopt);

    value_of(index.mark_missing(ids["d.jpg"], 100));
    value_of(index.mark_missing(ids["d.jpg"], 200));
    EXPECT_EQ(column(ids["d.jpg"], "missing_since"), 100) << "the first time is kept";
    // An unknown photo id is accepted without an error result, like mark_opened with an unknown
    // library.
    value_of(index.mark_missing(999, 100));

    // update_thumbnail takes either a version or an error text. Version 3 with no error gives
    // ThumbnailMade{3]. No version with a text gives ThumbnailFailed with that text.
    value_of(index.update_thumbnail(ids["a.jpg"], 3, std::nullopt));
    value_of(index.update_thumbnail(ids["b.jpg"], std::nullopt, "not an image"));
    EXPECT_EQ(value_of(index.photo(ids["a.jpg"]))->listed.thumbnail, ThumbnailState{ThumbnailMade{3}});
    EXPECT_EQ(value_of(index.photo(ids["b.jpg"]))->listed.thumbnail, ThumbnailState{ThumbnailFailed{"not an image"}});

    // Only present photos that need one, by id; the version to replace comes along.
    value_of(index.mark_thumbnail_needed(ids["a.jpg"]));
    // a.jpg is listed again after mark_thumbnail_needed and carries its made version 3 as the one
    // to replace. c.jpg never had a thumbnail, so its version is nullopt. b.jpg's failure and
    // d.jpg's missing mark keep both out.
    EXPECT_EQ(value_of(index.thumbnails_to_make(library)),
              (std::vector<ThumbnailToMake>{{ids["a.jpg"], "a.jpg", 3}, {ids["c.jpg"], "c.jpg", std::nullopt}}));
}

// Removing the library deletes the photo row, so every single-row writer finds no row. Each must
// fail with an Io error, and the index must still accept a new library afterwards.
TEST_F(IndexQueries, OneRowWritersReportAGoneRowAndTheIndexStaysUsable) {
    const auto library = value_of(index.library_for_root("/photos"));
    const PhotoId gone = add_photos(index, library, {"gone.jpg"})["gone.jpg"];
    value_of(index.remove_library(library));

    // step and condition are the two varying parts of the expected message. write runs the writer
    // against the removed photo.
    struct Case {
        const char* step;
        std::function<Result<void>()> write;
        const char* condition;
    };
    const Case cases[] = {
        {"Storing a photo's metadata", [&] { return index.store_answer(gone, facts(1), Reading{}.answered()); },
         "has no row to store its metadata in"},
        {"Storing a read failure", [&] { return index.store_failure(gone, "x"); }, "has no row to store its failure in"},
        {"Storing a write outcome", [&] { return index.store_write_error(gone, std::nullopt); },
         "has no row to store its write outcome in"},
        {"Asking for a new thumbnail", [&] { return index.mark_thumbnail_needed(gone); }, "has no row to mark"},
        {"Storing a thumbnail", [&] { return index.update_thumbnail(gone, 1, std::nullopt); },
         "has no row for its thumbnail"},
    };
    for (const auto& c : cases) {
        auto written = c.write();
        ASSERT_FALSE(written) << c.step;
        // With photo id 1 and the read-failure case, the text reads: Storing a read failure in the
        // index "<path>" failed: photo 1 has no row to store its failure in.
        EXPECT_EQ(written.error().message, std::string(c.step) + " in the index \"" + path.string() + "\" failed: photo " +
                                               std::to_string(gone) + " " + c.condition);
        EXPECT_EQ(written.error().kind, ErrorKind::Io);
    }
    // library_for_root still returns a value after five failed writes, so the failures left the
    // index usable.
    EXPECT_TRUE(index.library_for_root("/next"));
}

// Values that only an outside change of the database can produce.
TEST(IndexInvariants, BrokenStoredValuesAreFatalAndBreakTheLock) {
    // change is the SET clause applied to the photo row without going through Index. message is
    // the FatalError text that photo() must throw.
    struct Case {
        const char* change;
        std::string message;  // with {id} for the photo id
    };
    // Each value breaks a rule the index checks on reading. 2023 has no 29 February. A space
    // instead of "T" is not the stored date form. thumbnail_needed = 0 with both a version and an
    // error, or with neither, matches no thumbnail state. A version below 1 or past the accepted
    // range is refused, and so is a negative read size.
    const Case cases[] = {
        {"date_taken_local = '2023-02-29T10:00:00'", "the index holds a date taken that is not one: \"2023-02-29T10:00:00\""},
        {"date_taken_local = '2021-05-01 10:00:00'", "the index holds a date taken that is not one: \"2021-05-01 10:00:00\""},
        {"thumbnail_needed = 0, thumbnail_version = 2, thumbnail_error = 'x\"y'",
         "photo {id} has thumbnail columns that belong to no state: version Some(ThumbnailVersion(2)), error Some(\"x\\\"y\")"},
        {"thumbnail_needed = 0", "photo {id} has thumbnail columns that belong to no state: version None, error None"},
        {"thumbnail_version = -1", "the index stores versions from 1"},
        {"thumbnail_version = 4294967296", "the index stores versions from 1"},
        {"read_size = -1, read_modified_ns = 0", "the index stores sizes of 0 or more"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        // A fresh folder and Index for each case, because the fatal error poisons the lock and
        // leaves this index unusable for the next case.
        TempDir dir;
        Index index(dir / "index.sqlite");
        const auto library = value_of(index.library_for_root("/photos"));
        const PhotoId id = add_photos(index, library, {"a.jpg"})["a.jpg"];
        // The UPDATE has no WHERE clause. The table holds only the one photo added just above.
        side_execute(dir / "index.sqlite", std::string("UPDATE photo SET ") + c.change);

        std::string expected = c.message;
        // Only the first "{id}" is replaced, which is enough because each message holds at most
        // one.
        if (auto at = expected.find("{id}"); at != std::string::npos) expected.replace(at, 4, std::to_string(id));
        // The broken value must surface as a thrown FatalError, not as an error result from
        // photo().
        try {
            (void)index.photo(id);
            ADD_FAILURE() << "no fatal error";
        } catch (const FatalError& error) {
            EXPECT_EQ(error.message(), expected);
        }
        // Broken for reads and writes alike, whichever connection they use.
        const std::function<void()> later_calls[] = {[&] { (void)index.libraries(); },
                                                     [&] { (void)index.library_for_root("/other"); }};
        for (const auto& call : later_calls) {
            try {
                call();
                ADD_FAILURE() << "the lock is not broken";
            } catch (const FatalError& error) {
                EXPECT_EQ(error.message(), "an earlier panic while using the index poisoned its lock");
            }
        }
    }
}

// A value of the wrong storage class is an ordinary Io error result, unlike the broken values
// above. The message names the column by position 3 and by name, and later calls still work.
TEST_F(IndexQueries, ValueOfAnotherStorageClassIsAnIoFailure) {
    const auto library = value_of(index.library_for_root("/photos"));
    const PhotoId id = add_photos(index, library, {"a.jpg"})["a.jpg"];
    side_execute(path, "UPDATE photo SET scan_error = x'00ff'");
    auto read = index.photo(id);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, ErrorKind::Io);
    EXPECT_EQ(read.error().message, "Reading a photo in the index \"" + path.string() +
                                        "\" failed: column 3 (scan_error) holds BLOB where TEXT was expected");
    EXPECT_TRUE(index.libraries()) << "not a broken invariant: the index stays usable";
}

}  // namespace
}  // namespace tamrel

namespace tamrel {
namespace {

// Libraries is built over the same index file. While its state lock is held, any Index call must
// throw kNestedLockMessage. The refusal must not poison the index lock.
TEST(IndexLock, IsNeverTakenWhileTheLibraryStateLockIsHeld) {
    testing::TempDir dir;
    Index index(dir / "index.sqlite");
    Libraries libraries(dir / "index.sqlite", dir / "thumbnails");
    {
        // held keeps the library state lock until the inner block ends.
        auto held = libraries.lock();
        try {
            (void)index.libraries();
            ADD_FAILURE() << "the index lock was taken under the library state lock";
        } catch (const FatalError& error) {
            EXPECT_EQ(error.message(), kNestedLockMessage);
        }
    }
    // Runs after held is released at the end of the block, so the lock is free again.
    EXPECT_TRUE(index.libraries()) << "a refused nesting does not break the index lock";
}

}  // namespace
}  // namespace tamrel
