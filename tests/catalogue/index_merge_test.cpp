// Merging scan walks into the index, and the file facts that decide whether a reading is stale.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>
#include <atomic>

#include "catalogue/index.hpp"
#include "catalogue/index_fixtures.hpp"
#include "support/support.hpp"

namespace tamrel {
namespace {

namespace fs = std::filesystem;
using namespace tamrel::testing;

// "present 0", "missing 2000 1" (with the thumbnail_needed flag), or "deleted".
std::string row_state(const fs::path& index, LibraryId library, const std::string& photo) {
    // Reads through a connection of its own, so it sees only what the Index has committed.
    auto connection = side_connection(index);
    auto statement = connection.prepare(
        "SELECT CASE WHEN missing_since IS NULL THEN 'present' ELSE 'missing ' || missing_since END || ' ' || "
        "thumbnail_needed FROM photo WHERE library_id = ?1 AND path = ?2");
    (void)statement->bind(1, library);
    (void)statement->bind(2, photo);
    // A path with no row in this library reads as "deleted", which also covers a path that was
    // never added.
    if (!*statement->step()) return "deleted";
    return statement->row().text(0);
}

// One merge of the SuccessiveWalks table: the walk handed to merge_walk (folders, photos,
// unreadable folders), the time passed as now, and what the merge must answer and leave behind.
// Only the rows named in states are checked after that step.
struct Step {
    const char* name;
    std::vector<std::string> folders;
    std::vector<FoundPhoto> photos;
    std::vector<std::string> unreadable;
    std::int64_t now;
    std::vector<std::string> to_read;
    std::size_t retried;  // of to_read: photos whose last read failed
    // Paths paired with the thumbnail version each DeletedPhoto must carry; the paths are turned
    // into ids through the ids collected from earlier steps.
    std::vector<std::pair<std::string, std::optional<ThumbnailVersion>>> deleted;
    std::vector<std::string> folders_after;
    std::map<std::string, std::string> states;  // path -> row_state
};

// Two modification times in nanoseconds; a photo whose facts go from kOld to kNew with the same
// size, as touch.jpg does in the second walk, counts as changed.
constexpr std::int64_t kOld = 1'600'000'000'000'000'000, kNew = 1'700'000'000'123'456'789;

// The three walks run in order on one index, and each depends on the rows that the step before and
// its simulated reads and thumbnails left.
TEST(IndexMerge, SuccessiveWalks) {
    TempDir dir;
    const auto path = dir / "index.sqlite";
    Index index(path);
    const auto library = value_of(index.library_for_root("/photos"));
    const auto other = value_of(index.library_for_root("/other"));
    // Checked at the end: none of the three walks of "/photos" changes this row of the other
    // library.
    add_photos(index, other, {"keep.jpg"});  // another library's rows are never touched

    // In outline: the second walk marks gone.jpg and back.jpg missing since 2000, drops folder
    // "old", and keeps the rows under the unreadable "offline" and its subfolder. The third walk
    // deletes gone.jpg on its second miss, with the thumbnail version 1 made after the first walk.
    // It restores back.jpg without a read and marks offline/a.jpg missing once "offline" is
    // readable again. failed.jpg is queued and counted in retried on every later walk, because its
    // read always fails.
    const std::vector<Step> steps = {
        {"first walk: everything is new",
         {"", "offline", "offline/sub", "old"},
         {{"keep.jpg", facts(1, kOld)}, {"touch.jpg", facts(2, kOld)}, {"gone.jpg", facts(3, kOld)},
          {"back.jpg", facts(4, kOld)}, {"failed.jpg", facts(5, kOld)}, {"thumbfail.jpg", facts(6, kOld)},
          {"Case.jpg", facts(7, kOld)}, {"offline/a.jpg", facts(8, kOld)}, {"offline/sub/b.jpg", facts(9, kOld)}},
         {},
         1000,
         {"keep.jpg", "touch.jpg", "gone.jpg", "back.jpg", "failed.jpg", "thumbfail.jpg", "Case.jpg", "offline/a.jpg",
          "offline/sub/b.jpg"},
         0,
         {},
         {"", "offline", "offline/sub", "old"},
         {{"keep.jpg", "present 1"}, {"offline/sub/b.jpg", "present 1"}}},
        {"second walk: changed, vanished, unreadable folder, failed thumbnail, new by letter case",
         {"", "offline", "new"},
         {{"keep.jpg", facts(1, kOld)}, {"touch.jpg", facts(2, kNew)}, {"failed.jpg", facts(5, kOld)},
          {"thumbfail.jpg", facts(6, kOld)}, {"Case.jpg", facts(7, kOld)}, {"case.jpg", facts(7, kOld)}},
         {"offline"},
         2000,
         {"touch.jpg", "failed.jpg", "case.jpg"},
         1,
         {},
         {"", "new", "offline", "offline/sub"},
         {{"keep.jpg", "present 0"},
          {"touch.jpg", "present 1"},       // changed since it was read: a new thumbnail
          {"failed.jpg", "present 1"},      // its old thumbnail shows content whose read failed
          {"thumbfail.jpg", "present 1"},   // failed thumbnails are asked for again
          {"Case.jpg", "present 0"},
          {"case.jpg", "present 1"},
          {"gone.jpg", "missing 2000 0"},
          {"back.jpg", "missing 2000 0"},
          {"offline/a.jpg", "present 0"},   // not seen, but its folder could not be read
          {"offline/sub/b.jpg", "present 0"}}},
        {"third walk: vanished twice, put back, folder readable again",
         {"", "offline", "offline/sub", "new"},
         {{"keep.jpg", facts(1, kOld)}, {"back.jpg", facts(4, kOld)}, {"touch.jpg", facts(2, kNew)},
          {"failed.jpg", facts(5, kOld)}, {"thumbfail.jpg", facts(6, kOld)}, {"Case.jpg", facts(7, kOld)},
          {"case.jpg", facts(7, kOld)}, {"offline/sub/b.jpg", facts(9, kOld)}},
         {},
         3000,
         {"failed.jpg"},
         1,
         {{"gone.jpg", 1}},
         {"", "new", "offline", "offline/sub"},
         {{"back.jpg", "present 0"},  // put back unchanged: not read again
          {"gone.jpg", "deleted"},
          {"offline/a.jpg", "missing 3000 0"},
          {"offline/sub/b.jpg", "present 0"}}},
    };

    std::map<std::string, PhotoId> ids;
    for (std::size_t s = 0; s < steps.size(); ++s) {
        const Step& step = steps[s];
        SCOPED_TRACE(step.name);
        const auto merged = value_of(index.merge_walk(library, ScanWalk{step.folders, step.photos, step.unreadable}, step.now));

        std::vector<std::string> to_read;
        for (const auto& photo : merged.to_read) {
            to_read.push_back(photo.path);
            // A path keeps its id across walks; the map also keeps ids of photos no longer queued,
            // so that deleted rows can be named by path.
            if (ids.contains(photo.path)) {
                EXPECT_EQ(ids[photo.path], photo.id) << photo.path;
            }
            ids[photo.path] = photo.id;
        }
        EXPECT_EQ(to_read, step.to_read);
        EXPECT_EQ(merged.retried, step.retried);
        std::vector<DeletedPhoto> expected_deleted;
        for (const auto& [photo, version] : step.deleted) expected_deleted.push_back({ids.at(photo), version});
        EXPECT_EQ(merged.deleted, expected_deleted);
        auto folders = value_of(index.folders(library));
        // Sorted first, so only the set of folders is compared, not the order the index answers
        // them in.
        std::sort(folders.begin(), folders.end());
        EXPECT_EQ(folders, step.folders_after);
        for (const auto& [photo, state] : step.states) EXPECT_EQ(row_state(path, library, photo), state) << photo;

        // What the scan does between walks: read every queued photo and make the thumbnails.
        for (const auto& photo : merged.to_read) {
            // The answer is stored with the facts this walk reported, so a later walk with the
            // same facts finds the reading current and does not queue the photo again.
            const auto found = std::find_if(step.photos.begin(), step.photos.end(),
                                            [&](const FoundPhoto& f) { return f.path == photo.path; });
            // failed.jpg never gets an answer, which is why it is queued again, and counted in
            // retried, in the walks after the first.
            if (photo.path == "failed.jpg") {
                value_of(index.store_failure(photo.id, "ExifTool could not read it"));
            } else {
                value_of(index.store_answer(photo.id, found->facts, Reading{}.answered()));
            }
        }
        for (const auto& thumbnail : value_of(index.thumbnails_to_make(library))) {
            // thumbfail.jpg gets an error every time, so each later walk asks for its thumbnail
            // again.
            if (thumbnail.path == "thumbfail.jpg") {
                value_of(index.update_thumbnail(thumbnail.id, std::nullopt, "not an image"));
            } else {
                // Each made thumbnail is one version past the last, starting at 1; gone.jpg still
                // has version 1 when the third walk deletes it.
                value_of(index.update_thumbnail(thumbnail.id, thumbnail.previous_version.value_or(0) + 1, std::nullopt));
            }
        }
    }
    EXPECT_EQ(value_of(index.every_photo_path(other)), std::vector<std::string>{"keep.jpg"});
}

// A rescan that finds what the index already holds writes nothing to it, so that its cost at a
// large library is reading the rows, not rewriting them.
TEST(IndexMerge, UnchangedWalkWritesNothing) {
    TempDir dir;
    const auto path = dir / "index.sqlite";
    Index index(path);
    const auto library = value_of(index.library_for_root("/photos"));
    ScanWalk walk{{"", "2021", "2021/june"}, {{"2021/a.jpg", facts(1, kOld)}, {"2021/june/b.jpg", facts(2, kOld)}}, {}};
    // The answers carry the very facts the walk holds, so the next identical walk finds nothing
    // stale.
    for (const auto& photo : value_of(index.merge_walk(library, walk, 1000)).to_read)
        value_of(index.store_answer(photo.id, photo.path == "2021/a.jpg" ? facts(1, kOld) : facts(2, kOld),
                                    Reading{}.answered()));

    // Another connection sees a new data version after every commit that changed the file.
    auto side = side_connection(path);
    // SQLite's data_version seen on this side connection changes when another connection commits a
    // change to the file.
    auto data_version = [&] {
        auto statement = side.prepare("PRAGMA data_version");
        return *statement->single([](sqlite::Row& row) { return row.integer(0); });
    };
    const auto before = data_version();
    EXPECT_TRUE(value_of(index.merge_walk(library, walk, 2000)).to_read.empty());
    EXPECT_EQ(data_version(), before);

    // A folder with no photos is still a change: the merge must store it, so the data version
    // moves.
    walk.folders.push_back("2022");
    value_of(index.merge_walk(library, walk, 3000));
    EXPECT_NE(data_version(), before);
    auto folders = value_of(index.folders(library));
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(folders, (std::vector<std::string>{"", "2021", "2021/june", "2022"}));
}

TEST(IndexMerge, UnreadableLibraryFolderKeepsEveryRow) {
    TempDir dir;
    Index index(dir / "index.sqlite");
    const auto library = value_of(index.library_for_root("/photos"));
    add_photos(index, library, {"a.jpg", "b/c.jpg"});
    // A file whose facts could not be read is protected the same way, alone.
    auto merged = value_of(index.merge_walk(library, ScanWalk{{}, {}, {""}}, 2000));
    EXPECT_TRUE(merged.to_read.empty());
    EXPECT_EQ(value_of(index.library_counts(library)).present, 2u);
    // With the root readable again, only a.jpg is protected; b/c.jpg, not found, drops out of the
    // paths photo_paths answers.
    merged = value_of(index.merge_walk(library, ScanWalk{{""}, {}, {"a.jpg"}}, 3000));
    EXPECT_EQ(value_of(index.photo_paths(library)), std::vector<std::string>{"a.jpg"});
}

// A failure rolls back the turn it happened in; a merge this small is written in one turn.
TEST(IndexMerge, FailurePartWayLeavesTheIndexAsBefore) {
    TempDir dir;
    const auto path = dir / "index.sqlite";
    Index index(path);
    const auto library = value_of(index.library_for_root("/photos"));
    const auto ids = add_photos(index, library, {"a.jpg", "b.jpg", "c.jpg"});
    // add_photos gave a.jpg the facts of its name's length, 5, so this answer is current; a.jpg
    // and b.jpg in different states make the dump cover more columns.
    value_of(index.store_answer(ids.at("a.jpg"), facts(5), Reading{}.answered()));
    value_of(index.update_thumbnail(ids.at("b.jpg"), std::nullopt, "not an image"));
    // With three rows present, the inserts of new/0.jpg to new/5.jpg bring the count to 9, and the
    // next insert, the tenth row, raises an error in the middle of the merge.
    side_execute(path,
                 "CREATE TRIGGER refuse_tenth BEFORE INSERT ON photo WHEN (SELECT count(*) FROM photo) >= 9 "
                 "BEGIN SELECT RAISE(ABORT, 'the tenth insert is refused'); END");
    const auto before = side_dump(path);

    ScanWalk walk;
    walk.folders = {"", "new"};
    walk.photos.push_back({"a.jpg", facts(6)});  // changed
    for (int i = 0; i < 12; ++i) walk.photos.push_back({"new/" + std::to_string(i) + ".jpg", facts(1)});
    // b.jpg and c.jpg vanish.
    auto merged = index.merge_walk(library, walk, 2000);
    ASSERT_FALSE(merged);
    EXPECT_EQ(merged.error().kind, ErrorKind::Io);
    EXPECT_EQ(merged.error().message,
              "Storing what the scan found in the index \"" + path.string() + "\" failed: the tenth insert is refused");
    // The change to a.jpg, the missing marks on b.jpg and c.jpg and the six inserts that succeeded
    // are all rolled back.
    EXPECT_EQ(side_dump(path), before);

    // No transaction was left open: the next merge runs and commits.
    side_execute(path, "DROP TRIGGER refuse_tenth");
    ASSERT_TRUE(index.merge_walk(library, walk, 2000));
    // 13 is a.jpg plus the twelve new photos; b.jpg and c.jpg are only marked missing on this
    // first miss and are not among the paths answered.
    EXPECT_EQ(value_of(index.photo_paths(library)).size(), 13u);
}

TEST(IndexMerge, FirstWalkReadsAllInWalkOrderAndAnUnchangedWalkNone) {
    TempDir dir;
    Index index(dir / "index.sqlite");
    const auto library = value_of(index.library_for_root("/photos"));
    ScanWalk walk{{""}, {{"z.jpg", facts(1)}, {"a.jpg", facts(2)}, {"m.jpg", facts(3)}}, {}};
    auto merged = value_of(index.merge_walk(library, walk, 1000));
    std::vector<std::string> order;
    for (const auto& photo : merged.to_read) {
        order.push_back(photo.path);
        // Each answer is stored with the facts that path had in the walk: z 1, a 2, m 3.
        value_of(index.store_answer(photo.id, facts(photo.path == "z.jpg" ? 1 : photo.path == "a.jpg" ? 2 : 3),
                                    Reading{}.answered()));
    }
    // The queue follows the walk's order, not the order of the paths.
    EXPECT_EQ(order, (std::vector<std::string>{"z.jpg", "a.jpg", "m.jpg"}));
    merged = value_of(index.merge_walk(library, walk, 2000));
    EXPECT_TRUE(merged.to_read.empty());
    EXPECT_TRUE(merged.deleted.empty());
}

// File facts on Linux: nanoseconds as one signed count, the link itself, and times the index
// cannot hold.
TEST(FileFacts, ReadsTheFileItself) {
    TempDir dir;
    write_file(dir / "photo.jpg", "12345");
    fs::create_symlink("photo.jpg", dir / "link.jpg");

    struct Case {
        const char* name;
        fs::path file;
        timespec modified;
        std::optional<FileFacts> facts;  // nullopt: the time is outside the range
    };
    // A file that does not exist fails with its errno, and describe turns ENOENT into a NotFound
    // error.
    auto gone = FileFacts::read(dir / "gone.jpg");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().error_number, ENOENT);
    EXPECT_EQ(gone.error().describe("Could not open the photo", dir / "gone.jpg").kind, ErrorKind::NotFound);

    // Times the index cannot hold come last: a file system that cannot hold them either skips them.
    const Case cases[] = {
        {"after 1970", dir / "photo.jpg", {1'700'000'000, 123'456'789}, FileFacts{5, 1'700'000'000'123'456'789}},
        {"half a second before 1970", dir / "photo.jpg", {-1, 500'000'000}, FileFacts{5, -500'000'000}},
        {"the link, not its target", dir / "link.jpg", {86'400, 7}, FileFacts{9, 86'400'000'000'007}},
        {"last representable second", dir / "photo.jpg", {9'223'372'035, 0}, FileFacts{5, 9'223'372'035'000'000'000}},
        {"the year 2300", dir / "photo.jpg", {10'413'792'000, 0}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const timespec times[2] = {c.modified, c.modified};
        // AT_SYMLINK_NOFOLLOW sets the times of the link itself, leaving photo.jpg as the earlier
        // case left it.
        ASSERT_EQ(::utimensat(AT_FDCWD, c.file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << std::strerror(errno);
        struct stat kept {};
        ASSERT_EQ(::lstat(c.file.c_str(), &kept), 0);
        // GTEST_SKIP ends the whole test, so no case after the first one the file system cannot
        // hold is run.
        if (kept.st_mtim.tv_sec != c.modified.tv_sec) GTEST_SKIP() << "the file system cannot hold the time of " << c.name;
        auto read = FileFacts::read(c.file);
        if (c.facts) {
            ASSERT_TRUE(read);
            EXPECT_EQ(*read, *c.facts);
        } else {
            ASSERT_FALSE(read);
            const auto error = read.error().describe("Could not open the photo", c.file);
            EXPECT_EQ(error.kind, ErrorKind::Io);
            EXPECT_EQ(error.message, "Could not open the photo \"" + c.file.string() +
                                         "\": its modification time is outside the range the index can store "
                                         "(1677-09-21 to 2262-04-11)");
            EXPECT_EQ(error.path, c.file.string());
        }
    }

}

// A merge that stops part-way (its scan was cancelled while another window held the index) leaves
// the rows of the turns it committed, and hands back the rows it deleted, whose thumbnails are the
// scan's to remove; the next merge of the same walk completes it.
TEST(IndexMerge, AMergeStoppedPartWayIsCompletedByTheNext) {
    TempDir dir;
    const auto path = dir / "index.sqlite";
    Index index(path);
    const auto library = value_of(index.library_for_root("/photos"));
    constexpr std::int64_t kPhotos = 20'000;
    const ScanWalk walk = large_walk(kPhotos);
    const ScanWalk none{{""}, {}, {}};
    // Once the patient writes give up, a write blocked by the other connection fails after about
    // 20 ms instead of waiting on.
    ASSERT_TRUE(index.execute("PRAGMA busy_timeout = 20"));
    const auto photo_count = [&] { return *side_integer(path, "SELECT count(*) FROM photo"); };

    // Each merge passes deleted, which collects the rows deleted by the turns it committed before
    // stopping.
    const auto stopped = [&](const ScanWalk& merged_walk, std::vector<DeletedPhoto>& deleted) {
        return stop_merge_part_way(path, kPhotos, [&] { return index.merge_walk(library, merged_walk, 2000, &deleted); });
    };

    std::vector<DeletedPhoto> deleted;
    const std::int64_t added = stopped(walk, deleted);
    ASSERT_GT(added, 0);
    EXPECT_EQ(photo_count(), added);
    EXPECT_TRUE(deleted.empty());
    // The sum of the ids serves as a fingerprint of the committed rows, to compare once the merge
    // is completed.
    const auto first_ids = side_integer(path, "SELECT sum(id) FROM photo");
    const auto merged = value_of(index.merge_walk(library, walk, 2000));
    ASSERT_EQ(merged.to_read.size(), std::size_t(kPhotos));  // none was read yet
    std::set<PhotoId> ids;
    std::int64_t kept_ids = 0;
    for (const auto& photo : merged.to_read) {
        ids.insert(photo.id);
        // On a fresh index the rows committed by the stopped merge took ids 1 to added, so the ids
        // up to added are theirs.
        if (photo.id <= added) kept_ids += photo.id;
    }
    EXPECT_EQ(ids.size(), std::size_t(kPhotos));
    EXPECT_EQ(kept_ids, first_ids) << "the rows added before kept their ids";
    EXPECT_EQ(photo_count(), kPhotos);

    // Gone from the library: marked missing by one walk, deleted by the next, which stops part-way.
    side_execute(path, "UPDATE photo SET thumbnail_version = 2");
    // The first walk that misses the photos only marks them missing since 3000; none is deleted
    // yet.
    EXPECT_TRUE(value_of(index.merge_walk(library, none, 3000)).deleted.empty());
    const std::int64_t left = stopped(none, deleted);
    ASSERT_GT(left, 0);
    EXPECT_EQ(deleted.size(), std::size_t(kPhotos - left));
    std::set<PhotoId> gone;
    for (const auto& photo : deleted) {
        gone.insert(photo.id);
        EXPECT_EQ(photo.thumbnail_version, ThumbnailVersion(2));
        EXPECT_EQ(side_integer(path, "SELECT count(*) FROM photo WHERE id = " + std::to_string(photo.id)), 0);
    }
    // The rows left by the stopped merge are still missing since 3000, so this next walk deletes
    // them, and together the two deletions cover every id.
    for (const auto& photo : value_of(index.merge_walk(library, none, 4000)).deleted) gone.insert(photo.id);
    EXPECT_EQ(gone, ids);
    EXPECT_EQ(photo_count(), 0);
    // The walk named only the root folder, so the folders "roll-0" and onwards are gone and only
    // "" stays.
    EXPECT_EQ(value_of(index.folders(library)), std::vector<std::string>{""});
}

}  // namespace
}  // namespace tamrel
