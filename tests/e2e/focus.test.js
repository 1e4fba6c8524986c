// Keyboard focus is always seen: Tab goes round every view and dialog, and whatever takes the
// focus shows the ring (a box shadow or an outline in the ring colour, on the element or on a box
// drawn over it), inside the window. And it is never lost: when a dialog, popover or panel closes,
// by the mouse, Escape or Enter, the focus is back on the control that opened it, or, when that
// one is gone, on the nearest sensible control.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { copyFileSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, describe, test } from "node:test";

import { By, Key, until } from "selenium-webdriver";

import {
  clickOn,
  inPage,
  repo,
  openFromStart,
  openTamrelIn,
  openTamrelKnowing,
  propertyOf,
  saveScreenshot,
  tempDir,
  typeInto,
  waitUntil,
} from "./harness.js";

const fixtures = path.join(import.meta.dirname, "..", "fixtures");
const exiftool = path.join(repo, "build/share/tamrel/exiftool/exiftool");
// With a folder named, every Tab stop is kept as a picture there (for looking at the rings).
const shots = process.env.TAMREL_E2E_SHOTS;
const cameraName = "Canon_40D.jpg";
const gone = ["gone-1.jpg", "gone-2.jpg"];

// Run in the page after each Tab: describes the focused element and whether its ring shows. The
// ring is looked for on the element itself and on the boxes laid exactly over it (a sibling or a
// child drawn above content that would cover a ring of the element's own).
const describeFocus = `async () => {
  const el = document.activeElement;
  if (el === null || el === document.body || el === document.documentElement) return { none: true };
  const walk = (window.__focusWalk ??= []);
  const seen = walk.indexOf(el);
  if (seen < 0) walk.push(el);
  // The ring fades in: its final look is read once the transitions end.
  const settle = (element) => Promise.all(element.getAnimations().map((animation) => animation.finished.catch(() => undefined)));
  await Promise.race([
    Promise.all([el, el.parentElement, ...el.children].filter(Boolean).map(settle)),
    new Promise((resolve) => setTimeout(resolve, 5000)),
  ]);
  const label = el.getAttribute("aria-label");
  const role = el.getAttribute("role");
  const text = (el.textContent || "").trim().slice(0, 30);
  const name = el.tagName.toLowerCase() + (role ? "[role=" + role + "]" : "") + (label ? "[" + label + "]" : "") + (text ? ' "' + text + '"' : "");
  const alpha = (colour) => {
    if (colour === "transparent") return 0;
    const slash = /\\/\\s*([\\d.]+)(%?)\\s*\\)$/.exec(colour);
    if (slash) return parseFloat(slash[1]) / (slash[2] ? 100 : 1);
    const rgba = /^rgba\\([^)]*,\\s*([\\d.]+)\\)$/.exec(colour);
    return rgba ? parseFloat(rgba[1]) : 1;
  };
  // A box shadow list split at its top-level commas.
  const shadows = (value) => {
    if (value === "none") return [];
    const parts = [];
    let depth = 0, start = 0;
    for (let i = 0; i < value.length; i++) {
      if (value[i] === "(") depth++;
      else if (value[i] === ")") depth--;
      else if (value[i] === "," && depth === 0) { parts.push(value.slice(start, i)); start = i + 1; }
    }
    parts.push(value.slice(start));
    return parts.map((part) => {
      const lengths = [...part.replace(/[a-z-]+\\([^)]*\\)/g, "").matchAll(/(-?[\\d.]+)px/g)].map((m) => parseFloat(m[1]));
      const colour = (/[a-z-]+\\([^)]*\\)|#[0-9a-f]+|transparent/i.exec(part) || ["black"])[0];
      return { lengths, alpha: alpha(colour), inset: /\\binset\\b/.test(part) };
    });
  };
  // At least a fifth strong: a destructive button's ring is its own colour at 20 % in the light theme.
  const ringOf = (box) => {
    const style = getComputedStyle(box);
    const shadow = shadows(style.boxShadow).find((s) => s.lengths.length >= 4 && s.lengths[3] >= 2 && s.alpha >= 0.2);
    if (shadow) return (shadow.inset ? "inset " : "") + "shadow of " + shadow.lengths[3] + " px";
    const outline = style.outlineStyle !== "none" && (style.outlineStyle === "auto" || parseFloat(style.outlineWidth) >= 2) && alpha(style.outlineColor) >= 0.2;
    return outline ? "outline " + style.outlineStyle + " " + style.outlineWidth : null;
  };
  const r = el.getBoundingClientRect();
  const same = (box) => {
    const b = box.getBoundingClientRect();
    return Math.abs(b.left - r.left) < 2 && Math.abs(b.top - r.top) < 2 && Math.abs(b.right - r.right) < 2 && Math.abs(b.bottom - r.bottom) < 2;
  };
  const shown = (box) => {
    const b = box.getBoundingClientRect();
    return b.width > 0 && b.height > 0 && getComputedStyle(box).visibility === "visible";
  };
  const candidates = [el, ...(el.parentElement ? el.parentElement.children : []), ...el.children].filter(
    (box) => box === el || (shown(box) && same(box)),
  );
  let ring = null;
  for (const box of candidates) if ((ring = ringOf(box)) !== null) break;
  const problems = [];
  if (!shown(el)) problems.push("is not drawn (" + r.width + " x " + r.height + ")");
  else if (r.right <= 0 || r.bottom <= 0 || r.left >= innerWidth || r.top >= innerHeight) problems.push("is outside the window");
  if (ring === null) problems.push("shows no focus ring");
  if (!el.matches(":focus-visible")) problems.push("is not focus-visible after Tab");
  return { seen, name, ring, problems };
}`;

describe("keyboard focus", () => {
  const scratch = tempDir();
  const photos = path.join(scratch.path, "photos");
  const family = path.join(scratch.path, "family");
  let tamrel;
  let driver;

  const appears = (locator, timeout = 15_000) =>
    waitUntil(driver, async () => (await driver.findElements(locator)).length > 0, timeout, `${locator} appears`);
  const disappears = (locator) =>
    waitUntil(driver, async () => (await driver.findElements(locator)).length === 0, 10_000, `${locator} disappears`);
  const panelText = () =>
    driver.executeScript(`return document.querySelector('aside[aria-label="Metadata"]')?.textContent ?? ""`);
  const tab = (label) =>
    By.xpath(`//aside[@aria-label="Metadata"]//*[@role="tab" and starts-with(normalize-space(.), ${JSON.stringify(label)})]`);

  // Presses Tab until the focus comes back to an element it was on, and answers every stop with its
  // problems. Where the walk starts does not matter: it goes all the way round.
  const walkAround = async (what, limit = 120) => {
    await driver.executeScript("window.__focusWalk = []");
    const stops = [];
    const problems = [];
    let idle = 0;
    for (let press = 0; press < limit; press++) {
      await driver.actions().sendKeys(Key.TAB).perform();
      const outcome = await inPage(driver, describeFocus);
      assert.ok(!("error" in outcome), String(outcome.error));
      const stop = outcome.value;
      if (stop.none) {
        // Between the page's last stop and its first, the focus may rest outside the page once.
        if (++idle > 3) throw new Error(`Tab leaves the focus nowhere, after ${stops.join(" → ")}`);
        continue;
      }
      idle = 0;
      if (stop.seen >= 0) return { stops, problems };
      stops.push(stop.name);
      if (shots) {
        mkdirSync(shots, { recursive: true });
        await saveScreenshot(driver, path.join(shots, `focus-${what.replaceAll(" ", "-")}-${String(stops.length).padStart(2, "0")}.png`));
      }
      problems.push(...stop.problems.map((problem) => `${stop.name} ${problem}`));
    }
    throw new Error(`Tab did not come round in ${limit} presses: ${stops.join(" → ")}`);
  };
  // Walks the view and checks it reached the stops named (by a part of their description).
  const check = async (what, expected, limit) => {
    const { stops, problems } = await walkAround(what, limit);
    for (const part of expected) assert.ok(stops.some((stop) => stop.includes(part)), `${what}: no Tab stop ${part} in ${stops.join(" → ")}`);
    return problems.map((problem) => `${what}: ${problem}`);
  };

  before(async () => {
    mkdirSync(photos, { recursive: true });
    mkdirSync(family, { recursive: true });
    copyFileSync(path.join(fixtures, "landscape_6.jpg"), path.join(family, "garden.jpg"));
    copyFileSync(path.join(fixtures, "Canon_40D.jpg"), path.join(photos, cameraName));
    copyFileSync(path.join(fixtures, "landscape_1.jpg"), path.join(photos, "beach.jpg"));
    // Photos deleted after the scan, so that a write to one fails and brings its report, and a
    // file that is no photo, so that the scan has problems to list.
    for (const name of gone) copyFileSync(path.join(fixtures, "landscape_6.jpg"), path.join(photos, name));
    writeFileSync(path.join(photos, "broken.jpg"), "not a photo");
    // The start screen lists the other library.
    tamrel = await openTamrelKnowing(scratch, family);
    driver = tamrel.driver;
  });
  after(async () => {
    await tamrel?.quit();
    scratch.remove();
  });

  test("the start screen", async () => {
    await appears(By.css(`button[aria-label=${JSON.stringify(`Open ${family}`)}]`));
    const found = await check("the start screen", ["Open folder", `Open ${family}`, `Remove ${family}`]);
    await openFromStart(driver, photos);
    await appears(By.css('[data-scan="done"]'), 60_000);
    assert.deepEqual(found, []);
  });

  test("the library with the grid and each tab of the metadata panel", async () => {
    await clickOn(driver, By.css(`[data-photo-id][aria-label^=${JSON.stringify(cameraName)}]`), { reveal: true });
    await waitUntil(driver, async () => /JPEG/.test(await panelText()), 20_000, "the panel shows the photo");
    const found = [];
    const editors = {
      Date: ["button[Date]", "input[Time]"],
      Location: ["input[Altitude in meters]"],
      Description: ["input[Title]", "input[New keyword]"],
      Technical: ["Show raw metadata"],
    };
    for (const [label, expected] of Object.entries(editors)) {
      await clickOn(driver, tab(label));
      found.push(...(await check(`the ${label} tab`, ['[role=listbox][Photos]', "[role=tab]", '[role=tabpanel]', ...expected])));
    }
    // A click is no keyboard focus: the grid takes the focus without the ring.
    await clickOn(driver, By.css(`[data-photo-id][aria-label^=${JSON.stringify(cameraName)}]`), { reveal: true });
    const clicked = await driver.executeScript(
      `const grid = document.querySelector('[role="listbox"][aria-label="Photos"]');
       const ring = grid.parentElement.querySelector('[data-slot="focus-ring-over"]');
       return [document.activeElement === grid, grid.matches(":focus-visible"), ring === null ? "none" : getComputedStyle(ring).display];`,
    );
    assert.deepEqual(clicked, [true, false, "none"], "after a click the grid has the focus and shows no ring");
    assert.deepEqual(found, []);
  });

  test("the loupe", async () => {
    await clickOn(driver, By.xpath('//header//*[@role="tab" and normalize-space(.)="Loupe"]'));
    await appears(By.css('[aria-label="Filmstrip"]'));
    const found = await check("the loupe", ["Next photo"]);
    await clickOn(driver, By.xpath('//header//*[@role="tab" and normalize-space(.)="Grid"]'));
    await appears(By.css('[aria-label="Photos"]'));
    assert.deepEqual(found, []);
  });

  test("the date picker, the library info, the raw metadata and a confirmation", async () => {
    const found = [];
    await clickOn(driver, tab("Date"));
    await clickOn(driver, By.css('aside[aria-label="Metadata"] button[aria-label="Date"]'), { reveal: true });
    await appears(By.css('[data-slot="popover-content"] [data-slot="calendar"]'));
    found.push(...(await check("the date picker", ["Previous", "Next"])));
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await disappears(By.css('[data-slot="popover-content"]'));

    await clickOn(driver, By.css('nav[aria-label="Sidebar"] button[aria-label="Library info"]'));
    await appears(By.css('button[aria-label="Close library info"]'));
    found.push(...(await check("the library info", ["Close library info"])));
    await clickOn(driver, By.css('button[aria-label="Close library info"]'));
    await disappears(By.css('[data-slot="popover-content"]'));

    await clickOn(driver, tab("Technical"));
    await clickOn(driver, By.xpath('//aside[@aria-label="Metadata"]//button[normalize-space(.)="Show raw metadata"]'), { reveal: true });
    await appears(By.css('[role="dialog"] input[aria-label="Filter fields"]'));
    // A few rows, so that the walk is short.
    await driver.findElement(By.css('[role="dialog"] input[aria-label="Filter fields"]')).sendKeys("Make");
    found.push(...(await check("the raw metadata", ["Filter fields", "Copy ", "Close"])));
    await driver.actions().sendKeys(Key.ESCAPE).perform();
    await disappears(By.css('[role="dialog"]'));

    await clickOn(driver, By.css('nav[aria-label="Sidebar"] button[aria-label="Recent"]'));
    await clickOn(driver, By.css(`button[aria-label=${JSON.stringify(`Remove ${family} from Tamrel`)}]`));
    await appears(By.css('[role="alertdialog"]'));
    found.push(...(await check("the remove confirmation", ["Cancel", "Remove"])));
    await clickOn(driver, By.xpath('//*[@role="alertdialog"]//button[normalize-space(.)="Cancel"]'));
    await disappears(By.css('[role="alertdialog"]'));
    assert.deepEqual(found, []);
  });
  // ---- where the focus lands when a dialog, popover or panel closes

  const describeActive = `const el = document.activeElement;
    if (el === null || el === document.body || el === document.documentElement) return "the body";
    const label = el.getAttribute("aria-label");
    return el.tagName.toLowerCase() + (label ? "[" + label + "]" : "") + ' "' + (el.textContent || "").trim().slice(0, 30) + '"';`;
  // Waits until the element the locator finds has the focus; on a timeout, says what has it.
  const focusLandsOn = async (what, locator) => {
    const [using, value] = [locator.using, locator.value];
    let seen = null;
    try {
      await waitUntil(
        driver,
        async () => {
          const answer = await driver.executeScript(
            `const [using, value] = arguments;
             const want = using === "xpath"
               ? document.evaluate(value, document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue
               : document.querySelector(value);
             const describe = () => { ${describeActive} };
             return { on: want !== null && document.activeElement === want, focused: describe() };`,
            using,
            value,
          );
          seen = answer.focused;
          return answer.on;
        },
        5_000,
        what,
      );
    } catch {
      return `${what}: the focus is on ${seen}, not on ${value}`;
    }
    return null;
  };
  // The three ways to close: a click, Escape, and Enter on the closing control (which the keyboard
  // user has reached; here it is given the focus directly).
  const ways = {
    mouse: (control) => clickOn(driver, control),
    Escape: () => driver.actions().sendKeys(Key.ESCAPE).perform(),
    Enter: async (control) => {
      await driver.executeScript("arguments[0].focus()", await driver.findElement(control));
      await driver.actions().sendKeys(Key.ENTER).perform();
    },
  };
  // Opens, closes each way and checks the focus; answers the misses.
  const closeEachWay = async (what, { open, opens, holds, closer, escape = true, gone, lands }) => {
    const misses = [];
    for (const [way, close] of Object.entries(ways)) {
      if (way === "Escape" && !escape) continue;
      await open();
      await waitUntil(driver, async () => (await driver.findElements(opens)).length > 0, 15_000, `${what} opens before ${way}`);
      // A dialog or popover is ready for its keys once it has taken the focus.
      if (holds !== undefined) {
        await waitUntil(
          driver,
          () => driver.executeScript("return document.activeElement?.closest(arguments[0]) != null", holds),
          10_000,
          `${what} takes the focus before ${way}`,
        );
      }
      await close(closer);
      const shut = gone ?? opens;
      try {
        await waitUntil(driver, async () => (await driver.findElements(shut)).length === 0, 10_000, `${what} closes by ${way}`);
      } catch (error) {
        const state = await driver.executeScript(`const d = () => { ${describeActive} }; return d() + " | " + [...document.querySelectorAll("[data-state]")].filter(e => e.getAttribute("data-state") !== "inactive" && e.getAttribute("data-state") !== "closed").map(e => e.tagName + ":" + (e.getAttribute("data-slot")||e.getAttribute("role")) + ":" + e.getAttribute("data-state")).join(", ")`);
        throw new Error(`${error.message}; ${state}`);
      }
      const miss = await focusLandsOn(`${what}, closed by ${way}`, lands);
      if (miss !== null) misses.push(miss);
    }
    return misses;
  };

  test("the focus goes back to the opener of every dialog and popover", async () => {
    const misses = [];
    const metadata = '//aside[@aria-label="Metadata"]';
    await clickOn(driver, By.css('nav[aria-label="Sidebar"] button[aria-label="Folders"]'));
    await clickOn(driver, By.css(`[data-photo-id][aria-label^=${JSON.stringify(cameraName)}]`), { reveal: true });
    await waitUntil(driver, async () => /JPEG/.test(await panelText()), 20_000, "the panel shows the photo");

    await clickOn(driver, tab("Technical"));
    const showRaw = By.xpath(`${metadata}//button[normalize-space(.)="Show raw metadata"]`);
    misses.push(
      ...(await closeEachWay("the raw metadata", {
        open: () => clickOn(driver, showRaw, { reveal: true }),
        opens: By.css('[role="dialog"] input[aria-label="Filter fields"]'),
        holds: '[role="dialog"]',
        closer: By.css('[role="dialog"] [data-slot="dialog-close"]'),
        gone: By.css('[role="dialog"]'),
        lands: showRaw,
      })),
    );

    await clickOn(driver, tab("Date"));
    const date = By.css('aside[aria-label="Metadata"] button[aria-label="Date"]');
    misses.push(
      ...(await closeEachWay("the date picker", {
        open: () => clickOn(driver, date, { reveal: true }),
        opens: By.css('[data-slot="popover-content"] [data-slot="calendar"]'),
        holds: '[data-slot="popover-content"]',
        // Choosing a day closes it as well.
        closer: By.css('[data-slot="popover-content"] [data-slot="calendar"] td:not([data-outside]) button'),
        gone: By.css('[data-slot="popover-content"]'),
        lands: date,
      })),
    );
    // The day chosen is a pending edit: leave the photo as it was.
    await clickOn(driver, By.xpath(`${metadata}//button[normalize-space(.)="Discard"]`));

    const info = By.css('nav[aria-label="Sidebar"] button[aria-label="Library info"]');
    misses.push(
      ...(await closeEachWay("the library info", {
        open: () => clickOn(driver, info),
        opens: By.css('button[aria-label="Close library info"]'),
        holds: '[data-slot="popover-content"]',
        closer: By.css('button[aria-label="Close library info"]'),
        gone: By.css('[data-slot="popover-content"]'),
        lands: info,
      })),
    );

    await clickOn(driver, By.css('nav[aria-label="Sidebar"] button[aria-label="Recent"]'));
    const remove = By.css(`button[aria-label=${JSON.stringify(`Remove ${family} from Tamrel`)}]`);
    misses.push(
      ...(await closeEachWay("the remove confirmation", {
        open: () => clickOn(driver, remove),
        opens: By.css('[role="alertdialog"]'),
        holds: '[role="alertdialog"]',
        closer: By.xpath('//*[@role="alertdialog"]//button[normalize-space(.)="Cancel"]'),
        lands: remove,
      })),
    );
    assert.deepEqual(misses, []);
  });

  test("the focus goes back to the problems button when the scan problems close", async () => {
    const toggle = By.xpath('//*[@data-scan="done"]//button[contains(., "could not")]');
    const problems = By.css('section[aria-label="Scan problems"]');
    const misses = await closeEachWay("the scan problems", {
      open: () => clickOn(driver, toggle),
      opens: problems,
      closer: By.xpath('//section[@aria-label="Scan problems"]//button[normalize-space(.)="Close"]'),
      escape: false,
      lands: toggle,
    });
    assert.deepEqual(misses, []);
  });

  test("the focus stays in the metadata panel when Discard turns off and when the write report closes", async () => {
    const metadata = '//aside[@aria-label="Metadata"]';
    const title = By.css('aside[aria-label="Metadata"] input[aria-label="Title"]');
    const activeTab = By.css('aside[aria-label="Metadata"] [role="tab"][data-state="active"]');
    const misses = [];
    const choose = (name) => clickOn(driver, By.css(`[data-photo-id][aria-label^=${JSON.stringify(name)}]`), { reveal: true });
    await choose(gone[0]);
    await clickOn(driver, tab("Description"));
    for (const [way, press] of [["mouse", ways.mouse], ["Enter", ways.Enter]]) {
      await typeInto(driver, title, "Harbour");
      await press(By.xpath(`${metadata}//button[normalize-space(.)="Discard"]`));
      const miss = await focusLandsOn(`Discard, pressed by ${way}`, activeTab);
      if (miss !== null) misses.push(miss);
    }

    // A photo gone from the disk once its panel has read it: the write fails, and the report shows.
    // Its panel has nothing to edit afterwards: each way takes a photo of its own.
    const report = By.css('section[aria-label="Write report"]');
    for (const [way, press, name] of [["mouse", ways.mouse, gone[0]], ["Enter", ways.Enter, gone[1]]]) {
      await choose(name);
      await typeInto(driver, title, "Harbour");
      rmSync(path.join(photos, name));
      await clickOn(driver, By.xpath(`${metadata}//button[normalize-space(.)="Apply"]`));
      await appears(report, 30_000);
      await press(By.xpath(`//section[@aria-label="Write report"]//button[normalize-space(.)="Close"]`));
      await disappears(report);
      const miss = await focusLandsOn(`the write report, closed by ${way}`, activeTab);
      if (miss !== null) misses.push(miss);
    }
    assert.deepEqual(misses, []);
  });
  test("the focus stays in the metadata panel through a write and a restore that end well", async () => {
    const metadata = '//aside[@aria-label="Metadata"]';
    const activeTab = By.css('aside[aria-label="Metadata"] [role="tab"][data-state="active"]');
    const banner = (text) => By.xpath(`${metadata}//*[@role="status" and contains(., ${JSON.stringify(text)})]`);
    const misses = [];
    await clickOn(driver, By.css('[data-photo-id][aria-label^="beach.jpg"]'), { reveal: true });
    await clickOn(driver, tab("Description"));
    await typeInto(driver, By.css('aside[aria-label="Metadata"] input[aria-label="Title"]'), "Beach");
    // Apply turns itself off and its panel goes while the write runs.
    await ways.Enter(By.xpath(`${metadata}//button[normalize-space(.)="Apply"]`));
    await appears(banner("Written to the photo."), 30_000);
    misses.push(await focusLandsOn("a clean write started by Enter", activeTab));

    await clickOn(driver, tab("Technical"));
    const restore = By.xpath(`${metadata}//button[normalize-space(.)="Restore original"]`);
    misses.push(
      ...(await closeEachWay("the restore confirmation", {
        open: () => clickOn(driver, restore, { reveal: true }),
        opens: By.css('[role="alertdialog"]'),
        holds: '[role="alertdialog"]',
        closer: By.xpath('//*[@role="alertdialog"]//button[normalize-space(.)="Cancel"]'),
        lands: restore,
      })),
    );
    // Restore closes the confirmation and turns its button off; the panel goes while it runs.
    await clickOn(driver, restore, { reveal: true });
    await appears(By.css('[role="alertdialog"]'));
    await ways.Enter(By.xpath('//*[@role="alertdialog"]//button[normalize-space(.)="Restore"]'));
    await appears(banner("Restored the original."), 30_000);
    misses.push(await focusLandsOn("a restore confirmed by Enter", activeTab));
    assert.deepEqual(misses.filter((miss) => miss !== null), []);
  });

  test("the focus goes to the Recent button when the library removed was the last one listed", async () => {
    const recent = By.css('nav[aria-label="Sidebar"] button[aria-label="Recent"]');
    if ((await propertyOf(driver, recent, "ariaPressed")) !== "true") await clickOn(driver, recent);
    await clickOn(driver, By.css(`button[aria-label=${JSON.stringify(`Remove ${family} from Tamrel`)}]`));
    await appears(By.css('[role="alertdialog"]'));
    await ways.Enter(By.xpath('//*[@role="alertdialog"]//button[normalize-space(.)="Remove"]'));
    await appears(By.xpath('//aside//*[normalize-space(.)="No other libraries."]'));
    assert.equal(await focusLandsOn("the recent panel without libraries", recent), null);
  });
});

// A control that a press replaces in place hands the focus to the one drawn instead, and a field
// where Ctrl+S wrote the edit has the focus back once the panel is drawn anew: the keyboard user
// goes on where they were instead of from the editor's tabs.
describe("the focus stays where the user was", () => {
  const scratch = tempDir();
  const library = path.join(scratch.path, "quay");
  let tamrel;
  let driver;
  const panel = '//aside[@aria-label="Metadata"]';
  const labelled = (label) => By.xpath(`${panel}//*[@aria-label=${JSON.stringify(label)}]`);
  const buttonNamed = (text) => By.xpath(`${panel}//button[normalize-space(.)=${JSON.stringify(text)}]`);
  const describeActive = `const el = document.activeElement;
    if (el === null || el === document.body || el === document.documentElement) return "the body";
    const label = el.getAttribute("aria-label");
    return el.tagName.toLowerCase() + (label ? "[" + label + "]" : "") + ' "' + (el.textContent || "").trim().slice(0, 30) + '"';`;
  // Waits until the element found has the focus; answers null, or what has the focus instead.
  const focusOn = async (what, locator) => {
    let seen = null;
    try {
      await waitUntil(
        driver,
        async () => {
          const answer = await driver.executeScript(
            `const want = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue;
             const describe = () => { ${describeActive} };
             return { on: want !== null && document.activeElement === want, focused: describe() };`,
            locator.value,
          );
          seen = answer.focused;
          return answer.on;
        },
        5_000,
        what,
      );
    } catch {
      return `${what}: the focus is on ${seen}, not on ${locator.value}`;
    }
    return null;
  };
  // Enter on a control the keyboard user has reached (here given the focus directly).
  const enterOn = async (locator) => {
    await waitUntil(driver, async () => (await driver.findElements(locator)).length > 0, 10_000, `${locator} appears`);
    await driver.executeScript("arguments[0].focus()", await driver.findElement(locator));
    await driver.actions().sendKeys(Key.ENTER).perform();
  };

  before(async () => {
    mkdirSync(library, { recursive: true });
    // Both photos hold the title and "dog", one of them "cat" as well and two stars.
    for (const [name, keywords, rating] of [["north.jpg", ["dog", "cat"], 2], ["south.jpg", ["dog"], null]]) {
      const file = path.join(library, name);
      copyFileSync(path.join(fixtures, "landscape_1.jpg"), file);
      const args = ["-config", "", "-overwrite_original", "-XMP-dc:Title=Quay", ...keywords.map((k) => `-XMP-dc:Subject=${k}`)];
      if (rating !== null) args.push(`-XMP-xmp:Rating=${rating}`);
      execFileSync("/usr/bin/perl", [exiftool, ...args, file]);
    }
    tamrel = await openTamrelIn(scratch);
    driver = tamrel.driver;
    await openFromStart(driver, library);
    await driver.wait(until.elementLocated(By.css('[data-scan="done"]')), 60_000);
  });
  after(async () => {
    await tamrel?.quit();
    scratch.remove();
  });

  test("Enter on a control replaced in place leaves the focus on the control drawn instead", async () => {
    await clickOn(driver, By.css('[data-photo-id][aria-label^="north.jpg"]'), { reveal: true });
    await driver.actions().keyDown(Key.CONTROL).sendKeys("a").keyUp(Key.CONTROL).perform();
    await waitUntil(driver, async () => (await driver.findElements(By.xpath(`${panel}//h2[normalize-space(.)="2 photos"]`))).length > 0, 20_000, "the panel of both photos");
    await clickOn(driver, By.xpath(`${panel}//*[@role="tab" and starts-with(normalize-space(.), "Description")]`));
    // Each row starts where the one before left the edit.
    const cases = [
      ["Remove keyword dog", labelled("Keep keyword dog")],
      ["Keep keyword dog", labelled("Remove keyword dog")],
      ["Add keyword cat to all", labelled("Keep keyword cat")],
      ["Keep keyword cat", labelled("Add keyword cat to all")],
      ["Remove keyword cat", labelled("Keep keyword cat")],
      ["Keep keyword cat", labelled("Add keyword cat to all")],
      ["Clear title", labelled("Keep title")],
      ["Keep title", labelled("Clear title")],
      ["Clear rating", labelled("Keep rating")],
      ["Keep rating", labelled("Clear rating")],
      ["3 stars", labelled("3 stars")],
    ];
    const misses = [];
    for (const [pressed, lands] of cases) {
      await enterOn(labelled(pressed));
      const miss = await focusOn(`Enter on ${pressed}`, lands);
      if (miss !== null) misses.push(miss);
    }
    // Add turns itself off once it has added the keyword: the focus goes back to the input.
    await typeInto(driver, By.css('aside[aria-label="Metadata"] input[aria-label="New keyword"]'), "harbour");
    await enterOn(buttonNamed("Add"));
    misses.push(await focusOn("Enter on Add", labelled("New keyword")));
    await clickOn(driver, buttonNamed("Discard"));
    assert.deepEqual(misses.filter((miss) => miss !== null), []);
  });

  test("Ctrl+S in a field leaves the focus in the field after the write", async () => {
    await clickOn(driver, By.css('[data-photo-id][aria-label^="south.jpg"]'), { reveal: true });
    const title = By.xpath(`${panel}//input[@aria-label="Title"]`);
    await waitUntil(driver, async () => (await driver.findElements(title)).length > 0, 20_000, "the photo's title");
    await typeInto(driver, title, " at dawn");
    await driver.actions().keyDown(Key.CONTROL).sendKeys("s").keyUp(Key.CONTROL).perform();
    await waitUntil(
      driver,
      async () => (await driver.findElements(By.xpath(`${panel}//*[@role="status" and contains(., "Written to the photo.")]`))).length > 0,
      30_000,
      "the write's outcome",
    );
    assert.equal(await focusOn("Ctrl+S in Title", title), null);
    assert.equal(await driver.executeScript("return document.activeElement.value"), "Quay at dawn");
  });
});
