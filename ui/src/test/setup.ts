import { afterEach } from "vitest";

import { keepFocus } from "../shared/focus";

// Tests that render into jsdom start each from an empty document.
afterEach(async () => {
  if (typeof document === "undefined") return;
  const { cleanup } = await import("@testing-library/react");
  cleanup();
});

// jsdom lays nothing out: give it the few layout APIs the views call.
if (typeof window !== "undefined") {
  if (typeof window.ResizeObserver === "undefined") {
    window.ResizeObserver = class {
      observe() {}
      unobserve() {}
      disconnect() {}
    } as unknown as typeof ResizeObserver;
  }
  Element.prototype.scrollTo ??= function scrollTo() {};
  Element.prototype.scrollIntoView ??= function scrollIntoView() {};
  Element.prototype.hasPointerCapture ??= () => false;
  Element.prototype.releasePointerCapture ??= () => undefined;
  // As the page does: the focus goes back where it belongs when a dialog or panel closes.
  keepFocus();
  // The waits of findBy and waitFor are bounded by their conditions; their limit only ends a test
  // that would hang. A loaded machine takes more than the library's one second to draw a panel.
  const { configure } = await import("@testing-library/react");
  configure({ asyncUtilTimeout: 15_000 });
}
