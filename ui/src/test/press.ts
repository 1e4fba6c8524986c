import { fireEvent } from "@testing-library/react";

/** Enter or Space on a control: it has the focus and is clicked. */
export function pressKey(control: HTMLElement) {
  control.focus();
  fireEvent.click(control);
}

/** A press of the pointer, which in the web view does not focus a button it presses. */
export function pressPointer(control: HTMLElement) {
  fireEvent.pointerDown(control);
  fireEvent.click(control);
}
