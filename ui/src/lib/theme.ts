// The theme of a page: "system" follows the system's colour scheme (no
// `data-theme` on the document element), "light" and "dark" force it. The
// choice is kept in local storage so a page opens in its last theme before
// the program answers.
import type { Theme } from "./bindings/records";
import { commands } from "./bindings/client";

export const THEME_KEY = "velto.theme";
const THEMES: readonly Theme[] = ["system", "light", "dark"];

export function isTheme(value: unknown): value is Theme {
  return typeof value === "string" && (THEMES as readonly string[]).includes(value);
}

export function applyTheme(theme: Theme): void {
  const root = document.documentElement;
  if (theme === "system") root.removeAttribute("data-theme");
  else root.setAttribute("data-theme", theme);
  try {
    localStorage.setItem(THEME_KEY, theme);
  } catch {
    // Storage may be unavailable; the theme still applies.
  }
}

export function storedTheme(): Theme {
  try {
    const value = localStorage.getItem(THEME_KEY);
    return isTheme(value) ? value : "system";
  } catch {
    return "system";
  }
}

export async function syncThemeFromSettings(): Promise<void> {
  try {
    const reply = await commands.getAppSettings();
    if (reply.status !== "ok") throw reply.error;
    applyTheme(reply.data.theme ?? "system");
  } catch (e) {
    console.error("Failed to sync theme from settings:", e);
  }
}
