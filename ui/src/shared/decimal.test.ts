import { describe, expect, it } from "vitest";

import { decimalText } from "./decimal";

describe("decimalText", () => {
  it.each([
    [1540, "1540"],
    [-12.5, "-12.5"],
    [1.0, "1"],
    [0.1 + 0.2, "0.30000000000000004"],
    [1.5e-7, "0.00000015"],
    [-2e-10, "-0.0000000002"],
    [1e21, "1000000000000000000000"],
    [1.2345e22, "12345000000000000000000"],
  ])("%s -> %s", (value, text) => {
    expect(decimalText(value)).toBe(text);
    expect(Number(decimalText(value))).toBe(value);
  });
});
