// The full-window views the shell routes to before the main view: the
// first-run flow, the consent page on its own (after the documents
// changed), the microphone access screen on its own, and the model
// migration's title.
import { SectionTitle } from "../../components/SectionTitle";
import { ConsentPage as Consent } from "./ConsentPage";
import { PermissionScreen, usePermission } from "./PermissionScreen";

export { FirstRunFlow } from "./FirstRunFlow";

export function ConsentPage({ onDone }: { onDone: () => void }) {
  return <Consent onDone={onDone} />;
}

export function PermissionsPage({ onDone }: { onDone: () => void }) {
  const hook = usePermission();
  return <PermissionScreen hook={hook} onContinue={onDone} />;
}

export function MigrationPage() {
  return <SectionTitle titleKey="onboarding.migration.title" />;
}
