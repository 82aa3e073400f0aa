// A page that is not built yet: its section's title and nothing else.
import { useTranslation } from "react-i18next";

export function SectionTitle({ titleKey }: { titleKey: string }) {
  const { t } = useTranslation();
  return <h1 className="section-title">{t(titleKey)}</h1>;
}
