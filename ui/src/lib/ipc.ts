// The page's channel to the program. The shell places `window.__VELTO__`
// into every page before its scripts run: `invoke` calls a command by name
// with one argument object and settles with its JSON result or rejects with
// its error value; `listen` subscribes to an event by name. Everything the
// pages do goes through the functions below; the generated client
// (bindings/client.ts) is built on `envelope`, `plain` and `nothing`.

export type EventObject<T> = { event: string; id: number; payload: T };
export type EventCallback<T> = (event: EventObject<T>) => void;
export type UnlistenFn = () => void;

export type Result<T, E> = { status: "ok"; data: T } | { status: "error"; error: E };

export interface Bridge {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: EventCallback<unknown>): Promise<UnlistenFn>;
}

// The plugins' half of the channel (placed by the program beside the
// bridge): callbacks the program can run by id, for channels (progress
// reports of a long command) and for subscriptions bound to one window.
export interface CallbackRegistry {
  transformCallback(fn: (message: unknown) => void, once?: boolean): number;
  unregisterCallback(id: number): void;
}

declare global {
  interface Window {
    __VELTO__?: Bridge;
    __VELTO_IPC__?: CallbackRegistry;
  }
}

function bridge(): Bridge {
  const b = window.__VELTO__;
  if (!b) throw new Error("the command channel is not available");
  return b;
}

/** Calls a command; rejects with the command's error value. */
export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return bridge().invoke(cmd, args) as Promise<T>;
}

/** Subscribes to an event; resolves to the function that ends the subscription. */
export function listen<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  return bridge().listen(event, handler as EventCallback<unknown>);
}

/** Delivers the first event only, then ends the subscription. */
export function once<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  return firstOf<T>((h) => listen<T>(event, h), handler);
}

/**
 * A channel a command reports through while it runs (for example a
 * download's progress): `arg` goes into the command's arguments, `close`
 * ends it. Without the program's callback registry there is no channel and
 * `arg` is undefined (the command then runs without reports).
 */
export function channel<T>(onMessage: (message: T) => void): { arg: string | undefined; close: () => void } {
  const registry = window.__VELTO_IPC__;
  if (!registry) return { arg: undefined, close: () => undefined };
  const id = registry.transformCallback((m) => onMessage(m as T));
  return { arg: `__CHANNEL__:${id}`, close: () => registry.unregisterCallback(id) };
}

/**
 * Subscribes to an event raised for one window: emitted to every window or
 * to that window only (not to another one), wherever the listening page is.
 */
export async function listenTo<T>(target: string, event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  const registry = window.__VELTO_IPC__;
  if (!registry) throw new Error("the command channel is not available");
  const callback = registry.transformCallback((e) => handler(e as EventObject<T>));
  let id: number;
  try {
    id = await invoke<number>("plugin:event|listen", { event, target: { kind: "WebviewWindow", label: target }, handler: callback });
  } catch (e) {
    registry.unregisterCallback(callback);
    throw e;
  }
  return () => {
    registry.unregisterCallback(callback);
    void invoke("plugin:event|unlisten", { event, eventId: id }).catch((e: unknown) => console.error("Failed to unlisten:", e));
  };
}

/** Delivers the first event of `listen` only, then ends the subscription. */
async function firstOf<T>(subscribe: (handler: EventCallback<T>) => Promise<UnlistenFn>, handler: EventCallback<T>): Promise<UnlistenFn> {
  let fired = false;
  let off: UnlistenFn | null = null;
  const unlisten = await subscribe((e) => {
    if (fired) return;
    fired = true;
    if (off) off();
    handler(e);
  });
  off = unlisten;
  if (fired) unlisten();
  return unlisten;
}

/** Raises an event to every window's listeners. */
export function emit(event: string, payload?: unknown): Promise<void> {
  return invoke<void>("plugin:event|emit", { event, payload: payload ?? null });
}

/** Raises an event to the listeners of one window. */
export function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  return invoke<void>("plugin:event|emit_to", { target, event, payload: payload ?? null });
}

/**
 * Ties a subscription to a component's life: returns a clean-up that ends
 * the subscription, also when it runs before the subscription has resolved.
 */
export function subscription(pending: Promise<UnlistenFn>): () => void {
  let ended = false;
  let off: UnlistenFn | null = null;
  pending.then(
    (u) => {
      if (ended) u();
      else off = u;
    },
    (e: unknown) => console.error("Failed to subscribe:", e),
  );
  return () => {
    ended = true;
    if (off) off();
    off = null;
  };
}

/**
 * A fallible command: the reply envelope, never a rejection for the
 * command's own error. A programming error raised in the page is thrown on.
 */
export async function envelope<T, E = string>(cmd: string, args: Record<string, unknown>): Promise<Result<T, E>> {
  try {
    return { status: "ok", data: await invoke<T>(cmd, args) };
  } catch (e) {
    if (e instanceof Error) throw e;
    return { status: "error", error: e as E };
  }
}

/** A command that cannot fail: its value; a failure rejects. */
export function plain<T>(cmd: string, args: Record<string, unknown>): Promise<T> {
  return invoke<T>(cmd, args);
}

/** A command without a value. */
export async function nothing(cmd: string, args: Record<string, unknown>): Promise<void> {
  await invoke<unknown>(cmd, args);
}

/** Converts an envelope into its data, or throws an Error carrying the error text. */
export function unwrap<T, E>(result: Result<T, E>): T {
  if (result.status === "ok") return result.data;
  throw new Error(String(result.error));
}

export type TypedEventTarget<T> = {
  listen(handler: EventCallback<T>): Promise<UnlistenFn>;
  once(handler: EventCallback<T>): Promise<UnlistenFn>;
  emit(payload: T): Promise<void>;
};

/** One typed event: listen, once and emit, and the same bound to one window. */
export function typedEvent<T>(name: string): TypedEventTarget<T> & { to(window: string): TypedEventTarget<T> } {
  return {
    listen: (handler) => listen<T>(name, handler),
    once: (handler) => once<T>(name, handler),
    emit: (payload) => emit(name, payload),
    to: (window) => ({
      listen: (handler) => listenTo<T>(window, name, handler),
      once: (handler) => firstOf<T>((h) => listenTo<T>(window, name, h), handler),
      emit: (payload) => emitTo(window, name, payload),
    }),
  };
}

/** The address under which a page may load a file of the machine (a saved recording). */
export function convertFileSrc(path: string): string {
  return "asset://localhost" + path.split("/").map(encodeURIComponent).join("/");
}
