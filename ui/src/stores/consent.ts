// The user's consent as the program keeps it: whether the consent page must
// come first, and whether the user is in the improvement programme. A
// choice always agrees to the terms; the program stores it and sends it to
// the service, later when offline.
import { create } from "zustand";

import { commands } from "../lib/bindings/client";
import type { ConsentResult, ConsentState } from "../lib/bindings/records";
import { useCloud } from "./cloud";

type ConsentStore = {
  state: ConsentState | null;
  load: () => Promise<ConsentState>;
  /** The result, or null when the command failed. */
  choose: (improve: boolean) => Promise<ConsentResult | null>;
};

export const useConsent = create<ConsentStore>()((set) => ({
  state: null,
  load: async () => {
    const state = await commands.quibConsentState();
    set({ state });
    return state;
  },
  choose: async (improve) => {
    const reply = await commands.quibConsentSet(true, improve);
    set({ state: await commands.quibConsentState() });
    void useCloud.getState().load("status", true);
    if (reply.status !== "ok") {
      console.error("Failed to record consent:", reply.error);
      return null;
    }
    return reply.data;
  },
}));
