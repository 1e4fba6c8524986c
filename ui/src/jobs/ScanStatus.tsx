// The left part of the status bar: what the open library's scan is doing, its cancel, the summary of
// its report, and the list of what it could not read.

import type { ReactNode } from "react";

import { DeterminateBar } from "./DeterminateBar";
import { countText, photoCountText } from "../shared/format";
import type { ScanJobRecord } from "../shared/jobs";
import { Button } from "../shared/kit";
import { focusHome } from "../shared/focus";
import type { ScanReport } from "../shared/types";

export type CancelState = { status: "idle" } | { status: "cancelling" } | { status: "failed"; message: string };

const plural = (n: number, one: string, many: string) => `${countText(n)} ${n === 1 ? one : many}`;

/** The summary line of a finished scan. */
export function scanSummary(report: ScanReport): string {
  const found = `Found ${photoCountText(report.found)}.`;
  if (report.cancelled && report.metadataRead < report.toRead) {
    return `Scan cancelled. Metadata read for ${countText(report.metadataRead)} of ${photoCountText(report.toRead)}.`;
  }
  if (report.cancelled) {
    return `Scan cancelled. Metadata read. Thumbnails made for ${countText(report.thumbnailsDone)} of ${photoCountText(report.thumbnailsToMake)}.`;
  }
  if (report.stoppedBy !== null) return found;
  // Photos whose last read failed are read again by every scan; they are neither new nor changed.
  const fresh = report.toRead - report.retried;
  const retried = report.retried > 0 ? `, ${countText(report.retried)} retried` : "";
  if (fresh === 0) return `${found} Nothing new or changed${retried}.`;
  if (fresh === report.found) return `${found} Metadata read.`;
  return `${found} Metadata read for ${photoCountText(fresh)} new or changed${retried}.`;
}

/** The parts of the problems button, empty when the scan had no problems. */
export function scanProblemParts(report: ScanReport): string[] {
  const parts: string[] = [];
  if (report.failed > 0) parts.push(`${plural(report.failed, "file", "files")} could not be read`);
  if (report.thumbnailsFailed > 0) {
    parts.push(`${plural(report.thumbnailsFailed, "thumbnail", "thumbnails")} could not be made`);
  }
  if (report.unreadableFolders.length > 0) {
    parts.push(`${plural(report.unreadableFolders.length, "folder", "folders")} could not be read`);
  }
  return parts;
}

// The problems list names its toggle as the control that opens it, where the focus goes back.
const scanProblemsId = "scan-problems";

export function ScanStatus({
  record,
  cancel,
  onCancel,
  problemsOpen,
  onToggleProblems,
}: {
  record: ScanJobRecord;
  cancel: CancelState;
  onCancel: () => void;
  problemsOpen: boolean;
  onToggleProblems: () => void;
}) {
  const { progress, report } = record;
  if (report !== null) {
    const parts = scanProblemParts(report);
    return (
      <div data-scan="done" className="flex flex-wrap items-center gap-x-3 gap-y-1">
        <span>{scanSummary(report)}</span>
        {report.stoppedBy !== null && (
          <span role="alert" className="text-warning">
            Scan stopped: {report.stoppedBy}
          </span>
        )}
        {parts.length > 0 && (
          <Button
            variant="outline"
            size="xs"
            className="border-warning dark:border-warning"
            aria-expanded={problemsOpen}
            aria-controls={scanProblemsId}
            onClick={onToggleProblems}
            {...focusHome}
          >
            {parts.join(", ")}
          </Button>
        )}
      </div>
    );
  }
  if (progress === null || progress.stage === "findingPhotos") {
    return <span data-scan="finding">Finding photos… {countText(progress?.found ?? 0)} found</span>;
  }
  return (
    <div data-scan="running" className="flex flex-wrap items-center gap-x-3 gap-y-1">
      <span>Found {photoCountText(progress.found)}.</span>
      {progress.stage === "readingMetadata" ? (
        <>
          <span>
            Reading metadata {countText(progress.metadataRead)} / {countText(progress.toRead)}
          </span>
          <DeterminateBar label="Reading metadata" done={progress.metadataRead} total={progress.toRead} className="h-1.5 w-40" />
        </>
      ) : (
        <>
          <span>Metadata read.</span>
          <span>
            Thumbnails {countText(progress.thumbnailsDone)} / {countText(progress.thumbnailsToMake)}
          </span>
          <DeterminateBar
            label="Making thumbnails"
            done={progress.thumbnailsDone}
            total={progress.thumbnailsToMake}
            className="h-1.5 w-40"
          />
        </>
      )}
      {progress.failed > 0 && <span>{countText(progress.failed)} could not be read</span>}
      {progress.thumbnailsFailed > 0 && <span>{countText(progress.thumbnailsFailed)} without a thumbnail</span>}
      <Button variant="outline" size="xs" disabled={cancel.status === "cancelling"} onClick={onCancel} {...focusHome}>
        {cancel.status === "cancelling" ? "Cancelling…" : "Cancel"}
      </Button>
      {cancel.status === "failed" && (
        <span role="alert" className="text-warning">
          Could not cancel: {cancel.message}
        </span>
      )}
    </div>
  );
}

function ProblemGroup({ title, note, children }: { title: string; note?: string; children: ReactNode }) {
  return (
    <div className="flex flex-col gap-1">
      <h3 className="font-semibold">{title}</h3>
      {note !== undefined && <p className="text-muted-foreground">{note}</p>}
      <ul className="flex flex-col gap-1">{children}</ul>
    </div>
  );
}

function Problem({ path, detail }: { path: string; detail: string }) {
  return (
    <li className="flex flex-col">
      <span className="font-mono wrap-anywhere">{path}</span>
      <span className="font-mono wrap-anywhere text-muted-foreground">{detail}</span>
    </li>
  );
}

export function ScanProblems({ report, onClose }: { report: ScanReport; onClose: () => void }) {
  return (
    // Gives way to the rail and the metadata column above it in a short window, down to its header
    // (which stays in view) and a line of the list, which scrolls.
    <section id={scanProblemsId} aria-label="Scan problems" className="flex max-h-64 min-h-0 flex-col border-t text-sm">
      <div className="flex shrink-0 items-center px-3 pt-2">
        <h2 className="font-semibold">Scan problems</h2>
        <span className="flex-1" />
        <Button variant="outline" size="xs" onClick={onClose}>
          Close
        </Button>
      </div>
      <div className="flex min-h-0 flex-col gap-3 overflow-auto px-3 pt-3 pb-2">
        {report.unreadableFolders.length > 0 && (
          <ProblemGroup
            title="Folders that could not be read"
            note="If Tamrel may not read a folder, check that your user may read and enter it (its permissions and owner)."
          >
            {report.unreadableFolders.map((folder, index) => (
              <Problem key={index} path={folder.path === "" ? "(library folder)" : folder.path} detail={folder.detail} />
            ))}
          </ProblemGroup>
        )}
        {report.thumbnailFailures.length > 0 && (
          <ProblemGroup title="Thumbnails that could not be made">
            {report.thumbnailFailures.map((failure, index) => (
              <Problem key={index} path={failure.path} detail={failure.detail} />
            ))}
          </ProblemGroup>
        )}
        {report.failures.length > 0 && (
          <ProblemGroup title="Files that could not be read">
            {report.failures.map((failure, index) => (
              <Problem key={index} path={failure.path} detail={failure.detail} />
            ))}
          </ProblemGroup>
        )}
      </div>
    </section>
  );
}
