// The home page's side card: the dictation shortcut, and the AI cleanup
// shortcut while post-processing is on, each as a row of key caps.
import { useTranslation } from "react-i18next";

import { Keycaps } from "../../components/Keycaps";
import { useSettings } from "../../stores/settings";
import "./home.css";

export function ShortcutsCard() {
  const { t } = useTranslation();
  const { settings } = useSettings();
  const dictate = settings?.bindings?.transcribe?.current_binding ?? "";
  const ai = settings?.bindings?.transcribe_with_post_process?.current_binding ?? "";
  return (
    <section className="home-card shortcuts-card">
      <h2 className="home-card-title">{t("quib.home.shortcuts.title")}</h2>
      <div className="shortcut-line" data-binding="transcribe">
        <span className="shortcut-label">{t("quib.home.shortcuts.dictate")}</span>
        <Keycaps binding={dictate} />
      </div>
      {settings?.post_process_enabled && ai.trim() !== "" ? (
        <div className="shortcut-line" data-binding="transcribe_with_post_process">
          <span className="shortcut-label">{t("quib.home.shortcuts.ai")}</span>
          <Keycaps binding={ai} />
        </div>
      ) : null}
    </section>
  );
}
