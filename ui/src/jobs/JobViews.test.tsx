// @vitest-environment jsdom
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { OutcomeBanner, ProgressView, RawMetadataDialog, ReportView, RestoreControl } from "./JobViews";
import type { AppError } from "../shared/bridge";
import { photo, writeReport } from "../test/fixtures";

afterEach(() => vi.useRealTimers());

describe("ProgressView", () => {
  it("follows a one-photo write with only the sweep bar", () => {
    const props = { kind: "write" as const, total: 1, cancel: { status: "idle" as const }, onCancel: vi.fn() };
    const { rerender } = render(<ProgressView {...props} progress={null} />);
    expect(screen.getByRole("heading").textContent).toBe("Starting to write 1 photo…");
    expect(screen.getAllByRole("progressbar").map((bar) => bar.getAttribute("aria-label"))).toEqual(["Starting to write"]);
    rerender(<ProgressView {...props} progress={{ jobId: 1, done: 0, total: 1, current: "a/b.jpg" }} />);
    expect(screen.getByRole("heading").textContent).toBe("Writing 1 of 1");
    expect(screen.getByRole("progressbar").getAttribute("aria-label")).toBe("Writing a/b.jpg");
  });

  it("counts the determinate bar over the job's photos and restarts the seconds for each photo", () => {
    vi.useFakeTimers();
    const props = { kind: "restore" as const, total: 5, cancel: { status: "cancelling" as const }, onCancel: vi.fn() };
    const { rerender } = render(<ProgressView {...props} progress={{ jobId: 1, done: 1, total: 5, current: "x.jpg" }} />);
    expect(screen.getByRole("progressbar", { name: "Restoring originals" }).getAttribute("aria-valuetext")).toBe("1 of 5");
    act(() => vi.advanceTimersByTime(3100));
    expect(screen.getByText("3 s")).toBeTruthy();
    rerender(<ProgressView {...props} progress={{ jobId: 1, done: 2, total: 5, current: "y.jpg" }} />);
    expect(screen.getByText("0 s")).toBeTruthy();
    expect(screen.getByText("Cancelling. The photo being restored is finished first.")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Cancel" }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe("ReportView", () => {
  it("sums up a write cancelled after 2 of 5 photos", () => {
    render(
      <ReportView kind="write" report={writeReport(1, { cancelled: true, written: [1, 2] })} total={5} onSelectFailed={vi.fn()} onClose={vi.fn()} />,
    );
    expect(screen.getByRole("heading").textContent).toBe("Write cancelled");
    expect(screen.getByText("2 written, 3 not written")).toBeTruthy();
    expect(screen.getByText("Written photos keep the change. Nothing was rolled back.")).toBeTruthy();
  });

  it("shows failures with their lead and warnings, and offers to select the failed photos", () => {
    const onSelectFailed = vi.fn();
    render(
      <ReportView
        kind="restore"
        report={writeReport(1, {
          written: [1, 2],
          failures: [{ photoId: 3, path: "c.jpg", lead: "No backup exists.", detail: "c.jpg_original is missing" }],
          stoppedBy: "The index is locked",
        })}
        total={3}
        onSelectFailed={onSelectFailed}
        onClose={vi.fn()}
      />,
    );
    expect(screen.getByRole("heading").textContent).toBe("Restore stopped");
    expect(screen.getByText("2 restored, 1 failed")).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toBe("Tamrel stopped the restore: The index is locked");
    expect(within(screen.getByRole("list", { name: "Failed photos" })).getByText("No backup exists.")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Select failed photos" }));
    expect(onSelectFailed).toHaveBeenCalled();
  });

  it("shows a write whose only trouble is a warning as finished, without a selection button", () => {
    render(
      <ReportView
        kind="write"
        report={writeReport(1, { written: [1], warnings: [{ photoId: 1, path: "a.jpg", message: "Warning: [minor] odd" }] })}
        total={1}
        onSelectFailed={vi.fn()}
        onClose={vi.fn()}
      />,
    );
    expect(screen.getByRole("heading").textContent).toBe("Write finished");
    expect(screen.getByText("ExifTool warned:")).toBeTruthy();
    expect(within(screen.getByRole("list", { name: "Warnings" })).getByText("a.jpg: Warning: [minor] odd")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Select failed photos" })).toBeNull();
  });
});

describe("OutcomeBanner", () => {
  it.each([
    [
      "a write of 4 photos of which 1 already held the values",
      "write" as const,
      4,
      writeReport(1, { written: [1, 2, 3], unchanged: [4] }),
      ["Written to 3 photos.", "1 photo already held these values.", "Each photo as it was before Tamrel first changed it is kept beside it, with _original added to its name. This is a backup: other apps ignore it."],
    ],
    ["a one-photo write that changed nothing", "write" as const, 1, writeReport(1, { unchanged: [1] }), ["Nothing changed. The photo already held these values."]],
    ["a restore of one photo", "restore" as const, 1, writeReport(1, { written: [1] }), ["Restored the original. The backup stays beside it as p1.jpg_original."]],
  ])("%s", (_, kind, count, report, lines) => {
    const photos = Array.from({ length: count }, (_, index) => photo(index + 1, `p${index + 1}.jpg`));
    render(<OutcomeBanner kind={kind} report={report} photos={photos} />);
    expect([...screen.getByRole("status").querySelectorAll("p")].map((line) => line.textContent)).toEqual(lines);
  });
});

describe("RestoreControl", () => {
  it("confirms a restore of several photos, names those without a backup, and shows a refusal", async () => {
    const onRestore = vi.fn(async () => ({ kind: "invalidInput" as const, message: "Library 1 is being written already", path: null }));
    const photos = [photo(1, "a.jpg"), photo(2, "b.jpg"), photo(3, "c.jpg")];
    render(<RestoreControl photos={photos} backupCount={2} editsPending={false} onRestore={onRestore} />);
    fireEvent.click(screen.getByRole("button", { name: "Restore originals" }));
    const dialog = await screen.findByRole("alertdialog");
    expect(within(dialog).getByText("Restore 3 photos to their originals?")).toBeTruthy();
    expect(within(dialog).getByText("1 photo has no backup; the report will list it.")).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Restore" }));
    expect(onRestore).toHaveBeenCalledWith([1, 2, 3]);
    expect((await screen.findByRole("alert")).textContent).toBe("Library 1 is being written already");
    expect((screen.getByRole("button", { name: "Restore originals" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("stays starting after the confirmation closes, until the command answers", async () => {
    let answer: (error: AppError | null) => void = () => undefined;
    const onRestore = vi.fn(() => new Promise<AppError | null>((resolve) => (answer = resolve)));
    render(<RestoreControl photos={[photo(1, "a.jpg")]} backupCount={1} editsPending={false} onRestore={onRestore} />);
    fireEvent.click(screen.getByRole("button", { name: "Restore original" }));
    fireEvent.click(within(await screen.findByRole("alertdialog")).getByRole("button", { name: "Restore" }));
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    const button = screen.getByRole("button", { name: "Starting…" }) as HTMLButtonElement;
    expect(button.disabled).toBe(true);
    expect(onRestore).toHaveBeenCalledTimes(1);
    await act(async () => answer({ kind: "invalidInput", message: "Library 1 is being written already", path: null }));
    expect(screen.getByRole("alert").textContent).toBe("Library 1 is being written already");
    expect((screen.getByRole("button", { name: "Restore original" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("closes the confirmation on a click outside it", async () => {
    const onRestore = vi.fn(async () => null);
    render(<RestoreControl photos={[photo(1, "a.jpg")]} backupCount={1} editsPending={false} onRestore={onRestore} />);
    fireEvent.click(screen.getByRole("button", { name: "Restore original" }));
    await screen.findByRole("alertdialog");
    fireEvent.pointerDown(document.querySelector("[data-overlay]")!);
    await waitFor(() => expect(screen.queryByRole("alertdialog")).toBeNull());
    expect(onRestore).not.toHaveBeenCalled();
    expect((screen.getByRole("button", { name: "Restore original" }) as HTMLButtonElement).disabled).toBe(false);
  });

  it("cannot be used without a backup", () => {
    render(<RestoreControl photos={[photo(1, "a.jpg")]} backupCount={0} editsPending={false} onRestore={vi.fn()} />);
    expect((screen.getByRole("button", { name: "Restore original" }) as HTMLButtonElement).disabled).toBe(true);
  });
});

describe("RawMetadataDialog", () => {
  const fields = [
    { group: "IFD0", name: "Make", value: "Canon" },
    { group: "XMP-dc", name: "Title", value: "sunset  at\nsea" },
    { group: "File", name: "FileType", value: "JPEG" },
  ];

  it("filters by group, name or value without regard to case, and counts what it shows", async () => {
    render(<RawMetadataDialog fileName="a.jpg" fields={fields} onClose={vi.fn()} />);
    const filter = await screen.findByRole("searchbox", { name: "Filter fields" });
    expect(document.activeElement).toBe(filter);
    expect(screen.getByText("3 of 3 fields")).toBeTruthy();
    fireEvent.change(filter, { target: { value: "  SUNSET " } });
    expect(screen.getByText("1 of 3 fields")).toBeTruthy();
    expect(screen.getAllByRole("row")).toHaveLength(2);
    fireEvent.change(filter, { target: { value: "   " } });
    expect(screen.getByText("3 of 3 fields")).toBeTruthy();
  });

  it("copies a value and says so, and says why a copy failed", async () => {
    const writeText = vi.fn(async (_: string) => undefined);
    Object.defineProperty(navigator, "clipboard", { configurable: true, value: { writeText } });
    render(<RawMetadataDialog fileName="a.jpg" fields={fields} onClose={vi.fn()} />);
    fireEvent.click(await screen.findByRole("button", { name: "Copy XMP-dc:Title" }));
    expect(await screen.findByText("Copied XMP-dc:Title")).toBeTruthy();
    expect(writeText).toHaveBeenCalledWith("sunset  at\nsea");
    writeText.mockRejectedValueOnce(new DOMException("Denied", "NotAllowedError"));
    fireEvent.click(screen.getByRole("button", { name: "Copy IFD0:Make" }));
    expect(await screen.findByText("Could not copy IFD0:Make: NotAllowedError: Denied")).toBeTruthy();
  });
});
