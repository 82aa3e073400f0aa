// The shell's services the pages use beside the program's commands: the
// running version, the system's opener for web pages and mail links, and
// the opening of the program's folders in the file manager.
import { useEffect, useState } from "react";

import { invoke, type Result } from "./ipc";

/** What the system could not open: a web page or mail link, or one of the program's folders. */
export type Unopened = { kind: "link"; url: string } | { kind: "folder"; path: string };

type UnopenedReport = (what: Unopened) => void;
let reportUnopened: UnopenedReport | null = null;

/**
 * Who tells the user about an address or a folder the system could not
 * open (the notices, which sit above this layer); the last one set is used.
 */
export function reportUnopenedTo(report: UnopenedReport | null): void {
  reportUnopened = report;
}

/**
 * Opens a web page or a mail link with the system's opener. When it cannot
 * (no browser or mail program, a refusal), the failure is logged and the
 * user is told, with the address; resolves to whether it opened.
 */
export async function openExternal(url: string): Promise<boolean> {
  try {
    await invoke("plugin:opener|open_url", { url });
    return true;
  } catch (e) {
    console.error(`Failed to open ${url}:`, e);
    reportUnopened?.({ kind: "link", url });
    return false;
  }
}

/**
 * Opens one of the program's folders in the file manager with `command`
 * (the program's command for that folder). When it cannot (no file manager
 * registered, the folder gone), the failure is logged and the user is told,
 * with `path`: the folder the command opens, or a function that finds it
 * (asked only then; a failure there leaves the path out). The user is told
 * by `tell` when given (a page that says so beside the button pressed), else
 * by the notices. Resolves to whether it opened.
 */
export async function openFolder(
  command: () => Promise<Result<null, string>>,
  path: string | (() => Promise<string>),
  tell?: (path: string) => void,
): Promise<boolean> {
  let error: unknown;
  try {
    const r = await command();
    if (r.status === "ok") return true;
    error = r.error;
  } catch (e) {
    error = e;
  }
  let shown = "";
  try {
    shown = typeof path === "string" ? path : await path();
  } catch (e) {
    console.error("Failed to find the folder's path:", e);
  }
  console.error(`Failed to open ${shown || "the folder"}:`, error);
  if (tell) tell(shown);
  else reportUnopened?.({ kind: "folder", path: shown });
  return false;
}

/**
 * The address a user copies instead of a link: a mail link's e-mail
 * address (without "mailto:" and what follows "?"), any other link as it is.
 */
export function copyableAddress(url: string): string {
  const mail = /^mailto:([^?]*)/i.exec(url);
  if (!mail) return url;
  try {
    return decodeURIComponent(mail[1]!);
  } catch {
    return mail[1]!;
  }
}

/** The running version's text, "" until the shell answers (a failure is logged). */
export function useAppVersion(): string {
  const [version, setVersion] = useState("");
  useEffect(() => {
    let live = true;
    invoke<string>("plugin:app|version").then(
      (v) => live && setVersion(v),
      (e: unknown) => console.error("Failed to get the app version:", e),
    );
    return () => {
      live = false;
    };
  }, []);
  return version;
}
