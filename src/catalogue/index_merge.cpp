// Merging a scan walk: the library's rows brought in line with what the walk found. The rows are
// read once, and the changes written in turns of a bounded length, each its own transaction, with
// a pause between two: a first scan of a large library writes for seconds, and another window's
// command, which waits only a few seconds for the write lock, gets it in a pause.
//
// Every change stands on its own, so that whatever part of a merge was committed (when it failed,
// or the program was killed) is a state that readers may see and the next merge brings in line
// like any other: a new row is a photo not read yet, a row marked missing is deleted only when a
// later walk misses it again, and folders are added before the photos in them and removed last.
// Another window may change the rows between the read and a turn, so each change asks again
// whatever it relies on: a row is deleted only while it is still marked missing, a path that
// another window added meanwhile gets no second row.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <string_view>
#include <thread>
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
    bool read_failed = false;       // the last read of the photo failed
    bool thumbnail_failed = false;  // the last thumbnail of the photo could not be made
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

// The library's rows as one read found them: its folders (sorted), the row of each walked photo
// that has one, and the rows the walk did not find.
struct KnownRows {
    std::vector<std::string> folders;
    std::vector<std::optional<KnownRow>> walked;  // by the walk's photos
    std::vector<std::pair<std::string, KnownRow>> not_walked;
};

sqlite::Outcome<KnownRows> read_known(sqlite::Connection& connection, LibraryId library, const ScanWalk& walk) {
    // One transaction, so that the folders and the photos are of one moment.
    auto reading = sqlite::Transaction::begin(connection);
    if (!reading) return failed(reading);
    KnownRows known;
    {
        auto statement = connection.prepare("SELECT path FROM folder WHERE library_id = ?1");
        if (!statement) return failed(statement);
        if (auto bound = statement->bind(1, library); !bound) return failed(bound);
        auto rows = all_rows(*statement, [](sqlite::Row& row) { return row.text(0); });
        if (!rows) return failed(rows);
        known.folders = std::move(*rows);
        std::sort(known.folders.begin(), known.folders.end());
    }

    // Each row is filed under the walk's photo of the same path, or kept aside when the walk did
    // not find it. The walk's paths are looked up in place, so a rescan of a large library copies
    // no path but those of the rows it no longer finds. Rows come in the order they were added,
    // which for a library scanned before is mostly the walk's own order: the photo after the last
    // one matched is tried first, and the walk is hashed only on a miss.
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
    known.walked.resize(walk.photos.size());
    auto select = connection.prepare(
        "SELECT id, path, read_size, read_modified_ns, missing_since, thumbnail_version, scan_error IS NOT NULL,\n"
        "       thumbnail_error IS NOT NULL\n"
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
        known_row.thumbnail_failed = row.boolean(7);
        if (row.error()) return std::unexpected(*row.error());
        if (size && modified) known_row.facts = FileFacts{stored_size(*size), *modified};
        known_row.thumbnail_version = stored_version(version);
        if (const auto position = position_of(path)) {
            known.walked[*position] = known_row;
        } else {
            known.not_walked.emplace_back(std::string(path), known_row);
        }
    }
    return known;
}

// One row change of a merge. `item` is a walked photo's position for `AddPhoto`, a folder path's
// position in `folder_paths` for the folder changes, a photo id otherwise.
struct Change {
    enum Kind : std::uint8_t { AddFolder, AddPhoto, MarkPresent, AskThumbnail, MarkMissing, Delete, RemoveFolder };
    Kind kind;
    std::int64_t item;
};

// What a merge will change, in the order it is written.
struct Plan {
    std::vector<Change> changes;
    std::vector<std::string_view> folder_paths;
    MergedWalk merged;               // all but the ids of new rows and the deleted rows
    std::vector<std::size_t> added;  // the positions in `to_read` of new rows, in the order of their changes
};

Plan plan_merge(const KnownRows& known, const ScanWalk& walk) {
    const Unreadable unreadable(walk.unreadable);
    Plan plan;
    // Folders: the walk's, plus the known ones at or below a folder it could not read.
    std::vector<std::string_view> wanted(walk.folders.begin(), walk.folders.end());
    for (const auto& path : known.folders) {
        if (unreadable.covers(path)) wanted.push_back(path);
    }
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    std::vector<std::string_view> gone;
    std::set_difference(known.folders.begin(), known.folders.end(), wanted.begin(), wanted.end(),
                        std::back_inserter(gone));
    std::vector<std::string_view> added_folders;
    std::set_difference(wanted.begin(), wanted.end(), known.folders.begin(), known.folders.end(),
                        std::back_inserter(added_folders));
    for (const auto path : added_folders) {
        plan.changes.push_back({Change::AddFolder, static_cast<std::int64_t>(plan.folder_paths.size())});
        plan.folder_paths.push_back(path);
    }

    for (std::size_t i = 0; i < walk.photos.size(); ++i) {
        const auto& found = walk.photos[i];
        if (!known.walked[i]) {
            plan.changes.push_back({Change::AddPhoto, static_cast<std::int64_t>(i)});
            plan.added.push_back(plan.merged.to_read.size());
            plan.merged.to_read.push_back({0, found.path});
            continue;
        }
        const KnownRow& existing = *known.walked[i];
        if (existing.missing_since) plan.changes.push_back({Change::MarkPresent, existing.id});
        bool new_thumbnail = existing.thumbnail_failed;  // tried again at every scan
        if (!existing.facts || *existing.facts != found.facts) {
            plan.merged.to_read.push_back({existing.id, found.path});
            if (!existing.facts && existing.read_failed) ++plan.merged.retried;
            // A file changed since it was read needs a new thumbnail; so does one whose last read
            // failed but which still shows a thumbnail of an earlier content.
            if (existing.facts || existing.thumbnail_version) new_thumbnail = true;
        }
        if (new_thumbnail) plan.changes.push_back({Change::AskThumbnail, existing.id});
    }

    for (const auto& [path, row] : known.not_walked) {
        if (unreadable.covers(path)) {
            if (row.thumbnail_failed) plan.changes.push_back({Change::AskThumbnail, row.id});
            continue;
        }
        // Not found by two scans in a row: deleted; otherwise marked missing.
        if (row.missing_since) {
            plan.changes.push_back({Change::Delete, row.id});
        } else {
            plan.changes.push_back({Change::MarkMissing, row.id});
            if (row.thumbnail_failed) plan.changes.push_back({Change::AskThumbnail, row.id});
        }
    }

    for (const auto path : gone) {
        plan.changes.push_back({Change::RemoveFolder, static_cast<std::int64_t>(plan.folder_paths.size())});
        plan.folder_paths.push_back(path);
    }
    return plan;
}

// The statements of one turn, prepared at its start.
struct Statements {
    sqlite::Statement add_folder, remove_folder, add_photo, present, thumbnail, missing, remove;

    static sqlite::Outcome<Statements> prepare(sqlite::Connection& connection) {
        auto add_folder = connection.prepare("INSERT INTO folder (library_id, path) VALUES (?1, ?2) ON CONFLICT DO NOTHING");
        if (!add_folder) return failed(add_folder);
        auto remove_folder = connection.prepare("DELETE FROM folder WHERE library_id = ?1 AND path = ?2");
        if (!remove_folder) return failed(remove_folder);
        // A row that another window added for the path since the read is this walk's row too.
        auto add_photo = connection.prepare(
            "INSERT INTO photo (library_id, path) VALUES (?1, ?2)\n"
            "       ON CONFLICT (library_id, path) DO UPDATE SET missing_since = NULL RETURNING id");
        if (!add_photo) return failed(add_photo);
        auto present = connection.prepare("UPDATE photo SET missing_since = NULL WHERE id = ?1");
        if (!present) return failed(present);
        auto thumbnail = connection.prepare("UPDATE photo SET thumbnail_needed = 1 WHERE id = ?1");
        if (!thumbnail) return failed(thumbnail);
        auto missing = connection.prepare("UPDATE photo SET missing_since = ?2 WHERE id = ?1 AND missing_since IS NULL");
        if (!missing) return failed(missing);
        auto remove = connection.prepare(
            "DELETE FROM photo WHERE id = ?1 AND missing_since IS NOT NULL RETURNING thumbnail_version");
        if (!remove) return failed(remove);
        return Statements{std::move(*add_folder), std::move(*remove_folder), std::move(*add_photo),
                          std::move(*present),    std::move(*thumbnail),     std::move(*missing),
                          std::move(*remove)};
    }
};

// How long one turn of a long write holds the write lock at most (and one change more), and the
// pause between two turns.
constexpr auto kTurnLength = std::chrono::milliseconds(50);
constexpr auto kTurnPause = std::chrono::milliseconds(10);

}  // namespace

template <typename Prepare, typename Write, typename Committed>
Result<void> Index::write_in_turns(std::string_view step, std::size_t count, Prepare&& prepare, Write&& write,
                                   Committed&& committed) {
    for (std::size_t next = 0; next < count;) {
        // The pause lets another window's write, or this window's other threads, take the lock.
        if (next > 0) std::this_thread::sleep_for(kTurnPause);
        std::size_t end = next;
        const PhotoSetChange change{*this};
        auto turn = with_writer(step, [&](sqlite::Connection& connection) -> sqlite::Outcome<void> {
            auto prepared = prepare(connection);
            if (!prepared) return failed(prepared);
            const auto until = std::chrono::steady_clock::now() + kTurnLength;
            for (end = next; end < count && (end == next || std::chrono::steady_clock::now() < until); ++end) {
                if (auto written = write(*prepared, end); !written) return written;
            }
            return {};
        });
        if (!turn) return turn;
        committed();
        next = end;
    }
    return {};
}

Result<MergedWalk> Index::merge_walk(LibraryId library, const ScanWalk& walk, std::int64_t now,
                                     std::vector<DeletedPhoto>* deleted_when_failed) {
    // Also a merge that changes nothing: what this window derived from the paths may miss what
    // another window's merge changed meanwhile.
    const PhotoSetChange change{*this};
    // Read where no write waits for it: the read connection takes no lock from another window.
    auto known = with_reader("Storing what the scan found", [&](sqlite::Connection& connection) {
        return read_known(connection, library, walk);
    });
    if (!known) return fail(std::move(known.error()));
    Plan plan = plan_merge(*known, walk);
    known->walked = {};
    const auto& changes = plan.changes;

    // What the committed turns wrote, and what the turn under way wrote so far.
    std::vector<PhotoId> added_ids, turn_ids;  // in the order of their changes
    std::vector<DeletedPhoto> deleted, turn_deleted;
    const auto outcome = write_in_turns(
        "Storing what the scan found", changes.size(),
        [&](sqlite::Connection& connection) {
            turn_ids.clear();
            turn_deleted.clear();
            return Statements::prepare(connection);
        },
        [&](Statements& statements, std::size_t position) -> sqlite::Outcome<void> {
            const Change change = changes[position];
            switch (change.kind) {
                case Change::AddFolder:
                    return run_again(statements.add_folder, library, plan.folder_paths[change.item]);
                case Change::RemoveFolder:
                    return run_again(statements.remove_folder, library, plan.folder_paths[change.item]);
                case Change::AddPhoto: {
                    auto& insert = statements.add_photo;
                    insert.reset();
                    if (auto bound = insert.bind(1, library); !bound) return bound;
                    if (auto bound = insert.bind(2, walk.photos[change.item].path); !bound) return bound;
                    auto id = insert.single([](sqlite::Row& returned) { return returned.integer(0); });
                    if (!id) return failed(id);
                    if (auto ran = insert.run(); !ran) return ran;
                    turn_ids.push_back(*id);
                    return {};
                }
                case Change::MarkPresent: return run_again(statements.present, change.item);
                case Change::AskThumbnail: return run_again(statements.thumbnail, change.item);
                case Change::MarkMissing: return run_again(statements.missing, change.item, now);
                case Change::Delete: {
                    auto& remove = statements.remove;
                    remove.reset();
                    if (auto bound = remove.bind(1, change.item); !bound) return bound;
                    auto stepped = remove.step();
                    if (!stepped) return failed(stepped);
                    // No row: it is no longer marked missing, or another window deleted it.
                    if (!*stepped) return {};
                    sqlite::Row row = remove.row();
                    const auto version = row.optional_integer(0);
                    if (row.error()) return std::unexpected(*row.error());
                    turn_deleted.push_back({change.item, stored_version(version)});
                    return remove.run();
                }
            }
            return {};
        },
        [&] {
            added_ids.insert(added_ids.end(), turn_ids.begin(), turn_ids.end());
            deleted.insert(deleted.end(), turn_deleted.begin(), turn_deleted.end());
        });
    if (!outcome) {
        if (deleted_when_failed) *deleted_when_failed = std::move(deleted);
        return fail(outcome.error());
    }
    expect_that(added_ids.size() == plan.added.size(), "every new photo got its row");
    for (std::size_t i = 0; i < added_ids.size(); ++i) plan.merged.to_read[plan.added[i]].id = added_ids[i];
    plan.merged.deleted = std::move(deleted);
    return std::move(plan.merged);
}

}  // namespace tamrel
