// The full-window views the shell routes to before the main view: the
// first-run flow, the consent page on its own (after the documents
// changed) and the microphone access screen on its own.
import { PermissionScreen, usePermission } from "./PermissionScreen";

export { ConsentPage } from "./ConsentPage";
export { FirstRunFlow } from "./FirstRunFlow";

export function PermissionsPage({ onDone }: { onDone: () => void }) {
  const hook = usePermission();
  return <PermissionScreen hook={hook} onContinue={onDone} />;
}
