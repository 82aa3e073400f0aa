import { SectionTitle } from "../../components/SectionTitle";

export function CustomWordsPage() {
  return <SectionTitle titleKey="quib.sidebar.customWords" />;
}
