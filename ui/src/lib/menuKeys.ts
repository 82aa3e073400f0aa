// Keyboard movement in a list of names: one step (stopping at the ends), the
// ends, and type-ahead by first letter.

/** The index after a navigation key, or null when the key does not move. */
export function moveActive(key: string, active: number, count: number): number | null {
  if (count === 0) return null;
  switch (key) {
    case "ArrowDown":
      return Math.min(count - 1, active + 1);
    case "ArrowUp":
      return Math.max(0, active - 1);
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return null;
  }
}

/**
 * The next name after the active one that starts with the letter (in lower
 * case), wrapping around; null when none does.
 */
export function nextByLetter(names: readonly string[], active: number, letter: string): number | null {
  const wanted = letter.toLocaleLowerCase();
  for (let step = 1; step <= names.length; step++) {
    const at = (active + step) % names.length;
    if (names[at]!.toLocaleLowerCase().startsWith(wanted)) return at;
  }
  return null;
}
