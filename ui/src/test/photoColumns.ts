// Tests describe photo lists as summaries; the page asks for columns. This turns the one into the
// other the way the native side writes them, and refuses summaries that no columns could describe.
import type { PhotoColumns, PhotoSummary } from "../shared/types";

function commonPrefix(prefixes: string[], what: string, fallback: string): string {
  const distinct = new Set(prefixes);
  if (distinct.size > 1) throw new Error(`The photos have different ${what} prefixes: ${[...distinct].join(", ")}`);
  return prefixes[0] ?? fallback;
}

export function photoColumnsOf(photos: readonly PhotoSummary[]): PhotoColumns {
  const absolutes = photos.map((photo) => {
    if (!photo.absolutePath.endsWith(photo.path)) throw new Error(`${photo.absolutePath} does not end with ${photo.path}`);
    return photo.absolutePath.slice(0, photo.absolutePath.length - photo.path.length);
  });
  const thumbnailPrefixes: string[] = [];
  const thumbnails = photos.map((photo) => {
    const thumbnail = photo.thumbnail;
    if (thumbnail.kind === "pending") return null;
    if (thumbnail.kind === "failed") return thumbnail.detail;
    const made = /^(.*\/)(\d+)-(\d+)\.jpg$/.exec(thumbnail.path);
    if (made === null || Number(made[2]) !== photo.id) throw new Error(`${thumbnail.path} is not a thumbnail of photo ${photo.id}`);
    thumbnailPrefixes.push(made[1]);
    return Number(made[3]);
  });
  return {
    absolutePrefix: commonPrefix(absolutes, "absolute", "/photos/"),
    thumbnailPrefix: commonPrefix(thumbnailPrefixes, "thumbnail", "/thumbnails/1/"),
    ids: photos.map((photo) => photo.id),
    paths: photos.map((photo) => photo.path).join("\0"),
    dates: photos.map((photo) => (photo.dateTakenLocal === null ? null : Number(photo.dateTakenLocal.replace(/\D/g, "")))),
    thumbnails,
    scanErrors: photos.map((photo) => photo.scanError),
    writeErrors: photos.map((photo) => photo.writeError),
  };
}
