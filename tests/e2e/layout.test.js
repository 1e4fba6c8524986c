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

const fixtures = path.join(import.meta.dirname, "..", "fixtures");
const shots = process.env.TAMREL_E2E_SHOTS;
const sizes = [
  [900, 600],
  [1280, 800],
];
// The smallest window, one in between and the one the window opens with.
const threeSizes = [
  [900, 600],
  [1100, 650],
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
// A part of the location cut to a few pixels reads as a stray mark: a cut part keeps room for a
// few characters and its ellipsis, or is not shown at all.
const slivers = (location) => [...location.children].filter(sized).filter((part) => {
  const width = part.getBoundingClientRect().width;
  return part.scrollWidth > part.clientWidth + 1 && width < 2.5 * parseFloat(getComputedStyle(part).fontSize);
}).map((part) => name(part) + " is cut to a sliver of " + part.getBoundingClientRect().width + " px");
function inWindow(el) {
  const r = el.getBoundingClientRect();
  return r.left >= -0.5 && r.top >= -0.5 && r.right <= innerWidth + 0.5 && r.bottom <= innerHeight + 0.5
    ? [] : [name(el).slice(0, 60) + " is not inside the window: " + [r.left, r.top, r.right, r.bottom].map(Math.round).join(", ")];
}
// A popover or tooltip keeps this much room from the window's edges.
const windowMargin = 8;
function keepsMargin(el) {
  const r = el.getBoundingClientRect();
  return r.left >= windowMargin - 0.5 && r.top >= windowMargin - 0.5 && r.right <= innerWidth - windowMargin + 0.5 && r.bottom <= innerHeight - windowMargin + 0.5
    ? [] : [name(el).slice(0, 60) + " is closer than " + windowMargin + " px to the window's edge: " + [r.left, r.top, r.right, r.bottom].map(Math.round).join(", ")];
}
// A control scrolled into view in its scrolling boxes, as a user would, is then inside the window
// and takes a click at its centre (a disabled one takes none).
function reachable(el) {
  el.scrollIntoView({ block: "nearest", inline: "nearest" });
  return [...inWindow(el), ...(el.disabled ? [] : hit(el))];
}
// Where an element and everything in it is drawn, as one box: its own box, the boxes of what lies
// inside it and its text, except what a box inside it (or the element itself) clips.
function drawn(el) {
  let left = Infinity, top = Infinity, right = -Infinity, bottom = -Infinity;
  const add = (r) => {
    if (r.width <= 0 || r.height <= 0) return;
    left = Math.min(left, r.left); top = Math.min(top, r.top); right = Math.max(right, r.right); bottom = Math.max(bottom, r.bottom);
  };
  const visit = (node) => {
    if (node.nodeType === Node.TEXT_NODE) {
      const range = document.createRange();
      range.selectNodeContents(node);
      [...range.getClientRects()].forEach(add);
      return;
    }
    if (node.nodeType !== Node.ELEMENT_NODE) return;
    const style = getComputedStyle(node);
    // Texts for screen readers only are clipped away whole.
    if (style.display === "none" || style.visibility === "hidden" || style.clipPath !== "none") return;
    add(node.getBoundingClientRect());
    if (style.overflowX !== "visible" || style.overflowY !== "visible") return;
    node.childNodes.forEach(visit);
  };
  visit(el);
  return { left, top, right, bottom };
}
// The metadata panel's parts, top to bottom, each with where it is drawn.
function panelParts(panel) {
  const one = (selector) => [...panel.querySelectorAll(selector)].filter(sized);
  const named = (what, els) => els.map((el, i) => ({ what: els.length > 1 ? what + " " + (i + 1) : what, el }));
  // The file name carries its absolute path as tooltip.
  const nameLine = one("span[title]").filter((span) => span.title.endsWith("/" + span.textContent));
  return [
    ...named("the count", one("h2")),
    ...named("the preview", one("img").map((img) => img.parentElement)),
    ...named("the file name", nameLine),
    ...named("the dimensions", nameLine.map((span) => span.nextElementSibling).filter((el) => el !== null && sized(el))),
    ...named("the outcome banner", one('[role="status"]')),
    ...named("the alert", one('[role="alert"]').filter((el) => el.closest("section, [role='tabpanel']") === null)),
    ...named("the unreadable photos", one('section[aria-label="Photos that could not be read"]')),
    ...named("the read issues", one('section[aria-label="Values that could not be read"]')),
    ...named("the tabs", one('[role="tablist"][aria-label="Editor"]')),
    ...named("the tab's content", one('[role="tabpanel"]')),
    ...named("the apply bar", one('section[aria-label="Apply changes"]')),
  ].map((part) => ({ ...part, box: drawn(part.el) }));
}
// The boxes between an element and the root (included) that clip what they hold, as client boxes.
function clippers(el, root) {
  const boxes = [];
  for (let box = el.parentElement; box !== null && (box === root || root.contains(box)); box = box.parentElement) {
    const style = getComputedStyle(box);
    if (style.overflowX === "visible" && style.overflowY === "visible") continue;
    const b = box.getBoundingClientRect();
    const left = b.left + box.clientLeft, top = b.top + box.clientTop;
    // The client sizes are whole pixels; at a text scale above 1 the box's edges need not be.
    const right = Math.min(left + box.clientWidth, b.right - parseFloat(style.borderRightWidth));
    const bottom = Math.min(top + box.clientHeight, b.bottom - parseFloat(style.borderBottomWidth));
    boxes.push({ box, left, top, right, bottom });
  }
  return boxes;
}
// Parts of the panel drawn over each other; the apply bar not whole in the column's view; a part
// reaching past the column's sides. Two parts are compared where both are drawn: a part inside a
// box that scrolls and clips it, and that does not hold the other part, counts only where that box
// shows it (parts in the same scrolling box are compared wherever they lie).
function panelOverlaps(panel) {
  const parts = panelParts(panel).map((part) => ({ ...part, clips: clippers(part.el, panel) }));
  const problems = [];
  const px = (box) => [box.left, box.top, box.right, box.bottom].map(Math.round).join(", ");
  const seenBeside = (part, other) => part.clips.filter((clip) => !clip.box.contains(other.el)).reduce(
    (box, clip) => ({ left: Math.max(box.left, clip.left), top: Math.max(box.top, clip.top), right: Math.min(box.right, clip.right), bottom: Math.min(box.bottom, clip.bottom) }),
    part.box,
  );
  for (let i = 0; i < parts.length; i++) {
    for (let j = i + 1; j < parts.length; j++) {
      const a = seenBeside(parts[i], parts[j]), b = seenBeside(parts[j], parts[i]);
      const across = Math.min(a.right, b.right) - Math.max(a.left, b.left);
      const down = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
      if (across > 0.5 && down > 0.5) {
        problems.push(parts[i].what + " (" + px(a) + ") and " + parts[j].what + " (" + px(b) + ") overlap by " + Math.round(down) + " px");
      }
    }
  }
  const column = panel.getBoundingClientRect();
  for (const part of parts) {
    if (part.box.left < column.left - 0.5 || part.box.right > column.right + 0.5) problems.push(part.what + " reaches past the column's sides: " + px(part.box));
  }
  const bar = parts.find((part) => part.what === "the apply bar");
  if (bar === undefined) problems.push("the panel shows no apply bar");
  else {
    const view = { top: Math.max(column.top, 0), bottom: Math.min(column.bottom, innerHeight) };
    if (bar.box.top < view.top - 0.5 || bar.box.bottom > view.bottom + 0.5) {
      problems.push("the apply bar is out of the column's view: " + px(bar.box) + " in " + Math.round(view.top) + ".." + Math.round(view.bottom));
    }
    problems.push(...hit(bar.el));
  }
  return problems;
}
// Controls whose focus ring (3 px around the control) a box that clips them would cut: across
// wherever the control is, and at a scrolling box's top or end even when that box is scrolled there.
// Up and down, a control is placed by the nearest box that scrolls it; the boxes further out clip
// that box, not the control.
function ringsCut(root, controls) {
  const ring = 3;
  const problems = [];
  for (const el of controls) {
    if (el.disabled) continue;
    const r = el.getBoundingClientRect();
    let inScroller = false;
    for (let box = el.parentElement; box !== null && (box === root || root.contains(box)); box = box.parentElement) {
      const style = getComputedStyle(box);
      if (style.overflowX === "visible" && style.overflowY === "visible") continue;
      const b = box.getBoundingClientRect();
      const left = b.left + box.clientLeft;
      const top = b.top + box.clientTop;
      const scrolls = style.overflowY === "auto" || style.overflowY === "scroll";
      const height = scrolls ? box.scrollHeight : box.clientHeight;
      const cut = (side) => problems.push(name(el) + " has its focus ring cut on its " + side + " by " + name(box).slice(0, 60));
      if (r.left - ring < left - 0.5) cut("left");
      if (r.right + ring > left + box.clientWidth + 0.5) cut("right");
      if (inScroller) continue;
      if (r.top - top + box.scrollTop - ring < -0.5) cut("top");
      if (r.bottom - top + box.scrollTop + ring > height + 0.5) cut("bottom");
      inScroller = scrolls;
    }
  }
  return problems;
}
// A popover or dialog: its box inside the window, each control reachable and whole, no word broken.
function fits(box, controls = "button, input, select, textarea, [role='tab']") {
  return [...inWindow(box), ...all(box, controls).flatMap((el) => [...reachable(el), ...clipped(el)]), ...brokenWords(box)];
}
`;

// Runs `body` (the source of a function) in the page with the measuring helpers in scope, after the
// layout has settled for two frames; answers its value.
async function inLayout(driver, body, ...args) {
  const outcome = await inPage(
    driver,
    `(...args) => new Promise((settled) => requestAnimationFrame(() => requestAnimationFrame(settled)))
       // Popovers and dialogs zoom in: they are measured once they stand still (at most 2 s).
       .then(() => Promise.race([
         Promise.all(document.getAnimations().filter((a) => a.effect?.getComputedTiming().endTime !== Infinity).map((a) => a.finished.catch(() => null))),
         new Promise((settled) => setTimeout(settled, 2000)),
       ]))
       .then(() => {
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
