// @vitest-environment jsdom
import { fireEvent } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";

import { noteOpener } from "./focus";

// The page as plain elements: a region with a button that will go, and, depending on the case, a
// home in it and an opener outside it. The rule is kept by the test setup, as by the page.
function page({ home = true } = {}) {
  document.body.innerHTML = `
    <button id="opener">Open</button>
    <section data-focus-region>
      <button id="going">Going</button>
      ${home ? `<button id="home" data-focus-home>Home</button>` : ""}
    </section>
    <button id="elsewhere">Elsewhere</button>`;
  const get = (id: string) => document.getElementById(id)!;
  return { get };
}

// The rule looks at the page's changes in a microtask queued by the change: once a microtask queued
// after the change has run, it has done its part.
const observed = () => new Promise<void>((resolve) => queueMicrotask(resolve));

afterEach(() => {
  document.body.innerHTML = "";
});

describe("the focus rule", () => {
  it.each([
    ["leaves the document", (button: HTMLElement) => button.remove()],
    ["turns disabled", (button: HTMLElement) => button.setAttribute("disabled", "")],
  ])("sends the focus to the region's home when the focused button %s", async (_, lose) => {
    const { get } = page();
    get("going").focus();
    lose(get("going"));
    await observed();
    expect(document.activeElement).toBe(get("home"));
  });

  it("gives the focus back to the opener of a panel that closes, before any home", async () => {
    const { get } = page();
    get("opener").focus();
    fireEvent.click(get("opener"));
    const panel = document.createElement("div");
    panel.innerHTML = "<button>Close</button>";
    document.querySelector("section")!.append(panel);
    noteOpener(panel);
    panel.querySelector("button")!.focus();
    panel.remove();
    await observed();
    expect(document.activeElement).toBe(get("opener"));
  });

  it("waits for a home that is still coming, and gives up when the user acts first", async () => {
    const { get } = page({ home: false });
    get("going").focus();
    get("going").remove();
    await observed();
    expect(document.activeElement).toBe(document.body);
    const home = Object.assign(document.createElement("button"), { id: "home" });
    home.setAttribute("data-focus-home", "");
    document.querySelector("section")!.append(home);
    await observed();
    expect(document.activeElement).toBe(home);

    const late = page({ home: false });
    late.get("going").focus();
    late.get("going").remove();
    await observed();
    fireEvent.keyDown(document.body, { key: "Tab" });
    const next = document.createElement("button");
    next.setAttribute("data-focus-home", "");
    document.querySelector("section")!.append(next);
    await observed();
    expect(document.activeElement).toBe(document.body);
  });

  it("moves nothing when the user put the focus elsewhere first", async () => {
    const { get } = page();
    get("going").focus();
    fireEvent.pointerDown(document.body);
    get("elsewhere").focus();
    get("going").remove();
    await observed();
    expect(document.activeElement).toBe(get("elsewhere"));

    // A press on nothing that takes the focus leaves the focus on the body, and there it stays.
    get("home").focus();
    fireEvent.pointerDown(document.body);
    (document.activeElement as HTMLElement).blur();
    get("home").remove();
    await observed();
    expect(document.activeElement).toBe(document.body);
  });
});

describe("the place of a control replaced in place", () => {
  const placed = (id: string, place: string) => {
    const button = Object.assign(document.createElement("button"), { id });
    button.setAttribute("data-focus-place", place);
    return button;
  };

  it("sends the focus to the control drawn in the place of the one pressed, before the region's home", async () => {
    const { get } = page();
    const remove = placed("remove", "keyword dog");
    get("going").replaceWith(remove);
    remove.focus();
    const keep = placed("keep", "keyword dog");
    remove.replaceWith(keep);
    await observed();
    expect(document.activeElement).toBe(keep);
  });

  it("keeps the place through the rule's own moves, until the field is back, and forgets it when the user moves on", async () => {
    const { get } = page();
    const title = Object.assign(document.createElement("input"), { id: "title" });
    title.setAttribute("data-focus-place", "title");
    get("going").replaceWith(title);
    title.focus();
    // Turned off while the write starts: the home has the focus meanwhile.
    title.disabled = true;
    await observed();
    expect(document.activeElement).toBe(get("home"));
    // The region is drawn anew: first without the field, then with it.
    const region = document.querySelector("section")!;
    region.replaceChildren();
    await observed();
    const again = Object.assign(document.createElement("input"), { id: "title-again" });
    again.setAttribute("data-focus-place", "title");
    region.append(again);
    await observed();
    expect(document.activeElement).toBe(again);

    // Moved on by the user, the place is the new control's.
    const other = Object.assign(document.createElement("button"), { id: "other" });
    region.append(other);
    other.focus();
    other.remove();
    const home = Object.assign(document.createElement("button"), { id: "home-again" });
    home.setAttribute("data-focus-home", "");
    region.append(home);
    await observed();
    expect(document.activeElement).toBe(home);
  });
});
