// Notices: the program's own (native) notices as it last reported them, the
// interface's local notices, and which of them show as toasts. Native
// notices are told apart by their `source`, local ones by their id. A local
// notice may carry an address for the user to copy (a link the system could
// not open) or a folder's path (a folder it could not open); its toast stays
// until it is closed.
import { create } from "zustand";

import type { AddressKind } from "../components/CopyableAddress";
import { commands, events } from "../lib/bindings/client";
import type { Notice, NoticeLevel } from "../lib/bindings/records";
import { t } from "../lib/i18n";
import { copyableAddress, reportUnopenedTo } from "../lib/shell";

/** A local notice's level: a program notice's, or "success" for a report that something worked. */
export type LocalLevel = NoticeLevel | "success";

export type LocalNotice = {
  id: string;
  level: LocalLevel;
  title: string;
  detail?: string;
  action?: { label: string; run: () => void };
  /** An address to copy, shown as selectable text with a copy button. */
  address?: string;
  /** What `address` is: a link's address (the default) or a folder's path. */
  addressKind?: AddressKind;
  kept: boolean;
};

export type NotifyOptions = {
  title: string;
  detail?: string;
  level?: LocalLevel;
  action?: { label: string; run: () => void };
  address?: string;
  addressKind?: AddressKind;
  key?: string;
};

type NoticesState = {
  notices: Notice[];
  local: LocalNotice[];
  toasts: string[];
  panelOpen: boolean;
  footerShown: boolean;
  initialized: boolean;
  initialize: () => Promise<void>;
  notify: (options: NotifyOptions) => void;
  openPanel: () => void;
  hide: () => void;
  dismiss: (notice: Notice) => Promise<void>;
  clearLocal: (id: string) => void;
  setFooterShown: (shown: boolean) => void;
};

// Keeps only toasts that still name a notice; the panel stays open only
// while there is something to show.
function pruned(s: Pick<NoticesState, "notices" | "local" | "toasts" | "panelOpen">) {
  const ids = new Set<string>([...s.local.map((n) => n.id), ...s.notices.map((n) => n.source)]);
  return {
    toasts: s.toasts.filter((id) => ids.has(id)),
    panelOpen: s.panelOpen && ids.size > 0,
  };
}

export const useNotices = create<NoticesState>()((set, get) => ({
  notices: [],
  local: [],
  toasts: [],
  panelOpen: false,
  footerShown: false,
  initialized: false,

  initialize: async () => {
    if (get().initialized) return;
    set({ initialized: true });
    reportUnopenedTo((what) =>
      what.kind === "link"
        ? get().notify({
            title: t("notices.linkUnopened"),
            detail: t("notices.linkUnopenedHint"),
            address: copyableAddress(what.url),
          })
        : get().notify({
            title: t("notices.folderUnopened"),
            detail: t("notices.folderUnopenedHint"),
            address: what.path === "" ? undefined : what.path,
            addressKind: "path",
          }),
    );
    let overtaken = false;
    try {
      await events.noticesChanged.listen(({ payload }) => {
        overtaken = true;
        set((s) => {
          const toasts =
            payload.raised && !s.panelOpen && !s.toasts.includes(payload.raised.source)
              ? [...s.toasts, payload.raised.source]
              : s.toasts;
          return { notices: payload.notices, ...pruned({ ...s, notices: payload.notices, toasts }) };
        });
      });
    } catch (e) {
      console.error("Failed to listen for notices:", e);
    }
    try {
      const list = await commands.getActiveNotices();
      if (!overtaken) set((s) => ({ notices: list, ...pruned({ ...s, notices: list }) }));
    } catch (e) {
      console.error("Failed to load notices:", e);
    }
  },

  notify: ({ title, detail, level = "error", action, address, addressKind, key }) => {
    const id = key ?? `${title}|${detail ?? ""}${address === undefined ? "" : `|${address}`}`;
    const entry: LocalNotice = { id, level, title, detail, action, address, addressKind, kept: key !== undefined };
    set((s) => ({
      local: [entry, ...s.local.filter((n) => n.id !== id)],
      toasts: s.panelOpen || s.toasts.includes(id) ? s.toasts : [...s.toasts, id],
    }));
  },

  openPanel: () => set({ panelOpen: true, toasts: [] }),

  // Toasts with an address to copy stay (closing the panel ends them too).
  hide: () =>
    set((s) => {
      const staying = s.panelOpen ? [] : s.toasts.filter((id) => s.local.some((n) => n.id === id && n.address !== undefined));
      const local = s.local.filter((n) => n.kept || staying.includes(n.id));
      return { local, toasts: staying, panelOpen: false };
    }),

  dismiss: async (notice) => {
    try {
      await commands.dismissNotice(notice.source, notice.code);
    } catch (e) {
      console.error("Failed to dismiss notice:", e);
    }
  },

  clearLocal: (id) =>
    set((s) => {
      const local = s.local.filter((n) => n.id !== id);
      return { local, ...pruned({ ...s, local }) };
    }),

  setFooterShown: (shown) => set({ footerShown: shown }),
}));

/** Raises a toast (a local notice). */
export function notify(options: NotifyOptions): void {
  useNotices.getState().notify(options);
}
