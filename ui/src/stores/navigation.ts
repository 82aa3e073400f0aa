// Where the main view is: the active section, and a request to open the
// settings dialog at a tab. Views move the user with these instead of
// reaching into the shell. The page starts at the section its address
// names after "#" (a link into the page), else at home.
import { create } from "zustand";

export type SectionId = "home" | "customWords" | "history" | "models";

const SECTIONS: readonly SectionId[] = ["home", "customWords", "history", "models"];

function linkedSection(): SectionId {
  const hash = typeof location === "undefined" ? "" : location.hash.slice(1);
  return (SECTIONS as readonly string[]).includes(hash) ? (hash as SectionId) : "home";
}

/** An opening of the settings dialog: at a tab, or without one at the tab it remembers. Each opening has its own serial. */
export type SettingsRequest = { tab?: string; serial: number };

type NavigationState = {
  section: SectionId;
  settingsRequest: SettingsRequest | null;
  setSection: (section: SectionId) => void;
  openSettings: (tab?: string) => void;
  closeSettings: () => void;
};

export const useNavigation = create<NavigationState>()((set) => ({
  section: linkedSection(),
  settingsRequest: null,
  setSection: (section) => set({ section }),
  openSettings: (tab) => set((s) => ({ settingsRequest: { tab, serial: (s.settingsRequest?.serial ?? 0) + 1 } })),
  closeSettings: () => set({ settingsRequest: null }),
}));
