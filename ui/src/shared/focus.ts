// Where the keyboard focus goes when what holds it goes away: a dialog, popover or panel that
// closes, a button that turns itself off (Discard, Apply, Cancel), a view replaced by the next one.
// Left alone the focus falls to the document's body, and the next Tab starts again at the top of
// the window. One rule serves every case:
//
// 1. A dialog, popover or panel that closes gives the focus back to the control that opened it:
//    the control that names it in aria-controls, else the one the user pressed or had focused when
//    it appeared (noteOpener).
// 2. When that control is gone or turned off, or the focus was lost inside a part of the window
//    that stays (the button pressed turned itself off), the focus goes to the home of the nearest
//    region around where it was: the first element marked data-focus-home inside the nearest
//    element marked data-focus-region that can take the focus; a region without one goes back to
//    the control that opened it (aria-controls), as a closing panel does. When the region holds
//    neither (its next view is still loading), the focus goes to its home once one appears, unless
//    the user moves on first.
//
// 3. A control that the press replaces in place (Remove with Keep, Clear with Keep) names its place
//    (focusPlace), and so does the control that takes it over: the focus goes there, before any
//    home. The place is kept while the focus is moved by this rule and until the user moves it, so
//    that a field whose panel is drawn anew (after a write) takes the focus back once it is there.
//
// Nothing is moved while the focus is somewhere the user can see: only a focus left on the body.
// A control reached from the keyboard is scrolled into view in every box that scrolls it, with the
// room of its focus ring.

/** Marks an element whose home the lost focus goes to. */
export const focusRegion = { "data-focus-region": "" } as const;
/** Marks the element of a region that takes the focus when it is lost there. */
export const focusHome = { "data-focus-home": "" } as const;
/** Names the place of a control, which the control drawn in its stead names too (rule 3). */
export const focusPlace = (place: string) => ({ "data-focus-place": place });

const focusableSelector =
  'a[href], button, input, select, textarea, summary, [tabindex], [contenteditable=""], [contenteditable="true"]';

/** The control that opened each dialog, popover or panel, with its ancestors as they were then. */
const openers = new WeakMap<Element, Element[]>();

interface Keeper {
  /** The control the user last pressed, by pointer or by Enter or Space on it. */
  pressed: HTMLElement | null;
  /** Where the user is: the element focused or pressed last, with its ancestors, innermost first. */
  current: HTMLElement | null;
  chain: Element[];
  /** A region whose home is waited for. */
  waitingIn: Element | null;
  /** The place of the control the user was on last (rule 3). */
  place: string | null;
  /** Whether the focus is being moved by the rule, not the user. */
  moving: boolean;
}

let keeper: Keeper | null = null;

function isShown(element: HTMLElement): boolean {
  if (typeof element.checkVisibility === "function") return element.checkVisibility();
  for (let node: HTMLElement | null = element; node !== null; node = node.parentElement) {
    if (node.hidden || getComputedStyle(node).display === "none") return false;
  }
  return true;
}

/** Whether the element can take the focus now: in the document, shown, not disabled or inert. */
export function canTakeFocus(element: Element | null | undefined): element is HTMLElement {
  return (
    element instanceof HTMLElement &&
    element.isConnected &&
    !element.matches(":disabled") &&
    element.closest("[inert]") === null &&
    isShown(element)
  );
}

function ancestors(element: Element): Element[] {
  const chain: Element[] = [];
  for (let node: Element | null = element; node !== null; node = node.parentElement) chain.push(node);
  return chain;
}

function focusIsNowhere(): boolean {
  const active = document.activeElement;
  return active === null || active === document.body || active === document.documentElement;
}

/** Where the focus goes in a region: the control at the place the user was on, else its home. */
function homeIn(region: Element, place: string | null): HTMLElement | null {
  if (place !== null) {
    for (const control of region.querySelectorAll("[data-focus-place]")) {
      if (control.getAttribute("data-focus-place") === place && canTakeFocus(control)) return control;
    }
  }
  for (const home of region.querySelectorAll("[data-focus-home]")) if (canTakeFocus(home)) return home;
  return null;
}

/** Moves the focus on the user's behalf: the place the user was on stays what it was. */
function give(state: Keeper, element: HTMLElement): void {
  state.moving = true;
  try {
    element.focus();
  } finally {
    state.moving = false;
  }
}

// The focus ring is 3 px wide; a pixel more keeps it clear of the box's edge.
const ringRoom = 4;

/**
 * Scrolls each box that scrolls the element up or down just enough to show it whole with its focus
 * ring. A browser brings a focused element into view to its very edge, ring not counted, and not
 * always whole inside a box with padding.
 */
function reveal(element: HTMLElement): void {
  for (let box = element.parentElement; box !== null; box = box.parentElement) {
    const style = getComputedStyle(box);
    if (!(style.overflowY === "auto" || style.overflowY === "scroll") || box.scrollHeight <= box.clientHeight) continue;
    const r = element.getBoundingClientRect();
    const top = box.getBoundingClientRect().top + box.clientTop;
    const bottom = top + box.clientHeight;
    // Past the top: down to its top. Past the bottom: up to its bottom, but never its top out of view.
    if (r.top - ringRoom < top) box.scrollTop -= top - (r.top - ringRoom);
    else if (r.bottom + ringRoom > bottom) box.scrollTop += Math.min(r.bottom + ringRoom - bottom, r.top - ringRoom - top);
  }
}

/** The control that names the element in aria-controls, if there is one. */
function controlOf(element: Element): Element | null {
  const id = element.id;
  if (id === "") return null;
  for (const control of document.querySelectorAll("[aria-controls]")) {
    if (control.getAttribute("aria-controls")!.split(/\s+/).includes(id)) return control;
  }
  return null;
}

/** The control that opened a dialog, popover or panel, with its ancestors; empty when none is known. */
function openerOf(element: Element): Element[] {
  const control = controlOf(element);
  return control !== null ? ancestors(control) : (openers.get(element) ?? []);
}

/**
 * Gives the focus a place after it was lost at `chain` (an element and its ancestors, innermost
 * first, as they were): the opener of the innermost part of it that left the document, or, when
 * that opener cannot take the focus, the place of the opener in turn; else the home of the nearest
 * region still in the document.
 */
function rescue(state: Keeper, chain: Element[]): void {
  for (const element of chain) {
    if (!element.isConnected) {
      const opener = openerOf(element);
      if (opener.length > 0) {
        if (canTakeFocus(opener[0])) return give(state, opener[0]);
        return rescue(state, opener.slice(1));
      }
    } else if (element.hasAttribute("data-focus-region")) {
      const home = homeIn(element, state.place);
      if (home !== null) return give(state, home);
      const control = controlOf(element);
      if (canTakeFocus(control)) return give(state, control);
      state.waitingIn = element;
      return;
    }
  }
}

/** Whether the element the user was on can no longer hold the focus. Cheap unless the focus is on the body. */
function lost(state: Keeper): boolean {
  const current = state.current;
  if (current === null) return false;
  if (document.activeElement === current) return !current.isConnected || current.matches(":disabled");
  return focusIsNowhere() && !canTakeFocus(current);
}

function note(state: Keeper, element: HTMLElement | null): void {
  state.current = element;
  state.chain = element === null ? [] : ancestors(element);
}

/**
 * Starts keeping the focus in the document by the rule above: call once, before anything renders.
 * Answers a function that stops it.
 */
export function keepFocus(): () => void {
  if (keeper !== null) throw new Error("The focus is kept already");
  const state: Keeper = { pressed: null, current: null, chain: [], waitingIn: null, place: null, moving: false };
  keeper = state;
  const onFocusIn = (event: FocusEvent) => {
    state.waitingIn = null;
    if (!(event.target instanceof HTMLElement)) return;
    note(state, event.target);
    if (!state.moving) state.place = event.target.getAttribute("data-focus-place");
    if (event.target.matches(":focus-visible")) reveal(event.target);
  };
  // A press need not focus what it pressed (WebKit on macOS does not focus a clicked button); the
  // control is where the user is all the same. A press outside any control leaves none.
  const onPointerDown = (event: PointerEvent) => {
    state.waitingIn = null;
    const control = event.target instanceof Element ? event.target.closest<HTMLElement>(focusableSelector) : null;
    note(state, control);
    state.place = control?.getAttribute("data-focus-place") ?? null;
  };
  const onClick = (event: MouseEvent) => {
    const control = event.target instanceof Element ? event.target.closest<HTMLElement>(focusableSelector) : null;
    if (control !== null) state.pressed = control;
  };
  const onKeyDown = () => {
    state.waitingIn = null;
  };
  const observer = new MutationObserver(() => {
    if (lost(state)) {
      const chain = state.chain;
      note(state, null);
      rescue(state, chain);
    } else if (state.waitingIn !== null && focusIsNowhere()) {
      const region = state.waitingIn;
      if (!region.isConnected) {
        state.waitingIn = null;
        return;
      }
      const home = homeIn(region, state.place);
      if (home !== null) give(state, home);
    }
  });
  document.addEventListener("focusin", onFocusIn, true);
  document.addEventListener("pointerdown", onPointerDown, true);
  document.addEventListener("click", onClick, true);
  document.addEventListener("keydown", onKeyDown, true);
  observer.observe(document.documentElement, {
    subtree: true,
    childList: true,
    attributes: true,
    attributeFilter: ["disabled", "hidden", "inert", "data-state"],
  });
  return () => {
    observer.disconnect();
    document.removeEventListener("focusin", onFocusIn, true);
    document.removeEventListener("pointerdown", onPointerDown, true);
    document.removeEventListener("click", onClick, true);
    document.removeEventListener("keydown", onKeyDown, true);
    keeper = null;
  };
}

/**
 * A ref for a dialog, popover or panel: notes, when it appears, the control that opened it (the
 * control last pressed, else the element focused then), for rule 1.
 */
export function noteOpener(element: Element | null): void {
  if (element === null || openers.has(element)) return;
  const pressed = keeper?.pressed ?? null;
  const active = document.activeElement;
  const opener = pressed !== null && pressed.isConnected ? pressed : !focusIsNowhere() ? active : null;
  openers.set(element, opener === null ? [] : ancestors(opener));
}

/**
 * For the close-focus event of a dialog or popover: stops the dialog's own return of the focus, so
 * that the rule above alone gives it back (the dialog would send it to its trigger, or leave it on
 * the body when it has none).
 */
export function returnFocus(event: Event): void {
  event.preventDefault();
}
