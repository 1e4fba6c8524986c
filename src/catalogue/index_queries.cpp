// The index's reads and single-row writes of libraries and photos.
#include <limits>

#include "catalogue/index.hpp"
#include "catalogue/index_rows.hpp"
#include "platform/text.hpp"

namespace tamrel {

namespace index_rows {

// Turns a nullable integer column into a thumbnail version. A null column gives an empty optional.
// A stored value must lie between 0 and the largest ThumbnailVersion before it is narrowed, so a
// stored 3 becomes version 3, and a negative number fails the check instead of wrapping.
std::optional<ThumbnailVersion> stored_version(std::optional<std::int64_t> value) {
    if (!value) return std::nullopt;
    expect_that(*value >= 0 && *value <= std::numeric_limits<ThumbnailVersion>::max(),
                "the index stores versions from 1");
    return static_cast<ThumbnailVersion>(*value);
}

// The index keeps sizes in signed 64-bit columns, so the sign is checked before the cast. Without
// the check, a stored -1 would come back as 18446744073709551615 bytes.
std::uint64_t stored_size(std::int64_t value) {
    expect_that(value >= 0, "the index stores sizes of 0 or more");
    return static_cast<std::uint64_t>(value);
}

// Used for the results of count(*), which SQLite returns as signed integers. A negative value can
// only mean a broken row, so it fails the check instead of being cast.
std::uint64_t stored_count(std::int64_t value) {
    expect_that(value >= 0, "a count is 0 or more");
    return static_cast<std::uint64_t>(value);
}

// A null column is an absent date. Text that DateTakenLocal::parse rejects is treated as a corrupt
// index and ends in fatal, not as a failed step, because only parsed dates are ever written.
std::optional<DateTakenLocal> stored_date(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto date = DateTakenLocal::parse(*text);
    if (!date) fatal("the index holds a date taken that is not one: " + tamrel::quoted(*text));
    return *std::move(date);
}

// The three thumbnail columns encode one state. The version is checked first, even when a
// thumbnail is needed, so an out-of-range version is caught in every case. needed=1 wins whatever
// else is stored. needed=0, version 2, no error gives Made{2}. needed=0, no version, error "x"
// gives Failed{"x"}. Both or neither set is fatal.
ThumbnailState stored_thumbnail(PhotoId photo, bool needed, std::optional<std::int64_t> version,
                                const std::optional<std::string>& error) {
    const auto checked = stored_version(version);
    if (needed) return ThumbnailNeeded{};
    if (checked && !error) return ThumbnailMade{*checked};
    if (!checked && error) return ThumbnailFailed{*error};
    fatal("photo " + std::to_string(photo) + " has thumbnail columns that belong to no state: version " +
          (checked ? "Some(ThumbnailVersion(" + std::to_string(*checked) + "))" : std::string("None")) + ", error " +
          (error ? "Some(" + tamrel::quoted(*error) + ")" : std::string("None")));
}

// Reads columns 0 to 7 by position, so the caller's SELECT must list them in this order. Every raw
// value is read before row.error() is checked once. The date and thumbnail conversions, which can
// be fatal, therefore never run on values that failed to read.
ListedPhoto listed_photo(sqlite::Row& row) {
    ListedPhoto listed;
    listed.id = row.integer(0);
    listed.path = row.text(1);
    auto date = row.optional_text(2);
    listed.scan_error = row.optional_text(3);
    listed.write_error = row.optional_text(4);
    const bool needed = row.boolean(5);
    const auto version = row.optional_integer(6);
    auto error = row.optional_text(7);
    // On a read error the partly filled value goes back unconverted, and the error stays recorded
    // on the row.
    if (row.error()) return listed;
    listed.date_taken = stored_date(date);
    listed.thumbnail = stored_thumbnail(listed.id, needed, version, error);
    return listed;
}

}  // namespace index_rows

using namespace index_rows;

namespace {

// Column order must match library_row. The subquery counts only photos whose missing_since is
// null, so missing photos are left out of photo_count. Callers append a WHERE or ORDER BY clause,
// so the string must end without one.
constexpr const char* kLibraryQuery =
    "SELECT id, root, last_scan_at,\n"
    "    (SELECT count(*) FROM photo WHERE photo.library_id = library.id AND missing_since IS NULL)\n"
    "    FROM library";

// Like listed_photo, it reads first and converts the count only when every column read without
// error.
LibraryRow library_row(sqlite::Row& row) {
    LibraryRow library;
    library.id = row.integer(0);
    library.root = row.text(1);
    library.last_scan_at = row.optional_integer(2);
    const auto count = row.integer(3);
    if (!row.error()) library.photo_count = stored_count(count);
    return library;
}

// Prepares, binds the id as ?1, and runs a statement that changes no row or any number of rows.
sqlite::Outcome<void> run_with_id(sqlite::Connection& connection, const char* sql, std::int64_t id) {
    // Any prepare, bind or run error is passed back unchanged. The number of changed rows is not
    // checked here, so an id with no row is not an error.
    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(std::move(statement.error()));
    // The bind result is already an Outcome<void>, so it can be returned as is.
    if (auto bound = statement->bind(1, id); !bound) return bound;
    return statement->run();
}

// A writer that must change exactly the photo's row: the row is gone when a library was removed
// or a merge deleted it while a job or command still held the photo's id. That is no broken
// invariant, so it is answered as a failure of the step and the index stays usable.
sqlite::Outcome<void> one_row(sqlite::Connection& connection, PhotoId photo, const char* condition) {
    // changes() reports the rows touched by the statement that ran last on this connection, so
    // this must be called straight after that run. Zero rows for photo 42 gives an error with code
    // kNotSqlite and the text "photo 42 has no row ...".
    if (connection.changes() == 1) return {};
    return std::unexpected(sqlite::Error{sqlite::kNotSqlite, "photo " + std::to_string(photo) + " " + condition});
}

// The SQL must select a single text column and take the library id as ?1. Every row's column 0 is
// collected in the order SQLite returns it.
sqlite::Outcome<std::vector<std::string>> paths(sqlite::Connection& connection, const char* sql, LibraryId library) {
    auto statement = connection.prepare(sql);
    if (!statement) return std::unexpected(std::move(statement.error()));
    if (auto bound = statement->bind(1, library); !bound) return std::unexpected(std::move(bound.error()));
    return all_rows(*statement, [](sqlite::Row& row) { return row.text(0); });
}

}  // namespace

// Insert-or-ignore followed by a select returns the same id whether the root is new or already
// known. Both statements run in one writer call. The ON CONFLICT (root) clause needs root to be
// unique in the schema.
Result<LibraryId> Index::library_for_root(std::string_view root) {
    return with_writer("Adding a library", [&](sqlite::Connection& connection) -> sqlite::Outcome<LibraryId> {
        auto insert = connection.prepare("INSERT INTO library (root) VALUES (?1) ON CONFLICT (root) DO NOTHING");
        if (!insert) return std::unexpected(std::move(insert.error()));
        if (auto bound = insert->bind(1, root); !bound) return std::unexpected(std::move(bound.error()));
        if (auto ran = insert->run(); !ran) return std::unexpected(std::move(ran.error()));
        auto select = connection.prepare("SELECT id FROM library WHERE root = ?1");
        if (!select) return std::unexpected(std::move(select.error()));
        if (auto bound = select->bind(1, root); !bound) return std::unexpected(std::move(bound.error()));
        return select->single([](sqlite::Row& row) { return row.integer(0); });
    });
}

// The new open_order is one more than the largest in the table. With orders 4 and 2 stored it
// becomes 5. With no orders stored, coalesce gives 0, so it becomes 1. An unknown id changes
// nothing and still succeeds.
Result<void> Index::mark_opened(LibraryId library) {
    return with_writer("Noting that a library was opened", [&](sqlite::Connection& connection) {
        return run_with_id(connection,
                           "UPDATE library SET open_order =\n"
                           "                    (SELECT coalesce(max(open_order), 0) + 1 FROM library)\n"
                           "                 WHERE id = ?1",
                           library);
    });
}

// The query is filtered to one id. No row gives an empty optional, and otherwise the first row is
// returned.
Result<std::optional<LibraryRow>> Index::library(LibraryId library) {
    return with_reader("Looking up a library",
                           [&](sqlite::Connection& connection) -> sqlite::Outcome<std::optional<LibraryRow>> {
                               auto statement = connection.prepare(std::string(kLibraryQuery) + " WHERE id = ?1");
                               if (!statement) return std::unexpected(std::move(statement.error()));
                               if (auto bound = statement->bind(1, library); !bound) {
                                   return std::unexpected(std::move(bound.error()));
                               }
                               auto rows = all_rows(*statement, library_row);
                               if (!rows) return std::unexpected(std::move(rows.error()));
                               if (rows->empty()) return std::nullopt;
                               return std::move(rows->front());
                           });
}

// open_order IS NULL sorts false (0) before true (1), so opened libraries come first, most
// recently opened first, and never-opened ones follow with newer ids first. Orders 5 and 2 plus
// never-opened ids 7 and 4 list as 5, 2, 7, 4.
Result<std::vector<LibraryRow>> Index::libraries() {
    return with_reader("Listing libraries", [&](sqlite::Connection& connection) -> sqlite::Outcome<std::vector<LibraryRow>> {
        auto statement = connection.prepare(std::string(kLibraryQuery) +
                                            " ORDER BY open_order IS NULL, open_order DESC, id DESC");
        if (!statement) return std::unexpected(std::move(statement.error()));
        return all_rows(*statement, library_row);
    });
}

// One pass over the library's photos counts present photos, missing photos, and present photos
// with a scan error. An aggregate without GROUP BY always yields one row, so an unknown library
// gives 0, 0, 0 rather than no row.
Result<LibraryCounts> Index::library_counts(LibraryId library) {
    return with_reader("Counting the photos of a library",
                           [&](sqlite::Connection& connection) -> sqlite::Outcome<LibraryCounts> {
                               auto statement = connection.prepare(
                                   "SELECT\n"
                                   "                    count(*) FILTER (WHERE missing_since IS NULL),\n"
                                   "                    count(*) FILTER (WHERE missing_since IS NOT NULL),\n"
                                   "                    count(*) FILTER (WHERE missing_since IS NULL AND scan_error IS NOT NULL)\n"
                                   "                 FROM photo WHERE library_id = ?1");
                               if (!statement) return std::unexpected(std::move(statement.error()));
                               if (auto bound = statement->bind(1, library); !bound) {
                                   return std::unexpected(std::move(bound.error()));
                               }
                               return statement->single([](sqlite::Row& row) {
                                   const auto present = row.integer(0), missing = row.integer(1), failed = row.integer(2);
                                   // If any column failed to read, zeroed counts are returned
                                   // without the checked conversion, and the error stays on the
                                   // row.
                                   if (row.error()) return LibraryCounts{};
                                   return LibraryCounts{stored_count(present), stored_count(missing), stored_count(failed)};
                               });
                           });
}

// change is built before the writer runs and lives until the call returns, so it spans the delete.
// The result is true when a library row was deleted and false when the id was unknown.
Result<bool> Index::remove_library(LibraryId library) {
    const PhotoSetChange change{*this};
    return with_writer("Removing a library", [&](sqlite::Connection& connection) -> sqlite::Outcome<bool> {
        if (auto ran = run_with_id(connection, "DELETE FROM library WHERE id = ?1", library); !ran) {
            return std::unexpected(std::move(ran.error()));
        }
        return connection.changes() == 1;
    });
}

// An unknown id changes no row and still succeeds. now is stored as given.
Result<void> Index::store_scan_finished(LibraryId library, std::int64_t now) {
    return with_writer("Noting when a scan ended", [&](sqlite::Connection& connection) -> sqlite::Outcome<void> {
        auto statement = connection.prepare("UPDATE library SET last_scan_at = ?2 WHERE id = ?1");
        if (!statement) return std::unexpected(std::move(statement.error()));
        if (auto bound = statement->bind(1, library); !bound) return bound;
        if (auto bound = statement->bind(2, now); !bound) return bound;
        return statement->run();
    });
}

namespace {

// Column indexes 0 to 11 must match photo_row. The missing flag is computed in SQL as a boolean,
// not read as the timestamp.
constexpr std::string_view kPhotoRow =
    "SELECT library_id, path, date_taken_local, scan_error, read_size,\n"
    "                        read_modified_ns, exiftool_json, missing_since IS NOT NULL, write_error,\n"
    "                        thumbnail_needed, thumbnail_version, thumbnail_error\n"
    "                     FROM photo WHERE id = ?1";

// One photo's row through the prepared `kPhotoRow`, which is left ready for the next.
sqlite::Outcome<std::optional<StoredPhoto>> photo_row(sqlite::Statement& statement, PhotoId photo) {
    // Resetting first lets one prepared statement serve every id in photos(). Without it, a
    // statement already stepped to its end could not be bound or run again.
    statement.reset();
    if (auto bound = statement.bind(1, photo); !bound) return std::unexpected(std::move(bound.error()));
    // All raw values are read before row.error() is checked, as in listed_photo. The conversions
    // run only on a clean row.
    auto rows = all_rows(statement, [&](sqlite::Row& row) {
        StoredPhoto stored;
        stored.listed.id = photo;
        stored.library_id = row.integer(0);
        stored.listed.path = row.text(1);
        auto date = row.optional_text(2);
        stored.listed.scan_error = row.optional_text(3);
        const auto size = row.optional_integer(4);
        const auto modified = row.optional_integer(5);
        stored.exiftool_json = row.optional_text(6);
        stored.missing = row.boolean(7);
        stored.listed.write_error = row.optional_text(8);
        const bool needed = row.boolean(9);
        const auto version = row.optional_integer(10);
        auto error = row.optional_text(11);
        if (row.error()) return stored;
        stored.listed.date_taken = stored_date(date);
        // Facts exist only when both read columns are set. store_failure and forget_read_facts
        // null both together, which leaves a photo without facts.
        if (size && modified) stored.facts = FileFacts{stored_size(*size), *modified};
        stored.listed.thumbnail = stored_thumbnail(photo, needed, version, error);
        return stored;
    });
    if (!rows) return std::unexpected(std::move(rows.error()));
    // A photo id with no row, for example after its library was removed, gives an empty optional
    // rather than an error.
    if (rows->empty()) return std::nullopt;
    return std::move(rows->front());
}

}  // namespace

Result<std::optional<StoredPhoto>> Index::photo(PhotoId photo) {
    return with_reader("Reading a photo", [&](sqlite::Connection& connection) -> sqlite::Outcome<std::optional<StoredPhoto>> {
        auto statement = connection.prepare(kPhotoRow);
        if (!statement) return std::unexpected(std::move(statement.error()));
        return photo_row(*statement, photo);
    });
}

// The result has one entry per requested id, in the same order, with an empty optional for ids
// without a row. A repeated id yields a repeated entry. The first failing row fails the whole
// call. An empty span still opens and commits the transaction and returns an empty vector.
Result<std::vector<std::optional<StoredPhoto>>> Index::photos(std::span<const PhotoId> photos) {
    using Rows = std::vector<std::optional<StoredPhoto>>;
    return with_reader("Reading a photo", [&](sqlite::Connection& connection) -> sqlite::Outcome<Rows> {
        auto statement = connection.prepare(kPhotoRow);
        if (!statement) return std::unexpected(std::move(statement.error()));
        // One read transaction for all the rows: each row on its own would take and drop the
        // database's read lock and snapshot, which costs more than the row itself, and the rows
        // would not come from one state of the index.
        auto transaction = sqlite::Transaction::begin(connection);
        if (!transaction) return std::unexpected(std::move(transaction.error()));
        Rows read;
        // One slot per id is reserved, since exactly one entry is pushed for each.
        read.reserve(photos.size());
        for (const PhotoId photo : photos) {
            auto row = photo_row(*statement, photo);
            if (!row) return std::unexpected(std::move(row.error()));
            read.push_back(std::move(*row));
        }
        // Committing ends the read transaction. A failed commit fails the call even though every
        // row has already been read.
        if (auto committed = transaction->commit(); !committed) return std::unexpected(std::move(committed.error()));
        return read;
    });
}

// read_size is a signed 64-bit column, so a size above INT64_MAX is rejected before the cast below
// could make it negative.
Result<void> Index::store_answer(PhotoId photo, const FileFacts& facts, const Answered& answered) {
    expect_that(facts.size <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()),
                "a file size fits in i64");
    const FriendlyMetadata& friendly = answered.reading.friendly;
    std::optional<std::string> date_taken;
    if (friendly.date_taken) {
        // Only a valid date is stored, without its zone offset; a foreign one counts as none.
        if (const auto* value = friendly.date_taken->as_value()) date_taken = value->local.text();
    }
    // Both coordinates come from the same optional, so they are stored or left null together.
    std::optional<double> latitude, longitude;
    if (friendly.coordinates) {
        latitude = friendly.coordinates->latitude;
        longitude = friendly.coordinates->longitude;
    }
    // A successful read also clears scan_error and missing_since. The stored row then shows the
    // photo as present and read without error.
    return with_writer("Storing a photo's metadata", [&](sqlite::Connection& connection) -> sqlite::Outcome<void> {
        auto statement = connection.prepare(
            "UPDATE photo SET read_size = ?2, read_modified_ns = ?3, date_taken_local = ?4,\n"
            "                    latitude = ?5, longitude = ?6, country = ?7, region = ?8, city = ?9,\n"
            "                    location_name = ?10, description = ?11, creator = ?12, copyright = ?13,\n"
            "                    exiftool_json = ?14, scan_error = NULL, missing_since = NULL\n"
            "                 WHERE id = ?1");
        if (!statement) return std::unexpected(std::move(statement.error()));
        // A default-constructed Outcome<void> holds success, so the first bind runs.
        sqlite::Outcome<void> bound;
        int index = 0;
        // Each call binds the next placeholder, ?1 first. After the first failure the rest are
        // skipped and that error is kept. The order of the calls below must therefore match ?1 to
        // ?14.
        auto bind = [&](const auto& value) {
            if (bound) bound = statement->bind(++index, value);
        };
        bind(photo);
        bind(static_cast<std::int64_t>(facts.size));
        bind(facts.modified_ns);
        bind(date_taken);
        bind(latitude);
        bind(longitude);
        bind(friendly.country);
        bind(friendly.region);
        bind(friendly.city);
        bind(friendly.location_name);
        bind(friendly.description);
        bind(friendly.creator);
        bind(friendly.copyright);
        bind(answered.answer_json);
        if (!bound) return bound;
        if (auto ran = statement->run(); !ran) return ran;
        // An update that matched no row is reported as a failed step, not as success.
        return one_row(connection, photo, "has no row to store its metadata in");
    });
}

// Stores the message and nulls both read facts, so photo_row reports no facts for this photo. The
// date, metadata and exiftool_json columns are left as they were.
Result<void> Index::store_failure(PhotoId photo, std::string_view message) {
    return with_writer("Storing a read failure", [&](sqlite::Connection& connection) -> sqlite::Outcome<void> {
        auto statement = connection.prepare(
            "UPDATE photo SET scan_error = ?2, read_size = NULL, read_modified_ns = NULL\n"
            "                 WHERE id = ?1");
        if (!statement) return std::unexpected(std::move(statement.error()));
        if (auto bound = statement->bind(1, photo); !bound) return bound;
        if (auto bound = statement->bind(2, message); !bound) return bound;
        if (auto ran = statement->run(); !ran) return ran;
        return one_row(connection, photo, "has no row to store its failure in");
    });
}

// The error is bound exactly as given, empty optional or not, so this one call serves every write
// outcome.
Result<void> Index::store_write_error(PhotoId photo, const std::optional<std::string>& error) {
    return with_writer("Storing a write outcome", [&](sqlite::Connection& connection) -> sqlite::Outcome<void> {
        auto statement = connection.prepare("UPDATE photo SET write_error = ?2 WHERE id = ?1");
        if (!statement) return std::unexpected(std::move(statement.error()));
        if (auto bound = statement->bind(1, photo); !bound) return bound;
        if (auto bound = statement->bind(2, error); !bound) return bound;
        if (auto ran = statement->run(); !ran) return ran;
        return one_row(connection, photo, "has no row to store its write outcome in");
    });
}

// The SQL is assembled only from fixed fragments, and the photo id is bound.
// clear_write_error=true with present=false gives "UPDATE photo SET read_size = NULL,
// read_modified_ns = NULL, write_error = NULL WHERE id = ?1". The number of changed rows is not
// checked.
Result<void> Index::forget_read_facts(PhotoId photo, bool clear_write_error, bool present) {
    std::string sql = "UPDATE photo SET read_size = NULL, read_modified_ns = NULL";
    if (clear_write_error) sql += ", write_error = NULL";
    if (present) sql += ", missing_since = NULL";
    sql += " WHERE id = ?1";
    return with_writer("Asking for a photo to be read again", [&](sqlite::Connection& connection) -> sqlite::Outcome<void> {
        // sql is captured by reference and outlives the writer call, so the c_str pointer stays
        // valid while the statement is prepared.
        return run_with_id(connection, sql.c_str(), photo);
    });
}

// A photo is matched by its library's root and its relative path. The query does not filter on
// missing_since, so missing photos are found too.
Result<std::optional<PhotoId>> Index::photo_at(std::string_view root, std::string_view relative) {
    return with_reader("Finding a photo by its path", [&](sqlite::Connection& connection)
                                                        -> sqlite::Outcome<std::optional<PhotoId>> {
        auto statement = connection.prepare(
            "SELECT photo.id FROM photo JOIN library ON library.id = photo.library_id\n"
            "                  WHERE library.root = ?1 AND photo.path = ?2");
        if (!statement) return std::unexpected(std::move(statement.error()));
        if (auto bound = statement->bind(1, root); !bound) return std::unexpected(std::move(bound.error()));
        if (auto bound = statement->bind(2, relative); !bound) return std::unexpected(std::move(bound.error()));
        // Only the first step is taken. false means no row, which gives an empty optional rather
        // than an error.
        auto stepped = statement->step();
        if (!stepped) return std::unexpected(std::move(stepped.error()));
        if (!*stepped) return std::optional<PhotoId>();
        sqlite::Row row = statement->row();
        const PhotoId id = row.integer(0);
        // Unlike the other readers, a failed column read here becomes the call's error.
        if (row.error()) return std::unexpected(*row.error());
        return std::optional<PhotoId>(id);
    });
}

// The condition missing_since IS NULL keeps the first time a photo went missing. Marked at 100 and
// marked again at 200, it stays at 100. Zero changed rows is therefore normal and not checked.
Result<void> Index::mark_missing(PhotoId photo, std::int64_t now) {
    return with_writer("Marking a photo missing", [&](sqlite::Connection& connection) -> sqlite::Outcome<void> {
        auto statement = connection.prepare("UPDATE photo SET missing_since = ?2 WHERE id = ?1 AND missing_since IS NULL");
        if (!statement) return std::unexpected(std::move(statement.error()));
        if (auto bound = statement->bind(1, photo); !bound) return bound;
        if (auto bound = statement->bind(2, now); !bound) return bound;
        return statement->run();
    });
}

// Only rows that are marked missing change, so calling this on a present photo is a no-op that
// succeeds.
Result<void> Index::mark_present(PhotoId photo) {
    return with_writer("Marking a photo present", [&](sqlite::Connection& connection) -> sqlite::Outcome<void> {
        return run_with_id(connection, "UPDATE photo SET missing_since = NULL WHERE id = ?1 AND missing_since IS NOT NULL",
                           photo);
    });
}

// Unlike mark_missing, exactly one changed row is required. Once needed is 1, stored_thumbnail
// reports ThumbnailNeeded whatever version or error is still stored.
Result<void> Index::mark_thumbnail_needed(PhotoId photo) {
    return with_writer("Asking for a new thumbnail", [&](sqlite::Connection& connection) -> sqlite::Outcome<void> {
        if (auto ran = run_with_id(connection, "UPDATE photo SET thumbnail_needed = 1 WHERE id = ?1", photo); !ran) {
            return ran;
        }
        return one_row(connection, photo, "has no row to mark");
    });
}

// Lists only present photos that need a thumbnail, ordered by id so repeated calls see the same
// order. Each row carries the version that was stored before, if any.
Result<std::vector<ThumbnailToMake>> Index::thumbnails_to_make(LibraryId library) {
    return with_reader("Listing the thumbnails to make",
                           [&](sqlite::Connection& connection) -> sqlite::Outcome<std::vector<ThumbnailToMake>> {
                               auto statement = connection.prepare(
                                   "SELECT id, path, thumbnail_version FROM photo\n"
                                   "                 WHERE library_id = ?1 AND missing_since IS NULL AND thumbnail_needed = 1\n"
                                   "                 ORDER BY id");
                               if (!statement) return std::unexpected(std::move(statement.error()));
                               if (auto bound = statement->bind(1, library); !bound) {
                                   return std::unexpected(std::move(bound.error()));
                               }
                               return all_rows(*statement, [](sqlite::Row& row) {
                                   ThumbnailToMake thumbnail;
                                   thumbnail.id = row.integer(0);
                                   thumbnail.path = row.text(1);
                                   const auto version = row.optional_integer(2);
                                   // The version is converted only when every column read cleanly.
                                   if (!row.error()) thumbnail.previous_version = stored_version(version);
                                   return thumbnail;
                               });
                           });
}

// needed is cleared only if the stored version still equals the given one and no error is stored.
// With version 3 stored, keep_thumbnail(3) gives Made{3}, while keep_thumbnail(2) changes nothing
// and still succeeds.
Result<void> Index::keep_thumbnail(PhotoId photo, ThumbnailVersion version) {
    return with_writer("Keeping a thumbnail", [&](sqlite::Connection& connection) -> sqlite::Outcome<void> {
        auto statement = connection.prepare(
            "UPDATE photo SET thumbnail_needed = 0\n"
            "                 WHERE id = ?1 AND thumbnail_version = ?2 AND thumbnail_error IS NULL");
        if (!statement) return std::unexpected(std::move(statement.error()));
        if (auto bound = statement->bind(1, photo); !bound) return bound;
        if (auto bound = statement->bind(2, static_cast<std::int64_t>(version)); !bound) return bound;
        return statement->run();
    });
}

// Writes the whole thumbnail state at once and clears needed. Callers must pass exactly one of
// version or error. Both or neither would make stored_thumbnail fatal the next time the row is
// read.
Result<void> Index::update_thumbnail(PhotoId photo, std::optional<ThumbnailVersion> version,
                                     const std::optional<std::string>& error) {
    return with_writer("Storing a thumbnail", [&](sqlite::Connection& connection) -> sqlite::Outcome<void> {
        auto statement = connection.prepare(
            "UPDATE photo SET thumbnail_needed = 0, thumbnail_version = ?2,\n"
            "                    thumbnail_error = ?3\n"
            "                 WHERE id = ?1");
        if (!statement) return std::unexpected(std::move(statement.error()));
        if (auto bound = statement->bind(1, photo); !bound) return bound;
        // The version is widened to the signed 64-bit type that the column binding takes.
        const std::optional<std::int64_t> stored = version ? std::optional<std::int64_t>(*version) : std::nullopt;
        if (auto bound = statement->bind(2, stored); !bound) return bound;
        if (auto bound = statement->bind(3, error); !bound) return bound;
        if (auto ran = statement->run(); !ran) return ran;
        return one_row(connection, photo, "has no row for its thumbnail");
    });
}

// Lists every folder path stored for the library, with no filter on state.
Result<std::vector<std::string>> Index::folders(LibraryId library) {
    return with_reader("Listing folders", [&](sqlite::Connection& connection) {
        return paths(connection, "SELECT path FROM folder WHERE library_id = ?1", library);
    });
}

// Lists the paths of present photos only, because missing_since must be null.
Result<std::vector<std::string>> Index::photo_paths(LibraryId library) {
    return with_reader("Counting photos", [&](sqlite::Connection& connection) {
        return paths(connection, "SELECT path FROM photo WHERE library_id = ?1 AND missing_since IS NULL", library);
    });
}

// Lists every photo path of the library, including photos marked missing.
Result<std::vector<std::string>> Index::every_photo_path(LibraryId library) {
    return with_reader("Listing photo paths", [&](sqlite::Connection& connection) {
        return paths(connection, "SELECT path FROM photo WHERE library_id = ?1", library);
    });
}

}  // namespace tamrel
