// Following a write or restore started from the metadata panel: its progress, its report, the
// banner of a clean outcome, the restore control with its confirmation, and the raw metadata dialog.

import { useEffect, useState } from "react";

import { describeThrown } from "../shared/bridge";
import { DeterminateBar } from "./DeterminateBar";
import { capitalise } from "../shared/editModel";
import { countText, photoCountText } from "../shared/format";
import { ConfirmDialogContent } from "../shared/ConfirmDialog";
import { AlertDialog, Button, Dialog, DialogContent, DialogDescription, DialogTitle, Input } from "../shared/kit";
import { focusHome } from "../shared/focus";
import type { AppError } from "../shared/bridge";
import type { PhotoSummary, RawField, WriteProgress, WriteReport } from "../shared/types";

export type JobKind = "write" | "restore";
export type JobCancelState = { status: "idle" } | { status: "cancelling" } | { status: "failed"; message: string };

export const jobTexts: Record<
  JobKind,
  {
    job: string;
    starting: string;
    doing: string;
    progressLabel: string;
    inFlight: string;
    done: string;
    notDone: string;
    nothingRolledBack: string;
  }
> = {
  write: {
    job: "write",
    starting: "Starting to write",
    doing: "Writing",
    progressLabel: "Writing metadata",
    inFlight: "The photo being written is finished first.",
    done: "written",
    notDone: "not written",
    nothingRolledBack: "Written photos keep the change. Nothing was rolled back.",
  },
  restore: {
    job: "restore",
    starting: "Starting to restore",
    doing: "Restoring",
    progressLabel: "Restoring originals",
    inFlight: "The photo being restored is finished first.",
    done: "restored",
    notDone: "not restored",
    nothingRolledBack: "Restored photos stay restored. Nothing was rolled back.",
  },
};

/** An indeterminate bar for the photo under way, with the whole seconds it has taken so far. */
export function SweepBar({ label, path }: { label: string; path: string | null }) {
  const [started] = useState(() => Date.now());
  const [now, setNow] = useState(started);
  useEffect(() => {
    const timer = window.setInterval(() => setNow(Date.now()), 1000);
    return () => window.clearInterval(timer);
  }, []);
  const seconds = Math.max(0, Math.floor((now - started) / 1000));
  return (
    <div className="flex flex-col gap-1">
      <div role="progressbar" aria-label={label} className="h-1.5 w-full overflow-hidden rounded-full bg-muted">
        <div className="h-full w-2/5 animate-sweep rounded-full bg-primary" />
      </div>
      <p className="text-xs text-muted-foreground">
        {path !== null && <span className="font-mono wrap-anywhere">{path} </span>}
        <span data-elapsed="">{seconds} s</span>
      </p>
    </div>
  );
}

export function ProgressView({
  kind,
  total,
  progress,
  cancel,
  onCancel,
}: {
  kind: JobKind;
  total: number;
  progress: WriteProgress | null;
  cancel: JobCancelState;
  onCancel: () => void;
}) {
  const texts = jobTexts[kind];
  return (
    <section aria-label={capitalise(texts.job)} className="flex flex-col gap-3 p-4">
      <h2 className="font-semibold">
        {progress === null
          ? `${texts.starting} ${photoCountText(total)}…`
          : `${texts.doing} ${countText(progress.done + 1)} of ${countText(progress.total)}`}
      </h2>
      {total > 1 && <DeterminateBar label={texts.progressLabel} done={progress?.done ?? 0} total={total} className="h-1.5" />}
      <SweepBar
        key={progress === null ? "starting" : progress.done}
        label={progress === null ? texts.starting : `${texts.doing} ${progress.current}`}
        path={progress?.current ?? null}
      />
      <div>
        <Button variant="outline" size="sm" disabled={cancel.status === "cancelling"} onClick={onCancel} {...focusHome}>
          Cancel
        </Button>
      </div>
      {cancel.status === "cancelling" && <p className="text-sm text-muted-foreground">Cancelling. {texts.inFlight}</p>}
      {cancel.status === "failed" && (
        <p role="alert" className="font-mono text-sm text-warning">
          Could not cancel: {cancel.message}
        </p>
      )}
    </section>
  );
}

export function ReportView({
  kind,
  report,
  total,
  onSelectFailed,
  onClose,
}: {
  kind: JobKind;
  report: WriteReport;
  total: number;
  onSelectFailed: () => void;
  onClose: () => void;
}) {
  const texts = jobTexts[kind];
  const written = report.written.length;
  const unchanged = report.unchanged.length;
  const failed = report.failures.length;
  const notDone = Math.max(0, total - written - unchanged - failed);
  const parts = [`${countText(written)} ${texts.done}`];
  if (unchanged > 0) parts.push(`${countText(unchanged)} unchanged`);
  if (failed > 0) parts.push(`${countText(failed)} failed`);
  if (notDone > 0) parts.push(`${countText(notDone)} ${texts.notDone}`);
  const ending = report.cancelled ? "cancelled" : report.stoppedBy === null ? "finished" : "stopped";
  return (
    // Fills the column at most: the lists of failures and warnings give way and scroll by themselves,
    // so the buttons under them stay in view however many photos failed. The warnings give way
    // first: the failures are what the user must act on.
    <section aria-label={`${capitalise(texts.job)} report`} className="flex min-h-0 flex-col gap-3 p-4 text-sm">
      <h2 className="font-semibold">
        {capitalise(texts.job)} {ending}
      </h2>
      <p>{parts.join(", ")}</p>
      {unchanged > 0 && <p className="text-muted-foreground">Unchanged photos already held these values.</p>}
      {report.cancelled && notDone > 0 && <p className="text-muted-foreground">{texts.nothingRolledBack}</p>}
      {report.stoppedBy !== null && (
        <p role="alert" className="rounded-md border border-destructive px-3 py-2 font-mono text-xs break-words">
          Tamrel stopped the {texts.job}: {report.stoppedBy}
        </p>
      )}
      {failed > 0 && (
        <ul aria-label="Failed photos" className="-mr-4 flex min-h-24 flex-col gap-2 overflow-auto pr-4">
          {report.failures.map((failure, index) => (
            <li key={index} className="flex flex-col gap-0.5 rounded-md border border-destructive px-3 py-2">
              <span className="font-mono text-xs wrap-anywhere">{failure.path}</span>
              <span className="font-semibold">{failure.lead}</span>
              <span className="font-mono text-xs break-words">{failure.detail}</span>
            </li>
          ))}
        </ul>
      )}
      {report.warnings.length > 0 && (
        <>
          <p className="font-semibold">ExifTool warned:</p>
          <ul aria-label="Warnings" className="-mr-4 flex min-h-12 shrink-[1000] flex-col gap-1 overflow-auto pr-4 font-mono text-xs break-words">
            {report.warnings.map((warning, index) => (
              <li key={index}>
                {warning.path}: {warning.message}
              </li>
            ))}
          </ul>
        </>
      )}
      {report.cleanupProblem !== null && (
        <p role="alert" className="rounded-md border border-warning px-3 py-2 font-mono text-xs break-words">
          Tamrel could not remove its folder of typed values: {report.cleanupProblem}
        </p>
      )}
      <div className="flex gap-2">
        {failed > 0 && (
          <Button size="sm" onClick={onSelectFailed}>
            Select failed photos
          </Button>
        )}
        <Button variant="outline" size="sm" onClick={onClose} {...focusHome}>
          Close
        </Button>
      </div>
    </section>
  );
}

export function OutcomeBanner({ kind, report, photos }: { kind: JobKind; report: WriteReport; photos: PhotoSummary[] }) {
  const written = report.written.length;
  const unchanged = report.unchanged.length;
  const backupName = <span className="font-mono wrap-anywhere">{photos[0]?.name}_original</span>;
  let content;
  if (kind === "restore") {
    content =
      photos.length === 1 ? (
        <p>Restored the original. The backup stays beside it as {backupName}.</p>
      ) : (
        <p>Restored {photoCountText(written)}. Their backups stay beside them.</p>
      );
  } else if (photos.length === 1) {
    content =
      written === 1 ? (
        <>
          <p>Written to the photo.</p>
          <p className="text-muted-foreground">
            Your photo as it was before Tamrel first changed it is kept beside it as {backupName}. This is a backup:
            other apps ignore it, and the system cannot open it by that name.
          </p>
        </>
      ) : (
        <p>Nothing changed. The photo already held these values.</p>
      );
  } else {
    content = (
      <>
        {written > 0 && <p>Written to {photoCountText(written)}.</p>}
        {unchanged > 0 && <p>{photoCountText(unchanged)} already held these values.</p>}
        {written > 0 && (
          <p className="text-muted-foreground">
            Each photo as it was before Tamrel first changed it is kept beside it, with{" "}
            <span className="font-mono">_original</span> added to its name. This is a backup: other apps ignore it.
          </p>
        )}
      </>
    );
  }
  return (
    <div role="status" className="flex flex-col gap-1 rounded-md border border-primary px-3 py-2 text-sm">
      {content}
    </div>
  );
}

type RestoreStatus =
  | { status: "idle" }
  | { status: "confirming" }
  | { status: "starting" }
  | { status: "refused"; error: AppError };

/** What the backup section and its restore control are given about the selection. */
export interface RestoreProps {
  photos: PhotoSummary[];
  backupCount: number;
  editsPending: boolean;
  onRestore: (photoIds: number[]) => Promise<AppError | null>;
}

export function RestoreControl({ photos, backupCount, editsPending, onRestore }: RestoreProps) {
  const [status, setStatus] = useState<RestoreStatus>({ status: "idle" });
  const several = photos.length > 1;
  const without = photos.length - backupCount;
  const restore = () => {
    setStatus({ status: "starting" });
    void onRestore(photos.map((photo) => photo.id)).then((error) => {
      if (error !== null) setStatus({ status: "refused", error });
    });
  };
  return (
    <div className="flex flex-col gap-2">
      <div>
        <Button
          variant="outline"
          size="sm"
          disabled={backupCount === 0 || editsPending || status.status === "starting"}
          onClick={() => setStatus({ status: "confirming" })}
        >
          {status.status === "starting" ? "Starting…" : several ? "Restore originals" : "Restore original"}
        </Button>
      </div>
      {status.status === "refused" && (
        <p role="alert" className="rounded-md border border-destructive px-3 py-2 font-mono text-xs break-words">
          {status.error.message}
        </p>
      )}
      <AlertDialog
        open={status.status === "confirming"}
        onOpenChange={(open) => {
          // Restore closes the dialog too, after it set the status to starting: only a dialog still
          // confirming goes back to idle, judged on the status as it is now, not as it was rendered.
          if (!open) setStatus((now) => (now.status === "confirming" ? { status: "idle" } : now));
        }}
      >
        {status.status === "confirming" && (
          <RestoreConfirmation
            photos={photos}
            without={without}
            onRestore={restore}
            onDismiss={() => setStatus((now) => (now.status === "confirming" ? { status: "idle" } : now))}
          />
        )}
      </AlertDialog>
    </div>
  );
}

function RestoreConfirmation({
  photos,
  without,
  onRestore,
  onDismiss,
}: {
  photos: PhotoSummary[];
  without: number;
  onRestore: () => void;
  onDismiss: () => void;
}) {
  const several = photos.length > 1;
  return (
    <ConfirmDialogContent
      title={several ? `Restore ${photoCountText(photos.length)} to their originals?` : `Restore ${photos[0].name} to its original?`}
      action="Restore"
      onAction={onRestore}
      onOutsidePointerDown={onDismiss}
    >
      <p>
        {several
          ? "Every change Tamrel made to them is lost. The backups stay."
          : "Every change Tamrel made to it is lost. The backup stays."}
      </p>
      {several && without > 0 && (
        <p>
          {without === 1
            ? "1 photo has no backup; the report will list it."
            : `${photoCountText(without)} have no backup; the report will list them.`}
        </p>
      )}
    </ConfirmDialogContent>
  );
}

export function filterRawFields(fields: RawField[], filter: string): RawField[] {
  const text = filter.trim().toLowerCase();
  if (text === "") return fields;
  return fields.filter(
    (field) =>
      field.group.toLowerCase().includes(text) ||
      field.name.toLowerCase().includes(text) ||
      field.value.toLowerCase().includes(text),
  );
}

export function RawMetadataDialog({
  fileName,
  fields,
  onClose,
}: {
  fileName: string;
  fields: RawField[];
  onClose: () => void;
}) {
  const [filter, setFilter] = useState("");
  const [copied, setCopied] = useState<RawField | null>(null);
  const [copyError, setCopyError] = useState<string | null>(null);
  const shown = filterRawFields(fields, filter);

  const copy = async (field: RawField) => {
    try {
      await navigator.clipboard.writeText(field.value);
      setCopied(field);
      setCopyError(null);
    } catch (failure) {
      // A refused clipboard answers a DOMException, which is an error object even where it does not
      // inherit from Error.
      const text =
        failure instanceof Error || failure instanceof DOMException
          ? `${failure.name}: ${failure.message}`
          : describeThrown(failure);
      setCopyError(`Could not copy ${field.group}:${field.name}: ${text}`);
    }
  };

  const status =
    copyError ?? (copied === null ? `${shown.length} of ${fields.length} fields` : `Copied ${copied.group}:${copied.name}`);

  return (
    <Dialog open onOpenChange={(open) => (open ? undefined : onClose())}>
      <DialogContent
        className="flex max-h-[calc(100vh-3rem)] flex-col gap-0 p-0 sm:max-w-4xl"
        onOpenAutoFocus={(event) => {
          event.preventDefault();
          document.getElementById("raw-filter")?.focus();
        }}
      >
        <div className="flex items-center gap-3 border-b py-3 pr-12 pl-4">
          <DialogTitle className="sr-only">Raw metadata of {fileName}</DialogTitle>
          <div aria-hidden="true" className="flex min-w-0 flex-1 flex-col">
            <span className="text-sm font-semibold">Raw metadata</span>
            <span className="truncate font-mono text-xs text-muted-foreground">{fileName}</span>
          </div>
          <Input
            id="raw-filter"
            type="search"
            aria-label="Filter fields"
            placeholder="Filter"
            value={filter}
            onChange={(event) => setFilter(event.target.value)}
            className="h-8 w-56"
          />
        </div>
        <DialogDescription aria-live="polite" className="px-4 py-1 text-sm">
          {status}
        </DialogDescription>
        <div className="min-h-0 flex-1 overflow-auto">
          <table className="w-full font-mono text-xs">
            <thead className="sticky top-0 bg-background text-left text-muted-foreground">
              <tr>
                <th className="px-4 py-1 font-normal">Group</th>
                <th className="px-2 py-1 font-normal">Field</th>
                <th className="px-2 py-1 font-normal">Value</th>
                <th className="px-4 py-1">
                  <span className="sr-only">Copy</span>
                </th>
              </tr>
            </thead>
            <tbody>
              {shown.map((field, index) => (
                <tr key={`${field.group}:${field.name}:${index}`} className="border-t align-top">
                  <td className="px-4 py-1 text-muted-foreground">{field.group}</td>
                  <td className="px-2 py-1">{field.name}</td>
                  <td className="px-2 py-1 wrap-anywhere whitespace-pre-wrap">{field.value}</td>
                  <td className="px-4 py-1">
                    <Button
                      variant="outline"
                      size="xs"
                      aria-label={`Copy ${field.group}:${field.name}`}
                      onClick={() => void copy(field)}
                    >
                      Copy
                    </Button>
                  </td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      </DialogContent>
    </Dialog>
  );
}
