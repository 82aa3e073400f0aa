// An address or a folder's path to copy (a path reads left to right in every
// page): the button writes it to the clipboard; where there is no clipboard
// it is selected instead, for the keyboard's copy. A long one breaks across
// lines after its separators.
import { useRef, useState } from "react";
import { useTranslation } from "react-i18next";

import { PathText } from "./PathText";

/** What an address to copy is: a link's address or a folder's path. */
export type AddressKind = "link" | "path";

// The copy button's label before and after the copy.
const COPY_LABELS: Record<AddressKind, [string, string]> = {
  link: ["notices.copyAddress", "notices.addressCopied"],
  path: ["notices.copyPath", "notices.pathCopied"],
};

export function CopyableAddress({ address, kind = "link" }: { address: string; kind?: AddressKind }) {
  const { t } = useTranslation();
  const text = useRef<HTMLSpanElement>(null);
  const [copied, setCopied] = useState(false);
  const copy = async () => {
    try {
      if (!navigator.clipboard) throw new Error("no clipboard in this page");
      await navigator.clipboard.writeText(address);
      setCopied(true);
    } catch (e) {
      console.error("Failed to copy the address:", e);
      if (text.current) window.getSelection()?.selectAllChildren(text.current);
    }
  };
  return (
    <div className="notice-address">
      <span ref={text} className="notice-address-text" dir={kind === "path" ? "ltr" : "auto"}>
        <PathText text={address} />
      </span>
      <button type="button" className="notice-action" onClick={() => void copy()}>
        {t(COPY_LABELS[kind][copied ? 1 : 0])}
      </button>
    </div>
  );
}
