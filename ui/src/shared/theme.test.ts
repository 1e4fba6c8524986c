// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from "vitest";

import { fakeDarkPreference } from "../test/media";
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

describe("useThemeChoice", () => {
  it("opens the window on an unknown stored value, following the system, until the user chooses", async () => {
    const { renderHook, act } = await import("@testing-library/react");
    const { useThemeChoice } = await import("./theme");
    fakeDarkPreference(true);
    window.localStorage.setItem(themeStorageKey, "sepia");
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const { result } = renderHook(() => useThemeChoice());
    expect(result.current[0]).toBe("system");
    expect(document.documentElement.dataset.theme).toBe("dark");
    expect(String(errors.mock.calls[0][0])).toContain('Unknown theme choice "sepia"');
    act(() => result.current[1]("light"));
    expect(window.localStorage.getItem(themeStorageKey)).toBe("light");
    expect(document.documentElement.dataset.theme).toBe("light");
    errors.mockRestore();
  });
});
