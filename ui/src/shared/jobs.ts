// What the job events reported, kept by job id for the life of the page. An event can arrive before
// the command that started its job has answered; its record is then already there for the view.

import type { JobMessage } from "./bridge";
import type { JobId, ScanProgress, ScanReport, WriteProgress, WriteReport } from "./types";

export interface JobRecord<P, R> {
  progress: P | null;
  report: R | null;
}

export type ScanJobRecord = JobRecord<ScanProgress, ScanReport>;
export type WriteJobRecord = JobRecord<WriteProgress, WriteReport>;
export type ScanJobs = ReadonlyMap<JobId, ScanJobRecord>;
export type WriteJobs = ReadonlyMap<JobId, WriteJobRecord>;

export const emptyRecord: JobRecord<never, never> = Object.freeze({ progress: null, report: null });

function updateJobs<P extends { jobId: JobId }, R extends { jobId: JobId }>(
  jobs: ReadonlyMap<JobId, JobRecord<P, R>>,
  message: JobMessage<P, R>,
): ReadonlyMap<JobId, JobRecord<P, R>> {
  const next = new Map(jobs);
  if (message.kind === "progress") {
    const jobId = message.progress.jobId;
    next.set(jobId, { ...(jobs.get(jobId) ?? emptyRecord), progress: message.progress });
  } else {
    const jobId = message.report.jobId;
    next.set(jobId, { ...(jobs.get(jobId) ?? emptyRecord), report: message.report });
  }
  return next;
}

export const updateScanJobs = (jobs: ScanJobs, message: JobMessage<ScanProgress, ScanReport>): ScanJobs =>
  updateJobs(jobs, message);

export const updateWriteJobs = (jobs: WriteJobs, message: JobMessage<WriteProgress, WriteReport>): WriteJobs =>
  updateJobs(jobs, message);

/**
 * Adds what the shell kept of a job (for a page loaded anew) to its record; what the events brought
 * this page since it listens is newer and stays.
 */
export function resumeJob<P, R>(
  jobs: ReadonlyMap<JobId, JobRecord<P, R>>,
  jobId: JobId,
  progress: P | null,
  report: R | null,
): ReadonlyMap<JobId, JobRecord<P, R>> {
  const record = jobs.get(jobId) ?? emptyRecord;
  const next = new Map(jobs);
  next.set(jobId, { progress: record.progress ?? progress, report: record.report ?? report });
  return next;
}

/** A report with nothing for the user to read: shown only as the panel's outcome banner. */
export function isCleanReport(report: WriteReport): boolean {
  return (
    !report.cancelled &&
    report.stoppedBy === null &&
    report.failures.length === 0 &&
    report.warnings.length === 0 &&
    report.cleanupProblem === null
  );
}
