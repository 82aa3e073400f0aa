// Where a path may break across lines: only after its separators ("/" and
// "\"), so that a folder shown in a narrow box reads "…/recordings/" above
// the next folder's name, never "…/re" above "cordings".

/** A stretch of a text: words as they are, or one path cut after its separators. */
export type TextPart = { kind: "text"; text: string } | { kind: "path"; pieces: string[] };

// A word: a run of characters other than white space and the directional
// isolates the texts are wrapped in (those stay outside a path).
const WORD = /[^\s\u2066-\u2069]+/g;
const SEPARATORS = /[/\\]+/g;

/**
 * `word` cut after each run of separators that has something of the word on
 * both sides (a leading "/" stays with the first name, a trailing one with
 * the last; "//" is not cut in two). Joined, the pieces are `word` again.
 */
export function pathPieces(word: string): string[] {
  const pieces: string[] = [];
  let start = 0;
  for (const run of word.matchAll(SEPARATORS)) {
    const end = run.index + run[0].length;
    if (run.index === 0 || end >= word.length) continue;
    pieces.push(word.slice(start, end));
    start = end;
  }
  pieces.push(word.slice(start));
  return pieces;
}

/**
 * `text` with each word that holds a separator between two of its parts
 * marked as a path, cut after its separators; the rest as it is. Joined,
 * the parts are `text` again.
 */
export function pathParts(text: string): TextPart[] {
  const parts: TextPart[] = [];
  let plain = "";
  let at = 0;
  for (const word of text.matchAll(WORD)) {
    const pieces = pathPieces(word[0]);
    if (pieces.length < 2) continue;
    plain += text.slice(at, word.index);
    if (plain) parts.push({ kind: "text", text: plain });
    plain = "";
    parts.push({ kind: "path", pieces });
    at = word.index + word[0].length;
  }
  plain += text.slice(at);
  if (plain) parts.push({ kind: "text", text: plain });
  return parts;
}
