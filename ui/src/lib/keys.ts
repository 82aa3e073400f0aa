// Keyboard shortcuts as the interface names and shows them. A binding is the
// text the program stores: key names joined by "+", lower case, modifiers
// first ("alt+space", "ctrl+shift+v", "alt_right").
//
// Two ways of showing one: the display form of the settings' key box
// ("Right Alt", "Alt + Space") and the key caps of the home page and the
// first-run flow ("右 Alt", "⊞"). The page's own key events are named here
// too, for binding capture without the native keyboard hook.

const NAMED: Record<string, string> = {
  capslock: "Caps Lock",
  numlock: "Num Lock",
  pageup: "Page Up",
  pagedown: "Page Down",
  printscreen: "Print Screen",
  scrolllock: "Scroll Lock",
};

// Every word with its first letter upper-cased.
const capitalised = (name: string) => name.replace(/(^|\s)(\S)/g, (_, space: string, c: string) => space + c.toUpperCase());

// A key name that is no modifier: fn stays, a single character and a
// function key are upper-cased, a few names are spelled out, every other
// name is capitalised word by word.
function plainKeyLabel(name: string): string {
  const lower = name.toLowerCase();
  if (lower === "fn") return "fn";
  if ([...name].length === 1 || /^f\d+$/.test(lower)) return name.toUpperCase();
  return NAMED[lower] ?? capitalised(name);
}

function displayPart(raw: string): string {
  const part = raw.trim();
  if (part === "") return "";
  const side = /^(.*)_(left|right)$/.exec(part);
  if (side) return `${side[2] === "left" ? "Left" : "Right"} ${displayPart(side[1] ?? "")}`;
  return plainKeyLabel(part);
}

/** The display form of a binding in the settings: "alt_right" → "Right Alt", "alt+space" → "Alt + Space". */
export function bindingDisplay(binding: string): string {
  return binding.split("+").map(displayPart).join(" + ");
}

const KEYCAP_MODIFIERS: Record<string, string> = {
  alt: "Alt",
  option: "Alt",
  ctrl: "Ctrl",
  control: "Ctrl",
  shift: "Shift",
  meta: "⊞",
  super: "⊞",
  command: "⊞",
};

/** The name on one key cap: "alt_right" → "右 Alt" in every language, "ctrl_left" → "Ctrl", "f5" → "F5". */
export function keycapName(part: string): string {
  const lower = part.toLowerCase();
  if (lower === "alt_right" || lower === "ralt" || lower === "altgr") return "右 Alt";
  const bare = lower.replace(/_(left|right)$/, "");
  const modifier = KEYCAP_MODIFIERS[bare];
  if (modifier) return modifier;
  return plainKeyLabel(part.replace(/_(left|right)$/i, ""));
}

/** The key caps of a binding, one name per part; empty parts are dropped. */
export function keycapNames(binding: string): string[] {
  return binding
    .split("+")
    .map((p) => p.trim())
    .filter((p) => p !== "")
    .map(keycapName);
}

/** What assistive technology reads for a row of key caps: "Ctrl + Shift + A". */
export function keycapLabel(binding: string): string {
  return keycapNames(binding).join(" + ");
}

const CODE_NAMES: Record<string, string> = {
  ShiftLeft: "shift",
  ShiftRight: "shift",
  ControlLeft: "ctrl",
  ControlRight: "ctrl",
  AltLeft: "alt",
  AltRight: "alt",
  MetaLeft: "super",
  MetaRight: "super",
  OSLeft: "super",
  OSRight: "super",
  CapsLock: "capslock",
  Tab: "tab",
  Enter: "enter",
  Space: "space",
  Backspace: "backspace",
  Delete: "delete",
  Escape: "esc",
  ArrowUp: "up",
  ArrowDown: "down",
  ArrowLeft: "left",
  ArrowRight: "right",
  Home: "home",
  End: "end",
  PageUp: "pageup",
  PageDown: "pagedown",
  Insert: "insert",
  PrintScreen: "printscreen",
  ScrollLock: "scrolllock",
  Pause: "pause",
  ContextMenu: "menu",
  NumpadMultiply: "numpad *",
  NumpadAdd: "numpad +",
  NumpadSubtract: "numpad -",
  NumpadDecimal: "numpad .",
  NumpadDivide: "numpad /",
  NumLock: "numlock",
  Semicolon: ";",
  Equal: "=",
  Comma: ",",
  Minus: "-",
  Period: ".",
  Slash: "/",
  Backquote: "`",
  BracketLeft: "[",
  Backslash: "\\",
  BracketRight: "]",
  Quote: "'",
};

const KEY_NAMES: Record<string, string> = {
  Control: "ctrl",
  Alt: "alt",
  Shift: "shift",
  Meta: "win",
  OS: "win",
  CapsLock: "capslock",
  ArrowUp: "up",
  ArrowDown: "down",
  ArrowLeft: "left",
  ArrowRight: "right",
  Escape: "esc",
  " ": "space",
};

/** The name of a key the page saw, by its physical code, else by its value, else by its number. */
export function keyName(event: { code?: string; key?: string; keyCode?: number }): string {
  const code = event.code ?? "";
  if (code !== "") {
    if (/^F\d+$/.test(code)) return code.toLowerCase();
    const letter = /^Key([A-Z])$/.exec(code);
    if (letter) return (letter[1] ?? "").toLowerCase();
    const digit = /^Digit(\d)$/.exec(code);
    if (digit) return digit[1] ?? "";
    const pad = /^Numpad(\d)$/.exec(code);
    if (pad) return `numpad ${pad[1] ?? ""}`;
    return CODE_NAMES[code] ?? code.toLowerCase();
  }
  const key = event.key ?? "";
  if (key !== "") return KEY_NAMES[key] ?? key.toLowerCase();
  return `unknown-${event.keyCode ?? 0}`;
}

const MODIFIER_NAMES = new Set([
  "ctrl",
  "control",
  "shift",
  "alt",
  "option",
  "meta",
  "command",
  "cmd",
  "super",
  "win",
  "windows",
  "fn",
]);

/** The keys of a chord as a binding: modifiers first, each class in the order pressed. */
export function chordBinding(pressed: readonly string[]): string {
  const modifiers = pressed.filter((k) => MODIFIER_NAMES.has(k));
  const others = pressed.filter((k) => !MODIFIER_NAMES.has(k));
  return [...modifiers, ...others].join("+");
}
