// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";

import { fakeDarkPreference } from "./test/media";
import { applyTheme, readThemeChoice, themeStorageKey } from "./theme";

afterEach(() => window.localStorage.clear());

describe("readThemeChoice", () => {
  it.each([
    [null, "system"],
    ["system", "system"],
    ["light", "light"],
    ["dark", "dark"],
  ])("stored %s reads as %s", (stored, expected) => {
    if (stored !== null) window.localStorage.setItem(themeStorageKey, stored);
    expect(readThemeChoice(window.localStorage)).toBe(expected);
  });

  it("refuses a stored value it does not know", () => {
    window.localStorage.setItem(themeStorageKey, "Dark");
    expect(() => readThemeChoice(window.localStorage)).toThrow(
      'Unknown theme choice "Dark" under local storage key "tamrel.theme"; expected one of system, light, dark',
    );
  });
});

describe("applyTheme", () => {
  it("follows the system's scheme while the choice is system, and stops when told", () => {
    const preference = fakeDarkPreference(true);
    const root = document.documentElement;
    const stop = applyTheme("system", root);
    expect(root.dataset.theme).toBe("dark");
    preference.set(false);
    expect(root.dataset.theme).toBe("light");
    stop();
    expect(preference.listenerCount()).toBe(0);
    preference.set(true);
    expect(root.dataset.theme).toBe("light");
  });

  it("keeps a fixed choice whatever the system does", () => {
    const preference = fakeDarkPreference(true);
    applyTheme("light", document.documentElement);
    expect(document.documentElement.dataset.theme).toBe("light");
    preference.set(false);
    preference.set(true);
    expect(document.documentElement.dataset.theme).toBe("light");
    expect(preference.listenerCount()).toBe(0);
  });
});
