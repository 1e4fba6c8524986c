// The interface's one stored setting: whether it follows the system's colour scheme or keeps light
// or dark. The style sheet keys its dark colours on the root element's data-theme attribute.

import { useCallback, useLayoutEffect, useState } from "react";

export const themeChoices = ["system", "light", "dark"] as const;
export type ThemeChoice = (typeof themeChoices)[number];
export const themeStorageKey = "tamrel.theme";
const darkQuery = "(prefers-color-scheme: dark)";

export function readThemeChoice(storage: Storage): ThemeChoice {
  const stored = storage.getItem(themeStorageKey);
  if (stored === null) return "system";
  if ((themeChoices as readonly string[]).includes(stored)) return stored as ThemeChoice;
  throw new Error(
    `Unknown theme choice "${stored}" under local storage key "${themeStorageKey}"; expected one of ${themeChoices.join(", ")}`,
  );
}

export function resolveTheme(choice: ThemeChoice, systemDark: boolean): "light" | "dark" {
  if (choice === "system") return systemDark ? "dark" : "light";
  return choice;
}

/**
 * Applies the choice to the document now and, for "system", whenever the system's scheme changes.
 * Answers the function that stops following it.
 */
export function applyTheme(choice: ThemeChoice, root: HTMLElement = document.documentElement): () => void {
  const query = window.matchMedia(darkQuery);
  const apply = () => root.setAttribute("data-theme", resolveTheme(choice, query.matches));
  apply();
  if (choice !== "system") return () => undefined;
  query.addEventListener("change", apply);
  return () => query.removeEventListener("change", apply);
}

/** The theme choice with its setter, which stores the new choice before applying it. */
export function useThemeChoice(): [ThemeChoice, (choice: ThemeChoice) => void] {
  const [choice, setChoice] = useState<ThemeChoice>(() => {
    // The stored value outlives the page: a value this version does not know must not keep the
    // window from ever opening again. Say what was found and follow the system until the user
    // chooses; the stored value is left for them to replace.
    try {
      return readThemeChoice(window.localStorage);
    } catch (error) {
      console.error(error);
      return "system";
    }
  });
  // A layout effect, so that the theme is in place before the page is painted.
  useLayoutEffect(() => applyTheme(choice), [choice]);
  const choose = useCallback((next: ThemeChoice) => {
    window.localStorage.setItem(themeStorageKey, next);
    setChoice(next);
  }, []);
  return [choice, choose];
}
