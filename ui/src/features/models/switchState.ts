// Which model is being made the active one, and which one becomes active
// once its download ends. Shared by every row and kept for the window's
// life, so a download started on the models page still switches after the
// user has left it.
import { create } from "zustand";

type SwitchState = {
  switching: string | null;
  target: string | null;
  setSwitching: (id: string | null) => void;
  setTarget: (id: string | null) => void;
};

export const useModelSwitch = create<SwitchState>()((set) => ({
  switching: null,
  target: null,
  setSwitching: (switching) => set({ switching }),
  setTarget: (target) => set({ target }),
}));
