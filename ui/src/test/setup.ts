import { afterEach } from "vitest";

// Tests that render into jsdom start each from an empty document.
afterEach(async () => {
  if (typeof document === "undefined") return;
  const { cleanup } = await import("@testing-library/react");
  cleanup();
});
