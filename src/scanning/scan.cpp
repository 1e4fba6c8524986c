#include "scanning/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>

#include "platform/allocator.hpp"
#include "platform/channel.hpp"
#include "platform/cpu_cores.hpp"
#include "platform/fatal.hpp"
#include "platform/text.hpp"
#include "scanning/memory_budget.hpp"

namespace tamrel {

std::string_view scan_stage_name(ScanStage stage) {
    switch (stage) {
        case ScanStage::FindingPhotos: return "findingPhotos";
        case ScanStage::ReadingMetadata: return "readingMetadata";
        case ScanStage::MakingThumbnails: return "makingThumbnails";
    }
    return "findingPhotos";
}

Json ScanProgress::to_json() const {
    Json value = Json::object();
    value["jobId"] = job_id;
    value["stage"] = scan_stage_name(stage);
    value["found"] = found;
    value["toRead"] = to_read;
    value["metadataRead"] = metadata_read;
    value["failed"] = failed;
    value["thumbnailsToMake"] = thumbnails_to_make;
    value["thumbnailsDone"] = thumbnails_done;
    value["thumbnailsFailed"] = thumbnails_failed;
    return value;
}

Json ScanFailure::to_json() const {
    Json value = Json::object();
    value["photoId"] = photo_id;
    value["path"] = path;
    value["detail"] = detail;
    return value;
}

Json UnreadableFolder::to_json() const {
    Json value = Json::object();
    value["path"] = path;
    value["detail"] = detail;
    return value;
}

Json ScanReport::to_json() const {
    Json value = Json::object();
    value["jobId"] = counts.job_id;
    value["found"] = counts.found;
    value["toRead"] = counts.to_read;
    value["retried"] = counts.retried;
    value["metadataRead"] = counts.metadata_read;
    value["failed"] = counts.failed;
    value["thumbnailsToMake"] = counts.thumbnails_to_make;
    value["thumbnailsDone"] = counts.thumbnails_done;
    value["thumbnailsFailed"] = counts.thumbnails_failed;
    value["cancelled"] = cancelled;
    value["stoppedBy"] = stopped_by ? Json(*stopped_by) : Json(nullptr);
    value["failures"] = json_array_of(failures);
    value["thumbnailFailures"] = json_array_of(thumbnail_failures);
    value["unreadableFolders"] = json_array_of(unreadable_folders);
    return value;
}

std::string_view scan_event_name(const ScanEvent& event) {
    return std::holds_alternative<ScanProgress>(event) ? "scan:progress" : "scan:done";
}

Json scan_event_payload(const ScanEvent& event) {
    return std::visit([](const auto& payload) { return payload.to_json(); }, event);
}

ProgressReporter::ProgressReporter(JobId job_id, ScanSink sink, std::chrono::nanoseconds interval,
                                   MonotonicClock clock)
    : sink_(std::move(sink)), throttle_(interval, clock, clock()) {
    record.job_id = job_id;
}

void ProgressReporter::maybe_emit() {
    if (throttle_.due()) sink_(ScanEvent(record));
}

void ProgressReporter::emit_now() {
    throttle_.restart();
    sink_(ScanEvent(record));
}

namespace {
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

bool has_extension(std::string_view name, std::span<const std::string_view> extensions) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    const auto extension = name.substr(dot + 1);
    if (extension.empty()) return false;
    for (const auto candidate : extensions) {
        if (candidate.size() != extension.size()) continue;
        bool equal = true;
        for (std::size_t i = 0; i < extension.size() && equal; ++i)
            equal = ascii_lower(extension[i]) == ascii_lower(candidate[i]);
        if (equal) return true;
    }
    return false;
}

}  // namespace tamrel

// ---- The walk ----------------------------------------------------------------------------------

namespace tamrel {
namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

enum class EntryType { Folder, File, Link, Other };

EntryType entry_type_of_mode(mode_t mode) {
    if (S_ISDIR(mode)) return EntryType::Folder;
    if (S_ISREG(mode)) return EntryType::File;
    if (S_ISLNK(mode)) return EntryType::Link;
    return EntryType::Other;
}

std::string child_path(const std::string& folder, std::string_view name) {
    if (folder.empty()) return std::string(name);
    std::string child = folder;
    child += '/';
    child += name;
    return child;
}

}  // namespace

Walk walk(const std::filesystem::path& root, ProgressReporter& progress,
          std::span<const std::filesystem::path> own_folders) {
    // The own folders as the system knows them; one that is not there now holds nothing to skip.
    std::vector<FileIdentity> skipped;
    for (const auto& folder : own_folders) {
        struct stat status {};
        if (::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) skipped.push_back({status.st_dev, status.st_ino});
    }
    // Whether the folder entry `name` of the open folder is one of them.
    const auto is_own = [&](int folder_fd, const char* name) {
        if (skipped.empty()) return false;
        struct stat status {};
        if (::fstatat(folder_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return false;
        return std::find(skipped.begin(), skipped.end(), FileIdentity{status.st_dev, status.st_ino}) != skipped.end();
    };
    Walk result;
    std::vector<std::string> stack{""};
    while (!stack.empty()) {
        std::string rel = std::move(stack.back());
        stack.pop_back();
        const std::filesystem::path folder = under_root(root.native(), rel);
        result.merge.folders.push_back(rel);

        DirHandle dir(::opendir(folder.c_str()));
        if (!dir) {
            auto message = AppError::from_io("Could not read the folder", folder, errno).message;
            if (rel.empty()) result.root_unreadable = message;
            result.unreadable.push_back({rel, std::move(message)});
            result.merge.unreadable.push_back(rel);
            continue;
        }
        std::vector<std::pair<std::string, EntryType>> kept;
        while (true) {
            errno = 0;
            const dirent* entry = ::readdir(dir.get());
            if (!entry) {
                if (errno != 0) {
                    // The rest of the listing is unknown; readdir does not resume after an error.
                    result.unreadable.push_back({rel, AppError::from_io("Could not read the folder", folder, errno).message});
                    result.merge.unreadable.push_back(rel);
                }
                break;
            }
            const std::string_view name(entry->d_name);
            if (name == "." || name == "..") continue;
            EntryType type = EntryType::Other;
            switch (entry->d_type) {
                case DT_DIR: type = EntryType::Folder; break;
                case DT_REG: type = EntryType::File; break;
                case DT_LNK: type = EntryType::Link; break;
                case DT_UNKNOWN: {
                    // Some file systems do not fill in the type; ask for the entry itself.
                    struct stat status {};
                    if (::fstatat(::dirfd(dir.get()), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
                        const int error = errno;
                        result.unreadable.push_back(
                            {rel, AppError::from_io("Could not read the type of", folder / std::string(name), error).message});
                        result.merge.unreadable.push_back(child_path(rel, name));
                        continue;
                    }
                    type = entry_type_of_mode(status.st_mode);
                    break;
                }
                default: type = EntryType::Other; break;
            }
            if (!is_valid_utf8(name)) {
                result.unreadable.push_back(
                    {rel, "A name in the folder \"" + lossy_path(folder) + "\" is not UTF-8: " + quoted(name)});
                continue;
            }
            kept.emplace_back(std::string(name), type);
        }
        // The folder stays open: its photo files are examined through it below.

        // Byte order, so "B" comes before "a" and "10" before "9".
        std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

        std::vector<std::string> children;
        for (auto& [name, type] : kept) {
            if (name.starts_with('.')) continue;
            if (type == EntryType::Folder) {
                // Tamrel's data folder inside the library: its thumbnails would come back as photos
                // of the library, more with every scan, and a write to them would change its files.
                if (!has_extension(name, kPackageExtensions) && !is_own(::dirfd(dir.get()), name.c_str())) {
                    children.push_back(child_path(rel, name));
                }
            } else if (type == EntryType::File) {
                if (!has_extension(name, kPhotoExtensions)) continue;
                auto facts = FileFacts::read_at(::dirfd(dir.get()), name.c_str());
                if (!facts) {
                    result.unreadable.push_back(
                        {rel, facts.error().describe("Could not read the size and date of", folder / name).message});
                    result.merge.unreadable.push_back(child_path(rel, name));
                    continue;
                }
                result.merge.photos.push_back(FoundPhoto{child_path(rel, name), *facts});
                progress.record.found = result.merge.photos.size();
                progress.maybe_emit();
            }
            // Links (whatever they point to), pipes, sockets and devices are passed over.
        }
        dir.reset();
        for (auto child = children.rbegin(); child != children.rend(); ++child) stack.push_back(std::move(*child));
    }
    return result;
}

}  // namespace tamrel

// ---- The thumbnail stage -----------------------------------------------------------------------

namespace tamrel {
namespace {

struct ThumbnailOutcome {
    std::size_t item = 0;
    Result<std::string> jpeg;
};

// Stores one worker's result; only ever on the scan thread.
Result<void> store_thumbnail(ScanCatalogue& catalogue, const ScanJob& job, const ThumbnailToMake& item,
                             Result<std::string>& outcome, ProgressReporter& progress,
                             std::vector<ScanFailure>& thumbnail_failures) {
    if (outcome) {
        const auto previous = item.previous_version;
        expect_that(!previous || *previous != std::numeric_limits<ThumbnailVersion>::max(),
                    "a photo gets fewer than 4 billion thumbnails");
        const ThumbnailVersion version = previous ? *previous + 1 : 1;
        if (auto stored = catalogue.store_thumbnail_file(job.library_id, item.id, version, *outcome); !stored)
            return stored;
        if (auto updated = catalogue.update_thumbnail(item.id, version, std::nullopt); !updated) return updated;
    } else {
        const std::string& message = outcome.error().message;
        if (auto updated = catalogue.update_thumbnail(item.id, std::nullopt, message); !updated) return updated;
        thumbnail_failures.push_back({item.id, item.path, message});
        ++progress.record.thumbnails_failed;
    }
    // The replaced file: no row points to it any more.
    if (item.previous_version) {
        if (auto removed = catalogue.remove_thumbnail_file(job.library_id, item.id, *item.previous_version); !removed)
            return removed;
    }
    ++progress.record.thumbnails_done;
    progress.maybe_emit();
    return {};
}

}  // namespace

// How far below the process's other threads the thumbnail workers run (on Linux's scale of 40
// steps, where each step is some 25% less of a busy processor's time).
constexpr int kThumbnailWorkerNiceness = 10;

Result<Finished> make_thumbnails(std::span<const ThumbnailToMake> items, const ScanSettings& settings,
                                 const ScanJob& job, ScanCatalogue& catalogue, ProgressReporter& progress,
                                 std::vector<ScanFailure>& thumbnail_failures) {
    // Whole-picture decodes get the room the process has left now, with the window, the index and
    // whatever the page asked for already in it.
    size_decode_budget_to_process();
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    auto [sender, receiver] = make_channel<ThumbnailOutcome>();

    const std::size_t wanted = std::min(items.size(), settings.worker_count);
    std::vector<std::thread> workers;
    std::vector<std::exception_ptr> worker_errors(wanted);
    workers.reserve(wanted);
    std::optional<AppError> start_failure;
    for (std::size_t w = 0; w < wanted; ++w) {
        try {
            workers.emplace_back([&, w, mine = Sender<ThumbnailOutcome>(sender)]() mutable {
                // The workers (and the decoders' threads they start) keep every core busy; below
                // the window's threads, the page's commands and the web view's, a person's click
                // or the page's call is answered at once instead of after their time slices. Idle
                // cores still go to them, so the stage is no slower for it.
                lower_this_threads_priority(kThumbnailWorkerNiceness);
                try {
                    while (!job.cancelled() && !stop.load(std::memory_order_relaxed)) {
                        const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
                        if (i >= items.size()) break;
                        auto jpeg = settings.make_thumbnail(under_root(job.root.native(), items[i].path));
                        if (!mine.send(ThumbnailOutcome{i, std::move(jpeg)})) break;
                    }
                } catch (...) {
                    // Ends this worker; the scan thread raises it once every worker has ended.
                    worker_errors[w] = std::current_exception();
                    stop.store(true, std::memory_order_relaxed);
                }
                mine.reset();
            });
        } catch (const std::system_error& error) {
            // Out of threads: the workers already running do the work; none at all is an error.
            if (workers.empty())
                start_failure = AppError::internal("Could not start a thumbnail worker", io_error_text(error.code().value()));
            break;
        }
    }
    sender.reset();

    Result<Finished> result = Finished{};
    std::exception_ptr scan_thread_error;
    if (start_failure) {
        result = fail(*start_failure);
        receiver.reset();
    } else {
        try {
            while (auto message = receiver.receive()) {
                auto stored = store_thumbnail(catalogue, job, items[message->item], message->jpeg, progress,
                                              thumbnail_failures);
                if (!stored) {
                    stop.store(true, std::memory_order_relaxed);
                    result = fail(std::move(stored.error()));
                    break;
                }
            }
        } catch (...) {
            stop.store(true, std::memory_order_relaxed);
            scan_thread_error = std::current_exception();
        }
        receiver.reset();
        if (result) result = Finished{job.cancelled()};
    }
    for (auto& worker : workers) worker.join();
    // Decoding leaves freed blocks in the workers' malloc arenas; hand them back now rather than
    // keep them for the rest of the session.
    give_back_freed_memory();
    if (scan_thread_error) std::rethrow_exception(scan_thread_error);
    for (auto& error : worker_errors)
        if (error) std::rethrow_exception(error);
    return result;
}

// ---- The scan ----------------------------------------------------------------------------------

namespace {

// How a scan's stages ended short of the end.
struct Ending {
    bool cancelled = false;
    std::optional<std::string> stopped_by;
};

Ending run_stages(ScanCatalogue& catalogue, const ScanJob& job, const ScanSettings& settings,
                  ProgressReporter& progress, ScanReport& report) {
    expect_that(settings.batch_size > 0, "a scan batch holds at least one photo");
    expect_that(settings.worker_count > 0, "stage 3 has at least one worker");
    // Another window's scan or write may hold the index for longer than a command would wait:
    // this scan's index writes wait for it as long as the scan is not cancelled.
    const Index::PatientWrites patient([&job] { return !job.cancelled(); });
    // How a failure ends the scan: a write that stopped waiting because of a cancel is that cancel.
    const auto stopped = [&job](const AppError& error) -> Ending {
        if (job.cancelled() && Index::is_busy(error)) return {true, std::nullopt};
        return {false, error.message};
    };

    // Stage 1: the walk and the merge.
    Walk found = walk(job.root, progress, settings.own_folders);
    report.unreadable_folders = std::move(found.unreadable);
    if (found.root_unreadable) return {false, std::move(found.root_unreadable)};

    auto merged = catalogue.merge_walk(job.library_id, found.merge, unix_seconds_now());
    if (!merged) return stopped(merged.error());
    // Every removal is tried: the rows are gone, so a file left now is never looked at again.
    std::vector<std::string> removal_failures;
    for (const auto& deleted : merged->deleted) {
        if (!deleted.thumbnail_version) continue;
        auto removed = catalogue.remove_thumbnail_file(job.library_id, deleted.id, *deleted.thumbnail_version);
        if (!removed) removal_failures.push_back(std::move(removed.error().message));
    }
    if (!removal_failures.empty()) {
        std::string joined;
        for (const auto& message : removal_failures) joined += (joined.empty() ? "" : "; ") + message;
        return {false, std::move(joined)};
    }

    // Stage 2: metadata, batch by batch.
    progress.record.found = found.merge.photos.size();
    progress.record.to_read = merged->to_read.size();
    progress.record.retried = merged->retried;
    progress.record.stage = ScanStage::ReadingMetadata;
    progress.emit_now();
    const auto& to_read = merged->to_read;
    for (std::size_t start = 0; start < to_read.size(); start += settings.batch_size) {
        if (job.cancelled()) return {true, std::nullopt};
        const std::size_t end = std::min(to_read.size(), start + settings.batch_size);
        std::vector<std::pair<PhotoId, std::filesystem::path>> batch;
        batch.reserve(end - start);
        for (std::size_t i = start; i < end; ++i) batch.emplace_back(to_read[i].id, under_root(job.root.native(), to_read[i].path));
        auto outcomes = catalogue.read_and_store(batch, [&job] { return job.cancelled(); });
        if (!outcomes) return stopped(outcomes.error());
        expect_that(outcomes->size() == batch.size(), "every photo got an answer above");
        for (std::size_t i = start; i < end; ++i) {
            if (const auto& error = (*outcomes)[i - start]) {
                report.failures.push_back({to_read[i].id, to_read[i].path, error->message});
                ++progress.record.failed;
            }
        }
        progress.record.metadata_read += end - start;
        progress.maybe_emit();
    }

    // Stage 3: thumbnails.
    auto items = catalogue.thumbnails_to_make(job.library_id);
    if (!items) return stopped(items.error());
    progress.record.thumbnails_to_make = items->size();
    progress.record.stage = ScanStage::MakingThumbnails;
    progress.emit_now();
    auto finished = make_thumbnails(*items, settings, job, catalogue, progress, report.thumbnail_failures);
    if (!finished) return stopped(finished.error());
    if (finished->cancelled) return {true, std::nullopt};

    if (auto stored = catalogue.store_scan_finished(job.library_id, unix_seconds_now()); !stored)
        return stopped(stored.error());
    return {};
}

}  // namespace

void run_scan(ScanCatalogue& catalogue, const ScanJob& job, const ScanSettings& settings, const ScanSink& sink) {
    ProgressReporter progress(job.job_id, sink, settings.progress_interval, settings.clock);
    ScanReport report;
    Ending ending;
    try {
        ending = run_stages(catalogue, job, settings, progress, report);
    } catch (...) {
        // A broken invariant ends the scan, but not silently: the job is released and the page
        // gets its report, so it neither waits for ever nor finds the library busy.
        ending = {false, describe_exception(std::current_exception())};
        report_fatal(*ending.stopped_by);
    }
    try {
        catalogue.finish_scan(job);
    } catch (...) {
        report_fatal(describe_exception(std::current_exception()));
    }
    report.counts = progress.record;
    report.cancelled = ending.cancelled;
    report.stopped_by = std::move(ending.stopped_by);
    sink(ScanEvent(std::move(report)));
}

ScanSink app_scan_sink(AppHandle& app) { return window_sink<ScanEvent>(app, scan_event_name, scan_event_payload); }

Result<ScanSettings> default_scan_settings(ThumbnailMaker maker) {
    auto cores = available_cores();
    if (!cores) return fail(std::move(cores.error()));
    ScanSettings settings;
    settings.batch_size = 50;
    settings.worker_count = *cores;
    settings.make_thumbnail = std::move(maker);
    return settings;
}

Result<JobId> start_scan(AppHandle& app, Libraries& libraries, std::shared_ptr<ScanCatalogue> catalogue,
                         LibraryId library_id, Result<ScanSettings> settings) {
    if (!settings) return fail(std::move(settings.error()));
    // The data folder (with the index) and the thumbnails, wherever they lie.
    settings->own_folders.push_back(libraries.index_path().parent_path());
    settings->own_folders.push_back(libraries.thumbnails_root());
    auto job = libraries.begin_scan(library_id);
    if (!job) return fail(std::move(job.error()));
    auto started = start_job_thread("tamrel-scan", "Could not start the scan thread",
                                    [&app, catalogue, job = *job, settings = std::move(*settings)] {
                                        run_scan(*catalogue, job, settings, app_scan_sink(app));
                                    });
    if (!started) {
        libraries.finish_scan(*job);
        return fail(std::move(started.error()));
    }
    return job->job_id;
}

}  // namespace tamrel
