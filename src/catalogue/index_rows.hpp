// How index rows become values: the readers shared by the index's queries. A value of an
// unexpected storage class is a database failure (recorded in the row); a stored value that
// breaks an invariant only an outside change of the database can break is a fatal error.
#pragma once

#include <optional>
#include <string>

#include "catalogue/index.hpp"
#include "platform/sqlite.hpp"

namespace tamrel::index_rows {

// A statement's failure, or a row failure recorded by the readers.
template <typename T>
using Outcome = sqlite::Outcome<T>;

std::optional<ThumbnailVersion> stored_version(std::optional<std::int64_t> value);
std::uint64_t stored_size(std::int64_t value);
std::uint64_t stored_count(std::int64_t value);
std::optional<DateTakenLocal> stored_date(const std::optional<std::string>& text);
ThumbnailState stored_thumbnail(PhotoId photo, bool needed, std::optional<std::int64_t> version,
                                const std::optional<std::string>& error);

// Columns: id, path, date taken, scan error, write error, thumbnail needed, version, error.
// Values are checked only when the row read cleanly; the caller checks `row.error()`.
ListedPhoto listed_photo(sqlite::Row& row);

// Runs a statement to its end and reads every row with `read`.
template <typename Reader>
auto all_rows(sqlite::Statement& statement, Reader&& read) -> Outcome<std::vector<decltype(read(std::declval<sqlite::Row&>()))>> {
    std::vector<decltype(read(std::declval<sqlite::Row&>()))> rows;
    for (;;) {
        auto stepped = statement.step();
        if (!stepped) return std::unexpected(std::move(stepped.error()));
        if (!*stepped) return rows;
        sqlite::Row row = statement.row();
        auto value = read(row);
        if (row.error()) return std::unexpected(*row.error());
        rows.push_back(std::move(value));
    }
}

}  // namespace tamrel::index_rows
