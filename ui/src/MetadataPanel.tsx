import type { AppError } from "./bridge";
import type { JobKind } from "./JobViews";
import type { MetadataEdit, PhotoSummary, WriteReport } from "./types";

export type EditorTab = "date" | "location" | "description" | "technical";

export interface MetadataPanelProps {
  photos: PhotoSummary[];
  outcome: { kind: JobKind; report: WriteReport } | null;
  tab: EditorTab;
  onTabChange: (tab: EditorTab) => void;
  onPendingEditsChange: (pending: boolean) => void;
  onApply: (photoIds: number[], edit: MetadataEdit) => Promise<AppError | null>;
  onRestore: (photoIds: number[]) => Promise<AppError | null>;
}

export function MetadataPanel({ photos }: MetadataPanelProps) {
  return <p className="p-4">{photos.length}</p>;
}
