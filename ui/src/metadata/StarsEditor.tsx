// The editor of the rating: one to five stars.

import { setStars } from "../shared/editModel";
import { FieldFrame, ForeignValue, type EditorProps } from "./FieldFrame";
import { ratingText } from "../shared/format";
import { focusPlace } from "../shared/focus";
import { cn } from "../shared/kit";
import type { MergedFields } from "../shared/types";

export function StarsEditor({ merged, pending, change, disabled }: EditorProps & { merged: MergedFields }) {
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
            {...focusPlace(`stars ${stars}`)}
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
