// A one-line text input in the settings' style, and the field that shows a
// folder's path with an "Open" button beside it (the path always left to
// right, also in a right-to-left page, and broken across lines only after
// its separators).
import { forwardRef, type InputHTMLAttributes } from "react";
import { useTranslation } from "react-i18next";

import { Button } from "../Button";
import { PathText } from "../PathText";

export type TextFieldProps = InputHTMLAttributes<HTMLInputElement> & { variant?: "default" | "compact" };

export const TextField = forwardRef<HTMLInputElement, TextFieldProps>(function TextField({ variant = "default", className, ...rest }, ref) {
  return <input ref={ref} className={["text-field", variant, className].filter(Boolean).join(" ")} {...rest} />;
});

export function PathField({ path, onOpen, disabled = false }: { path: string; onOpen: () => void; disabled?: boolean }) {
  const { t } = useTranslation();
  return (
    <div className="path-field">
      <div className="path-field-path" dir="ltr">
        <PathText text={path} />
      </div>
      <Button variant="secondary" size="sm" onClick={onOpen} disabled={disabled || path === ""}>
        {t("common.open")}
      </Button>
    </div>
  );
}
