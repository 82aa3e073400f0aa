// File transcriptions that are queued or running, by history entry id.
import { create } from "zustand";

import { events } from "../lib/bindings/client";
import type { TranscriptionJobStatus } from "../lib/bindings/records";

type JobsState = {
  jobs: Record<number, TranscriptionJobStatus>;
  initialized: boolean;
  initialize: () => Promise<void>;
};

export const useJobs = create<JobsState>()((set, get) => ({
  jobs: {},
  initialized: false,
  initialize: async () => {
    if (get().initialized) return;
    set({ initialized: true });
    try {
      await events.transcriptionJob.listen(({ payload }) => {
        const { entry_id: id, status } = payload;
        set((s) => {
          const jobs = { ...s.jobs };
          if (status.state === "queued" || status.state === "running") jobs[id] = status;
          else delete jobs[id];
          return { jobs };
        });
        if (status.state === "failed") console.error(`Transcription of entry ${id} failed:`, status);
      });
    } catch (e) {
      console.error("Failed to listen for transcription jobs:", e);
    }
  },
}));

/** Whether any job is queued or running, read once. */
export function hasJobs(): boolean {
  return Object.keys(useJobs.getState().jobs).length > 0;
}

/** Whether any job is queued or running, as a subscription. */
export function useHasJobs(): boolean {
  return useJobs((s) => Object.keys(s.jobs).length > 0);
}
