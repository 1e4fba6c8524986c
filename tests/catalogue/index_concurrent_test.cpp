// The index shared by command threads and a scan: readers list and count while a writer merges
// walks and stores readings and thumbnails. Run under ThreadSanitizer by scripts/test.d.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "catalogue/index.hpp"
#include "catalogue/index_fixtures.hpp"
#include "support/support.hpp"

namespace tamrel {
namespace {

using namespace tamrel::testing;

bool in_list_order(const std::vector<ListedPhoto>& photos) {
    auto key = [](const ListedPhoto& photo) {
        return std::make_tuple(!photo.date_taken.has_value(), photo.date_taken ? photo.date_taken->text() : "", photo.path);
    };
    for (std::size_t i = 1; i < photos.size(); ++i) {
        if (key(photos[i]) < key(photos[i - 1])) return false;
    }
    return true;
}

// Keeps a write transaction open, inside the statement that holds it, until a reader has answered
// or a while has passed: a read that waits for the writer shows as the writer giving up.
struct HeldTransaction {
    std::mutex mutex;
    std::condition_variable changed;
    bool writer_inside = false;
    bool writer_left = false;
    bool reader_answered = false;
};
HeldTransaction held_transaction;

void hold_until_read(sqlite3_context* context, int, sqlite3_value**) {
    auto& held = *static_cast<HeldTransaction*>(sqlite3_user_data(context));
    std::unique_lock lock(held.mutex);
    held.writer_inside = true;
    held.changed.notify_all();
    held.changed.wait_for(lock, std::chrono::seconds(10), [&] { return held.reader_answered; });
    held.writer_left = true;
    held.changed.notify_all();
    sqlite3_result_null(context);
}

int add_hold_function(sqlite3* db, const char**, const sqlite3_api_routines*) {
    return sqlite3_create_function(db, "hold_until_read", 0, SQLITE_UTF8, &held_transaction, hold_until_read, nullptr,
                                   nullptr);
}

// Every connection opened meanwhile gets the function, the index's own ones included.
struct HoldFunction {
    HoldFunction() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(add_hold_function)); }
    ~HoldFunction() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(add_hold_function)); }
};

std::vector<std::string> roots(Index& index) {
    std::vector<std::string> found;
    for (const auto& row : value_of(index.libraries())) found.push_back(row.root);
    std::sort(found.begin(), found.end());
    return found;
}

TEST(IndexConcurrent, ReadAnsweredWhileAWriteTransactionIsOpen) {
    HoldFunction hold;
    TempDir dir;
    Index index(dir / "index.sqlite");
    value_of(index.library_for_root("/photos"));

    std::jthread writer([&] {
        EXPECT_TRUE(index.execute("BEGIN IMMEDIATE; INSERT INTO library (root) VALUES ('/second'); "
                                  "SELECT hold_until_read(); COMMIT;"));
    });
    // Lets the writer go on every way out, a failed assertion included, so that it can be joined.
    struct Release {
        ~Release() {
            std::lock_guard lock(held_transaction.mutex);
            held_transaction.reader_answered = true;
            held_transaction.changed.notify_all();
        }
    } const release;
    {
        std::unique_lock lock(held_transaction.mutex);
        ASSERT_TRUE(held_transaction.changed.wait_for(lock, std::chrono::seconds(10),
                                                      [&] { return held_transaction.writer_inside; }));
    }
    // Answered from what was committed before: the row being added is not there yet.
    auto during = index.libraries();
    bool answered_while_held = false;
    {
        std::lock_guard lock(held_transaction.mutex);
        answered_while_held = !held_transaction.writer_left;
        held_transaction.reader_answered = true;
        held_transaction.changed.notify_all();
    }
    writer.join();
    EXPECT_TRUE(answered_while_held) << "the read waited for the writer's transaction";
    ASSERT_TRUE(during);
    ASSERT_EQ(during->size(), 1u);
    EXPECT_EQ(during->front().root, "/photos");

    // Once committed, every later read sees it, and so does a read right after a method's write.
    EXPECT_EQ(roots(index), (std::vector<std::string>{"/photos", "/second"}));
    const auto third = value_of(index.library_for_root("/third"));
    const auto row = value_of(index.library(third));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->root, "/third");
}

TEST(IndexConcurrent, ReadersListAndCountWhileAScanMergesAndStores) {
    TempDir dir;
    Index index(dir / "index.sqlite");
    const auto library = value_of(index.library_for_root("/photos"));
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};

    std::thread writer([&] {
        for (int round = 0; round < 20; ++round) {
            ScanWalk walk;
            walk.folders = {"", "a", "b"};
            // Half the files change every round, a few come and go.
            for (int i = 0; i < 40; ++i) {
                if (i % 7 == round % 7) continue;
                const std::string path = (i % 2 ? "a/" : "b/") + std::to_string(i) + ".jpg";
                walk.photos.push_back({path, facts(i, i % 2 ? round : 0)});
            }
            auto merged = index.merge_walk(library, walk, 1000 + round);
            if (!merged) {
                ++failures;
                continue;
            }
            for (const auto& photo : merged->to_read) {
                Reading reading;
                if (photo.id % 3) reading.date = "2020-01-0" + std::to_string(1 + photo.id % 9) + "T00:00:00";
                if (photo.id % 4) reading.creator = "Ann";
                const auto found = std::find_if(walk.photos.begin(), walk.photos.end(),
                                                [&](const FoundPhoto& f) { return f.path == photo.path; });
                if (!index.store_answer(photo.id, found->facts, reading.answered())) ++failures;
            }
            auto thumbnails = index.thumbnails_to_make(library);
            if (!thumbnails) {
                ++failures;
                continue;
            }
            for (const auto& thumbnail : *thumbnails) {
                if (!index.update_thumbnail(thumbnail.id, thumbnail.previous_version.value_or(0) + 1, std::nullopt)) {
                    ++failures;
                }
            }
        }
        done = true;
    });

    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&, r] {
            do {
                auto all = index.list(library, FolderFilter{r == 0 ? "" : "a"});
                auto undated = index.list(library, CollectionFilter{SmartCollection::MissingDate});
                auto counts = index.smart_collection_counts(library);
                auto libraries = index.libraries();
                if (!all || !undated || !counts || !libraries || !in_list_order(*all)) {
                    ++failures;
                    continue;
                }
                if (!all->empty()) {
                    auto photo = index.photo(all->front().id);
                    if (!photo) ++failures;
                }
            } while (!done);
        });
    }
    writer.join();
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(failures, 0);

    // Quiet now: each count equals the length of its list.
    const auto counts = value_of(index.smart_collection_counts(library));
    for (const SmartCollection collection : kSmartCollections) {
        EXPECT_EQ(counts[collection], value_of(index.list(library, CollectionFilter{collection})).size());
    }
}

// While a first scan of a large library is merged, another window (another connection) writes
// again and again, each write within the command's timeout, and finds the merge part-way: its
// turns let the other window in. What it sees is sound: the folders come before their photos.
TEST(IndexConcurrent, AnotherWindowWritesWhileALargeWalkIsMerged) {
    TempDir dir;
    const auto path = dir / "index.sqlite";
    Index index(path);
    const auto library = value_of(index.library_for_root("/photos"));
    constexpr int kPhotos = 20'000;
    const ScanWalk walk = large_walk(kPhotos);
    const auto folders = static_cast<std::int64_t>(walk.folders.size());

    std::atomic<bool> merged_yet{false};
    std::optional<Result<MergedWalk>> merged;
    auto other = side_connection(path);
    std::vector<std::int64_t> seen;  // the photo counts the other window found
    std::vector<std::string> failures;
    {
        std::jthread merging([&] {
            merged = index.merge_walk(library, walk, 1000);
            merged_yet = true;
        });
        auto count = [&](const char* sql) -> std::int64_t {
            auto statement = other.prepare(sql);
            if (!statement || !statement->bind(1, library)) return -1;
            auto value = statement->single([](sqlite::Row& row) { return row.integer(0); });
            return value ? *value : -1;
        };
        for (int round = 0; !merged_yet.load(); ++round) {
            if (auto begun = other.execute("BEGIN IMMEDIATE"); !begun) {
                failures.push_back(begun.error().message);
                continue;
            }
            const auto photos = count("SELECT count(*) FROM photo WHERE library_id = ?1");
            const auto known_folders = count("SELECT count(*) FROM folder WHERE library_id = ?1");
            if (photos > 0 && known_folders != folders) {
                failures.push_back(std::to_string(photos) + " photos but " + std::to_string(known_folders) + " folders");
            }
            seen.push_back(photos);
            if (auto wrote = other.execute("UPDATE library SET last_scan_at = " + std::to_string(round) +
                                           " WHERE id = " + std::to_string(library) + "; COMMIT");
                !wrote) {
                failures.push_back(wrote.error().message);
                (void)other.execute("ROLLBACK");
            }
            // Once per turn of the merge, as a window's commands come now and then: a writer that
            // took the lock back at once would keep the merge waiting.
            eventually([&] {
                return merged_yet.load() || count("SELECT count(*) FROM photo WHERE library_id = ?1") != photos;
            });
        }
    }
    ASSERT_TRUE(merged);
    ASSERT_TRUE(*merged) << (*merged).error().message;
    EXPECT_EQ((*merged)->to_read.size(), std::size_t(kPhotos));
    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](std::int64_t photos) { return photos > 0 && photos < kPhotos; }))
        << "the other window never got in during the merge (" << seen.size() << " writes)";
    EXPECT_EQ(side_integer(path, "SELECT count(*) FROM photo"), kPhotos);
}

}  // namespace
}  // namespace tamrel
