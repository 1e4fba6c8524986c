// The editor of the coordinates: a latitude and a longitude in decimal degrees.

import { shownCoordinates, typeCoordinates } from "../shared/editModel";
import { focusPlace } from "../shared/focus";
import { ClearableFrame, type EditorProps } from "./FieldFrame";
import { mixedText } from "../shared/format";
import { cn, Input } from "../shared/kit";
import type { MergedFields } from "../shared/types";

export function CoordinatesEditor({ current, pending, change, disabled }: EditorProps & { current: MergedFields["coordinates"] }) {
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
          {...focusPlace("latitude")}
          placeholder="Latitude"
          inputMode="decimal"
          value={draft.latitude}
          disabled={disabled}
          onChange={(event) => onDraft(event.target.value, draft.longitude)}
          className={cn("h-8 font-mono text-sm md:text-sm", setClass)}
        />
        <Input
          aria-label="Longitude"
          {...focusPlace("longitude")}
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
