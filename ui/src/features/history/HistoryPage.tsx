import { SectionTitle } from "../../components/SectionTitle";

export function HistoryPage() {
  return <SectionTitle titleKey="sidebar.history" />;
}
