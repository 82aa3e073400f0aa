// The About tab: the running version with the update check, the What's New
// switch, the product's pages and support address, the data and log
// folders, and the credits with their licences: among them the speech model
// the program has loaded (as the program names it) and the engine it runs
// on. A folder that the system cannot open is said so under its own row,
// with its path to copy, where the message covers none of the tab's
// controls (a toast over the window's corner would lie on the folders'
// "Open" buttons); it stays until it is closed or the folder opens.
import { useEffect, useRef, useState, type ReactNode } from "react";
import { useTranslation } from "react-i18next";

import { Button } from "../../components/Button";
import { CopyableAddress } from "../../components/CopyableAddress";
import { PathField } from "../../components/settings/TextField";
import { SettingRow } from "../../components/settings/SettingRow";
import { SettingsGroup } from "../../components/settings/SettingsGroup";
import { ToggleRow } from "../../components/settings/ToggleRow";
import { commands } from "../../lib/bindings/client";
import type { ModelInfo } from "../../lib/bindings/records";
import { type Result } from "../../lib/ipc";
import { openExternal, openFolder, useAppVersion } from "../../lib/shell";
import { POCKETSPHINX_PAGE, PRIVACY_PAGE, SUPPORT_EMAIL, TERMS_PAGE, VELTO_SOURCE_PAGE, WEBSITE } from "../../lib/product";
import { useSettings } from "../../stores/settings";
import mitLicense from "./licenses/mit.txt?raw";
import oflLicense from "./licenses/ofl-1.1.txt?raw";
import pocketsphinxLicense from "./licenses/pocketsphinx-bsd.txt?raw";

type Folder = { state: "loading" } | { state: "ready"; path: string } | { state: "failed"; error: string };

function useFolder(read: () => Promise<Result<string, string>>): Folder {
  const [folder, setFolder] = useState<Folder>({ state: "loading" });
  useEffect(() => {
    let live = true;
    read().then(
      (r) => live && setFolder(r.status === "ok" ? { state: "ready", path: r.data } : { state: "failed", error: String(r.error ?? "") }),
      (e: unknown) => live && setFolder({ state: "failed", error: e instanceof Error ? e.message : String(e ?? "") }),
    );
    return () => {
      live = false;
    };
  }, [read]);
  return folder;
}

/**
 * The speech model that recognises: the one the program has loaded (or is
 * loading), else the one it will load, as the program lists it; null until
 * known or when there is none (a failure is logged).
 */
function useSpeechModel(): ModelInfo | null {
  const [model, setModel] = useState<ModelInfo | null>(null);
  useEffect(() => {
    let live = true;
    const read = async () => {
      const status = await commands.getModelLoadStatus();
      let id = status.status === "ok" ? status.data.current_model : null;
      if (!id) {
        const selected = await commands.getCurrentModel();
        id = selected.status === "ok" ? selected.data : null;
      }
      if (!id) return;
      const info = await commands.getModelInfo(id);
      if (info.status !== "ok") throw new Error(info.error);
      if (live) setModel(info.data);
    };
    read().catch((e: unknown) => console.error("Failed to read the speech model:", e));
    return () => {
      live = false;
    };
  }, []);
  return model;
}

/**
 * Under a folder's row: the system could not open the folder; its path to
 * copy (left out when unknown) and a close control. Brought into the tab's
 * view when it appears.
 */
function FolderUnopened({ path, onClose }: { path: string; onClose: () => void }) {
  const { t } = useTranslation();
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    box.current?.scrollIntoView({ block: "nearest" });
  }, []);
  return (
    <div ref={box} className="folder-message" role="alert">
      <div className="folder-message-text">
        <div className="folder-message-title">{t("notices.folderUnopened")}</div>
        <div className="folder-message-detail">{t("notices.folderUnopenedHint")}</div>
        {path ? <CopyableAddress address={path} kind="path" /> : null}
      </div>
      <button type="button" className="notice-close" aria-label={t("common.close")} onClick={onClose}>
        ×
      </button>
    </div>
  );
}

/**
 * A folder's path with its "Open" button, and the message under it while
 * the last press could not open the folder.
 */
function OpenableFolder({ path, open }: { path: string; open: () => Promise<Result<null, string>> }) {
  // The path told for the last failed press; null while there is none.
  const [unopened, setUnopened] = useState<string | null>(null);
  const onOpen = async () => {
    if (await openFolder(open, path, setUnopened)) setUnopened(null);
  };
  return (
    <div className="openable-folder">
      <PathField path={path} onOpen={() => void onOpen()} />
      {unopened !== null ? <FolderUnopened path={unopened} onClose={() => setUnopened(null)} /> : null}
    </div>
  );
}

function FolderError({ error, fallbackKey }: { error: string; fallbackKey: string }) {
  const { t } = useTranslation();
  return <div className="folder-error">{t("errors.loadDirectory", { error: error || t(fallbackKey) })}</div>;
}

function License({ summary, text }: { summary: string; text: string }) {
  return (
    <details className="license">
      <summary>{summary}</summary>
      <pre>{text}</pre>
    </details>
  );
}

function LinkButton({ url, children }: { url: string; children: ReactNode }) {
  return (
    <Button variant="secondary" size="sm" onClick={() => void openExternal(url)}>
      {children}
    </Button>
  );
}

export function AboutTab({ updateControl }: { updateControl?: ReactNode }) {
  const { t } = useTranslation();
  const { settings, isUpdating, updateSetting } = useSettings();
  const version = useAppVersion();
  const appDir = useFolder(commands.getAppDirPath);
  const logDir = useFolder(commands.getLogDirPath);
  const model = useSpeechModel();

  return (
    <div className="about-tab">
      <SettingsGroup title={t("settings.about.title")}>
        <SettingRow title={t("settings.about.version.title")} description={t("settings.about.version.description")}>
          <span className="version-text">{version ? `v${version}` : ""}</span>
          {updateControl}
        </SettingRow>
        <ToggleRow
          label={t("settings.about.whatsNewUpdates.label")}
          description={t("settings.about.whatsNewUpdates.description")}
          checked={settings?.show_whats_new_on_update ?? true}
          onChange={(v) => void updateSetting("show_whats_new_on_update", v)}
          isUpdating={isUpdating("show_whats_new_on_update")}
        />
        <SettingRow title={t("quib.about.website.title")} description={t("quib.about.website.description")}>
          <LinkButton url={WEBSITE}>{t("quib.about.website.button")}</LinkButton>
        </SettingRow>
        <SettingRow title={t("quib.about.privacy.title")} description={t("quib.about.privacy.description")}>
          <LinkButton url={PRIVACY_PAGE}>{t("quib.about.privacy.button")}</LinkButton>
        </SettingRow>
        <SettingRow title={t("quib.about.terms.title")} description={t("quib.about.terms.description")}>
          <LinkButton url={TERMS_PAGE}>{t("quib.about.terms.button")}</LinkButton>
        </SettingRow>
        <SettingRow title={t("quib.about.feedback.title")} description={t("quib.about.feedback.description")}>
          <span className="support-address">{SUPPORT_EMAIL}</span>
          <LinkButton url={`mailto:${SUPPORT_EMAIL}`}>{t("quib.about.feedback.button")}</LinkButton>
        </SettingRow>
        {appDir.state === "loading" ? (
          <div className="folder-placeholder" aria-busy="true" />
        ) : appDir.state === "failed" ? (
          <FolderError error={appDir.error} fallbackKey="settings.about.appDataDirectory.loadFailed" />
        ) : (
          <SettingRow
            title={t("settings.about.appDataDirectory.title")}
            description={t("settings.about.appDataDirectory.description")}
            layout="stacked"
          >
            <OpenableFolder path={appDir.path} open={commands.openAppDataDir} />
          </SettingRow>
        )}
        <SettingRow title={t("settings.debug.logDirectory.title")} description={t("settings.debug.logDirectory.description")} layout="stacked">
          {logDir.state === "loading" ? (
            <div className="folder-placeholder small" aria-busy="true" />
          ) : logDir.state === "failed" ? (
            <FolderError error={logDir.error} fallbackKey="settings.debug.logDirectory.loadFailed" />
          ) : (
            <OpenableFolder path={logDir.path} open={commands.openLogDir} />
          )}
        </SettingRow>
      </SettingsGroup>

      <SettingsGroup title={t("quib.about.creditsTitle")}>
        <SettingRow title={t("quib.about.velto.title")} description={t("quib.about.velto.description")} layout="stacked">
          <div className="credit-actions">
            <LinkButton url={VELTO_SOURCE_PAGE}>{t("quib.about.velto.button")}</LinkButton>
          </div>
          <License summary={t("quib.about.velto.license")} text={mitLicense} />
        </SettingRow>
        {model ? (
          <SettingRow
            className="speech-model"
            title={<span dir="auto">{model.name}</span>}
            description={t("quib.about.model.description", { model: model.name })}
            layout="stacked"
          />
        ) : null}
        {/* The speech engine and model data this version ships and runs. */}
        <SettingRow title={t("quib.about.pocketsphinx.title")} description={t("quib.about.pocketsphinx.description")} layout="stacked">
          <div className="credit-actions">
            <LinkButton url={POCKETSPHINX_PAGE}>{t("quib.about.pocketsphinx.button")}</LinkButton>
          </div>
          <License summary={t("quib.about.pocketsphinx.license")} text={pocketsphinxLicense} />
        </SettingRow>
        <SettingRow title={t("quib.about.noto.title")} description={t("quib.about.noto.description")} layout="stacked">
          <License summary={t("quib.about.noto.license")} text={oflLicense} />
        </SettingRow>
      </SettingsGroup>
    </div>
  );
}
