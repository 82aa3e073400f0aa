// A stand-in for the program's side of the page channel: commands answer
// from a table (a value, or `{ error }` for a refusal), every call is
// recorded, and the test raises events itself.
import type { Bridge, EventCallback, UnlistenFn } from "../lib/ipc";

export type Reply = unknown | { error: unknown } | ((args: Record<string, unknown>) => unknown);

export class StandIn implements Bridge {
  calls: { cmd: string; args: Record<string, unknown> }[] = [];
  private listeners = new Map<string, Map<number, EventCallback<unknown>>>();
  private next = 1;

  constructor(public replies: Record<string, Reply> = {}) {}

  install(): this {
    window.__VELTO__ = this;
    return this;
  }

  invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    this.calls.push({ cmd, args });
    if (!(cmd in this.replies)) return Promise.reject(`Command ${cmd} not found`);
    let reply = this.replies[cmd];
    if (typeof reply === "function") reply = (reply as (a: Record<string, unknown>) => unknown)(args);
    if (reply instanceof Promise) return reply;
    if (reply !== null && typeof reply === "object" && "error" in (reply as object))
      return Promise.reject((reply as { error: unknown }).error);
    return Promise.resolve(structuredClone(reply));
  }

  listen(event: string, handler: EventCallback<unknown>): Promise<UnlistenFn> {
    const id = this.next++;
    if (!this.listeners.has(event)) this.listeners.set(event, new Map());
    this.listeners.get(event)!.set(id, handler);
    return Promise.resolve(() => this.listeners.get(event)?.delete(id));
  }

  emit(event: string, payload: unknown): void {
    for (const [id, fn] of Array.from(this.listeners.get(event)?.entries() ?? [])) fn({ event, id, payload });
  }

  listenerCount(event: string): number {
    return this.listeners.get(event)?.size ?? 0;
  }

  called(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd);
  }
}

/** Lets pending promise callbacks run. */
export async function settle(rounds = 5): Promise<void> {
  for (let i = 0; i < rounds; i++) await Promise.resolve();
  await new Promise((r) => setTimeout(r, 0));
}
