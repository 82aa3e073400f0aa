import { SectionTitle } from "../../components/SectionTitle";

export function ModelsPage() {
  return <SectionTitle titleKey="settings.models.title" />;
}
