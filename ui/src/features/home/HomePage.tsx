import { SectionTitle } from "../../components/SectionTitle";

export function HomePage() {
  return <SectionTitle titleKey="quib.sidebar.home" />;
}
