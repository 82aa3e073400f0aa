# Sourced by the end-to-end timing scripts: checks the tools they run and the
# velto executable ($VELTO), then gives the program a fresh private home in
# $WORK (removed on exit).
for tool in flite sox pocketsphinx_continuous python3; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 2; }
done
[ -x "$VELTO" ] || { echo "missing: $VELTO (build it first)" >&2; exit 2; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
export XDG_DATA_HOME="$WORK/data" XDG_CONFIG_HOME="$WORK/config" XDG_RUNTIME_DIR="$WORK/run" HOME="$WORK"
unset HF_HOME VELTO_LOG || true
mkdir -p "$WORK/run" && chmod 700 "$WORK/run"
