// The views the shell routes to before the main view (first-run flow,
// consent, permissions, model migration), each its title for now.
import { SectionTitle } from "../../components/SectionTitle";

export function FirstRunFlow() {
  return <SectionTitle titleKey="quib.onboarding.welcome.title" />;
}
export function ConsentPage() {
  return <SectionTitle titleKey="quib.consent.title" />;
}
export function PermissionsPage() {
  return <SectionTitle titleKey="onboarding.permissions.titleWindows" />;
}
export function MigrationPage() {
  return <SectionTitle titleKey="onboarding.migration.title" />;
}
