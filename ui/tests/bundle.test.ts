// The built bundle draws no picture with an emoji: a character that only a
// colour-emoji font draws (shown as an empty box on a machine without one)
// appears in none of its scripts, style sheets or pages. Those are the
// characters shown as emoji by default, every pictograph outside the Basic
// Multilingual Plane, and anything asked to be shown as an emoji (U+FE0F);
// symbols that text fonts draw (a check mark, ©) may stay.
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, inject, it } from "vitest";

const EMOJI = /\p{Emoji_Presentation}|[\u{1F000}-\u{1FFFF}]|\uFE0F/gu;

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

describe("the emoji rule", () => {
  it.each([
    ["🍎", true],
    ["🗂", true],
    ["✨", true],
    ["🌐", true],
    ["☺\uFE0F", true],
    ["✓", false],
    ["✦", false],
    ["©", false],
    ["⊞", false],
    ["中文", false],
  ])("%s is an emoji: %s", (text, emoji) => {
    expect(text.match(EMOJI) !== null).toBe(emoji);
  });
});

describe("the built bundle", () => {
  it("uses no emoji in any of its files", () => {
    const dist = inject("dist");
    const found = files(dist)
      .filter((f) => /\.(js|css|html|svg)$/.test(f))
      .flatMap((f) => [...readFileSync(f, "utf8").matchAll(EMOJI)].map((m) => `${relative(dist, f)}: ${m[0]} U+${m[0].codePointAt(0)!.toString(16).toUpperCase()}`));
    expect(found).toEqual([]);
  });
});
