// The release notes built into the interface (release-notes/<version>.md,
// and <version>.<platform>.md for what concerns one platform only), their
// dates, version comparison, the changelog's list and the choice of the note
// the What's New dialog shows after an update.
import { platformName, type PlatformName } from "./platform";

export type Version = readonly [number, number, number];

/** A version text as three numbers: trimmed, a leading "v" dropped, anything after the third number ignored. */
export function parseVersion(text: string): Version | null {
  const m = /^[vV]?(\d+)\.(\d+)\.(\d+)/.exec(text.trim());
  return m ? [Number(m[1]), Number(m[2]), Number(m[3])] : null;
}

export function compareVersions(a: Version, b: Version): number {
  for (let i = 0; i < 3; i++) if (a[i] !== b[i]) return (a[i] ?? 0) - (b[i] ?? 0);
  return 0;
}

/** The release date of each version that has one (year-month-day). */
export const RELEASE_DATES: Readonly<Record<string, string>> = {
  "0.3.0": "2026-12-08",
  "0.2.5": "2026-11-29",
  "0.2.4": "2026-11-29",
  "0.2.3": "2026-11-29",
  "0.2.2": "2026-11-28",
  "0.2.1": "2026-11-24",
  "0.2.0": "2026-11-24",
  "0.1.1": "2026-11-22",
  "0.1.0": "2026-11-11",
};

/** The notes by name ("0.3.0", "0.3.0.linux"). */
export type NoteBundle = Readonly<Record<string, string>>;

const files = import.meta.glob<string>("./release-notes/*.md", { eager: true, query: "?raw", import: "default" });

/** The notes built into the interface. */
export const RELEASE_NOTES: NoteBundle = Object.fromEntries(
  Object.entries(files).map(([path, text]) => [path.replace(/^.*\//, "").replace(/\.md$/, ""), text]),
);

const PLATFORMS: readonly PlatformName[] = ["linux", "macos", "windows"];
const isBlank = (text: string | undefined) => text === undefined || text.trim() === "";

/** The note of a version on a platform: the shared text, then the platform's own, each only when not blank. */
export function noteFor(version: string, bundle: NoteBundle = RELEASE_NOTES, platform: PlatformName = platformName()): string | null {
  const parts = [bundle[version], bundle[`${version}.${platform}`]].filter((t): t is string => !isBlank(t));
  return parts.length === 0 ? null : parts.map((t) => t.trim()).join("\n\n");
}

/** The versions that have a note on the platform. */
function noteVersions(bundle: NoteBundle, platform: PlatformName): string[] {
  const versions = new Set<string>();
  for (const name of Object.keys(bundle)) {
    const m = /^(\d+\.\d+\.\d+)(?:\.([a-z]+))?$/.exec(name);
    if (!m || (m[2] !== undefined && !PLATFORMS.includes(m[2] as PlatformName))) continue;
    if (noteFor(m[1] ?? "", bundle, platform) !== null) versions.add(m[1] ?? "");
  }
  return [...versions];
}

export type ReleaseNoteItem = { version: string; markdown: string; date: string | null };

// A version with every number padded to four digits: compared as text it
// orders as the versions do.
const padded = (version: string) => version.split(".").map((n) => n.padStart(4, "0")).join(".");

/** The changelog: one item per version with a shared note, newest first. */
export function releaseNoteList(bundle: NoteBundle = RELEASE_NOTES): ReleaseNoteItem[] {
  return Object.keys(bundle)
    .filter((name) => /^\d+\.\d+\.\d+$/.test(name) && !isBlank(bundle[name]))
    .map((version) => ({ version, markdown: (bundle[version] ?? "").trim(), date: RELEASE_DATES[version] ?? null }))
    .sort((a, b) => (padded(a.version) < padded(b.version) ? 1 : padded(a.version) > padded(b.version) ? -1 : 0));
}

/**
 * The note to show after an update: the newest note not newer than the
 * running version and newer than the last one seen. A last seen version
 * newer than the running one (a downgrade) counts as none seen.
 */
export function whatsNewVersion(
  running: string,
  lastSeen: string,
  bundle: NoteBundle = RELEASE_NOTES,
  platform: PlatformName = platformName(),
): string | null {
  const now = parseVersion(running);
  if (!now) return null;
  let seen = parseVersion(lastSeen);
  if (seen && compareVersions(seen, now) > 0) seen = null;
  let best: { text: string; version: Version } | null = null;
  for (const text of noteVersions(bundle, platform)) {
    const version = parseVersion(text);
    if (!version || compareVersions(version, now) > 0) continue;
    if (seen && compareVersions(version, seen) <= 0) continue;
    if (!best || compareVersions(version, best.version) > 0) best = { text, version };
  }
  return best?.text ?? null;
}

/** A release date in the interface language with the numeric year, the long month name and the numeric day; "" without one. */
export function formatReleaseDate(date: string | null, language: string): string {
  const m = date ? /^(\d{4})-(\d{2})-(\d{2})$/.exec(date) : null;
  if (!m) return "";
  const day = new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  try {
    return new Intl.DateTimeFormat(language, { year: "numeric", month: "long", day: "numeric" }).format(day);
  } catch {
    return new Intl.DateTimeFormat("en", { year: "numeric", month: "long", day: "numeric" }).format(day);
  }
}
