import { describe, expect, it } from "vitest";

import { PhotoList } from "./photoList";
import { keepUnchanged } from "./refetch";
import { photo } from "../test/fixtures";
import { photoColumnsOf } from "../test/photoColumns";
import type { PhotoColumns } from "../shared/types";

// Columns as the native side writes them for three photos of the library at /photos.
const columns = (): PhotoColumns => ({
  absolutePrefix: "/photos/",
  thumbnailPrefix: "/data/thumbnails/4/",
  ids: [12, 3, 40],
  paths: "2024/May/b.jpg\0c.jpg\0x/y/a b.jpg",
  dates: [20240501100000, null, 9990102030405],
  thumbnails: [7, null, "not an image"],
  scanErrors: [null, "bad read", null],
  writeErrors: [null, null, "disk full"],
});

describe("PhotoList", () => {
  it("makes each photo's summary from the columns", () => {
    const list = new PhotoList(columns());
    expect(list.length).toBe(3);
    expect([0, 1, 2].map((index) => list.summary(index))).toEqual([
      photo(12, "2024/May/b.jpg", {
        dateTakenLocal: "2024-05-01T10:00:00",
        thumbnail: { kind: "made", path: "/data/thumbnails/4/12-7.jpg" },
      }),
      photo(3, "c.jpg", { scanError: "bad read" }),
      photo(40, "x/y/a b.jpg", { dateTakenLocal: "0999-01-02T03:04:05", writeError: "disk full", thumbnail: { kind: "failed", detail: "not an image" } }),
    ]);
    expect(() => list.summary(3)).toThrow("Photo 3 is outside a list of 3");
  });

  it.each([
    [{ dates: [null] }, "The photo list has 3 ids but 1 dates"],
    [{ paths: "a.jpg\0b.jpg" }, "The photo list has 3 ids but 2 paths"],
    [{ paths: "a\0b\0c\0d" }, "The photo list has 3 ids but 4 paths"],
    [{ ids: [], dates: [], thumbnails: [], scanErrors: [], writeErrors: [] }, "The photo list has 0 ids but some paths"],
  ])("refuses columns of different lengths: %j", (change, message) => {
    expect(() => new PhotoList({ ...columns(), ...change })).toThrow(message);
  });

  it("cuts the joined paths at every NUL, empty or one-photo lists included", () => {
    expect(new PhotoList({ ...columns(), paths: "a\0\0c" }).summariesOf(new Set([12, 3, 40])).map((one) => one.path)).toEqual([
      "a",
      "",
      "c",
    ]);
    const one = { ...columns(), ids: [1], paths: "only.jpg", dates: [null], thumbnails: [null], scanErrors: [null], writeErrors: [null] };
    expect(new PhotoList(one).summary(0).absolutePath).toBe("/photos/only.jpg");
  });

  it("answers the selected photos and names in list order, whatever order the set holds", () => {
    const list = new PhotoList(columns());
    const chosen = new Set([40, 99, 12]);
    expect(list.summariesOf(chosen).map((one) => one.id)).toEqual([12, 40]);
    expect(list.namesOf(chosen, 1)).toEqual(["b.jpg"]);
    expect(list.namesOf(chosen, 5)).toEqual(["b.jpg", "a b.jpg"]);
    expect(list.summariesOf(new Set())).toEqual([]);
  });

  it("reads back the summaries it was made from", () => {
    const photos = [
      photo(5, "a.jpg", { thumbnail: { kind: "made", path: "/photos/.t/5-2.jpg" } }),
      photo(6, "é/\"q\".jpg", { dateTakenLocal: "2020-01-01T00:00:00" }),
    ];
    const list = new PhotoList(photoColumnsOf(photos));
    expect(list.summariesOf(new Set([5, 6]))).toEqual(photos);
  });

  // A refetch during a scan brings the whole list again; when it is the same, the page must keep the
  // list it has (and so draws nothing again), and when one photo changed, the unchanged columns.
  it("keeps the previous answer's columns through a refetch", () => {
    const previous = { ok: true, value: columns() };
    expect(keepUnchanged(previous, structuredClone(previous))).toBe(previous);
    const changed = structuredClone(previous);
    changed.value.thumbnails[1] = 1;
    const kept = keepUnchanged(previous, changed);
    expect(kept).toEqual(changed);
    expect(kept.value.ids).toBe(previous.value.ids);
    expect(kept.value.thumbnails).not.toBe(previous.value.thumbnails);
  });
});
