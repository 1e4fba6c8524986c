// The editor of the keywords: those the photos hold, how many of them hold each, and the ones to add or remove.

import { PlusIcon, Undo2Icon, XIcon } from "lucide-react";
import { useState, type ReactNode } from "react";

import { isComposing } from "../shared/browse";
import { addKeyword, isBlank, keepKeyword, removeKeyword } from "../shared/editModel";
import { FieldFrame, roundIcon, type EditorProps } from "./FieldFrame";
import { countText } from "../shared/format";
import { focusPlace } from "../shared/focus";
import { Badge, Button, cn, Input, Tooltip } from "../shared/kit";
import type { MergedFields } from "../shared/types";

export function KeywordsEditor({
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
      keyword={keyword}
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
                    <KeywordButton keyword={keyword} label={`Keep keyword ${keyword}`} tip="Keep" disabled={disabled} onClick={() => change((edits) => keepKeyword(edits, keyword))}>
                      <Undo2Icon />
                    </KeywordButton>
                  ) : (
                    <>
                      {partly && (
                        <KeywordButton
                          keyword={keyword}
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
          {...focusPlace("new keyword")}
          onKeyDown={(event) => {
            if (event.key === "Enter" && !isComposing(event)) {
              event.preventDefault();
              addTyped();
            }
          }}
          className="h-8"
        />
        {/* Turned off once it has added the keyword, it hands the focus back to the input. */}
        <Button variant="outline" size="sm" disabled={isBlank(typed) || disabled} onClick={addTyped} {...focusPlace("new keyword")}>
          Add
        </Button>
      </div>
    </FieldFrame>
  );
}

// A keyword longer than the column wraps inside its pill, which keeps its buttons in view.
const keywordPill = "max-w-full gap-1 py-1 font-normal whitespace-normal wrap-anywhere";

// A keyword's buttons share its place: the one pressed hands the focus to the one drawn instead.
function KeywordButton({
  keyword,
  label,
  tip,
  disabled,
  onClick,
  children,
}: {
  keyword: string;
  label: string;
  tip: string;
  disabled: boolean;
  onClick: () => void;
  children: ReactNode;
}) {
  return (
    <Tooltip text={tip}>
      <button
        type="button"
        aria-label={label}
        disabled={disabled}
        onClick={onClick}
        className={roundIcon}
        {...focusPlace(`keyword ${keyword}`)}
      >
        {children}
      </button>
    </Tooltip>
  );
}
