// The end of a run while a write or restore job is under way. An ordinary end (the window closed,
// the display lost, SIGTERM, SIGINT, SIGHUP: the session ending) lets the photo in hand finish,
// stops each job before its next photo and waits for the jobs to clean up after themselves, so
// that nothing is left beside a photo or in the temporary folder.
#pragma once

#include <chrono>

namespace tamrel::writing {

// Whether the run is ending: a job then begins no further photo.
bool run_is_ending();

// Marks the run as ending; callable from any thread, more than once.
void begin_run_end();

// Marks the run as ending and waits until every running job has ended, at most `bound`; answers
// whether they all did.
bool end_run(std::chrono::milliseconds bound);

// How long an end waits: the photo in hand may take a read, two writes and the read-back, each
// within ExifTool's deadline.
inline constexpr std::chrono::milliseconds kRunEndBound{4 * 60'000 + 15'000};

// A job being run, from before its first photo until after it cleaned up; the end of the run
// waits for it.
class RunningJob {
public:
    RunningJob();
    ~RunningJob();
    RunningJob(const RunningJob&) = delete;
    RunningJob& operator=(const RunningJob&) = delete;
};

}  // namespace tamrel::writing
