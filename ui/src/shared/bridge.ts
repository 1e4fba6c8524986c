// The interface's only way to the native side. Every command wrapper answers a CommandResult and
// never rejects; subscriptions and the folder picker let their failures reach the caller.

import { shell, type PickFolderOptions, type ShellEvent } from "./shell";
import type {
  Environment,
  Folder,
  JobId,
  Library,
  LibraryInfo,
  MetadataEdit,
  PhotoDetail,
  PhotoColumns,
  PhotoFilter,
  RawField,
  RunJobs,
  ScanProgress,
  ScanReport,
  SelectionView,
  SmartCollection,
  WriteProgress,
  WriteReport,
} from "./types";

export const errorKinds = [
  "notFound",
  "permissionDenied",
  "diskFull",
  "exiftool",
  "io",
  "invalidInput",
  "internal",
] as const;

export type ErrorKind = (typeof errorKinds)[number];

export interface AppError {
  kind: ErrorKind;
  message: string;
  path: string | null;
}

export type CommandResult<T> = { ok: true; value: T } | { ok: false; error: AppError };

export type JobMessage<P, R> = { kind: "progress"; progress: P } | { kind: "done"; report: R };

export const smartCollectionOrder: readonly SmartCollection[] = [
  "missingDate",
  "missingLocation",
  "missingCreator",
  "missingCopyright",
  "missingDescription",
];

export function isAppError(value: unknown): value is AppError {
  if (typeof value !== "object" || value === null) return false;
  if (!("kind" in value) || !("message" in value) || !("path" in value)) return false;
  const { kind, message, path } = value as Record<string, unknown>;
  return (
    typeof kind === "string" &&
    (errorKinds as readonly string[]).includes(kind) &&
    typeof message === "string" &&
    (path === null || typeof path === "string")
  );
}

export function describeThrown(value: unknown): string {
  if (value instanceof Error) return `${value.name}: ${value.message}`;
  // Not every value has a JSON text (undefined, a function, a BigInt, a cycle): describe those
  // some other way rather than fail while describing a failure.
  try {
    const text = JSON.stringify(value);
    if (text !== undefined) return text;
  } catch {
    // fall through
  }
  try {
    return String(value);
  } catch {
    return Object.prototype.toString.call(value);
  }
}

/** Where in the arguments a number that is not finite lies, or null when there is none. */
function nonFiniteNumber(value: unknown, at: string): { at: string; value: number } | null {
  if (typeof value === "number") return Number.isFinite(value) ? null : { at, value };
  if (typeof value !== "object" || value === null) return null;
  // Long id lists are common: an array's finite numbers are passed over without making their paths.
  if (Array.isArray(value)) {
    for (let i = 0; i < value.length; i += 1) {
      const inner: unknown = value[i];
      if (typeof inner === "number" && Number.isFinite(inner)) continue;
      const found = nonFiniteNumber(inner, at === "" ? String(i) : `${at}.${i}`);
      if (found !== null) return found;
    }
    return null;
  }
  for (const [key, inner] of Object.entries(value)) {
    const found = nonFiniteNumber(inner, at === "" ? key : `${at}.${key}`);
    if (found !== null) return found;
  }
  return null;
}

export async function callCommand<T>(name: string, args: Record<string, unknown>): Promise<CommandResult<T>> {
  try {
    // JSON has no Infinity or NaN: they would travel as null and be refused by the native side
    // with a message about types that tells the user nothing. The checks before a command keep
    // such numbers out; this is the last stop.
    const nonFinite = nonFiniteNumber(args, "");
    if (nonFinite !== null) {
      return {
        ok: false,
        error: {
          kind: "internal",
          message: `${name} was not sent: ${nonFinite.at} is ${nonFinite.value}, not a finite number`,
          path: null,
        },
      };
    }
    const value = (await shell().invoke(name, args)) as T;
    return { ok: true, value };
  } catch (thrown) {
    if (isAppError(thrown)) return { ok: false, error: thrown };
    let description: string;
    try {
      description = describeThrown(thrown);
    } catch {
      description = "an undescribable value";
    }
    return {
      ok: false,
      error: {
        kind: "internal",
        message: `${name} failed with a value that is not an AppError: ${description}`,
        path: null,
      },
    };
  }
}

export const checkEnvironment = () => callCommand<Environment>("check_environment", {});
export const listLibraries = () => callCommand<Library[]>("list_libraries", {});
export const openLibrary = (root: string) => callCommand<Library>("open_library", { root });
export const reopenLibrary = (libraryId: number) => callCommand<Library>("reopen_library", { libraryId });
export const removeLibrary = (libraryId: number) => callCommand<null>("remove_library", { libraryId });
export const libraryInfo = (libraryId: number) => callCommand<LibraryInfo>("library_info", { libraryId });
export const listFolders = (libraryId: number) => callCommand<Folder>("list_folders", { libraryId });
export const listPhotos = (libraryId: number, filter: PhotoFilter) =>
  callCommand<PhotoColumns>("list_photos", { libraryId, filter, columns: true });
export const smartCollectionCounts = (libraryId: number) =>
  callCommand<Record<SmartCollection, number>>("smart_collection_counts", { libraryId });
export const getPhoto = (photoId: number) => callCommand<PhotoDetail>("get_photo", { photoId });
export const getRawMetadata = (photoId: number) => callCommand<RawField[]>("get_raw_metadata", { photoId });
export const getSelection = (photoIds: number[]) => callCommand<SelectionView>("get_selection", { photoIds });
export const startScan = (libraryId: number) => callCommand<JobId>("start_scan", { libraryId });
export const cancelScan = (jobId: JobId) => callCommand<null>("cancel_scan", { jobId });
export const writeMetadata = (photoIds: number[], edit: MetadataEdit) =>
  callCommand<JobId>("write_metadata", { photoIds, edit });
export const restoreOriginal = (photoIds: number[]) => callCommand<JobId>("restore_original", { photoIds });
export const cancelWrite = (jobId: JobId) => callCommand<null>("cancel_write", { jobId });

async function subscribeJobEvents<P, R>(
  job: "scan" | "write",
  callback: (message: JobMessage<P, R>) => void,
): Promise<() => void> {
  const api = shell();
  const progressEvent = `${job}:progress`;
  const doneEvent = `${job}:done`;
  const progressId = await api.listen<P>(progressEvent, (event: ShellEvent<P>) =>
    callback({ kind: "progress", progress: event.payload }),
  );
  let doneId: number;
  try {
    doneId = await api.listen<R>(doneEvent, (event: ShellEvent<R>) => callback({ kind: "done", report: event.payload }));
  } catch (failure) {
    // The call fails as a whole: the first subscription must not go on calling back.
    await api.unlisten(progressEvent, progressId).catch(() => undefined);
    throw failure;
  }
  // Ending happens as a view goes away, with nobody left to tell: a refused unlisten is dropped here
  // rather than left as an unhandled rejection.
  return () => {
    api.unlisten(progressEvent, progressId).catch(() => undefined);
    api.unlisten(doneEvent, doneId).catch(() => undefined);
  };
}

export const subscribeScanEvents = (callback: (message: JobMessage<ScanProgress, ScanReport>) => void) =>
  subscribeJobEvents("scan", callback);

export const subscribeWriteEvents = (callback: (message: JobMessage<WriteProgress, WriteReport>) => void) =>
  subscribeJobEvents("write", callback);

/**
 * The library and jobs of the run, as the pages before this one were told of them; null when the
 * shell keeps none or its answer cannot be read (the page then starts afresh).
 */
export async function runJobs(): Promise<RunJobs | null> {
  const api = shell();
  if (api.jobs === undefined) return null;
  try {
    const answer = (await api.jobs()) as RunJobs | null;
    if (typeof answer !== "object" || answer === null) return null;
    return { library: answer.library ?? null, scan: answer.scan ?? null, write: answer.write ?? null };
  } catch {
    return null;
  }
}

export function pickFolder(options: PickFolderOptions): Promise<string | null> {
  return shell().pickFolder(Object.freeze({ ...options }));
}

/** The URL under which the web view shows a file from an admitted folder. */
export function assetUrl(path: string): string {
  return shell().convertFileSrc(path);
}
