// The apply bar and the scan problems at the text scales a user may set: the summary of a long edit
// takes a bounded share of the metadata column, the editor keeps its room and its tabs, and the
// status bar stays in the window with the scan problems open.
import assert from "node:assert/strict";
import { copyFileSync, mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, afterEach, before, describe, test } from "node:test";

import { By, Key } from "selenium-webdriver";

import {
  inPage,
  keepScreenshot,
  openFromStart,
  openTamrelIn,
  openTamrelKnowing,
  tempDir,
  typeInto,
  waitUntil,
} from "./harness.js";

import { at, fixtures, inLayout, measure, resize, shots, threeSizes, xpathText } from "./layout-measure.js";


// The apply bar and the scan problems at the text scales a user may set: the summary of a long edit
// takes a bounded share of the metadata column, the editor keeps its room and its tabs, "Applies to
// N photos." stays in view, and the status bar stays in the window with the problems open.
const manyCount = 24;
const sixKeywords = ["harbour", "sunrise", "fishing boats", "lighthouse", "gulls", "north pier"];
const twentyKeywords = [
  ...sixKeywords,
  ...["mooring", "ferry", "grey morning", "breakwater", "tide", "nets", "quay", "crane"],
  ...["warehouse", "rope", "buoy", "harbour wall", "low cloud", "winter"],
];
// Where the metadata column leaves its editor and its apply bar. Every text is measured where it is
// drawn, so that the test reads the same whichever element holds it.
const roomOfTheEditor = `(applies) => {
  const column = document.querySelector('aside[aria-label="Metadata"]');
  const c = column.getBoundingClientRect();
  const rem = parseFloat(getComputedStyle(document.documentElement).fontSize);
  const bar = column.querySelector('section[aria-label="Apply changes"]');
  const tabs = column.querySelector('[role="tablist"][aria-label="Editor"]');
  if (bar === null || tabs === null) return ["the panel shows no apply bar or no tabs"];
  const problems = [];
  const px = (r) => [r.left, r.top, r.right, r.bottom].map(Math.round).join(", ");
  const b = bar.getBoundingClientRect();
  if (b.height > c.height / 2 + 0.5) problems.push("the apply bar takes " + Math.round(b.height) + " px of the column's " + Math.round(c.height));
  // What the box that scrolls the editor shows of it, above the apply bar and inside the window.
  const editor = tabs.parentElement;
  let scroller = editor.parentElement;
  while (scroller !== column && !["auto", "scroll"].includes(getComputedStyle(scroller).overflowY)) scroller = scroller.parentElement;
  const s = scroller.getBoundingClientRect();
  const view = {
    top: Math.max(s.top + scroller.clientTop, c.top, 0),
    bottom: Math.min(s.top + scroller.clientTop + scroller.clientHeight, c.bottom, innerHeight, b.top),
  };
  if (view.bottom - view.top < 10 * rem - 0.5) {
    problems.push("the editor is left " + Math.round(view.bottom - view.top) + " px of view, less than its 10rem (" + 10 * rem + " px)");
  }
  scroller.scrollTop = 0;
  const t = tabs.getBoundingClientRect();
  if (t.top < view.top - 0.5 || t.bottom > view.bottom + 0.5) {
    problems.push("the editor's tabs (" + px(t) + ") are out of view (" + Math.round(view.top) + ".." + Math.round(view.bottom) + ")");
  }
  // A text seen whole: inside the window and inside every box around it that clips, scrolling or not.
  const seenWhole = (what, range) => {
    const rects = [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0);
    if (rects.length === 0) return [what + " is not drawn"];
    let node = range.startContainer;
    const cuts = [];
    for (let box = node.parentElement; box !== null; box = box.parentElement) {
      const style = getComputedStyle(box);
      if (style.overflowX === "visible" && style.overflowY === "visible") continue;
      const r = box.getBoundingClientRect();
      cuts.push({ left: r.left + box.clientLeft, top: r.top + box.clientTop, right: r.left + box.clientLeft + box.clientWidth, bottom: r.top + box.clientTop + box.clientHeight });
    }
    cuts.push({ left: 0, top: 0, right: innerWidth, bottom: innerHeight });
    const out = rects.find((r) => cuts.some((cut) => r.left < cut.left - 0.5 || r.top < cut.top - 0.5 || r.right > cut.right + 0.5 || r.bottom > cut.bottom + 0.5));
    return out === undefined ? [] : [what + " is not seen whole: " + px(out)];
  };
  const textRange = (pattern) => {
    const walker = document.createTreeWalker(bar, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node !== null; node = walker.nextNode()) {
      const match = pattern.exec(node.data);
      if (match === null) continue;
      const range = document.createRange();
      range.setStart(node, match.index);
      range.setEnd(node, match.index + match[0].length);
      return range;
    }
    return null;
  };
  // The summary begins in view; what does not fit is in a box that scrolls, so that all of it can be read.
  const start = textRange(/Writes [a-z]+/);
  if (start === null) problems.push("the summary does not begin with what it writes: " + bar.textContent);
  else problems.push(...seenWhole("the start of the summary", start));
  const summary = start?.startContainer.parentElement;
  for (let box = summary; box !== null && box !== column; box = box.parentElement) {
    const style = getComputedStyle(box);
    const cut = box.scrollHeight > box.clientHeight + 1 && style.overflowY !== "visible";
    if (cut && !["auto", "scroll"].includes(style.overflowY)) problems.push("the summary is cut by " + name(box).slice(0, 60) + ", which does not scroll");
    else if (cut && box.tabIndex < 0) problems.push("the summary scrolls in " + name(box).slice(0, 60) + ", which Tab does not reach");
  }
  if (applies !== null) {
    const line = textRange(new RegExp("Applies to " + applies + " photos\\\\."));
    problems.push(...(line === null ? ["the bar does not say Applies to " + applies + " photos.: " + bar.textContent] : seenWhole('"Applies to ' + applies + ' photos."', line)));
  }
  for (const button of all(bar, "button")) problems.push(...inWindow(button), ...clipped(button), ...hit(button));
  return [...problems, ...panelOverlaps(column)];
}`;
// The status bar in the window, and the scan problems' heading and Close button seen without scrolling.
const problemsGiveWay = `() => {
  const footer = document.querySelector('footer[data-slot="status-bar"]');
  const section = document.querySelector('section[aria-label="Scan problems"]');
  if (footer === null || section === null) return ["no status bar or no scan problems"];
  const s = section.getBoundingClientRect();
  const inSection = (el) => {
    const r = el.getBoundingClientRect();
    return r.top >= s.top - 0.5 && r.bottom <= s.bottom + 0.5 ? [] : [name(el) + " is cut by the scan problems' box: " + Math.round(r.top) + ".." + Math.round(r.bottom) + " in " + Math.round(s.top) + ".." + Math.round(s.bottom)];
  };
  const heading = section.querySelector("h2");
  const close = [...section.querySelectorAll("button")].find((button) => button.textContent === "Close");
  return [
    ...inWindow(footer),
    ...all(footer, "button").flatMap((el) => [...inWindow(el), ...hit(el)]),
    ...inWindow(section),
    ...[heading, close].flatMap((el) => [...inSection(el), ...inWindow(el)]),
    ...hit(close),
  ];
}`;

// The focused control of the editor's shown tab, and where a box around it cuts it or its focus
// ring (3 px); { inside: false } once the focus has left the tab.
const tabStop = `() => {
  const el = document.activeElement;
  const tab = document.querySelector('aside[aria-label="Metadata"] [role="tabpanel"][data-state="active"]');
  if (tab === null || el === null || !tab.contains(el)) return { inside: false };
  if (el === tab) return { inside: true, problems: [] };
  const ring = 3;
  const r = el.getBoundingClientRect();
  const problems = [];
  const check = (what, left, top, right, bottom) => {
    const by = [r.top - ring < top - 0.5 && "top", r.bottom + ring > bottom + 0.5 && "bottom", r.left - ring < left - 0.5 && "left", r.right + ring > right + 0.5 && "right"].filter(Boolean);
    if (by.length > 0) problems.push(name(el) + " (" + [r.left, r.top, r.right, r.bottom].map(Math.round).join(", ") + ") is cut with its ring at its " + by.join(" and ") + " by " + what);
  };
  for (const clip of clippers(el, document.documentElement)) check(name(clip.box).slice(0, 50), clip.left, clip.top, clip.right, clip.bottom);
  check("the window", 0, 0, innerWidth, innerHeight);
  return { inside: true, problems };
}`;

for (const scale of ["1", "1.25"]) {
  describe(`the apply bar and the scan problems at text scale ${scale}`, () => {
    const scratch = tempDir();
    const library = path.join(scratch.path, "harbour");
    let tamrel;
    let driver;

    const panel = 'aside[aria-label="Metadata"]';
    const editorTab = (label) => By.xpath(`//aside[@aria-label="Metadata"]//*[@role="tab" and starts-with(normalize-space(.), ${JSON.stringify(label)})]`);
    const field = (label) => By.css(`${panel} :is(input, textarea)[aria-label=${JSON.stringify(label)}]`);
    const panelButton = (text) => By.xpath(`//aside[@aria-label="Metadata"]//button[${xpathText(text)}]`);
    const barText = () => driver.executeScript(`return document.querySelector('${panel} section[aria-label="Apply changes"]')?.textContent ?? ""`);
    const problemsShown = () => driver.executeScript(`return document.querySelector('section[aria-label="Scan problems"]') !== null`);
    const setProblems = async (open) => {
      if ((await problemsShown()) === open) return;
      await press(By.xpath('//footer//button[contains(., "could not be read")]'));
      await waitUntil(driver, async () => (await problemsShown()) === open, 10_000, `the scan problems ${open ? "open" : "closed"}`);
    };
    const chooseFolder = async (folder) => {
      await press(By.css(`aside button[aria-label^=${JSON.stringify(`${folder} (`)}]`));
      await waitUntil(
        driver,
        () => driver.executeScript(`return document.querySelector(arguments[0])?.getAttribute("aria-current") === "true"`, `aside button[aria-label^=${JSON.stringify(`${folder} (`)}]`),
        10_000,
        `the folder ${folder} is shown`,
      );
    };
    const edit = async (fields, keywords) => {
      for (const [tabLabel, label, text] of fields) {
        await press(editorTab(tabLabel));
        await typeInto(driver, field(label), text);
      }
      await press(editorTab("Description"));
      for (const keyword of keywords) await typeInto(driver, field("New keyword"), keyword, Key.ENTER);
      const last = keywords.at(-1);
      await waitUntil(driver, async () => (await barText()).includes(`"${last}"`), 10_000, `the summary names ${last}`);
    };
    // The larger text scale enlarges the page as a whole: a window of 900 x 600 shows 720 x 480 of it.
    // WebKitWebDriver's clicks miss at that scale, so controls are pressed in the page.
    const fit = async ([width, height]) => {
      await driver.manage().window().setRect({ width, height });
      const want = JSON.stringify([width, height].map((n) => Math.round(n / Number(scale))));
      await waitUntil(driver, async () => JSON.stringify(await driver.executeScript("return [innerWidth, innerHeight]")) === want, 10_000, `window at ${width} x ${height}`);
    };
    const press = (locator) =>
      waitUntil(
        driver,
        async () => {
          const element = await driver.findElement(locator);
          if (!(await element.isEnabled())) return false;
          await driver.executeScript(
            `const el = arguments[0];
             el.scrollIntoView({ block: "nearest" });
             const at = { bubbles: true, cancelable: true, button: 0, view: window };
             el.dispatchEvent(new PointerEvent("pointerdown", at));
             el.dispatchEvent(new MouseEvent("mousedown", at));
             el.dispatchEvent(new PointerEvent("pointerup", at));
             el.dispatchEvent(new MouseEvent("mouseup", at));
             el.click();`,
            element,
          );
          return true;
        },
        10_000,
        `press ${locator}`,
      );
    const measureAt = async (sizes, applies, what) => {
      const found = [];
      for (const size of sizes) {
        await fit(size);
        await keepScreenshot(driver, `scale-${scale}-${what.replaceAll(" ", "-")}-${size.join("x")}`);
        found.push(...at(size, (await inLayout(driver, roomOfTheEditor, applies)).map((problem) => `${what}: ${problem}`)));
      }
      return found;
    };

    before(async () => {
      mkdirSync(path.join(library, "one"), { recursive: true });
      mkdirSync(path.join(library, "many"), { recursive: true });
      mkdirSync(path.join(library, "broken"), { recursive: true });
      copyFileSync(path.join(fixtures, "landscape_1.jpg"), path.join(library, "one", "quay.jpg"));
      for (let i = 0; i < manyCount; i++) copyFileSync(path.join(fixtures, "landscape_6.jpg"), path.join(library, "many", `boat-${String(i).padStart(2, "0")}.jpg`));
      // A file that only pretends to be a photo gives the scan a problem to list.
      writeFileSync(path.join(library, "broken", "not-a-photo.jpg"), "not a photo");
      tamrel = await openTamrelIn(scratch, { GDK_DPI_SCALE: scale });
      driver = tamrel.driver;
      await waitUntil(driver, async () => (await driver.findElements(By.css('[data-screen="start"]'))).length > 0, 15_000, "the start screen");
      await inPage(driver, `(folder) => window.webkit.messageHandlers.tamrelAutomation.postMessage(JSON.stringify({ pickFolder: folder }))`, library);
      await press(By.xpath('//*[@data-screen="start"]//button[normalize-space(.)="Open folder"]'));
      await waitUntil(driver, async () => (await driver.findElements(By.css('[data-scan="done"]'))).length > 0, 60_000, "the scan ends");
    });
    after(async () => {
      await tamrel?.quit();
      scratch.remove();
    });

    test("with the scan problems open, the status bar stays in the window and the problems give way", async () => {
      await setProblems(true);
      const found = [];
      for (const size of [...Array.from({ length: 4 }, (_, i) => [900, 600 + 20 * i]), [1100, 650], [1280, 800]]) {
        await fit(size);
        found.push(...at(size, await inLayout(driver, problemsGiveWay)));
      }
      assert.deepEqual(found, []);
    });

    test("one photo's long edit leaves the editor its room and its tabs", async () => {
      await chooseFolder("one");
      await press(By.css('[data-photo-id][aria-label^="quay.jpg"]'));
      await waitUntil(driver, async () => /JPEG/.test(await driver.executeScript(`return document.querySelector('${panel}')?.textContent ?? ""`)), 20_000, "the photo's panel");
      await setProblems(true);
      await edit(
        [
          ["Description", "Title", "The north pier at dawn"],
          ["Description", "Description", "Fishing boats come in under a low sky while the gulls wait on the harbour wall."],
        ],
        sixKeywords,
      );
      const found = await measureAt([[900, 600]], null, "title, description and 6 keywords");
      await edit(
        [
          ["Description", "Creator", "Ann Example"],
          ["Description", "Copyright", "© 2024 Ann Example"],
          ["Location", "City", "Whitby"],
          ["Location", "Country", "United Kingdom"],
        ],
        twentyKeywords.slice(6, 12),
      );
      found.push(...(await measureAt([[900, 600], [1100, 650]], null, "6 fields and 12 keywords")));
      await press(panelButton("Discard"));
      assert.deepEqual(found, []);
    });

    test("a control reached by Tab in a scrolled tab is shown whole with its focus ring, going down and going up", async () => {
      await fit([900, 600]);
      await chooseFolder("one");
      await press(By.css('[data-photo-id][aria-label^="quay.jpg"]'));
      await waitUntil(driver, async () => (await driver.findElements(editorTab("Description"))).length > 0, 20_000, "the editor");
      await setProblems(true);
      // Keywords enough that the tab scrolls a long way.
      await edit([["Description", "Title", "The north pier at dawn"]], twentyKeywords.slice(0, 12));
      await press(editorTab("Description"));
      await driver.executeScript(`document.querySelector('${panel} [role="tab"][data-state="active"]').focus()`);
      const found = [];
      const tabs = {
        down: () => driver.actions().sendKeys(Key.TAB).perform(),
        up: () => driver.actions().keyDown(Key.SHIFT).sendKeys(Key.TAB).keyUp(Key.SHIFT).perform(),
      };
      for (const [way, tabOnce] of Object.entries(tabs)) {
        let stops = 0;
        for (;;) {
          await tabOnce();
          const stop = await inLayout(driver, tabStop);
          if (!stop.inside) break;
          if (++stops > 80) throw new Error(`Tab ${way} did not leave the tab in 80 stops`);
          found.push(...stop.problems.map((problem) => `going ${way}: ${problem}`));
        }
        // Going down, the walk leaves the tab for the apply bar and then comes back up through it.
        if (way === "down") assert.ok(stops > 20, `only ${stops} stops in the tab`);
      }
      await press(panelButton("Discard"));
      assert.deepEqual(found, []);
    });

    test(`an edit of every text field and 20 keywords of ${manyCount} photos leaves the editor its room and says whom it applies to`, async () => {
      await chooseFolder("many");
      await press(By.css('[data-photo-id][aria-label^="boat-00.jpg"]'));
      await driver.actions().keyDown(Key.CONTROL).sendKeys("a").keyUp(Key.CONTROL).perform();
      await waitUntil(
        driver,
        async () => (await driver.findElements(By.xpath(`//aside[@aria-label="Metadata"]//h2[${xpathText(`${manyCount} photos`)}]`))).length > 0,
        20_000,
        `the panel of ${manyCount} photos`,
      );
      await waitUntil(driver, async () => (await driver.findElements(editorTab("Description"))).length > 0, 20_000, "the editor");
      await edit(
        [
          ["Description", "Title", "Boats in the harbour"],
          ["Description", "Description", "The fleet at its moorings on a winter morning."],
          ["Description", "Creator", "Ann Example"],
          ["Description", "Copyright", "© 2024 Ann Example"],
          ["Location", "Location name", "The north pier"],
          ["Location", "City", "Whitby"],
          ["Location", "Region", "North Yorkshire"],
          ["Location", "Country", "United Kingdom"],
        ],
        twentyKeywords,
      );
      const sizes = [...threeSizes, [1600, 1000]];
      const found = [];
      for (const open of [true, false]) {
        await setProblems(open);
        found.push(...(await measureAt(sizes, manyCount, `every text field and 20 keywords, the scan problems ${open ? "open" : "closed"}`)));
      }
      await press(panelButton("Discard"));
      assert.deepEqual(found, []);
    });
  });
}
