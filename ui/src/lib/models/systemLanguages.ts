// The languages the operating system prefers, as the program places them in
// the page (`__VELTO_SYSTEM_LANGUAGES__`); without them the page's own
// language, with English beside it.
import { normalizeLanguage } from "./catalog";

type SystemLanguages = { languages?: unknown; chinese_script?: unknown };

export function systemLanguages(): string[] {
  const global = (window as unknown as { __VELTO_SYSTEM_LANGUAGES__?: SystemLanguages }).__VELTO_SYSTEM_LANGUAGES__;
  const listed = Array.isArray(global?.languages) ? global.languages.filter((l): l is string => typeof l === "string" && l !== "") : [];
  if (listed.length > 0) return listed;
  const browser = normalizeLanguage(typeof navigator === "undefined" ? "" : (navigator.language ?? ""));
  if (browser && browser !== "en") return [browser, "en"];
  return ["en"];
}
