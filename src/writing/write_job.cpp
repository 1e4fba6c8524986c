#include "writing/write_job.hpp"

#include <algorithm>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "catalogue/read_again.hpp"
#include "exiftool/exiftool.hpp"
#include "platform/fatal.hpp"
#include "exiftool/metadata.hpp"
#include "writing/restoring.hpp"
#include "writing/run_end.hpp"
#include "writing/stopped_exiftool.hpp"
#include "writing/write_arguments.hpp"
#include "writing/write_outcome.hpp"

namespace tamrel {

namespace fs = std::filesystem;

// ---- JSON forms --------------------------------------------------------------------------------

Json WriteProgress::to_json() const {
    Json value = Json::object();
    value["jobId"] = job_id;
    value["done"] = done;
    value["total"] = total;
    value["current"] = current;
    return value;
}

Json WriteFailure::to_json() const {
    Json value = Json::object();
    value["photoId"] = photo_id;
    value["path"] = path;
    value["lead"] = lead_text(lead);
    value["detail"] = detail;
    return value;
}

Json WriteWarning::to_json() const {
    Json value = Json::object();
    value["photoId"] = photo_id;
    value["path"] = path;
    value["message"] = message;
    return value;
}

Json WriteReport::to_json() const {
    Json value = Json::object();
    value["jobId"] = job_id;
    value["cancelled"] = cancelled;
    value["stoppedBy"] = stopped_by ? Json(*stopped_by) : Json(nullptr);
    value["written"] = json_array_of(written);
    value["unchanged"] = json_array_of(unchanged);
    value["failures"] = json_array_of(failures);
    value["warnings"] = json_array_of(warnings);
    value["cleanupProblem"] = cleanup_problem ? Json(*cleanup_problem) : Json(nullptr);
    return value;
}

std::string_view write_event_name(const WriteEvent& event) {
    return std::holds_alternative<WriteProgress>(event) ? "write:progress" : "write:done";
}

Json write_event_payload(const WriteEvent& event) {
    return std::visit([](const auto& payload) { return payload.to_json(); }, event);
}

// ---- The catalogue of the application ----------------------------------------------------------

namespace {

class LibraryWriteCatalogue : public WriteCatalogue {
public:
    LibraryWriteCatalogue(std::shared_ptr<Libraries> libraries, std::shared_ptr<SharedExifTool> exiftool)
        : libraries_(std::move(libraries)), exiftool_(std::move(exiftool)) {}

    Result<std::optional<PhotoReading>> read_and_store(PhotoId photo, const fs::path& absolute_path,
                                                       const CheckedPhotoFile& file) override {
        const PhotoAt photos[] = {{photo, absolute_path}};
        // Read where the photo was written, not wherever its path may lead by now.
        const BatchRead read_held = [&](std::span<const fs::path>) {
            return exiftool_->run([&](ExifTool& process) -> Result<std::vector<Result<Answered>>> {
                std::vector<Result<Answered>> answers;
                answers.push_back(writing::read_checked(process, file));
                if (!answers.front() && process.is_stopped()) return fail(answers.front().error());
                return answers;
            });
        };
        const FactsRead facts_held = [&](const fs::path&) { return FileFacts::read(file.access_path()); };
        // The photo's own entry is already stored as its reading or its scan error.
        auto stored = libraries_->read_and_store(read_held, photos, facts_held);
        if (!stored) return fail(std::move(stored.error()));
        if (stored->size() != 1 || !stored->front()) return std::optional<PhotoReading>();
        return std::optional<PhotoReading>(std::move(*stored->front()));
    }
    Result<void> store_write_error(PhotoId photo, const std::optional<std::string>& error) override {
        return libraries_->index().store_write_error(photo, error);
    }
    std::optional<writing::KnownReading> known_reading(PhotoId photo) override {
        // Any trouble here only costs the photo a fresh read.
        auto open = libraries_->open_photo(photo);
        if (!open || !open->stored.exiftool_json || !open->stored.facts) return std::nullopt;
        auto reading = metadata::reading_from_json(open->absolute_path, *open->stored.exiftool_json);
        if (!reading) return std::nullopt;
        return writing::KnownReading{*open->stored.facts, std::move(*reading)};
    }
    std::optional<ThumbnailVersion> made_thumbnail(PhotoId photo) override {
        auto stored = libraries_->index().photo(photo);
        if (!stored || !*stored) return std::nullopt;
        const auto* made = std::get_if<ThumbnailMade>(&(*stored)->listed.thumbnail);
        return made ? std::optional(made->version) : std::nullopt;
    }
    Result<void> keep_thumbnail(PhotoId photo, ThumbnailVersion version) override {
        return libraries_->index().keep_thumbnail(photo, version);
    }
    void finish_write(const WriteJob& job) override { libraries_->finish_write(job); }
    Result<void> read_again_later(PhotoId photo, bool written) override {
        const ReadAgain noted[] = {{photo, written}};
        if (auto kept = note_read_again(libraries_->index_path(), noted); !kept) return kept;
        catch_up_read_again(libraries_);
        return {};
    }

private:
    std::shared_ptr<Libraries> libraries_;
    std::shared_ptr<SharedExifTool> exiftool_;
};

}  // namespace

namespace {

struct CatchUp {
    std::mutex lock;
    bool running = false;
    // The library states asked about since the thread last looked (the application has one).
    std::vector<std::shared_ptr<Libraries>> asked;
    // Photos put back under their names, by library folder and path below it: noted by the
    // thread, which may look at the index (the put-back may be told under the ExifTool lock).
    struct PutBack {
        std::shared_ptr<Libraries> libraries;
        fs::path root;
        std::string relative;
    };
    std::vector<PutBack> put_back;
};

CatchUp& catch_up() {
    static CatchUp* const shared = new CatchUp();  // used by the thread until it ends
    return *shared;
}

void note_put_back(Libraries& libraries, const fs::path& root, const std::string& relative) {
    auto found = libraries.index().photo_at(root.native(), relative);
    if (!found || !*found) return;  // not a photo this index knows
    const ReadAgain noted[] = {{**found, false, true}};
    if (auto kept = note_read_again(libraries.index_path(), noted); !kept) {
        std::fprintf(stderr, "tamrel: %s\n", kept.error().message.c_str());
        std::fflush(stderr);
    }
}

// Starts the thread unless it runs; with `shared.lock` held.
void start_catching_up(CatchUp& shared) {
    if (shared.running) return;
    shared.running = true;
    const auto work = [&shared] {
        // The end of the run waits for it, and it stops waiting for the index as the run ends:
        // what it did not handle stays noted for the next start.
        const writing::RunningJob running;
        const Index::PatientWrites patient([] { return !writing::run_is_ending(); });
        for (;;) {
            std::vector<std::shared_ptr<Libraries>> asked;
            std::vector<CatchUp::PutBack> put_back;
            {
                std::lock_guard held(shared.lock);
                if ((shared.asked.empty() && shared.put_back.empty()) || writing::run_is_ending()) {
                    shared.running = false;
                    return;
                }
                asked.swap(shared.asked);
                put_back.swap(shared.put_back);
            }
            for (const auto& photo : put_back) {
                note_put_back(*photo.libraries, photo.root, photo.relative);
                if (std::find(asked.begin(), asked.end(), photo.libraries) == asked.end()) asked.push_back(photo.libraries);
            }
            for (const auto& libraries : asked) {
                if (auto applied = apply_read_again(libraries->index()); !applied && !Index::is_busy(applied.error())) {
                    std::fprintf(stderr, "tamrel: %s\n", applied.error().message.c_str());
                    std::fflush(stderr);
                }
            }
        }
    };
    try {
        std::thread(work).detach();
    } catch (const std::system_error&) {
        shared.running = false;  // left noted for a later try, at the latest the next start
    }
}

}  // namespace

void catch_up_read_again(std::shared_ptr<Libraries> libraries) {
    if (!read_again_noted(libraries->index_path())) return;
    CatchUp& shared = catch_up();
    std::lock_guard held(shared.lock);
    if (std::find(shared.asked.begin(), shared.asked.end(), libraries) == shared.asked.end())
        shared.asked.push_back(std::move(libraries));
    start_catching_up(shared);
}

std::function<void(const fs::path& root, const std::string& relative)> put_back_noter(
    std::shared_ptr<Libraries> libraries) {
    return [libraries](const fs::path& root, const std::string& relative) {
        CatchUp& shared = catch_up();
        std::lock_guard held(shared.lock);
        shared.put_back.push_back({libraries, root, relative});
        start_catching_up(shared);
    };
}

std::shared_ptr<WriteCatalogue> library_write_catalogue(std::shared_ptr<Libraries> libraries,
                                                        std::shared_ptr<SharedExifTool> exiftool) {
    return std::make_shared<LibraryWriteCatalogue>(std::move(libraries), std::move(exiftool));
}

// ---- The loop ----------------------------------------------------------------------------------

namespace {

void record(WriteReport& report, const Target& target, const std::vector<std::string>& warnings) {
    for (const auto& line : warnings) report.warnings.push_back({target.photo_id, target.relative_path, line});
}

// A photo that was changed on disk but whose new state the index could not take: the report must
// still show it, or the user would believe the photo untouched.
WriteFailure changed_but_not_indexed(const Target& target, ErrorKind kind, const std::string& reason) {
    // The leads speak of the photo; of the index's faults only a full disk reads true there.
    const Lead lead = kind == ErrorKind::DiskFull ? Lead::DiskFull : Lead::ReadOrWriteFailed;
    return {target.photo_id, target.relative_path, lead,
            "The photo was changed, but the index could not be updated: " + reason};
}

// Whether the error is an index write that stopped waiting for another window because the job was
// cancelled or the run is ending.
bool stopped_waiting(const WriteJob& job, const AppError& error) {
    return Index::is_busy(error) && (job.cancelled() || writing::run_is_ending());
}

// Reads a changed photo again into the index and sets its write error (none for a written one);
// answers the reading read back. The photo is changed on disk whatever happens here, so a failure,
// a fatal one included, lists it before the job stops. A cancel (or the end of the run) while
// another window holds the index stops the wait at once: the photo is then noted to be read again
// once the index is free, and its outcome stands as it was (`deferred` is set).
Result<std::optional<PhotoReading>> index_changed(WriteCatalogue& catalogue, const WriteJob& job, const Target& target,
                                                  const CheckedPhotoFile& file,
                                                  const std::optional<ThumbnailVersion>& thumbnail, WriteReport& report,
                                                  bool& deferred,
                                                  const std::optional<std::string>& write_error = std::nullopt) {
    deferred = false;
    try {
        auto read = catalogue.read_and_store(target.photo_id, target.absolute_path, file);
        Result<void> stored = read ? Result<void>() : Result<void>(fail(read.error()));
        if (stored && thumbnail) stored = catalogue.keep_thumbnail(target.photo_id, *thumbnail);
        if (stored) stored = catalogue.store_write_error(target.photo_id, write_error);
        if (!stored) {
            if (stopped_waiting(job, stored.error()) && catalogue.read_again_later(target.photo_id, !write_error)) {
                deferred = true;
                return fail(std::move(stored.error()));
            }
            report.failures.push_back(changed_but_not_indexed(target, stored.error().kind, stored.error().message));
            return fail(std::move(stored.error()));
        }
        return read;
    } catch (...) {
        report.failures.push_back(
            changed_but_not_indexed(target, ErrorKind::Internal, describe_exception(std::current_exception())));
        throw;
    }
}

// One photo's action that also sees the photo's target.
using TargetAction = std::function<Result<WriteResult>(const Target&, const CheckedPhotoFile&)>;

// What a job's action does to a photo's picture: a write keeps it, a restore may bring back
// another one (the backup's).
enum class Picture { Kept, MayChange };

// The warnings of a written photo's read-back, beside ExifTool's own.
using ReadBackCheck = std::function<std::vector<std::string>(const Target&, const PhotoReading& back)>;

// Work for the next photo that runs on a thread of its own while a photo is written and read back:
// `start` is given the next target and its checked file (none when it could not be checked), and
// `finish` waits for that work before the loop goes on. After the last photo, and when the loop
// ends early, `start` is given neither: whatever was prepared is then dropped.
struct Lookahead {
    std::function<void(const Target* next, const CheckedPhotoFile* next_file)> start;
    std::function<void()> finish;
};

Result<void> run_each(WriteCatalogue& catalogue, const WriteJob& job, std::span<const Target> targets,
                      const WriteSettings& settings, const WriteSink& sink, const TargetAction& action,
                      Picture picture, WriteReport& report, const ReadBackCheck& check = {},
                      const Lookahead* ahead = nullptr) {
    Throttle progress(settings.progress_interval, settings.clock);
    // Opened at the first photo and kept for the whole job (a job's photos share one library).
    std::optional<Result<LibraryFolder>> library;
    fs::path library_root;
    const auto resolve = [&](const Target& target) {
        if (!library || library_root != target.root) {
            library.emplace(LibraryFolder::open(target.root));
            library_root = target.root;
        }
        return std::make_unique<Result<CheckedPhotoFile>>(
            *library ? CheckedPhotoFile::resolve(**library, target.relative_path)
                     : Result<CheckedPhotoFile>(fail(library->error())));
    };
    // The photo's checked file, held in place while what is prepared for it or kept of it refers
    // to it: the next photo's is checked when the photo before begins, and the photo before's kept
    // until the work that removes its record is done.
    std::unique_ptr<Result<CheckedPhotoFile>> next_checked;
    std::unique_ptr<Result<CheckedPhotoFile>> previous;
    std::unique_ptr<Result<CheckedPhotoFile>> current;
    struct Settle {
        const Lookahead* ahead;
        ~Settle() {
            if (!ahead) return;
            ahead->start(nullptr, nullptr);
            ahead->finish();
        }
    } settle{ahead};
    for (std::size_t i = 0; i < targets.size(); ++i) {
        const Target& target = targets[i];
        // An ordinary end of the run stops the job here too, with the photo before it done.
        if (job.cancelled() || writing::run_is_ending()) {
            report.cancelled = true;
            return {};
        }
        if (progress.due()) sink(WriteEvent(WriteProgress{job.job_id, i, targets.size(), target.relative_path}));

        previous = std::move(current);
        current = next_checked ? std::move(next_checked) : resolve(target);
        Result<CheckedPhotoFile>& checked = *current;
        if (ahead) {
            const Target* next = i + 1 < targets.size() ? &targets[i + 1] : nullptr;
            // A photo's lock is taken once at a time: the same photo again is not prepared while
            // this one may still hold it.
            if (next && next->root == target.root && next->relative_path == target.relative_path) next = nullptr;
            if (next) next_checked = resolve(*next);
            ahead->start(next, next && *next_checked ? &**next_checked : nullptr);
        }
        // Waited for when this photo is done, whichever way.
        struct Finish {
            const Lookahead* ahead;
            ~Finish() {
                if (ahead) ahead->finish();
            }
        } finish{ahead};
        const auto thumbnail =
            picture == Picture::Kept && checked ? catalogue.made_thumbnail(target.photo_id) : std::nullopt;
        // A photo whose stopped ExifTool is not gone yet is not touched (its lock is held until then).
        const auto waiting = writing::awaiting_stopped_exiftool(target.root, target.relative_path);
        // Waiting for another window's hold on the photo may take minutes: a cancel ends the wait
        // at once, as the run's end does.
        const writing::PhotoWaitsEndOnCancel photo_waits([&job] { return job.cancelled(); });
        Result<WriteResult> outcome = waiting   ? Result<WriteResult>(WriteResult::failed(Lead::CouldNotWrite, *waiting))
                                      : checked ? action(target, *checked)
                                                : fail(std::move(checked.error()));
        if (photo_waits.not_begun()) {
            // Not touched: told as one of the photos the job did not reach, not as a failure.
            report.cancelled = true;
            return {};
        }
        // Whatever went wrong with this photo is its failure; only the index stops the job.
        WriteResult result = outcome ? std::move(*outcome) : writing::photo_failure(outcome.error());

        bool deferred = false;
        if (auto* written = std::get_if<WriteResult::Written>(&result.outcome)) {
            auto indexed = index_changed(catalogue, job, target, *checked, thumbnail, report, deferred);
            std::vector<std::string> read_back;
            if (indexed && *indexed && check) read_back = check(target, **indexed);
            record(report, target, writing::without_repeated_cuts(written->warnings, read_back));
            record(report, target, read_back);
            // Written as asked, whether or not the index has taken it yet.
            if (indexed || deferred) report.written.push_back(target.photo_id);
            if (!indexed) return fail(std::move(indexed.error()));
        } else if (auto* unchanged = std::get_if<WriteResult::Unchanged>(&result.outcome)) {
            // Listed before the index is asked: the file is as it was whatever the index does.
            report.unchanged.push_back(target.photo_id);
            record(report, target, unchanged->warnings);
            if (auto stored = catalogue.store_write_error(target.photo_id, std::nullopt); !stored) return stored;
        } else {
            auto& failed = std::get<WriteResult::Failed>(result.outcome);
            const std::string message = std::string(lead_text(failed.lead)) + " " + failed.detail;
            // Reported before the index is asked, so that a failing index still leaves it listed.
            report.failures.push_back({target.photo_id, target.relative_path, failed.lead, failed.detail});
            if (failed.photo_changed) {
                // The index must not keep describing the photo as it was before.
                if (auto indexed = index_changed(catalogue, job, target, *checked, thumbnail, report, deferred, message);
                    !indexed)
                    return fail(std::move(indexed.error()));
                continue;
            }
            if (auto stored = catalogue.store_write_error(target.photo_id, message); !stored) return stored;
        }
    }
    return {};
}

}  // namespace

Result<void> run_targets(WriteCatalogue& catalogue, const WriteJob& job, std::span<const Target> targets,
                         const WriteSettings& settings, const WriteSink& sink, const PhotoAction& action,
                         WriteReport& report) {
    const TargetAction each = [&action](const Target&, const CheckedPhotoFile& photo) { return action(photo); };
    return run_each(catalogue, job, targets, settings, sink, each, Picture::MayChange, report);
}

namespace {

// Runs the job's body; a fatal error in it ends the job like a stopping error, so that the job
// is still released and the page still gets its report.
template <typename Body>
void run_job(WriteCatalogue& catalogue, const WriteJob& job, const WriteSink& sink, Body&& body) {
    const writing::RunningJob running;
    // Another window's scan or write may hold the index for longer than a command would wait: the
    // job's index writes (the read-back of a changed photo among them) wait for it until the job
    // is cancelled or the run ends, so that no photo is left changed but not indexed, and no job
    // stopped half-way, because another window is busy.
    const Index::PatientWrites patient([&job] { return !job.cancelled() && !writing::run_is_ending(); });
    WriteReport report;
    report.job_id = job.job_id;
    try {
        body(report);
    } catch (...) {
        report.stopped_by = describe_exception(std::current_exception());
        report_fatal(*report.stopped_by);
    }
    try {
        catalogue.finish_write(job);
    } catch (...) {
        report_fatal(describe_exception(std::current_exception()));
    }
    sink(WriteEvent(std::move(report)));
}

// Ends the report with the error that stopped the job: an index write that stopped waiting for
// another window because the job was cancelled or the run is ending is that cancel or end.
void stop_job(WriteReport& report, const WriteJob& job, AppError error) {
    if (stopped_waiting(job, error)) {
        report.cancelled = true;
    } else {
        report.stopped_by = std::move(error.message);
    }
}

// One photo's write that also sees the photo's target.
using TargetWriteAction =
    std::function<Result<WriteResult>(const Target&, const CheckedPhotoFile&, std::span<const PathChange>)>;

// `shown_before`, when given, holds what Tamrel showed of the photo in hand before its write, when
// that still described the file.
void run_write_each(WriteCatalogue& catalogue, const WriteJob& job, std::span<const Target> targets,
                    std::span<const Change> changes, const WriteSettings& settings, const WriteSink& sink,
                    const TargetWriteAction& action, const std::optional<PhotoReading>* shown_before = nullptr,
                    const Lookahead* ahead = nullptr) {
    // A write is verified: every edited field must read back as asked, every untouched IPTC value
    // as it was shown.
    const ReadBackCheck check = [&](const Target&, const PhotoReading& back) {
        const PhotoReading* before = shown_before && *shown_before ? &**shown_before : nullptr;
        auto warnings = writing::read_back_warnings(changes, back, before);
        if (before) {
            auto untouched = writing::untouched_iptc_warnings(changes, *before, back);
            warnings.insert(warnings.end(), untouched.begin(), untouched.end());
        }
        return warnings;
    };
    run_job(catalogue, job, sink, [&](WriteReport& report) {
        if (writing::run_is_ending()) {
            report.cancelled = true;  // no value folder to make for no photo
            return;
        }
        auto run = writing::with_value_files(changes, [&](std::span<const PathChange> with_paths) {
            const TargetAction write = [&](const Target& target, const CheckedPhotoFile& photo) {
                return action(target, photo, with_paths);
            };
            return run_each(catalogue, job, targets, settings, sink, write, Picture::Kept, report, check, ahead);
        });
        if (!run) {
            report.stopped_by = std::move(run.error().message);
            return;
        }
        if (!run->result) stop_job(report, job, std::move(run->result.error()));
        report.cleanup_problem = std::move(run->cleanup_problem);
    });
}

}  // namespace

void run_write_with(WriteCatalogue& catalogue, const WriteJob& job, std::span<const Target> targets,
                    std::span<const Change> changes, const WriteSettings& settings, const WriteSink& sink,
                    const WriteAction& action) {
    run_write_each(catalogue, job, targets, changes, settings, sink,
                   [&action](const Target&, const CheckedPhotoFile& photo, std::span<const PathChange> with_paths) {
                       return action(photo, with_paths);
                   });
}

namespace {

// The records of a write's photos kept off its way: flushing a record to disk, and removing it,
// each wait for the disk. So while a photo is written and read back (ExifTool's work), the record
// of the photo before is removed and the next photo's lock taken and its record written and
// flushed, on a thread of their own; the next write then finds its record on disk already.
class RecordsAhead {
public:
    explicit RecordsAhead(const SharedExifTool& exiftool) : exiftool_(exiftool) {}
    ~RecordsAhead() { finish(); }

    // The photo's lock (with its record, when written ahead), taken now unless taken ahead.
    Result<writing::PhotoInFlight> take(const Target& target, const CheckedPhotoFile& photo) {
        finished_.reset();
        if (ahead_ && ahead_for_ == &target) {
            writing::PhotoInFlight taken = std::move(*ahead_);
            drop_ahead();
            return taken;
        }
        drop_ahead();
        return writing::PhotoInFlight::take(photo);
    }
    // A photo's work is done: its record is removed by the next look ahead, or the next take.
    void done(writing::PhotoInFlight finished) { finished_.emplace(std::move(finished)); }

    // See `Lookahead`: `finish` comes between two starts. The thread touches only `retiring_` and
    // `prepared_` until then.
    void start(const Target* next, const CheckedPhotoFile* photo) {
        if (work_.valid()) work_.wait();
        if (finished_) {
            retiring_.emplace(std::move(*finished_));
            finished_.reset();
        }
        prepared_for_ = next;
        auto work = [this, photo] {
            retiring_.reset();
            if (prepared_for_ && photo) {
                // Naming the ExifTool that runs now: the write records anew if another one does it.
                if (auto taken = writing::record_write_ahead(*photo, exiftool_.running_group()))
                    prepared_.emplace(std::move(*taken));
            }
        };
        try {
            work_ = std::async(std::launch::async, work);
        } catch (const std::system_error&) {
            work();  // no thread to be had: done here, as before it was done ahead
        }
    }
    // Also drops a lock taken ahead that its photo did not use (it was not begun).
    void finish() {
        if (work_.valid()) work_.wait();
        work_ = {};
        drop_ahead();
        if (prepared_) {
            ahead_.emplace(std::move(*prepared_));
            ahead_for_ = prepared_for_;
            prepared_.reset();
        }
        prepared_for_ = nullptr;
    }

private:
    void drop_ahead() {
        ahead_.reset();
        ahead_for_ = nullptr;
    }
    const SharedExifTool& exiftool_;
    std::optional<writing::PhotoInFlight> finished_;
    std::optional<writing::PhotoInFlight> ahead_;
    const Target* ahead_for_ = nullptr;
    // Owned by the thread while it runs.
    std::future<void> work_;
    std::optional<writing::PhotoInFlight> retiring_;
    std::optional<writing::PhotoInFlight> prepared_;
    const Target* prepared_for_ = nullptr;
};

}  // namespace

void run_write(WriteCatalogue& catalogue, SharedExifTool& exiftool, const WriteJob& job,
               std::span<const Target> targets, std::span<const Change> changes, const WriteSettings& settings,
               const WriteSink& sink) {
    std::optional<PhotoReading> shown;
    RecordsAhead records(exiftool);
    const Lookahead ahead{[&](const Target* next, const CheckedPhotoFile* photo) { records.start(next, photo); },
                          [&] { records.finish(); }};
    run_write_each(
        catalogue, job, targets, changes, settings, sink,
        [&](const Target& target, const CheckedPhotoFile& photo, std::span<const PathChange> with_paths) {
            // Looked up outside the ExifTool lock; the write checks it against the file under the
            // lock.
            const auto known = catalogue.known_reading(target.photo_id);
            // A file another program changed since its reading was not shown as it is now.
            const bool current = known && FileFacts::read(photo.access_path()) == known->facts;
            shown = current ? std::optional<PhotoReading>(known->reading) : std::nullopt;
            // Taken outside the ExifTool lock: waiting for another window leaves this one's readers
            // free.
            auto in_flight = records.take(target, photo);
            if (!in_flight) return Result<WriteResult>(writing::photo_failure(in_flight.error()));
            auto result = writing::write_photo_file(exiftool, photo, with_paths, known ? &*known : nullptr, *in_flight);
            records.done(std::move(*in_flight));
            if (!result) return Result<WriteResult>(writing::photo_failure(result.error()));
            return Result<WriteResult>(writing::disk_full_if_no_room(std::move(*result), photo));
        },
        &shown, &ahead);
}

void run_restore(WriteCatalogue& catalogue, const WriteJob& job, std::span<const Target> targets,
                 const WriteSettings& settings, const WriteSink& sink) {
    run_job(catalogue, job, sink, [&](WriteReport& report) {
        const PhotoAction restore = [](const CheckedPhotoFile& photo) -> Result<WriteResult> {
            auto result = restoring::restore_photo_file(photo);
            if (!result) return result;
            return writing::disk_full_if_no_room(std::move(*result), photo);
        };
        auto run = run_targets(catalogue, job, targets, settings, sink, restore, report);
        if (!run) stop_job(report, job, std::move(run.error()));
    });
}

WriteSink app_write_sink(AppHandle& app) {
    return window_sink<WriteEvent>(app, write_event_name, write_event_payload);
}

// ---- The commands ------------------------------------------------------------------------------

Result<std::pair<LibraryId, std::vector<Target>>> targets_of(Libraries& libraries, std::span<const PhotoId> ids,
                                                             std::string_view word) {
    if (ids.empty()) return fail(AppError::invalid_input("The " + std::string(word) + " names no photo"));
    std::vector<Target> targets;
    targets.reserve(ids.size());
    LibraryId library = 0;
    std::unordered_set<PhotoId> seen;
    seen.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (!seen.insert(ids[i]).second)
            return fail(AppError::invalid_input("Photo " + std::to_string(ids[i]) + " is in the " + std::string(word) +
                                                " twice"));
        auto photo = libraries.open_photo(ids[i]);
        if (!photo) return fail(std::move(photo.error()));
        library = photo->stored.library_id;
        targets.push_back({photo->stored.listed.path, std::move(photo->absolute_path), std::move(photo->root), ids[i]});
    }
    return std::pair{library, std::move(targets)};
}

namespace {

using JobBody = std::function<void(const WriteJob&, const WriteSink&)>;

// Registers the job and starts its thread; a thread that cannot start releases the job again.
Result<JobId> start_job(AppHandle& app, Libraries& libraries, LibraryId library, JobBody body) {
    auto job = libraries.begin_write(library);
    if (!job) return fail(std::move(job.error()));
    auto started = start_job_thread("tamrel-write", "Could not start the write thread",
                                    [&app, job = *job, body = std::move(body)] { body(job, app_write_sink(app)); });
    if (!started) {
        libraries.finish_write(*job);
        return fail(std::move(started.error()));
    }
    return job->job_id;
}

void expect_state(const std::shared_ptr<Libraries>& libraries, const std::shared_ptr<SharedExifTool>& exiftool) {
    if (!libraries) fatal("state not managed for field `libraries` on command: Libraries");
    if (!exiftool) fatal("state not managed for field `exiftool` on command: SharedExifTool");
}

}  // namespace

Result<JobId> write_metadata(AppHandle& app, std::shared_ptr<Libraries> libraries,
                             std::shared_ptr<SharedExifTool> exiftool, std::span<const PhotoId> ids,
                             MetadataEdit edit) {
    expect_state(libraries, exiftool);
    auto targets = targets_of(*libraries, ids, "write");
    if (!targets) return fail(std::move(targets.error()));
    auto checked = std::move(edit).check();
    if (!checked) return fail(std::move(checked.error()));
    auto catalogue = library_write_catalogue(libraries, exiftool);
    return start_job(app, *libraries, targets->first,
                     [catalogue, exiftool, photos = std::move(targets->second),
                      changes = std::move(checked->changes)](const WriteJob& job, const WriteSink& sink) {
                         run_write(*catalogue, *exiftool, job, photos, changes, WriteSettings{}, sink);
                     });
}

Result<JobId> restore_original(AppHandle& app, std::shared_ptr<Libraries> libraries,
                               std::shared_ptr<SharedExifTool> exiftool, std::span<const PhotoId> ids) {
    expect_state(libraries, exiftool);
    auto targets = targets_of(*libraries, ids, "restore");
    if (!targets) return fail(std::move(targets.error()));
    auto catalogue = library_write_catalogue(libraries, exiftool);
    return start_job(app, *libraries, targets->first,
                     [catalogue, photos = std::move(targets->second)](const WriteJob& job, const WriteSink& sink) {
                         run_restore(*catalogue, job, photos, WriteSettings{}, sink);
                     });
}

}  // namespace tamrel
