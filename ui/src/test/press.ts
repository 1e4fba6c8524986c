import { fireEvent } from "@testing-library/react";

/** Enter or Space on a control: it has the focus and is clicked. */
export function pressKey(control: HTMLElement) {
  control.focus();
  fireEvent.click(control);
}

/**
 * A press of the pointer that leaves the focus where it was, as where a click does not focus a button
 * (WebKit on macOS): where the focus goes must not hang on the pressed control having had it.
 */
export function pressPointer(control: HTMLElement) {
  fireEvent.pointerDown(control);
  fireEvent.click(control);
}
