// The improvement programme in the settings: a switch that asks first (what
// joining or leaving means) and only then changes the choice; the result
// says whether the service has it yet. The row's line links to the
// programme's page.
import { useEffect, useState } from "react";
import "../../styles/account.css";
import { useTranslation } from "react-i18next";

import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { SettingsGroup } from "../../components/settings/SettingsGroup";
import { Switch } from "../../components/settings/Switch";
import { IMPROVE_PAGE } from "../../lib/product";
import { openExternal } from "../../lib/shell";
import { useConsent } from "../../stores/consent";

/**
 * A text whose words marked "<link>…</link>" are the link to the programme's
 * page. (The marker is an empty element to an HTML reader, so a generic
 * marked-text component would put the words after an empty link.)
 */
function LinkedText({ text }: { text: string }) {
  const marked = /<link>([\s\S]*?)<\/link>/.exec(text);
  if (!marked) return <>{text}</>;
  return (
    <>
      {text.slice(0, marked.index)}
      <a
        className="improve-link"
        href={IMPROVE_PAGE}
        onClick={(e) => {
          e.preventDefault();
          void openExternal(IMPROVE_PAGE);
        }}
      >
        {marked[1]}
      </a>
      {text.slice(marked.index + marked[0].length)}
    </>
  );
}

export function ImprovementSection() {
  const { t } = useTranslation();
  const { state, load, choose } = useConsent();
  const [asking, setAsking] = useState<"join" | "leave" | null>(null);
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<string | null>(null);
  useEffect(() => {
    load().catch((e: unknown) => console.error("Failed to load consent state:", e));
  }, [load]);
  const confirm = async () => {
    const joining = asking === "join";
    setBusy(true);
    let r = null;
    try {
      r = await choose(joining);
    } catch (e) {
      console.error("Failed to change the improvement programme:", e);
    }
    setBusy(false);
    setAsking(null);
    if (!r) setResult("quib.improve.error");
    else if (!r.synced) setResult("quib.improve.pending");
    else setResult(joining ? "quib.improve.joinedDone" : "quib.improve.leftDone");
  };
  return (
    <SettingsGroup title={t("quib.improve.title")}>
      <div className="improve-row">
        <div className="improve-text">
          <div className="improve-title">{t("quib.improve.join")}</div>
          <div className="improve-line">{result ? t(result) : <LinkedText text={t("quib.improve.description")} />}</div>
        </div>
        <Switch
          checked={state?.improve === true}
          disabled={state === null || busy}
          label={t("quib.improve.join")}
          onChange={(on) => {
            setResult(null);
            setAsking(on ? "join" : "leave");
          }}
        />
      </div>
      <Dialog
        open={asking !== null}
        onOpenChange={(open) => !open && setAsking(null)}
        title={asking === "join" ? t("quib.improve.confirmJoinTitle") : t("quib.improve.confirmLeaveTitle")}
        closeLabel={t("common.close")}
        footer={
          <>
            <Button variant="secondary" onClick={() => setAsking(null)}>
              {t("quib.ai.account.cancel")}
            </Button>
            <Button disabled={busy} onClick={() => void confirm()}>
              {asking === "join" ? t("quib.improve.confirmJoinButton") : t("quib.improve.confirmLeaveButton")}
            </Button>
          </>
        }
      >
        <p>{asking === "join" ? t("quib.improve.confirmJoin") : t("quib.improve.confirmLeave")}</p>
      </Dialog>
    </SettingsGroup>
  );
}
