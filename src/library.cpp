/*
 * Holds the one open library and its job slots behind the runtime lock, which each method takes
 * for its whole body. Opening a library raises the flags of the jobs it replaces; a begin
 * registers a job under a fresh id; a cancel or finish acts only when the slot still holds a job
 * with the given id. Ids come from one counter shared by scans, writes and every library.
 */
#include "library.hpp"

#include <string>

namespace tamrel {
namespace {

// Starts lowered; the slot and the job's thread each hold a copy of this pointer, so both see one
// flag.
CancelFlag new_flag() { return std::make_shared<std::atomic<bool>>(false); }

void raise(const CancelFlag& flag) { flag->store(true, std::memory_order_seq_cst); }

AppError not_open(LibraryId library_id) {
    return AppError::invalid_input("Library " + std::to_string(library_id) + " is not the open library");
}

}  // namespace

void Libraries::make_open(std::filesystem::path root, LibraryId library_id) {
    auto runtime = lock();
    if (runtime->open) {
        // The old jobs' threads keep their flag copies after the slot is replaced, so they still
        // see this cancel; their later finish matches no slot and does nothing.
        if (runtime->open->scan) raise(runtime->open->scan->cancel);
        if (runtime->open->write) raise(runtime->open->write->cancel);
    }
    runtime->open = OpenLibrary{std::move(root), library_id, std::nullopt, std::nullopt};
}

Result<std::filesystem::path> Libraries::open_root(LibraryId library_id) {
    auto runtime = lock();
    if (!runtime->open || runtime->open->library_id != library_id) return fail(not_open(library_id));
    return runtime->open->root;
}

Result<ScanJob> Libraries::begin_scan(LibraryId library_id) {
    auto runtime = lock();
    // Taken before the checks: with last_job_id 4, a refused begin still makes it 5, and
    // cancel_scan(5) then passes its check but raises nothing.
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
    // Any id from 1 to last_job_id passes, even a finished job or one of the other kind; only a
    // slot match raises a flag.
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
    if (runtime->open && runtime->open->scan && runtime->open->scan->job_id == job.job_id) runtime->open->scan.reset();
}

void Libraries::finish_write(const WriteJob& job) {
    auto runtime = lock();
    if (runtime->open && runtime->open->write && runtime->open->write->job_id == job.job_id)
        runtime->open->write.reset();
}

}  // namespace tamrel
