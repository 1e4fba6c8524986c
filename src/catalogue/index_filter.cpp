// Photo lists by filter, the folder check and the smart-collection counts.
#include "catalogue/index.hpp"
#include "catalogue/index_rows.hpp"

namespace tamrel {

using namespace index_rows;

namespace {

// The query is built from this column list, a WHERE clause chosen by the filter, and kListOrder;
// each resulting row is handed to listed_photo.
constexpr const char* kListSelect =
    "SELECT id, path, date_taken_local, scan_error, write_error,\n"
    "                thumbnail_needed, thumbnail_version, thumbnail_error FROM photo";
// `date_taken_local IS NULL` is 0 for dated photos and 1 for undated ones, so undated photos come
// last; dated photos sort by date, and equal dates and undated photos fall back to path order.
constexpr const char* kListOrder = "ORDER BY date_taken_local IS NULL, date_taken_local, path";

// A path lies below the folder exactly when it begins with the folder's bytes and "/", that is
// when it sorts (byte for byte, SQLite's default collation) from folder + "/" up to but not
// including folder + "0", "0" being the byte after "/". Unlike a prefix test with substr, the
// range lets SQLite use the index on (library_id, path).
std::string folder_lower_bound(std::string_view folder) { return std::string(folder) + "/"; }
std::string folder_upper_bound(std::string_view folder) { return std::string(folder) + "0"; }

}  // namespace

// Gathers every row that each_listed visits into one vector; on failure the rows gathered so far
// are dropped and only the error is returned.
Result<std::vector<ListedPhoto>> Index::list(LibraryId library, const PhotoFilter& filter) {
    std::vector<ListedPhoto> rows;
    auto listed = each_listed(library, filter, [&](ListedPhoto&& row) { rows.push_back(std::move(row)); });
    if (!listed) return fail(listed.error());
    return rows;
}

// Builds the SQL from the filter, binds it, then steps through the rows on a read connection,
// calling visit once per row in list order; an error stops the walk, but rows already visited stay
// visited.
Result<void> Index::each_listed(LibraryId library, const PhotoFilter& filter,
                                const std::function<void(ListedPhoto&&)>& visit) {
    return with_reader("Listing photos", [&](sqlite::Connection& connection) -> sqlite::Outcome<void> {
        std::string sql = kListSelect;
        if (const auto* folder = std::get_if<FolderFilter>(&filter)) {
            sql += " WHERE library_id = ?1 AND missing_since IS NULL";
            // An empty folder path means the library folder itself: no range is added and ?2 and
            // ?3 stay unbound, so every present photo matches. For "a/b" the range is from "a/b/"
            // up to but not including "a/b0".
            if (!folder->path.empty()) sql += "\n                         AND path >= ?2 AND path < ?3";
        } else {
            // Any filter that does not hold a FolderFilter is read as a CollectionFilter; std::get
            // throws std::bad_variant_access if it holds something else.
            const auto collection = std::get<CollectionFilter>(filter).collection;
            // The restriction on exiftool_json matches the WHERE clause of
            // smart_collection_counts, so a listed collection holds exactly the photos that were
            // counted for it.
            sql += " WHERE library_id = ?1 AND missing_since IS NULL\n                         AND exiftool_json IS NOT NULL AND (";
            sql += smart_collection_condition(collection);
            sql += ")";
        }
        sql += " ";
        sql += kListOrder;

        auto statement = connection.prepare(sql);
        if (!statement) return std::unexpected(std::move(statement.error()));
        if (auto bound = statement->bind(1, library); !bound) return std::unexpected(std::move(bound.error()));
        // This repeats the test from the SQL building, so ?2 and ?3 are bound exactly when the
        // range condition put them into the statement.
        if (const auto* folder = std::get_if<FolderFilter>(&filter); folder && !folder->path.empty()) {
            if (auto bound = statement->bind(2, folder_lower_bound(folder->path)); !bound) {
                return std::unexpected(std::move(bound.error()));
            }
            if (auto bound = statement->bind(3, folder_upper_bound(folder->path)); !bound) {
                return std::unexpected(std::move(bound.error()));
            }
        }
        for (;;) {
            auto stepped = statement->step();
            if (!stepped) return std::unexpected(std::move(stepped.error()));
            // A false step means the rows have run out, which ends the listing successfully.
            if (!*stepped) return {};
            sqlite::Row row = statement->row();
            auto value = listed_photo(row);
            // Column read failures are recorded on the row rather than returned, so the check
            // comes after listed_photo and before visit can see a partly read value.
            if (row.error()) return std::unexpected(*row.error());
            visit(std::move(value));
        }
    });
}

Result<bool> Index::has_folder(LibraryId library, std::string_view path) {
    return with_reader("Looking up a folder", [&](sqlite::Connection& connection) -> sqlite::Outcome<bool> {
        // `count(*) > 0` always yields exactly one row, whether or not the folder exists. Only an
        // exact path match counts; a folder is not found just because photos lie below it.
        auto statement = connection.prepare("SELECT count(*) > 0 FROM folder WHERE library_id = ?1 AND path = ?2");
        if (!statement) return std::unexpected(std::move(statement.error()));
        if (auto bound = statement->bind(1, library); !bound) return std::unexpected(std::move(bound.error()));
        if (auto bound = statement->bind(2, path); !bound) return std::unexpected(std::move(bound.error()));
        return statement->single([](sqlite::Row& row) { return row.boolean(0); });
    });
}

Result<SmartCollectionCounts> Index::smart_collection_counts(LibraryId library) {
    return with_reader("Counting smart collections",
                           [&](sqlite::Connection& connection) -> sqlite::Outcome<SmartCollectionCounts> {
        // One pass over the library's rows with a FILTER clause per collection counts the same
        // members as one statement per collection, and reads each row once instead of five times.
        std::string sql = "SELECT";
        // One count column is added per kSmartCollections entry, in that order, so result column i
        // belongs to collection i.
        for (std::size_t i = 0; i < kSmartCollections.size(); ++i) {
            sql += i == 0 ? "\n    " : ",\n    ";
            sql += "count(*) FILTER (WHERE ";
            sql += smart_collection_condition(kSmartCollections[i]);
            sql += ")";
        }
        sql += "\n    FROM photo WHERE library_id = ?1 AND missing_since IS NULL AND exiftool_json IS NOT NULL";
        auto statement = connection.prepare(sql);
        if (!statement) return std::unexpected(std::move(statement.error()));
        if (auto bound = statement->bind(1, library); !bound) return std::unexpected(std::move(bound.error()));
        return statement->single([](sqlite::Row& row) {
            std::array<std::int64_t, kSmartCollections.size()> raw{};
            // Every column is read before the single check of row.error(), since a failed read is
            // recorded on the row rather than returned.
            for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = row.integer(static_cast<int>(i));
            SmartCollectionCounts counts;
            // After a column read error, the counts are returned as default-built, without
            // converting any raw value.
            if (row.error()) return counts;
            for (std::size_t i = 0; i < raw.size(); ++i) counts.counts[i] = stored_count(raw[i]);
            return counts;
        });
    });
}

}  // namespace tamrel
