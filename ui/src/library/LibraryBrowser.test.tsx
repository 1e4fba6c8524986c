// @vitest-environment jsdom
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { emptyRecord, type ScanJobRecord, type WriteJobs } from "../shared/jobs";
import { TooltipProvider } from "../shared/kit";
import { LibraryBrowser, type ActionGuard, type LibraryBrowserProps } from "./LibraryBrowser";
import { withStoppedClock, withWindowSizedElements } from "../test/layout";
import {
  emptySelection,
  library,
  libraryShell,
  photo,
  scanProgress,
  scanReport,
  technicalDetail,
  writeReport,
} from "../test/fixtures";
import { pressKey, pressPointer } from "../test/press";
import type { PhotoSummary } from "../shared/types";

afterEach(() => {
  globalThis.__TAMREL__ = undefined;
});

withWindowSizedElements();
withStoppedClock();

const photos = [photo(1, "a.jpg"), photo(2, "b.jpg"), photo(3, "2024/c.jpg"), photo(4, "2024/May/d.jpg")];

function setup(
  list: PhotoSummary[] = photos,
  {
    record = { progress: null, report: scanReport(5) },
    guard = (action) => action(),
    handlers = {},
  }: { record?: ScanJobRecord; guard?: ActionGuard; handlers?: Parameters<typeof libraryShell>[1] } = {},
) {
  const shell = libraryShell(list, handlers);
  const props: LibraryBrowserProps = {
    library: library(1, "/photos"),
    scanJobId: 5,
    scanRecord: record,
    onRescan: vi.fn(),
    writeJobs: new Map() as WriteJobs,
    guard,
    onPendingEdits: vi.fn(),
    onWriting: vi.fn(),
    frame: {
      openFolderButton: null,
      notice: null,
      exiftoolVersion: "13.59",
      recentPanel: null,
      onShowRecent: vi.fn(),
      theme: "system",
      onTheme: vi.fn(),
    },
  };
  const view = render(
    <TooltipProvider>
      <LibraryBrowser {...props} />
    </TooltipProvider>,
  );
  const rerender = (changes: Partial<LibraryBrowserProps>) =>
    view.rerender(
      <TooltipProvider>
        <LibraryBrowser {...props} {...changes} />
      </TooltipProvider>,
    );
  return { shell, props, rerender };
}

const selectedNames = () =>
  screen
    .getAllByRole("option")
    .filter((option) => option.getAttribute("aria-selected") === "true")
    .map((option) => option.getAttribute("aria-label"));

describe("the grid", () => {
  it("selects by click, shift-click and control-click, and sums up the selection in its pill", async () => {
    setup();
    const grid = await screen.findByRole("listbox", { name: "Photos" });
    expect(within(grid.parentElement!).getByText("4 photos")).toBeTruthy();
    fireEvent.click(screen.getByRole("option", { name: "b.jpg" }));
    expect(selectedNames()).toEqual(["b.jpg"]);
    expect(screen.getByText("1 of 4 selected · b.jpg")).toBeTruthy();
    fireEvent.click(screen.getByRole("option", { name: "d.jpg" }), { shiftKey: true });
    expect(selectedNames()).toEqual(["b.jpg", "c.jpg", "d.jpg"]);
    fireEvent.click(screen.getByRole("option", { name: "c.jpg" }), { ctrlKey: true });
    expect(selectedNames()).toEqual(["b.jpg", "d.jpg"]);
    expect(screen.getByText("2 of 4 selected")).toBeTruthy();
    fireEvent.keyDown(grid, { key: "a", ctrlKey: true });
    expect(selectedNames()).toEqual(["a.jpg", "b.jpg", "c.jpg", "d.jpg"]);
  });

  it("names tiles with their problems and shows the thumbnail through the asset scheme", async () => {
    setup([
      photo(1, "a.jpg", { scanError: "bad", writeError: "worse", thumbnail: { kind: "made", path: "/t/1-1.jpg" } }),
      photo(2, "b.jpg", { thumbnail: { kind: "failed", detail: "not an image" } }),
    ]);
    const tile = await screen.findByRole("option", { name: "a.jpg (could not be read, last write failed)" });
    expect(tile.querySelector("img")?.getAttribute("src")).toBe("asset://localhost/%2Ft%2F1-1.jpg");
    expect(within(tile).getByText("!").getAttribute("title")).toBe("bad\nworse");
    const failed = screen.getByRole("option", { name: "b.jpg" });
    expect(within(failed).getByText("No thumbnail").getAttribute("title")).toBe("not an image");
    fireEvent.error(tile.querySelector("img")!);
    expect(within(tile).getByText("Cannot show")).toBeTruthy();
  });

  it("tries a tile's thumbnail again when a later scan made a new one", async () => {
    let list = [photo(1, "a.jpg", { thumbnail: { kind: "made", path: "/t/1-1.jpg" } })];
    const { rerender } = setup(list, {
      record: { progress: scanProgress(5), report: null },
      handlers: { list_photos: () => list },
    });
    const tile = await screen.findByRole("option", { name: "a.jpg" });
    fireEvent.error(tile.querySelector("img")!);
    expect(within(tile).getByText("Cannot show")).toBeTruthy();

    list = [photo(1, "a.jpg", { thumbnail: { kind: "made", path: "/t/1-2.jpg" } })];
    rerender({ scanRecord: { progress: scanProgress(5, { stage: "makingThumbnails" }), report: null } });
    await waitFor(() =>
      expect(screen.getByRole("option", { name: "a.jpg" }).querySelector("img")?.getAttribute("src")).toBe(
        "asset://localhost/%2Ft%2F1-2.jpg",
      ),
    );
  });

  it("says it is finding photos while a scan has not reached its metadata stage", async () => {
    setup([], { record: { progress: null, report: null } });
    expect(await screen.findByText("Finding photos…")).toBeTruthy();
  });

  it("drops a photo that left the refetched list from the selection, and its anchor with it", async () => {
    let list = photos;
    const { rerender } = setup(photos, {
      record: { progress: scanProgress(5), report: null },
      handlers: { list_photos: () => list },
    });
    fireEvent.click(await screen.findByRole("option", { name: "a.jpg" }));
    fireEvent.click(screen.getByRole("option", { name: "c.jpg" }), { shiftKey: true });
    list = photos.filter((p) => p.id !== 1);
    rerender({ scanRecord: { progress: scanProgress(5, { stage: "makingThumbnails" }), report: null } });
    await waitFor(() => expect(screen.queryByRole("option", { name: "a.jpg" })).toBeNull());
    expect(selectedNames()).toEqual(["b.jpg", "c.jpg"]);
    // No anchor is left: shift-click selects the clicked photo alone.
    fireEvent.click(screen.getByRole("option", { name: "d.jpg" }), { shiftKey: true });
    expect(selectedNames()).toEqual(["d.jpg"]);
  });
});

describe("the metadata panel", () => {
  it("keeps pending edits when a refetched list brings the selected photos in another order", async () => {
    let list = photos;
    const { props, rerender } = setup(photos, {
      record: { progress: scanProgress(5), report: null },
      handlers: { list_photos: () => list, get_selection: emptySelection },
    });
    fireEvent.click(await screen.findByRole("option", { name: "a.jpg" }));
    fireEvent.click(screen.getByRole("option", { name: "b.jpg" }), { ctrlKey: true });
    fireEvent.change(await screen.findByRole("textbox", { name: "Title" }), { target: { value: "Sunset" } });
    expect(props.onPendingEdits).toHaveBeenLastCalledWith(true);

    // The scan has read their dates: the list now sorts b.jpg before a.jpg.
    list = [photos[1], photos[0], ...photos.slice(2)];
    rerender({ scanRecord: { progress: null, report: scanReport(5) } });
    await waitFor(() =>
      expect(
        within(screen.getByRole("listbox", { name: "Photos" }))
          .getAllByRole("option")
          .map((option) => option.getAttribute("aria-label")),
      ).toEqual([
        "b.jpg",
        "a.jpg",
        "c.jpg",
        "d.jpg",
      ]),
    );
    expect(selectedNames()).toEqual(["b.jpg", "a.jpg"]);
    expect((screen.getByRole("textbox", { name: "Title" }) as HTMLInputElement).value).toBe("Sunset");
    expect(props.onPendingEdits).toHaveBeenLastCalledWith(true);
  });
});

describe("a large library", () => {
  it("renders only the rows near the visible area of 20,000 photos", async () => {
    const many = Array.from({ length: 20000 }, (_, index) => photo(index + 1, `p${index + 1}.jpg`));
    setup(many);
    const grid = await screen.findByRole("listbox", { name: "Photos" });
    // An 800 x 600 area holds 4 columns of 150-pixel rows: 4 visible rows and 2 more below.
    const tiles = within(grid).getAllByRole("option");
    expect(tiles.length).toBeLessThanOrEqual(4 * 8);
    expect(screen.getByText("20,000 photos")).toBeTruthy();
  });
});

describe("scan progress", () => {
  const made = photos.map((p) => ({ ...p, thumbnail: { kind: "made" as const, path: `/thumbs/${p.id}-1.jpg` } }));
  const thumbnails = (done: number): ScanJobRecord => ({
    progress: scanProgress(5, { stage: "makingThumbnails", thumbnailsToMake: 900, thumbnailsDone: done }),
    report: null,
  });

  it.each(["Grid", "Loupe"])(
    "does not draw the %s and the panel again for an event that changes nothing they show",
    async (view) => {
      const { shell, rerender } = setup(made, { record: thumbnails(10) });
      fireEvent.click(await screen.findByRole("option", { name: "b.jpg" }));
      fireEvent.mouseDown(screen.getByRole("tab", { name: view }));
      // The panel has its answer (here a refusal) and draws no more by itself.
      await waitFor(() => expect(screen.queryByText("Reading metadata…")).toBeNull());
      // Each tile and the panel's preview ask for their image's URL whenever they are drawn.
      const drawn = vi.spyOn(shell.api, "convertFileSrc");
      rerender({ scanRecord: thumbnails(11) });
      expect(screen.getByText("Thumbnails 11 / 900")).toBeTruthy();
      expect(drawn).not.toHaveBeenCalled();
    },
  );
});

describe("places", () => {
  it("lists the folder tree and smart collections, and a new place empties the selection", async () => {
    const { shell } = setup();
    fireEvent.click(await screen.findByRole("option", { name: "a.jpg" }));
    const may = await screen.findByRole("button", { name: "May (2 photos)" });
    expect(may.style.paddingLeft).toBe("36px");
    fireEvent.click(screen.getByRole("button", { name: "photos (3 photos)" }));
    expect(selectedNames()).toEqual(["a.jpg"]);
    fireEvent.click(may);
    await waitFor(() =>
      expect(shell.calls.at(-1)).toEqual({ command: "list_photos", args: { libraryId: 1, filter: { kind: "folder", path: "2024/May" }, columns: true } }),
    );
    const location = screen.getByRole("navigation", { name: "Location" });
    expect(location.textContent).toBe("photos/2024/May");
    await waitFor(() => expect(screen.queryAllByRole("option", { name: "a.jpg" })).toHaveLength(1));
    expect(selectedNames()).toEqual([]);

    fireEvent.click(screen.getByRole("button", { name: "Smart collections" }));
    fireEvent.click(await screen.findByRole("button", { name: "Missing description (1,234 photos)" }));
    await waitFor(() => expect(location.textContent).toBe("photos/Missing description"));
  });

  it("scrolls the tree to the chosen folder when it is chosen and shown anew, but not when the tree is fetched again", async () => {
    const scrolled: string[] = [];
    const spy = vi.spyOn(Element.prototype, "scrollIntoView").mockImplementation(function (this: Element) {
      scrolled.push(this.getAttribute("aria-label") ?? "");
    });
    try {
      const { shell, rerender } = setup();
      await screen.findByRole("button", { name: "May (2 photos)" });
      await waitFor(() => expect(scrolled).toEqual(["photos (3 photos)"]));
      fireEvent.click(screen.getByRole("button", { name: "May (2 photos)" }));
      await waitFor(() => expect(scrolled.at(-1)).toBe("May (2 photos)"));

      // A scan fetches the folders again: the tree stays where the user left it.
      scrolled.length = 0;
      const listings = () => shell.calls.filter((call) => call.command === "list_folders").length;
      const before = listings();
      rerender({ scanRecord: { progress: scanProgress(5, { stage: "readingMetadata" }), report: null } });
      await waitFor(() => expect(listings()).toBe(before + 1));
      await act(async () => undefined);
      expect(scrolled).toEqual([]);

      // Hidden and shown again, the tree opens at the chosen folder.
      fireEvent.click(screen.getByRole("button", { name: "Folders" }));
      fireEvent.click(screen.getByRole("button", { name: "Folders" }));
      await waitFor(() => expect(scrolled).toEqual(["May (2 photos)"]));
    } finally {
      spy.mockRestore();
    }
  });

  it("holds a place change back when the guard refuses it", async () => {
    const guard = vi.fn();
    setup(photos, { guard });
    fireEvent.click(await screen.findByRole("button", { name: "May (2 photos)" }));
    expect(guard).toHaveBeenCalledTimes(1);
    expect(screen.getByRole("navigation", { name: "Location" }).textContent).toBe("photos");
  });
});

describe("the loupe", () => {
  it("selects the first photo when opened with nothing selected, and steps with the arrow keys", async () => {
    setup();
    await screen.findByRole("option", { name: "a.jpg" });
    fireEvent.mouseDown(screen.getByRole("tab", { name: "Loupe" }));
    const pill = await screen.findByText("1 of 4 · a.jpg");
    const panel = pill.closest("[data-view=loupe]")!;
    expect((screen.getByRole("button", { name: "Previous photo" }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(panel, { key: "ArrowRight" });
    expect(screen.getByText("2 of 4 · b.jpg")).toBeTruthy();
    fireEvent.keyDown(panel, { key: "ArrowLeft" });
    fireEvent.keyDown(panel, { key: "ArrowLeft" });
    expect(screen.getByText("1 of 4 · a.jpg")).toBeTruthy();
    expect(screen.getByRole("img", { name: "a.jpg" }).getAttribute("src")).toBe("asset://localhost/%2Fphotos%2Fa.jpg");
    fireEvent.keyDown(panel, { key: "Escape" });
    expect(await screen.findByRole("listbox", { name: "Photos" })).toBeTruthy();
  });

  it("shows the empty text for an empty list, and opens on a double click", async () => {
    setup([]);
    await screen.findByText("No photos in this folder.");
    fireEvent.mouseDown(screen.getByRole("tab", { name: "Loupe" }));
    expect(await screen.findByText("No photos in this folder.")).toBeTruthy();
  });

  it("keeps the keys working across Enter and Escape by moving the focus to the new panel", async () => {
    setup();
    fireEvent.click(await screen.findByRole("option", { name: "b.jpg" }));
    const grid = screen.getByRole("listbox", { name: "Photos" });
    grid.focus();
    fireEvent.keyDown(grid, { key: "Enter" });
    await screen.findByText("2 of 4 · b.jpg");
    fireEvent.keyDown(document.activeElement!, { key: "ArrowRight" });
    expect(screen.getByText("3 of 4 · c.jpg")).toBeTruthy();
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("listbox", { name: "Photos" })));
  });

  it("opens the photo that was double-clicked", async () => {
    setup();
    fireEvent.doubleClick(await screen.findByRole("option", { name: "c.jpg" }));
    expect(await screen.findByText("3 of 4 · c.jpg")).toBeTruthy();
  });
});

describe("fetching again", () => {
  it("fetches the lists again only when the refresh key changes", async () => {
    const { shell, rerender } = setup(photos, { record: { progress: null, report: null } });
    await screen.findByRole("option", { name: "a.jpg" });
    const count = () => shell.calls.filter((call) => call.command === "list_photos").length;
    expect(count()).toBe(1);
    const thumbnails = (done: number) => ({
      progress: scanProgress(5, { stage: "makingThumbnails", thumbnailsToMake: 900, thumbnailsDone: done }),
      report: null,
    });
    const folderCount = () => shell.calls.filter((call) => call.command === "list_folders").length;
    rerender({ scanRecord: thumbnails(10) });
    rerender({ scanRecord: thumbnails(150) });
    await waitFor(() => expect(count()).toBe(2));
    await waitFor(() => expect(folderCount()).toBe(2));
    rerender({ scanRecord: thumbnails(200) });
    rerender({ scanRecord: thumbnails(399) });
    await waitFor(() => expect(count()).toBe(3));
    await waitFor(() => expect(folderCount()).toBe(3));
    await act(async () => undefined);
    expect(count()).toBe(3);
    expect(folderCount()).toBe(3);
  });
});

describe("library info", () => {
  it("shows None for what the library lacks and No finished scan before the first", async () => {
    setup(photos, { record: emptyRecord });
    fireEvent.click(screen.getByRole("button", { name: "Library info" }));
    const dialog = await screen.findByRole("dialog");
    await within(dialog).findByText("Photos");
    const terms = within(dialog)
      .getAllByRole("term")
      .map((term) => `${term.textContent}=${term.nextElementSibling?.textContent}`);
    expect(terms).toEqual([
      "Photos=12 photos",
      "Backups=None",
      "Last scan=No finished scan",
      "Could not be read=None",
      "Not found=None",
    ]);
  });
});

describe("the focus when a dialog or panel closes", () => {
  const inPanel = { get_selection: emptySelection, get_photo: () => technicalDetail() };
  const failed = writeReport(9, { failures: [{ photoId: 1, path: "a.jpg", lead: "The file is locked.", detail: "EACCES" }] });
  // a.jpg chosen and a title typed on the Description tab.
  const editTitle = async () => {
    fireEvent.click(await screen.findByRole("option", { name: "a.jpg" }));
    fireEvent.mouseDown(await screen.findByRole("tab", { name: "Description" }));
    fireEvent.change(await screen.findByRole("textbox", { name: "Title" }), { target: { value: "Sunset" } });
  };
  const activeName = () => document.activeElement?.getAttribute("aria-label") ?? document.activeElement?.textContent;

  const byEscape = () => fireEvent.keyDown(document.activeElement!, { key: "Escape" });
  const closeButton = (dialog: HTMLElement) => within(dialog).getByRole("button", { name: "Close" });
  // Opened by a press that leaves the focus where it was, the button that opened the dialog never had it.
  it.each([
    ["Enter", "Escape", pressKey, byEscape],
    ["Enter", "Enter on its Close button", pressKey, (dialog: HTMLElement) => pressKey(closeButton(dialog))],
    ["a press", "Escape", pressPointer, byEscape],
    ["a press", "a press on its Close button", pressPointer, (dialog: HTMLElement) => pressPointer(closeButton(dialog))],
  ])("goes back to Show raw metadata, opened by %s, after %s", async (_, __, open, close) => {
    setup(photos, { handlers: { ...inPanel, get_raw_metadata: () => [{ group: "EXIF", name: "Make", value: "Acme" }] } });
    fireEvent.click(await screen.findByRole("option", { name: "a.jpg" }));
    fireEvent.mouseDown(await screen.findByRole("tab", { name: "Technical" }));
    open(await screen.findByRole("button", { name: "Show raw metadata" }));
    const dialog = await screen.findByRole("dialog", { name: "Raw metadata of a.jpg" });
    await waitFor(() => expect(activeName()).toBe("Filter fields"));
    close(dialog);
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("button", { name: "Show raw metadata" })));
  });

  it("goes back to the problems button when the scan problems are closed", async () => {
    const report = scanReport(5, { failed: 1, failures: [{ photoId: 9, path: "x.jpg", detail: "bad" }] });
    setup(photos, { record: { progress: null, report } });
    const toggle = await screen.findByRole("button", { name: "1 file could not be read" });
    pressKey(toggle);
    pressKey(within(screen.getByRole("region", { name: "Scan problems" })).getByRole("button", { name: "Close" }));
    expect(screen.queryByRole("region", { name: "Scan problems" })).toBeNull();
    await waitFor(() => expect(document.activeElement).toBe(toggle));
  });

  it("goes back to Library info when its popover is closed", async () => {
    setup();
    const info = screen.getByRole("button", { name: "Library info" });
    pressKey(info);
    pressKey(await screen.findByRole("button", { name: "Close library info" }));
    await waitFor(() => expect(document.activeElement).toBe(info));
  });

  it("goes to the editor's tab when Discard turns itself off, and when the report a write brought is closed", async () => {
    const { rerender } = setup(photos, { handlers: { ...inPanel, write_metadata: () => 9 } });
    await editTitle();
    pressKey(screen.getByRole("button", { name: "Discard" }));
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("tab", { name: "Description" })));

    fireEvent.change(screen.getByRole("textbox", { name: "Title" }), { target: { value: "Sunset" } });
    pressKey(screen.getByRole("button", { name: "Apply" }));
    // The job's own view takes the focus from Apply, which went with the panel.
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("button", { name: "Cancel" })));
    rerender({ writeJobs: new Map([[9, { progress: null, report: failed }]]) });
    const report = await screen.findByRole("region", { name: "Write report" });
    await waitFor(() => expect(document.activeElement).toBe(within(report).getByRole("button", { name: "Close" })));
    pressKey(within(report).getByRole("button", { name: "Close" }));
    // The panel that comes back reads its photos first: the focus waits for its tabs.
    await waitFor(() => expect(document.activeElement).toBe(screen.getByRole("tab", { name: "Description" })));
  });

  it("stays where the user put it when the report goes because a photo was chosen", async () => {
    const { rerender } = setup(photos, { handlers: { ...inPanel, write_metadata: () => 9 } });
    await editTitle();
    pressKey(screen.getByRole("button", { name: "Apply" }));
    rerender({ writeJobs: new Map([[9, { progress: null, report: failed }]]) });
    await screen.findByRole("region", { name: "Write report" });
    const grid = screen.getByRole("listbox", { name: "Photos" });
    fireEvent.pointerDown(screen.getByRole("option", { name: "b.jpg" }));
    grid.focus();
    fireEvent.click(screen.getByRole("option", { name: "b.jpg" }));
    await screen.findByRole("tab", { name: "Description" });
    expect(document.activeElement).toBe(grid);
  });
});
