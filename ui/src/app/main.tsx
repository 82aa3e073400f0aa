// The main window's page: texts and the language sync, the platform mark,
// the theme (stored, then from the settings), the shared stores, the route
// decision (taken by the root view when it mounts), then the root view.
// What the first screen shows is asked for here, all at once: the settings
// (the shortcut's key caps) and, for a user who saw the main view last
// time, the home page's statistics.
import { createRoot } from "react-dom/client";
import { I18nextProvider } from "react-i18next";

import "virtual:cjk-font.css";
import "../styles/base.css";
import "../styles/components.css";
import "../styles/controls.css";
import "../styles/shell.css";
import { i18n, syncLanguage } from "../lib/i18n";
import { trackInputModality } from "../lib/inputModality";
import { listen } from "../lib/ipc";
import { platformName } from "../lib/platform";
import { applyTheme, isTheme, storedTheme, syncThemeFromSettings } from "../lib/theme";
import { useJobs } from "../stores/jobs";
import { useModels } from "../stores/models";
import { useNotices } from "../stores/notices";
import { loadDaysEarly } from "../stores/cloud";
import { useSettingsStore } from "../stores/settings";
import { App } from "./App";
import { FRAME_KEY } from "./firstFrame";
import { startRouteDecision } from "./route";

void syncLanguage();
document.documentElement.setAttribute("data-platform", platformName());
trackInputModality();
applyTheme(storedTheme());
void syncThemeFromSettings();
void listen<unknown>("theme-changed", ({ payload }) => {
  if (isTheme(payload)) applyTheme(payload);
}).catch((e: unknown) => console.error("Failed to listen for theme changes:", e));
void useModels.getState().initialize();
void useJobs.getState().initialize();
void useNotices.getState().initialize();
startRouteDecision();
void useSettingsStore.getState().initialize();
if (mainViewLastTime()) loadDaysEarly();

// Whether the window showed the main view when the page was last left (the
// frame it stored; the main view opens on the home page).
function mainViewLastTime(): boolean {
  try {
    const frame = localStorage.getItem(FRAME_KEY);
    return frame === "ltr" || frame === "rtl";
  } catch {
    return false;
  }
}

const root = document.getElementById("root");
if (root)
  createRoot(root).render(
    <I18nextProvider i18n={i18n}>
      <App />
    </I18nextProvider>,
  );
