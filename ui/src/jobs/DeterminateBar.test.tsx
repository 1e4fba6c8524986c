// @vitest-environment jsdom
import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { DeterminateBar } from "./DeterminateBar";
import { returnFocus } from "../shared/format";

describe("DeterminateBar", () => {
  it("speaks its counts and shows done of total", () => {
    render(<DeterminateBar label="Making thumbnails" done={1234} total={5000} />);
    const bar = screen.getByRole("progressbar", { name: "Making thumbnails" });
    expect(bar.getAttribute("aria-valuetext")).toBe("1,234 of 5,000");
    expect(bar.getAttribute("aria-valuenow")).toBe("24.68");
  });

  it("stands at 0 when there is nothing to do", () => {
    render(<DeterminateBar label="Reading metadata" done={0} total={0} />);
    expect(screen.getByRole("progressbar").getAttribute("aria-valuenow")).toBe("0");
  });

  it.each([
    [4, 3],
    [-1, 3],
    [1.5, 3],
  ])("refuses %d done of %d", (done, total) => {
    expect(() => DeterminateBar({ label: "Bar", done, total })).toThrow(`Bar: ${done} done is not between 0 and ${total}`);
  });
});

describe("returnFocus", () => {
  it("gives the focus back to the element that had it, if it is still there", () => {
    const button = document.createElement("button");
    const other = document.createElement("button");
    document.body.append(button, other);
    button.focus();
    const handler = returnFocus();
    other.focus();
    const event = new Event("focusout", { cancelable: true });
    handler(event);
    expect(event.defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(button);

    const gone = returnFocus();
    button.remove();
    other.focus();
    gone(new Event("x", { cancelable: true }));
    expect(document.activeElement).toBe(other);
  });
});
