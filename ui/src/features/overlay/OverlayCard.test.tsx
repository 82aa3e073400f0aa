// The overlay card driven by the overlay events of a stand-in program, on a
// virtual clock.
import { act, render } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { StandIn } from "../../test/standIn";
import { OverlayCard, TEXT_TICK_MS } from "./OverlayCard";

let standIn: StandIn;

async function step(ms = 0) {
  await act(async () => {
    await vi.advanceTimersByTimeAsync(ms);
  });
}
async function emit(event: string, payload: unknown = null) {
  await act(async () => {
    standIn.emit(event, payload);
    await vi.advanceTimersByTimeAsync(0);
  });
}

const paste = { code: "PasteFailed", level: "error", source: "dictation", detail: "x11: BadWindow" };

beforeEach(() => {
  vi.useFakeTimers();
  standIn = new StandIn({
    get_app_settings: { overlay_position: "bottom", app_language: "" },
    cancel_operation: null,
    dismiss_overlay_notice: null,
  }).install();
});
afterEach(() => vi.useRealTimers());

function card(container: HTMLElement) {
  return container.querySelector<HTMLElement>(".ov-card");
}

describe("the overlay card", () => {
  it("renders nothing until shown, then the arming card with nine bars", async () => {
    const { container } = render(<OverlayCard />);
    await step();
    expect(card(container)).toBeNull();
    await emit("show-overlay", "recording");
    expect(card(container)?.dataset.mode).toBe("recording");
    expect(card(container)?.style.width).toBe("172px");
    expect(container.querySelectorAll(".ov-meter-arming .ov-meter-bar")).toHaveLength(9);
    await emit("recording-ready");
    await emit("mic-level", new Array(16).fill(1));
    const heights = [...container.querySelectorAll<HTMLElement>(".ov-meter-ready .ov-meter-bar")].map((b) => b.style.height);
    // 3 + 0.3^0.7 × 15 = 9.46 px, drawn at whole pixels of this 1:1 screen.
    expect(new Set(heights)).toEqual(new Set(["9px"]));
  });

  it("shows a notice by its title, never the payload, and dismisses it on click", async () => {
    const { container } = render(<OverlayCard />);
    await step();
    await emit("overlay-notice", paste);
    await emit("show-overlay", "notice");
    const c = card(container)!;
    expect(c.textContent).toBe("Failed to Paste Text");
    expect(c.textContent).not.toContain("PasteFailed");
    await act(async () => c.click());
    expect(standIn.called("dismiss_overlay_notice")).toHaveLength(1);
  });

  it("shows the recording bar for a notice show without a stored notice", async () => {
    const { container } = render(<OverlayCard />);
    await step();
    await emit("show-overlay", "notice");
    expect(container.querySelector(".ov-recording")).not.toBeNull();
  });

  it("clears the notice 300 ms after hiding, unless a show comes first", async () => {
    const { container } = render(<OverlayCard />);
    await step();
    await emit("overlay-notice", paste);
    await emit("show-overlay", "notice");
    await emit("hide-overlay");
    await step(299);
    expect(card(container)?.textContent).toBe("Failed to Paste Text");
    await step(1);
    expect(card(container)).toBeNull();

    await emit("show-overlay", "streaming");
    await emit("stream-text-event", { committed: "hello", tentative: "wor" });
    await emit("hide-overlay");
    await step(100);
    await emit("show-overlay", "recording");
    await step(400);
    expect(card(container)?.dataset.mode).toBe("recording");
  });

  it("shows the loading line only for a model load of 2000 ms or more, and keeps the panel open", async () => {
    const { container } = render(<OverlayCard />);
    await step();
    await emit("show-overlay", "streaming");
    await emit("model-state-changed", { event_type: "loading_started" });
    await step(1999);
    expect(container.querySelector(".ov-loading")).toBeNull();
    await step(1);
    expect(container.querySelector(".ov-loading")?.textContent).toBe("Loading model...");
    expect(card(container)?.style.width).toBe("392px");
    await emit("model-state-changed", { event_type: "loading_completed" });
    expect(container.querySelector(".ov-loading")).toBeNull();
    expect(card(container)?.style.width).toBe("392px");
    await emit("stream-phase-event", { phase: "working", kind: "polishing" });
    expect(card(container)?.style.width).toBe("216px");
    expect(container.querySelector(".ov-work-label")?.textContent).toBe("Processing...");
  });

  it("draws live text at most once every third level tick, the newest update winning", async () => {
    const { container } = render(<OverlayCard />);
    await step();
    await emit("show-overlay", "streaming");
    await emit("recording-ready");
    const shown = () => container.querySelector(".ov-text")?.textContent;
    await emit("stream-text-event", { committed: "", tentative: "the" });
    expect(shown()).toBe("the");
    await emit("stream-text-event", { committed: "", tentative: "the wea" });
    await emit("stream-text-event", { committed: "", tentative: "the weather" });
    expect(shown()).toBe("the");
    // The third level after the last drawing brings the newest text along
    // (a level comes a little early or late).
    for (const wait of [32, 32]) {
      await step(wait);
      await emit("mic-level", new Array(16).fill(0.5));
      expect(shown()).toBe("the");
    }
    await step(24);
    await emit("mic-level", new Array(16).fill(0.5));
    expect(shown()).toBe("the weather");
    // Without a level, the tick's time does.
    await emit("stream-text-event", { committed: "the weather", tentative: "is" });
    expect(shown()).toBe("the weather");
    await step(TEXT_TICK_MS - 1);
    expect(shown()).toBe("the weather");
    await step(1);
    expect(shown()).toBe("the weather is");
    // A new recording drops an update that still waits.
    await emit("stream-text-event", { committed: "the weather", tentative: "is sunny" });
    await emit("show-overlay", "streaming");
    await step(100);
    expect(shown()).toBe("");
  });

  it("blinks the caret in step with the levels while the text panel is open, and not while it is folded", async () => {
    const { container } = render(<OverlayCard />);
    await step();
    await emit("show-overlay", "streaming");
    await emit("recording-ready");
    const caret = () => container.querySelector<HTMLElement>(".ov-caret");
    // A level every 32 ms for `ms`, the last one at `ms` - 32.
    const levelsFor = async (ms: number) => {
      for (let t = 0; t < ms; t += 32) {
        await emit("mic-level", new Array(16).fill(0.2));
        await step(32);
      }
    };
    // Folded (no text yet): the caret does not blink.
    await levelsFor(700);
    expect(caret()?.hasAttribute("data-off")).toBe(false);
    await emit("stream-text-event", { committed: "", tentative: "hello" });
    expect(caret()?.hasAttribute("data-off")).toBe(false);
    await levelsFor(576); // hidden for the second half of 1.05 s (a level at 544 ms)
    expect(caret()?.hasAttribute("data-off")).toBe(true);
    await levelsFor(544);
    expect(caret()?.hasAttribute("data-off")).toBe(false);
    // Without levels its own timer steps it.
    await step(600);
    expect(caret()?.hasAttribute("data-off")).toBe(true);
  });

  it("counts seconds only while the streaming microphone is ready", async () => {
    const { container } = render(<OverlayCard />);
    await step();
    await emit("show-overlay", "streaming");
    await emit("stream-text-event", { committed: "hi", tentative: "" });
    await step(3000);
    expect(container.querySelector(".ov-counter")?.textContent).toBe("0:00");
    await emit("recording-ready");
    await step(7000);
    expect(container.querySelector(".ov-counter")?.textContent).toBe("0:07");
  });

  it("shows a live notice's explanation until text arrives", async () => {
    const { container } = render(<OverlayCard />);
    await step();
    await emit("show-overlay", "streaming");
    await emit("overlay-notice", paste);
    await emit("show-overlay", "live_notice");
    expect(container.querySelector(".ov-detail")?.textContent).toBe(
      "Text could not be pasted into the active application.",
    );
    await emit("stream-text-event", { committed: "typed", tentative: "" });
    expect(container.querySelector(".ov-detail")).toBeNull();
    expect(container.querySelector(".ov-caret")).toBeNull();
    expect(container.querySelector(".ov-text")?.textContent).toBe("typed ");
  });
});
