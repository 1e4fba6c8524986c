import { describe, expect, it } from "vitest";

import {
  click,
  emptySelection,
  gridLayout,
  keyAction,
  placeParts,
  prune,
  refreshKey,
  sameSelection,
  selectAll,
  type Selection,
  shownPhoto,
  step,
} from "./browse";
import type { ScanJobRecord, WriteJobs } from "./jobs";
import type { ScanProgress } from "./types";

const list = [10, 20, 30, 40, 50];
const sel = (ids: number[], anchor: number | null): Selection => ({ ids: new Set(ids), anchor });
const plain = (s: Selection) => ({ ids: [...s.ids].sort((a, b) => a - b), anchor: s.anchor });

describe("click", () => {
  it.each<[string, Selection, number, boolean, boolean, ReturnType<typeof plain>]>([
    ["plain click", sel([10, 20], 10), 40, false, false, { ids: [40], anchor: 40 }],
    ["shift without anchor", sel([20], null), 40, true, false, { ids: [40], anchor: 40 }],
    ["shift with an anchor no longer listed", sel([], 99), 40, true, false, { ids: [40], anchor: 40 }],
    ["shift downwards", sel([20], 20), 40, true, false, { ids: [20, 30, 40], anchor: 20 }],
    ["shift upwards replaces", sel([50, 40], 40), 10, true, false, { ids: [10, 20, 30, 40], anchor: 40 }],
    ["command-shift adds the run", sel([10, 50], 30), 40, true, true, { ids: [10, 30, 40, 50], anchor: 30 }],
    ["command adds", sel([10], 10), 30, false, true, { ids: [10, 30], anchor: 30 }],
    ["command on the only selected photo", sel([30], 30), 30, false, true, { ids: [], anchor: 30 }],
  ])("%s", (_, start, id, shift, command, expected) => {
    expect(plain(click(start, list, id, shift, command))).toEqual(expected);
  });

  it("after emptying the selection with command, shift selects the run from the kept anchor", () => {
    const emptied = click(sel([30], 30), list, 30, false, true);
    expect(plain(click(emptied, list, 50, true, false))).toEqual({ ids: [30, 40, 50], anchor: 30 });
  });

  it("refuses a photo that is not listed", () => {
    expect(() => click(emptySelection, list, 7, false, false)).toThrow("Photo 7 is not in the current list");
  });
});

describe("selectAll, shownPhoto, step", () => {
  it("selects every listed photo and keeps a listed anchor", () => {
    expect(plain(selectAll(sel([30], 30), list))).toEqual({ ids: list, anchor: 30 });
    expect(plain(selectAll(sel([], 99), list))).toEqual({ ids: list, anchor: 10 });
    expect(plain(selectAll(emptySelection, []))).toEqual({ ids: [], anchor: null });
  });

  it("shows the anchor if selected, else the first selected in list order", () => {
    expect(shownPhoto(sel([40, 20], 40), list)).toBe(40);
    expect(shownPhoto(sel([40, 20], 30), list)).toBe(20);
    expect(shownPhoto(sel([], 30), list)).toBeNull();
  });

  it.each<[string, Selection, -1 | 1, ReturnType<typeof plain>]>([
    ["next", sel([20], 20), 1, { ids: [20 + 10], anchor: 30 }],
    ["right on the last keeps it", sel([50], 50), 1, { ids: [50], anchor: 50 }],
    ["left on the first keeps it", sel([10], 10), -1, { ids: [10], anchor: 10 }],
    ["left with no selection takes the first", emptySelection, -1, { ids: [10], anchor: 10 }],
  ])("%s", (_, start, delta, expected) => expect(plain(step(start, list, delta))).toEqual(expected));

  it("leaves the selection of an empty list alone", () => {
    const start = sel([1], 1);
    expect(step(start, [], 1)).toBe(start);
  });
});

describe("prune", () => {
  it("answers the same value when nothing is dropped", () => {
    const start = sel([20, 30], 20);
    expect(prune(start, list)).toBe(start);
  });

  it("drops photos that left the list, and the anchor with them", () => {
    expect(plain(prune(sel([20, 30, 60], 60), list))).toEqual({ ids: [20, 30], anchor: null });
    expect(plain(prune(sel([20, 30], 60), list))).toEqual({ ids: [20, 30], anchor: null });
    expect(plain(prune(sel([60, 70], null), list))).toEqual({ ids: [], anchor: null });
  });
});

describe("sameSelection", () => {
  it.each([
    ["the same photos added in another order", sel([30, 10, 20], 10), sel([10, 20, 30], 10), true],
    ["one photo more", sel([10, 20], 10), sel([10, 20, 30], 10), false],
    ["as many photos, one of them another", sel([10, 20, 30], 10), sel([10, 20, 40], 10), false],
    ["the same photos, another anchor", sel([10, 20], 10), sel([10, 20], 20), false],
    ["both empty", emptySelection, sel([], null), true],
  ])("%s: %s", (_, a, b, same) => {
    expect(sameSelection(a, b)).toBe(same);
    expect(sameSelection(b, a)).toBe(same);
  });
});

describe("keyAction", () => {
  const key = (k: string, mods: Partial<Record<"shiftKey" | "ctrlKey" | "altKey" | "metaKey", boolean>> = {}) => ({
    key: k,
    shiftKey: false,
    ctrlKey: false,
    altKey: false,
    metaKey: false,
    ...mods,
  });
  it.each([
    [key("a", { ctrlKey: true }), "grid", false, "selectAll"],
    [key("a", { ctrlKey: true, shiftKey: true }), "grid", true, null],
    [key("a", { ctrlKey: true, altKey: true }), "grid", true, null],
    [key("Enter"), "grid", true, "openLoupe"],
    [key("Enter"), "grid", false, null],
    [key("Enter", { shiftKey: true }), "grid", true, null],
    [key("Escape"), "loupe", true, "backToGrid"],
    [key("ArrowLeft"), "loupe", false, "showPrevious"],
    [key("ArrowRight"), "loupe", true, "showNext"],
    [key("ArrowRight"), "grid", true, null],
    [key("ArrowRight", { metaKey: true }), "loupe", true, null],
  ] as const)("%j in the %s", (press, view, hasSelection, action) => {
    expect(keyAction(press, view, hasSelection)).toBe(action);
  });
});

describe("gridLayout", () => {
  it.each([
    [0, 1],
    [180, 1],
    [357, 1],
    [358, 2],
    [178 * 5 + 2, 5],
    [178 * 5 + 1, 4],
  ])("%d pixels wide shows %d columns", (width, columns) => expect(gridLayout(width).columns).toBe(columns));

  it("puts rows of a 600-pixel grid 150 pixels apart", () => {
    const layout = gridLayout(600);
    expect(layout.columns).toBe(3);
    expect(layout.tileWidth).toBeCloseTo(197.33, 2);
    expect(layout.rowHeight).toBeCloseTo(150, 9);
  });
});

describe("placeParts", () => {
  it.each([
    [{ kind: "folder", path: "" }, []],
    [{ kind: "folder", path: "2024/May" }, ["2024", "May"]],
    [{ kind: "smartCollection", collection: "missingCreator" }, ["Missing creator"]],
  ] as const)("%j", (place, parts) => expect(placeParts(place)).toEqual(parts));
});

describe("refreshKey", () => {
  const progress = (stage: ScanProgress["stage"], thumbnailsDone = 0): ScanProgress => ({
    jobId: 7,
    stage,
    found: 9,
    toRead: 9,
    metadataRead: 3,
    failed: 0,
    thumbnailsToMake: 900,
    thumbnailsDone,
    thumbnailsFailed: 0,
  });
  const none: WriteJobs = new Map();
  const record = (p: ScanProgress | null, done = false): ScanJobRecord => ({
    progress: p,
    report: done ? ({ jobId: 7 } as never) : null,
  });

  it.each<[string, ScanJobRecord, WriteJobs, string]>([
    ["a scan that starts", record(null), none, "7:::false:0"],
    ["finding photos", record(progress("findingPhotos")), none, "7:::false:0"],
    ["reading metadata", record(progress("readingMetadata")), none, "7:readingMetadata::false:0"],
    ["199 thumbnails", record(progress("makingThumbnails", 199)), none, "7:makingThumbnails:0:false:0"],
    ["200 thumbnails", record(progress("makingThumbnails", 200)), none, "7:makingThumbnails:1:false:0"],
    ["the end", record(progress("makingThumbnails", 799), true), none, "7:makingThumbnails:3:true:0"],
    [
      "after a write ended, and not for one still running",
      record(progress("makingThumbnails", 799), true),
      new Map([
        [1, { progress: null, report: {} as never }],
        [2, { progress: {} as never, report: null }],
      ]),
      "7:makingThumbnails:3:true:1",
    ],
  ])("%s", (_, rec, writes, key) => expect(refreshKey(7, rec, writes)).toBe(key));
});
