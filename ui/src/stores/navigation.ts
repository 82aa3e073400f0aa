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

type NavigationState = {
  section: SectionId;
  settingsTab: string | null;
  setSection: (section: SectionId) => void;
  openSettings: (tab: string) => void;
  closeSettings: () => void;
};

export const useNavigation = create<NavigationState>()((set) => ({
  section: linkedSection(),
  settingsTab: null,
  setSection: (section) => set({ section }),
  openSettings: (tab) => set({ settingsTab: tab }),
  closeSettings: () => set({ settingsTab: null }),
}));
