// The measuring helpers of the layout tests: what they run in the page to find controls cut, out of
// the window, covered or overlapping, and how they size the window.
import assert from "node:assert/strict";
import path from "node:path";

import { inPage } from "./harness.js";

export const fixtures = path.join(import.meta.dirname, "..", "fixtures");
export const shots = process.env.TAMREL_E2E_SHOTS;
// The smallest window, one in between and the one the window opens with.
export const threeSizes = [
  [900, 600],
  [1100, 650],
  [1280, 800],
];

// Measurements made in the page. An overlay scroll bar takes no room in the layout, so a scrolling
// box's own width does not show it: whatever lies in the last `scrollbar` pixels of a box that
// scrolls vertically is drawn under the bar.
export const measure = `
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
export async function inLayout(driver, body, ...args) {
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

export async function resize(driver, [width, height]) {
  await driver.manage().window().setRect({ width, height });
  await driver.wait(
    async () => JSON.stringify(await driver.executeScript("return [innerWidth, innerHeight]")) === JSON.stringify([width, height]),
    10_000,
    `window at ${width} x ${height}`,
  );
}

export const at = (size, problems) => problems.map((problem) => `at ${size.join(" x ")}: ${problem}`);
export const xpathText = (text) => `normalize-space(.)=${JSON.stringify(text)}`;
