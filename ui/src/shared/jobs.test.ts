import { describe, expect, it } from "vitest";

import { isCleanReport, updateScanJobs, updateWriteJobs, type WriteJobs } from "./jobs";
import type { ScanProgress, ScanReport, WriteReport } from "./types";

const counts = { found: 3, toRead: 3, metadataRead: 0, failed: 0, thumbnailsToMake: 0, thumbnailsDone: 0, thumbnailsFailed: 0 };
const progress = (jobId: number, metadataRead: number): ScanProgress => ({ jobId, stage: "readingMetadata", ...counts, metadataRead });
const scanReport = (jobId: number): ScanReport => ({
  jobId,
  ...counts,
  retried: 0,
  cancelled: false,
  stoppedBy: null,
  failures: [],
  thumbnailFailures: [],
  unreadableFolders: [],
});
const writeReport = (overrides: Partial<WriteReport> = {}): WriteReport => ({
  jobId: 4,
  cancelled: false,
  stoppedBy: null,
  written: [1],
  unchanged: [],
  failures: [],
  warnings: [],
  cleanupProblem: null,
  ...overrides,
});

describe("job records", () => {
  it("keeps the last progress and the report of each job, without changing the map it was given", () => {
    const empty = new Map();
    const one = updateScanJobs(empty, { kind: "progress", progress: progress(7, 1) });
    const two = updateScanJobs(one, { kind: "progress", progress: progress(7, 2) });
    const done = updateScanJobs(two, { kind: "done", report: scanReport(7) });
    const late = updateScanJobs(done, { kind: "progress", progress: progress(7, 3) });
    expect(empty.size).toBe(0);
    expect(one.get(7)).toEqual({ progress: progress(7, 1), report: null });
    expect(done.get(7)).toEqual({ progress: progress(7, 2), report: scanReport(7) });
    expect(late.get(7)).toEqual({ progress: progress(7, 3), report: scanReport(7) });
  });

  it("makes a record for a report that arrives before any progress, and keeps other jobs", () => {
    const before: WriteJobs = new Map([[1, { progress: null, report: writeReport({ jobId: 1 }) }]]);
    const after = updateWriteJobs(before, { kind: "done", report: writeReport() });
    expect(after.get(4)).toEqual({ progress: null, report: writeReport() });
    expect(after.get(1)).toBe(before.get(1));
  });
});

describe("isCleanReport", () => {
  it.each<[string, Partial<WriteReport>, boolean]>([
    ["written and unchanged photos", { unchanged: [2] }, true],
    ["a warning and nothing else", { warnings: [{ photoId: 1, path: "a.jpg", message: "Warning: x" }] }, false],
    ["a failure", { failures: [{ photoId: 1, path: "a.jpg", lead: "No backup exists.", detail: "d" }] }, false],
    ["a cancel", { cancelled: true }, false],
    ["a stop", { stoppedBy: "disk" }, false],
    ["a cleanup problem", { cleanupProblem: "busy" }, false],
  ])("%s -> %s", (_, overrides, clean) => expect(isCleanReport(writeReport(overrides))).toBe(clean));
});
