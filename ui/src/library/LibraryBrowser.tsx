// What the window shows while a library is open: the icon rail, the side panel, the top bar, the
// grid or the loupe, the metadata column and the status bar. The library view at its centre holds
// the place, the selection, the view and the write or restore job started from the panel.

import {
  FolderIcon,
  HistoryIcon,
  InfoIcon,
  MonitorIcon,
  MoonIcon,
  RefreshCwIcon,
  SparklesIcon,
  SunIcon,
  XIcon,
} from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";

import {
  cancelScan,
  cancelWrite,
  libraryInfo,
  listFolders,
  listPhotos,
  restoreOriginal,
  smartCollectionCounts,
  smartCollectionOrder,
  writeMetadata,
  type AppError,
  type CommandResult,
} from "../shared/bridge";
import {
  emptySelection,
  placeParts,
  placeScope,
  prune,
  refreshKey,
  sameIds,
  sameSelection,
  samePlace,
  single,
  smartCollectionLabels,
  type Place,
  type Selection,
  type View,
} from "../shared/browse";
import { baseName, byteSizeText, countText, photoCountText, scanTimeText } from "../shared/format";
import { Grid, Loupe, type PhotoPanelProps } from "./PhotoViews";
import { emptyRecord, isCleanReport, type ScanJobRecord, type WriteJobs } from "../shared/jobs";
import { ProgressView, ReportView, type JobCancelState, type JobKind } from "../jobs/JobViews";
import { Button, cn, Popover, PopoverContent, PopoverTrigger, Tabs, TabsList, TabsTrigger, Tooltip } from "../shared/kit";
import { focusHome, focusRegion } from "../shared/focus";
import { Mark } from "../shared/Mark";
import { keepUnchanged, ScopedRefetch, type ScopedAnswer } from "./refetch";
import { emptyPhotoList, PhotoList } from "./photoList";
import { folderIndent } from "./treeIndent";
import { MetadataPanel, type EditorTab } from "../metadata/MetadataPanel";
import { ScanProblems, ScanStatus, type CancelState } from "../jobs/ScanStatus";
import { StatusBar } from "../shared/StatusBar";
import type { ThemeChoice } from "../shared/theme";
import type { Folder, JobId, Library, LibraryInfo, MetadataEdit, PhotoSummary, SmartCollection } from "../shared/types";

/** Runs the action unless a write runs or edits are pending; then it says why nothing happened. */
export type ActionGuard = (action: () => void) => void;

export interface Frame {
  openFolderButton: ReactNode;
  notice: ReactNode;
  exiftoolVersion: string;
  recentPanel: ReactNode;
  onShowRecent: () => void;
  theme: ThemeChoice;
  onTheme: (choice: ThemeChoice) => void;
}

export interface LibraryBrowserProps {
  library: Library;
  scanJobId: JobId;
  scanRecord: ScanJobRecord;
  onRescan: () => void;
  writeJobs: WriteJobs;
  guard: ActionGuard;
  onPendingEdits: (pending: boolean) => void;
  onWriting: (writing: boolean) => void;
  frame: Frame;
  /** A write or restore of this library that a page before this one started; shown as if started here. */
  resumedJob?: ResumedJob;
}

export interface ResumedJob {
  kind: JobKind;
  jobId: JobId;
  photoIds: number[];
}

interface CurrentJob {
  kind: JobKind;
  jobId: JobId;
  photoIds: number[];
  cancel: JobCancelState;
}

type SidePanel = "folders" | "smartCollections" | "recent";

const sidePanels: { list: SidePanel; label: string; icon: ReactNode }[] = [
  { list: "folders", label: "Folders", icon: <FolderIcon /> },
  { list: "smartCollections", label: "Smart collections", icon: <SparklesIcon /> },
  { list: "recent", label: "Recent", icon: <HistoryIcon /> },
];

const themeButtons: { choice: ThemeChoice; label: string; icon: ReactNode }[] = [
  { choice: "system", label: "Follow the system", icon: <MonitorIcon /> },
  { choice: "light", label: "Light", icon: <SunIcon /> },
  { choice: "dark", label: "Dark", icon: <MoonIcon /> },
];

/**
 * Runs `fetch` when the view appears and whenever the scope or the version changes, by the refetch
 * rule of `ScopedRefetch`. It yields the kept answer only while that answer's scope is the current
 * one, so a refetch for the same scope keeps the old answer on screen (and, through
 * `keepUnchanged`, the objects of what did not change) and a new scope shows its loading state.
 */
export function useScopedFetch<T>(scope: string, version: string, fetch: () => Promise<T>): T | undefined {
  const [kept, setKept] = useState<ScopedAnswer<T> | null>(null);
  const latestFetch = useRef(fetch);
  latestFetch.current = fetch;
  const [refetch] = useState(
    () =>
      new ScopedRefetch<T>((next) =>
        setKept((previous) => {
          if (previous === null || previous.scope !== next.scope) return next;
          const answer = keepUnchanged(previous.answer, next.answer);
          return answer === previous.answer ? previous : { scope: next.scope, answer };
        }),
      ),
  );
  useEffect(() => {
    refetch.request(scope, version, () => latestFetch.current());
  }, [refetch, scope, version]);
  useEffect(() => () => refetch.stop(), [refetch]);
  return kept !== null && kept.scope === scope ? kept.answer : undefined;
}

// The side panel names the rail button that shows it, where the focus goes when it has no other place in it.
const sidePanelId = "side-panel";

const railButton =
  "size-9 text-sidebar-foreground hover:bg-sidebar-accent hover:text-sidebar-accent-foreground aria-pressed:bg-sidebar-accent aria-pressed:text-sidebar-accent-foreground";

export function LibraryBrowser({
  library,
  scanJobId,
  scanRecord,
  onRescan,
  writeJobs,
  guard,
  onPendingEdits,
  onWriting,
  frame,
  resumedJob,
}: LibraryBrowserProps) {
  const [place, setPlace] = useState<Place>({ kind: "folder", path: "" });
  // A resumed job's photos are selected again, so that its outcome shows beside them as it did.
  const [selection, setSelection] = useState<Selection>(() =>
    resumedJob === undefined ? emptySelection : { ids: new Set(resumedJob.photoIds), anchor: resumedJob.photoIds[0] ?? null },
  );
  const [view, setView] = useState<View>("grid");
  const [editorTab, setEditorTab] = useState<EditorTab>("date");
  const [problemsOpen, setProblemsOpen] = useState(false);
  const [scanCancel, setScanCancel] = useState<{ jobId: JobId; state: CancelState } | null>(null);
  const [currentJob, setCurrentJob] = useState<CurrentJob | null>(() =>
    resumedJob === undefined ? null : { ...resumedJob, cancel: { status: "idle" } },
  );
  const [remount, setRemount] = useState(0);
  const [sidePanel, setSidePanel] = useState<SidePanel | null>("folders");
  const [infoOpen, setInfoOpen] = useState(false);

  const scanning = scanRecord.report === null;
  const scanCancelState: CancelState = scanCancel?.jobId === scanJobId ? scanCancel.state : { status: "idle" };
  const jobRecord = (currentJob !== null ? writeJobs.get(currentJob.jobId) : undefined) ?? emptyRecord;
  const writing = currentJob !== null && jobRecord.report === null;
  const outcomeKind = currentJob?.kind ?? null;
  const outcome = useMemo(
    () => (outcomeKind !== null && jobRecord.report !== null ? { kind: outcomeKind, report: jobRecord.report } : null),
    [outcomeKind, jobRecord.report],
  );
  const key = refreshKey(scanJobId, scanRecord, writeJobs);

  useEffect(() => onWriting(writing), [writing, onWriting]);
  useEffect(() => () => onWriting(false), [onWriting]);

  const folders = useScopedFetch(String(library.id), key, () => listFolders(library.id));
  const counts = useScopedFetch(String(library.id), key, () => smartCollectionCounts(library.id));
  const photoAnswer = useScopedFetch(placeScope(library.id, place), key, () => listPhotos(library.id, place));

  // One copy of the list, as the columns came; a refetch that brings the same columns keeps this
  // object (see keepUnchanged), so nothing below is worked out again.
  const list = useMemo(() => (photoAnswer?.ok ? new PhotoList(photoAnswer.value) : emptyPhotoList), [photoAnswer]);
  const listedIds = list.ids;
  const effective = useMemo(() => prune(selection, listedIds), [selection, listedIds]);

  const changeSelection = useCallback(
    (next: Selection, followUp?: () => void) => {
      if (sameSelection(next, effective)) {
        followUp?.();
        return;
      }
      guard(() => {
        setSelection(next);
        setCurrentJob(null);
        followUp?.();
      });
    },
    [effective, guard],
  );

  const changePlace = useCallback(
    (next: Place) => {
      if (samePlace(next, place)) return;
      guard(() => {
        setPlace(next);
        setSelection(emptySelection);
        setCurrentJob(null);
      });
    },
    [place, guard],
  );

  const switchView = useCallback(
    (value: string) => {
      if (value === "grid") setView("grid");
      else if (value === "loupe") {
        if (effective.ids.size === 0 && listedIds.length > 0) changeSelection(single(listedIds[0]), () => setView("loupe"));
        else setView("loupe");
      } else throw new Error(`The view switch has no view "${value}"`);
    },
    [effective, listedIds, changeSelection],
  );

  const startJob = useCallback(
    async (kind: JobKind, photoIds: number[], answer: Promise<CommandResult<JobId>>): Promise<AppError | null> => {
      const result = await answer;
      if (!result.ok) return result.error;
      setRemount((n) => n + 1);
      setCurrentJob({ kind, jobId: result.value, photoIds, cancel: { status: "idle" } });
      return null;
    },
    [],
  );
  const onApply = useCallback(
    (photoIds: number[], edit: MetadataEdit) => startJob("write", photoIds, writeMetadata(photoIds, edit)),
    [startJob],
  );
  const onRestore = useCallback(
    (photoIds: number[]) => startJob("restore", photoIds, restoreOriginal(photoIds)),
    [startJob],
  );
  const cancelJob = useCallback(() => {
    if (currentJob === null) return;
    const jobId = currentJob.jobId;
    const setCancel = (cancel: JobCancelState) =>
      setCurrentJob((job) => (job !== null && job.jobId === jobId ? { ...job, cancel } : job));
    setCancel({ status: "cancelling" });
    void cancelWrite(jobId).then((answer) => {
      if (!answer.ok) setCancel({ status: "failed", message: answer.error.message });
    });
  }, [currentJob]);
  const reportPendingEdits = useCallback(
    (pending: boolean) => {
      onPendingEdits(pending);
      if (pending) setCurrentJob(null);
    },
    [onPendingEdits],
  );

  const cancelTheScan = useCallback(() => {
    const jobId = scanJobId;
    setScanCancel({ jobId, state: { status: "cancelling" } });
    void cancelScan(jobId).then((answer) => {
      if (!answer.ok) setScanCancel({ jobId, state: { status: "failed", message: answer.error.message } });
    });
  }, [scanJobId]);

  const selectedPhotos = useMemo(() => list.summariesOf(effective.ids), [list, effective]);

  // The panel is made anew, dropping its pending edits, when the selection changes; a refetched list
  // that only brings the same photos in another order (their dates were read) is no such change.
  // The selected set is compared with the last one rather than spelled out as a key, which would
  // cost a sort and a long string on every change of a whole-library selection.
  const shownIds = useRef({ ids: effective.ids, version: 0 });
  if (!sameIds(shownIds.current.ids, effective.ids)) {
    shownIds.current = { ids: effective.ids, version: shownIds.current.version + 1 };
  }
  const panelKey = `${remount}:${shownIds.current.version}`;

  const selectFailed = useCallback(() => {
    const report = jobRecord.report;
    if (report === null) return;
    const failed = new Set(report.failures.map((failure) => failure.photoId));
    const ids = listedIds.filter((id) => failed.has(id));
    changeSelection({ ids: new Set(ids), anchor: ids[0] ?? null });
  }, [jobRecord, listedIds, changeSelection]);

  const chooseSidePanel = (list: SidePanel) => {
    if (sidePanel === list) return setSidePanel(null);
    setSidePanel(list);
    if (list === "recent") frame.onShowRecent();
  };

  // ---- metadata column
  let metadata: ReactNode;
  if (currentJob !== null && jobRecord.report === null) {
    metadata = (
      <ProgressView
        kind={currentJob.kind}
        total={currentJob.photoIds.length}
        progress={jobRecord.progress}
        cancel={currentJob.cancel}
        onCancel={cancelJob}
      />
    );
  } else if (currentJob !== null && jobRecord.report !== null && !isCleanReport(jobRecord.report)) {
    metadata = (
      <ReportView
        kind={currentJob.kind}
        report={jobRecord.report}
        total={currentJob.photoIds.length}
        onSelectFailed={selectFailed}
        onClose={() => setCurrentJob(null)}
      />
    );
  } else if (selectedPhotos.length === 0) {
    metadata = <p className="p-4 text-muted-foreground">Select a photo to see its metadata here.</p>;
  } else {
    metadata = (
      <MetadataPanel
        key={panelKey}
        photos={selectedPhotos}
        outcome={outcome}
        tab={editorTab}
        onTabChange={setEditorTab}
        onPendingEditsChange={reportPendingEdits}
        onApply={onApply}
        onRestore={onRestore}
      />
    );
  }

  // ---- centre
  const panelProps: PhotoPanelProps = {
    list,
    selection: effective,
    place,
    onSelectionChange: changeSelection,
    onView: setView,
    scanning,
    readingMetadata: scanRecord.progress?.stage === "readingMetadata",
  };
  let centre: ReactNode;
  if (photoAnswer === undefined) {
    centre = <p className="m-auto text-muted-foreground">Listing photos…</p>;
  } else if (!photoAnswer.ok) {
    centre = <ErrorAlert className="m-4">{photoAnswer.error.message}</ErrorAlert>;
  } else if (view === "grid") {
    centre = <Grid {...panelProps} />;
  } else {
    centre = <Loupe {...panelProps} />;
  }

  const parts = placeParts(place);

  return (
    <div className="flex h-full flex-col" data-screen="library">
      {/* At least as tall as a one-photo metadata panel with its editor and apply bar needs: in a
          short window the scan problems under it give way and scroll instead, down to their header
          and a line. Where the window cannot hold even that (the text made larger), this gives way
          too, so that the status bar stays in the window. */}
      <div className="flex min-h-[min(26rem,calc(100%-6rem))] flex-1">
        {/* Scrolls rather than draw its last buttons over what lies below it. */}
        <nav
          aria-label="Sidebar"
          className="flex w-12 shrink-0 flex-col items-center gap-1 overflow-x-hidden overflow-y-auto border-r border-sidebar-border bg-sidebar py-3 [scrollbar-width:none]"
        >
          <span className="mb-3">
            <Mark kind="lens" height={24} />
          </span>
          {sidePanels.map(({ list, label, icon }) => (
            <Tooltip key={list} text={label} side="right">
              <Button
                variant="ghost"
                size="icon"
                aria-label={label}
                aria-pressed={sidePanel === list}
                aria-controls={sidePanel === list ? sidePanelId : undefined}
                className={railButton}
                onClick={() => chooseSidePanel(list)}
              >
                {icon}
              </Button>
            </Tooltip>
          ))}
          <div role="group" aria-label="Theme" className="mt-2 flex flex-col items-center gap-1 border-t border-sidebar-border pt-2">
            {themeButtons.map(({ choice, label, icon }) => (
              <Tooltip key={choice} text={label} side="right">
                <Button
                  variant="ghost"
                  size="icon-sm"
                  aria-label={label}
                  aria-pressed={frame.theme === choice}
                  className={railButton}
                  onClick={() => frame.onTheme(choice)}
                >
                  {icon}
                </Button>
              </Tooltip>
            ))}
          </div>
          <span className="flex-1" />
          <Popover open={infoOpen} onOpenChange={setInfoOpen}>
            <Tooltip text="Library info" side="right">
              <PopoverTrigger asChild>
                <Button variant="ghost" size="icon" aria-label="Library info" className={railButton}>
                  <InfoIcon />
                </Button>
              </PopoverTrigger>
            </Tooltip>
            <PopoverContent side="right" align="end" className="w-80">
              <div className="flex items-center justify-between pb-2">
                <h2 className="font-semibold">Library info</h2>
                <Button variant="ghost" size="icon-xs" aria-label="Close library info" onClick={() => setInfoOpen(false)}>
                  <XIcon />
                </Button>
              </div>
              <LibraryInfoView libraryId={library.id} refresh={key} scanning={scanning} onRescan={onRescan} />
            </PopoverContent>
          </Popover>
        </nav>

        {sidePanel !== null && (
          <aside
            id={sidePanelId}
            className="w-52 shrink-0 overflow-auto border-r border-sidebar-border bg-sidebar text-sidebar-foreground"
            {...focusRegion}
          >
            {sidePanel === "folders" && (
              <FolderTree answer={folders} current={place.kind === "folder" ? place.path : null} onChoose={changePlace} />
            )}
            {sidePanel === "smartCollections" && (
              <SmartCollections
                answer={counts}
                current={place.kind === "smartCollection" ? place.collection : null}
                onChoose={changePlace}
              />
            )}
            {sidePanel === "recent" && frame.recentPanel}
          </aside>
        )}

        <div className="flex min-w-0 flex-1 flex-col">
          {/* Rows wrap rather than cut a control: in a narrow centre the controls that do not fit beside
              the location go to a row under it, kept at the right. */}
          <header className="flex min-h-11 shrink-0 flex-wrap items-center justify-end gap-x-2 gap-y-1 border-b px-3 py-1.5" {...focusRegion}>
            <Location root={library.root} parts={parts} />
            {frame.notice !== null && <div className="max-w-full min-w-0">{frame.notice}</div>}
            <RescanButton variant="ghost" scanning={scanning} onRescan={onRescan} />
            <Tabs value={view} onValueChange={switchView}>
              <TabsList aria-label="View" className="h-7">
                <TabsTrigger value="grid" className="px-2.5">
                  Grid
                </TabsTrigger>
                <TabsTrigger value="loupe" className="px-2.5">
                  Loupe
                </TabsTrigger>
              </TabsList>
            </Tabs>
            {frame.openFolderButton}
          </header>
          <div className="relative flex min-h-0 flex-1 flex-col">{centre}</div>
        </div>

        <aside aria-label="Metadata" className="flex w-80 shrink-0 flex-col overflow-auto border-l" {...focusRegion}>
          {metadata}
        </aside>
      </div>
      {problemsOpen && scanRecord.report !== null && (
        <ScanProblems report={scanRecord.report} onClose={() => setProblemsOpen(false)} />
      )}
      <StatusBar exiftoolVersion={frame.exiftoolVersion} {...focusRegion}>
        <ScanStatus
          record={scanRecord}
          cancel={scanCancelState}
          onCancel={cancelTheScan}
          problemsOpen={problemsOpen}
          onToggleProblems={() => setProblemsOpen((isOpen) => !isOpen)}
        />
      </StatusBar>
    </div>
  );
}

/**
 * A leading part of the location, sized at nothing and growing into the room the top bar has left.
 * Cut, it keeps room for a few characters and its ellipsis: a part squeezed to a few pixels would
 * read as a stray mark. A part of only a few characters is never cut.
 */
function giveWay(text: string): string {
  return text.length > 4 ? "w-0 max-w-max min-w-[3em] grow truncate" : "shrink-0";
}

/**
 * The library's folder name and the parts of the place. The leading parts are sized at nothing and
 * grow into whatever room the top bar has left, so they give way first and the last part (the place
 * the user is in) stays whole; a line of controls is packed next to the location by that last part
 * alone.
 */
function Location({ root, parts }: { root: string; parts: string[] }) {
  const leading = parts.slice(0, -1);
  const last = parts.at(-1);
  const rootName = baseName(root);
  const leadingText = leading.map((part) => `/${part}`).join("");
  return (
    <nav aria-label="Location" className="flex max-w-full grow items-center gap-1 whitespace-nowrap">
      <Tooltip text={root}>
        <span className={cn("text-muted-foreground", last !== undefined ? giveWay(rootName) : "min-w-0 truncate")}>{rootName}</span>
      </Tooltip>
      {leading.length > 0 && (
        <span className={giveWay(leadingText)}>
          {leading.map((part, index) => (
            <span key={index}>
              <span className={cn("text-muted-foreground", index === 0 ? "pr-1" : "px-1")}>/</span>
              {part}
            </span>
          ))}
        </span>
      )}
      {last !== undefined && (
        <>
          <span className="text-muted-foreground">/</span>
          <span className="min-w-0 truncate font-medium">{last}</span>
        </>
      )}
    </nav>
  );
}

export function ErrorAlert({ children, className }: { children: ReactNode; className?: string }) {
  return (
    <p role="alert" className={cn("rounded-md border border-warning px-3 py-2 font-mono text-xs break-words", className)}>
      {children}
    </p>
  );
}

function RescanButton({
  variant,
  scanning,
  onRescan,
}: {
  variant: "ghost" | "outline";
  scanning: boolean;
  onRescan: () => void;
}) {
  const button = (
    <Button variant={variant} size="sm" className="h-7" disabled={scanning} onClick={onRescan} {...focusHome}>
      <RefreshCwIcon />
      Rescan
    </Button>
  );
  // A disabled button takes no pointer events; its wrapper carries the tooltip.
  return scanning ? (
    <Tooltip text="A scan is running">
      <span tabIndex={0} className="rounded-md outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50" {...focusHome}>
        {button}
      </span>
    </Tooltip>
  ) : (
    button
  );
}

const listItem =
  "flex w-full min-w-0 items-center gap-2 rounded-md py-1 pr-2 text-left hover:bg-sidebar-accent hover:text-sidebar-accent-foreground aria-[current=true]:bg-sidebar-accent aria-[current=true]:text-sidebar-accent-foreground outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50";

function SidePanelSection({ heading, children }: { heading: string; children: ReactNode }) {
  return (
    <section className="flex flex-col gap-1 p-2">
      <h2 className="px-1 text-[11px] font-semibold tracking-wide text-muted-foreground uppercase">{heading}</h2>
      {children}
    </section>
  );
}

function FolderTree({
  answer,
  current,
  onChoose,
}: {
  answer: CommandResult<Folder> | undefined;
  current: string | null;
  onChoose: (place: Place) => void;
}) {
  const rows: { folder: Folder; depth: number }[] = [];
  const walk = (folder: Folder, depth: number) => {
    rows.push({ folder, depth });
    for (const child of folder.children) walk(child, depth + 1);
  };
  if (answer?.ok) walk(answer.value, 0);
  // The chosen folder is scrolled into view when it is chosen and when the tree is shown anew, but
  // not when the tree is fetched again during a scan: that would take the tree from the user.
  const list = useRef<HTMLUListElement>(null);
  const listed = answer?.ok === true;
  useEffect(() => {
    if (!listed || current === null) return;
    list.current?.querySelector('[aria-current="true"]')?.scrollIntoView({ block: "nearest" });
  }, [listed, current]);
  return (
    <SidePanelSection heading="Folders">
      {answer === undefined ? (
        <p className="px-1 text-muted-foreground">Listing folders…</p>
      ) : !answer.ok ? (
        <ErrorAlert>{answer.error.message}</ErrorAlert>
      ) : (
        // As wide as the panel: the indent stops growing a few levels down (folderIndent), so a deep
        // folder keeps room for its name without scrolling across.
        <ul ref={list} className="flex flex-col pb-2">
          {rows.map(({ folder, depth }) => (
            <li key={folder.path}>
              <button
                type="button"
                className={listItem}
                style={{ paddingLeft: folderIndent(depth) }}
                aria-current={folder.path === current}
                aria-label={`${folder.name} (${photoCountText(folder.photoCount)})`}
                title={depth === 0 ? folder.name : folder.path}
                onClick={() => onChoose({ kind: "folder", path: folder.path })}
              >
                <span className="min-w-0 flex-auto truncate">{folder.name}</span>
                <span className="shrink-0 font-mono text-[11px] text-muted-foreground">{countText(folder.photoCount)}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </SidePanelSection>
  );
}

function SmartCollections({
  answer,
  current,
  onChoose,
}: {
  answer: CommandResult<Record<SmartCollection, number>> | undefined;
  current: SmartCollection | null;
  onChoose: (place: Place) => void;
}) {
  return (
    <SidePanelSection heading="Smart collections">
      {answer === undefined ? (
        <p className="px-1 text-muted-foreground">Counting photos…</p>
      ) : !answer.ok ? (
        <ErrorAlert>{answer.error.message}</ErrorAlert>
      ) : (
        <ul className="flex flex-col">
          {smartCollectionOrder.map((collection) => (
            <li key={collection}>
              <button
                type="button"
                className={cn(listItem, "pl-2")}
                aria-current={collection === current}
                aria-label={`${smartCollectionLabels[collection]} (${photoCountText(answer.value[collection])})`}
                onClick={() => onChoose({ kind: "smartCollection", collection })}
              >
                <span className="min-w-0 flex-1 truncate">{smartCollectionLabels[collection]}</span>
                <span className="font-mono text-[11px] text-muted-foreground">{countText(answer.value[collection])}</span>
              </button>
            </li>
          ))}
        </ul>
      )}
    </SidePanelSection>
  );
}

function LibraryInfoView({
  libraryId,
  refresh,
  scanning,
  onRescan,
}: {
  libraryId: number;
  refresh: string;
  scanning: boolean;
  onRescan: () => void;
}) {
  const [answer, setAnswer] = useState<CommandResult<LibraryInfo> | null>(null);
  useEffect(() => {
    let live = true;
    void libraryInfo(libraryId).then((result) => {
      if (live) setAnswer(result);
    });
    return () => {
      live = false;
    };
  }, [libraryId, refresh]);

  if (answer === null) return <p className="text-muted-foreground">Reading library info…</p>;
  if (!answer.ok) return <ErrorAlert>{answer.error.message}</ErrorAlert>;
  const info = answer.value;
  const rows: [string, string][] = [
    ["Photos", photoCountText(info.photoCount)],
    ["Backups", info.backupCount === 0 ? "None" : `${countText(info.backupCount)} · ${byteSizeText(info.backupBytes)}`],
    ["Last scan", info.lastScanAt === null ? "No finished scan" : scanTimeText(info.lastScanAt)],
    ["Could not be read", info.scanErrorCount === 0 ? "None" : photoCountText(info.scanErrorCount)],
    [
      "Not found",
      info.missingCount === 0 ? "None" : `${photoCountText(info.missingCount)}, removed if the next scan does not find them`,
    ],
  ];
  return (
    <div className="flex flex-col gap-3">
      <div>
        <h3 className="font-semibold wrap-anywhere">{baseName(info.root)}</h3>
        <p className="font-mono text-sm wrap-anywhere text-muted-foreground">{info.root}</p>
      </div>
      <dl className="grid grid-cols-[auto_1fr] gap-x-3 gap-y-1">
        {rows.map(([term, value]) => (
          <div key={term} className="contents">
            <dt className="text-muted-foreground">{term}</dt>
            <dd>{value}</dd>
          </div>
        ))}
      </dl>
      <div>
        <RescanButton variant="outline" scanning={scanning} onRescan={onRescan} />
      </div>
    </div>
  );
}

export type { PhotoSummary };
