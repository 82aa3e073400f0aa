// Where the main view is: the active section, and a request to open the
// settings dialog at a tab. Views move the user with these instead of
// reaching into the shell.
import { create } from "zustand";

export type SectionId = "home" | "customWords" | "history" | "models";

type NavigationState = {
  section: SectionId;
  settingsTab: string | null;
  setSection: (section: SectionId) => void;
  openSettings: (tab: string) => void;
  closeSettings: () => void;
};

export const useNavigation = create<NavigationState>()((set) => ({
  section: "home",
  settingsTab: null,
  setSection: (section) => set({ section }),
  openSettings: (tab) => set({ settingsTab: tab }),
  closeSettings: () => set({ settingsTab: null }),
}));
