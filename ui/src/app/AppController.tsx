// The top of the interface once the tools are known to work: it follows every job through the job
// events, knows which library is open, opens, reopens, rescans and removes libraries, and holds
// back actions that would lose work.

import { FolderOpenIcon, XIcon } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";

import {
  describeThrown,
  listLibraries,
  openLibrary,
  pickFolder,
  removeLibrary,
  reopenLibrary,
  runJobs,
  startScan,
  subscribeScanEvents,
  subscribeWriteEvents,
  type CommandResult,
} from "../shared/bridge";
import { baseName, photoCountText, scanTimeText } from "../shared/format";
import { emptyRecord, resumeJob, updateScanJobs, updateWriteJobs, type ScanJobs, type WriteJobs } from "../shared/jobs";
import { ConfirmDialogContent } from "../shared/ConfirmDialog";
import { focusHome, focusRegion } from "../shared/focus";
import { AlertDialog, Button, cn, Tooltip } from "../shared/kit";
import { LibraryBrowser, type ActionGuard, type ResumedJob } from "../library/LibraryBrowser";
import { Mark } from "../shared/Mark";
import { StatusBar } from "../shared/StatusBar";
import type { ThemeChoice } from "../shared/theme";
import type { Environment, JobId, Library, RunJobs } from "../shared/types";

type ListenerStatus = { status: "starting" } | { status: "ready" } | { status: "failed"; message: string };
type OpenStatus =
  | { status: "none" }
  | { status: "opening" }
  | { status: "failed"; message: string }
  | { status: "open"; library: Library; scanJobId: JobId; resumedJob?: ResumedJob };

export const openFolderOptions = Object.freeze({ title: "Open folder", directory: true, multiple: false });

export function AppController({
  environment,
  theme,
  onTheme,
}: {
  environment: Environment;
  theme: ThemeChoice;
  onTheme: (choice: ThemeChoice) => void;
}) {
  const [listener, setListener] = useState<ListenerStatus>({ status: "starting" });
  const [scanJobs, setScanJobs] = useState<ScanJobs>(() => new Map());
  const [writeJobs, setWriteJobs] = useState<WriteJobs>(() => new Map());
  const [open, setOpen] = useState<OpenStatus>({ status: "none" });
  const [pendingEdits, setPendingEdits] = useState(false);
  const [writing, setWriting] = useState(false);
  const [noticeCause, setNoticeCause] = useState<"write" | "edits" | null>(null);
  const [rescanError, setRescanError] = useState<string | null>(null);
  const [libraries, setLibraries] = useState<CommandResult<Library[]> | null>(null);
  const [listVersion, setListVersion] = useState(0);
  const [removeError, setRemoveError] = useState<string | null>(null);
  const [toRemove, setToRemove] = useState<Library | null>(null);

  // The guard reads the latest reports, also from callbacks made before they changed.
  const latest = useRef({ pendingEdits, writing });
  latest.current = { pendingEdits, writing };

  // A page loaded anew (the one before ended with its web process) takes up the run where that page
  // was: the library it had open with its scan, and the write or restore it followed.
  const resume = useCallback((kept: RunJobs) => {
    const { library, scan, write } = kept;
    if (scan !== null) setScanJobs((jobs) => resumeJob(jobs, scan.jobId, scan.progress, scan.report));
    if (write !== null) setWriteJobs((jobs) => resumeJob(jobs, write.jobId, write.progress, write.report));
    if (library === null || scan === null || scan.libraryId !== library.id) return;
    const resumedJob =
      write !== null && write.kind !== null && write.photoIds !== null
        ? { kind: write.kind, jobId: write.jobId, photoIds: write.photoIds }
        : undefined;
    setOpen((current) =>
      current.status === "none" ? { status: "open", library, scanJobId: scan.jobId, resumedJob } : current,
    );
  }, []);

  useEffect(() => {
    let live = true;
    let ends: (() => void)[] = [];
    void (async () => {
      const outcomes = await Promise.allSettled([
        subscribeScanEvents((message) => setScanJobs((jobs) => updateScanJobs(jobs, message))),
        subscribeWriteEvents((message) => setWriteJobs((jobs) => updateWriteJobs(jobs, message))),
      ]);
      const stands = outcomes.flatMap((outcome) => (outcome.status === "fulfilled" ? [outcome.value] : []));
      const failures = outcomes.flatMap((outcome) => (outcome.status === "rejected" ? [outcome.reason] : []));
      if (!live || failures.length > 0) for (const end of stands) end();
      if (!live) return;
      if (failures.length > 0) setListener({ status: "failed", message: failures.map(describeThrown).join(" ") });
      else {
        ends = stands;
        // Asked only once the events are heard, so that no job's end falls between the two.
        const kept = await runJobs();
        if (!live) return;
        if (kept !== null) resume(kept);
        setListener({ status: "ready" });
      }
    })();
    return () => {
      live = false;
      for (const end of ends) end();
    };
  }, [resume]);

  useEffect(() => {
    let live = true;
    void listLibraries().then((answer) => {
      if (live) setLibraries(answer);
    });
    // A newer request, or the controller going away, drops this answer.
    return () => {
      live = false;
    };
  }, [listVersion]);

  // A notice answers one refused action and lasts only while its cause does: once the write ends or
  // the edits are gone, a later write or new edits must not bring it back.
  useEffect(() => {
    if (!writing) setNoticeCause((cause) => (cause === "write" ? null : cause));
  }, [writing]);
  useEffect(() => {
    if (!pendingEdits) setNoticeCause((cause) => (cause === "edits" ? null : cause));
  }, [pendingEdits]);

  const refetchLibraries = useCallback(() => setListVersion((version) => version + 1), []);

  const guard: ActionGuard = useCallback((action) => {
    if (latest.current.writing) setNoticeCause("write");
    else if (latest.current.pendingEdits) setNoticeCause("edits");
    else {
      setNoticeCause(null);
      action();
    }
  }, []);

  const finishOpening = useCallback(
    async (answer: CommandResult<Library>) => {
      refetchLibraries();
      if (!answer.ok) return setOpen({ status: "failed", message: answer.error.message });
      const scan = await startScan(answer.value.id);
      if (!scan.ok) return setOpen({ status: "failed", message: scan.error.message });
      setOpen({ status: "open", library: answer.value, scanJobId: scan.value });
    },
    [refetchLibraries],
  );

  const openFolder = useCallback(
    () =>
      guard(() => {
        void (async () => {
          let path: string | null;
          try {
            path = await pickFolder(openFolderOptions);
          } catch (failure) {
            setOpen({ status: "failed", message: `Could not open the folder dialog: ${describeThrown(failure)}` });
            return;
          }
          if (path === null) return;
          setOpen({ status: "opening" });
          await finishOpening(await openLibrary(path));
        })();
      }),
    [guard, finishOpening],
  );

  const openRecent = useCallback(
    (library: Library) =>
      guard(() => {
        setOpen({ status: "opening" });
        void reopenLibrary(library.id).then(finishOpening);
      }),
    [guard, finishOpening],
  );

  const openLibraryId = open.status === "open" ? open.library.id : null;
  // The Rescan button is disabled only once the new scan's job id is known: until start_scan answers,
  // a second click (a double click) would ask for a scan that is already starting and be refused.
  const rescanStarting = useRef(false);
  const rescan = useCallback(() => {
    if (open.status !== "open" || rescanStarting.current) return;
    const library = open.library;
    rescanStarting.current = true;
    setRescanError(null);
    void startScan(library.id).then((answer) => {
      rescanStarting.current = false;
      if (!answer.ok) setRescanError(answer.error.message);
      else setOpen((current) => (current.status === "open" && current.library.id === library.id ? { ...current, scanJobId: answer.value } : current));
    });
  }, [open]);

  const remove = useCallback(
    (library: Library) => {
      setToRemove(null);
      void removeLibrary(library.id).then((answer) => {
        setRemoveError(answer.ok ? null : answer.error.message);
        refetchLibraries();
      });
    },
    [refetchLibraries],
  );

  const noticeText =
    noticeCause === "write" && writing
      ? "Wait for the write to finish."
      : noticeCause === "edits" && pendingEdits
        ? "Apply or discard your changes first."
        : rescanError !== null
          ? `Could not rescan: ${rescanError}`
          : removeError !== null
            ? `Could not remove the library: ${removeError}`
            : libraries !== null && !libraries.ok
              ? `Could not list the libraries: ${libraries.error.message}`
              : null;
  const notice =
    noticeText === null ? null : (
      <p role="alert" data-notice="" className="text-sm text-warning">
        {noticeText}
      </p>
    );

  const others = libraries?.ok ? libraries.value.filter((library) => library.id !== openLibraryId) : [];
  const canOpen = listener.status === "ready" && open.status !== "opening";
  const removeDialog = <RemoveDialog library={toRemove} onCancel={() => setToRemove(null)} onRemove={remove} />;

  if (open.status === "open") {
    const recentPanel = (
      <section aria-labelledby="recent-heading" className="flex flex-col gap-2 p-2">
        <h2 id="recent-heading" className="px-1 text-[11px] font-semibold tracking-wide text-muted-foreground uppercase">
          Recent
        </h2>
        {libraries === null ? (
          <p className="px-1 text-muted-foreground">Listing libraries…</p>
        ) : libraries.ok ? (
          <RecentList libraries={others} layout="list" onOpen={openRecent} onRemove={setToRemove} />
        ) : (
          <p className="px-1 text-muted-foreground">The list could not be read; the message is at the top.</p>
        )}
      </section>
    );
    return (
      <>
        <LibraryBrowser
          key={open.library.id}
          library={open.library}
          scanJobId={open.scanJobId}
          resumedJob={open.resumedJob}
          scanRecord={scanJobs.get(open.scanJobId) ?? emptyRecord}
          onRescan={rescan}
          writeJobs={writeJobs}
          guard={guard}
          onPendingEdits={setPendingEdits}
          onWriting={setWriting}
          frame={{
            openFolderButton: (
              <Button variant="outline" size="sm" className="h-7" disabled={!canOpen} onClick={openFolder}>
                <FolderOpenIcon />
                Open folder
              </Button>
            ),
            notice,
            exiftoolVersion: environment.exiftoolVersion,
            recentPanel,
            onShowRecent: refetchLibraries,
            theme,
            onTheme,
          }}
        />
        {removeDialog}
      </>
    );
  }

  let below: ReactNode = null;
  if (listener.status === "failed") below = <Alert>Tamrel cannot follow scans and writes: {listener.message}</Alert>;
  else if (open.status === "failed") below = <Alert>{open.message}</Alert>;
  else if (open.status === "opening") below = <p className="text-muted-foreground">Opening the folder…</p>;
  else if (others.length > 0 && listener.status === "ready") {
    below = (
      <section aria-labelledby="recent-start-heading" className="flex w-full max-w-3xl flex-col gap-3">
        <h2 id="recent-start-heading" className="text-sm font-semibold">
          Recent
        </h2>
        <RecentList libraries={others} layout="tiles" onOpen={openRecent} onRemove={setToRemove} />
      </section>
    );
  }

  return (
    <div className="flex h-full flex-col">
      <main data-screen="start" className="flex min-h-0 flex-1 flex-col items-center overflow-auto p-8" {...focusRegion}>
        <div className="my-auto flex w-full flex-col items-center gap-4 text-center">
          <Mark kind="whole" height={56} />
          <h1 className="text-2xl font-semibold">Tamrel</h1>
          <p className="max-w-sm text-muted-foreground">Open a folder to see its photos here.</p>
          <Button size="lg" disabled={!canOpen} onClick={openFolder} {...focusHome}>
            <FolderOpenIcon />
            Open folder
          </Button>
          {notice}
          {below}
        </div>
      </main>
      <StatusBar exiftoolVersion={environment.exiftoolVersion} />
      {removeDialog}
    </div>
  );
}

function Alert({ children }: { children: ReactNode }) {
  return (
    <p role="alert" className="max-w-xl rounded-md border border-warning px-3 py-2 text-left break-words">
      {children}
    </p>
  );
}

export function RecentList({
  libraries,
  layout,
  onOpen,
  onRemove,
}: {
  libraries: Library[];
  layout: "tiles" | "list";
  onOpen: (library: Library) => void;
  onRemove: (library: Library) => void;
}) {
  if (libraries.length === 0) return <p className="text-sm text-muted-foreground">No other libraries.</p>;
  return (
    <ul
      aria-label="Recent libraries"
      className={cn(
        "grid gap-3 text-left",
        layout === "tiles" ? "grid-cols-[repeat(auto-fill,minmax(13rem,1fr))]" : "grid-cols-1 gap-1",
      )}
    >
      {libraries.map((library) => (
        <li key={library.id} className="group relative">
          <button
            type="button"
            aria-label={`Open ${library.root}`}
            onClick={() => onOpen(library)}
            {...focusHome}
            className={cn(
              "flex w-full min-w-0 flex-col gap-0.5 rounded-md border bg-card p-3 pr-8 text-left text-card-foreground hover:bg-accent",
              "outline-none focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-ring/50",
              layout === "list" && "border-transparent bg-transparent p-2 pr-7 hover:bg-sidebar-accent",
            )}
          >
            <span className="truncate font-medium">{baseName(library.root)}</span>
            <span className="truncate font-mono text-[11px] text-muted-foreground">{library.root}</span>
            {/* Wraps rather than cut the scan time, which is what tells the libraries apart. */}
            <span className="text-xs text-muted-foreground">
              {photoCountText(library.photoCount)} ·{" "}
              {library.lastScanAt === null ? (
                "no finished scan"
              ) : (
                <>
                  scanned <span className="whitespace-nowrap">{scanTimeText(library.lastScanAt)}</span>
                </>
              )}
            </span>
          </button>
          <Tooltip text="Remove from Tamrel. Its photos are not touched.">
            <Button
              variant="ghost"
              size="icon-xs"
              aria-label={`Remove ${library.root} from Tamrel`}
              className="absolute top-1 right-1 text-muted-foreground"
              onClick={() => onRemove(library)}
            >
              <XIcon />
            </Button>
          </Tooltip>
        </li>
      ))}
    </ul>
  );
}

function RemoveDialog({
  library,
  onCancel,
  onRemove,
}: {
  library: Library | null;
  onCancel: () => void;
  onRemove: (library: Library) => void;
}) {
  return (
    <AlertDialog open={library !== null} onOpenChange={(isOpen) => (isOpen ? undefined : onCancel())}>
      {library !== null && <RemoveDialogContent library={library} onRemove={onRemove} />}
    </AlertDialog>
  );
}

function RemoveDialogContent({ library, onRemove }: { library: Library; onRemove: (library: Library) => void }) {
  return (
    <ConfirmDialogContent title={`Remove ${baseName(library.root)} from Tamrel?`} action="Remove" onAction={() => onRemove(library)}>
      <span className="font-mono text-sm wrap-anywhere">{library.root}</span>
      <span>
        Tamrel forgets what it read from this folder and deletes its thumbnails. The photos and their backups stay on
        disk; opening the folder again reads it again.
      </span>
    </ConfirmDialogContent>
  );
}
