// @vitest-environment jsdom
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { Fragment, StrictMode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";

import { TooltipProvider } from "../shared/kit";
import { fileTimeOffer, MetadataPanel, type MetadataPanelProps } from "./MetadataPanel";
import { installFakeShell } from "../test/fakeShell";
import { mergedFields as merged, photo, technicalDetail } from "../test/fixtures";
import type { PhotoDetail, SelectionView } from "../shared/types";

afterEach(() => {
  globalThis.__TAMREL__ = undefined;
});

const none = { kind: "same", value: null } as const;

function setup(
  count: number,
  view: Partial<SelectionView>,
  {
    photoDetail = technicalDetail(),
    onApply = vi.fn(async () => null),
    strict = false,
  }: { photoDetail?: PhotoDetail; onApply?: MetadataPanelProps["onApply"]; strict?: boolean } = {},
) {
  const photos = Array.from({ length: count }, (_, index) => photo(index + 1, `p${index + 1}.jpg`));
  const shell = installFakeShell({
    get_selection: (args) => ({
      photoIds: args.photoIds,
      backupCount: 0,
      merged: merged(),
      unreadable: [],
      ...view,
    }),
    get_photo: () => photoDetail,
    get_raw_metadata: () => [{ group: "EXIF", name: "Make", value: "Acme" }],
  });
  const props: MetadataPanelProps = {
    photos,
    outcome: null,
    tab: "date",
    onTabChange: vi.fn(),
    onPendingEditsChange: vi.fn(),
    onApply,
    onRestore: vi.fn(async () => null),
  };
  // The application runs under StrictMode, which mounts every effect twice while developing.
  const Mode = strict ? StrictMode : Fragment;
  const result = render(
    <Mode>
      <TooltipProvider>
        <MetadataPanel {...props} />
      </TooltipProvider>
    </Mode>,
  );
  const withTab = (tab: MetadataPanelProps["tab"]) =>
    result.rerender(
      <Mode>
        <TooltipProvider>
          <MetadataPanel {...props} tab={tab} />
        </TooltipProvider>
      </Mode>,
    );
  return { shell, props, withTab };
}

// The summary and, under it, whom it applies to: the lines of the bar's polite region.
const summary = () =>
  [...screen.getByRole("region", { name: "Apply changes" }).querySelectorAll('[aria-live="polite"] p')]
    .map((line) => line.textContent)
    .join(" ");
const applyButton = () => screen.getByRole("button", { name: "Apply" }) as HTMLButtonElement;

describe("fileTimeOffer", () => {
  it.each([
    [none, true, "2024-05-01T09:15:00+02:00", { kind: "one", modified: "2024-05-01T09:15:00+02:00" }],
    [{ kind: "same", value: { kind: "foreign", raw: "x" } }, true, "many", { kind: "each" }],
    [{ kind: "same", value: { kind: "value", local: "2024-01-01T00:00:00", zoneOffset: null } }, true, "many", null],
    [{ kind: "mixed", distinctCount: 2 }, true, "many", null],
    [none, false, "many", null],
    [none, true, null, null],
  ] as const)("%j, all readable %s, %s", (date, readable, time, offer) => {
    expect(fileTimeOffer(date, readable, time)).toEqual(offer);
  });
});

describe("a selection with an unreadable photo", () => {
  it("lists it, shows the others, and applies to every selected photo", async () => {
    const onApply = vi.fn(async () => null);
    const { props } = setup(
      3,
      { unreadable: [{ photoId: 2, path: "p2.jpg", detail: "not a JPEG" }], merged: merged({ title: { kind: "mixed", distinctCount: 2 } }) },
      { onApply },
    );
    const list = await screen.findByRole("region", { name: "Photos that could not be read" });
    expect(within(list).getByText("1 photo could not be read")).toBeTruthy();
    expect(within(list).getByText("not a JPEG")).toBeTruthy();
    expect(within(list).getByText("The fields below show the other photos. Apply still tries to write every photo.")).toBeTruthy();
    expect(screen.queryByRole("region", { name: "File modified time" })).toBeNull();

    fireEvent.mouseDown(screen.getByRole("tab", { name: "Description" }));
    expect(props.onTabChange).toHaveBeenCalledWith("description");
  });
});

describe("text editors", () => {
  it("shows a mixed placeholder, ignores blanks, applies, and clears a refusal at the next change", async () => {
    const onApply = vi.fn(async () => ({ kind: "invalidInput" as const, message: "Library 1 is being written already", path: null }));
    const { withTab } = setup(2, { merged: merged({ title: { kind: "mixed", distinctCount: 2 } }) }, { onApply });
    await screen.findByRole("tab", { name: "Date" });
    withTab("description");
    const title = screen.getByRole("textbox", { name: "Title" }) as HTMLInputElement;
    expect(title.placeholder).toBe("Mixed (2 values)");
    fireEvent.change(title, { target: { value: "   " } });
    expect(summary()).toBe("No changes");
    expect(applyButton().disabled).toBe(true);

    fireEvent.change(title, { target: { value: "Sunset" } });
    expect(summary()).toBe("Writes title. Applies to 2 photos.");
    expect(within(screen.getByRole("tab", { name: /Description/ })).getByText(", has changes")).toBeTruthy();
    fireEvent.click(applyButton());
    expect(onApply).toHaveBeenCalledWith([1, 2], { title: { state: "set", value: "Sunset" } });
    expect((await screen.findByRole("alert")).textContent).toBe("Library 1 is being written already");
    fireEvent.change(title, { target: { value: "Sunset!" } });
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("marks a cleared field and keeps it again", async () => {
    const { withTab } = setup(1, { merged: merged({ city: { kind: "same", value: "Ghent" } }) });
    await screen.findByRole("tab", { name: "Date" });
    withTab("location");
    fireEvent.click(screen.getByRole("button", { name: "Clear city" }));
    expect(screen.getByText("Will be cleared")).toBeTruthy();
    expect(summary()).toBe("Clears city.");
    fireEvent.click(screen.getByRole("button", { name: "Keep city" }));
    expect((screen.getByRole("textbox", { name: "City" }) as HTMLInputElement).value).toBe("Ghent");
  });
});

describe("the date editor", () => {
  it("shows a foreign date and offers the file time of one photo, which fills the draft", async () => {
    setup(1, { merged: merged({ dateTaken: { kind: "same", value: { kind: "foreign", raw: "yesterday" } } }) });
    expect(await screen.findByText("yesterday")).toBeTruthy();
    expect(screen.getByText("from another app")).toBeTruthy();
    const offer = await screen.findByRole("region", { name: "File modified time" });
    expect(within(offer).getByText("2024-05-01 09:15:00 +02:00")).toBeTruthy();
    fireEvent.click(within(offer).getByRole("button", { name: "Use the file modified time as date taken" }));
    expect(screen.getByRole("button", { name: "Date" }).textContent).toBe("2024-05-01");
    expect((screen.getByRole("textbox", { name: "Time" }) as HTMLInputElement).value).toBe("09:15:00");
    expect((screen.getByRole("combobox", { name: "Zone offset" }) as HTMLSelectElement).value).toBe("+02:00");
    expect(screen.getByText("Wednesday 1 May 2024, 09:15:00 (UTC+02:00)")).toBeTruthy();
    expect(within(screen.getByRole("region", { name: "Date taken" })).getByText("set")).toBeTruthy();
    expect(screen.queryByRole("region", { name: "File modified time" })).toBeNull();
  });

  it("picks a day in the calendar, also in a year below 100", async () => {
    setup(1, {
      merged: merged({ dateTaken: { kind: "same", value: { kind: "value", local: "0050-06-10T12:00:00", zoneOffset: null } } }),
    });
    const picker = await screen.findByRole("button", { name: "Date" });
    expect(picker.textContent).toBe("0050-06-10");
    fireEvent.click(picker);
    const calendar = await screen.findByRole("dialog");
    fireEvent.click(within(calendar).getByText("15", { selector: "button" }));
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
    expect(screen.getByRole("button", { name: "Date" }).textContent).toBe("0050-06-15");
    expect(summary()).toBe("Writes date taken.");
  });

  it("offers each photo's own file time for several photos without a date", async () => {
    const onApply = vi.fn(async () => null);
    setup(3, {}, { onApply });
    const offer = await screen.findByRole("region", { name: "File modified time" });
    expect(within(offer).getByText("Each photo's file modified time")).toBeTruthy();
    fireEvent.click(within(offer).getByRole("button", { name: "Use each photo's file modified time as date taken" }));
    expect(screen.getByText("From each photo's file modified time")).toBeTruthy();
    expect(summary()).toBe("Writes date taken. Applies to 3 photos.");
    // With Caps Lock on the key arrives as "S" without Shift.
    fireEvent.keyDown(document, { key: "S", ctrlKey: true });
    expect(onApply).toHaveBeenCalledWith([1, 2, 3], { dateTaken: { kind: "fileModifiedTime" } });
    expect((screen.getByRole("button", { name: "Starting…" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("leaves Ctrl+Z to a text field, discards elsewhere, and Ctrl+S does nothing with a blocked edit", async () => {
    const onApply = vi.fn(async () => null);
    setup(2, {}, { onApply });
    const time = await screen.findByRole("textbox", { name: "Time" });
    fireEvent.change(time, { target: { value: "7:05" } });
    expect(summary()).toBe("Date taken needs a date.");
    fireEvent.keyDown(document, { key: "s", ctrlKey: true });
    expect(onApply).not.toHaveBeenCalled();
    time.focus();
    fireEvent.keyDown(time, { key: "z", ctrlKey: true });
    expect((time as HTMLInputElement).value).toBe("7:05");
    const discard = screen.getByRole("button", { name: "Discard" });
    discard.focus();
    fireEvent.keyDown(discard, { key: "z", ctrlKey: true });
    expect((time as HTMLInputElement).value).toBe("");
    expect(summary()).toBe("No changes");
  });
});

describe("keywords and stars", () => {
  it("adds a partly held keyword to all, and undoes it", async () => {
    const { withTab } = setup(5, {
      merged: merged({
        keywords: [
          { keyword: "dog", count: 2 },
          { keyword: "sea", count: 5 },
        ],
      }),
    });
    await screen.findByRole("tab", { name: "Date" });
    withTab("description");
    const list = screen.getByRole("list", { name: "Keywords" });
    expect(within(list).getByText("2 of 5")).toBeTruthy();
    fireEvent.click(within(list).getByRole("button", { name: "Add keyword dog to all" }));
    expect(within(list).getByText("all 5")).toBeTruthy();
    expect(summary()).toBe('Adds keyword "dog". Applies to 5 photos.');
    fireEvent.click(within(list).getByRole("button", { name: "Keep keyword dog" }));
    expect(summary()).toBe("No changes");

    const input = screen.getByRole("textbox", { name: "New keyword" });
    fireEvent.change(input, { target: { value: "beach" } });
    fireEvent.keyDown(input, { key: "Enter" });
    expect((input as HTMLInputElement).value).toBe("");
    expect(within(list).getByRole("button", { name: "Remove keyword beach" })).toBeTruthy();
  });

  // An input method takes Enter to end its composition: the half-typed keyword is not added.
  it.each([
    ["while composing", { isComposing: true }],
    ["that ends a composition in WebKit", { keyCode: 229 }],
  ])("ignores an Enter %s", async (_, composing) => {
    const { withTab } = setup(2, {});
    await screen.findByRole("tab", { name: "Date" });
    withTab("description");
    const input = screen.getByRole("textbox", { name: "New keyword" });
    fireEvent.change(input, { target: { value: "にほ" } });
    fireEvent.keyDown(input, { key: "Enter", ...composing });
    expect((input as HTMLInputElement).value).toBe("にほ");
    expect(summary()).toBe("No changes");
    fireEvent.keyDown(input, { key: "Enter", keyCode: 13 });
    expect(summary()).toBe('Adds keyword "にほ". Applies to 2 photos.');
  });

  it("shows a mixed rating with no star lit and offers to clear it", async () => {
    const { withTab } = setup(2, {
      merged: merged({ rating: { kind: "mixed", values: [{ kind: "value", stars: 0 }, { kind: "value", stars: 3 }] } }),
    });
    await screen.findByRole("tab", { name: "Date" });
    withTab("description");
    expect(screen.getByText("Mixed: No rating, 3 stars")).toBeTruthy();
    const stars = within(screen.getByRole("group", { name: "Stars" })).getAllByRole("button");
    expect(stars.map((star) => star.getAttribute("aria-pressed"))).toEqual(["false", "false", "false", "false", "false"]);
    expect(screen.getByRole("button", { name: "Clear rating" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "3 stars" }));
    expect(summary()).toBe("Writes rating. Applies to 2 photos.");
  });
});

describe("technical tab and backup", () => {
  it("shows one photo's technical values and the backup hint only when a backup exists", async () => {
    const { withTab } = setup(1, { backupCount: 1 });
    await screen.findByRole("tab", { name: "Date" });
    withTab("technical");
    const technical = await screen.findByRole("region", { name: "Technical" });
    const rows = within(technical)
      .getAllByRole("term")
      .map((term) => `${term.textContent}=${term.nextElementSibling?.textContent}`);
    expect(rows).toEqual([
      "Camera=Canon EOS R5",
      "Lens=None",
      "Focal length=35 mm",
      "Exposure=1/250 s · f/2.8 · ISO 100",
      "Orientation=None",
      "Dimensions=4032 × 3024 · JPEG",
      "File size=2.4 MB",
      "File modified=2024-05-01 09:15:00 +02:00",
      "Sub-seconds=None",
      "Path=/photos/p1.jpg",
    ]);
    const backup = screen.getByRole("region", { name: "Backup" });
    expect(backup.textContent).toContain("Tamrel keeps this photo as it was before its first change, as p1.jpg_original.");
    expect(within(backup).queryByText("Apply or discard your changes first.")).toBeNull();
    withTab("date");
    fireEvent.change(screen.getByRole("textbox", { name: "Time" }), { target: { value: "10:00" } });
    expect(within(backup).getByText("Apply or discard your changes first.")).toBeTruthy();
    expect((within(backup).getByRole("button", { name: "Restore original" }) as HTMLButtonElement).disabled).toBe(true);
  });

  it("says no value can be edited when no photo was readable, and asks for no detail", async () => {
    const { shell } = setup(1, { merged: null, unreadable: [{ photoId: 1, path: "p1.jpg", detail: "gone" }] });
    // The date, location and description tabs say so; all four stay mounted.
    expect(await screen.findAllByText("No values to edit: no photo of the selection could be read.")).toHaveLength(3);
    expect(screen.queryByRole("region", { name: "Apply changes" })).toBeNull();
    expect(screen.queryByText("The fields below show the other photos. Apply still tries to write every photo.")).toBeNull();
    await act(async () => undefined);
    expect(shell.calls.map((call) => call.command)).toEqual(["get_selection"]);
  });

  it("reports pending edits to its host, and false when it goes away", async () => {
    const { props } = setup(1, {});
    const time = await screen.findByRole("textbox", { name: "Time" });
    fireEvent.change(time, { target: { value: "10:00" } });
    await waitFor(() => expect(props.onPendingEditsChange).toHaveBeenLastCalledWith(true));
    fireEvent.change(time, { target: { value: "" } });
    await waitFor(() => expect(props.onPendingEditsChange).toHaveBeenLastCalledWith(false));
  });
});

describe("raw metadata", () => {
  it.each([false, true])("opens the dialog once the fields are read (strict mode %s)", async (strict) => {
    const { withTab } = setup(1, {}, { strict });
    withTab("technical");
    fireEvent.click(await screen.findByRole("button", { name: "Show raw metadata" }));
    const dialog = await screen.findByRole("dialog", { name: "Raw metadata of p1.jpg" });
    expect(within(dialog).getByText("Acme")).toBeTruthy();
  });
});
