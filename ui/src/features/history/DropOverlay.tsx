// The drop overlay over the main pages: shown while files are dragged over
// the window; a drop opens History and transcribes the dropped files in
// order. Any file type is taken; what cannot be read fails with its toast.
import { useEffect, useRef, useState } from "react";
import { useTranslation } from "react-i18next";

import { onDragDropEvent } from "../../lib/dragDrop";
import { subscription } from "../../lib/ipc";
import { transcribeFiles } from "./intake";

export function DropOverlay({ onDrop }: { onDrop: () => void }) {
  const { t } = useTranslation();
  const [shown, setShown] = useState(false);
  const dropped = useRef(onDrop);
  dropped.current = onDrop;

  useEffect(
    () =>
      subscription(
        onDragDropEvent((e) => {
          if (e.type === "enter") setShown(e.paths.length > 0);
          else if (e.type === "leave") setShown(false);
          else if (e.type === "drop") {
            setShown(false);
            if (e.paths.length > 0) {
              dropped.current();
              void transcribeFiles(e.paths);
            }
          }
        }),
      ),
    [],
  );

  if (!shown) return null;
  return (
    <div className="drop-overlay" aria-hidden="true">
      <div className="drop-box">
        <span className="drop-mark" />
        <div className="drop-title">{t("settings.history.dropTitle")}</div>
        <div className="drop-description">{t("settings.history.dropDescription")}</div>
      </div>
    </div>
  );
}
