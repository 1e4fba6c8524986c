// What the field editors share: the frame that names a field, marks it set and clears it or keeps it,
// the value another app wrote in a form Tamrel does not read, and the classes several of them use.

import { XIcon } from "lucide-react";
import type { ReactNode } from "react";

import {
  canClear,
  capitalise,
  clearField,
  editFieldLabels,
  keepField,
  type ClearableField,
  type EditField,
  type PendingEdits,
} from "../shared/editModel";
import { Button, Tooltip } from "../shared/kit";
import { focusPlace } from "../shared/focus";
import type { FieldView } from "../shared/types";

export interface EditorProps {
  pending: PendingEdits;
  change: (next: (edits: PendingEdits) => PendingEdits) => void;
  disabled: boolean;
}

export function FieldFrame({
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
              {...focusPlace(`${field} clear`)}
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
            {...focusPlace(`${field} clear`)}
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
export function ClearableFrame({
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

export const roundIcon =
  "inline-flex size-4 shrink-0 items-center justify-center rounded-full text-muted-foreground hover:text-foreground disabled:pointer-events-none disabled:opacity-50 [&_svg]:size-3 outline-none focus-visible:ring-[3px] focus-visible:ring-ring/50";

export const warningBox = "rounded-md border border-warning px-3 py-2 font-mono text-xs break-words";

export function ForeignValue({ raw }: { raw: string }) {
  return (
    <p className="rounded-md border border-destructive px-3 py-1.5 wrap-anywhere">
      <span className="font-mono">{raw}</span> <span className="text-xs text-destructive">from another app</span>
    </p>
  );
}
