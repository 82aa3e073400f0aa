// The shell's services the pages use beside the program's commands: the
// running version and the system's opener for web pages and mail links.
import { useEffect, useState } from "react";

import { invoke } from "./ipc";

/** Opens a web page or a mail link with the system's opener; a failure is only logged. */
export function openExternal(url: string): void {
  invoke("plugin:opener|open_url", { url }).catch((e: unknown) => console.error(`Failed to open ${url}:`, e));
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
