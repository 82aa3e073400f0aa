// The consent page: the terms of service and privacy policy (required) and
// the improvement programme (optional), each a checkbox card whose marked
// words open the document instead of ticking the box. When the answer the
// user gave before was lost with a damaged file, the page says so first.
import { useEffect, useState, type MouseEvent, type ReactElement } from "react";
import { Trans, useTranslation } from "react-i18next";

import { WEBSITE } from "../../lib/product";
import { openExternal } from "../../lib/shell";
import { useConsent } from "../../stores/consent";
import { Frame, PrimaryButton } from "./Frame";

function DocLink({ path, children }: { path: string; children?: ReactElement | string }) {
  const open = (e: MouseEvent) => {
    e.preventDefault();
    e.stopPropagation();
    void openExternal(WEBSITE + path);
  };
  return (
    <a className="ob-doc-link" href={WEBSITE + path} onClick={open}>
      {children}
    </a>
  );
}

function CheckCard({ name, checked, onChange, children }: { name: string; checked: boolean; onChange: (v: boolean) => void; children: ReactElement }) {
  return (
    <label className="ob-check-card" data-box={name}>
      <input type="checkbox" name={name} checked={checked} onChange={(e) => onChange(e.target.checked)} />
      <span className="ob-check-text">{children}</span>
    </label>
  );
}

export function ConsentPage({ onBack, onDone }: { onBack?: () => void; onDone: (improve: boolean) => void }) {
  const { t } = useTranslation();
  const choose = useConsent((s) => s.choose);
  const load = useConsent((s) => s.load);
  const damagedStore = useConsent((s) => s.state?.damaged_store ?? null);
  useEffect(() => {
    load().catch((e: unknown) => console.error("Failed to load the consent state:", e));
  }, [load]);
  const [improve, setImprove] = useState(false);
  const [terms, setTerms] = useState(false);
  const [busy, setBusy] = useState(false);
  const start = async () => {
    setBusy(true);
    try {
      await choose(improve);
    } catch (e) {
      console.error("Failed to record consent:", e);
    }
    setBusy(false);
    onDone(improve);
  };
  return (
    <Frame
      screen="consent"
      onBack={onBack}
      primary={<PrimaryButton label={t("quib.consent.start")} disabled={!terms || busy} onClick={() => void start()} />}
    >
      <div className="ob-consent">
        <h1 className="ob-title">{t("quib.consent.title")}</h1>
        {damagedStore !== null ? (
          <p className="ob-consent-reason" role="alert">
            {t("quib.consent.damaged", { path: damagedStore })}
          </p>
        ) : null}
        <CheckCard name="improve" checked={improve} onChange={setImprove}>
          <Trans i18nKey="quib.consent.improve" components={{ improve: <DocLink path="/improve" /> }} />
        </CheckCard>
        <CheckCard name="terms" checked={terms} onChange={setTerms}>
          <Trans
            i18nKey="quib.consent.terms"
            components={{ terms: <DocLink path="/terms" />, privacy: <DocLink path="/privacy" /> }}
          />
        </CheckCard>
      </div>
    </Frame>
  );
}
