import { describe, expect, it } from "vitest";

import { SUPPORTED_LANGUAGES } from "../locales/languages";
import { moveActive, nextByLetter } from "./menuKeys";

const NAMES = SUPPORTED_LANGUAGES.map((l) => l.nativeName);
const at = (name: string) => NAMES.indexOf(name);

describe("menu keys", () => {
  it.each([
    ["ArrowDown", 0, 1],
    ["ArrowDown", 26, 26],
    ["ArrowUp", 0, 0],
    ["ArrowUp", 5, 4],
    ["Home", 12, 0],
    ["End", 3, 26],
    ["PageDown", 3, null],
  ])("%s from %i goes to %s", (key, from, to) => {
    expect(moveActive(key, from, NAMES.length)).toBe(to);
  });

  it("moves by first letter to the next match after the active one, wrapping around", () => {
    const first = nextByLetter(NAMES, at("English"), "d");
    expect(NAMES[first!]).toBe("Deutsch");
    const second = nextByLetter(NAMES, first!, "D");
    expect(NAMES[second!]).toBe("Dansk");
    expect(NAMES[nextByLetter(NAMES, second!, "d")!]).toBe("Deutsch");
    // Letters of other scripts and accented first letters compare as typed.
    expect(NAMES[nextByLetter(NAMES, 0, "č")!]).toBe("Čeština");
    expect(nextByLetter(NAMES, 0, "q")).toBeNull();
  });
});
