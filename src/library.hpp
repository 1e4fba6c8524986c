// The shared library state: the index, the thumbnail store, and behind the library state lock the
// one open library with its running jobs and the job counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "error.hpp"
#include "fatal.hpp"

namespace tamrel {

using LibraryId = std::int64_t;
using PhotoId = std::int64_t;
using JobId = std::uint64_t;

// One flag shared by a job's slot and its thread; set by a cancel or by opening a library.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// A registered scan: the slot keeps one copy and the scan thread another, sharing the flag.
struct ScanJob {
    std::filesystem::path root;
    CancelFlag cancel;
    LibraryId library_id = 0;
    JobId job_id = 0;

    bool cancelled() const { return cancel->load(std::memory_order_seq_cst); }
};

// A registered write or restore: its flag and its id.
struct WriteJob {
    CancelFlag cancel;
    JobId job_id = 0;

    bool cancelled() const { return cancel->load(std::memory_order_seq_cst); }
};

struct OpenLibrary {
    std::filesystem::path root;  // exactly as given when opened; no canonical form
    LibraryId library_id = 0;
    std::optional<ScanJob> scan;
    std::optional<WriteJob> write;
};

// Exists only behind the library state lock.
struct Runtime {
    std::optional<OpenLibrary> open;
    JobId last_job_id = 0;
};

inline constexpr const char* kLibraryPoisonMessage = "an earlier panic while using the library poisoned its lock";

class Libraries {
public:
    Libraries(std::filesystem::path index_path, std::filesystem::path thumbnails_root)
        : index_path_(std::move(index_path)), thumbnails_root_(std::move(thumbnails_root)) {}

    const std::filesystem::path& index_path() const { return index_path_; }
    const std::filesystem::path& thumbnails_root() const { return thumbnails_root_; }

    Guarded<Runtime>::Lock lock() { return runtime_.lock(); }

    // Makes `root` the open library with empty job slots, cancelling the jobs of the library that
    // was open (the same one included). The caller has done the index work already.
    void make_open(std::filesystem::path root, LibraryId library_id);

    // The open library's root, or invalidInput "Library {} is not the open library".
    Result<std::filesystem::path> open_root(LibraryId library_id);

    // Registers a job. The id is taken first, so a refused begin still uses one up.
    Result<ScanJob> begin_scan(LibraryId library_id);
    Result<WriteJob> begin_write(LibraryId library_id);

    // Sets the flag of the running job with that id; ids never issued are refused.
    Result<void> cancel_scan(JobId job_id);
    Result<void> cancel_write(JobId job_id);

    // Empties the slot when it still holds this job (compared by id); never fails.
    void finish_scan(const ScanJob& job);
    void finish_write(const WriteJob& job);

private:
    std::filesystem::path index_path_;
    std::filesystem::path thumbnails_root_;
    Guarded<Runtime> runtime_{exclusive_lock, kLibraryPoisonMessage};
};

}  // namespace tamrel
