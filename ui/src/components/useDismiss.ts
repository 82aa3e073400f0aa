// Closes an open pop-up (menu, popover) when the user presses outside its
// box, and on Escape unless the pop-up handles that key itself.
import { type RefObject, useEffect, useRef } from "react";

export function useDismiss(open: boolean, box: RefObject<HTMLElement | null>, close: () => void, { escape = true } = {}) {
  const latest = useRef(close);
  latest.current = close;
  useEffect(() => {
    if (!open) return;
    const onPress = (e: MouseEvent) => {
      if (!box.current?.contains(e.target as Node)) latest.current();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") latest.current();
    };
    document.addEventListener("mousedown", onPress);
    if (escape) document.addEventListener("keydown", onKey);
    return () => {
      document.removeEventListener("mousedown", onPress);
      document.removeEventListener("keydown", onKey);
    };
  }, [open, box, escape]);
}
