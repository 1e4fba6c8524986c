import { describe, expect, it } from "vitest";

import { PhotoList } from "./photoList";
import { keepUnchanged } from "./refetch";
import { photo } from "./test/fixtures";
import { photoColumnsOf } from "./test/photoColumns";
import type { PhotoColumns } from "./types";

// Columns as the native side writes them for three photos of the library at /photos.
const columns = (): PhotoColumns => ({
  absolutePrefix: "/photos/",
  thumbnailPrefix: "/data/thumbnails/4/",
  ids: [12, 3, 40],
  paths: ["2024/May/b.jpg", "c.jpg", "x/y/a b.jpg"],
  dates: ["2024-05-01T10:00:00", null, null],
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
      photo(40, "x/y/a b.jpg", { writeError: "disk full", thumbnail: { kind: "failed", detail: "not an image" } }),
    ]);
    expect(() => list.summary(3)).toThrow("Photo 3 is outside a list of 3");
  });

  it("refuses columns of different lengths", () => {
    expect(() => new PhotoList({ ...columns(), dates: [null] })).toThrow("The photo list has 3 ids but 1 dates");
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
    expect(kept.value.paths).toBe(previous.value.paths);
    expect(kept.value.thumbnails).not.toBe(previous.value.thumbnails);
  });
});
