import { afterAll, beforeAll, vi } from "vitest";

// jsdom lays nothing out; give every element the size of a small window so that the virtual lists
// have rows to render.
/**
 * The lists are fetched again no sooner than ten times their last fetch took, measured on the clock.
 * A fake answer is instant, but on a loaded machine the measure can pass the quick-fetch limit and
 * hold the next fetch back for seconds. The views' tests stop the clock: every fetch counts as
 * instant and a refetch follows its refresh at once, as it does for a small library.
 */
export function withStoppedClock() {
  beforeAll(() => {
    vi.spyOn(Date, "now").mockReturnValue(Date.now());
  });
  afterAll(() => {
    vi.mocked(Date.now).mockRestore();
  });
}

export function withWindowSizedElements() {
  const properties = { clientWidth: 800, offsetWidth: 800, clientHeight: 600, offsetHeight: 600 };
  beforeAll(() => {
    for (const [property, value] of Object.entries(properties)) {
      Object.defineProperty(HTMLElement.prototype, property, { configurable: true, get: () => value });
    }
    vi.spyOn(Element.prototype, "getBoundingClientRect").mockReturnValue(new DOMRect(0, 0, 800, 600));
  });
  afterAll(() => {
    for (const property of Object.keys(properties)) {
      delete (HTMLElement.prototype as unknown as Record<string, unknown>)[property];
    }
    vi.restoreAllMocks();
  });
}
