// The photo list of one place, kept as the native side sends it when asked for columns: one array
// per field instead of one object per photo. A library of 100,000 photos then costs the page a few
// arrays, not 100,000 objects each with its own strings; a photo's summary is made when a tile, the
// loupe or the metadata panel asks for it.

import type { PhotoColumns, PhotoSummary, ThumbnailView } from "./types";

const columnNames = ["ids", "paths", "dates", "thumbnails", "scanErrors", "writeErrors"] as const;

export class PhotoList {
  readonly length: number;

  constructor(readonly columns: PhotoColumns) {
    this.length = columns.ids.length;
    for (const name of columnNames) {
      if (columns[name].length !== this.length) {
        throw new Error(`The photo list has ${this.length} ids but ${columns[name].length} ${name}`);
      }
    }
  }

  /** The ids in list order; the same array as long as the list is the same. */
  get ids(): readonly number[] {
    return this.columns.ids;
  }

  id(index: number): number {
    return this.columns.ids[index];
  }

  name(index: number): string {
    const path = this.columns.paths[index];
    return path.slice(path.lastIndexOf("/") + 1);
  }

  summary(index: number): PhotoSummary {
    const { absolutePrefix, thumbnailPrefix, ids, paths, dates, thumbnails, scanErrors, writeErrors } = this.columns;
    if (!Number.isInteger(index) || index < 0 || index >= this.length) {
      throw new Error(`Photo ${index} is outside a list of ${this.length}`);
    }
    const id = ids[index];
    const path = paths[index];
    const thumbnail = thumbnails[index];
    let view: ThumbnailView;
    if (thumbnail === null) view = { kind: "pending" };
    else if (typeof thumbnail === "number") view = { kind: "made", path: `${thumbnailPrefix}${id}-${thumbnail}.jpg` };
    else view = { kind: "failed", detail: thumbnail };
    return {
      id,
      name: this.name(index),
      path,
      absolutePath: absolutePrefix + path,
      dateTakenLocal: dates[index],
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
  paths: [],
  dates: [],
  thumbnails: [],
  scanErrors: [],
  writeErrors: [],
});
