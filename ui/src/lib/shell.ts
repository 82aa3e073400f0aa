// The shell's services the pages use beside the program's commands: the
// running version and the system's opener for web pages and mail links.
import { useEffect, useState } from "react";

import { invoke } from "./ipc";

type UnopenedReport = (url: string) => void;
let reportUnopened: UnopenedReport | null = null;

/**
 * Who tells the user about an address the system could not open (the
 * notices, which sit above this layer); the last one set is used.
 */
export function reportUnopenedLinksTo(report: UnopenedReport | null): void {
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
    reportUnopened?.(url);
    return false;
  }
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
