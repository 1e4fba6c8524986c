/*
 * Keeps the one open library and its scan and write jobs behind the library state lock, and reads
 * photo metadata into the index. An open checks the folder, does its index work without the lock,
 * then installs the library only if no removal began meanwhile; the removal count and the
 * `removal_ended_` signal tie opens to `begin_removal` and `end_removal`. A job is registered with
 * a fresh id and cancel flag, cancelled by setting that flag, and cleared by id when it finishes.
 * `read_and_store` reads file facts, asks ExifTool once per distinct path, falls back to one-photo
 * reads when a batch fails, and then writes each reading and each failure to the index.
 */
#include "catalogue/library.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <unordered_map>

#include "exiftool/exiftool.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"

namespace tamrel {
namespace {

namespace fs = std::filesystem;

// Starts unset; the slot's job and the thread's copy share this one atomic, so a set made through
// either copy is seen by both.
CancelFlag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

void raise(const CancelFlag& flag) { flag->store(true, std::memory_order_seq_cst); }

AppError not_open(LibraryId library_id) {
    return AppError::invalid_input("Library " + std::to_string(library_id) + " is not the open library");
}

// The open library is replaced, and the jobs of the one that was open are told to stop.
void install(Runtime& runtime, fs::path root, LibraryId library_id) {
    // The old jobs' slots are dropped with the old library, but their threads still hold copies of
    // the flags, so the flags are set first and the threads see the cancel.
    if (runtime.open) {
        if (runtime.open->scan) raise(runtime.open->scan->cancel);
        if (runtime.open->write) raise(runtime.open->write->cancel);
    }
    // Both job slots start empty, so a new scan or write may begin at once even while the old
    // threads are still winding down.
    runtime.open = OpenLibrary{std::move(root), library_id, std::nullopt, std::nullopt};
}

// The checks of a folder before it becomes a library: text, absolute, a folder, readable.
Result<void> check_folder(const fs::path& root) {
    // The checks run cheapest first: text checks before any system call, and `stat` before `open`
    // so a path that is not a folder gets its own message.
    const std::string& text = root.native();
    if (!is_valid_utf8(text)) return fail(AppError::invalid_input("Folder path is not UTF-8: " + tamrel::quoted(text)));
    if (auto refused = refuse_nul(text); !refused) return refused;
    if (!root.is_absolute()) return fail(AppError::invalid_input("Folder path is not absolute: " + tamrel::quoted(text)));
    struct stat status {};
    // Followed, so that a link to a folder counts as the folder.
    if (::stat(root.c_str(), &status) != 0) return fail(AppError::from_io("Could not open the folder", root, errno));
    if (!S_ISDIR(status.st_mode)) return fail(AppError::invalid_input("\"" + lossy_path(root) + "\" is not a folder"));
    // Opening the listing proves it can be read; its entries are the scan's business.
    UniqueFd listing(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing) return fail(AppError::from_io("Could not read the folder", root, errno));
    return {};
}

}  // namespace

Result<void> refuse_nul(std::string_view path) {
    if (path.find('\0') == std::string_view::npos) return {};
    return fail(AppError::invalid_input("Folder path holds a NUL byte: " + tamrel::quoted(path)));
}

// Examples: "/photos" with "a/b.jpg" gives "/photos/a/b.jpg"; "/" with "a.jpg" gives "/a.jpg"; an
// empty root adds no slash and gives "a/b.jpg".
std::string under_root(std::string_view root, std::string_view relative) {
    if (relative.empty()) return std::string(root);
    std::string out;
    out.reserve(root.size() + 1 + relative.size());
    out += root;
    if (!out.empty() && out.back() != '/') out += '/';
    out += relative;
    return out;
}

Library Library::from_row(const LibraryRow& row) { return Library{row.id, row.root, row.photo_count, row.last_scan_at}; }

Json Library::to_json() const {
    Json value = Json::object();
    value["id"] = id;
    value["root"] = root;
    value["photoCount"] = photo_count;
    value["lastScanAt"] = last_scan_at ? Json(*last_scan_at) : Json(nullptr);
    return value;
}

Result<Library> Libraries::open(const fs::path& root) {
    if (auto checked = check_folder(root); !checked) return fail(checked.error());
    const std::string& text = root.native();
    for (;;) {
        // The index work happens without the library state lock; a removal that overlapped it
        // may have deleted the row it found, so it is done again after such a removal.
        const OpenTicket ticket = begin_open();
        auto library = [&]() -> Result<Library> {
            auto id = index_.library_for_root(text);
            if (!id) return fail(id.error());
            if (auto marked = index_.mark_opened(*id); !marked) return fail(marked.error());
            return known(*id);
        }();
        if (!library) {
            // A failure is returned only when no removal began during the index work; otherwise it
            // may have come from a row the removal deleted, so the work is tried again.
            if (lock()->removals_begun != ticket.removals_begun) continue;
            return library;
        }
        // False means a removal began after the ticket; the found row may be gone, so the loop
        // starts over.
        if (finish_open(ticket, root, library->id)) return library;
    }
}

OpenTicket Libraries::begin_open() {
    auto runtime = lock();
    // The wait releases the lock while blocked and returns with it held and no removal running, so
    // the noted count is one no running removal will change.
    removal_ended_.wait(runtime.native(), [&] { return runtime->removing.empty(); });
    return OpenTicket{runtime->removals_begun};
}

bool Libraries::finish_open(const OpenTicket& ticket, fs::path root, LibraryId library_id) {
    auto runtime = lock();
    // Any removal that passed its check since the ticket bumps the count, even one of another
    // library.
    if (runtime->removals_begun != ticket.removals_begun) return false;
    install(*runtime, std::move(root), library_id);
    return true;
}

void Libraries::make_open(fs::path root, LibraryId library_id) {
    auto runtime = lock();
    install(*runtime, std::move(root), library_id);
}

Result<void> Libraries::begin_removal(LibraryId library_id) {
    auto runtime = lock();
    if (runtime->open && runtime->open->library_id == library_id) {
        return fail(AppError::invalid_input("Library " + std::to_string(library_id) + " is open and cannot be removed"));
    }
    runtime->removing.push_back(library_id);
    // Raising the count under the same lock that `finish_open` compares it under makes an
    // overlapping open start over.
    ++runtime->removals_begun;
    return {};
}

void Libraries::end_removal(LibraryId library_id) {
    {
        auto runtime = lock();
        auto found = std::find(runtime->removing.begin(), runtime->removing.end(), library_id);
        expect_that(found != runtime->removing.end(), "a removal that ends was begun");
        runtime->removing.erase(found);
    }
    // Notified after the lock is released, so a waking `begin_open` can take it at once.
    removal_ended_.notify_all();
}

Result<Library> Libraries::known(LibraryId library_id) {
    auto row = index_.library(library_id);
    if (!row) return fail(row.error());
    if (!*row) return fail(AppError::invalid_input("Library " + std::to_string(library_id) + " is not in the index"));
    return Library::from_row(**row);
}

Result<fs::path> Libraries::open_root(LibraryId library_id) {
    auto runtime = lock();
    if (!runtime->open || runtime->open->library_id != library_id) return fail(not_open(library_id));
    return runtime->open->root;
}

namespace {

// A photo of a library that is not open gets its own message in place of the `open_root` error.
Result<OpenPhoto> opened(Libraries& libraries, PhotoId photo_id, std::optional<StoredPhoto> stored) {
    if (!stored) return fail(AppError::invalid_input("Photo " + std::to_string(photo_id) + " is not in the index"));
    auto root = libraries.open_root(stored->library_id);
    if (!root) {
        return fail(AppError::invalid_input("Photo " + std::to_string(photo_id) + " is not in the open library"));
    }
    fs::path absolute = under_root(root->native(), stored->listed.path);
    return OpenPhoto{std::move(*stored), *std::move(root), std::move(absolute)};
}

}  // namespace

Result<OpenPhoto> Libraries::open_photo(PhotoId photo_id) {
    auto stored = index_.photo(photo_id);
    if (!stored) return fail(stored.error());
    return opened(*this, photo_id, std::move(*stored));
}

Result<std::vector<Result<OpenPhoto>>> Libraries::open_photos(std::span<const PhotoId> photo_ids) {
    auto stored = index_.photos(photo_ids);
    if (!stored) return fail(stored.error());
    std::vector<Result<OpenPhoto>> photos;
    photos.reserve(photo_ids.size());
    // Reads `(*stored)[i]` by position, so it relies on the index answering one entry per id in
    // the order of `photo_ids`.
    for (std::size_t i = 0; i < photo_ids.size(); ++i) photos.push_back(opened(*this, photo_ids[i], std::move((*stored)[i])));
    return photos;
}

Result<ScanJob> Libraries::begin_scan(LibraryId library_id) {
    auto runtime = lock();
    // Ids count up from 1, so 0 is never issued; the cancels use that to refuse 0.
    const JobId id = ++runtime->last_job_id;
    if (!runtime->open || runtime->open->library_id != library_id) return fail(not_open(library_id));
    if (runtime->open->scan)
        return fail(AppError::invalid_input("Library " + std::to_string(library_id) + " is being scanned already"));
    runtime->open->scan = ScanJob{runtime->open->root, new_flag(), library_id, id};
    return *runtime->open->scan;
}

Result<WriteJob> Libraries::begin_write(LibraryId library_id) {
    auto runtime = lock();
    const JobId id = ++runtime->last_job_id;
    if (!runtime->open || runtime->open->library_id != library_id) return fail(not_open(library_id));
    if (runtime->open->write)
        return fail(AppError::invalid_input("Library " + std::to_string(library_id) + " is being written already"));
    runtime->open->write = WriteJob{new_flag(), id};
    return *runtime->open->write;
}

Result<void> Libraries::cancel_scan(JobId job_id) {
    auto runtime = lock();
    // An id that was issued but whose job has finished, was refused or belongs to a replaced
    // library succeeds without effect.
    if (job_id == 0 || job_id > runtime->last_job_id)
        return fail(AppError::invalid_input("Scan job " + std::to_string(job_id) + " was never started"));
    if (runtime->open && runtime->open->scan && runtime->open->scan->job_id == job_id)
        raise(runtime->open->scan->cancel);
    return {};
}

Result<void> Libraries::cancel_write(JobId job_id) {
    auto runtime = lock();
    if (job_id == 0 || job_id > runtime->last_job_id)
        return fail(AppError::invalid_input("Write job " + std::to_string(job_id) + " was never started"));
    if (runtime->open && runtime->open->write && runtime->open->write->job_id == job_id)
        raise(runtime->open->write->cancel);
    return {};
}

void Libraries::finish_scan(const ScanJob& job) {
    auto runtime = lock();
    // Compared by id so that a finishing job never empties a slot a newer job has taken since.
    if (runtime->open && runtime->open->scan && runtime->open->scan->job_id == job.job_id) runtime->open->scan.reset();
}

void Libraries::finish_write(const WriteJob& job) {
    auto runtime = lock();
    if (runtime->open && runtime->open->write && runtime->open->write->job_id == job.job_id)
        runtime->open->write.reset();
}

BatchRead shared_batch_read(SharedExifTool& exiftool) {
    // The function holds `exiftool` by reference and must not be called after it is destroyed.
    return [&exiftool](std::span<const fs::path> paths) {
        return exiftool.run([&](ExifTool& process) { return metadata::read_metadata_batch(process, paths); });
    };
}

Result<std::vector<Result<PhotoReading>>> Libraries::read_and_store(SharedExifTool& exiftool,
                                                                    std::span<const PhotoAt> photos) {
    return read_and_store(shared_batch_read(exiftool), photos);
}

Result<std::vector<Result<PhotoReading>>> Libraries::read_and_store(const BatchRead& read_batch,
                                                                    std::span<const PhotoAt> photos,
                                                                    const FactsRead& read_facts) {
    // An empty `StopAsked` never stops, since `answers_by_path` checks `stop && stop()`; so every
    // entry is filled, which the check below relies on.
    auto entries = read_and_store(read_batch, photos, StopAsked{}, read_facts);
    if (!entries) return fail(entries.error());
    std::vector<Result<PhotoReading>> results;
    results.reserve(entries->size());
    for (auto& entry : *entries) {
        expect_that(entry.has_value(), "every photo got an answer above");
        results.push_back(std::move(*entry));
    }
    return results;
}

namespace {

// The answer of each path: the batch's, or after a failure of the whole batch each path's own,
// read one at a time. A hang until the deadline or a crash of ExifTool on one photo fails the
// whole run, and so does an answer that cannot be matched to the paths; alone, only that photo
// fails. One at a time rather than by halves: every try that holds a hanging photo costs a whole
// deadline, so this costs one more for each such photo, not one for each halving.
std::vector<std::optional<Result<Answered>>> answers_by_path(const BatchRead& read_batch,
                                                             std::span<const fs::path> paths, const StopAsked& stop) {
    std::vector<std::optional<Result<Answered>>> answers(paths.size());
    auto batch = read_batch(paths);
    if (batch) {
        expect_that(batch->size() == paths.size(), "every photo got an answer above");
        for (std::size_t i = 0; i < paths.size(); ++i) answers[i] = std::move((*batch)[i]);
        return answers;
    }
    // With one path the one-photo read would repeat the failed batch, so the batch's error is that
    // photo's answer.
    if (paths.size() == 1) {
        answers[0] = fail(std::move(batch.error()));
        return answers;
    }
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // A stop leaves this path and all later ones without an answer; only paths already read
        // keep theirs.
        if (stop && stop()) break;
        // Example: five paths and the batch fails because the third hangs; five single reads
        // follow, and only the third gets an error.
        auto single = read_batch(paths.subspan(i, 1));
        if (!single) {
            answers[i] = fail(std::move(single.error()));
            continue;
        }
        expect_that(single->size() == 1, "every photo got an answer above");
        answers[i] = std::move(single->front());
    }
    return answers;
}

}  // namespace

Result<std::vector<ReadEntry>> Libraries::read_and_store(const BatchRead& read_batch, std::span<const PhotoAt> photos,
                                                         const StopAsked& stop, const FactsRead& read_facts) {
    // Every entry starts empty; an entry still empty at the end means a stop came before that
    // photo.
    std::vector<ReadEntry> entries(photos.size());

    struct Pending {
        std::size_t position;
        std::size_t path;  // into `paths`
        FileFacts facts;
    };
    std::vector<Pending> pending;
    // ExifTool is asked once per distinct path; two ids on one path share its answer.
    std::vector<fs::path> paths;
    std::unordered_map<std::string, std::size_t> path_positions;
    for (std::size_t position = 0; position < photos.size(); ++position) {
        const fs::path& path = photos[position].second;
        // A photo whose facts cannot be read is never sent to ExifTool; its failure is stored with
        // the others at the end.
        auto facts = read_facts(path);
        if (!facts) {
            entries[position] = fail(facts.error().describe("Could not open the photo", path));
            continue;
        }
        // Example: (1, "/a.jpg") and (2, "/a.jpg") add "/a.jpg" once, and both pending entries
        // point at path 0, so one answer serves both ids.
        auto [known_path, added] = path_positions.try_emplace(path.native(), paths.size());
        if (added) paths.push_back(path);
        pending.push_back(Pending{position, known_path->second, *facts});
    }

    if (!pending.empty()) {
        // The ExifTool lock is taken and released inside each batch read; the index is written
        // only after they returned.
        auto answers = answers_by_path(read_batch, paths, stop);
        for (const auto& photo : pending) {
            auto& answer = answers[photo.path];
            if (!answer) continue;  // stopped before its turn
            if (!*answer) {
                entries[photo.position] = fail(answer->error());
                continue;
            }
            // A failed index write ends the whole call at once; readings stored before it stay in
            // the index.
            if (auto stored = index_.store_answer(photos[photo.position].first, photo.facts, **answer); !stored) {
                return fail(stored.error());
            }
            entries[photo.position] = (*answer)->reading;
        }
    }

    // Failures are stored after all readings, and they cover both file facts errors and ExifTool
    // errors; empty entries (stopped) and readings are skipped.
    for (std::size_t position = 0; position < entries.size(); ++position) {
        if (!entries[position] || *entries[position]) continue;
        if (auto recorded = index_.store_failure(photos[position].first, entries[position]->error().message); !recorded) {
            return fail(recorded.error());
        }
    }
    return entries;
}

}  // namespace tamrel
