import { SectionTitle } from "../../components/SectionTitle";
import { ShortcutsCard } from "./ShortcutsCard";

export function HomePage() {
  return (
    <>
      <SectionTitle titleKey="quib.sidebar.home" />
      <ShortcutsCard />
    </>
  );
}
