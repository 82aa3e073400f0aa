// Where paths may break: after the separators inside a word, nowhere else.
import { describe, expect, it } from "vitest";

import { pathParts, pathPieces } from "./paths";

describe("a path's pieces", () => {
  it.each([
    ["/home/user/.local/share/recordings", ["/home/", "user/", ".local/", "share/", "recordings"]],
    ["/home/user/logs/", ["/home/", "user/", "logs/"]],
    ["C:\\Users\\someone\\AppData", ["C:\\", "Users\\", "someone\\", "AppData"]],
    ["https://example.com/privacy", ["https://", "example.com/", "privacy"]],
    ["a//b\\/c", ["a//", "b\\/", "c"]],
    ["/", ["/"]],
    ["//server", ["//server"]],
    ["recordings", ["recordings"]],
    ["", [""]],
  ])("%j is cut into %j", (word, pieces) => {
    expect(pathPieces(word)).toEqual(pieces);
    expect(pathPieces(word).join("")).toBe(word);
  });
});

describe("a text's paths", () => {
  const text = (t: string) => ({ kind: "text", text: t });
  const path = (...pieces: string[]) => ({ kind: "path", pieces });
  it.each([
    ["No space left on device", [text("No space left on device")]],
    [
      "failed to write /home/x/settings.json: No space",
      [text("failed to write "), path("/home/", "x/", "settings.json:"), text(" No space")],
    ],
    ["/a/b and c/d", [path("/a/", "b"), text(" and "), path("c/", "d")]],
    ["\u2068/home/user\u2069", [text("\u2068"), path("/home/", "user"), text("\u2069")]],
    ["either / or, logs/", [text("either / or, logs/")]],
    ["", []],
  ])("%j is %j", (input, parts) => {
    const found = pathParts(input);
    expect(found).toEqual(parts);
    expect(found.map((p) => (p.kind === "text" ? p.text : p.pieces.join(""))).join("")).toBe(input);
  });
});
