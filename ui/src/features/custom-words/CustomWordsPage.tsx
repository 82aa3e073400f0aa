// The custom words page: add a word, import a list from a CSV or text file,
// turn auto-learn on or off, and browse, select, edit and delete the words.
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { useTranslation } from "react-i18next";

import "../../styles/custom-words.css";
import { Button } from "../../components/Button";
import { Icon } from "../../components/Icon";
import { SettingsGroup } from "../../components/settings/SettingsGroup";
import { Switch } from "../../components/settings/Switch";
import { TextField } from "../../components/settings/TextField";
import { commands } from "../../lib/bindings/client";
import { listen, subscription } from "../../lib/ipc";
import { cleanWord, mergeWords, readFileBytes, readWordList, WORD_LIMIT } from "../../lib/words";
import { notify } from "../../stores/notices";
import { useSettings } from "../../stores/settings";
import { WordGrid } from "./WordGrid";

const composing = (e: KeyboardEvent) => e.nativeEvent.isComposing || e.keyCode === 229;

export function CustomWordsPage() {
  const { t } = useTranslation();
  const { settings, updateSetting, isUpdating, refreshSettings } = useSettings();
  const words = settings?.custom_words ?? [];
  const [text, setText] = useState("");
  const [learned, setLearned] = useState<Set<string>>(new Set());
  const file = useRef<HTMLInputElement>(null);
  const writing = isUpdating("custom_words");

  const loadLearned = useCallback(async () => {
    try {
      const records = await commands.getAutoLearnRecords();
      setLearned(new Set(records.filter((r) => r.learned_term).map((r) => r.learned_term!.toLowerCase())));
    } catch (e) {
      console.error("Failed to load auto-learn records:", e);
    }
  }, []);

  useEffect(() => {
    void loadLearned();
    return subscription(
      listen("auto-learn-learned", () => {
        void refreshSettings();
        void loadLearned();
      }),
    );
  }, [loadLearned, refreshSettings]);

  const cleaned = cleanWord(text);
  const canAdd = cleaned !== "" && cleaned.length <= WORD_LIMIT && !writing;

  const add = () => {
    if (!canAdd) return;
    const merged = mergeWords(words, [cleaned]);
    if (merged.added === 0) {
      notify({ title: t("settings.advanced.customWords.duplicate", { word: cleaned }) });
      return;
    }
    void updateSetting("custom_words", merged.words);
    setText("");
  };

  // The list as it is when the file has been read.
  const latest = useRef(words);
  latest.current = words;

  const importFile = async (chosen: File) => {
    try {
      const list = readWordList(readFileBytes(new Uint8Array(await chosen.arrayBuffer())));
      if (list.length === 0) {
        notify({ title: t("quib.customWords.importEmpty") });
        return;
      }
      const merged = mergeWords(latest.current, list);
      if (merged.added > 0) void updateSetting("custom_words", merged.words);
      const skipped = merged.duplicates + merged.tooLong;
      notify({
        title:
          skipped === 0
            ? t("quib.customWords.importDone", { added: merged.added, count: merged.added })
            : t("quib.customWords.importDoneSkipped", { added: merged.added, skipped, count: merged.added }),
        level: "success",
      });
    } catch (e) {
      console.error("Failed to import custom words:", e);
      notify({ title: t("quib.customWords.importFailed") });
    }
  };

  return (
    <div className="custom-words-page">
      <SettingsGroup title={t("quib.customWords.addTitle")} description={t("quib.customWords.addDescription")}>
        <div className="add-word">
          <TextField
            variant="compact"
            value={text}
            placeholder={t("settings.advanced.customWords.placeholder")}
            aria-label={t("settings.advanced.customWords.placeholder")}
            disabled={writing}
            onChange={(e) => setText(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !composing(e)) {
                e.preventDefault();
                add();
              }
            }}
          />
          <Button variant="primary" size="md" disabled={!canAdd} onClick={add}>
            {t("settings.advanced.customWords.add")}
          </Button>
        </div>
      </SettingsGroup>
      <SettingsGroup title={t("quib.customWords.importTitle")} description={t("quib.customWords.importDescription")}>
        <div className="import-words">
          <input
            ref={file}
            type="file"
            accept=".csv,.txt,text/csv,text/plain"
            hidden
            onChange={(e) => {
              const chosen = e.target.files?.[0];
              e.target.value = "";
              if (chosen) void importFile(chosen);
            }}
          />
          <Button variant="secondary" size="md" className="with-icon" disabled={writing} onClick={() => file.current?.click()}>
            <Icon name="upload" size={14} />
            {t("quib.customWords.importButton")}
          </Button>
        </div>
      </SettingsGroup>
      <div className="auto-learn-row">
        <h3 id="auto-learn-label" className="auto-learn-title">
          {t("quib.customWords.autoLearnGroup")}
        </h3>
        <Switch
          labelledBy="auto-learn-label"
          checked={settings?.auto_learn_enabled ?? true}
          disabled={isUpdating("auto_learn_enabled")}
          onChange={(on) => void updateSetting("auto_learn_enabled", on)}
        />
      </div>
      <SettingsGroup title={t("quib.customWords.listTitle", { count: words.length })}>
        {words.length === 0 ? (
          <p className="words-empty">{t("quib.customWords.empty")}</p>
        ) : (
          <WordGrid words={words} learned={learned} writing={writing} onChange={(next) => void updateSetting("custom_words", next)} />
        )}
      </SettingsGroup>
    </div>
  );
}
