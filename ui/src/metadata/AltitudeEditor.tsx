// The editor of the altitude, in meters.

import { shownAltitude, typeAltitude } from "../shared/editModel";
import { focusPlace } from "../shared/focus";
import { ClearableFrame, type EditorProps } from "./FieldFrame";
import { mixedText } from "../shared/format";
import { cn, Input } from "../shared/kit";
import type { MergedFields } from "../shared/types";

export function AltitudeEditor({ current, pending, change, disabled }: EditorProps & { current: MergedFields["altitude"] }) {
  const entry = pending.altitude;
  return (
    <ClearableFrame field="altitude" entry={entry} current={current} disabled={disabled} change={change}>
      <div className="flex items-center gap-2">
        <Input
          aria-label="Altitude in meters"
          {...focusPlace("altitude")}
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
