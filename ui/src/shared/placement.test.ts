import { describe, expect, it } from "vitest";

import { popoverSide } from "./placement";

describe("popoverSide", () => {
  // A trigger 32 px high; a popover 336 px tall, 4 px from it and 8 px from the window's edges.
  const side = (top: number, windowHeight: number) => popoverSide({ top, bottom: top + 32 }, windowHeight, 336, 4, 8);

  it.each([
    ["room below", 100, 800, "bottom"],
    ["just room below", 420, 800, "bottom"],
    ["room above only", 500, 800, "bottom"],
    ["just room above", 348, 600, "bottom"],
    ["neither side: beside", 347, 600, "left"],
    ["neither side in the smallest window: beside", 300, 600, "left"],
  ] as const)("%s", (_, top, windowHeight, expected) => {
    expect(side(top, windowHeight)).toBe(expected);
  });
});
