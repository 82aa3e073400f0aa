// What a failed model download tells the user on the model's row: the kind of
// failure, read from the program's text (which the log and the notices keep
// in full).
export type DownloadFailureKind = "offline" | "server" | "damaged" | "disk" | "other";

const KINDS: readonly [DownloadFailureKind, RegExp][] = [
  ["disk", /no space left|disk quota|read-only file system|permission denied/i],
  ["damaged", /verification failed|failed to verify|corrupt|download incomplete|more than the expected|size differs|advertises .* bytes/i],
  ["offline", /resolve (host|proxy)|couldn'?t connect|could not connect|connection (refused|reset)|timed? ?out|no response within|stalled|network is unreachable/i],
  ["server", /http \d{3}|redirect|content-range|hub returned|server returned/i],
];

export function downloadFailureKind(error: string): DownloadFailureKind {
  for (const [kind, pattern] of KINDS) if (pattern.test(error)) return kind;
  return "other";
}
