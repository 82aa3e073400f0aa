// The cloud data the home page, the account tab and the account menu share:
// the cloud status, the account details and the statistics days. Each slot
// is loaded on first use and kept; a load within 15 s of the last good one
// reuses the value unless forced, and loads of one slot in flight are
// shared. A sign-in or sign-out ("quib-cloud-changed") and every focus of
// the window reload the status and every slot already loaded.
import { useEffect } from "react";
import { create } from "zustand";

import { commands } from "../lib/bindings/client";
import type { AccountInfo, CloudStatus, StatsDay } from "../lib/bindings/records";
import { listen } from "../lib/ipc";

export type CloudSlot = "status" | "account" | "days";
type Values = { status: CloudStatus | null; account: AccountInfo | null; days: StatsDay[] | null };

const FRESH_MS = 15_000;

// A loader's outcome: a value to keep, "clear" (the slot becomes null), or
// undefined (the slot stays as it was).
type Outcome<T> = T | "clear" | undefined;

const LOADERS: { [K in CloudSlot]: () => Promise<Outcome<Values[K]>> } = {
  status: async () => {
    const r = await commands.quibCloudStatus();
    return r.status === "ok" ? r.data : undefined;
  },
  account: async () => {
    const r = await commands.quibCloudAccount();
    if (r.status === "ok") return r.data;
    return r.error === "unauthorized" ? "clear" : undefined;
  },
  days: async () => {
    try {
      return await commands.getQuibStats();
    } catch (e) {
      console.error("Failed to load statistics:", e);
      return undefined;
    }
  },
};

type CloudState = Values & {
  load: (slot: CloudSlot, force?: boolean) => Promise<void>;
  refreshAll: () => Promise<void>;
  forgetAccount: () => void;
};

const loadedAt: Record<CloudSlot, number> = { status: 0, account: 0, days: 0 };
const inFlight: Partial<Record<CloudSlot, Promise<void>>> = {};

export const useCloud = create<CloudState>()((set, get) => ({
  status: null,
  account: null,
  days: null,
  load: (slot, force = false) => {
    const running = inFlight[slot];
    if (running) return running;
    if (!force && get()[slot] !== null && Date.now() - loadedAt[slot] < FRESH_MS) return Promise.resolve();
    const run = (async () => {
      try {
        const outcome = await LOADERS[slot]();
        loadedAt[slot] = Date.now();
        if (outcome === "clear") set({ [slot]: null } as Partial<Values>);
        else if (outcome !== undefined) set({ [slot]: outcome } as Partial<Values>);
      } catch (e) {
        console.error("Failed to load " + slot + ":", e);
      } finally {
        delete inFlight[slot];
      }
    })();
    inFlight[slot] = run;
    return run;
  },
  refreshAll: async () => {
    const s = get();
    await Promise.all(
      (["status", "account", "days"] as const).filter((k) => k === "status" || s[k] !== null).map((k) => s.load(k, true)),
    );
  },
  forgetAccount: () => set({ account: null }),
}));

let triggersInstalled = false;
function installTriggers() {
  if (triggersInstalled) return;
  triggersInstalled = true;
  const refresh = () => void useCloud.getState().refreshAll();
  listen("quib-cloud-changed", refresh).catch((e: unknown) => console.error("Failed to listen for cloud changes:", e));
  window.addEventListener("focus", refresh);
}

// The statistics asked for ahead of the home page (see loadDaysEarly).
let early: { load: Promise<void>; at: number } | null = null;

/**
 * Starts the statistics' load ahead of the home page: at page start, for a
 * user who will most likely see it, together with the page's first queries
 * rather than once the page has drawn. The home page's first mount takes
 * this load as its own (takeEarlyDays) instead of asking again.
 */
export function loadDaysEarly(): void {
  early ??= { load: useCloud.getState().load("days", true), at: Date.now() };
}

/** The load loadDaysEarly started, once, while it is fresh; else null. */
export function takeEarlyDays(): Promise<void> | null {
  const taken = early;
  early = null;
  return taken && Date.now() - taken.at < FRESH_MS ? taken.load : null;
}

/** A slot's value for a view; loads it (reusing a fresh value) when the view mounts. */
export function useCloudSlot<K extends CloudSlot>(slot: K, autoload = true): Values[K] {
  const value = useCloud((s) => s[slot]) as Values[K];
  useEffect(() => {
    installTriggers();
    if (autoload) void useCloud.getState().load(slot);
  }, [slot, autoload]);
  return value;
}

/** The name shown for the user: the nickname, else the e-mail's local part, else the guest word. */
export function displayName(status: CloudStatus | null, guest: string): string {
  const nickname = status?.nickname ?? "";
  if (nickname) return nickname;
  const email = status?.email ?? "";
  if (email) return email.split("@")[0] ?? "";
  return guest;
}

export function avatarLetter(name: string): string {
  const first = Array.from(name.trim())[0];
  return first ? first.toUpperCase() : "?";
}

const WORDS_REFRESH_MS = 300_000;
let wordsRefreshInstalled = false;

/**
 * Downloads the account's custom words on a focus of the window, at most
 * once in five minutes (counted from the installation); errors are ignored.
 * The program merges words edited here and not yet sent before it applies
 * the download.
 */
export function installWordsRefresh(now: () => number = Date.now): void {
  if (wordsRefreshInstalled) return;
  wordsRefreshInstalled = true;
  let last = now();
  window.addEventListener("focus", () => {
    if (now() - last < WORDS_REFRESH_MS) return;
    last = now();
    commands.quibCloudRefreshWords().catch(() => undefined);
  });
}
