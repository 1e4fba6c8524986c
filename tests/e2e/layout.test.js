// The window at its smallest size (900 x 600) and at the size it opens with (1280 x 800): every
// control of the top bar, the metadata panel, the side panel, the popovers and the dialogs is whole,
// inside the window and the topmost element where it is drawn, words and numbers are not broken in
// the middle, and the editors stay reachable when a selection holds hundreds of photos that could
// not be read or the scan problems are open.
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

const sizes = [
  [900, 600],
  [1280, 800],
];
const unreadableCount = 300;
const depth = 60;
const level = (n) => `level-${String(n).padStart(2, "0")}`;
// Longer than the metadata column is wide: the panel's header wraps it rather than cutting it.
const cameraName = "Canon EOS 7D with a long file name at the lake in the morning.jpg";
// A write to these gives failures (files that only pretend to be photos) and warnings (photos
// holding IPTC, whose title field ExifTool cuts at 64 bytes).
// The one readable photo among the unreadable ones: a name with no blank to break it at, listed first.
const hillName = "a_hill_at_dawn_seen_from_the_north_ridge_with_the_long_lens_and_the_tripod.jpg";
const reportFailures = 11;
const reportWarnings = 24;
const longTitle = "A title longer than the sixty-four bytes that the old IPTC title field holds";
// Photos whose names the panel's header wraps over one line and up to eight; the longest, 255 bytes
// without a blank, cannot be written (its backup's name would be too long) and is only looked at.
// A library folder whose name is 255 bytes without a blank, three folders of the same name down: its
// info shows a heading of the name and a root path that make the popover taller than the window.
const unbrokenFolder = "library_of_the_harbour_wall_at_dawn_".repeat(8).slice(0, 255);
const harbourNames = [
  { name: "pier.jpg", write: true },
  { name: "harbour_boats_at_sunrise1.jpg", write: true },
  { name: "The old harbour wall seen from the ferry on a grey morning with gulls over the mooring.jpg", write: true },
  {
    name: "The old harbour wall seen from the ferry on a grey morning with gulls over the moorings and a lighthouse beyond all.jpg",
    write: true,
    everyHeight: true,
  },
  { name: `${"harbour_wall_at_dawn_".repeat(12).slice(0, 251)}.jpg`, write: false },
];

describe("the window's layout at 900 x 600 and at 1280 x 800", () => {
  const scratch = tempDir();
  const photos = path.join(scratch.path, "photos");
  const family = path.join(scratch.path, "family");
  const unbroken = path.join(scratch.path, ...Array(4).fill(unbrokenFolder));
  let tamrel;
  let driver;

  // Keeps screenshots in both themes when TAMREL_E2E_SHOTS names a folder (for looking at the window).
  const shot = async (name) => {
    if (!shots) return;
    const theme = await driver.executeScript("return document.documentElement.getAttribute('data-theme')");
    for (const look of ["light", "dark"]) {
      await driver.executeScript(`document.documentElement.setAttribute("data-theme", "${look}")`);
      // Lets the colour transitions end, so that the picture shows the theme and not a blend.
      await inPage(driver, "() => Promise.all(document.getAnimations().filter((a) => a instanceof CSSTransition).map((a) => a.finished)).then(() => null)");
      await keepScreenshot(driver, `${name}-${look}`);
    }
    await driver.executeScript(`document.documentElement.setAttribute("data-theme", "${theme}")`);
  };

  const panelSelector = 'aside[aria-label="Metadata"]';
  const panelText = async () => (await read(By.css(panelSelector), (element) => element.getAttribute("textContent"))) ?? "";
  const waitForPanel = (pattern) =>
    driver.wait(async () => pattern.test(await panelText()), 20_000, `the panel shows ${pattern}`);
  // WebKitWebDriver does not scroll inside the page's own scrolling boxes before a click.
  const reveal = async (element) => {
    await driver.executeScript(`arguments[0].scrollIntoView({ block: "nearest", inline: "nearest" })`, element);
    return element;
  };
  // Clicked in the page: whether the tree shows the folder's name is a test of its own. A click can
  // come before the panel has told the window that its edits were discarded, and is refused then;
  // it is repeated until the folder is the one shown.
  const clickFolder = (prefix) => {
    const folder = By.css(`aside button[aria-label^=${JSON.stringify(`${prefix} (`)}]`);
    const shown = async () => (await driver.findElement(folder).getAttribute("aria-current")) === "true";
    return driver.wait(
      async () => {
        try {
          if (await shown()) return true;
          await driver.executeScript("arguments[0].click()", await driver.findElement(folder));
          return await shown();
        } catch (error) {
          if (error.name === "StaleElementReferenceError" || error.name === "NoSuchElementError") return false;
          throw error;
        }
      },
      15_000,
      `the folder ${prefix} is shown`,
    );
  };
  // Finds the element afresh and acts on it, never on an element kept from before: a view drawn
  // anew in between only means another try.
  const gone = (error) => error.name === "StaleElementReferenceError" || error.name === "NoSuchElementError";
  const act = (locator, action) =>
    driver.wait(
      async () => {
        try {
          await action(await reveal(await driver.findElement(locator)));
          return true;
        } catch (error) {
          if (gone(error)) return false;
          throw error;
        }
      },
      15_000,
      `acting on ${locator}`,
    );
  const click = (locator) => act(locator, (element) => element.click());
  const type = (locator, ...keys) => act(locator, (element) => element.sendKeys(...keys));
  // Reads from the element found afresh; nothing (null) while it is not there.
  const read = async (locator, reading) => {
    try {
      return await reading(await driver.findElement(locator));
    } catch (error) {
      if (gone(error)) return null;
      throw error;
    }
  };
  // How many elements the locator finds now; the page drawing anew under the driver counts as not
  // knowing yet (-1).
  const count = async (locator) => {
    try {
      return (await driver.findElements(locator)).length;
    } catch (error) {
      if (gone(error)) return -1;
      throw error;
    }
  };
  const appears = (locator, timeout = 15_000) => driver.wait(async () => (await count(locator)) > 0, timeout, `${locator} appears`);
  const disappears = (locator) => driver.wait(async () => (await count(locator)) === 0, 10_000, `${locator} disappears`);
  const tab = (label) =>
    By.xpath(`//aside[@aria-label="Metadata"]//*[@role="tab" and starts-with(normalize-space(.), ${JSON.stringify(label)})]`);
  const panelButton = (text) => By.xpath(`//aside[@aria-label="Metadata"]//button[${xpathText(text)}]`);
  const panelInput = (label) => By.css(`${panelSelector} input[aria-label=${JSON.stringify(label)}]`);
  const viewTab = (label) => By.xpath(`//header//*[@role="tab" and ${xpathText(label)}]`);
  const selectOne = (name) => click(By.css(`[data-photo-id][aria-label^=${JSON.stringify(name)}]`));
  // The status bar's button that opens and closes the scan problems, and the problems.
  const problemsButton = By.xpath('//footer//button[contains(., "could not be read")]');
  const section = By.css('section[aria-label="Scan problems"]');
  // The rail's library info open, its answer shown.
  const openLibraryInfo = async () => {
    await click(By.css('nav[aria-label="Sidebar"] button[aria-label="Library info"]'));
    await driver.wait(
      async () => /Last scan/.test((await driver.findElement(By.css("body")).getAttribute("textContent")) ?? ""),
      15_000,
      "the library info",
    );
  };
  // The camera photo alone selected, its panel read.
  const showCameraPhoto = async () => {
    await clickFolder("photos");
    await selectOne(cameraName);
    await waitForPanel(/JPEG/);
  };

  before(async () => {
    mkdirSync(path.join(photos, "unreadable"), { recursive: true });
    mkdirSync(family, { recursive: true });
    mkdirSync(unbroken, { recursive: true });
    copyFileSync(path.join(fixtures, "landscape_1.jpg"), path.join(unbroken, "quay.jpg"));
    copyFileSync(path.join(fixtures, "landscape_6.jpg"), path.join(family, "garden.jpg"));
    copyFileSync(path.join(fixtures, "Canon_40D.jpg"), path.join(photos, cameraName));
    copyFileSync(path.join(fixtures, "landscape_1.jpg"), path.join(photos, "beach.jpg"));
    mkdirSync(path.join(photos, "harbour"), { recursive: true });
    for (const { name } of harbourNames) copyFileSync(path.join(fixtures, "landscape_1.jpg"), path.join(photos, "harbour", name));
    // Files that only pretend to be photos: each one is listed as a photo that could not be read.
    for (let i = 0; i < unreadableCount; i++) {
      writeFileSync(path.join(photos, "unreadable", `broken-${String(i).padStart(3, "0")}.jpg`), "not a photo");
    }
    copyFileSync(path.join(fixtures, "landscape_6.jpg"), path.join(photos, "unreadable", hillName));
    mkdirSync(path.join(photos, "report"), { recursive: true });
    for (let i = 0; i < reportFailures; i++) writeFileSync(path.join(photos, "report", `fake-${String(i).padStart(2, "0")}.jpg`), "not a photo");
    for (let i = 0; i < reportWarnings; i++) copyFileSync(path.join(fixtures, "landscape_1.jpg"), path.join(photos, "report", `iptc-${String(i).padStart(2, "0")}.jpg`));
    let deep = photos;
    for (let n = 1; n <= depth; n++) deep = path.join(deep, level(n));
    mkdirSync(deep, { recursive: true });
    copyFileSync(path.join(fixtures, "landscape_1.jpg"), path.join(deep, "deep.jpg"));

    // The start screen lists the other library.
    tamrel = await openTamrelKnowing(scratch, family);
    driver = tamrel.driver;
  });
  afterEach(async (t) => {
    if (shots && t.passed === false) await shot(`failed-${t.name}`);
  });
  after(async () => {
    await tamrel?.quit();
    scratch.remove();
  });

  test("the start screen's recent tile shows its folder, path and scan time whole", async () => {
    const tile = By.css(`button[aria-label=${JSON.stringify(`Open ${family}`)}]`);
    await appears(tile, 15_000);
    const found = [];
    for (const size of sizes) {
      await resize(driver, size);
      await shot(`start-${size[0]}`);
      const problems = await inLayout(
        driver,
        `(label) => {
           const tile = document.querySelector('button[aria-label="' + CSS.escape(label) + '"]');
           const lines = [...tile.querySelectorAll("span")];
           const text = lines.map((line) => line.textContent).join(" / ");
           if (!/scanned [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}/.test(text)) return ["no scan time in " + text];
           return [...lines.filter((line) => !line.textContent.startsWith("/")).flatMap(clipped), ...brokenWords(tile)];
         }`,
        `Open ${family}`,
      );
      // The root path is long and may be cut; the folder's name and the scan time may not.
      found.push(...at(size, problems.filter((problem) => !problem.includes(family))));
      // The tile's remove button tells what it does in a tooltip, which stays inside the window.
      await act(By.css(`button[aria-label=${JSON.stringify(`Remove ${family} from Tamrel`)}]`), (button) =>
        driver.actions().move({ origin: button }).perform(),
      );
      await appears(By.css('[data-slot="tooltip-content"]'), 10_000);
      const tip = await inLayout(driver, `() => all(document, '[data-slot="tooltip-content"]').flatMap((tip) => [...inWindow(tip), ...keepsMargin(tip), ...clipped(tip), ...brokenWords(tip)])`);
      found.push(...at(size, tip.map((problem) => `the remove button's tooltip: ${problem}`)));
      // Away from the button (a tooltip leaves on the pointer's next move outside it) and Escape.
      await driver.actions().move({ x: 1, y: 1 }).move({ x: 2, y: 2 }).sendKeys(Key.ESCAPE).perform();
      await disappears(By.css('[data-slot="tooltip-content"]'));
    }
    // The library is opened before the verdict: the tests after this one look at it.
    await openFromStart(driver, photos);
    await appears(By.css('[data-screen="library"]'), 15_000);
    await appears(By.css('[data-scan="done"]'), 120_000);
    assert.deepEqual(found, []);
  });

  test("the folder tree keeps the names of 60 nested folders readable and the chosen one in view", async () => {
    const deepest = By.css(`aside button[aria-label=${JSON.stringify(`${level(depth)} (1 photo)`)}]`);
    await appears(deepest, 15_000);
    const found = [];
    for (const size of sizes) {
      await resize(driver, size);
      await shot(`tree-${size[0]}`);
      const problems = await inLayout(
        driver,
        `() => {
           const tree = document.querySelector('nav[aria-label="Sidebar"] + aside');
           const rows = all(tree, 'button[aria-label$=" photo)"], button[aria-label$=" photos)"]');
           if (rows.length < ${depth + 2}) return ["only " + rows.length + " folders are shown"];
           // Read where the tree stands across: a deep row is readable without scrolling there.
           const across = tree.scrollWidth > tree.clientWidth + 1 ? ["the tree scrolls across: " + tree.scrollWidth + " px in " + tree.clientWidth] : [];
           return [...across, ...rows.flatMap((row) => {
             const [label, count] = row.querySelectorAll("span");
             tree.scrollTop = row.offsetTop - tree.clientHeight / 2;
             const narrow = label.getBoundingClientRect().width < 8 * parseFloat(getComputedStyle(label).fontSize) * 0.5
               ? [name(row) + " has its name squeezed to " + label.getBoundingClientRect().width + " px"] : [];
             return [...narrow, ...clipped(label), ...clipped(count), ...hit(label)];
           })];
         }`,
      );
      found.push(...at(size, problems));

      // Chosen while the tree shows its top (a click in the page, not a scroll by the driver), and
      // again when the tree is shown anew: the tree scrolls to the chosen folder.
      await inPage(driver, `() => { document.querySelector('nav[aria-label="Sidebar"] + aside').scrollTop = 0; }`);
      await clickFolder("photos");
      await clickFolder(level(depth));
      const inView = `(label) => {
           const tree = document.querySelector('nav[aria-label="Sidebar"] + aside');
           const row = tree.querySelector('button[aria-current="true"]');
           if (row === null) return ["no folder is marked current"];
           if (row.getAttribute("aria-label") !== label) return [name(row) + " is current, not " + label];
           const name_ = row.querySelector("span").getBoundingClientRect();
           const box = tree.getBoundingClientRect();
           return name_.top >= box.top - 0.5 && name_.bottom <= box.bottom + 0.5 && name_.left >= box.left && name_.right <= box.right
             ? [...clipped(row.querySelector("span"))]
             : ["the chosen folder's name is out of the tree's view: " + [name_.left, name_.top, name_.right, name_.bottom].map(Math.round).join(", ")];
         }`;
      const chosen = await inLayout(driver, inView, `${level(depth)} (1 photo)`);
      found.push(...at(size, chosen.map((problem) => `after choosing: ${problem}`)));
      await click(By.css('nav[aria-label="Sidebar"] button[aria-label="Folders"]'));
      await disappears(By.css('nav[aria-label="Sidebar"] + aside'));
      await click(By.css('nav[aria-label="Sidebar"] button[aria-label="Folders"]'));
      await appears(deepest);
      const shown = await inLayout(driver, inView, `${level(depth)} (1 photo)`);
      found.push(...at(size, shown.map((problem) => `shown anew: ${problem}`)));
    }
    assert.deepEqual(found, []);
  });

  test("the top bar keeps every control whole, the last folder of the location and the guard notice", async () => {
    await clickFolder(level(depth));
    await selectOne("deep.jpg");
    await click(tab("Description"));
    await type(panelInput("Title"), "A title");
    // The panel tells the window about its edit after drawing it; two frames later it has.
    await appears(By.xpath(`//aside[@aria-label="Metadata"]//*[${xpathText("Writes title.")}]`), 10_000);
    await inLayout(driver, "() => null");
    // Going elsewhere with an edit pending is refused with the notice in the top bar.
    await act(By.css('aside button[aria-label^="photos ("]'), (folder) => driver.executeScript("arguments[0].click()", folder));
    await appears(By.css("header [data-notice]"), 10_000);
    const found = [];
    // A size in between as well: there the controls fit beside the location only in part.
    for (const size of [...sizes, [1100, 700]]) {
      await resize(driver, size);
      await shot(`top-bar-${size[0]}`);
      const problems = await inLayout(
        driver,
        `(last) => {
           const bar = document.querySelector('[data-screen="library"] header');
           const controls = all(bar, 'button, [role="tab"], [data-notice]');
           const names = controls.map((control) => control.textContent.trim());
           const missing = ["Rescan", "Grid", "Loupe", "Open folder", "Apply or discard your changes first."]
             .filter((text) => !names.includes(text)).map((text) => text + " is not in the top bar");
           const location = bar.querySelector('nav[aria-label="Location"]');
           const parts = all(location, "*").filter((part) => part.childElementCount === 0 && part.textContent.trim() === last);
           return [
             ...missing,
             ...slivers(location),
             ...(parts.length === 0 ? ["the location does not show " + last] : []),
             ...parts.flatMap(clipped),
             ...controls.flatMap((control) => [...clipped(control), ...hit(control)]),
             ...brokenWords(bar),
           ];
         }`,
        level(depth),
      );
      found.push(...at(size, problems));
    }
    await click(panelButton("Discard"));
    await disappears(By.css("header [data-notice]"));
    // Every width from the narrowest up, with the side panel shown and hidden, in a deep folder and in
    // one next to the library's own: the library's name is never a sliver.
    for (const folder of [level(depth), "unreadable"]) {
      await clickFolder(folder);
      for (const panel of ["shown", "hidden"]) {
        if (panel === "hidden") await click(By.css('nav[aria-label="Sidebar"] button[aria-label="Folders"]'));
        for (let width = 900; width <= 1400; width += 20) {
          await resize(driver, [width, 600]);
          const problems = await inLayout(driver, `() => slivers(document.querySelector('header nav[aria-label="Location"]'))`);
          found.push(...at([width, 600], problems.map((problem) => `in ${folder} with the side panel ${panel}: ${problem}`)));
        }
        if (panel === "hidden") await click(By.css('nav[aria-label="Sidebar"] button[aria-label="Folders"]'));
      }
    }
    assert.deepEqual(found, []);
  });

  test("the panel keeps its controls clear of its scroll bar, its file name whole and its numbers unbroken", async () => {
    await showCameraPhoto();
    // An edit on each editing tab, so that every tab shows its "has changes" dot.
    await click(tab("Date"));
    await type(panelInput("Time"), Key.END, "1");
    await click(tab("Location"));
    await type(panelInput("Altitude in meters"), "12");
    await click(tab("Description"));
    await type(panelInput("Title"), "Lake");
    // A keyword longer than the column is wide.
    await type(panelInput("New keyword"), "lake-shore-at-dawn-with-the-long-lens-and-tripod", Key.ENTER);
    const found = [];
    for (const size of sizes) {
      await resize(driver, size);
      for (const label of ["Date", "Location", "Description", "Technical"]) {
        await click(tab(label));
        await driver.wait(async () => (await read(tab(label), (element) => element.getAttribute("aria-selected"))) === "true", 5_000, `${label} is shown`);
        await shot(`panel-${size[0]}-${label}`);
        const problems = await inLayout(
          driver,
          `(fileName) => {
             const panel = document.querySelector('aside[aria-label="Metadata"]');
             const controls = all(panel, 'button, input, select, textarea, [role="tab"]');
             const header = [...panel.querySelectorAll("span")].filter((span) => span.textContent === fileName);
             const tabs = all(panel, '[role="tab"]');
             const dots = tabs.flatMap((tab) => {
               const dot = tab.querySelector('[aria-hidden="true"]');
               if (dot === null) return [name(tab) + " shows no dot"];
               const d = dot.getBoundingClientRect();
               const t = tab.getBoundingClientRect();
               const range = document.createRange();
               range.selectNodeContents(tab.firstChild);
               const text = range.getBoundingClientRect();
               return [
                 ...(d.width < 4 || d.height < 4 ? [name(tab) + " has its dot squeezed to " + d.width + " x " + d.height] : []),
                 ...(d.left < t.left || d.right > t.right ? [name(tab) + " has its dot outside the tab"] : []),
                 ...(d.left < text.right + 2 ? [name(tab) + " has its dot on its label"] : []),
               ];
             });
             // Nothing in the column is reached by scrolling across.
             const across = [panel, ...panel.querySelectorAll("*")]
               .filter((box) => ["auto", "scroll"].includes(getComputedStyle(box).overflowX) && box.scrollWidth > box.clientWidth + 1)
               .map((box) => name(box).slice(0, 60) + " scrolls across: " + box.scrollWidth + " px in " + box.clientWidth);
             return [
               ...across,
               ...ringsCut(panel, controls),
               ...(header.length === 0 ? ["the panel does not show " + fileName] : header.flatMap(clipped)),
               ...dots.filter((problem) => !problem.includes("Technical")),
               ...controls.flatMap(clipped),
               ...brokenWords(panel),
             ];
           }`,
          cameraName,
        );
        found.push(...at(size, problems.map((problem) => `on the ${label} tab: ${problem}`)));
      }
    }
    await click(panelButton("Discard"));
    assert.deepEqual(found, []);
  });

  test("the date picker opens inside the window on a month of six weeks, and the zone select is reachable", async () => {
    await showCameraPhoto();
    await click(tab("Date"));
    const dateButton = By.css(`${panelSelector} button[aria-label="Date"]`);
    const popover = By.css('[data-slot="popover-content"]');
    // May 1999 spans six week rows whichever day a week starts on: picked through the calendar's
    // own month and year lists, so that the picker opens on it from then on.
    await click(dateButton);
    await appears(popover);
    const picked = await inPage(
      driver,
      `() => {
         const choose = (select, value) => {
           Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value").set.call(select, value);
           select.dispatchEvent(new Event("change", { bubbles: true }));
         };
         const [months, years] = document.querySelectorAll('[data-slot="popover-content"] select');
         choose(years, "1999");
         return new Promise((settled) => requestAnimationFrame(() => {
           choose(document.querySelectorAll('[data-slot="popover-content"] select')[0], "4");
           requestAnimationFrame(() => settled(null));
         }));
       }`,
    );
    assert.ok(!("error" in picked), String(picked.error));
    await click(By.xpath(`//*[@data-slot="popover-content"]//td//button[${xpathText("15")}]`));
    await disappears(popover);
    await driver.wait(async () => (await read(dateButton, (element) => element.getAttribute("textContent"))) === "1999-05-15", 5_000, "the date is picked");
    const found = [];
    // Heights in between as well: the room below and above the field changes with each.
    for (const size of [...threeSizes, [1100, 700], [1100, 750]]) {
      await resize(driver, size);
      await click(dateButton);
      await appears(popover);
      await shot(`date-picker-${size[0]}`);
      const problems = await inLayout(
        driver,
        `() => {
           const popover = document.querySelector('[data-slot="popover-content"]');
           const weeks = popover.querySelectorAll("tbody tr").length;
           return [...(weeks === 6 ? [] : ["the calendar shows " + weeks + " weeks, not 6"]), ...keepsMargin(popover), ...fits(popover, "button, select")];
         }`,
      );
      found.push(...at(size, problems.map((problem) => `the date picker: ${problem}`)));
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await disappears(popover);
      const zone = await inLayout(
        driver,
        `() => {
           const select = document.querySelector('aside[aria-label="Metadata"] select[aria-label="Zone offset"]');
           return [...reachable(select), ...clipped(select)];
         }`,
      );
      found.push(...at(size, zone.map((problem) => `the zone select: ${problem}`)));
    }
    await click(panelButton("Discard"));
    assert.deepEqual(found, []);
  });

  test("with the scan problems open, the rail, the problems and the apply bar keep every control reachable", async () => {
    await showCameraPhoto();
    await click(tab("Description"));
    await type(panelInput("Title"), "Lake");
    await click(problemsButton);
    await appears(section);
    const found = [];
    // A size in between as well, where the apply bar was once cut in half.
    for (const size of [...sizes, [1100, 650]]) {
      await resize(driver, size);
      await shot(`scan-problems-${size[0]}`);
      const problems = await inLayout(
        driver,
        `() => {
           const rail = document.querySelector('nav[aria-label="Sidebar"]');
           const section = document.querySelector('section[aria-label="Scan problems"]');
           const panel = document.querySelector('aside[aria-label="Metadata"]');
           const box = panel.getBoundingClientRect();
           const bar = panel.querySelector('section[aria-label="Apply changes"]');
           const b = bar.getBoundingClientRect();
           // The editors scroll inside the panel; the apply bar stays in the column's view.
           const barInView = b.top >= box.top - 0.5 && b.bottom <= box.bottom + 0.5 ? [] : ["the apply bar is out of the column's view: " + b.top + ".." + b.bottom + " in " + box.top + ".." + box.bottom];
           const heading = section.querySelector("h2");
           return [
             ...barInView,
             ...inWindow(bar),
             ...all(bar, "button").flatMap((el) => [...inWindow(el), ...clipped(el), ...hit(el)]),
             ...all(rail, "button").flatMap((el) => [...reachable(el), ...clipped(el)]),
             ...inWindow(section),
             ...reachable(heading),
             ...all(section, "button").flatMap((el) => [...reachable(el), ...clipped(el)]),
             ...brokenWords(section),
           ];
         }`,
      );
      found.push(...at(size, problems));
    }
    await click(By.xpath(`//section[@aria-label="Scan problems"]//button[${xpathText("Close")}]`));
    await disappears(section);
    await click(panelButton("Discard"));
    assert.deepEqual(found, []);
  });

  // It writes the photos of the harbour folder, which no other test looks at.
  test("the panel's parts never overlap and the apply bar stays in view, with long names, after a write and with the scan problems open", async () => {
    const found = [];
    const look = async (what, lookSizes = threeSizes) => {
      for (const size of lookSizes) {
        await resize(driver, size);
        if (lookSizes === threeSizes) await shot(`harbour-${name.length}-${size[0]}-${what.replaceAll(" ", "-")}`);
        const problems = await inLayout(
          driver,
          `(fileName) => {
             const panel = document.querySelector('aside[aria-label="Metadata"]');
             const header = [...panel.querySelectorAll("span")].filter((span) => span.textContent === fileName);
             return [
               ...(header.length === 0 ? ["the panel does not show the name"] : header.flatMap(clipped)),
               ...panelOverlaps(panel),
             ];
           }`,
          name,
        );
        found.push(...at(size, problems.map((problem) => `${name.length}-character name, ${what}: ${problem}`)));
      }
    };
    const setProblems = async (open) => {
      if ((await count(section)) > 0 === open) return;
      await click(problemsButton);
      await (open ? appears(section) : disappears(section));
    };
    let name;
    for (const photo of harbourNames) {
      name = photo.name;
      await setProblems(false);
      await clickFolder("harbour");
      await selectOne(name);
      await waitForPanel(/JPEG/);
      await setProblems(true);
      await look("the scan problems open");
      if (!photo.write) continue;
      await setProblems(false);
      await click(tab("Description"));
      await type(panelInput("Title"), "Harbour");
      await click(panelButton("Apply"));
      await appears(By.xpath(`//aside[@aria-label="Metadata"]//*[@role="status" and contains(., "Written to the photo.")]`), 60_000);
      await waitForPanel(/JPEG/);
      await look("after a write");
      await setProblems(true);
      await look("after a write with the scan problems open");
      // The longest name that can be written, at every 20 px of height up to the opening size.
      if (photo.everyHeight) await look("after a write with the scan problems open", Array.from({ length: 11 }, (_, i) => [900, 600 + 20 * i]));
    }
    await setProblems(false);
    assert.deepEqual(found, []);
  });

  test("the loupe keeps its buttons and filmstrip inside the window", async () => {
    await clickFolder("photos");
    await selectOne(cameraName);
    const found = [];
    for (const size of sizes) {
      await resize(driver, size);
      await click(viewTab("Loupe"));
      await appears(By.css('[aria-label="Filmstrip"]'), 10_000);
      await shot(`loupe-${size[0]}`);
      const problems = await inLayout(
        driver,
        `() => {
           const strip = document.querySelector('[aria-label="Filmstrip"]');
           const buttons = all(document, 'button[aria-label="Previous photo"], button[aria-label="Next photo"]');
           return [...clipped(strip), ...buttons.flatMap((button) => [...clipped(button), ...(button.disabled ? [] : hit(button))])];
         }`,
      );
      found.push(...at(size, problems));
      await click(viewTab("Grid"));
      await appears(By.css('[aria-label="Photos"]'), 10_000);
    }
    assert.deepEqual(found, []);
  });

  test("the editors stay reachable and the apply bar in view with 300 unreadable photos selected, also with the scan problems open", async () => {
    await clickFolder("unreadable");
    await selectOne("broken-000.jpg");
    await driver.actions().keyDown(Key.CONTROL).sendKeys("a").keyUp(Key.CONTROL).perform();
    await waitForPanel(new RegExp(`${unreadableCount} photos could not be read`));
    await appears(By.css(`${panelSelector} [aria-label="Editor"]`), 15_000);
    const found = [];
    for (const problemsOpen of [false, true]) {
      if (problemsOpen) {
        await click(problemsButton);
        await appears(section);
      }
      for (const size of threeSizes) {
        const where = (problems) => at(size, problems.map((problem) => (problemsOpen ? "with the scan problems open: " : "") + problem));
        await resize(driver, size);
        // The apply bar in view and nothing drawn over anything before the editors are touched.
        const first = await inLayout(driver, `() => panelOverlaps(document.querySelector('aside[aria-label="Metadata"]'))`);
        found.push(...where(first));
        try {
          await click(tab("Location"));
        } catch (error) {
          found.push(...where([`the Location tab cannot be clicked: ${error.name}`]));
          continue;
        }
        // An edit, so that Discard and Apply take clicks.
        await type(panelInput("Altitude in meters"), "12");
        await driver.wait(async () => (await read(panelButton("Apply"), (element) => element.isEnabled())) === true, 5_000, "Apply enabled");
        await shot(`unreadable-${size[0]}${problemsOpen ? "-problems" : ""}`);
        const problems = await inLayout(
          driver,
          `(problemsOpen) => {
             const panel = document.querySelector('aside[aria-label="Metadata"]');
             const box = panel.getBoundingClientRect();
             const list = panel.querySelector('[aria-label="Photos that could not be read"]').getBoundingClientRect();
             const tabs = panel.querySelector('[aria-label="Editor"]');
             const input = panel.querySelector('input[aria-label="Altitude in meters"]');
             const apply = [...panel.querySelectorAll("button")].find((button) => button.textContent === "Apply");
             const discard = [...panel.querySelectorAll("button")].find((button) => button.textContent === "Discard");
             const inView = (el) => {
               const r = el.getBoundingClientRect();
               return r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5 ? [] : [name(el) + " is out of the column's view: " + r.top + ".." + r.bottom];
             };
             const order = [tabs, input, apply].map((el) => el.getBoundingClientRect());
             return [
               ...(!problemsOpen && list.height > box.height / 2 ? ["the list of unreadable photos takes " + list.height + " of " + box.height + " px"] : []),
               ...(order[0].bottom > order[1].top || order[1].bottom > order[2].top ? ["the tabs, the altitude and Apply overlap"] : []),
               ...[...tabs.querySelectorAll('[role="tab"]'), input, apply, discard].flatMap((el) => [...inView(el), ...clipped(el), ...hit(el)]),
               ...panelOverlaps(panel),
             ];
           }`,
          problemsOpen,
        );
        found.push(...where(problems));
        await click(panelButton("Discard"));
      }
    }
    await click(problemsButton);
    await disappears(section);
    assert.deepEqual(found, []);
  });

  test("the dialogs, the library info and the recent list fit the window", async () => {
    await showCameraPhoto();
    const found = [];
    for (const size of threeSizes) {
      await resize(driver, size);

      await click(tab("Technical"));
      await click(panelButton("Show raw metadata"));
      await appears(By.css('[role="dialog"] input[aria-label="Filter fields"]'), 15_000);
      await shot(`raw-${size[0]}`);
      const raw = await inLayout(
        driver,
        `() => {
           const dialog = document.querySelector('[role="dialog"]');
           return [...clipped(dialog), ...fits(dialog, "button, input")];
         }`,
      );
      found.push(...at(size, raw.map((problem) => `the raw metadata: ${problem}`)));
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await disappears(By.css('[role="dialog"]'));

      await openLibraryInfo();
      await shot(`info-${size[0]}`);
      const info = await inLayout(
        driver,
        `() => {
           const popover = document.querySelector('[data-slot="popover-content"]');
           return [...clipped(popover), ...keepsMargin(popover), ...fits(popover, "button")];
         }`,
      );
      found.push(...at(size, info.map((problem) => `the library info: ${problem}`)));
      await click(By.css('button[aria-label="Close library info"]'));

      await click(By.css('nav[aria-label="Sidebar"] button[aria-label="Recent"]'));
      const entry = By.css(`button[aria-label=${JSON.stringify(`Open ${family}`)}]`);
      await appears(entry, 15_000);
      const recent = await inLayout(
        driver,
        `(label) => {
           const entry = document.querySelector('button[aria-label="' + CSS.escape(label) + '"]');
           const lines = [...entry.querySelectorAll("span")].filter((line) => !line.textContent.startsWith("/"));
           return [...lines.flatMap(clipped), ...brokenWords(entry).filter((problem) => !problem.includes("/"))];
         }`,
        `Open ${family}`,
      );
      found.push(...at(size, recent.map((problem) => `the recent list: ${problem}`)));
      await click(By.css(`button[aria-label=${JSON.stringify(`Remove ${family} from Tamrel`)}]`));
      await appears(By.css('[role="alertdialog"]'), 10_000);
      await shot(`remove-${size[0]}`);
      const remove = await inLayout(
        driver,
        `() => {
           const dialog = document.querySelector('[role="alertdialog"]');
           return [...clipped(dialog), ...fits(dialog, "button")];
         }`,
      );
      found.push(...at(size, remove.map((problem) => `the remove dialog: ${problem}`)));
      await click(By.xpath(`//*[@role="alertdialog"]//button[${xpathText("Cancel")}]`));
      await disappears(By.css('[role="alertdialog"]'));
      await click(By.css('nav[aria-label="Sidebar"] button[aria-label="Smart collections"]'));
      await appears(By.css('aside button[aria-label^="Missing description ("]'));
      await shot(`collections-${size[0]}`);
      const collections = await inLayout(
        driver,
        `() => all(document, 'aside button[aria-label^="Missing "]').flatMap((button) => [...button.querySelectorAll("span")].flatMap(clipped))`,
      );
      found.push(...at(size, collections.map((problem) => `the smart collections: ${problem}`)));
      await click(By.css('nav[aria-label="Sidebar"] button[aria-label="Folders"]'));
    }
    assert.deepEqual(found, []);
  });

  // It changes the photos of the report folder, which no other test looks at.
  test("the report of a write with failures and warnings gives the failures at least the warnings' room", async () => {
    await clickFolder("report");
    await selectOne("fake-00.jpg");
    await driver.actions().keyDown(Key.CONTROL).sendKeys("a").keyUp(Key.CONTROL).perform();
    await waitForPanel(new RegExp(`${reportFailures} photos could not be read`));
    await click(tab("Description"));
    await type(panelInput("Title"), longTitle);
    await click(panelButton("Apply"));
    const report = By.css(`${panelSelector} [aria-label="Write report"]`);
    await appears(report, 120_000);
    const found = [];
    for (const size of sizes) {
      await resize(driver, size);
      await shot(`report-warnings-${size[0]}`);
      const problems = await inLayout(
        driver,
        `(failures, warnings) => {
           const panel = document.querySelector('aside[aria-label="Metadata"]');
           const failed = panel.querySelector('[aria-label="Failed photos"]');
           const warned = panel.querySelector('[aria-label="Warnings"]');
           if (failed === null || warned === null) return ["the report has no list of failures or of warnings"];
           if (failed.children.length !== failures || warned.children.length < warnings) {
             return ["the report lists " + failed.children.length + " failures and " + warned.children.length + " warnings"];
           }
           const room = (list) => list.getBoundingClientRect().height;
           // A list that shows all it holds needs no more room.
           const wanted = Math.min(failed.scrollHeight, room(warned));
           return [
             ...(room(failed) + 0.5 >= wanted ? [] : ["the failed photos get " + room(failed) + " px, the warnings " + room(warned) + " px"]),
             ...all(panel, "button").flatMap((el) => [...inWindow(el), ...clipped(el), ...hit(el)]),
             ...brokenWords(panel),
           ];
         }`,
        reportFailures,
        reportWarnings,
      );
      found.push(...at(size, problems));
    }
    await click(panelButton("Close"));
    assert.deepEqual(found, []);
  });

  // Last: it changes a photo, which the tests above do not expect.
  test("the report of a write that failed for 300 photos keeps its buttons in view, and the restore dialog fits", async () => {
    await clickFolder("unreadable");
    await selectOne("broken-000.jpg");
    await driver.actions().keyDown(Key.CONTROL).sendKeys("a").keyUp(Key.CONTROL).perform();
    await waitForPanel(new RegExp(`${unreadableCount} photos could not be read`));
    await click(tab("Description"));
    await type(panelInput("Title"), "Hill");
    await click(panelButton("Apply"));
    const report = By.css(`${panelSelector} [aria-label="Write report"]`);
    await appears(report, 120_000);
    const found = [];
    for (const size of sizes) {
      await resize(driver, size);
      await shot(`report-${size[0]}`);
      const problems = await inLayout(
        driver,
        `() => {
           const panel = document.querySelector('aside[aria-label="Metadata"]');
           const box = panel.getBoundingClientRect();
           const buttons = all(panel, "button");
           const texts = buttons.map((button) => button.textContent);
           return [
             ...(texts.includes("Select failed photos") && texts.includes("Close") ? [] : ["the report shows " + texts.join(", ")]),
             ...buttons.flatMap((button) => {
               const r = button.getBoundingClientRect();
               const out = r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5 ? [] : [name(button) + " is out of the column's view: " + r.top + ".." + r.bottom];
               return [...out, ...clipped(button), ...hit(button)];
             }),
             ...brokenWords(panel),
           ];
         }`,
      );
      found.push(...at(size, problems));
    }

    // The one readable photo was written and has its backup now.
    await click(panelButton("Close"));
    await selectOne("broken-000.jpg");
    await driver.actions().keyDown(Key.CONTROL).sendKeys("a").keyUp(Key.CONTROL).perform();
    await waitForPanel(/1 of 301 photos have a backup/);
    await appears(By.css(`${panelSelector} [aria-label="Editor"]`), 15_000);
    await click(tab("Technical"));
    for (const size of sizes) {
      await resize(driver, size);
      await click(panelButton("Restore originals"));
      await appears(By.css('[role="alertdialog"]'), 10_000);
      await shot(`restore-${size[0]}`);
      const problems = await inLayout(
        driver,
        `() => {
           const dialog = document.querySelector('[role="alertdialog"]');
           return [...clipped(dialog), ...fits(dialog, "button")];
         }`,
      );
      found.push(...at(size, problems.map((problem) => `the restore dialog: ${problem}`)));
      await click(By.xpath(`//*[@role="alertdialog"]//button[${xpathText("Cancel")}]`));
      await disappears(By.css('[role="alertdialog"]'));
    }

    // One photo: its name, which has no blank, is wrapped whole in the backup section and in the
    // confirmation's title.
    await selectOne(hillName);
    const restoreOne = panelButton("Restore original");
    await driver.wait(async () => (await read(restoreOne, (element) => element.isEnabled())) === true, 15_000, "Restore original enabled");
    for (const size of sizes) {
      await resize(driver, size);
      const backup = await inLayout(
        driver,
        `() => {
           const section = document.querySelector('aside[aria-label="Metadata"] section[aria-label="Backup"]');
           const tabPanel = section.closest('[role="tabpanel"]');
           return [
             ...(tabPanel.scrollWidth > tabPanel.clientWidth + 1 ? ["the Technical tab scrolls across: " + tabPanel.scrollWidth + " px in " + tabPanel.clientWidth] : []),
             ...all(section, "p, span").flatMap(clipped),
             ...brokenWords(section),
           ];
         }`,
      );
      found.push(...at(size, backup.map((problem) => `the backup section of one photo: ${problem}`)));
      await click(restoreOne);
      await appears(By.css('[role="alertdialog"]'), 10_000);
      await shot(`restore-one-${size[0]}`);
      const problems = await inLayout(
        driver,
        `(fileName) => {
           const dialog = document.querySelector('[role="alertdialog"]');
           const title = dialog.querySelector("h2");
           return [
             ...(title.textContent.includes(fileName) ? [] : ["the title reads " + title.textContent]),
             ...clipped(dialog),
             ...clipped(title),
             ...(dialog.scrollWidth > dialog.clientWidth + 1 ? ["the dialog scrolls across"] : []),
             ...fits(dialog, "button"),
           ];
         }`,
        hillName,
      );
      found.push(...at(size, problems.map((problem) => `the restore dialog of one photo: ${problem}`)));
      await click(By.xpath(`//*[@role="alertdialog"]//button[${xpathText("Cancel")}]`));
      await disappears(By.css('[role="alertdialog"]'));
    }
    assert.deepEqual(found, []);
  });

  // Last: it opens another library.
  test("a library folder named with 255 bytes without a blank wraps in the library info and in the location's tooltip", async () => {
    await inPage(
      driver,
      `(folder) => window.webkit.messageHandlers.tamrelAutomation.postMessage(JSON.stringify({ pickFolder: folder }))`,
      unbroken,
    );
    await click(By.xpath(`//header//button[${xpathText("Open folder")}]`));
    const location = By.css('header nav[aria-label="Location"]');
    await driver.wait(
      async () => ((await read(location, (element) => element.getAttribute("textContent"))) ?? "").includes(unbrokenFolder),
      15_000,
      "the new library's location",
    );
    await appears(By.css('[data-scan="done"]'), 60_000);
    const found = [];
    for (const size of threeSizes) {
      await resize(driver, size);
      await openLibraryInfo();
      await shot(`info-unbroken-${size[0]}`);
      const info = await inLayout(
        driver,
        `(folder) => {
           const popover = document.querySelector('[data-slot="popover-content"]');
           const heading = [...popover.querySelectorAll("h3")].find((h) => h.textContent === folder);
           return [
             ...(heading === undefined ? ["the heading does not read the folder's name"] : clipped(heading)),
             ...(popover.scrollWidth > popover.clientWidth + 1 ? ["the popover scrolls across: " + popover.scrollWidth + " px in " + popover.clientWidth] : []),
             ...clipped(popover),
             ...keepsMargin(popover),
             ...fits(popover, "button"),
           ];
         }`,
        unbrokenFolder,
      );
      found.push(...at(size, info.map((problem) => `the library info: ${problem}`)));
      await click(By.css('button[aria-label="Close library info"]'));
      await disappears(By.css('[data-slot="popover-content"]'));

      // The library's name in the top bar tells its whole path in a tooltip.
      await act(By.css('header nav[aria-label="Location"] > span:first-child'), (part) => driver.actions().move({ origin: part }).perform());
      // The rail's button, given the focus back when the popover closed, may show its own tooltip
      // until the pointer brings up this one.
      const pathTip = `[...document.querySelectorAll('[data-slot="tooltip-content"]')].filter((tip) => tip.textContent.includes(arguments[0]))`;
      await driver.wait(async () => (await driver.executeScript(`return ${pathTip}.length`, unbroken)) > 0, 10_000, "the location's tooltip");
      await shot(`location-tooltip-unbroken-${size[0]}`);
      const tip = await inLayout(
        driver,
        `(root) => all(document, '[data-slot="tooltip-content"]').filter((tip) => tip.textContent.includes(root)).flatMap((tip) => [
           ...inWindow(tip),
           ...keepsMargin(tip),
           ...clipped(tip),
         ])`,
        unbroken,
      );
      found.push(...at(size, tip.map((problem) => `the location's tooltip: ${problem}`)));
      await driver.actions().move({ x: 1, y: 1 }).move({ x: 2, y: 2 }).sendKeys(Key.ESCAPE).perform();
      await disappears(By.css('[data-slot="tooltip-content"]'));
    }
    assert.deepEqual(found, []);
  });
});
