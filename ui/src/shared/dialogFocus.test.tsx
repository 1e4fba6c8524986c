// @vitest-environment jsdom
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it } from "vitest";

import { Dialog, DialogContent, DialogDescription, DialogTitle, Popover, PopoverContent, PopoverTrigger } from "./kit";
import { pressPointer } from "../test/press";

function Page() {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button>Elsewhere</button>
      <button onClick={() => setOpen(true)}>Show details</button>
      <Dialog open={open} onOpenChange={setOpen}>
        <DialogContent>
          <DialogTitle>Details</DialogTitle>
          <DialogDescription>What the photo holds.</DialogDescription>
        </DialogContent>
      </Dialog>
      <Popover>
        <PopoverTrigger>Pick</PopoverTrigger>
        <PopoverContent>
          <button>Inside</button>
        </PopoverContent>
      </Popover>
    </>
  );
}

// Where the opener was pressed without taking the focus (WebKit on macOS does not focus a clicked
// button), the focus was elsewhere when the dialog opened; closed, the dialog gives it to its opener
// all the same, not back to where it was, and never to the body.
describe("a dialog or popover opened by a press that did not focus its opener", () => {
  it.each([
    ["dialog", "Show details", () => screen.queryByRole("dialog")],
    ["popover", "Pick", () => screen.queryByRole("button", { name: "Inside" })],
  ])("gives the focus back to its opener, not to what had the focus before: %s", async (_, opener, content) => {
    render(<Page />);
    screen.getByRole("button", { name: "Elsewhere" }).focus();
    pressPointer(screen.getByRole("button", { name: opener }));
    await waitFor(() => expect(content()).not.toBeNull());
    await waitFor(() => expect(content()!.contains(document.activeElement) || content() === document.activeElement).toBe(true));
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    await waitFor(() => expect(content()).toBeNull());
    // The dialog's own return comes a task after it closed.
    await act(() => new Promise((resolve) => setTimeout(resolve, 0)));
    expect(document.activeElement).toBe(screen.getByRole("button", { name: opener }));
  });
});
