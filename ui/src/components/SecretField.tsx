// A field for a secret the program keeps (a provider's API key): it shows
// the stored value masked, never in the clear, and hands a value on only
// when the user has typed a new one. Leaving the field unchanged, or
// emptying it back, sends nothing.
import { useState } from "react";

/** The masked form of a stored secret: its length hidden, its last four characters kept when it is long enough. */
export function maskSecret(secret: string): string {
  if (secret === "") return "";
  return secret.length > 8 ? `••••••••${secret.slice(-4)}` : "••••••••";
}

export function SecretField({
  stored,
  onCommit,
  placeholder,
  label,
}: {
  stored: string;
  onCommit: (secret: string) => void;
  placeholder?: string;
  label: string;
}) {
  const [draft, setDraft] = useState<string | null>(null);
  const commit = () => {
    if (draft !== null && draft !== "" && draft !== stored) onCommit(draft);
    setDraft(null);
  };
  return (
    <input
      type="password"
      aria-label={label}
      autoComplete="off"
      spellCheck={false}
      className="secret-field"
      placeholder={draft === null ? maskSecret(stored) || placeholder : placeholder}
      value={draft ?? ""}
      onChange={(e) => setDraft(e.target.value)}
      onBlur={commit}
      onKeyDown={(e) => {
        if (e.key === "Enter") commit();
        if (e.key === "Escape") setDraft(null);
      }}
    />
  );
}
