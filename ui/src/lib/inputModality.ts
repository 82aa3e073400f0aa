// How the user is moving through the page: from a key press until the next
// pointer press the root element carries data-input="keyboard", and the
// style sheets draw focus rings for every control that has the focus then.
// Engines show `:focus-visible` only for some focus moves (WebKit not for a
// focus a script moved after a click, as dialogs and menus do when they
// open), so the rings follow the user's last input instead.

const MODIFIERS = new Set(["Shift", "Control", "Alt", "Meta", "AltGraph", "CapsLock"]);

/** Keeps data-input ("keyboard" or "pointer") on the root element up to date. */
export function trackInputModality(doc: Document = document): void {
  const root = doc.documentElement;
  doc.addEventListener(
    "keydown",
    (e) => {
      if (!MODIFIERS.has(e.key)) root.dataset.input = "keyboard";
    },
    true,
  );
  doc.addEventListener("pointerdown", () => (root.dataset.input = "pointer"), true);
}
