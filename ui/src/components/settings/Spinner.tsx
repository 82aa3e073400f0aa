// A small turning ring: something is being written or loaded.
export function Spinner({ label, small = false }: { label?: string; small?: boolean }) {
  return (
    <span
      className={`spinner${small ? " spinner-small" : ""}`}
      role={label ? "status" : undefined}
      aria-label={label}
      aria-hidden={label ? undefined : true}
    />
  );
}
