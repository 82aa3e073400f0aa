// Custom-word lists: cleaning a word, reading a word list from a file's
// bytes (UTF-8, else Big5) and merging words into a list without
// duplicates.
//
// Apostrophes are part of names (O'Brien) and stay in a word; the program
// escapes them where it builds prompts from the words.

/** Longest word, in UTF-16 code units. */
export const WORD_LIMIT = 50;

/** Removes <, > and double quotes, folds white space to single spaces and trims. */
export function cleanWord(text: string): string {
  return text.replace(/[<>"]/g, "").replace(/\s+/g, " ").trim();
}

/** The text of a file: UTF-8 when every sequence is valid, else Big5. */
export function readFileBytes(bytes: ArrayBuffer | Uint8Array): string {
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    return new TextDecoder("big5").decode(bytes);
  }
}

/** The words of a list: the first field (before a comma or tab) of each line, unquoted and cleaned. */
export function readWordList(text: string): string[] {
  const body = text.startsWith("\uFEFF") ? text.slice(1) : text;
  const words: string[] = [];
  for (const line of body.split(/\r?\n/)) {
    let field = (line.split(/[,\t]/)[0] ?? "").trim();
    if (field.length >= 2 && field.startsWith('"') && field.endsWith('"')) field = field.slice(1, -1);
    const word = cleanWord(field);
    if (word) words.push(word);
  }
  return words;
}

export type MergeResult = { words: string[]; added: number; duplicates: number; tooLong: number };

/** Appends the incoming words that are not too long and not already present (ignoring case). */
export function mergeWords(existing: readonly string[], incoming: readonly string[]): MergeResult {
  const words = [...existing];
  const seen = new Set(existing.map((w) => w.toLowerCase()));
  let added = 0;
  let duplicates = 0;
  let tooLong = 0;
  for (const word of incoming) {
    if (word.length > WORD_LIMIT) {
      tooLong++;
      continue;
    }
    const key = word.toLowerCase();
    if (seen.has(key)) {
      duplicates++;
      continue;
    }
    words.push(word);
    seen.add(key);
    added++;
  }
  return { words, added, duplicates, tooLong };
}
