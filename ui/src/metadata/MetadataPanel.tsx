// The right-hand column for a selection: what Tamrel knows of the selected photos, the editors of
// their metadata, the apply bar, the technical values, the backup and the raw metadata of one photo.

import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";

import { AltitudeEditor } from "./AltitudeEditor";
import { BackupSection } from "./BackupSection";
import { assetUrl, getPhoto, getSelection, type AppError, type CommandResult } from "../shared/bridge";
import { CoordinatesEditor } from "./CoordinatesEditor";
import { DateEditor, type FileTimeOffer } from "./DateEditor";
import { checkEdits, editSummary, hasEdits, type EditField, type PendingEdits } from "../shared/editModel";
import { warningBox } from "./FieldFrame";
import { byteSizeText, dimensionsText, photoCountText, readIssueText } from "../shared/format";
import { OutcomeBanner, type JobKind } from "../jobs/JobViews";
import { KeywordsEditor } from "./KeywordsEditor";
import { Button, cn, FocusRingOver, Tabs, TabsContent, TabsList, TabsTrigger } from "../shared/kit";
import { focusHome } from "../shared/focus";
import { StarsEditor } from "./StarsEditor";
import { TechnicalBlock } from "./TechnicalBlock";
import { TextEditor } from "./TextEditor";
import type {
  DateTaken,
  FieldView,
  MergedFields,
  MetadataEdit,
  PhotoDetail,
  PhotoSummary,
  SelectionView,
  WriteReport,
} from "../shared/types";

export const editorTabs = [
  { tab: "date", label: "Date", fields: ["dateTaken"] },
  { tab: "location", label: "Location", fields: ["coordinates", "altitude", "locationName", "city", "region", "country"] },
  { tab: "description", label: "Description", fields: ["title", "description", "creator", "copyright", "keywords", "rating"] },
  { tab: "technical", label: "Technical", fields: [] },
] as const satisfies readonly { tab: string; label: string; fields: readonly EditField[] }[];

export type EditorTab = (typeof editorTabs)[number]["tab"];

export interface MetadataPanelProps {
  photos: PhotoSummary[];
  outcome: { kind: JobKind; report: WriteReport } | null;
  tab: EditorTab;
  onTabChange: (tab: EditorTab) => void;
  onPendingEditsChange: (pending: boolean) => void;
  onApply: (photoIds: number[], edit: MetadataEdit) => Promise<AppError | null>;
  onRestore: (photoIds: number[]) => Promise<AppError | null>;
}

type ApplyStatus = { status: "idle" } | { status: "starting" } | { status: "refused"; error: AppError };

/** Whether the date editor offers the file modified time as the date taken. */
export function fileTimeOffer(
  date: FieldView<DateTaken>,
  allReadable: boolean,
  fileTime: string | "many" | null,
): FileTimeOffer {
  if (date.kind !== "same" || (date.value !== null && date.value.kind !== "foreign")) return null;
  if (!allReadable || fileTime === null) return null;
  return fileTime === "many" ? { kind: "each" } : { kind: "one", modified: fileTime };
}

/** Text fields take their own undo; elsewhere Ctrl+Z discards the pending edits. */
function isTextField(element: Element | null): boolean {
  if (element === null) return false;
  if (element instanceof HTMLTextAreaElement) return true;
  if (element instanceof HTMLInputElement) {
    return !["button", "checkbox", "radio", "range", "color", "file", "image", "reset", "submit", "hidden"].includes(
      element.type,
    );
  }
  return element instanceof HTMLElement && element.isContentEditable;
}

const destructiveBox = "rounded-md border border-destructive px-3 py-2 font-mono text-xs break-words";

// Drawn again only when its own inputs change, not on every scan progress event around it.
export const MetadataPanel = memo(function MetadataPanel({
  photos,
  outcome,
  tab,
  onTabChange,
  onPendingEditsChange,
  onApply,
  onRestore,
}: MetadataPanelProps) {
  if (photos.length === 0) throw new Error("The panel got an empty selection");
  const [selection, setSelection] = useState<CommandResult<SelectionView> | undefined>(undefined);
  const [detail, setDetail] = useState<CommandResult<PhotoDetail> | undefined>(undefined);
  const [pending, setPending] = useState<PendingEdits>({});
  const [apply, setApply] = useState<ApplyStatus>({ status: "idle" });

  // The ids keep their identity while the photos come in the same order, so that a refetched list
  // asks for nothing again; worked out only when the photos change, not on every render.
  const lastIds = useRef<number[]>([]);
  const photoIds = useMemo(() => {
    const last = lastIds.current;
    const same = last.length === photos.length && photos.every((photo, i) => photo.id === last[i]);
    return same ? last : photos.map((photo) => photo.id);
  }, [photos]);
  lastIds.current = photoIds;

  useEffect(() => {
    let live = true;
    const ids = photoIds;
    void getSelection(ids).then((answer) => {
      if (!live) return;
      setSelection(answer);
      if (answer.ok && ids.length === 1 && answer.value.merged !== null) {
        void getPhoto(ids[0]).then((photo) => {
          if (live) setDetail(photo);
        });
      }
    });
    return () => {
      live = false;
    };
  }, [photoIds]);

  const pendingNow = hasEdits(pending);
  const reporter = useRef(onPendingEditsChange);
  reporter.current = onPendingEditsChange;
  useEffect(() => reporter.current(pendingNow), [pendingNow]);
  useEffect(() => () => reporter.current(false), []);

  const merged: MergedFields | null = selection?.ok ? selection.value.merged : null;
  const unreadable = selection?.ok ? selection.value.unreadable : [];
  const readableCount = selection?.ok ? photos.length - unreadable.length : 0;
  const starting = apply.status === "starting";
  const check = checkEdits(pending);
  const canApply = pendingNow && check.kind === "ready" && !starting;

  const change = useCallback((next: (edits: PendingEdits) => PendingEdits) => {
    setPending(next);
    setApply({ status: "idle" });
  }, []);

  const discard = useCallback(() => {
    setPending({});
    setApply({ status: "idle" });
  }, []);

  const applyEdits = useCallback(() => {
    const checked = checkEdits(pending);
    if (checked.kind === "blocked") {
      throw new Error(`Apply ran with edits that cannot be written: ${checked.problems.join(" ")}`);
    }
    setApply({ status: "starting" });
    void onApply(photoIds, checked.edit).then((error) => {
      if (error !== null) setApply({ status: "refused", error });
    });
  }, [pending, onApply, photoIds]);

  // Ctrl+S applies, Ctrl+Z outside a text field discards.
  const keys = useRef({ canApply, applyEdits, discard, pendingNow, starting });
  keys.current = { canApply, applyEdits, discard, pendingNow, starting };
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (!event.ctrlKey || event.shiftKey || event.metaKey || event.altKey) return;
      // Caps Lock gives the capital letter without Shift; the keys mean the same then.
      const key = event.key.toLowerCase();
      if (key === "s") {
        event.preventDefault();
        if (keys.current.canApply) keys.current.applyEdits();
      } else if (key === "z" && !isTextField(document.activeElement)) {
        event.preventDefault();
        if (keys.current.pendingNow && !keys.current.starting) keys.current.discard();
      }
    };
    document.addEventListener("keydown", onKeyDown);
    return () => document.removeEventListener("keydown", onKeyDown);
  }, []);

  const one = photos.length === 1 ? photos[0] : null;
  const technical = detail?.ok ? detail.value.technical : null;
  const fileTime = one === null ? "many" : technical !== null ? technical.fileModifiedAt : null;
  const offer = merged === null ? null : fileTimeOffer(merged.dateTaken, unreadable.length === 0, fileTime);

  const tabChanged = (value: string) => {
    const entry = editorTabs.find((candidate) => candidate.tab === value);
    if (entry === undefined) throw new Error(`The editor has no tab "${value}"`);
    onTabChange(entry.tab);
  };

  const editorProps = { pending, change, disabled: starting };

  return (
    <div className="flex h-full min-h-0 flex-col">
      {/* Everything but the apply bar. Its parts keep the height their content needs, the preview
          giving way down to 4rem and the tabs down to 10rem; where the column is shorter than that,
          this part scrolls, and the apply bar under it stays in view. */}
      <div className="flex min-h-0 flex-1 flex-col gap-3 overflow-y-auto p-3">
        {one === null ? (
          <h2 className="shrink-0 font-semibold">{photoCountText(photos.length)}</h2>
        ) : (
          <>
            <div className="flex h-40 min-h-16 shrink items-center justify-center overflow-hidden rounded-md bg-muted">
              {one.thumbnail.kind === "made" && (
                <img src={assetUrl(one.thumbnail.path)} alt="" draggable={false} className="size-full object-contain" />
              )}
              {one.thumbnail.kind === "failed" && (
                <span className="text-xs text-muted-foreground" title={one.thumbnail.detail}>
                  No thumbnail
                </span>
              )}
            </div>
            {/* The name is what tells the photo apart: shown whole, wrapped between words and, in a
                word longer than the column, between characters; the dimensions move under it when
                both do not fit. Close under the preview. */}
            <div className="-mt-2 flex min-w-0 shrink-0 flex-wrap items-baseline gap-x-2">
              <span className="max-w-full min-w-0 font-mono text-sm font-semibold wrap-anywhere" title={one.absolutePath}>
                {one.name}
              </span>
              {technical !== null && (
                <span className="text-[11px] text-muted-foreground">
                  {dimensionsText(technical)} · {byteSizeText(technical.fileSize)}
                </span>
              )}
            </div>
          </>
        )}
        {outcome !== null && <OutcomeBanner kind={outcome.kind} report={outcome.report} photos={photos} />}
        {selection === undefined && <p className="text-muted-foreground">Reading metadata…</p>}
        {selection !== undefined && !selection.ok && (
          <p role="alert" className={warningBox}>
            {selection.error.message}
          </p>
        )}
        {unreadable.length > 0 && (
          <section
            aria-label="Photos that could not be read"
            className="flex shrink-0 flex-col gap-1 rounded-md border border-warning px-3 py-2 text-sm"
          >
            <p className="font-semibold">
              {unreadable.length === 1 ? "1 photo could not be read" : `${photoCountText(unreadable.length)} could not be read`}
            </p>
            {/* A list of its own height at most, scrolling by itself: a selection with thousands of
                unreadable photos leaves the editors and the apply bar where they are. */}
            <ul className="-mr-3 flex max-h-32 flex-col gap-1 overflow-auto pr-3">
              {unreadable.map((photo) => (
                <li key={photo.photoId} className="flex flex-col font-mono text-xs wrap-anywhere">
                  <span>{photo.path}</span>
                  <span className="text-muted-foreground">{photo.detail}</span>
                </li>
              ))}
            </ul>
            {readableCount > 0 && (
              <p className="text-muted-foreground">The fields below show the other photos. Apply still tries to write every photo.</p>
            )}
          </section>
        )}
        {detail !== undefined && !detail.ok && (
          <p role="alert" className={warningBox}>
            {detail.error.message}
          </p>
        )}
        {detail?.ok && detail.value.readIssues.length > 0 && (
          <section
            aria-label="Values that could not be read"
            className="flex shrink-0 flex-col gap-1 rounded-md border border-warning px-3 py-2 text-sm"
          >
            <p className="font-semibold">Some values could not be read</p>
            <ul className="-mr-3 flex max-h-32 flex-col gap-1 overflow-auto pr-3">
              {detail.value.readIssues.map((issue, index) => (
                <li key={index} className="break-words">
                  {readIssueText(issue)}
                </li>
              ))}
            </ul>
          </section>
        )}
        {selection?.ok && (
          <Tabs value={tab} onValueChange={tabChanged} className="min-h-40 flex-1">
            {/* Where the focus goes when the control that had it in the column turns off or goes away. */}
            <TabsList aria-label="Editor" className="w-full" {...focusHome}>
              {editorTabs.map((entry) => {
                const changed = entry.fields.some((field) => field in pending);
                return (
                  // Sized by their labels, so that a tab with its dot takes the room it needs from the others.
                  <TabsTrigger key={entry.tab} value={entry.tab} className="min-w-0 flex-auto px-1.5 text-xs">
                    {entry.label}
                    {changed && (
                      <>
                        <span aria-hidden="true" className="size-1.5 shrink-0 rounded-full bg-primary" />
                        <span className="sr-only">, has changes</span>
                      </>
                    )}
                  </TabsTrigger>
                );
              })}
            </TabsList>
            {/* Reaches into the column's padding, so that the scroll bar drawn over its right edge
                covers that padding and not the inputs and buttons, and a little to the left and up,
                so that the focus ring of a field at the edge is drawn whole inside the scrolling box. */}
            <div className="relative -mt-1 -mr-3 -ml-1 flex min-h-0 flex-1 flex-col">
              {editorTabs.map((entry) => (
                <TabsContent
                  key={entry.tab}
                  value={entry.tab}
                  forceMount
                  className="peer min-h-0 overflow-auto pt-1 pr-3 pl-1 data-[state=inactive]:hidden"
                >
                  <div className="flex flex-col gap-4 pb-2">
                    {entry.tab === "technical" ? (
                      <>
                        {merged !== null && (one === null || technical !== null) && (
                          <TechnicalBlock merged={merged} photo={one} detail={detail?.ok ? detail.value : null} />
                        )}
                        <BackupSection
                          photos={photos}
                          backupCount={selection.value.backupCount}
                          editsPending={pendingNow || starting}
                          onRestore={onRestore}
                        />
                      </>
                    ) : merged === null ? (
                      <p className="text-muted-foreground">No values to edit: no photo of the selection could be read.</p>
                    ) : entry.tab === "date" ? (
                      <DateEditor current={merged.dateTaken} offer={offer} {...editorProps} />
                    ) : entry.tab === "location" ? (
                      <>
                        <CoordinatesEditor current={merged.coordinates} {...editorProps} />
                        <AltitudeEditor current={merged.altitude} {...editorProps} />
                        {(["locationName", "city", "region", "country"] as const).map((field) => (
                          <TextEditor key={field} field={field} current={merged[field]} {...editorProps} />
                        ))}
                      </>
                    ) : (
                      <>
                        {(["title", "description", "creator", "copyright"] as const).map((field) => (
                          <TextEditor key={field} field={field} current={merged[field]} {...editorProps} />
                        ))}
                        <KeywordsEditor merged={merged} readableCount={readableCount} {...editorProps} />
                        <StarsEditor merged={merged} {...editorProps} />
                      </>
                    )}
                  </div>
                </TabsContent>
              ))}
              <FocusRingOver />
            </div>
          </Tabs>
        )}
      </div>
      {merged !== null && (
        // A bounded share of the column, whatever the edit: a long summary scrolls in its own box
        // rather than take the editor's room, and the count of photos it applies to stays under it.
        <section aria-label="Apply changes" className="mx-3 mb-3 flex max-h-1/3 shrink-0 flex-col gap-2 border-t pt-3">
          <div className="flex min-h-8 items-start gap-2">
            <div aria-live="polite" className="flex min-h-0 min-w-0 flex-1 flex-col self-stretch text-sm text-muted-foreground">
              <ScrollingText>{editSummary(pending)}</ScrollingText>
              {photos.length > 1 && canApply && <p className="shrink-0">{`Applies to ${photoCountText(photos.length)}.`}</p>}
            </div>
            <Button variant="outline" size="sm" disabled={!pendingNow || starting} onClick={discard}>
              Discard
            </Button>
            <Button size="sm" disabled={!canApply} onClick={applyEdits}>
              {starting ? "Starting…" : "Apply"}
            </Button>
          </div>
          {apply.status === "refused" && (
            <p role="alert" className={cn(destructiveBox, "min-h-10 shrink overflow-y-auto")}>
              {apply.error.message}
            </p>
          )}
        </section>
      )}
    </div>
  );
});

/**
 * A text in a box that gives way to the room its parent has and scrolls what does not fit. While it
 * holds more than it shows it is a Tab stop, so that it can be scrolled from the keyboard, with its
 * focus ring drawn over it.
 */
function ScrollingText({ children }: { children: ReactNode }) {
  const box = useRef<HTMLParagraphElement>(null);
  const [overflows, setOverflows] = useState(false);
  useLayoutEffect(() => {
    const element = box.current;
    if (element === null) return;
    const measure = () => setOverflows(element.scrollHeight > element.clientHeight + 1);
    measure();
    // The box changes size with the column, the text inside it with the edit.
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    if (element.firstElementChild !== null) observer.observe(element.firstElementChild);
    return () => observer.disconnect();
  }, []);
  return (
    <div className="relative flex min-h-0 flex-col">
      <p ref={box} tabIndex={overflows ? 0 : undefined} className="peer min-h-0 overflow-y-auto outline-none">
        <span className="block">{children}</span>
      </p>
      <FocusRingOver />
    </div>
  );
}
