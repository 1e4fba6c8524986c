import { describe, expect, it } from "vitest";

import {
  byteSizeText,
  cameraText,
  countText,
  dimensionsText,
  exposureText,
  exposureTimeText,
  fileTimeText,
  longDateText,
  loupePillText,
  mixedText,
  photoCountText,
  ratingText,
  readIssueText,
  scanTimeText,
  selectionPillText,
} from "./format";

describe("counts", () => {
  it.each([
    [0, "0", "0 photos"],
    [1, "1", "1 photo"],
    [1024, "1,024", "1,024 photos"],
    [12345, "12,345", "12,345 photos"],
    [1234567, "1,234,567", "1,234,567 photos"],
  ])("%d", (n, count, photos) => {
    expect(countText(n)).toBe(count);
    expect(photoCountText(n)).toBe(photos);
  });

  it.each([-1, 1.5, Number.NaN])("refuses %d", (n) => {
    expect(() => countText(n)).toThrow(`A count must be a whole number of 0 or more, got ${n}`);
  });
});

describe("byteSizeText", () => {
  it.each([
    [0, "0 bytes"],
    [1, "1 byte"],
    [999, "999 bytes"],
    [1000, "1.0 KB"],
    [999999, "1000.0 KB"],
    [2400000, "2.4 MB"],
    [3.2e9, "3.2 GB"],
    [1.5e18, "1500000.0 TB"],
  ])("%d -> %s", (n, text) => expect(byteSizeText(n)).toBe(text));
});

describe("exposure", () => {
  it.each([
    ["0.004", "1/250 s"],
    ["0.3", "0.3 s"],
    ["0.5", "1/2 s"],
    ["0.0166666", "1/60 s"],
    ["2", "2 s"],
    ["fast", "fast s"],
  ])("%s -> %s", (text, shown) => expect(exposureTimeText(text)).toBe(shown));

  it("joins what is present", () => {
    expect(exposureText({ exposureTime: "0.004", aperture: 2.8, iso: 100 })).toBe("1/250 s · f/2.8 · ISO 100");
    expect(exposureText({ exposureTime: null, aperture: 8, iso: null })).toBe("f/8");
    expect(exposureText({ exposureTime: null, aperture: null, iso: null })).toBeNull();
  });
});

describe("cameraText", () => {
  it.each([
    ["Canon", "Canon EOS R5", "Canon EOS R5"],
    ["CANON", "canon eos", "canon eos"],
    ["Apple", "iPhone 13", "Apple iPhone 13"],
    [null, "X100", "X100"],
    ["Leica", null, "Leica"],
  ])("%s + %s -> %s", (make, model, text) => expect(cameraText(make, model)).toBe(text));
});

describe("dates and times", () => {
  it.each([
    [{ local: "2023-03-05T18:32:04", zoneOffset: "+01:00" }, "Sunday 5 March 2023, 18:32:04 (UTC+01:00)"],
    [{ local: "2024-02-29T00:00:00", zoneOffset: null }, "Thursday 29 February 2024, 00:00:00 (zone unknown)"],
    [{ local: "1600-01-01T12:00:00", zoneOffset: "-05:00" }, "Saturday 1 January 1600, 12:00:00 (UTC-05:00)"],
    [{ local: "0001-01-01T00:00:00", zoneOffset: null }, "Monday 1 January 0001, 00:00:00 (zone unknown)"],
    [{ local: "0000-03-01T00:00:00", zoneOffset: null }, "Wednesday 1 March 0000, 00:00:00 (zone unknown)"],
  ])("%j", (date, text) => expect(longDateText(date)).toBe(text));

  it("refuses a date taken outside the checked form", () => {
    expect(() => longDateText({ local: "2023-03-05 18:32", zoneOffset: null })).toThrow(
      'Date taken "2023-03-05 18:32" is not in the checked form',
    );
  });

  it("writes a file time with blanks", () => {
    expect(fileTimeText("2024-05-01T09:15:00+02:00")).toBe("2024-05-01 09:15:00 +02:00");
  });

  it("writes a scan time in local time", () => {
    const seconds = new Date(2024, 0, 2, 3, 4, 59).getTime() / 1000;
    expect(scanTimeText(seconds)).toBe("2024-01-02 03:04");
    expect(() => scanTimeText(1.5)).toThrow("A scan time is whole seconds, got 1.5");
  });
});

describe("labels", () => {
  it("writes a read issue", () => {
    expect(
      readIssueText({ field: "altitude", standardField: "Composite:GPSAltitude", value: 'a"b', reason: "notANumber" }),
    ).toBe('Altitude: "a"b" (Composite:GPSAltitude) is not a number');
  });

  it.each([
    [{ kind: "value", stars: 0 }, "No rating"],
    [{ kind: "value", stars: 1 }, "1 star"],
    [{ kind: "value", stars: 4 }, "4 stars"],
    [{ kind: "foreign", raw: "7" }, "7 (from another app)"],
  ] as const)("rating %j -> %s", (rating, text) => expect(ratingText(rating)).toBe(text));

  it("writes mixed values and refuses fewer than two", () => {
    expect(mixedText(2)).toBe("Mixed (2 values)");
    expect(mixedText(1200)).toBe("Mixed (1,200 values)");
    expect(() => mixedText(1)).toThrow("A mixed field has 2 or more values, got 1");
  });

  it("writes dimensions only when both are known", () => {
    expect(dimensionsText({ width: 4032, height: 3024, format: "jpeg" })).toBe("4032 × 3024 · JPEG");
    expect(dimensionsText({ width: null, height: 3024, format: "heic" })).toBe("HEIC");
  });
});

describe("pills", () => {
  it.each([
    [1024, 0, null, "1,024 photos"],
    [1024, 1, "a.jpg", "1 of 1,024 selected · a.jpg"],
    [1024, 2, null, "2 of 1,024 selected"],
  ])("selection of %d, %d", (length, selected, name, text) => expect(selectionPillText(length, selected, name)).toBe(text));

  it("refuses impossible positions", () => {
    expect(() => selectionPillText(1, 2, null)).toThrow("2 photos are selected in a list of 1");
    expect(loupePillText(3, 1200, "x.jpg")).toBe("3 of 1,200 · x.jpg");
    expect(() => loupePillText(0, 3, "x")).toThrow("Photo 0 of 3 is outside the list");
    expect(() => loupePillText(4, 3, "x")).toThrow("Photo 4 of 3 is outside the list");
  });
});
