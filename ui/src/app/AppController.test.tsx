// @vitest-environment jsdom
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import { App } from "./App";
import { deferred } from "../test/fakeShell";
import { emptySelection, library, libraryShell, photo, scanProgress, scanReport, writeReport } from "../test/fixtures";
import { withStoppedClock, withWindowSizedElements } from "../test/layout";
import { pressKey } from "../test/press";

withWindowSizedElements();
withStoppedClock();

afterEach(() => {
  globalThis.__TAMREL__ = undefined;
  window.localStorage.clear();
});

async function openFolderButton() {
  const button = await screen.findByRole("button", { name: "Open folder" });
  await waitFor(() => expect((button as HTMLButtonElement).disabled).toBe(false));
  return button;
}

describe("the start screen", () => {
  it("shows the tools, the open button and no recent section while there is no other library", async () => {
    const shell = libraryShell([]);
    render(<App />);
    expect(screen.getByText("Checking Tamrel's tools…")).toBeTruthy();
    await openFolderButton();
    expect(screen.getByRole("heading", { name: "Tamrel" })).toBeTruthy();
    expect(screen.getByText("Open a folder to see its photos here.")).toBeTruthy();
    expect(screen.getByText("ExifTool 13.59")).toBeTruthy();
    expect(screen.queryByRole("list", { name: "Recent libraries" })).toBeNull();
    expect(shell.calls.find((call) => call.command === "list_libraries")?.args).toEqual({});
    expect(shell.listenerCount("scan:done")).toBe(1);
    expect(shell.listenerCount("write:done")).toBe(1);
  });

  it("shows the environment failure and nothing else", async () => {
    libraryShell([], {
      check_environment: () => {
        throw { kind: "exiftool", message: "ExifTool 13.58 answered; Tamrel needs 13.59", path: null };
      },
    });
    render(<App />);
    expect(await screen.findByRole("heading", { name: "Tamrel cannot start" })).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toBe("ExifTool 13.58 answered; Tamrel needs 13.59");
  });

  it("leaves the screen as it was when the picker is cancelled", async () => {
    const shell = libraryShell([]);
    shell.pick = async () => null;
    render(<App />);
    fireEvent.click(await openFolderButton());
    await act(async () => undefined);
    expect(screen.queryByRole("alert")).toBeNull();
    expect(shell.calls.some((call) => call.command === "open_library")).toBe(false);
  });

  it("says why the picker failed", async () => {
    const shell = libraryShell([]);
    shell.pick = async () => {
      throw new Error("no portal");
    };
    render(<App />);
    fireEvent.click(await openFolderButton());
    expect((await screen.findByRole("alert")).textContent).toBe("Could not open the folder dialog: Error: no portal");
  });

  it("shows the scan's message when the library opened but its scan could not start", async () => {
    const shell = libraryShell([], {
      start_scan: () => {
        throw { kind: "invalidInput", message: "Library 1 is being scanned already", path: null };
      },
    });
    shell.pick = async () => "/photos";
    render(<App />);
    fireEvent.click(await openFolderButton());
    expect((await screen.findByRole("alert")).textContent).toBe("Library 1 is being scanned already");
    expect(shell.calls.filter((call) => call.command === "list_libraries")).toHaveLength(2);
  });

  it("cannot follow jobs when a subscription fails, and says so", async () => {
    const shell = libraryShell([]);
    const listen = shell.api.listen;
    shell.api.listen = async (event, handler) => {
      if (event === "write:done") throw "listen refused";
      return listen(event, handler);
    };
    render(<App />);
    expect((await screen.findByRole("alert")).textContent).toBe('Tamrel cannot follow scans and writes: "listen refused"');
    expect((screen.getByRole("button", { name: "Open folder" }) as HTMLButtonElement).disabled).toBe(true);
    // The scan subscription that stood is ended again.
    await waitFor(() => expect(shell.listenerCount("scan:progress")).toBe(0));
  });
});

describe("recent libraries", () => {
  it("opens a recent library, and the browser's recent panel leaves the open one out", async () => {
    const shell = libraryShell([], {
      list_libraries: () => [library(1, "/photos", { lastScanAt: null }), library(2, "/archive/scans", { photoCount: 1 })],
    });
    render(<App />);
    const recent = await screen.findByRole("list", { name: "Recent libraries" });
    expect(within(recent).getByRole("button", { name: "Open /archive/scans" }).textContent).toContain(
      "scans/archive/scans1 photo · no finished scan",
    );
    fireEvent.click(within(recent).getByRole("button", { name: "Open /photos" }));
    await screen.findByRole("navigation", { name: "Sidebar" });
    expect(shell.calls.find((call) => call.command === "reopen_library")?.args).toEqual({ libraryId: 1 });
    expect(shell.calls.find((call) => call.command === "start_scan")?.args).toEqual({ libraryId: 1 });

    fireEvent.click(screen.getByRole("button", { name: "Recent" }));
    const list = await screen.findByRole("list", { name: "Recent libraries" });
    expect(within(list).queryByRole("button", { name: "Open /photos" })).toBeNull();
    expect(within(list).getByRole("button", { name: "Open /archive/scans" })).toBeTruthy();
  });

  it("removes a library after confirmation and lists the libraries again", async () => {
    let libraries = [library(2, "/archive/scans")];
    const shell = libraryShell([], {
      list_libraries: () => libraries,
      remove_library: () => {
        libraries = [];
        return null;
      },
    });
    render(<App />);
    fireEvent.click(await screen.findByRole("button", { name: "Remove /archive/scans from Tamrel" }));
    const dialog = await screen.findByRole("alertdialog");
    expect(within(dialog).getByText("Remove scans from Tamrel?")).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "Remove" }));
    await waitFor(() => expect(screen.queryByRole("list", { name: "Recent libraries" })).toBeNull());
    expect(shell.calls.find((call) => call.command === "remove_library")?.args).toEqual({ libraryId: 2 });
  });

  it("gives the focus back to the remove button on Cancel, and to Open folder once the library left the list", async () => {
    let libraries = [library(2, "/archive/scans")];
    libraryShell([], {
      list_libraries: () => libraries,
      remove_library: () => {
        libraries = [];
        return null;
      },
    });
    render(<App />);
    const remove = await screen.findByRole("button", { name: "Remove /archive/scans from Tamrel" });
    pressKey(remove);
    pressKey(within(await screen.findByRole("alertdialog")).getByRole("button", { name: "Cancel" }));
    await waitFor(() => expect(document.activeElement).toBe(remove));
    pressKey(remove);
    pressKey(within(await screen.findByRole("alertdialog")).getByRole("button", { name: "Remove" }));
    await waitFor(() => expect(screen.queryByRole("list", { name: "Recent libraries" })).toBeNull());
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("button", { name: "Open folder" })));
  });

  it("gives the focus to the Recent button once the browser's recent panel lost its last library", async () => {
    let libraries = [library(1, "/photos"), library(2, "/archive/scans")];
    libraryShell([], {
      list_libraries: () => libraries,
      remove_library: () => {
        libraries = libraries.filter((entry) => entry.id !== 2);
        return null;
      },
    });
    render(<App />);
    fireEvent.click(await screen.findByRole("button", { name: "Open /photos" }));
    const recent = await screen.findByRole("button", { name: "Recent" });
    pressKey(recent);
    pressKey(await screen.findByRole("button", { name: "Remove /archive/scans from Tamrel" }));
    pressKey(within(await screen.findByRole("alertdialog")).getByRole("button", { name: "Remove" }));
    await screen.findByText("No other libraries.");
    await waitFor(() => expect(document.activeElement).toBe(recent));
  });
});

describe("following the scan", () => {
  it("shows events that arrived before start_scan answered", async () => {
    const answer = deferred<number>();
    const shell = libraryShell([], { start_scan: () => answer.promise });
    shell.pick = async () => "/photos";
    render(<App />);
    fireEvent.click(await openFolderButton());
    await waitFor(() => expect(shell.calls.some((call) => call.command === "start_scan")).toBe(true));
    act(() => shell.emit("scan:progress", scanProgress(5, { metadataRead: 3, toRead: 10 })));
    await act(async () => answer.resolve(5));
    expect(await screen.findByText("Reading metadata 3 / 10")).toBeTruthy();
  });

  it("reports a failed rescan in the top bar and keeps the library shown", async () => {
    let scans = 0;
    const shell = libraryShell([], {
      start_scan: () => {
        scans += 1;
        if (scans === 1) return 5;
        throw { kind: "invalidInput", message: "Library 1 is being scanned already", path: null };
      },
    });
    shell.pick = async () => "/photos";
    render(<App />);
    fireEvent.click(await openFolderButton());
    await screen.findByRole("navigation", { name: "Sidebar" });
    act(() => shell.emit("scan:done", { ...scanProgress(5), retried: 0, cancelled: false, stoppedBy: null, failures: [], thumbnailFailures: [], unreadableFolders: [] }));
    const rescan = screen.getAllByRole("button", { name: "Rescan" })[0];
    await waitFor(() => expect((rescan as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(rescan);
    expect((await screen.findByText(/^Could not rescan:/)).textContent).toBe(
      "Could not rescan: Library 1 is being scanned already",
    );
    expect(screen.getByRole("navigation", { name: "Sidebar" })).toBeTruthy();
  });

  it("starts one rescan for a double click, without a false refusal", async () => {
    const answer = deferred<number>();
    let scans = 0;
    const shell = libraryShell([], {
      start_scan: () => {
        scans += 1;
        if (scans === 1) return 5;
        if (scans === 2) return answer.promise;
        throw { kind: "invalidInput", message: "Library 1 is being scanned already", path: null };
      },
    });
    shell.pick = async () => "/photos";
    render(<App />);
    fireEvent.click(await openFolderButton());
    await screen.findByRole("navigation", { name: "Sidebar" });
    act(() => shell.emit("scan:done", scanReport(5)));
    const rescan = screen.getAllByRole("button", { name: "Rescan" })[0];
    await waitFor(() => expect((rescan as HTMLButtonElement).disabled).toBe(false));
    fireEvent.click(rescan);
    fireEvent.click(rescan);
    await act(async () => answer.resolve(6));
    expect(shell.calls.filter((call) => call.command === "start_scan")).toHaveLength(2);
    expect(screen.queryByText(/^Could not rescan:/)).toBeNull();
    // The new scan runs: its line is shown and Rescan waits for it.
    expect(document.querySelector("[data-scan=finding]")).toBeTruthy();
    expect((screen.getAllByRole("button", { name: "Rescan" })[0] as HTMLButtonElement).disabled).toBe(true);
  });
});

describe("guarding work in progress", () => {
  it("holds back Open folder while a write runs, and the notice goes when the write's report arrives", async () => {
    const shell = libraryShell([photo(1, "a.jpg"), photo(2, "b.jpg")], {
      get_selection: emptySelection,
      get_photo: () => {
        throw { kind: "notFound", message: "gone", path: null };
      },
      write_metadata: () => 9,
    });
    shell.pick = async () => "/photos";
    render(<App />);
    fireEvent.click(await openFolderButton());
    act(() => shell.emit("scan:done", scanReport(5)));
    fireEvent.click(await screen.findByRole("option", { name: "a.jpg" }));
    const time = await screen.findByRole("textbox", { name: "Time" });

    // Pending edits hold back a change of selection.
    fireEvent.change(time, { target: { value: "10:00" } });
    fireEvent.click(screen.getByRole("option", { name: "b.jpg" }));
    expect(screen.getByText("Apply or discard your changes first.", { selector: "[data-notice]" })).toBeTruthy();
    expect(screen.getByRole("option", { name: "a.jpg" }).getAttribute("aria-selected")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: "Discard" }));
    await waitFor(() => expect(screen.queryByText("Apply or discard your changes first.", { selector: "[data-notice]" })).toBeNull());

    fireEvent.change(screen.getByRole("textbox", { name: "Title" }), { target: { value: "Sunset" } });
    fireEvent.click(screen.getByRole("button", { name: "Apply" }));
    expect(await screen.findByRole("heading", { name: "Starting to write 1 photo…" })).toBeTruthy();
    expect(shell.calls.find((call) => call.command === "write_metadata")?.args).toEqual({
      photoIds: [1],
      edit: { title: { state: "set", value: "Sunset" } },
    });

    fireEvent.click(await openFolderButton());
    expect(screen.getByText("Wait for the write to finish.")).toBeTruthy();
    act(() => shell.emit("write:progress", { jobId: 9, done: 0, total: 1, current: "a.jpg" }));
    expect(screen.getByRole("heading", { name: "Writing 1 of 1" })).toBeTruthy();
    act(() => shell.emit("write:done", writeReport(9, { written: [1] })));
    await waitFor(() => expect(screen.queryByText("Wait for the write to finish.")).toBeNull());
    expect(await screen.findByText("Written to the photo.")).toBeTruthy();
    expect(shell.calls.filter((call) => call.command === "open_library")).toHaveLength(1);
  });

  it("does not bring a guard notice back once its cause has ended and a new one begins", async () => {
    let writes = 0;
    const shell = libraryShell([photo(1, "a.jpg"), photo(2, "b.jpg")], {
      get_selection: emptySelection,
      get_photo: () => {
        throw { kind: "notFound", message: "gone", path: null };
      },
      write_metadata: () => (writes += 1) + 8,
    });
    shell.pick = async () => "/photos";
    render(<App />);
    fireEvent.click(await openFolderButton());
    act(() => shell.emit("scan:done", scanReport(5)));
    fireEvent.click(await screen.findByRole("option", { name: "a.jpg" }));
    const editsNotice = () => screen.queryByText("Apply or discard your changes first.", { selector: "[data-notice]" });
    const writeNotice = () => screen.queryByText("Wait for the write to finish.", { selector: "[data-notice]" });

    fireEvent.change(await screen.findByRole("textbox", { name: "Title" }), { target: { value: "Sunset" } });
    fireEvent.click(screen.getByRole("option", { name: "b.jpg" }));
    expect(editsNotice()).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Discard" }));
    await waitFor(() => expect(editsNotice()).toBeNull());
    // New edits are not a refused action: nothing to warn about.
    fireEvent.change(screen.getByRole("textbox", { name: "Title" }), { target: { value: "Dusk" } });
    await act(async () => undefined);
    expect(editsNotice()).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Apply" }));
    await screen.findByRole("heading", { name: "Starting to write 1 photo…" });
    fireEvent.click(await openFolderButton());
    expect(writeNotice()).toBeTruthy();
    act(() => shell.emit("write:done", writeReport(9, { written: [1] })));
    await waitFor(() => expect(writeNotice()).toBeNull());

    fireEvent.change(await screen.findByRole("textbox", { name: "Title" }), { target: { value: "Night" } });
    fireEvent.click(screen.getByRole("button", { name: "Apply" }));
    await screen.findByRole("heading", { name: "Starting to write 1 photo…" });
    expect(writes).toBe(2);
    expect(writeNotice()).toBeNull();
  });

  it("selects the failed photos of a restore report, and the panel shows for them", async () => {
    const shell = libraryShell([photo(1, "a.jpg"), photo(2, "b.jpg"), photo(3, "c.jpg")], {
      get_selection: (args) => ({ photoIds: args.photoIds, backupCount: 2, merged: null, unreadable: [] }),
      restore_original: () => 9,
    });
    shell.pick = async () => "/photos";
    render(<App />);
    fireEvent.click(await openFolderButton());
    act(() => shell.emit("scan:done", scanReport(5)));
    fireEvent.click(await screen.findByRole("option", { name: "a.jpg" }));
    fireEvent.keyDown(screen.getByRole("listbox", { name: "Photos" }), { key: "a", ctrlKey: true });
    fireEvent.mouseDown(await screen.findByRole("tab", { name: "Technical" }));
    fireEvent.click(await screen.findByRole("button", { name: "Restore originals" }));
    fireEvent.click(within(await screen.findByRole("alertdialog")).getByRole("button", { name: "Restore" }));
    expect(await screen.findByRole("heading", { name: "Starting to restore 3 photos…" })).toBeTruthy();
    act(() =>
      shell.emit(
        "write:done",
        writeReport(9, {
          written: [1, 3],
          failures: [{ photoId: 2, path: "b.jpg", lead: "No backup exists.", detail: "b.jpg_original is missing" }],
        }),
      ),
    );
    const report = await screen.findByRole("region", { name: "Restore report" });
    expect(within(report).getByText("2 restored, 1 failed")).toBeTruthy();
    fireEvent.click(within(report).getByRole("button", { name: "Select failed photos" }));
    await waitFor(() => expect(screen.queryByRole("region", { name: "Restore report" })).toBeNull());
    expect(screen.getByRole("option", { name: "b.jpg" }).getAttribute("aria-selected")).toBe("true");
    expect(screen.getByRole("option", { name: "a.jpg" }).getAttribute("aria-selected")).toBe("false");
    await waitFor(() => expect(shell.calls.at(-1)).toEqual({ command: "get_selection", args: { photoIds: [2] } }));
  });
});

describe("a page loaded anew after the one before ended", () => {
  const writing = { jobId: 9, kind: "write", photoIds: [1], progress: { jobId: 9, done: 0, total: 1, current: "a.jpg" }, report: null };

  it("takes up the open library with its running scan and write, and shows their ends as usual", async () => {
    const shell = libraryShell([photo(1, "a.jpg"), photo(2, "b.jpg")], {
      get_selection: emptySelection,
      get_photo: () => {
        throw { kind: "notFound", message: "gone", path: null };
      },
    });
    shell.api.jobs = async () => ({
      library: library(1, "/photos"),
      scan: { jobId: 5, libraryId: 1, progress: scanProgress(5), report: null },
      write: writing,
    });
    render(<App />);
    expect(await screen.findByRole("heading", { name: "Writing 1 of 1" })).toBeTruthy();
    expect(document.querySelector("[data-scan=running]")).toBeTruthy();
    // Nothing is opened or started again: the run's own jobs go on.
    expect(shell.calls.map((call) => call.command)).not.toContain("start_scan");
    expect(shell.calls.map((call) => call.command)).not.toContain("reopen_library");
    fireEvent.click(await openFolderButton());
    expect(screen.getByText("Wait for the write to finish.")).toBeTruthy();

    act(() => shell.emit("write:done", writeReport(9, { written: [1] })));
    expect(await screen.findByText("Written to the photo.")).toBeTruthy();
    expect(screen.getByRole("option", { name: "a.jpg" }).getAttribute("aria-selected")).toBe("true");
    act(() => shell.emit("scan:done", scanReport(5)));
    await waitFor(() => expect(document.querySelector("[data-scan=done]")).toBeTruthy());
  });

  it("shows the ends that came while no page was loaded", async () => {
    const shell = libraryShell([photo(1, "a.jpg")], {
      get_selection: emptySelection,
      get_photo: () => {
        throw { kind: "notFound", message: "gone", path: null };
      },
    });
    shell.api.jobs = async () => ({
      library: library(1, "/photos"),
      scan: { jobId: 5, libraryId: 1, progress: null, report: scanReport(5) },
      write: { ...writing, report: writeReport(9, { written: [1] }) },
    });
    render(<App />);
    expect(await screen.findByText("Written to the photo.")).toBeTruthy();
    expect(document.querySelector("[data-scan=done]")).toBeTruthy();
  });

  it.each([
    ["nothing was kept", async () => ({ library: null, scan: null, write: null })],
    ["the kept scan is another library's", async () => ({ library: library(1, "/photos"), scan: { jobId: 5, libraryId: 2, progress: null, report: null }, write: null })],
    ["the shell cannot tell", async () => Promise.reject(new Error("no answer"))],
  ])("starts at the start screen when %s", async (_, jobs) => {
    const shell = libraryShell([]);
    shell.api.jobs = jobs;
    render(<App />);
    await openFolderButton();
    expect(document.querySelector("[data-screen=start]")).toBeTruthy();
  });
});
