// @vitest-environment jsdom
import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";

import { DeterminateBar } from "./DeterminateBar";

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
