import type { Folder, Library, MergedFields, PhotoDetail, PhotoSummary, ScanProgress, ScanReport, WriteReport } from "../shared/types";
import { fakeDarkPreference } from "./media";
import { installFakeShell, type Handler } from "./fakeShell";

export const environment = { exiftoolVersion: "13.59", perlPath: "/usr/bin/perl", appDataDir: "/home/u/.local/share/tamrel" };

export function library(id: number, root: string, overrides: Partial<Library> = {}): Library {
  return { id, root, photoCount: 12, lastScanAt: null, ...overrides };
}

export function photo(id: number, path: string, overrides: Partial<PhotoSummary> = {}): PhotoSummary {
  return {
    id,
    name: path.slice(path.lastIndexOf("/") + 1),
    path,
    absolutePath: `/photos/${path}`,
    dateTakenLocal: null,
    scanError: null,
    writeError: null,
    thumbnail: { kind: "pending" },
    ...overrides,
  };
}

export const rootFolder: Folder = {
  path: "",
  name: "photos",
  photoCount: 3,
  children: [{ path: "2024", name: "2024", photoCount: 2, children: [{ path: "2024/May", name: "May", photoCount: 2, children: [] }] }],
};

export const zeroCounts = { missingDate: 0, missingLocation: 1, missingCreator: 2, missingCopyright: 0, missingDescription: 1234 };

export function scanProgress(jobId: number, overrides: Partial<ScanProgress> = {}): ScanProgress {
  return {
    jobId,
    stage: "readingMetadata",
    found: 10,
    toRead: 10,
    metadataRead: 3,
    failed: 0,
    thumbnailsToMake: 0,
    thumbnailsDone: 0,
    thumbnailsFailed: 0,
    ...overrides,
  };
}

export function scanReport(jobId: number, overrides: Partial<ScanReport> = {}): ScanReport {
  return {
    jobId,
    found: 12,
    toRead: 12,
    retried: 0,
    metadataRead: 12,
    failed: 0,
    thumbnailsToMake: 12,
    thumbnailsDone: 12,
    thumbnailsFailed: 0,
    cancelled: false,
    stoppedBy: null,
    failures: [],
    thumbnailFailures: [],
    unreadableFolders: [],
    ...overrides,
  };
}

export function writeReport(jobId: number, overrides: Partial<WriteReport> = {}): WriteReport {
  return {
    jobId,
    cancelled: false,
    stoppedBy: null,
    written: [],
    unchanged: [],
    failures: [],
    warnings: [],
    cleanupProblem: null,
    ...overrides,
  };
}

/** A shell whose library commands answer a small library of the given photos. */
export function libraryShell(photos: PhotoSummary[], handlers: Record<string, Handler> = {}) {
  fakeDarkPreference(false);
  return installFakeShell({
    check_environment: () => environment,
    list_libraries: () => [],
    open_library: (args) => library(1, args.root as string),
    reopen_library: (args) => library(args.libraryId as number, "/photos"),
    start_scan: () => 5,
    list_folders: () => rootFolder,
    smart_collection_counts: () => zeroCounts,
    list_photos: () => photos,
    library_info: () => ({ ...library(1, "/photos"), backupCount: 0, backupBytes: 0, missingCount: 0, scanErrorCount: 0 }),
    ...handlers,
  });
}

const none = { kind: "same", value: null } as const;

/** The merged fields of readable photos that hold no values; overrides set some. */
export function mergedFields(overrides: Partial<MergedFields> = {}): MergedFields {
  return {
    dateTaken: none,
    coordinates: none,
    altitude: none,
    country: none,
    region: none,
    city: none,
    locationName: none,
    title: none,
    description: none,
    creator: none,
    copyright: none,
    keywords: [],
    rating: { kind: "same", value: { kind: "value", stars: 0 } },
    technical: { cameraModel: none, lens: none, format: { kind: "same", value: "jpeg" }, totalSize: 2400000 },
    ...overrides,
  };
}

/** A get_selection handler for photos that can all be read and hold no values. */
export const emptySelection = (args: Record<string, unknown>) => ({
  photoIds: args.photoIds,
  backupCount: 0,
  merged: mergedFields(),
  unreadable: [],
});

/** The detail of one readable photo with a camera's technical values. */
export function technicalDetail(overrides: Partial<PhotoDetail["technical"]> = {}): PhotoDetail {
  return {
    summary: photo(1, "a.jpg"),
    friendly: {} as PhotoDetail["friendly"],
    technical: {
      cameraMake: "Canon",
      cameraModel: "Canon EOS R5",
      lens: null,
      focalLength: 35,
      exposureTime: "0.004",
      aperture: 2.8,
      iso: 100,
      orientation: null,
      width: 4032,
      height: 3024,
      format: "jpeg",
      fileSize: 2400000,
      fileModifiedAt: "2024-05-01T09:15:00+02:00",
      subSeconds: null,
      ...overrides,
    },
    readIssues: [],
  };
}
