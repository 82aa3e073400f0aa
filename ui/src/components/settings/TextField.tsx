// A one-line text input in the settings style.
import { forwardRef, type InputHTMLAttributes } from "react";

export type TextFieldProps = InputHTMLAttributes<HTMLInputElement> & { variant?: "default" | "compact" };

export const TextField = forwardRef<HTMLInputElement, TextFieldProps>(function TextField(
  { variant = "default", className, ...rest },
  ref,
) {
  return <input ref={ref} className={["text-field", `text-field-${variant}`, className].filter(Boolean).join(" ")} {...rest} />;
});
