// The recording overlay's page: theme first (stored, then the settings and
// every "theme-changed"), no context menu, then the card.
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { I18nextProvider } from "react-i18next";

import "../features/overlay/overlay.css";
import { OverlayCard } from "../features/overlay/OverlayCard";
import { i18n } from "../lib/i18n";
import { listen } from "../lib/ipc";
import { applyTheme, isTheme, storedTheme, syncThemeFromSettings } from "../lib/theme";

applyTheme(storedTheme());
void syncThemeFromSettings();
void listen<unknown>("theme-changed", ({ payload }) => {
  if (isTheme(payload)) applyTheme(payload);
}).catch((e: unknown) => console.error("Failed to listen for theme changes:", e));
document.addEventListener("contextmenu", (e) => e.preventDefault());

// The card is mounted (and listens) while this script runs, before the page
// has loaded: the program holds the overlay's events until then, so that a
// recording started right after launch still shows.
const root = document.getElementById("root");
if (root) {
  const r = createRoot(root);
  flushSync(() =>
    r.render(
      <I18nextProvider i18n={i18n}>
        <OverlayCard />
      </I18nextProvider>,
    ),
  );
}
