// The window at its smallest size (900 x 600) and at the size it opens with (1280 x 800): every
// control of the top bar, the metadata panel, the side panel and the dialogs is whole and inside the
// window, words and numbers are not broken in the middle, and the editors stay reachable when a
// selection holds hundreds of photos that could not be read.
import assert from "node:assert/strict";
import { copyFileSync, mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, afterEach, before, describe, test } from "node:test";

import { By, Key } from "selenium-webdriver";

import { inPage, openFromStart, openTamrelIn, saveScreenshot, tempDir } from "./harness.js";

const fixtures = path.join(import.meta.dirname, "..", "fixtures");
const shots = process.env.TAMREL_E2E_SHOTS;
const sizes = [
  [900, 600],
  [1280, 800],
];
const unreadableCount = 300;
const depth = 40;
const level = (n) => `level-${String(n).padStart(2, "0")}`;
const cameraName = "Canon EOS 7D at the lake.jpg";

// Measurements made in the page. An overlay scroll bar takes no room in the layout, so a scrolling
// box's own width does not show it: whatever lies in the last `scrollbar` pixels of a box that
// scrolls vertically is drawn under the bar.
const measure = `
const scrollbar = 10;
const name = (el) => {
  const label = el.getAttribute("aria-label");
  const text = (el.textContent || "").trim().slice(0, 40);
  return el.tagName.toLowerCase() + (label ? "[" + label + "]" : "") + (text ? ' "' + text + '"' : "");
};
const scrollsDown = (el, style) => (style.overflowY === "auto" || style.overflowY === "scroll") && el.scrollHeight > el.clientHeight;
const scrollsAcross = (el, style) => (style.overflowX === "auto" || style.overflowX === "scroll") && el.scrollWidth > el.clientWidth;
const sized = (el) => {
  const r = el.getBoundingClientRect();
  return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== "hidden";
};
// What keeps the element from being seen whole: its own content cut, or its box reaching past the
// window or past an ancestor that clips. Vertical clipping by a box that scrolls is not counted:
// scrolling brings the element into view. Horizontal clipping by a box that scrolls across is not
// counted either.
function clipped(el) {
  const problems = [];
  const r = el.getBoundingClientRect();
  const cut = (what) => problems.push(name(el) + " " + what);
  const own = getComputedStyle(el);
  if (!["INPUT", "TEXTAREA", "SELECT"].includes(el.tagName) && !scrollsAcross(el, own) && el.scrollWidth > el.clientWidth + 1) {
    cut("is cut: its content is " + el.scrollWidth + " px wide in " + el.clientWidth + " px");
  }
  if (r.left < -0.5 || r.right > innerWidth + 0.5) cut("reaches past the window across: " + r.left + ".." + r.right);
  let inScroller = false;
  for (let box = el.parentElement; box !== null; box = box.parentElement) {
    const style = getComputedStyle(box);
    if (style.overflowX === "visible" && style.overflowY === "visible") continue;
    const b = box.getBoundingClientRect();
    const left = b.left + box.clientLeft;
    const top = b.top + box.clientTop;
    let right = left + box.clientWidth;
    if (scrollsDown(box, style)) right -= scrollbar;
    if (!scrollsAcross(box, style) && (r.left < left - 0.5 || r.right > right + 0.5)) {
      cut("reaches past " + name(box).slice(0, 60) + " across: " + r.left + ".." + r.right + " in " + left + ".." + right);
    }
    // Once inside a box that scrolls, the boxes further out clip that box, not the element: the
    // element's own place below the fold is what scrolling is for.
    if (style.overflowY === "auto" || style.overflowY === "scroll") inScroller = true;
    else if (!inScroller && (r.top < top - 0.5 || r.bottom > top + box.clientHeight + 0.5)) cut("is cut off at the top or bottom by " + name(box).slice(0, 60));
  }
  if (!inScroller && (r.top < -0.5 || r.bottom > innerHeight + 0.5)) cut("reaches past the window down: " + r.top + ".." + r.bottom);
  return problems;
}
// Whether a click at the element's centre reaches it (nothing is drawn over it).
function hit(el) {
  const r = el.getBoundingClientRect();
  const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  return top !== null && (el === top || el.contains(top)) ? [] : [name(el) + " is covered by " + (top === null ? "nothing" : name(top))];
}
// Words (runs of non-blank characters) that break across lines although they would fit on one.
function brokenWords(root) {
  const problems = [];
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node !== null; node = walker.nextNode()) {
    let block = node.parentElement;
    while (block !== root && ["inline", "contents"].includes(getComputedStyle(block).display)) block = block.parentElement;
    const style = getComputedStyle(block);
    const room = block.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    for (const match of node.data.matchAll(/\\S+/g)) {
      const range = document.createRange();
      range.setStart(node, match.index);
      range.setEnd(node, match.index + match[0].length);
      const rects = [...range.getClientRects()].filter((rect) => rect.width > 0);
      if (new Set(rects.map((rect) => Math.round(rect.top))).size < 2) continue;
      const width = rects.reduce((sum, rect) => sum + rect.width, 0);
      if (width <= room) problems.push('"' + match[0] + '" breaks across lines in ' + name(block).slice(0, 60) + " though it fits (" + Math.round(width) + " of " + Math.round(room) + " px)");
    }
  }
  return problems;
}
const all = (root, selector) => [...root.querySelectorAll(selector)].filter(sized);
`;

// Runs `body` (the source of a function) in the page with the measuring helpers in scope, after the
// layout has settled for two frames; answers its value.
async function inLayout(driver, body, ...args) {
  const outcome = await inPage(
    driver,
    `(...args) => new Promise((settled) => requestAnimationFrame(() => requestAnimationFrame(settled))).then(() => {
       ${measure}
       return (${body})(...args);
     })`,
    ...args,
  );
  assert.ok(!("error" in outcome), String(outcome.error));
  return outcome.value;
}

async function resize(driver, [width, height]) {
  await driver.manage().window().setRect({ width, height });
  await driver.wait(
    async () => JSON.stringify(await driver.executeScript("return [innerWidth, innerHeight]")) === JSON.stringify([width, height]),
    10_000,
    `window at ${width} x ${height}`,
  );
}

const at = (size, problems) => problems.map((problem) => `at ${size.join(" x ")}: ${problem}`);
const xpathText = (text) => `normalize-space(.)=${JSON.stringify(text)}`;

describe("the window's layout at 900 x 600 and at 1280 x 800", () => {
  const scratch = tempDir();
  const photos = path.join(scratch.path, "photos");
  const family = path.join(scratch.path, "family");
  let tamrel;
  let driver;

  // Keeps screenshots in both themes when TAMREL_E2E_SHOTS names a folder (for looking at the window).
  const shot = async (name) => {
    if (!shots) return;
    mkdirSync(shots, { recursive: true });
    const theme = await driver.executeScript("return document.documentElement.getAttribute('data-theme')");
    for (const look of ["light", "dark"]) {
      await driver.executeScript(`document.documentElement.setAttribute("data-theme", "${look}")`);
      // Lets the colour transitions end, so that the picture shows the theme and not a blend.
      await inPage(driver, "() => Promise.all(document.getAnimations().filter((a) => a instanceof CSSTransition).map((a) => a.finished))");
      const file = path.join(shots, `${name}-${look}.png`);
      if (!(await saveScreenshot(driver, file))) console.log(`no screenshot for ${file}: the window did not answer in time`);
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

  before(async () => {
    mkdirSync(path.join(photos, "unreadable"), { recursive: true });
    mkdirSync(family, { recursive: true });
    copyFileSync(path.join(fixtures, "landscape_6.jpg"), path.join(family, "garden.jpg"));
    copyFileSync(path.join(fixtures, "Canon_40D.jpg"), path.join(photos, cameraName));
    copyFileSync(path.join(fixtures, "landscape_1.jpg"), path.join(photos, "beach.jpg"));
    // Files that only pretend to be photos: each one is listed as a photo that could not be read.
    for (let i = 0; i < unreadableCount; i++) {
      writeFileSync(path.join(photos, "unreadable", `broken-${String(i).padStart(3, "0")}.jpg`), "not a photo");
    }
    copyFileSync(path.join(fixtures, "landscape_6.jpg"), path.join(photos, "unreadable", "hill.jpg"));
    let deep = photos;
    for (let n = 1; n <= depth; n++) deep = path.join(deep, level(n));
    mkdirSync(deep, { recursive: true });
    copyFileSync(path.join(fixtures, "landscape_1.jpg"), path.join(deep, "deep.jpg"));

    // A first run opens the other library, so that the start screen of the next run lists it.
    tamrel = await openTamrelIn(scratch);
    driver = tamrel.driver;
    await openFromStart(driver, family);
    await appears(By.css('[data-scan="done"]'), 60_000);
    await tamrel.quit();
    tamrel = await openTamrelIn(scratch);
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
    }
    // The library is opened before the verdict: the tests after this one look at it.
    await openFromStart(driver, photos);
    await appears(By.css('[data-screen="library"]'), 15_000);
    await appears(By.css('[data-scan="done"]'), 120_000);
    assert.deepEqual(found, []);
  });

  test("the folder tree keeps the names of 40 nested folders readable", async () => {
    const deepest = By.css(`aside button[aria-label=${JSON.stringify(`${level(depth)} (1 photo)`)}]`);
    await appears(deepest, 15_000);
    const found = [];
    for (const size of sizes) {
      await resize(driver, size);
      await shot(`tree-${size[0]}`);
      const problems = await inLayout(
        driver,
        `() => {
           const rows = all(document, 'aside button[aria-label$=" photo)"], aside button[aria-label$=" photos)"]');
           if (rows.length < ${depth + 2}) return ["only " + rows.length + " folders are shown"];
           return rows.flatMap((row) => {
             const [label, count] = row.querySelectorAll("span");
             label.scrollIntoView({ block: "center", inline: "nearest" });
             // The name whole, at least 4 characters wide, and in view once the panel is scrolled to it.
             const narrow = label.getBoundingClientRect().width < 4 * parseFloat(getComputedStyle(label).fontSize) * 0.5
               ? [name(row) + " has its name squeezed to " + label.getBoundingClientRect().width + " px"] : [];
             return [...narrow, ...clipped(label), ...clipped(count), ...hit(label)];
           });
         }`,
      );
      found.push(...at(size, problems));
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
    assert.deepEqual(found, []);
  });

  test("the panel keeps its controls clear of its scroll bar, its file name whole and its numbers unbroken", async () => {
    await clickFolder("photos");
    await selectOne(cameraName);
    await waitForPanel(/JPEG/);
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
             const across = [panel, ...panel.querySelectorAll('[role="tabpanel"]')]
               .filter((box) => box.scrollWidth > box.clientWidth + 1)
               .map((box) => name(box).slice(0, 60) + " scrolls across: " + box.scrollWidth + " px in " + box.clientWidth);
             return [
               ...across,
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

  test("the editors stay reachable with 300 unreadable photos selected", async () => {
    await clickFolder("unreadable");
    await selectOne("broken-000.jpg");
    await driver.actions().keyDown(Key.CONTROL).sendKeys("a").keyUp(Key.CONTROL).perform();
    await waitForPanel(new RegExp(`${unreadableCount} photos could not be read`));
    await appears(By.css(`${panelSelector} [aria-label="Editor"]`), 15_000);
    const found = [];
    for (const size of sizes) {
      await resize(driver, size);
      try {
        await click(tab("Location"));
      } catch (error) {
        found.push(...at(size, [`the Location tab cannot be clicked: ${error.name}`]));
        continue;
      }
      // An edit, so that Discard and Apply take clicks.
      await type(panelInput("Altitude in meters"), "12");
      await driver.wait(async () => (await read(panelButton("Apply"), (element) => element.isEnabled())) === true, 5_000, "Apply enabled");
      await shot(`unreadable-${size[0]}`);
      const problems = await inLayout(
        driver,
        `() => {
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
             ...(list.height > box.height / 2 ? ["the list of unreadable photos takes " + list.height + " of " + box.height + " px"] : []),
             ...(order[0].bottom > order[1].top || order[1].bottom > order[2].top ? ["the tabs, the altitude and Apply overlap"] : []),
             ...[...tabs.querySelectorAll('[role="tab"]'), input, apply, discard].flatMap((el) => [...inView(el), ...clipped(el), ...hit(el)]),
           ];
         }`,
      );
      found.push(...at(size, problems));
      await click(panelButton("Discard"));
    }
    assert.deepEqual(found, []);
  });

  test("the dialogs, the library info and the recent list fit the window", async () => {
    await clickFolder("photos");
    await selectOne(cameraName);
    await waitForPanel(/JPEG/);
    const found = [];
    for (const size of sizes) {
      await resize(driver, size);

      await click(tab("Technical"));
      await click(panelButton("Show raw metadata"));
      await appears(By.css('[role="dialog"] input[aria-label="Filter fields"]'), 15_000);
      await shot(`raw-${size[0]}`);
      const raw = await inLayout(
        driver,
        `() => {
           const dialog = document.querySelector('[role="dialog"]');
           return [...clipped(dialog), ...all(dialog, "button, input").flatMap(clipped), ...brokenWords(dialog)];
         }`,
      );
      found.push(...at(size, raw.map((problem) => `the raw metadata: ${problem}`)));
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await disappears(By.css('[role="dialog"]'));

      await click(By.css('nav[aria-label="Sidebar"] button[aria-label="Library info"]'));
      await driver.wait(
        async () => /Last scan/.test((await driver.findElement(By.css("body")).getAttribute("textContent")) ?? ""),
        15_000,
        "the library info",
      );
      await shot(`info-${size[0]}`);
      const info = await inLayout(
        driver,
        `() => {
           const popover = document.querySelector('[data-slot="popover-content"]');
           return [...clipped(popover), ...all(popover, "button").flatMap((el) => [...clipped(el), ...hit(el)]), ...brokenWords(popover)];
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
           return [...clipped(dialog), ...all(dialog, "button").flatMap((el) => [...clipped(el), ...hit(el)]), ...brokenWords(dialog)];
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
           return [...clipped(dialog), ...all(dialog, "button").flatMap((el) => [...clipped(el), ...hit(el)]), ...brokenWords(dialog)];
         }`,
      );
      found.push(...at(size, problems.map((problem) => `the restore dialog: ${problem}`)));
      await click(By.xpath(`//*[@role="alertdialog"]//button[${xpathText("Cancel")}]`));
      await disappears(By.css('[role="alertdialog"]'));
    }
    assert.deepEqual(found, []);
  });
});
