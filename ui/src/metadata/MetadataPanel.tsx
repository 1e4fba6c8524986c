// The right-hand column for a selection: what Tamrel knows of the selected photos, the editors of
// their metadata, the apply bar, the technical values, the backup and the raw metadata of one photo.

import { CalendarIcon, PlusIcon, Undo2Icon, XIcon } from "lucide-react";
import { memo, useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";

import { assetUrl, getPhoto, getRawMetadata, getSelection, type AppError, type CommandResult } from "../shared/bridge";
import { isComposing } from "../shared/browse";
import { decimalText } from "../shared/decimal";
import {
  addKeyword,
  canClear,
  capitalise,
  checkDateDraft,
  checkEdits,
  checkZoneOffset,
  clearField,
  dateFromFileTime,
  editFieldLabels,
  editSummary,
  hasEdits,
  isBlank,
  keepField,
  keepKeyword,
  removeKeyword,
  setStars,
  shownAltitude,
  shownCoordinates,
  shownDate,
  shownText,
  typeAltitude,
  typeCoordinates,
  typeDate,
  typeText,
  useEachFileModifiedTime,
  zoneOffsets,
  type ClearableField,
  type DateDraft,
  type EditField,
  type PendingEdits,
  type TextField,
} from "../shared/editModel";
import {
  baseName,
  byteSizeText,
  cameraText,
  countText,
  dimensionsText,
  exposureText,
  fileTimeText,
  formatLabels,
  longDateText,
  mixedText,
  photoCountText,
  ratingText,
  readIssueText,
} from "../shared/format";
import { OutcomeBanner, RawMetadataDialog, RestoreControl, type JobKind, type RestoreProps } from "../jobs/JobViews";
import {
  Badge,
  Button,
  Calendar,
  cn,
  Input,
  NativeSelect,
  NativeSelectOption,
  Popover,
  PopoverContent,
  PopoverTrigger,
  Tabs,
  TabsContent,
  TabsList,
  TabsTrigger,
  Textarea,
  Tooltip,
} from "../shared/kit";
import type {
  DateTaken,
  FieldView,
  MergedFields,
  MetadataEdit,
  PhotoDetail,
  PhotoSummary,
  RawField,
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

export type FileTimeOffer = null | { kind: "one"; modified: string } | { kind: "each" };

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

const warningBox = "rounded-md border border-warning px-3 py-2 font-mono text-xs break-words";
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
    <div className="flex h-full min-h-0 flex-col gap-3 p-3">
      {one === null ? (
        <h2 className="shrink-0 font-semibold">{photoCountText(photos.length)}</h2>
      ) : (
        <div className="flex shrink-0 flex-col gap-1">
          <div className="flex h-40 items-center justify-center overflow-hidden rounded-md bg-muted">
            {one.thumbnail.kind === "made" && (
              <img src={assetUrl(one.thumbnail.path)} alt="" draggable={false} className="size-full object-contain" />
            )}
            {one.thumbnail.kind === "failed" && (
              <span className="text-xs text-muted-foreground" title={one.thumbnail.detail}>
                No thumbnail
              </span>
            )}
          </div>
          {/* The name is what tells the photo apart: the dimensions move under it when both do not fit. */}
          <div className="flex min-w-0 flex-wrap items-baseline gap-x-2">
            <span className="max-w-full min-w-0 truncate font-mono text-sm font-semibold" title={one.absolutePath}>
              {one.name}
            </span>
            {technical !== null && (
              <span className="text-[11px] text-muted-foreground">
                {dimensionsText(technical)} · {byteSizeText(technical.fileSize)}
              </span>
            )}
          </div>
        </div>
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
          <TabsList aria-label="Editor" className="w-full">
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
          {editorTabs.map((entry) => (
            <TabsContent
              key={entry.tab}
              value={entry.tab}
              forceMount
              // Reaches into the column's padding, so that the scroll bar drawn over its right edge
              // covers that padding and not the inputs and buttons.
              className="-mr-3 min-h-0 overflow-auto pr-3 data-[state=inactive]:hidden"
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
        </Tabs>
      )}
      {merged !== null && (
        <section aria-label="Apply changes" className="flex shrink-0 flex-col gap-2 border-t pt-3">
          <div className="flex items-start gap-2">
            <p aria-live="polite" className="min-w-0 flex-1 text-sm text-muted-foreground">
              {editSummary(pending)}
              {photos.length > 1 && canApply && ` Applies to ${photoCountText(photos.length)}.`}
            </p>
            <Button variant="outline" size="sm" disabled={!pendingNow || starting} onClick={discard}>
              Discard
            </Button>
            <Button size="sm" disabled={!canApply} onClick={applyEdits}>
              {starting ? "Starting…" : "Apply"}
            </Button>
          </div>
          {apply.status === "refused" && (
            <p role="alert" className={destructiveBox}>
              {apply.error.message}
            </p>
          )}
        </section>
      )}
    </div>
  );
});

// ---------------------------------------------------------------------------------------------
// Editors

interface EditorProps {
  pending: PendingEdits;
  change: (next: (edits: PendingEdits) => PendingEdits) => void;
  disabled: boolean;
}

function FieldFrame({
  field,
  set,
  clearable,
  cleared,
  disabled,
  change,
  children,
}: {
  field: EditField;
  set: boolean;
  clearable: boolean;
  cleared: boolean;
  disabled: boolean;
  change: EditorProps["change"];
  children: ReactNode;
}) {
  const label = editFieldLabels[field];
  return (
    <section aria-label={capitalise(label)} className="flex flex-col gap-1.5">
      <div className="flex h-5 items-center gap-2">
        <span className="text-sm text-muted-foreground">{capitalise(label)}</span>
        {set && <span className="text-xs text-primary">set</span>}
        <span className="flex-1" />
        {clearable && !cleared && (
          <Tooltip text={`Clear ${label}`}>
            <button
              type="button"
              aria-label={`Clear ${label}`}
              disabled={disabled}
              onClick={() => change((edits) => clearField(edits, field as ClearableField))}
              className={roundIcon}
            >
              <XIcon />
            </button>
          </Tooltip>
        )}
      </div>
      {cleared ? (
        <div className="flex items-center justify-between gap-2 rounded-md border border-warning px-3 py-1.5">
          <span className="text-sm text-warning italic">Will be cleared</span>
          <Button
            variant="outline"
            size="xs"
            aria-label={`Keep ${label}`}
            disabled={disabled}
            onClick={() => change((edits) => keepField(edits, field))}
          >
            Keep
          </Button>
        </div>
      ) : (
        children
      )}
    </section>
  );
}

/** The frame of a field whose pending entry is set or cleared, and which can be cleared while it holds a value. */
function ClearableFrame({
  field,
  entry,
  current,
  disabled,
  change,
  children,
}: {
  field: ClearableField;
  entry: { state: "set" } | { state: "clear" } | undefined;
  current: FieldView<unknown>;
  disabled: boolean;
  change: EditorProps["change"];
  children: ReactNode;
}) {
  return (
    <FieldFrame
      field={field}
      set={entry?.state === "set"}
      clearable={canClear(current)}
      cleared={entry?.state === "clear"}
      disabled={disabled}
      change={change}
    >
      {children}
    </FieldFrame>
  );
}

const roundIcon =
  "inline-flex size-4 shrink-0 items-center justify-center rounded-full text-muted-foreground hover:text-foreground disabled:pointer-events-none disabled:opacity-50 [&_svg]:size-3 outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50";

function TextEditor({ field, current, pending, change, disabled }: EditorProps & { field: TextField; current: FieldView<string> }) {
  const entry = pending[field];
  const value = entry?.state === "set" ? entry.value : shownText(current);
  const placeholder = current.kind === "mixed" ? mixedText(current.distinctCount) : `No ${editFieldLabels[field]}`;
  const setClass = entry?.state === "set" && "border-primary dark:border-primary";
  const onText = (text: string) => change((edits) => typeText(edits, field, text, current));
  return (
    <ClearableFrame field={field} entry={entry} current={current} disabled={disabled} change={change}>
      {field === "description" ? (
        <Textarea
          aria-label={capitalise(editFieldLabels[field])}
          rows={3}
          value={value}
          placeholder={placeholder}
          disabled={disabled}
          onChange={(event) => onText(event.target.value)}
          className={cn("min-h-16 resize-y", setClass)}
        />
      ) : (
        <Input
          aria-label={capitalise(editFieldLabels[field])}
          value={value}
          placeholder={placeholder}
          disabled={disabled}
          onChange={(event) => onText(event.target.value)}
          className={cn("h-8", setClass)}
        />
      )}
    </ClearableFrame>
  );
}

function CoordinatesEditor({ current, pending, change, disabled }: EditorProps & { current: MergedFields["coordinates"] }) {
  const entry = pending.coordinates;
  const draft = entry?.state === "set" ? entry.value : shownCoordinates(current);
  const setClass = entry?.state === "set" && "border-primary dark:border-primary";
  const onDraft = (latitude: string, longitude: string) =>
    change((edits) => typeCoordinates(edits, { latitude, longitude }, current));
  return (
    <ClearableFrame field="coordinates" entry={entry} current={current} disabled={disabled} change={change}>
      <div className="flex gap-2">
        <Input
          aria-label="Latitude"
          placeholder="Latitude"
          inputMode="decimal"
          value={draft.latitude}
          disabled={disabled}
          onChange={(event) => onDraft(event.target.value, draft.longitude)}
          className={cn("h-8 font-mono text-sm md:text-sm", setClass)}
        />
        <Input
          aria-label="Longitude"
          placeholder="Longitude"
          inputMode="decimal"
          value={draft.longitude}
          disabled={disabled}
          onChange={(event) => onDraft(draft.latitude, event.target.value)}
          className={cn("h-8 font-mono text-sm md:text-sm", setClass)}
        />
      </div>
      {entry === undefined && current.kind === "mixed" && (
        <p className="text-sm text-muted-foreground italic">{mixedText(current.distinctCount)}</p>
      )}
    </ClearableFrame>
  );
}

function AltitudeEditor({ current, pending, change, disabled }: EditorProps & { current: MergedFields["altitude"] }) {
  const entry = pending.altitude;
  return (
    <ClearableFrame field="altitude" entry={entry} current={current} disabled={disabled} change={change}>
      <div className="flex items-center gap-2">
        <Input
          aria-label="Altitude in meters"
          inputMode="decimal"
          value={entry?.state === "set" ? entry.value : shownAltitude(current)}
          placeholder={current.kind === "mixed" ? mixedText(current.distinctCount) : "No altitude"}
          disabled={disabled}
          onChange={(event) => change((edits) => typeAltitude(edits, event.target.value, current))}
          className={cn("h-8 font-mono", entry?.state === "set" && "border-primary dark:border-primary")}
        />
        <span className="text-muted-foreground">m</span>
      </div>
    </ClearableFrame>
  );
}

function ForeignValue({ raw }: { raw: string }) {
  return (
    <p className="rounded-md border border-destructive px-3 py-1.5 wrap-anywhere">
      <span className="font-mono">{raw}</span> <span className="text-xs text-destructive">from another app</span>
    </p>
  );
}

function DateEditor({
  current,
  offer,
  pending,
  change,
  disabled,
}: EditorProps & { current: MergedFields["dateTaken"]; offer: FileTimeOffer }) {
  const entry = pending.dateTaken;
  if (entry === "eachFileModifiedTime") {
    return (
      <FieldFrame field="dateTaken" set clearable={false} cleared={false} disabled={disabled} change={change}>
        <div className="flex items-center justify-between gap-2 rounded-md border border-primary px-3 py-1.5">
          <span className="text-sm">From each photo's file modified time</span>
          <Button
            variant="outline"
            size="xs"
            aria-label="Keep date taken"
            disabled={disabled}
            onClick={() => change((edits) => keepField(edits, "dateTaken"))}
          >
            Keep
          </Button>
        </div>
      </FieldFrame>
    );
  }
  const shown = shownDate(current);
  const draft: DateDraft = entry ?? shown;
  const onDraft = (next: DateDraft) => change((edits) => typeDate(edits, next, current));
  const checked = checkDateDraft(draft);
  const listed = (offset: string | null) => offset !== null && zoneOffsets.some((zone) => zone.offset === offset);
  return (
    <FieldFrame field="dateTaken" set={entry !== undefined} clearable={false} cleared={false} disabled={disabled} change={change}>
      {current.kind === "same" && current.value?.kind === "foreign" && <ForeignValue raw={current.value.raw} />}
      <div className="grid grid-cols-[3fr_2fr] gap-2">
        <DatePicker date={draft.date} disabled={disabled} onPick={(date) => onDraft({ ...draft, date })} />
        <Input
          aria-label="Time"
          placeholder="HH:MM:SS"
          value={draft.time}
          disabled={disabled}
          autoComplete="off"
          autoCorrect="off"
          autoCapitalize="off"
          spellCheck={false}
          onChange={(event) => onDraft({ ...draft, time: event.target.value })}
          className={cn("h-8 font-mono", entry !== undefined && "border-primary dark:border-primary")}
        />
      </div>
      <NativeSelect
        size="sm"
        aria-label="Zone offset"
        value={draft.zoneOffset ?? ""}
        disabled={disabled}
        onChange={(event) => onDraft({ ...draft, zoneOffset: event.target.value === "" ? null : checkZoneOffset(event.target.value) })}
      >
        <NativeSelectOption value="">Zone unknown</NativeSelectOption>
        {shown.zoneOffset !== null && !listed(shown.zoneOffset) && (
          <NativeSelectOption value={shown.zoneOffset}>{shown.zoneOffset} (from this photo)</NativeSelectOption>
        )}
        {draft.zoneOffset !== null && draft.zoneOffset !== shown.zoneOffset && !listed(draft.zoneOffset) && (
          <NativeSelectOption value={draft.zoneOffset}>{draft.zoneOffset} (file modified time)</NativeSelectOption>
        )}
        {zoneOffsets.map((zone) => (
          <NativeSelectOption key={zone.offset} value={zone.offset}>
            {zone.offset} {zone.places}
          </NativeSelectOption>
        ))}
      </NativeSelect>
      {checked.kind === "value" && <p className="text-sm text-muted-foreground">{longDateText(checked.value)}</p>}
      {entry === undefined && current.kind === "same" && current.value === null && (
        <p className="text-muted-foreground italic">No date</p>
      )}
      {entry === undefined && current.kind === "mixed" && (
        <p className="text-muted-foreground italic">{mixedText(current.distinctCount)}</p>
      )}
      {entry === undefined && offer !== null && (
        <section aria-label="File modified time" className="flex items-center gap-2 rounded-md border border-dashed px-3 py-2">
          <div className="min-w-0 flex-1">
            {offer.kind === "one" ? (
              <>
                <p className="text-muted-foreground">File modified</p>
                <p className="font-mono">{fileTimeText(offer.modified)}</p>
              </>
            ) : (
              <p className="text-muted-foreground">Each photo's file modified time</p>
            )}
          </div>
          <Button
            variant="outline"
            size="sm"
            disabled={disabled}
            aria-label={
              offer.kind === "one" ? "Use the file modified time as date taken" : "Use each photo's file modified time as date taken"
            }
            onClick={() =>
              change((edits) =>
                offer.kind === "one" ? typeDate(edits, dateFromFileTime(offer.modified), current) : useEachFileModifiedTime(edits),
              )
            }
          >
            Use it
          </Button>
        </section>
      )}
    </FieldFrame>
  );
}

function parseDraftDate(date: string): Date {
  const match = /^([0-9]{4})-([0-9]{2})-([0-9]{2})$/.exec(date);
  if (match === null) throw new Error(`Date "${date}" is not in the form YYYY-MM-DD`);
  // A local calendar date; setFullYear keeps years below 100 where they are.
  const day = new Date(2000, Number(match[2]) - 1, Number(match[3]));
  day.setFullYear(Number(match[1]));
  return day;
}

export function formatDraftDate(day: Date): string {
  return `${String(day.getFullYear()).padStart(4, "0")}-${String(day.getMonth() + 1).padStart(2, "0")}-${String(day.getDate()).padStart(2, "0")}`;
}

function monthStart(year: number, month: number): Date {
  const day = new Date(2000, month, 1);
  day.setFullYear(year);
  return day;
}

function DatePicker({ date, disabled, onPick }: { date: string; disabled: boolean; onPick: (date: string) => void }) {
  const [open, setOpen] = useState(false);
  const selected = date === "" ? undefined : parseDraftDate(date);
  const thisYear = new Date().getFullYear();
  const shownYear = selected?.getFullYear() ?? thisYear;
  return (
    <Popover open={open} onOpenChange={setOpen}>
      <PopoverTrigger asChild>
        <Button
          variant="outline"
          aria-label="Date"
          disabled={disabled}
          className="h-8 w-full justify-start px-2 font-mono text-sm font-normal has-[>svg]:px-2"
        >
          <CalendarIcon className="opacity-60" />
          {date === "" ? <span className="font-sans text-muted-foreground">Pick a date</span> : date}
        </Button>
      </PopoverTrigger>
      <PopoverContent align="start" className="w-auto p-0">
        <Calendar
          mode="single"
          required
          selected={selected}
          defaultMonth={selected ?? new Date()}
          captionLayout="dropdown"
          startMonth={monthStart(Math.min(1800, shownYear), 0)}
          endMonth={monthStart(Math.max(thisYear, shownYear), 11)}
          onSelect={(day: Date) => {
            onPick(formatDraftDate(day));
            setOpen(false);
          }}
        />
      </PopoverContent>
    </Popover>
  );
}

function KeywordsEditor({
  merged,
  readableCount,
  pending,
  change,
  disabled,
}: EditorProps & { merged: MergedFields; readableCount: number }) {
  const [typed, setTyped] = useState("");
  const held = { keywords: merged.keywords, photoCount: readableCount };
  const add = pending.keywords?.add ?? [];
  const remove = pending.keywords?.remove ?? [];
  const newOnes = add.filter((keyword) => !merged.keywords.some((entry) => entry.keyword === keyword));
  const addTyped = () => {
    if (isBlank(typed) || disabled) return;
    const keyword = typed;
    change((edits) => addKeyword(edits, keyword, held));
    setTyped("");
  };
  const removeButton = (keyword: string) => (
    <KeywordButton
      label={`Remove keyword ${keyword}`}
      tip="Remove"
      disabled={disabled}
      onClick={() => change((edits) => removeKeyword(edits, keyword, held))}
    >
      <XIcon />
    </KeywordButton>
  );
  return (
    <FieldFrame field="keywords" set={pending.keywords !== undefined} clearable={false} cleared={false} disabled={disabled} change={change}>
      {merged.keywords.length === 0 && newOnes.length === 0 ? (
        <p className="text-muted-foreground italic">No keywords</p>
      ) : (
        <ul aria-label="Keywords" className="flex flex-wrap gap-1.5">
          {merged.keywords.map(({ keyword, count }) => {
            const removed = remove.includes(keyword);
            const added = add.includes(keyword);
            const partly = count < readableCount;
            return (
              <li key={keyword}>
                <Badge
                  variant="secondary"
                  className={cn(
                    keywordPill,
                    removed && "border-warning text-warning line-through",
                    added && "border-primary",
                  )}
                >
                  {keyword}
                  {partly && (
                    <span className="text-muted-foreground no-underline">
                      {added ? `all ${countText(readableCount)}` : `${countText(count)} of ${countText(readableCount)}`}
                    </span>
                  )}
                  {removed || added ? (
                    <KeywordButton label={`Keep keyword ${keyword}`} tip="Keep" disabled={disabled} onClick={() => change((edits) => keepKeyword(edits, keyword))}>
                      <Undo2Icon />
                    </KeywordButton>
                  ) : (
                    <>
                      {partly && (
                        <KeywordButton
                          label={`Add keyword ${keyword} to all`}
                          tip="Add to all photos"
                          disabled={disabled}
                          onClick={() => change((edits) => addKeyword(edits, keyword, held))}
                        >
                          <PlusIcon />
                        </KeywordButton>
                      )}
                      {removeButton(keyword)}
                    </>
                  )}
                </Badge>
              </li>
            );
          })}
          {newOnes.map((keyword) => (
            <li key={`new:${keyword}`}>
              <Badge variant="secondary" className={cn(keywordPill, "border-primary")}>
                {keyword}
                {removeButton(keyword)}
              </Badge>
            </li>
          ))}
        </ul>
      )}
      <div className="flex gap-2">
        <Input
          aria-label="New keyword"
          placeholder="Add a keyword"
          value={typed}
          disabled={disabled}
          onChange={(event) => setTyped(event.target.value)}
          onKeyDown={(event) => {
            if (event.key === "Enter" && !isComposing(event)) {
              event.preventDefault();
              addTyped();
            }
          }}
          className="h-8"
        />
        <Button variant="outline" size="sm" disabled={isBlank(typed) || disabled} onClick={addTyped}>
          Add
        </Button>
      </div>
    </FieldFrame>
  );
}

// A keyword longer than the column wraps inside its pill, which keeps its buttons in view.
const keywordPill = "max-w-full gap-1 py-1 font-normal whitespace-normal wrap-anywhere";

function KeywordButton({
  label,
  tip,
  disabled,
  onClick,
  children,
}: {
  label: string;
  tip: string;
  disabled: boolean;
  onClick: () => void;
  children: ReactNode;
}) {
  return (
    <Tooltip text={tip}>
      <button type="button" aria-label={label} disabled={disabled} onClick={onClick} className={roundIcon}>
        {children}
      </button>
    </Tooltip>
  );
}

function StarsEditor({ merged, pending, change, disabled }: EditorProps & { merged: MergedFields }) {
  const rating = merged.rating;
  const entry = pending.rating;
  const same = rating.kind === "same" ? rating.value : null;
  const shownStars = entry?.state === "set" ? entry.value : same?.kind === "value" ? same.stars : null;
  const clearable = rating.kind === "mixed" || same?.kind === "foreign" || (same?.kind === "value" && same.stars > 0);
  return (
    <FieldFrame
      field="rating"
      set={entry?.state === "set"}
      clearable={clearable}
      cleared={entry?.state === "clear"}
      disabled={disabled}
      change={change}
    >
      {entry === undefined && same?.kind === "foreign" && <ForeignValue raw={same.raw} />}
      {entry === undefined && rating.kind === "mixed" && (
        <p className="text-sm text-muted-foreground">Mixed: {rating.values.map(ratingText).join(", ")}</p>
      )}
      <div role="group" aria-label="Stars" className="flex gap-0.5">
        {[1, 2, 3, 4, 5].map((stars) => (
          <button
            key={stars}
            type="button"
            aria-label={stars === 1 ? "1 star" : `${stars} stars`}
            aria-pressed={shownStars === stars}
            disabled={disabled}
            onClick={() => change((edits) => setStars(edits, stars, rating))}
            className={cn(
              "rounded-sm text-lg leading-none outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50 disabled:opacity-50",
              shownStars !== null && stars <= shownStars ? "text-primary" : "text-muted-foreground/40",
            )}
          >
            ★
          </button>
        ))}
      </div>
    </FieldFrame>
  );
}

// ---------------------------------------------------------------------------------------------
// Technical values, backup, raw metadata

function Pairs({ rows }: { rows: [string, string | null][] }) {
  return (
    <dl className="grid grid-cols-[auto_1fr] gap-x-3 gap-y-1 text-sm">
      {rows.map(([label, value]) => (
        <div key={label} className="contents">
          <dt className="text-muted-foreground">{label}</dt>
          <dd className={cn("font-mono wrap-anywhere", value === null && "font-sans text-muted-foreground")}>{value ?? "None"}</dd>
        </div>
      ))}
    </dl>
  );
}

function viewText<T>(view: FieldView<T>, text: (value: T) => string): string | null {
  if (view.kind === "mixed") return mixedText(view.distinctCount);
  return view.value === null ? null : text(view.value);
}

function TechnicalBlock({ merged, photo, detail }: { merged: MergedFields; photo: PhotoSummary | null; detail: PhotoDetail | null }) {
  if (photo !== null && detail !== null) {
    const t = detail.technical;
    return (
      <section aria-label="Technical" className="flex flex-col gap-3">
        <Pairs
          rows={[
            ["Camera", cameraText(t.cameraMake, t.cameraModel)],
            ["Lens", t.lens],
            ["Focal length", t.focalLength === null ? null : `${decimalText(t.focalLength)} mm`],
            ["Exposure", exposureText(t)],
            ["Orientation", t.orientation],
            ["Dimensions", dimensionsText(t)],
            ["File size", byteSizeText(t.fileSize)],
            ["File modified", fileTimeText(t.fileModifiedAt)],
            ["Sub-seconds", t.subSeconds === null ? null : `.${t.subSeconds}`],
            ["Path", photo.absolutePath],
          ]}
        />
        <RawMetadataButton photo={photo} />
      </section>
    );
  }
  const t = merged.technical;
  return (
    <section aria-label="Technical">
      <Pairs
        rows={[
          ["Camera", viewText(t.cameraModel, (model) => model)],
          ["Lens", viewText(t.lens, (lens) => lens)],
          ["Format", viewText(t.format, (format) => formatLabels[format])],
          ["Total size", byteSizeText(t.totalSize)],
        ]}
      />
    </section>
  );
}

function RawMetadataButton({ photo }: { photo: PhotoSummary }) {
  const [state, setState] = useState<
    { status: "idle" } | { status: "reading" } | { status: "failed"; message: string } | { status: "open"; fields: RawField[] }
  >({ status: "idle" });
  // Set on every mount, not only at creation: a component mounted again (as StrictMode does) would
  // otherwise drop every answer and stay at "Reading raw metadata…".
  const live = useRef(false);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  const read = () => {
    setState({ status: "reading" });
    void getRawMetadata(photo.id).then((answer) => {
      if (!live.current) return;
      setState(answer.ok ? { status: "open", fields: answer.value } : { status: "failed", message: answer.error.message });
    });
  };
  return (
    <div className="flex flex-col gap-2">
      <div>
        <Button variant="outline" size="sm" disabled={state.status === "reading"} onClick={read}>
          {state.status === "reading" ? "Reading raw metadata…" : "Show raw metadata"}
        </Button>
      </div>
      {state.status === "failed" && (
        <p role="alert" className={warningBox}>
          {state.message}
        </p>
      )}
      {state.status === "open" && (
        <RawMetadataDialog fileName={photo.name} fields={state.fields} onClose={() => setState({ status: "idle" })} />
      )}
    </div>
  );
}

function BackupSection({ photos, backupCount, editsPending, onRestore }: RestoreProps) {
  if (photos.length === 0) throw new Error("The panel got an empty selection");
  const one = photos.length === 1;
  let text: ReactNode;
  if (backupCount === 0) {
    text = one ? "No backup: Tamrel has not changed this photo." : "No backup: Tamrel has not changed these photos.";
  } else if (one) {
    text = (
      <>
        Tamrel keeps this photo as it was before its first change, as{" "}
        <span className="font-mono">{baseName(photos[0].name)}_original</span>.
      </>
    );
  } else {
    text = `${countText(backupCount)} of ${photoCountText(photos.length)} have a backup.`;
  }
  return (
    <section aria-label="Backup" className="flex flex-col gap-2 border-t pt-3 text-sm">
      <h3 className="text-[11px] font-semibold tracking-wide text-muted-foreground uppercase">Backup</h3>
      <p>{text}</p>
      <RestoreControl photos={photos} backupCount={backupCount} editsPending={editsPending} onRestore={onRestore} />
      {editsPending && backupCount > 0 && <p className="text-muted-foreground">Apply or discard your changes first.</p>}
    </section>
  );
}
