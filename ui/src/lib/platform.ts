// The operating system the page runs on, by the names the interface uses.
export type PlatformName = "windows" | "macos" | "linux";

export function platformName(): PlatformName {
  const agent = typeof navigator === "undefined" ? "" : navigator.userAgent;
  if (/Windows/i.test(agent)) return "windows";
  if (/Mac OS X|Macintosh/i.test(agent)) return "macos";
  return "linux";
}
