// Every count, size, time, date, label and read-issue line that the interface shows.

import { decimalText } from "./decimal";
import { splitFileTime } from "./editModel";
import type { MetadataField, PhotoFormat, Rating, ReadIssue, ReadIssueReason, TechnicalMetadata } from "./types";

const grouping = new Intl.NumberFormat("en-US", { maximumFractionDigits: 0 });

export function countText(n: number): string {
  if (!Number.isInteger(n) || n < 0) throw new Error(`A count must be a whole number of 0 or more, got ${n}`);
  return grouping.format(n);
}

export function photoCountText(n: number): string {
  return `${countText(n)} ${n === 1 ? "photo" : "photos"}`;
}

const sizeUnits = ["KB", "MB", "GB", "TB"];

export function byteSizeText(n: number): string {
  if (n === 1) return "1 byte";
  if (n < 1000) return `${n} bytes`;
  let value = n / 1000;
  let unit = 0;
  while (value >= 1000 && unit < sizeUnits.length - 1) {
    value /= 1000;
    unit += 1;
  }
  return `${value.toFixed(1)} ${sizeUnits[unit]}`;
}

export function exposureTimeText(text: string): string {
  const t = text.trim() === "" ? Number.NaN : Number(text);
  if (Number.isFinite(t) && t > 0 && t < 1) {
    const r = Math.round(1 / t);
    if (r >= 2 && Math.abs(1 / t - r) < 0.01 * r) return `1/${r} s`;
  }
  return `${text} s`;
}

export function exposureText(
  technical: Pick<TechnicalMetadata, "exposureTime" | "aperture" | "iso">,
): string | null {
  const parts: string[] = [];
  if (technical.exposureTime !== null) parts.push(exposureTimeText(technical.exposureTime));
  if (technical.aperture !== null) parts.push(`f/${decimalText(technical.aperture)}`);
  if (technical.iso !== null) parts.push(`ISO ${decimalText(technical.iso)}`);
  return parts.length > 0 ? parts.join(" · ") : null;
}

export function cameraText(make: string | null, model: string | null): string | null {
  if (make === null) return model;
  if (model === null) return make;
  if (model.toLowerCase().startsWith(make.toLowerCase())) return model;
  return `${make} ${model}`;
}

export const formatLabels: Record<PhotoFormat, string> = { jpeg: "JPEG", heic: "HEIC", png: "PNG", tiff: "TIFF" };

export function dimensionsText(technical: Pick<TechnicalMetadata, "width" | "height" | "format">): string {
  const label = formatLabels[technical.format];
  if (technical.width === null || technical.height === null) return label;
  return `${technical.width} × ${technical.height} · ${label}`;
}

export function fileTimeText(text: string): string {
  const { date, time, offset } = splitFileTime(text);
  return `${date} ${time} ${offset}`;
}

const weekdays = ["Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"];
const months = [
  "January",
  "February",
  "March",
  "April",
  "May",
  "June",
  "July",
  "August",
  "September",
  "October",
  "November",
  "December",
];

// The weekday of a day of the proleptic Gregorian calendar, for any year the date form allows.
function weekday(year: number, month: number, day: number): number {
  const offsets = [0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4];
  const y = month < 3 ? year - 1 : year;
  const n = y + Math.floor(y / 4) - Math.floor(y / 100) + Math.floor(y / 400) + offsets[month - 1] + day;
  return ((n % 7) + 7) % 7;
}

export function longDateText(date: { local: string; zoneOffset: string | null }): string {
  const match = /^([0-9]{4})-([0-9]{2})-([0-9]{2})T([0-9]{2}:[0-9]{2}:[0-9]{2})$/.exec(date.local);
  if (match === null) throw new Error(`Date taken "${date.local}" is not in the checked form`);
  const [, yearText, monthText, dayText, time] = match;
  const [year, month, day] = [Number(yearText), Number(monthText), Number(dayText)];
  const zone = date.zoneOffset === null ? "zone unknown" : `UTC${date.zoneOffset}`;
  return `${weekdays[weekday(year, month, day)]} ${day} ${months[month - 1]} ${yearText}, ${time} (${zone})`;
}

export const fieldLabels: Record<MetadataField, string> = {
  dateTaken: "Date taken",
  coordinates: "Coordinates",
  altitude: "Altitude",
  country: "Country",
  region: "Region",
  city: "City",
  locationName: "Location name",
  title: "Title",
  description: "Description",
  creator: "Creator",
  copyright: "Copyright",
  keywords: "Keywords",
  rating: "Rating",
  cameraMake: "Camera make",
  cameraModel: "Camera model",
  lens: "Lens",
  focalLength: "Focal length",
  exposureTime: "Exposure time",
  aperture: "Aperture",
  iso: "ISO",
  orientation: "Orientation",
  dimensions: "Dimensions",
  subSeconds: "Sub-seconds",
};

export const reasonTexts: Record<ReadIssueReason, string> = {
  notANumber: "is not a number",
  outOfRange: "is out of range",
  notText: "is not text",
  unknownValue: "is not a known value",
  missingPartner: "has no matching latitude or longitude",
  ignoredByMwg: "is not used: the MWG rule prefers XMP, and no IPTC digest matches",
};

export function readIssueText(issue: ReadIssue): string {
  return `${fieldLabels[issue.field]}: "${issue.value}" (${issue.standardField}) ${reasonTexts[issue.reason]}`;
}

export function baseName(path: string): string {
  return path.slice(path.lastIndexOf("/") + 1);
}

export function mixedText(n: number): string {
  if (!Number.isInteger(n) || n < 2) throw new Error(`A mixed field has 2 or more values, got ${n}`);
  return `Mixed (${countText(n)} values)`;
}

export function ratingText(rating: Rating): string {
  if (rating.kind === "foreign") return `${rating.raw} (from another app)`;
  if (rating.stars === 0) return "No rating";
  return rating.stars === 1 ? "1 star" : `${rating.stars} stars`;
}

const two = (n: number) => String(n).padStart(2, "0");

export function scanTimeText(seconds: number): string {
  if (!Number.isInteger(seconds)) throw new Error(`A scan time is whole seconds, got ${seconds}`);
  const d = new Date(seconds * 1000);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** `onlyName` is the selected photo's name when exactly one is selected. */
export function selectionPillText(listLength: number, selected: number, onlyName: string | null): string {
  if (selected > listLength) throw new Error(`${selected} photos are selected in a list of ${listLength}`);
  if (selected === 0) return photoCountText(listLength);
  const text = `${countText(selected)} of ${countText(listLength)} selected`;
  return selected === 1 && onlyName !== null ? `${text} · ${onlyName}` : text;
}

export function loupePillText(position: number, listLength: number, name: string): string {
  if (!Number.isInteger(position) || position < 1 || position > listLength) {
    throw new Error(`Photo ${position} of ${listLength} is outside the list`);
  }
  return `${countText(position)} of ${countText(listLength)} · ${name}`;
}
