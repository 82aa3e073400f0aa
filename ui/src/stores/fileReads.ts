// Files being handed to file transcription, newest first.
import { create } from "zustand";

export type FileRead = { id: number; name: string };

type FileReadsState = {
  reads: FileRead[];
  add: (path: string) => number;
  remove: (id: number) => void;
};

let counter = 0;

export const useFileReads = create<FileReadsState>()((set) => ({
  reads: [],
  add: (path) => {
    const id = ++counter;
    const name = path.split(/[\\/]/).pop() ?? path;
    set((s) => ({ reads: [{ id, name }, ...s.reads] }));
    return id;
  },
  remove: (id) => set((s) => ({ reads: s.reads.filter((r) => r.id !== id) })),
}));
