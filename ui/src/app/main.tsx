// The main window's page: texts and the language sync, the platform mark,
// the theme (stored, then from the settings), the shared stores, the route
// decision (taken by the root view when it mounts), then the root view.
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
import { App } from "./App";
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

const root = document.getElementById("root");
if (root)
  createRoot(root).render(
    <I18nextProvider i18n={i18n}>
      <App />
    </I18nextProvider>,
  );
