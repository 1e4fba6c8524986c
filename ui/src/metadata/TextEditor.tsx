// The editor of a text field: one line, or a few for the description.

import { capitalise, editFieldLabels, shownText, typeText, type TextField } from "../shared/editModel";
import { ClearableFrame, type EditorProps } from "./FieldFrame";
import { mixedText } from "../shared/format";
import { focusPlace } from "../shared/focus";
import { cn, Input, Textarea } from "../shared/kit";
import type { FieldView } from "../shared/types";

export function TextEditor({ field, current, pending, change, disabled }: EditorProps & { field: TextField; current: FieldView<string> }) {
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
          {...focusPlace(field)}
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
          {...focusPlace(field)}
        />
      )}
    </ClearableFrame>
  );
}
