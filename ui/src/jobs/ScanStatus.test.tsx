// @vitest-environment jsdom
import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

import { scanProblemParts, ScanProblems, ScanStatus, scanSummary } from "./ScanStatus";
import { scanProgress, scanReport } from "../test/fixtures";
import type { ScanReport } from "../shared/types";

describe("scanSummary", () => {
  it.each<[string, Partial<ScanReport>, string]>([
    ["nothing new", { found: 1234, toRead: 0 }, "Found 1,234 photos. Nothing new or changed."],
    ["a first scan", { found: 12, toRead: 12 }, "Found 12 photos. Metadata read."],
    ["a rescan", { found: 12, toRead: 3 }, "Found 12 photos. Metadata read for 3 photos new or changed."],
    [
      "a rescan that only retried failed reads",
      { found: 5000, toRead: 364, retried: 364, metadataRead: 364, failed: 364 },
      "Found 5,000 photos. Nothing new or changed, 364 retried.",
    ],
    [
      "a rescan that read changed photos and retried failed ones",
      { found: 5000, toRead: 4, retried: 1, metadataRead: 4 },
      "Found 5,000 photos. Metadata read for 3 photos new or changed, 1 retried.",
    ],
    [
      "a rescan that retried every photo",
      { found: 2, toRead: 2, retried: 2, metadataRead: 2 },
      "Found 2 photos. Nothing new or changed, 2 retried.",
    ],
    [
      "cancelled while reading",
      { cancelled: true, toRead: 100, metadataRead: 40 },
      "Scan cancelled. Metadata read for 40 of 100 photos.",
    ],
    [
      "cancelled while making thumbnails",
      { cancelled: true, toRead: 100, metadataRead: 100, thumbnailsToMake: 50, thumbnailsDone: 10 },
      "Scan cancelled. Metadata read. Thumbnails made for 10 of 50 photos.",
    ],
    ["stopped", { found: 1, stoppedBy: "disk full" }, "Found 1 photo."],
  ])("%s", (_, overrides, text) => expect(scanSummary(scanReport(1, overrides))).toBe(text));
});

describe("scanProblemParts", () => {
  it("counts each kind of problem with its own word", () => {
    const report = scanReport(1, {
      failed: 1,
      thumbnailsFailed: 2,
      unreadableFolders: [
        { path: "", detail: "x" },
        { path: "a", detail: "y" },
      ],
    });
    expect(scanProblemParts(report).join(", ")).toBe(
      "1 file could not be read, 2 thumbnails could not be made, 2 folders could not be read",
    );
    expect(scanProblemParts(scanReport(1))).toEqual([]);
  });
});

describe("ScanStatus", () => {
  const idle = { status: "idle" } as const;

  it("offers no cancel while finding photos", () => {
    render(
      <ScanStatus record={{ progress: null, report: null }} cancel={idle} onCancel={vi.fn()} problemsOpen={false} onToggleProblems={vi.fn()} />,
    );
    expect(screen.getByText("Finding photos… 0 found")).toBeTruthy();
    expect(screen.queryByRole("button")).toBeNull();
  });

  it("shows the thumbnail stage with its bar, failures and a cancel that can fail", () => {
    const onCancel = vi.fn();
    const progress = scanProgress(1, {
      stage: "makingThumbnails",
      found: 1200,
      failed: 2,
      thumbnailsToMake: 1000,
      thumbnailsDone: 250,
      thumbnailsFailed: 1,
    });
    const { rerender } = render(
      <ScanStatus record={{ progress, report: null }} cancel={idle} onCancel={onCancel} problemsOpen={false} onToggleProblems={vi.fn()} />,
    );
    expect(screen.getByText("Found 1,200 photos.")).toBeTruthy();
    expect(screen.getByText("Thumbnails 250 / 1,000")).toBeTruthy();
    expect(screen.getByRole("progressbar", { name: "Making thumbnails" }).getAttribute("aria-valuetext")).toBe("250 of 1,000");
    expect(screen.getByText("2 could not be read")).toBeTruthy();
    expect(screen.getByText("1 without a thumbnail")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(onCancel).toHaveBeenCalledTimes(1);
    rerender(
      <ScanStatus record={{ progress, report: null }} cancel={{ status: "cancelling" }} onCancel={onCancel} problemsOpen={false} onToggleProblems={vi.fn()} />,
    );
    expect((screen.getByRole("button", { name: "Cancelling…" }) as HTMLButtonElement).disabled).toBe(true);
    rerender(
      <ScanStatus record={{ progress, report: null }} cancel={{ status: "failed", message: "gone" }} onCancel={onCancel} problemsOpen={false} onToggleProblems={vi.fn()} />,
    );
    expect(screen.getByRole("alert").textContent).toBe("Could not cancel: gone");
    expect((screen.getByRole("button", { name: "Cancel" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("sums up a stopped scan and opens its problems", () => {
    const onToggle = vi.fn();
    const report = scanReport(1, { found: 3, stoppedBy: "The index is full", failed: 1, failures: [{ photoId: 1, path: "a.jpg", detail: "bad" }] });
    render(<ScanStatus record={{ progress: null, report }} cancel={idle} onCancel={vi.fn()} problemsOpen={false} onToggleProblems={onToggle} />);
    expect(screen.getByText("Found 3 photos.")).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toBe("Scan stopped: The index is full");
    const button = screen.getByRole("button", { name: "1 file could not be read" });
    expect(button.getAttribute("aria-expanded")).toBe("false");
    fireEvent.click(button);
    expect(onToggle).toHaveBeenCalled();
  });
});

describe("ScanProblems", () => {
  it("lists folders, thumbnails and files in that order, naming the library folder", () => {
    render(
      <ScanProblems
        report={scanReport(1, {
          failures: [{ photoId: 1, path: "a.jpg", detail: "not a photo" }],
          thumbnailFailures: [{ photoId: 2, path: "b.heic", detail: "no decoder" }],
          unreadableFolders: [{ path: "", detail: "denied" }],
        })}
        onClose={vi.fn()}
      />,
    );
    const headings = screen.getAllByRole("heading").map((heading) => heading.textContent);
    expect(headings).toEqual([
      "Scan problems",
      "Folders that could not be read",
      "Thumbnails that could not be made",
      "Files that could not be read",
    ]);
    expect(screen.getByText("(library folder)")).toBeTruthy();
  });
});
