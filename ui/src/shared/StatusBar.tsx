import type { ComponentProps, ReactNode } from "react";

/** The bar along the bottom of the window: what a scan is doing at the left, the ExifTool version at the right. */
export function StatusBar({
  children,
  exiftoolVersion,
  ...props
}: { children?: ReactNode; exiftoolVersion: string } & ComponentProps<"footer">) {
  return (
    <footer
      {...props}
      data-slot="status-bar"
      className="flex min-h-7 shrink-0 items-center gap-3 border-t bg-sidebar px-3 py-1 text-xs text-muted-foreground"
    >
      <div className="flex min-w-0 flex-1 flex-wrap items-center gap-x-3 gap-y-1">{children}</div>
      <span data-field="exiftoolVersion" className="shrink-0">
        ExifTool {exiftoolVersion}
      </span>
    </footer>
  );
}
