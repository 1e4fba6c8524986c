// The technical values of the selected photos and, for one photo, the button that shows its raw metadata.

import { useEffect, useRef, useState } from "react";

import { getRawMetadata } from "../shared/bridge";
import { decimalText } from "../shared/decimal";
import { warningBox } from "./FieldFrame";
import {
  byteSizeText,
  cameraText,
  dimensionsText,
  exposureText,
  fileTimeText,
  formatLabels,
  mixedText,
} from "../shared/format";
import { RawMetadataDialog } from "../jobs/JobViews";
import { Button, cn } from "../shared/kit";
import type { FieldView, MergedFields, PhotoDetail, PhotoSummary, RawField } from "../shared/types";

function Pairs({ rows }: { rows: [string, string | null][] }) {
  return (
    <dl className="grid grid-cols-[auto_1fr] gap-x-3 gap-y-1 text-sm">
      {rows.map(([label, value]) => (
        <div key={label} className="contents">
          <dt className="text-muted-foreground">{label}</dt>
          <dd className={cn("font-mono wrap-anywhere", value === null && "font-sans text-muted-foreground")}>{value ?? "None"}</dd>
        </div>
      ))}
    </dl>
  );
}

function viewText<T>(view: FieldView<T>, text: (value: T) => string): string | null {
  if (view.kind === "mixed") return mixedText(view.distinctCount);
  return view.value === null ? null : text(view.value);
}

export function TechnicalBlock({ merged, photo, detail }: { merged: MergedFields; photo: PhotoSummary | null; detail: PhotoDetail | null }) {
  if (photo !== null && detail !== null) {
    const t = detail.technical;
    return (
      <section aria-label="Technical" className="flex flex-col gap-3">
        <Pairs
          rows={[
            ["Camera", cameraText(t.cameraMake, t.cameraModel)],
            ["Lens", t.lens],
            ["Focal length", t.focalLength === null ? null : `${decimalText(t.focalLength)} mm`],
            ["Exposure", exposureText(t)],
            ["Orientation", t.orientation],
            ["Dimensions", dimensionsText(t)],
            ["File size", byteSizeText(t.fileSize)],
            ["File modified", fileTimeText(t.fileModifiedAt)],
            ["Sub-seconds", t.subSeconds === null ? null : `.${t.subSeconds}`],
            ["Path", photo.absolutePath],
          ]}
        />
        <RawMetadataButton photo={photo} />
      </section>
    );
  }
  const t = merged.technical;
  return (
    <section aria-label="Technical">
      <Pairs
        rows={[
          ["Camera", viewText(t.cameraModel, (model) => model)],
          ["Lens", viewText(t.lens, (lens) => lens)],
          ["Format", viewText(t.format, (format) => formatLabels[format])],
          ["Total size", byteSizeText(t.totalSize)],
        ]}
      />
    </section>
  );
}

function RawMetadataButton({ photo }: { photo: PhotoSummary }) {
  const [state, setState] = useState<
    { status: "idle" } | { status: "reading" } | { status: "failed"; message: string } | { status: "open"; fields: RawField[] }
  >({ status: "idle" });
  // Set on every mount, not only at creation: a component mounted again (as StrictMode does) would
  // otherwise drop every answer and stay at "Reading raw metadata…".
  const live = useRef(false);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  const read = () => {
    setState({ status: "reading" });
    void getRawMetadata(photo.id).then((answer) => {
      if (!live.current) return;
      setState(answer.ok ? { status: "open", fields: answer.value } : { status: "failed", message: answer.error.message });
    });
  };
  return (
    <div className="flex flex-col gap-2">
      <div>
        <Button variant="outline" size="sm" disabled={state.status === "reading"} onClick={read}>
          {state.status === "reading" ? "Reading raw metadata…" : "Show raw metadata"}
        </Button>
      </div>
      {state.status === "failed" && (
        <p role="alert" className={warningBox}>
          {state.message}
        </p>
      )}
      {state.status === "open" && (
        <RawMetadataDialog fileName={photo.name} fields={state.fields} onClose={() => setState({ status: "idle" })} />
      )}
    </div>
  );
}
