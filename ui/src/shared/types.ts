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

export interface Library {
  id: number;
  root: string;
  photoCount: number;
  lastScanAt: number | null;
}

export interface LibraryInfo extends Library {
  backupCount: number;
  backupBytes: number;
  missingCount: number;
  scanErrorCount: number;
}

export interface Folder {
  path: string;
  name: string;
  photoCount: number;
  children: Folder[];
}

export type ThumbnailView = { kind: "pending" } | { kind: "made"; path: string } | { kind: "failed"; detail: string };

export interface PhotoSummary {
  id: number;
  name: string;
  path: string;
  absolutePath: string;
  dateTakenLocal: string | null;
  scanError: string | null;
  writeError: string | null;
  thumbnail: ThumbnailView;
}

/**
 * A photo list as columns, one item per photo in list order (list_photos with "columns": true). The
 * relative paths come as one string, joined by NUL; a photo's absolute path is absolutePrefix + path
 * and its name the path's last part. A date is the number YYYYMMDDHHMMSS or null; a thumbnail is null
 * while pending, the version of a made one (at thumbnailPrefix + "{id}-{version}.jpg"), or the text
 * of its failure.
 */
export interface PhotoColumns {
  absolutePrefix: string;
  thumbnailPrefix: string;
  ids: number[];
  paths: string;
  dates: (number | null)[];
  thumbnails: (number | string | null)[];
  scanErrors: (string | null)[];
  writeErrors: (string | null)[];
}

export type DateTaken = { kind: "value"; local: string; zoneOffset: string | null } | { kind: "foreign"; raw: string };

export interface Coordinates {
  latitude: number;
  longitude: number;
}

export type Rating = { kind: "value"; stars: number } | { kind: "foreign"; raw: string };

export type PhotoFormat = "jpeg" | "heic" | "png" | "tiff";

export interface FriendlyMetadata {
  dateTaken: DateTaken | null;
  coordinates: Coordinates | null;
  altitude: number | null;
  country: string | null;
  region: string | null;
  city: string | null;
  locationName: string | null;
  title: string | null;
  description: string | null;
  creator: string | null;
  copyright: string | null;
  keywords: string[];
  rating: Rating;
}

export interface TechnicalMetadata {
  cameraMake: string | null;
  cameraModel: string | null;
  lens: string | null;
  focalLength: number | null;
  exposureTime: string | null;
  aperture: number | null;
  iso: number | null;
  orientation: string | null;
  width: number | null;
  height: number | null;
  format: PhotoFormat;
  fileSize: number;
  fileModifiedAt: string;
  subSeconds: string | null;
}

export type MetadataField =
  | "dateTaken"
  | "coordinates"
  | "altitude"
  | "country"
  | "region"
  | "city"
  | "locationName"
  | "title"
  | "description"
  | "creator"
  | "copyright"
  | "keywords"
  | "rating"
  | "cameraMake"
  | "cameraModel"
  | "lens"
  | "focalLength"
  | "exposureTime"
  | "aperture"
  | "iso"
  | "orientation"
  | "dimensions"
  | "subSeconds";

export type ReadIssueReason =
  | "notANumber"
  | "outOfRange"
  | "notText"
  | "unknownValue"
  | "missingPartner"
  | "ignoredByMwg";

export interface ReadIssue {
  field: MetadataField;
  standardField: string;
  value: string;
  reason: ReadIssueReason;
}

export interface PhotoDetail {
  summary: PhotoSummary;
  friendly: FriendlyMetadata;
  technical: TechnicalMetadata;
  readIssues: ReadIssue[];
}

export interface RawField {
  group: string;
  name: string;
  value: string;
}

export type FieldView<T> = { kind: "same"; value: T | null } | { kind: "mixed"; distinctCount: number };
export type RatingView = { kind: "same"; value: Rating } | { kind: "mixed"; values: Rating[] };

export interface KeywordCount {
  keyword: string;
  count: number;
}

export interface TechnicalView {
  cameraModel: FieldView<string>;
  lens: FieldView<string>;
  format: FieldView<PhotoFormat>;
  totalSize: number;
}

export interface MergedFields {
  dateTaken: FieldView<DateTaken>;
  coordinates: FieldView<Coordinates>;
  altitude: FieldView<number>;
  country: FieldView<string>;
  region: FieldView<string>;
  city: FieldView<string>;
  locationName: FieldView<string>;
  title: FieldView<string>;
  description: FieldView<string>;
  creator: FieldView<string>;
  copyright: FieldView<string>;
  keywords: KeywordCount[];
  rating: RatingView;
  technical: TechnicalView;
}

export interface UnreadablePhoto {
  photoId: number;
  path: string;
  detail: string;
}

export interface SelectionView {
  photoIds: number[];
  backupCount: number;
  merged: MergedFields | null;
  unreadable: UnreadablePhoto[];
}

export type FieldEdit<T> = { state: "set"; value: T } | { state: "clear" };
export type DateTakenInput = { kind: "value"; local: string; zoneOffset: string | null } | { kind: "fileModifiedTime" };

export interface KeywordsInput {
  add: string[];
  remove: string[];
}

export interface MetadataEdit {
  dateTaken?: DateTakenInput;
  coordinates?: FieldEdit<Coordinates>;
  altitude?: FieldEdit<number>;
  locationName?: FieldEdit<string>;
  city?: FieldEdit<string>;
  region?: FieldEdit<string>;
  country?: FieldEdit<string>;
  title?: FieldEdit<string>;
  description?: FieldEdit<string>;
  creator?: FieldEdit<string>;
  copyright?: FieldEdit<string>;
  keywords?: KeywordsInput;
  rating?: FieldEdit<number>;
}

export type ScanStage = "findingPhotos" | "readingMetadata" | "makingThumbnails";

export interface ScanCounts {
  found: number;
  toRead: number;
  metadataRead: number;
  failed: number;
  thumbnailsToMake: number;
  thumbnailsDone: number;
  thumbnailsFailed: number;
}

export interface ScanProgress extends ScanCounts {
  jobId: JobId;
  stage: ScanStage;
}

export interface ScanFailure {
  photoId: number;
  path: string;
  detail: string;
}

export interface UnreadableFolder {
  path: string;
  detail: string;
}

export interface ScanReport extends ScanCounts {
  jobId: JobId;
  /** Of toRead: photos read again only because their last read failed. */
  retried: number;
  cancelled: boolean;
  stoppedBy: string | null;
  failures: ScanFailure[];
  thumbnailFailures: ScanFailure[];
  unreadableFolders: UnreadableFolder[];
}

export interface WriteProgress {
  jobId: JobId;
  done: number;
  total: number;
  current: string;
}

export interface WriteFailure {
  photoId: number;
  path: string;
  lead: string;
  detail: string;
}

export interface WriteWarning {
  photoId: number;
  path: string;
  message: string;
}

export interface WriteReport {
  jobId: JobId;
  cancelled: boolean;
  stoppedBy: string | null;
  written: number[];
  unchanged: number[];
  failures: WriteFailure[];
  warnings: WriteWarning[];
  cleanupProblem: string | null;
}

/** The run's latest scan and write as the shell kept them for a page loaded anew. */
export interface RunJobs {
  library: Library | null;
  scan: { jobId: JobId; libraryId: number | null; progress: ScanProgress | null; report: ScanReport | null } | null;
  write: {
    jobId: JobId;
    kind: "write" | "restore" | null;
    photoIds: number[] | null;
    progress: WriteProgress | null;
    report: WriteReport | null;
  } | null;
}
