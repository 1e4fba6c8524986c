import { describe, expect, it } from "vitest";

import { folderIndent } from "./treeIndent";

describe("folderIndent", () => {
  it.each([
    [0, 8],
    [1, 22],
    [4, 64],
    [5, 68],
    [10, 88],
    [11, 88],
    [60, 88],
  ])("indents depth %i by %i px", (depth, indent) => {
    expect(folderIndent(depth)).toBe(indent);
  });

  it("never indents a deeper row less than a shallower one", () => {
    for (let depth = 1; depth < 100; depth++) expect(folderIndent(depth)).toBeGreaterThanOrEqual(folderIndent(depth - 1));
  });
});
