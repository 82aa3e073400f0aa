// The input set-up: the keyboard simulator and the shortcuts, side by side.
// A failure is logged; the page goes on without it.
import { commands } from "./bindings/client";

export async function initializeInput(): Promise<void> {
  const run = async (call: () => Promise<{ status: string; error?: unknown }>) => {
    try {
      const reply = await call();
      if (reply.status !== "ok") console.error("Failed to initialize:", reply.error);
    } catch (e) {
      console.error("Failed to initialize:", e);
    }
  };
  await Promise.all([run(() => commands.initializeEnigo()), run(() => commands.initializeShortcuts())]);
}
