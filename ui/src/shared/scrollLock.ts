// Stands in for the scroll-bar remover that the dialog primitives use while a modal dialog is open.
// That one writes its rules into a style element of its own, which the page's policy refuses (it
// allows no inline style sheet); here the dialog only marks the body, and the rule for a marked
// body lives in the style sheet (index.css). The page itself never scrolls, so there is no scroll
// bar whose width would need making up for.

import { useEffect } from "react";

export { fullWidthClassName, noScrollbarsClassName, removedBarSizeVariable, zeroRightClassName } from "react-remove-scroll-bar/constants";

export const lockAttribute = "data-scroll-locked";

function lockCount(): number {
  const count = Number.parseInt(document.body.getAttribute(lockAttribute) ?? "0", 10);
  return Number.isFinite(count) ? count : 0;
}

/** Marks the body as locked while mounted; dialogs inside dialogs count up and down. */
export function RemoveScrollBar(): null {
  useEffect(() => {
    document.body.setAttribute(lockAttribute, String(lockCount() + 1));
    return () => {
      const left = lockCount() - 1;
      if (left <= 0) document.body.removeAttribute(lockAttribute);
      else document.body.setAttribute(lockAttribute, String(left));
    };
  }, []);
  return null;
}
