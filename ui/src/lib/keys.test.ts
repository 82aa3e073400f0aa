import { describe, expect, it } from "vitest";

import { bindingDisplay, chordBinding, keyName, keycapLabel, keycapNames } from "./keys";

describe("the display form of a binding in the settings", () => {
  it.each([
    ["alt_right", "Right Alt"],
    ["alt+space", "Alt + Space"],
    ["esc", "Esc"],
    ["ctrl+shift+v", "Ctrl + Shift + V"],
    ["ctrl_left+f12", "Left Ctrl + F12"],
    ["fn", "fn"],
    ["capslock+pageup+printscreen", "Caps Lock + Page Up + Print Screen"],
    ["numpad 4", "Numpad 4"],
    ["super+ ", "Super + "],
    ["", ""],
  ])("%j shows %j", (binding, shown) => {
    expect(bindingDisplay(binding)).toBe(shown);
  });
});

describe("key caps", () => {
  it.each([
    ["alt_right", ["右 Alt"], "右 Alt"],
    ["RAlt", ["右 Alt"], "右 Alt"],
    ["altgr+a", ["右 Alt", "A"], "右 Alt + A"],
    ["ctrl_left+shift+a", ["Ctrl", "Shift", "A"], "Ctrl + Shift + A"],
    ["alt+space", ["Alt", "Space"], "Alt + Space"],
    ["super+f12", ["⊞", "F12"], "⊞ + F12"],
    ["command+option+control", ["⊞", "Alt", "Ctrl"], "⊞ + Alt + Ctrl"],
    ["escape", ["Escape"], "Escape"],
    ["numpad 4", ["Numpad 4"], "Numpad 4"],
    ["fn+scrolllock", ["fn", "Scroll Lock"], "fn + Scroll Lock"],
    [" ctrl ++ v ", ["Ctrl", "V"], "Ctrl + V"],
    ["", [], ""],
  ])("%j shows %j, read as %j", (binding, caps, label) => {
    expect(keycapNames(binding)).toEqual(caps);
    expect(keycapLabel(binding)).toBe(label);
  });
});

describe("naming the page's key events", () => {
  it.each([
    [{ code: "F5", key: "F5" }, "f5"],
    [{ code: "KeyV", key: "v" }, "v"],
    [{ code: "KeyQ", key: "a" }, "q"],
    [{ code: "Digit7", key: "&" }, "7"],
    [{ code: "Numpad4", key: "4" }, "numpad 4"],
    [{ code: "ShiftRight", key: "Shift" }, "shift"],
    [{ code: "ControlLeft", key: "Control" }, "ctrl"],
    [{ code: "AltRight", key: "AltGraph" }, "alt"],
    [{ code: "MetaLeft", key: "Meta" }, "super"],
    [{ code: "Escape", key: "Escape" }, "esc"],
    [{ code: "ArrowLeft", key: "ArrowLeft" }, "left"],
    [{ code: "ContextMenu", key: "ContextMenu" }, "menu"],
    [{ code: "NumpadAdd", key: "+" }, "numpad +"],
    [{ code: "Backslash", key: "\\" }, "\\"],
    [{ code: "Quote", key: "'" }, "'"],
    [{ code: "NumpadEnter", key: "Enter" }, "numpadenter"],
    [{ code: "", key: "Meta" }, "win"],
    [{ code: "", key: " " }, "space"],
    [{ code: "", key: "Dead" }, "dead"],
    [{ code: "", key: "", keyCode: 229 }, "unknown-229"],
  ])("%j is %j", (event, name) => {
    expect(keyName(event)).toBe(name);
  });

  it.each([
    [["ctrl", "v"], "ctrl+v"],
    [["v", "ctrl"], "ctrl+v"],
    [["a", "shift", "b", "ctrl"], "shift+ctrl+a+b"],
    [["esc"], "esc"],
    [["fn", "f1"], "fn+f1"],
  ])("the chord %j is stored as %j", (pressed, binding) => {
    expect(chordBinding(pressed)).toBe(binding);
  });
});
