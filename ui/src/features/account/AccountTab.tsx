// The account tab: the profile (avatar letter, name, e-mail, nickname), the
// Google sign-in through the browser with its one-time code, the signed-in
// devices, and deleting the account. Failures show in place with the
// interface's own texts, never the program's error text.
import "../../styles/account.css";
import { useEffect, useState } from "react";
import { useTranslation } from "react-i18next";

import { Button } from "../../components/Button";
import { Dialog } from "../../components/Dialog";
import { SettingRow } from "../../components/settings/SettingRow";
import { SettingsGroup } from "../../components/settings/SettingsGroup";
import { TextField } from "../../components/settings/TextField";
import { commands } from "../../lib/bindings/client";
import type { AccountSession } from "../../lib/bindings/records";
import { dateFormat } from "../../lib/format";
import { currentLanguage } from "../../lib/i18n";
import { listen, subscription } from "../../lib/ipc";
import { avatarLetter, displayName, useCloud, useCloudSlot } from "../../stores/cloud";

const ERROR = "quib.ai.account.error";
const SESSION_LIMIT = 5;

type SignIn = { kind: "idle" } | { kind: "waiting"; code: string } | { kind: "message"; key: string };

/** "LAB-PC (Windows)": the device name (or the product's) with the platform of the client text. */
export function deviceLabel(session: Pick<AccountSession, "client" | "device_name">): string {
  const name = session.device_name || "Quibquibquib";
  const platform = /\(([^)]*)\)/.exec(session.client ?? "")?.[1];
  return platform !== undefined ? `${name} (${platform})` : name;
}

/** Whether the typed confirmation names the account: trimmed, ignoring case. */
export function confirmsEmail(typed: string, email: string): boolean {
  return typed.trim().toLowerCase() === email.trim().toLowerCase() && email !== "";
}

function when(ms: number): string {
  if (ms <= 0) return "—";
  return dateFormat(currentLanguage(), { year: "numeric", month: "numeric", day: "numeric", hour: "numeric", minute: "2-digit" }).format(ms);
}

function Profile() {
  const { t } = useTranslation();
  const status = useCloudSlot("status");
  const email = status?.email ?? "";
  const name = displayName(status, t("quib.menu.guest"));
  const [nickname, setNickname] = useState(status?.nickname ?? "");
  const [nickError, setNickError] = useState<string | null>(null);
  const [signIn, setSignIn] = useState<SignIn>({ kind: "idle" });
  const [busy, setBusy] = useState(false);
  const reloadStatus = () => void useCloud.getState().load("status", true);

  useEffect(() => setNickname(status?.nickname ?? ""), [status?.nickname]);

  useEffect(
    () =>
      subscription(
        listen<string>("quib-cloud-login", ({ payload }) => {
          if (payload === "cancelled") {
            setSignIn({ kind: "idle" });
            return;
          }
          const key = payload === "done" ? "quib.ai.account.done" : payload === "expired" ? "quib.ai.account.expired" : "quib.ai.account.failed";
          setSignIn({ kind: "message", key });
          reloadStatus();
        }),
      ),
    [],
  );

  const saveNickname = async () => {
    if (nickname.trim() === (status?.nickname ?? "")) return;
    const r = await commands.quibCloudSetNickname(nickname).catch(() => ({ status: "error" as const, error: "" }));
    if (r.status === "ok") {
      setNickname(r.data ?? "");
      setNickError(null);
      reloadStatus();
    } else setNickError(r.error === "bad_nickname" ? "quib.account.nickname.invalid" : ERROR);
  };

  const link = async () => {
    setBusy(true);
    const r = await commands.quibCloudLogin().catch(() => ({ status: "error" as const, error: "" }));
    setBusy(false);
    if (r.status === "ok") {
      setSignIn({ kind: "waiting", code: r.data.code });
      reloadStatus();
    } else setSignIn({ kind: "message", key: r.error === "login_disabled" ? "quib.ai.account.unavailable" : ERROR });
  };
  const cancel = async () => {
    await commands.quibCloudCancelLogin().catch(() => undefined);
    setSignIn({ kind: "idle" });
  };
  const signOut = async () => {
    setBusy(true);
    await commands.quibCloudLogout().catch(() => undefined);
    useCloud.getState().forgetAccount();
    setBusy(false);
    setSignIn({ kind: "idle" });
    reloadStatus();
  };

  const description =
    signIn.kind === "waiting" ? t("quib.ai.account.waiting") : signIn.kind === "message" ? t(signIn.key) : email || t("quib.account.notBound");

  return (
    <SettingsGroup title={t("quib.account.profile")} description={email ? undefined : t("quib.account.description")}>
      <div className="account-header">
        <span className="account-avatar" aria-hidden="true">
          {avatarLetter(name)}
        </span>
        <div>
          <div className="account-name">{name}</div>
          <div className="account-email" dir="auto">{email || t("quib.account.notBound")}</div>
        </div>
      </div>
      <SettingRow title={t("quib.account.nickname.title")} description={nickError ? t(nickError) : undefined} grouped>
        <TextField
          className="account-nickname"
          value={nickname}
          maxLength={20}
          placeholder={t("quib.account.nickname.placeholder")}
          aria-label={t("quib.account.nickname.title")}
          onChange={(e) => {
            setNickname(e.target.value);
            setNickError(null);
          }}
          onKeyDown={(e) => {
            if (e.key === "Enter") e.currentTarget.blur();
          }}
          onBlur={() => void saveNickname()}
        />
      </SettingRow>
      <SettingRow title={t("quib.ai.account.title")} description={<span data-testid="google-row">{description}</span>} grouped>
        {signIn.kind === "waiting" ? (
          <>
            <span className="account-code">{signIn.code}</span>
            <Button variant="secondary" size="sm" onClick={() => void cancel()}>
              {t("quib.ai.account.cancel")}
            </Button>
          </>
        ) : email ? (
          <Button variant="secondary" size="sm" disabled={busy} onClick={() => void signOut()}>
            {t("quib.ai.account.logout")}
          </Button>
        ) : (
          <Button variant="primary" size="sm" disabled={busy || status?.offline === true} onClick={() => void link()}>
            {t("quib.ai.account.bind")}
          </Button>
        )}
      </SettingRow>
    </SettingsGroup>
  );
}

function Devices({ email }: { email: string }) {
  const { t } = useTranslation();
  const account = useCloudSlot("account", false);
  const [message, setMessage] = useState<string | null>(null);
  useEffect(() => void useCloud.getState().load("account"), [email]);
  const sessions = account?.sessions ?? [];
  const reload = () => void useCloud.getState().load("account", true);
  const act = async (run: () => Promise<{ status: string }>, ok: string) => {
    const r = await run().catch(() => ({ status: "error" }));
    setMessage(r.status === "ok" ? ok : ERROR);
    reload();
  };
  const description = message ? t(message) : sessions.length >= SESSION_LIMIT ? t("quib.account.sessions.full", { count: SESSION_LIMIT }) : undefined;
  return (
    <SettingsGroup title={t("quib.account.sessions.title")} description={description}>
      {account ? (
        <table className="account-sessions">
          <thead>
            <tr>
              <th>{t("quib.account.sessions.computer")}</th>
              <th>{t("quib.account.sessions.signedIn")}</th>
              <th>{t("quib.account.sessions.lastUsed")}</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {sessions.map((s) => (
              <tr key={s.id} data-session={s.id}>
                <td>
                  <bdi>{deviceLabel(s)}</bdi>
                  {s.current ? <span className="account-badge">{t("quib.account.sessions.thisComputer")}</span> : null}
                </td>
                <td>{when(s.created_at)}</td>
                <td>{when(s.last_used_at)}</td>
                <td>
                  {s.current ? null : (
                    <Button variant="secondary" size="sm" onClick={() => void act(() => commands.quibCloudLogoutSession(s.id), "quib.account.sessions.loggedOut")}>
                      {t("quib.account.sessions.logout")}
                    </Button>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
      <SettingRow title={t("quib.account.sessions.logoutOthers")} grouped>
        <Button
          variant="secondary"
          size="sm"
          disabled={!sessions.some((s) => !s.current)}
          onClick={() => void act(() => commands.quibCloudLogoutOthers(), "quib.account.sessions.loggedOutOthers")}
        >
          {t("quib.account.sessions.logoutOthersButton")}
        </Button>
      </SettingRow>
    </SettingsGroup>
  );
}

function DeleteAccount({ email }: { email: string }) {
  const { t } = useTranslation();
  const [open, setOpen] = useState(false);
  const [typed, setTyped] = useState("");
  const [failed, setFailed] = useState(false);
  const [busy, setBusy] = useState(false);
  const items = t("quib.account.delete.items", { returnObjects: true }) as unknown;
  const confirm = async () => {
    setBusy(true);
    // Sent trimmed: the comparison above ignores the spaces around it.
    const r = await commands.quibCloudDeleteAccount(typed.trim()).catch(() => ({ status: "error" as const }));
    setBusy(false);
    if (r.status === "ok") {
      useCloud.getState().forgetAccount();
      setOpen(false);
      void useCloud.getState().load("status", true);
    } else setFailed(true);
  };
  return (
    <SettingsGroup title={t("quib.account.delete.title")}>
      <SettingRow title={t("quib.account.delete.description")} grouped>
        <Button
          variant="danger"
          size="sm"
          onClick={() => {
            setTyped("");
            setFailed(false);
            setOpen(true);
          }}
        >
          {t("quib.account.delete.button")}
        </Button>
      </SettingRow>
      <Dialog
        open={open}
        onOpenChange={setOpen}
        title={t("quib.account.delete.confirmTitle")}
        closeLabel={t("common.close")}
        footer={
          <>
            <Button variant="secondary" onClick={() => setOpen(false)}>
              {t("quib.ai.account.cancel")}
            </Button>
            <Button variant="danger" disabled={busy || !confirmsEmail(typed, email)} onClick={() => void confirm()}>
              {t("quib.account.delete.confirmButton")}
            </Button>
          </>
        }
      >
        <p>{t("quib.account.delete.warning")}</p>
        <ul>{Array.isArray(items) ? items.map((i) => <li key={String(i)}>{String(i)}</li>) : null}</ul>
        <p>{t("quib.account.delete.local")}</p>
        <label className="account-confirm">
          {t("quib.account.delete.typeEmail", { email })}
          <TextField
            value={typed}
            placeholder={email}
            onChange={(e) => {
              setTyped(e.target.value);
              setFailed(false);
            }}
          />
        </label>
        {failed ? <p className="account-warning">{t(ERROR)}</p> : null}
      </Dialog>
    </SettingsGroup>
  );
}

export function AccountTab() {
  const status = useCloudSlot("status");
  const email = status?.email ?? "";
  return (
    <div className="account-tab" data-signed-in={email ? "yes" : "no"}>
      <Profile />
      {email ? (
        <>
          <Devices email={email} />
          <DeleteAccount email={email} />
        </>
      ) : null}
    </div>
  );
}
