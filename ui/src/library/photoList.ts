// The photo list of one place, kept as the native side sends it when asked for columns: an array per
// field and all the paths in one string, instead of an object and strings per photo. A library of
// 100,000 photos then costs the page a handful of values, made once per answer and collected at
// once, and a photo's summary is made only when a tile, the loupe or the metadata panel asks for it.

import type { PhotoColumns, PhotoSummary, ThumbnailView } from "../shared/types";

const arrayColumns = ["dates", "thumbnails", "scanErrors", "writeErrors"] as const;

/** The text of a stored date given as the number YYYYMMDDHHMMSS. */
function dateText(value: number): string {
  const d = String(value).padStart(14, "0");
  return `${d.slice(0, 4)}-${d.slice(4, 6)}-${d.slice(6, 8)}T${d.slice(8, 10)}:${d.slice(10, 12)}:${d.slice(12, 14)}`;
}

export class PhotoList {
  readonly length: number;
  /** Where each path begins in the joined paths; the last item is where a next one would. */
  private readonly starts: Uint32Array;

  constructor(readonly columns: PhotoColumns) {
    const length = columns.ids.length;
    this.length = length;
    for (const name of arrayColumns) {
      if (columns[name].length !== length) throw new Error(`The photo list has ${length} ids but ${columns[name].length} ${name}`);
    }
    const starts = new Uint32Array(length + 1);
    let found = 0;
    if (length > 0) {
      for (let at = columns.paths.indexOf("\0"); at >= 0; at = columns.paths.indexOf("\0", at + 1)) {
        found += 1;
        if (found >= length) break;
        starts[found] = at + 1;
      }
    }
    if (length === 0 ? columns.paths !== "" : found !== length - 1) {
      throw new Error(`The photo list has ${length} ids but ${length === 0 ? "some" : found + 1} paths`);
    }
    starts[length] = columns.paths.length + 1;
    this.starts = starts;
  }

  /** The ids in list order; the same array as long as the list is the same. */
  get ids(): readonly number[] {
    return this.columns.ids;
  }

  path(index: number): string {
    return this.columns.paths.slice(this.starts[index], this.starts[index + 1] - 1);
  }

  name(index: number): string {
    const path = this.path(index);
    return path.slice(path.lastIndexOf("/") + 1);
  }

  summary(index: number): PhotoSummary {
    if (!Number.isInteger(index) || index < 0 || index >= this.length) {
      throw new Error(`Photo ${index} is outside a list of ${this.length}`);
    }
    const { absolutePrefix, thumbnailPrefix, ids, dates, thumbnails, scanErrors, writeErrors } = this.columns;
    const id = ids[index];
    const path = this.path(index);
    const thumbnail = thumbnails[index];
    const date = dates[index];
    let view: ThumbnailView;
    if (thumbnail === null) view = { kind: "pending" };
    else if (typeof thumbnail === "number") view = { kind: "made", path: `${thumbnailPrefix}${id}-${thumbnail}.jpg` };
    else view = { kind: "failed", detail: thumbnail };
    return {
      id,
      name: path.slice(path.lastIndexOf("/") + 1),
      path,
      absolutePath: absolutePrefix + path,
      dateTakenLocal: date === null ? null : dateText(date),
      scanError: scanErrors[index],
      writeError: writeErrors[index],
      thumbnail: view,
    };
  }

  /** The summaries of the listed photos whose ids are in `ids`, in list order. */
  summariesOf(ids: ReadonlySet<number>): PhotoSummary[] {
    const out: PhotoSummary[] = [];
    if (ids.size === 0) return out;
    const all = this.columns.ids;
    for (let index = 0; index < all.length; index += 1) if (ids.has(all[index])) out.push(this.summary(index));
    return out;
  }

  /** The names of the listed photos whose ids are in `ids`, in list order, at most `limit` of them. */
  namesOf(ids: ReadonlySet<number>, limit: number): string[] {
    const out: string[] = [];
    const all = this.columns.ids;
    for (let index = 0; index < all.length && out.length < limit; index += 1) if (ids.has(all[index])) out.push(this.name(index));
    return out;
  }
}

export const emptyPhotoList = new PhotoList({
  absolutePrefix: "",
  thumbnailPrefix: "",
  ids: [],
  paths: "",
  dates: [],
  thumbnails: [],
  scanErrors: [],
  writeErrors: [],
});
