// Whether Tamrel keeps the selected photos as they were before its first change, and the control that restores them.

import type { ReactNode } from "react";

import { baseName, countText, photoCountText } from "../shared/format";
import { RestoreControl, type RestoreProps } from "../jobs/JobViews";

export function BackupSection({ photos, backupCount, editsPending, onRestore }: RestoreProps) {
  if (photos.length === 0) throw new Error("The panel got an empty selection");
  const one = photos.length === 1;
  let text: ReactNode;
  if (backupCount === 0) {
    text = one ? "No backup: Tamrel has not changed this photo." : "No backup: Tamrel has not changed these photos.";
  } else if (one) {
    text = (
      <>
        Tamrel keeps this photo as it was before its first change, as{" "}
        <span className="font-mono wrap-anywhere">{baseName(photos[0].name)}_original</span>.
      </>
    );
  } else {
    text = `${countText(backupCount)} of ${photoCountText(photos.length)} have a backup.`;
  }
  return (
    <section aria-label="Backup" className="flex flex-col gap-2 border-t pt-3 text-sm">
      <h3 className="text-[11px] font-semibold tracking-wide text-muted-foreground uppercase">Backup</h3>
      <p>{text}</p>
      <RestoreControl photos={photos} backupCount={backupCount} editsPending={editsPending} onRestore={onRestore} />
      {editsPending && backupCount > 0 && <p className="text-muted-foreground">Apply or discard your changes first.</p>}
    </section>
  );
}
