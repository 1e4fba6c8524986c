// Merging a scan walk: the library's rows brought in line with what the walk found, in one
// transaction.
#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "catalogue/index.hpp"
#include "catalogue/index_rows.hpp"

namespace tamrel {

using namespace index_rows;

namespace {

// An existing photo row of the library, as the merge sees it.
struct KnownRow {
    PhotoId id = 0;
    std::optional<FileFacts> facts;
    std::optional<std::int64_t> missing_since;
    std::optional<ThumbnailVersion> thumbnail_version;
    bool read_failed = false;  // the last read of the photo failed
};

// Paths the walk could not look into: a row at or below one of them is neither marked missing nor
// deleted, so an unplugged drive or an offline share does not empty the library.
class Unreadable {
public:
    explicit Unreadable(const std::vector<std::string>& paths) : paths_(paths.begin(), paths.end()) {}

    bool covers(std::string_view path) const {
        if (paths_.empty()) return false;
        if (paths_.contains(std::string_view())) return true;  // the library folder itself
        for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
            if (paths_.contains(path.substr(0, slash))) return true;
        }
        return paths_.contains(path);
    }

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_set<std::string, Hash, std::equal_to<>> paths_;
};

template <typename T>
std::unexpected<sqlite::Error> failed(sqlite::Outcome<T>& outcome) {
    return std::unexpected(std::move(outcome.error()));
}

// Binds the values in order from ?1 and runs the statement, leaving it ready for the next use.
template <typename... Values>
sqlite::Outcome<void> run_again(sqlite::Statement& statement, const Values&... values) {
    statement.reset();
    int index = 0;
    sqlite::Outcome<void> bound;
    ((bound = bound ? statement.bind(++index, values) : bound), ...);
    if (!bound) return bound;
    return statement.run();
}

sqlite::Outcome<MergedWalk> merge(sqlite::Connection& connection, LibraryId library, const ScanWalk& walk,
                                  std::int64_t now) {
    // The caller's one write transaction holds the whole merge.
    const Unreadable unreadable(walk.unreadable);

    // Folder rows: the walk's folders, plus the known ones at or below a folder it could not read.
    // They are written only when they differ from the stored ones, so that a rescan that finds the
    // same folders writes nothing for them.
    std::vector<std::string> stored_folders;
    {
        auto known = connection.prepare("SELECT path FROM folder WHERE library_id = ?1");
        if (!known) return failed(known);
        if (auto bound = known->bind(1, library); !bound) return failed(bound);
        auto rows = all_rows(*known, [](sqlite::Row& row) { return row.text(0); });
        if (!rows) return failed(rows);
        stored_folders = std::move(*rows);
    }
    // Sorted before anything points into it.
    std::sort(stored_folders.begin(), stored_folders.end());
    std::vector<std::string_view> kept_folders;
    if (!walk.unreadable.empty()) {
        for (const auto& path : stored_folders) {
            if (unreadable.covers(path)) kept_folders.push_back(path);
        }
    }
    std::vector<std::string_view> wanted(walk.folders.begin(), walk.folders.end());
    wanted.insert(wanted.end(), kept_folders.begin(), kept_folders.end());
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    if (!std::equal(wanted.begin(), wanted.end(), stored_folders.begin(), stored_folders.end())) {
        auto clear = connection.prepare("DELETE FROM folder WHERE library_id = ?1");
        if (!clear) return failed(clear);
        if (auto ran = run_again(*clear, library); !ran) return failed(ran);
        auto insert = connection.prepare("INSERT INTO folder (library_id, path) VALUES (?1, ?2)");
        if (!insert) return failed(insert);
        for (const auto& folder : walk.folders) {
            if (auto ran = run_again(*insert, library, folder); !ran) return failed(ran);
        }
        auto keep = connection.prepare("INSERT INTO folder (library_id, path) VALUES (?1, ?2) ON CONFLICT DO NOTHING");
        if (!keep) return failed(keep);
        for (const auto& folder : kept_folders) {
            if (auto ran = run_again(*keep, library, folder); !ran) return failed(ran);
        }
    }

    // The library's rows, each filed under the walk's photo of the same path, or kept aside when
    // the walk did not find it. The walk's paths are looked up in place, so a rescan of a large
    // library copies no path but those of the rows it no longer finds. Rows come in the order
    // they were added, which for a library scanned before is mostly the walk's own order: the
    // photo after the last one matched is tried first, and the walk is hashed only on a miss.
    std::unordered_map<std::string_view, std::size_t> walk_position;
    std::size_t next = 0;
    auto position_of = [&](std::string_view path) -> std::optional<std::size_t> {
        if (next < walk.photos.size() && walk.photos[next].path == path) return next++;
        if (walk_position.empty()) {
            walk_position.reserve(walk.photos.size());
            for (std::size_t i = 0; i < walk.photos.size(); ++i) walk_position.emplace(walk.photos[i].path, i);
        }
        const auto found = walk_position.find(path);
        if (found == walk_position.end()) return std::nullopt;
        next = found->second + 1;
        return found->second;
    };
    std::vector<std::optional<KnownRow>> known(walk.photos.size());
    std::vector<std::pair<std::string, KnownRow>> not_walked;
    {
        auto select = connection.prepare(
            "SELECT id, path, read_size, read_modified_ns, missing_since, thumbnail_version, scan_error IS NOT NULL\n"
            "         FROM photo WHERE library_id = ?1");
        if (!select) return failed(select);
        if (auto bound = select->bind(1, library); !bound) return failed(bound);
        for (;;) {
            auto stepped = select->step();
            if (!stepped) return failed(stepped);
            if (!*stepped) break;
            sqlite::Row row = select->row();
            KnownRow known_row;
            known_row.id = row.integer(0);
            const std::string_view path = row.text_view(1);
            const auto size = row.optional_integer(2);
            const auto modified = row.optional_integer(3);
            known_row.missing_since = row.optional_integer(4);
            const auto version = row.optional_integer(5);
            known_row.read_failed = row.boolean(6);
            if (row.error()) return std::unexpected(*row.error());
            if (size && modified) known_row.facts = FileFacts{stored_size(*size), *modified};
            known_row.thumbnail_version = stored_version(version);
            if (const auto position = position_of(path)) {
                known[*position] = known_row;
            } else {
                not_walked.emplace_back(std::string(path), known_row);
            }
        }
    }

    MergedWalk merged;
    {
        auto insert = connection.prepare("INSERT INTO photo (library_id, path) VALUES (?1, ?2) RETURNING id");
        if (!insert) return failed(insert);
        auto present = connection.prepare("UPDATE photo SET missing_since = NULL WHERE id = ?1");
        if (!present) return failed(present);
        auto needs_thumbnail = connection.prepare("UPDATE photo SET thumbnail_needed = 1 WHERE id = ?1");
        if (!needs_thumbnail) return failed(needs_thumbnail);

        for (std::size_t i = 0; i < walk.photos.size(); ++i) {
            const auto& found = walk.photos[i];
            if (known[i]) {
                const KnownRow& existing = *known[i];
                if (existing.missing_since) {
                    if (auto ran = run_again(*present, existing.id); !ran) return failed(ran);
                }
                if (!existing.facts || *existing.facts != found.facts) {
                    merged.to_read.push_back({existing.id, found.path});
                    if (!existing.facts && existing.read_failed) ++merged.retried;
                    // A file changed since it was read needs a new thumbnail; so does one whose
                    // last read failed but which still shows a thumbnail of an earlier content.
                    if (existing.facts || existing.thumbnail_version) {
                        if (auto ran = run_again(*needs_thumbnail, existing.id); !ran) return failed(ran);
                    }
                }
            } else {
                insert->reset();
                if (auto bound = insert->bind(1, library); !bound) return failed(bound);
                if (auto bound = insert->bind(2, found.path); !bound) return failed(bound);
                auto id = insert->single([](sqlite::Row& returned) { return returned.integer(0); });
                if (!id) return failed(id);
                if (auto ran = insert->run(); !ran) return failed(ran);
                merged.to_read.push_back({*id, found.path});
            }
        }
    }

    {
        auto mark = connection.prepare("UPDATE photo SET missing_since = ?2 WHERE id = ?1");
        if (!mark) return failed(mark);
        auto remove = connection.prepare("DELETE FROM photo WHERE id = ?1");
        if (!remove) return failed(remove);
        for (const auto& [path, row] : not_walked) {
            if (unreadable.covers(path)) continue;
            if (row.missing_since) {
                // Not found by two scans in a row.
                if (auto ran = run_again(*remove, row.id); !ran) return failed(ran);
                merged.deleted.push_back({row.id, row.thumbnail_version});
            } else {
                if (auto ran = run_again(*mark, row.id, now); !ran) return failed(ran);
            }
        }
    }

    {
        auto retry = connection.prepare(
            "UPDATE photo SET thumbnail_needed = 1\n"
            "                 WHERE library_id = ?1 AND thumbnail_error IS NOT NULL");
        if (!retry) return failed(retry);
        if (auto ran = run_again(*retry, library); !ran) return failed(ran);
    }

    return merged;
}

}  // namespace

Result<MergedWalk> Index::merge_walk(LibraryId library, const ScanWalk& walk, std::int64_t now) {
    const PhotoSetChange change{*this};
    return with_writer("Storing what the scan found",
                           [&](sqlite::Connection& connection) { return merge(connection, library, walk, now); });
}

}  // namespace tamrel
