import { describe, expect, it } from "vitest";

import { cleanWord, mergeWords, readFileBytes, readWordList } from "./words";

describe("custom word lists", () => {
  it.each([
    ['  "<Ann>"  ', "Ann"],
    ["O'Brien", "O'Brien"],
    ["New\t  York\n", "New York"],
    ['<>"', ""],
  ])("cleans %j to %j", (text, word) => expect(cleanWord(text)).toBe(word));

  it("reads the first field of each line, unquoted, in file order", () => {
    const text = '\uFEFF"Taipei 101",a,b\r\n,starts with a comma\nKaohsiung\tport\n  \n"Quote"d"\nO\'Brien\n';
    expect(readWordList(text)).toEqual(["Taipei 101", "Kaohsiung", "Quoted", "O'Brien"]);
  });

  it("decodes UTF-8 with a byte-order mark, and Big5 when the bytes are not UTF-8", () => {
    const utf8 = new Uint8Array([0xef, 0xbb, 0xbf, ...new TextEncoder().encode("Zoë\n")]);
    expect(readWordList(readFileBytes(utf8))).toEqual(["Zoë"]);
    // 台北 and 高雄 in Big5.
    const big5 = new Uint8Array([0xa5, 0x78, 0xa5, 0x5f, 0x0a, 0xb0, 0xaa, 0xb6, 0xaf, 0x0a]);
    expect(readWordList(readFileBytes(big5))).toEqual(["台北", "高雄"]);
  });

  it("appends new words, skipping case-insensitive duplicates and words over 50 units", () => {
    const fifty = "x".repeat(50);
    const r = mergeWords(["Ann", "Bob"], ["ann", "Carl", fifty, fifty + "y", "carl", "😀".repeat(26)]);
    expect(r).toEqual({ words: ["Ann", "Bob", "Carl", fifty], added: 2, duplicates: 2, tooLong: 2 });
  });
});
