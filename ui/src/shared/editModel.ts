// The pending edits of one selection and the rules that turn them into a MetadataEdit. Pure
// functions: each takes the current edits and answers new ones, never changing what it was given.

import { decimalText } from "./decimal";
import type {
  Coordinates,
  DateTaken,
  DateTakenInput,
  FieldEdit,
  FieldView,
  KeywordCount,
  KeywordsInput,
  MetadataEdit,
  RatingView,
} from "./types";

export const editFields = [
  "dateTaken",
  "coordinates",
  "altitude",
  "locationName",
  "city",
  "region",
  "country",
  "title",
  "description",
  "creator",
  "copyright",
  "keywords",
  "rating",
] as const;

export type EditField = (typeof editFields)[number];

export const editFieldLabels: Record<EditField, string> = {
  dateTaken: "date taken",
  coordinates: "coordinates",
  altitude: "altitude",
  locationName: "location name",
  city: "city",
  region: "region",
  country: "country",
  title: "title",
  description: "description",
  creator: "creator",
  copyright: "copyright",
  keywords: "keywords",
  rating: "rating",
};

export const locationTextFields = ["locationName", "city", "region", "country"] as const;
export const textFields = [...locationTextFields, "title", "description", "creator", "copyright"] as const;
export type TextField = (typeof textFields)[number];
/** The fields that have a clear form. */
export type ClearableField = Exclude<EditField, "dateTaken" | "keywords">;

export type TextEntry = { state: "set"; value: string } | { state: "clear" };

export interface CoordinatesDraft {
  latitude: string;
  longitude: string;
}

export interface DateDraft {
  /** YYYY-MM-DD, or "" */
  date: string;
  /** as typed, "" when empty */
  time: string;
  zoneOffset: string | null;
}

export type PendingEdits = Partial<
  Record<TextField, TextEntry> & {
    altitude: TextEntry;
    coordinates: { state: "set"; value: CoordinatesDraft } | { state: "clear" };
    dateTaken: DateDraft | "eachFileModifiedTime";
    keywords: KeywordsInput;
    rating: FieldEdit<number>;
  }
>;

export type EditCheck = { kind: "blocked"; problems: string[] } | { kind: "ready"; edit: MetadataEdit };

/** The keywords that the selection holds: each with the number of readable photos holding it. */
export interface HeldKeywords {
  keywords: KeywordCount[];
  photoCount: number;
}

export const latitudeLimit = 90;
export const longitudeLimit = 180;

export const zoneOffsets: readonly { offset: string; places: string }[] = [
  { offset: "-12:00", places: "Baker Island" },
  { offset: "-11:00", places: "Pago Pago" },
  { offset: "-10:00", places: "Honolulu" },
  { offset: "-09:30", places: "Marquesas Islands" },
  { offset: "-09:00", places: "Anchorage (winter)" },
  { offset: "-08:00", places: "Los Angeles (winter)" },
  { offset: "-07:00", places: "Los Angeles (summer)" },
  { offset: "-06:00", places: "Mexico City" },
  { offset: "-05:00", places: "New York (winter)" },
  { offset: "-04:00", places: "New York (summer)" },
  { offset: "-03:30", places: "St. John's (winter)" },
  { offset: "-03:00", places: "São Paulo, Buenos Aires" },
  { offset: "-02:00", places: "South Georgia" },
  { offset: "-01:00", places: "Azores (winter)" },
  { offset: "+00:00", places: "London (winter)" },
  { offset: "+01:00", places: "Amsterdam (winter)" },
  { offset: "+02:00", places: "Amsterdam (summer)" },
  { offset: "+03:00", places: "Istanbul, Moscow" },
  { offset: "+03:30", places: "Tehran" },
  { offset: "+04:00", places: "Dubai, Baku" },
  { offset: "+04:30", places: "Kabul, Tehran (summer)" },
  { offset: "+05:00", places: "Karachi, Tashkent" },
  { offset: "+05:30", places: "Mumbai, Colombo" },
  { offset: "+05:45", places: "Kathmandu" },
  { offset: "+06:00", places: "Dhaka, Almaty" },
  { offset: "+06:30", places: "Yangon" },
  { offset: "+07:00", places: "Bangkok, Jakarta" },
  { offset: "+08:00", places: "Beijing, Singapore" },
  { offset: "+08:45", places: "Eucla" },
  { offset: "+09:00", places: "Tokyo, Seoul" },
  { offset: "+09:30", places: "Adelaide (winter)" },
  { offset: "+10:00", places: "Sydney (winter)" },
  { offset: "+10:30", places: "Adelaide (summer)" },
  { offset: "+11:00", places: "Sydney (summer), Nouméa" },
  { offset: "+12:00", places: "Auckland (winter), Fiji" },
  { offset: "+12:45", places: "Chatham (winter)" },
  { offset: "+13:00", places: "Auckland (summer)" },
  { offset: "+13:45", places: "Chatham (summer)" },
  { offset: "+14:00", places: "Kiritimati" },
];

// ---------------------------------------------------------------------------------------------
// Small rules

export function isBlank(text: string): boolean {
  return /^\p{White_Space}*$/u.test(text);
}

// Photo metadata carries no control character but tab, line feed and carriage return: one would
// be written as "." in XMP and kept in EXIF. The first one found, as "U+000B", or null.
export function controlCharacterIn(text: string): string | null {
  const found = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\u007F-\u009F]/u.exec(text);
  if (found === null) return null;
  return `U+${found[0].charCodeAt(0).toString(16).toUpperCase().padStart(4, "0")}`;
}

function controlText(control: string): string {
  return `holds the control character ${control}, which photo metadata cannot carry.`;
}

function trimWhiteSpace(text: string): string {
  return text.replace(/^\p{White_Space}+|\p{White_Space}+$/gu, "");
}

export function canClear(current: FieldView<unknown>): boolean {
  return current.kind === "mixed" || current.value !== null;
}

export function joinWithAnd(items: readonly string[]): string {
  if (items.length <= 1) return items.join("");
  return `${items.slice(0, -1).join(", ")} and ${items[items.length - 1]}`;
}

export function capitalise(text: string): string {
  return text.charAt(0).toUpperCase() + text.slice(1);
}

export function normaliseTime(time: string): string {
  return /^[0-9]{2}:[0-9]{2}$/.test(time) ? `${time}:00` : time;
}

/**
 * A decimal number as a person types it: optional "-", digits, optional "." and digits. Enough
 * digits round to Infinity, which no field can hold: such a text is not a number either.
 */
export function parseDecimal(text: string): number | null {
  const trimmed = trimWhiteSpace(text);
  if (!/^-?[0-9]+(\.[0-9]+)?$/.test(trimmed)) return null;
  const value = Number(trimmed);
  return Number.isFinite(value) ? value : null;
}

export function checkZoneOffset(text: string): string {
  const match = /^[+-]([0-9]{2}):([0-9]{2})$/.exec(text);
  if (match === null || Number(match[1]) > 23 || Number(match[2]) > 59) {
    throw new Error(`"${text}" is not a zone offset like +04:30 or -05:00`);
  }
  return text;
}

export function splitFileTime(text: string): { date: string; time: string; offset: string } {
  const match = /^([0-9]{4}-[0-9]{2}-[0-9]{2})T([0-9]{2}:[0-9]{2}:[0-9]{2})([+-][0-9]{2}:[0-9]{2})$/.exec(text);
  if (match === null) {
    throw new Error(`File modified time "${text}" is not in the native side's form YYYY-MM-DDTHH:MM:SS±HH:MM`);
  }
  return { date: match[1], time: match[2], offset: match[3] };
}

export function dateFromFileTime(text: string): DateDraft {
  const { date, time, offset } = splitFileTime(text);
  return { date, time, zoneOffset: checkZoneOffset(offset) };
}

// ---------------------------------------------------------------------------------------------
// What the editors show when a field has no pending entry

export function shownText(current: FieldView<string>): string {
  return current.kind === "same" && current.value !== null ? current.value : "";
}

export function shownAltitude(current: FieldView<number>): string {
  return current.kind === "same" && current.value !== null ? decimalText(current.value) : "";
}

export function shownCoordinates(current: FieldView<Coordinates>): CoordinatesDraft {
  if (current.kind === "same" && current.value !== null) {
    return { latitude: decimalText(current.value.latitude), longitude: decimalText(current.value.longitude) };
  }
  return { latitude: "", longitude: "" };
}

export function shownDate(current: FieldView<DateTaken>): DateDraft {
  if (current.kind === "same" && current.value !== null && current.value.kind === "value") {
    const { local, zoneOffset } = current.value;
    return { date: local.slice(0, 10), time: local.slice(local.indexOf("T") + 1), zoneOffset };
  }
  return { date: "", time: "", zoneOffset: null };
}

// ---------------------------------------------------------------------------------------------
// Changing the pending edits

function without(edits: PendingEdits, field: EditField): PendingEdits {
  const next = { ...edits };
  delete next[field];
  return next;
}

export function typeText(edits: PendingEdits, field: TextField, typed: string, current: FieldView<string>): PendingEdits {
  const shown = shownText(current);
  if (typed === shown || (shown === "" && isBlank(typed))) return without(edits, field);
  return { ...edits, [field]: { state: "set", value: typed } };
}

export function typeAltitude(edits: PendingEdits, typed: string, current: FieldView<number>): PendingEdits {
  const shown = shownAltitude(current);
  if (typed === shown || (shown === "" && isBlank(typed))) return without(edits, "altitude");
  return { ...edits, altitude: { state: "set", value: typed } };
}

export function typeCoordinates(
  edits: PendingEdits,
  draft: CoordinatesDraft,
  current: FieldView<Coordinates>,
): PendingEdits {
  const shown = shownCoordinates(current);
  const same = draft.latitude === shown.latitude && draft.longitude === shown.longitude;
  const blankOverNothing =
    shown.latitude === "" && shown.longitude === "" && isBlank(draft.latitude) && isBlank(draft.longitude);
  if (same || blankOverNothing) return without(edits, "coordinates");
  return { ...edits, coordinates: { state: "set", value: { ...draft } } };
}

export function typeDate(edits: PendingEdits, draft: DateDraft, current: FieldView<DateTaken>): PendingEdits {
  const shown = shownDate(current);
  if (
    draft.date === shown.date &&
    normaliseTime(draft.time) === normaliseTime(shown.time) &&
    draft.zoneOffset === shown.zoneOffset
  ) {
    return without(edits, "dateTaken");
  }
  return { ...edits, dateTaken: { ...draft } };
}

export function useEachFileModifiedTime(edits: PendingEdits): PendingEdits {
  return { ...edits, dateTaken: "eachFileModifiedTime" };
}

function withKeywords(edits: PendingEdits, add: string[], remove: string[]): PendingEdits {
  if (add.length === 0 && remove.length === 0) return without(edits, "keywords");
  return { ...edits, keywords: { add, remove } };
}

function heldCount(held: HeldKeywords, keyword: string): number {
  return held.keywords.find((entry) => entry.keyword === keyword)?.count ?? 0;
}

export function keepKeyword(edits: PendingEdits, keyword: string): PendingEdits {
  const add = (edits.keywords?.add ?? []).filter((k) => k !== keyword);
  const remove = (edits.keywords?.remove ?? []).filter((k) => k !== keyword);
  return withKeywords(edits, add, remove);
}

export function addKeyword(edits: PendingEdits, keyword: string, held: HeldKeywords): PendingEdits {
  if (isBlank(keyword)) throw new Error(`A blank keyword ${JSON.stringify(keyword)} was added`);
  if (heldCount(held, keyword) === held.photoCount) return keepKeyword(edits, keyword);
  const add = edits.keywords?.add ?? [];
  const remove = edits.keywords?.remove ?? [];
  if (add.includes(keyword)) return edits;
  return withKeywords(
    edits,
    [...add, keyword],
    remove.filter((k) => k !== keyword),
  );
}

export function removeKeyword(edits: PendingEdits, keyword: string, held: HeldKeywords): PendingEdits {
  const add = edits.keywords?.add ?? [];
  const remove = edits.keywords?.remove ?? [];
  if (heldCount(held, keyword) === 0) {
    if (add.includes(keyword)) return keepKeyword(edits, keyword);
    throw new Error(`Keyword ${JSON.stringify(keyword)} was removed but is neither held nor added`);
  }
  if (remove.includes(keyword)) return edits;
  return withKeywords(
    edits,
    add.filter((k) => k !== keyword),
    [...remove, keyword],
  );
}

export function setStars(edits: PendingEdits, stars: number, current: RatingView): PendingEdits {
  if (current.kind === "same" && current.value.kind === "value" && current.value.stars === stars) {
    return without(edits, "rating");
  }
  return { ...edits, rating: { state: "set", value: stars } };
}

export function clearField(edits: PendingEdits, field: ClearableField): PendingEdits {
  return { ...edits, [field]: { state: "clear" } };
}

export function keepField(edits: PendingEdits, field: EditField): PendingEdits {
  return without(edits, field);
}

export function hasEdits(edits: PendingEdits): boolean {
  return editFields.some((field) => field in edits);
}

// ---------------------------------------------------------------------------------------------
// Checking

function isRealDay(date: string): boolean {
  const match = /^([0-9]{4})-([0-9]{2})-([0-9]{2})$/.exec(date);
  if (match === null) return false;
  const [year, month, day] = [Number(match[1]), Number(match[2]), Number(match[3])];
  if (month < 1 || month > 12 || day < 1) return false;
  const leap = year % 4 === 0 && (year % 100 !== 0 || year % 400 === 0);
  const days = [31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][month - 1];
  return day <= days;
}

export function checkDateDraft(
  draft: DateDraft,
): { kind: "problem"; problem: string } | { kind: "value"; value: DateTakenInput & { kind: "value" } } {
  if (isBlank(draft.date)) return { kind: "problem", problem: "Date taken needs a date." };
  if (!isRealDay(draft.date)) return { kind: "problem", problem: `Date taken "${draft.date}" is not a real date.` };
  const time = isBlank(draft.time) ? "00:00:00" : normaliseTime(draft.time);
  const match = /^([0-9]{2}):([0-9]{2}):([0-9]{2})$/.exec(time);
  if (match === null || Number(match[1]) > 23 || Number(match[2]) > 59 || Number(match[3]) > 59) {
    return { kind: "problem", problem: `Time "${draft.time}" must look like 18:32:04.` };
  }
  return { kind: "value", value: { kind: "value", local: `${draft.date}T${time}`, zoneOffset: draft.zoneOffset } };
}

export function checkCoordinates(
  draft: CoordinatesDraft,
): { kind: "problem"; problem: string } | { kind: "value"; value: Coordinates } {
  const latitudeBlank = isBlank(draft.latitude);
  const longitudeBlank = isBlank(draft.longitude);
  if (latitudeBlank && longitudeBlank) return { kind: "problem", problem: "Coordinates are empty. Use × to clear them." };
  if (latitudeBlank || longitudeBlank) {
    return { kind: "problem", problem: "Coordinates need both latitude and longitude." };
  }
  const latitude = parseDecimal(draft.latitude);
  if (latitude === null || Math.abs(latitude) > latitudeLimit) {
    return { kind: "problem", problem: "Latitude must be a number from -90 to 90." };
  }
  const longitude = parseDecimal(draft.longitude);
  if (longitude === null || Math.abs(longitude) > longitudeLimit) {
    return { kind: "problem", problem: "Longitude must be a number from -180 to 180." };
  }
  return { kind: "value", value: { latitude, longitude } };
}

export function checkEdits(edits: PendingEdits): EditCheck {
  const edit: MetadataEdit = {};
  const blankFields: EditField[] = [];
  let dateProblem: string | null = null;
  let coordinatesProblem: string | null = null;
  let altitudeProblem: string | null = null;

  const date = edits.dateTaken;
  if (date === "eachFileModifiedTime") edit.dateTaken = { kind: "fileModifiedTime" };
  else if (date !== undefined) {
    const checked = checkDateDraft(date);
    if (checked.kind === "problem") dateProblem = checked.problem;
    else edit.dateTaken = checked.value;
  }

  const coordinates = edits.coordinates;
  if (coordinates?.state === "clear") edit.coordinates = { state: "clear" };
  else if (coordinates?.state === "set") {
    const checked = checkCoordinates(coordinates.value);
    if (checked.kind === "problem") coordinatesProblem = checked.problem;
    else edit.coordinates = { state: "set", value: checked.value };
  }

  const altitude = edits.altitude;
  if (altitude?.state === "clear") edit.altitude = { state: "clear" };
  else if (altitude?.state === "set") {
    if (isBlank(altitude.value)) blankFields.push("altitude");
    else {
      const value = parseDecimal(altitude.value);
      if (value === null) altitudeProblem = "Altitude must be a number of meters, like 1540 or -12.5.";
      else edit.altitude = { state: "set", value };
    }
  }

  const controlProblems: string[] = [];
  for (const field of textFields) {
    const entry = edits[field];
    if (entry === undefined) continue;
    const control = entry.state === "set" ? controlCharacterIn(entry.value) : null;
    if (entry.state === "set" && isBlank(entry.value)) blankFields.push(field);
    else if (control !== null) controlProblems.push(`${capitalise(editFieldLabels[field])} ${controlText(control)}`);
    else edit[field] = { ...entry };
  }

  if (edits.keywords !== undefined) {
    for (const keyword of [...edits.keywords.add, ...edits.keywords.remove]) {
      const control = controlCharacterIn(keyword);
      if (control !== null) controlProblems.push(`Keyword ${JSON.stringify(keyword)} ${controlText(control)}`);
    }
    edit.keywords = { add: [...edits.keywords.add], remove: [...edits.keywords.remove] };
  }
  if (edits.rating !== undefined) edit.rating = { ...edits.rating };

  const problems: string[] = [];
  if (blankFields.length > 0) {
    const labels = joinWithAnd(blankFields.map((field) => editFieldLabels[field]));
    problems.push(
      capitalise(
        blankFields.length === 1 ? `${labels} is empty. Use × to clear it.` : `${labels} are empty. Use × to clear them.`,
      ),
    );
  }
  problems.push(...controlProblems);
  for (const problem of [dateProblem, coordinatesProblem, altitudeProblem]) if (problem !== null) problems.push(problem);
  return problems.length > 0 ? { kind: "blocked", problems } : { kind: "ready", edit };
}

function isClearEntry(value: unknown): boolean {
  return typeof value === "object" && value !== null && (value as { state?: string }).state === "clear";
}

export function editSummary(edits: PendingEdits): string {
  const check = checkEdits(edits);
  if (check.kind === "blocked") return check.problems.join(" ");
  const writes: string[] = [];
  const clears: string[] = [];
  for (const field of editFields) {
    if (field === "keywords" || !(field in edits)) continue;
    if (field !== "dateTaken" && isClearEntry(edits[field])) clears.push(editFieldLabels[field]);
    else writes.push(editFieldLabels[field]);
  }
  const quoted = (keywords: string[]) => joinWithAnd(keywords.map((k) => `"${k}"`));
  const add = edits.keywords?.add ?? [];
  const remove = edits.keywords?.remove ?? [];
  const sentences: string[] = [];
  if (writes.length > 0) sentences.push(`Writes ${joinWithAnd(writes)}.`);
  if (clears.length > 0) sentences.push(`Clears ${joinWithAnd(clears)}.`);
  if (add.length > 0) sentences.push(`Adds ${add.length === 1 ? "keyword" : "keywords"} ${quoted(add)}.`);
  if (remove.length > 0) sentences.push(`Removes ${remove.length === 1 ? "keyword" : "keywords"} ${quoted(remove)}.`);
  return sentences.length > 0 ? sentences.join(" ") : "No changes";
}
