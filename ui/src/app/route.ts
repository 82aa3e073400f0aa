// Where the main window starts: the first-run flow, a consent or permissions
// page, a model migration, or the main view.
import { commands } from "../lib/bindings/client";

export type Route = "flow" | "consent" | "permissions" | "migration" | "replaceModel" | "done";

export type RouteDecision = { route: Route; retiredModel: string | null };

async function showMainWindow(): Promise<void> {
  try {
    const reply = await commands.showMainWindowCommand();
    if (reply.status !== "ok") console.error("Failed to show main window for permission onboarding:", reply.error);
  } catch (e) {
    console.error("Failed to show main window for permission onboarding:", e);
  }
}

// A query's answer, or what it threw, without an unhandled rejection when
// the decision ends before it needs the answer.
type Settled<T> = { ok: true; value: T } | { ok: false; error: unknown };
function settle<T>(ask: () => Promise<T>): Promise<Settled<T>> {
  return Promise.resolve().then(ask).then(
    (value) => ({ ok: true as const, value }),
    (error: unknown) => ({ ok: false as const, error }),
  );
}
function take<T>(s: Settled<T>): T {
  if (!s.ok) throw s.error;
  return s.value;
}

export async function decideRoute(): Promise<RouteDecision> {
  // The four queries only read; they travel together, and the decision
  // takes their answers in its order.
  const asked = {
    settings: settle(() => commands.getAppSettings()),
    consent: settle(() => commands.quibConsentState()),
    retired: settle(() => commands.getRetiredModels()),
    permission: settle(() => commands.getWindowsMicrophonePermissionStatus()),
  };
  try {
    const settings = take(await asked.settings);
    if (settings.status !== "ok" || settings.data.onboarding_completed !== true)
      return { route: "flow", retiredModel: null };

    const consent = take(await asked.consent);
    if (consent.needed) {
      await showMainWindow();
      return { route: "consent", retiredModel: null };
    }

    const selected = settings.data.selected_model ?? "";
    const retired = take(await asked.retired);
    const retiredModel = retired.some((m) => m.id === selected) ? selected : null;

    try {
      const permission = take(await asked.permission);
      if (permission.supported && permission.overall_access === "denied") {
        await showMainWindow();
        return { route: "permissions", retiredModel };
      }
    } catch (e) {
      console.error("Failed to check Windows microphone permissions:", e);
    }

    if (retiredModel !== null) {
      await showMainWindow();
      return { route: "migration", retiredModel };
    }
    return { route: "done", retiredModel: null };
  } catch (e) {
    console.error("Failed to check onboarding status:", e);
    return { route: "flow", retiredModel: null };
  }
}

let early: Promise<RouteDecision> | null = null;

/**
 * Starts the first route decision while the page is still starting, so that
 * its answers are on their way before the root view mounts.
 */
export function startRouteDecision(): void {
  early ??= decideRoute();
}

/** The decision started at page start (once), else a new one. */
export function takeRouteDecision(): Promise<RouteDecision> {
  const decision = early ?? decideRoute();
  early = null;
  return decision;
}
