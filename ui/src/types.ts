// Values that the native commands answer, in their JSON form.

export interface Environment {
  exiftoolVersion: string;
  perlPath: string;
  appDataDir: string;
}

export type JobId = number;

export type SmartCollection =
  | "missingDate"
  | "missingLocation"
  | "missingCreator"
  | "missingCopyright"
  | "missingDescription";

export type PhotoFilter =
  | { kind: "folder"; path: string }
  | { kind: "smartCollection"; collection: SmartCollection };

// The shapes below are read by the views that show them; the bridge only carries them.
export type Library = Record<string, unknown>;
export type LibraryInfo = Record<string, unknown>;
export type Folder = Record<string, unknown>;
export type PhotoSummary = Record<string, unknown>;
export type PhotoDetail = Record<string, unknown>;
export type RawField = Record<string, unknown>;
export type SelectionView = Record<string, unknown>;
export type MetadataEdit = Record<string, unknown>;
export type ScanProgress = Record<string, unknown> & { jobId: JobId };
export type ScanReport = Record<string, unknown> & { jobId: JobId };
export type WriteProgress = Record<string, unknown> & { jobId: JobId };
export type WriteReport = Record<string, unknown> & { jobId: JobId };
