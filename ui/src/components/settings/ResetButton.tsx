// The small circular-arrow button that puts a setting back to its default.
export function ResetButton({ onClick, disabled = false, label }: { onClick: () => void; disabled?: boolean; label: string }) {
  return (
    <button type="button" className="reset-button" onClick={onClick} disabled={disabled} aria-label={label} title={label}>
      <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
        <path
          d="M3.5 8a4.5 4.5 0 1 0 1.32-3.18M3.5 2.5v2.8h2.8"
          fill="none"
          stroke="currentColor"
          strokeWidth="1.5"
          strokeLinecap="round"
          strokeLinejoin="round"
        />
      </svg>
    </button>
  );
}
