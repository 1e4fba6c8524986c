// The editor of the date taken: a day from a calendar, a time and a zone offset, and the file
// modified time offered when the photos have no date Tamrel can read.

import { CalendarIcon } from "lucide-react";
import { useRef, useState } from "react";

import {
  checkDateDraft,
  checkZoneOffset,
  dateFromFileTime,
  keepField,
  shownDate,
  typeDate,
  useEachFileModifiedTime,
  zoneOffsets,
  type DateDraft,
} from "../shared/editModel";
import { focusPlace } from "../shared/focus";
import { FieldFrame, ForeignValue, type EditorProps } from "./FieldFrame";
import { fileTimeText, longDateText, mixedText } from "../shared/format";
import {
  Button,
  Calendar,
  cn,
  Input,
  NativeSelect,
  NativeSelectOption,
  Popover,
  PopoverContent,
  PopoverTrigger,
  windowMargin,
} from "../shared/kit";
import { popoverSide, type PopoverSide } from "../shared/placement";
import type { MergedFields } from "../shared/types";

export type FileTimeOffer = null | { kind: "one"; modified: string } | { kind: "each" };

export function DateEditor({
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
            {...focusPlace("date offer")}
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
          {...focusPlace("time")}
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
        {...focusPlace("zone offset")}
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
            // Used, it gives way to the date it filled in, or to the box that keeps each photo's time.
            {...focusPlace(offer.kind === "one" ? "date" : "date offer")}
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

// The calendar's height with six week rows, its largest.
const calendarHeight = 336;
const calendarGap = 4;

function DatePicker({ date, disabled, onPick }: { date: string; disabled: boolean; onPick: (date: string) => void }) {
  const [open, setOpen] = useState(false);
  const [side, setSide] = useState<PopoverSide>("bottom");
  const trigger = useRef<HTMLButtonElement>(null);
  const openChanged = (opening: boolean) => {
    // Chosen where the field stands when the calendar opens: in a short window there is room for
    // it neither below nor above the field, and beside it the calendar moves up to fit.
    if (opening && trigger.current !== null) {
      setSide(popoverSide(trigger.current.getBoundingClientRect(), window.innerHeight, calendarHeight, calendarGap, windowMargin));
    }
    setOpen(opening);
  };
  const selected = date === "" ? undefined : parseDraftDate(date);
  const thisYear = new Date().getFullYear();
  const shownYear = selected?.getFullYear() ?? thisYear;
  return (
    <Popover open={open} onOpenChange={openChanged}>
      <PopoverTrigger asChild>
        <Button
          ref={trigger}
          variant="outline"
          aria-label="Date"
          {...focusPlace("date")}
          disabled={disabled}
          className="h-8 w-full justify-start px-2 font-mono text-sm font-normal has-[>svg]:px-2"
        >
          <CalendarIcon className="opacity-60" />
          {date === "" ? <span className="font-sans text-muted-foreground">Pick a date</span> : date}
        </Button>
      </PopoverTrigger>
      <PopoverContent side={side} align="start" sideOffset={calendarGap} className="w-auto p-0">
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
