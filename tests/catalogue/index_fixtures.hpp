// Helpers for the index tests: readings to store, and a second connection that looks at (or
// tampers with) the index file the way another program would.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <vector>
#include <optional>
#include <string>
#include <thread>

#include "catalogue/index.hpp"
#include "exiftool/metadata.hpp"
#include "platform/sqlite.hpp"
#include "support/support.hpp"

namespace tamrel::testing {

// A reading with just the columns the index keeps.
struct Reading {
    std::optional<std::string> date;  // "YYYY-MM-DDTHH:MM:SS"; a text that is not one is stored as foreign
    std::optional<Coordinates> coordinates;
    std::optional<std::string> country, region, city, location_name, description, creator, copyright;
    std::string json = R"({"SourceFile":"x.jpg"})";

    Answered answered() const {
        Answered answered;
        FriendlyMetadata& friendly = answered.reading.friendly;
        if (date) {
            if (auto local = DateTakenLocal::parse(*date)) {
                friendly.date_taken = DateTaken::value(*local, std::nullopt);
            } else {
                friendly.date_taken = DateTaken::foreign(*date);
            }
        }
        friendly.coordinates = coordinates;
        friendly.country = country;
        friendly.region = region;
        friendly.city = city;
        friendly.location_name = location_name;
        friendly.description = description;
        friendly.creator = creator;
        friendly.copyright = copyright;
        answered.answer_json = json;
        return answered;
    }
};

inline sqlite::Connection side_connection(const std::filesystem::path& path) {
    auto connection = sqlite::Connection::open(path);
    if (!connection) throw std::runtime_error("side connection: " + connection.error().message);
    return std::move(*connection);
}

inline void side_execute(const std::filesystem::path& path, const std::string& sql) {
    auto connection = side_connection(path);
    auto ran = connection.execute(sql);
    if (!ran) throw std::runtime_error("side statement: " + ran.error().message);
}

// The first column of the first row, NULL as nullopt.
inline std::optional<std::int64_t> side_integer(const std::filesystem::path& path, const std::string& sql) {
    auto connection = side_connection(path);
    auto statement = connection.prepare(sql);
    if (!statement) throw std::runtime_error("side query: " + statement.error().message);
    auto value = statement->single([](sqlite::Row& row) { return row.optional_integer(0); });
    if (!value) throw std::runtime_error("side query: " + value.error().message);
    return *value;
}

// Every row of every table, as text, in a fixed order: equal dumps mean equal contents.
inline std::string side_dump(const std::filesystem::path& path) {
    auto connection = side_connection(path);
    std::string dump;
    for (const char* sql : {"SELECT quote(id) || quote(root) || quote(open_order) || quote(last_scan_at) FROM library ORDER BY id",
                            "SELECT quote(library_id) || quote(path) FROM folder ORDER BY library_id, path",
                            "SELECT quote(id) || quote(library_id) || quote(path) || quote(read_size) || quote(read_modified_ns) || "
                            "quote(date_taken_local) || quote(exiftool_json) || quote(scan_error) || quote(missing_since) || "
                            "quote(thumbnail_needed) || quote(thumbnail_version) || quote(thumbnail_error) FROM photo ORDER BY id"}) {
        auto statement = connection.prepare(sql);
        if (!statement) throw std::runtime_error("side dump: " + statement.error().message);
        while (*statement->step()) dump += statement->row().text(0) + "\n";
        dump += "--\n";
    }
    return dump;
}

template <typename T>
T value_of(Result<T> result) {
    if (!result) throw std::runtime_error("unexpected failure: " + result.error().message);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

inline FileFacts facts(std::uint64_t size, std::int64_t modified_ns = 1'700'000'000'000'000'000) {
    return FileFacts{size, modified_ns};
}

}  // namespace tamrel::testing

namespace tamrel::testing {

// Puts the paths into the library by a merge (the only way photos enter the index) and answers
// their ids by path.
inline std::map<std::string, PhotoId> add_photos(Index& index, LibraryId library, const std::vector<std::string>& paths,
                                                 std::int64_t now = 1000) {
    ScanWalk walk;
    walk.folders = {""};
    for (const auto& path : paths) walk.photos.push_back({path, facts(path.size())});
    auto merged = value_of(index.merge_walk(library, walk, now));
    std::map<std::string, PhotoId> ids;
    for (const auto& photo : merged.to_read) ids[photo.path] = photo.id;
    return ids;
}

// A walk of many photos in folders of 500, as a first scan of a large library finds it.
inline ScanWalk large_walk(int photos) {
    ScanWalk walk;
    walk.folders = {""};
    for (int f = 0; f * 500 < photos; ++f) walk.folders.push_back("roll-" + std::to_string(f));
    for (int i = 0; i < photos; ++i) {
        walk.photos.push_back({walk.folders[1 + i / 500] + "/" + std::to_string(i) + ".jpg", facts(i)});
    }
    return walk;
}

// Runs `merge` (a merge of a walk into the index at `path`) on a thread whose writes are patient
// until another connection, taking the index again and again meanwhile, finds between none and
// `all` photo rows: it then holds the index until the merge gave up. Answers the count it found,
// or -1 when the merge ended before; the merge must have failed on the busy index.
template <typename Merge>
std::int64_t stop_merge_part_way(const std::filesystem::path& path, std::int64_t all, Merge&& merge) {
    std::atomic<bool> give_up{false}, finished{false};
    std::optional<Result<MergedWalk>> outcome;
    auto other = side_connection(path);
    const auto photo_count = [&] { return *side_integer(path, "SELECT count(*) FROM photo"); };
    std::int64_t found = -1;
    {
        std::jthread merging([&] {
            const Index::PatientWrites patient([&] { return !give_up.load(); });
            outcome = merge();
            finished = true;
        });
        // Lets the merge go on however the wait below ends, so that its thread can be joined.
        struct Release {
            sqlite::Connection& connection;
            ~Release() { (void)connection.execute("COMMIT"); }
        } release{other};
        while (!finished.load() && !give_up.load()) {
            if (!other.execute("BEGIN IMMEDIATE")) continue;
            auto statement = other.prepare("SELECT count(*) FROM photo");
            const std::int64_t photos = statement->single([](sqlite::Row& row) { return row.integer(0); }).value();
            if (photos > 0 && photos < all) {
                found = photos;
                give_up = true;  // and the lock stays held until the merge gave up
                break;
            }
            (void)other.execute("COMMIT");
            // Once per turn of the merge, so that the merge gets the index between two looks.
            eventually([&] { return finished.load() || photo_count() != photos; });
        }
        EXPECT_TRUE(eventually([&] { return finished.load(); }, std::chrono::seconds(60)));
    }
    EXPECT_TRUE(outcome && !*outcome && Index::is_busy((*outcome).error()))
        << (outcome && *outcome ? "the merge ended before the other connection found it part-way" : "");
    return found;
}

}  // namespace tamrel::testing
