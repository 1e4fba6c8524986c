// The library view's rules that need no screen: the place and its filter, selection operations,
// the key map, the grid's layout and the refresh key that decides when lists are fetched again.

import type { WriteJobs, ScanJobRecord } from "./jobs";
import type { JobId, PhotoFilter, SmartCollection } from "./types";

export type Place = PhotoFilter;
export type View = "grid" | "loupe";

export const smartCollectionLabels: Record<SmartCollection, string> = {
  missingDate: "Missing date",
  missingLocation: "Missing location",
  missingCreator: "Missing creator",
  missingCopyright: "Missing copyright",
  missingDescription: "Missing description",
};

export function samePlace(a: Place, b: Place): boolean {
  return a.kind === "folder" ? b.kind === "folder" && a.path === b.path : b.kind === "smartCollection" && a.collection === b.collection;
}

/** The parts the location bar shows after the library's name. */
export function placeParts(place: Place): string[] {
  if (place.kind === "smartCollection") return [smartCollectionLabels[place.collection]];
  return place.path === "" ? [] : place.path.split("/");
}

export function placeScope(libraryId: number, place: Place): string {
  return `${libraryId}/${place.kind === "folder" ? `folder:${place.path}` : `collection:${place.collection}`}`;
}

// ---------------------------------------------------------------------------------------------
// Selection

export interface Selection {
  ids: ReadonlySet<number>;
  anchor: number | null;
}

export const emptySelection: Selection = Object.freeze({ ids: new Set<number>(), anchor: null });

export function single(id: number): Selection {
  return { ids: new Set([id]), anchor: id };
}

export function sameSelection(a: Selection, b: Selection): boolean {
  return a.anchor === b.anchor && sameIds(a.ids, b.ids);
}

/** Whether two sets hold the same photos; walks the sets without copying them, since a selection
 * can hold a whole library. */
export function sameIds(a: ReadonlySet<number>, b: ReadonlySet<number>): boolean {
  if (a === b) return true;
  if (a.size !== b.size) return false;
  for (const id of a) if (!b.has(id)) return false;
  return true;
}

export function click(selection: Selection, list: readonly number[], id: number, shift: boolean, command: boolean): Selection {
  const index = list.indexOf(id);
  if (index < 0) throw new Error(`Photo ${id} is not in the current list`);
  if (shift) {
    const anchorIndex = selection.anchor === null ? -1 : list.indexOf(selection.anchor);
    if (anchorIndex < 0) return single(id);
    const run = list.slice(Math.min(anchorIndex, index), Math.max(anchorIndex, index) + 1);
    return { ids: command ? new Set([...selection.ids, ...run]) : new Set(run), anchor: selection.anchor };
  }
  if (command) {
    const ids = new Set(selection.ids);
    if (ids.has(id)) ids.delete(id);
    else ids.add(id);
    return { ids, anchor: id };
  }
  return single(id);
}

export function selectAll(selection: Selection, list: readonly number[]): Selection {
  const anchor = selection.anchor !== null && list.includes(selection.anchor) ? selection.anchor : (list[0] ?? null);
  return { ids: new Set(list), anchor };
}

/** The photo that the loupe shows and that the arrow keys step from. */
export function shownPhoto(selection: Selection, list: readonly number[]): number | null {
  if (selection.anchor !== null && selection.ids.has(selection.anchor)) return selection.anchor;
  return list.find((id) => selection.ids.has(id)) ?? null;
}

export function step(selection: Selection, list: readonly number[], delta: -1 | 1): Selection {
  if (list.length === 0) return selection;
  const shown = shownPhoto(selection, list);
  if (shown === null) return single(list[0]);
  const index = Math.min(Math.max(list.indexOf(shown) + delta, 0), list.length - 1);
  return single(list[index]);
}

/** Keeps only listed photos; answers the same value when nothing was dropped. */
export function prune(selection: Selection, list: readonly number[]): Selection {
  // Every refetch of a whole library passes here: an empty selection needs no set of the list.
  if (selection.ids.size === 0 && selection.anchor === null) return selection;
  const listed = new Set(list);
  const anchorListed = selection.anchor === null || listed.has(selection.anchor);
  let allListed = true;
  for (const id of selection.ids) {
    if (!listed.has(id)) {
      allListed = false;
      break;
    }
  }
  if (anchorListed && allListed) return selection;
  const ids = new Set<number>();
  for (const id of selection.ids) if (listed.has(id)) ids.add(id);
  return { ids, anchor: anchorListed ? selection.anchor : null };
}

// ---------------------------------------------------------------------------------------------
// Keys. The platform's command modifier is Control here; the Super key (meta) plays the part that
// Control plays beside a command key elsewhere: a key held with it does nothing.

export type KeyAction = "selectAll" | "openLoupe" | "backToGrid" | "showPrevious" | "showNext";

export interface KeyPress {
  key: string;
  shiftKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
}

/**
 * Whether a key press goes to an input method that is composing text: its Enter ends the
 * composition and means nothing else. WebKit sends the Enter that ends a composition after the
 * composition, with isComposing false but the key code 229.
 */
export function isComposing(event: KeyboardEvent | { nativeEvent: KeyboardEvent }): boolean {
  const native = "nativeEvent" in event ? event.nativeEvent : event;
  return native.isComposing || native.keyCode === 229;
}

export function keyAction(press: KeyPress, view: View, hasSelection: boolean): KeyAction | null {
  if (press.metaKey || press.altKey) return null;
  if (press.ctrlKey) return press.key.toLowerCase() === "a" && !press.shiftKey ? "selectAll" : null;
  if (press.shiftKey) return null;
  if (view === "grid") return press.key === "Enter" && hasSelection ? "openLoupe" : null;
  if (press.key === "Escape") return "backToGrid";
  if (press.key === "ArrowLeft") return "showPrevious";
  if (press.key === "ArrowRight") return "showNext";
  return null;
}

// ---------------------------------------------------------------------------------------------
// Grid and filmstrip

export const gridGap = 2;
export const gridPadding = 2;
export const gridBottomPadding = 48;
export const minimumGridWidth = 176;
export const filmstripTileWidth = 224 / 3;
export const filmstripTileHeight = 56;
export const filmstripPitch = 80.66666666666667;

export function gridLayout(width: number): { columns: number; tileWidth: number; rowHeight: number } {
  const usable = Math.max(width - 2 * gridPadding, minimumGridWidth);
  const columns = Math.max(1, Math.floor((usable + gridGap) / (minimumGridWidth + gridGap)));
  const tileWidth = (usable - gridGap * (columns - 1)) / columns;
  return { columns, tileWidth, rowHeight: (tileWidth * 3) / 4 + gridGap };
}

// ---------------------------------------------------------------------------------------------
// Refresh key: changes when a scan stage begins, every 200 thumbnails, when the scan ends and when
// any write or restore ends, and never on each progress event.

export function refreshKey(scanJobId: JobId, record: ScanJobRecord, writeJobs: WriteJobs): string {
  const stage = record.progress?.stage;
  const stagePart = stage === undefined || stage === "findingPhotos" ? "" : stage;
  const thumbnailsPart = stage === "makingThumbnails" ? String(Math.floor(record.progress!.thumbnailsDone / 200)) : "";
  let finishedWrites = 0;
  for (const job of writeJobs.values()) if (job.report !== null) finishedWrites += 1;
  return [scanJobId, stagePart, thumbnailsPart, record.report !== null, finishedWrites].join(":");
}
