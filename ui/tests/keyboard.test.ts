// The main window by keyboard alone, in Chromium with a stand-in program:
// the settings dialog keeps the keys wherever the focus is (Escape closes it
// after the focus fell to the page's body, Tab and Shift+Tab stay inside
// it), a select menu and the account menu open from the keyboard, take the
// focus and move with the arrow keys, and every control the Tab key reaches
// in the dialog draws a focus ring (read from its computed style).
import type { Locator, Page } from "playwright-core";
import { afterAll, beforeAll, describe, expect, inject, it } from "vitest";

import { calls, Harness, type Replies, startReplies } from "./harness";

let harness: Harness;
beforeAll(async () => {
  harness = await Harness.start(inject("dist"));
});
afterAll(async () => harness?.close());

const binding = (id: string, current: string, fallback = current) => ({
  id,
  name: id,
  description: "",
  default_binding: fallback,
  current_binding: current,
});

function replies(extra: Replies = {}): Replies {
  return {
    ...startReplies({
      theme: "light",
      bindings: {
        transcribe: binding("transcribe", "alt+space", "alt_right"),
        transcribe_with_post_process: binding("transcribe_with_post_process", "ctrl_left+shift+a"),
        cancel: binding("cancel", "escape"),
      },
      spoken_languages: ["en"],
      auto_submit: true,
      auto_submit_key: "enter",
      whats_new_last_seen_version: "0.3.0",
      update_checks_enabled: true,
    }),
    "plugin:app|version": "0.3.0",
    get_app_dir_path: "/home/user/.local/share/tw.ornel.quibquibquib",
    get_log_dir_path: "/home/user/.local/share/tw.ornel.quibquibquib/logs",
    get_language_status: { detector_downloaded: false, downloading: false },
    change_auto_submit_key_setting: null,
    quib_cloud_status: { email: null, nickname: null, offline: false },
    ...extra,
  };
}

async function openMain(r: Replies = replies()) {
  const opened = await harness.open("/", r, { width: 1000, height: 760 });
  await opened.page.locator('[data-route="done"]').waitFor();
  return opened;
}

// Opens the settings dialog with the pointer, as most users do, at `tab`.
async function openSettings(page: Page, tab: string): Promise<Locator> {
  await page.locator(".settings-menu-trigger").click();
  await page.locator(".settings-menu-item").first().click();
  await page.locator(`.settings-tab[data-tab="${tab}"]`).click();
  await page.locator(`.settings-content[data-tab="${tab}"]`).waitFor();
  return page.locator('[role="dialog"]');
}

const focusInside = (page: Page, selector: string) =>
  page.evaluate((s) => !!document.activeElement && !!document.querySelector(s)?.contains(document.activeElement), selector);
const focused = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    return el ? (el.getAttribute("aria-label") ?? el.textContent ?? "").trim() : "";
  });

describe("the settings dialog", () => {
  it.each([
    ["Escape", "closes it"],
    ["Tab", "brings the focus back into it"],
    ["Shift+Tab", "brings the focus back into it"],
  ])("after the focus fell to the page's body, %s %s", async (key, outcome) => {
    const { page } = await openMain();
    const dialog = await openSettings(page, "about");
    // A focused button that goes away or becomes disabled leaves the focus on the body.
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    expect(await page.evaluate(() => document.activeElement === document.body)).toBe(true);
    await page.keyboard.press(key);
    if (outcome === "closes it") await dialog.waitFor({ state: "detached" });
    else expect(await focusInside(page, '[role="dialog"]')).toBe(true);
  });

  it.each(["Tab", "Shift+Tab"])("keeps the focus inside through every control and back with %s", async (key) => {
    const { page } = await openMain();
    await openSettings(page, "preferences");
    const count = await page.locator('[role="dialog"]').evaluate(
      (d) => d.querySelectorAll('button:not([disabled]), input:not([disabled]), [tabindex]:not([tabindex="-1"])').length,
    );
    const seen = new Set<string>();
    for (let i = 0; i < count + 3; i++) {
      await page.keyboard.press(key);
      expect(await focusInside(page, '[role="dialog"]')).toBe(true);
      seen.add(await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 120) ?? ""));
    }
    // It went round: more presses than controls, and it met more than a few of them.
    expect(seen.size).toBeGreaterThan(10);
  });

  it("draws a focus ring on every kind of control the keyboard reaches", async () => {
    const { page } = await openMain();
    const dialog = await openSettings(page, "preferences");
    const kinds: Record<string, string> = {
      "close button": ".dialog-close",
      "tab button": ".settings-tab",
      "shortcut box": ".key-box",
      "Reset button": ".reset-button",
      "secondary button": ".btn-secondary",
      "select": ".select-button",
      "switch": ".switch input",
    };
    const ringed = new Set<string>();
    const count = await dialog.evaluate((d) => d.querySelectorAll("button, input").length);
    for (let i = 0; i < count + 2; i++) {
      await page.keyboard.press("Tab");
      const found = await page.evaluate((table) => {
        const el = document.activeElement as HTMLElement;
        const kind = Object.entries(table).find(([, s]) => el.matches(s))?.[0];
        // The switch draws its ring on its track, beside the hidden box.
        const drawn = el.matches(".switch input") ? (el.nextElementSibling as HTMLElement) : el;
        const style = getComputedStyle(drawn);
        const ring = style.outlineStyle !== "none" && parseFloat(style.outlineWidth) >= 1 && style.outlineColor !== "rgba(0, 0, 0, 0)";
        return { kind, ring };
      }, kinds);
      if (found.kind && found.ring) ringed.add(found.kind);
    }
    expect([...ringed].sort()).toEqual(Object.keys(kinds).sort());

    // The option the arrow keys move in an open select.
    await page.locator('.select-button[aria-label="Auto Submit"]').focus();
    await page.keyboard.press("ArrowDown");
    const active = page.locator(".select-list .select-option.active");
    expect(await active.evaluate((o) => getComputedStyle(o).boxShadow)).toMatch(/inset/);
  });
});

describe("a select menu", () => {
  it("opens from the keyboard with the focus on its list, moves with the arrows and chooses with Enter", async () => {
    const { page } = await openMain();
    await openSettings(page, "preferences");
    const button = page.locator('.select-button[aria-label="Auto Submit"]');
    await button.focus();
    await page.keyboard.press("ArrowDown");
    const list = page.locator('.select-list[role="listbox"]');
    await list.waitFor();
    expect(await page.evaluate(() => document.activeElement?.getAttribute("role"))).toBe("listbox");
    const activeLabel = () => page.locator(".select-list .select-option.active").textContent();
    // Opened on the chosen option; the arrows stop at the ends.
    expect(await activeLabel()).toBe("Enter");
    for (const [key, label] of [
      ["ArrowDown", "Ctrl+Enter"],
      ["ArrowUp", "Enter"],
      ["End", "Super+Enter"],
      ["ArrowDown", "Super+Enter"],
      ["Home", "Off"],
      ["ArrowUp", "Off"],
      ["ArrowDown", "Enter"],
      ["ArrowDown", "Ctrl+Enter"],
    ]) {
      await page.keyboard.press(key!);
      expect(await activeLabel(), key).toBe(label);
    }
    await page.keyboard.press("Enter");
    await list.waitFor({ state: "detached" });
    expect(await calls(page, "change_auto_submit_key_setting")).toEqual([{ key: "ctrl_enter" }]);
    expect(await page.evaluate(() => document.activeElement?.getAttribute("aria-label"))).toBe("Auto Submit");

    // Escape closes only the list; the dialog stays.
    await page.keyboard.press("ArrowUp");
    await list.waitFor();
    await page.keyboard.press("Escape");
    await list.waitFor({ state: "detached" });
    expect(await page.locator('[role="dialog"]').count()).toBe(1);
  });

  it.each([
    ["first", "below"],
    ["last (scrolled to the bottom of the tab)", "above"],
  ] as const)("of the tab, the %s opens %s its button", async (which, side) => {
    const { page } = await openMain();
    await openSettings(page, "preferences");
    const content = page.locator(".settings-content");
    if (which !== "first") await content.evaluate((c) => (c.scrollTop = c.scrollHeight));
    const button = which === "first" ? page.locator(".settings-content .select-button").first() : page.locator(".settings-content .select-button").last();
    await button.focus();
    await page.keyboard.press("ArrowDown");
    const list = page.locator(".select-list");
    await list.waitFor();
    const [b, l, box] = await Promise.all([button.boundingBox(), list.boundingBox(), content.boundingBox()]);
    if (side === "above") expect(l!.y + l!.height).toBeLessThanOrEqual(b!.y + 1);
    else expect(l!.y).toBeGreaterThanOrEqual(b!.y + b!.height - 1);
    // Either way the whole list is in view.
    expect(l!.y).toBeGreaterThanOrEqual(box!.y);
    expect(l!.y + l!.height).toBeLessThanOrEqual(box!.y + box!.height + 1);
  });
});

describe("the account menu", () => {
  const items = (page: Page) => page.locator('.account-menu-panel:not(.sub) > [role="menuitem"], .account-menu-panel:not(.sub) > .account-menu-sub-anchor > [role="menuitem"]');

  it("opens from the keyboard on its first item, moves with the arrows, enters the submenu and gives the focus back", async () => {
    const { page } = await openMain();
    const trigger = page.locator(".settings-menu-trigger");
    await trigger.focus();
    await page.keyboard.press("Enter");
    await page.locator('.account-menu-panel[role="menu"]').waitFor();
    const names = await items(page).allTextContents();
    expect(await focused(page)).toBe(names[0]);
    await page.keyboard.press("ArrowDown");
    expect(await focused(page)).toBe(names[1]);
    await page.keyboard.press("End");
    expect(await focused(page)).toBe(names[names.length - 1]);
    await page.keyboard.press("ArrowDown"); // stays at the end
    expect(await focused(page)).toBe(names[names.length - 1]);
    await page.keyboard.press("Home");
    expect(await focused(page)).toBe(names[0]);
    // "Learn more": the arrow towards the reading end opens its submenu.
    const learn = names.indexOf("Learn more");
    for (let i = 0; i < learn; i++) await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowRight");
    await page.locator(".account-menu-panel.sub").waitFor();
    expect(await focused(page)).toBe("Website");
    await page.keyboard.press("ArrowLeft");
    await page.locator(".account-menu-panel.sub").waitFor({ state: "detached" });
    expect(await focused(page)).toBe("Learn more");
    await page.keyboard.press("Escape");
    await page.locator('.account-menu-panel[role="menu"]').waitFor({ state: "detached" });
    expect(await page.evaluate(() => document.activeElement?.classList.contains("settings-menu-trigger"))).toBe(true);

    // ArrowUp opens it on its last item, the one nearest the trigger.
    await page.keyboard.press("ArrowUp");
    expect(await focused(page)).toBe(names[names.length - 1]);
    // Enter on an item runs it: "Sign in with Google" opens the account tab.
    await page.keyboard.press("Enter");
    await page.locator('.settings-content[data-tab="account"]').waitFor();
  });

  it("keeps the submenu open while the pointer moves into it, and closes it on another item of the menu", async () => {
    const { page } = await openMain(replies({ "plugin:opener|open_url": null }));
    await page.locator(".settings-menu-trigger").click();
    await page.getByRole("menuitem", { name: "Learn more" }).hover();
    const sub = page.locator(".account-menu-panel.sub");
    await sub.waitFor();
    // Resting on each of its items, for as long as a hand takes to click.
    for (const name of ["Website", "Privacy policy", "About"]) {
      await sub.getByRole("menuitem", { name }).hover();
      await page.waitForTimeout(150);
      expect(await sub.count(), `the submenu with the pointer on "${name}"`).toBe(1);
    }
    await sub.getByRole("menuitem", { name: "Privacy policy" }).click();
    await expect.poll(() => calls(page, "plugin:opener|open_url")).toHaveLength(1);

    await page.locator(".settings-menu-trigger").click();
    await page.getByRole("menuitem", { name: "Learn more" }).hover();
    await sub.waitFor();
    await page.getByRole("menuitem", { name: "Usage" }).hover();
    await sub.waitFor({ state: "detached" });
  });
});

// The element that has the focus: a number of its own (the same element
// keeps its number), what the user hears of it, and whether it is drawn
// and inside the dialog.
function focusedElement(page: Page) {
  return page.evaluate(() => {
    const w = window as unknown as { __walkIds?: WeakMap<Element, number>; __walkNext?: number };
    w.__walkIds ??= new WeakMap();
    const el = document.activeElement as HTMLElement | null;
    if (!el || el === document.body) return { id: 0, name: "(body)", drawn: false, inDialog: false };
    if (!w.__walkIds.has(el)) w.__walkIds.set(el, (w.__walkNext = (w.__walkNext ?? 0) + 1));
    const drawn = el.checkVisibility({ visibilityProperty: true }) && el.getClientRects().length > 0;
    return {
      id: w.__walkIds.get(el)!,
      name: (el.getAttribute("aria-label") ?? el.textContent ?? "").trim().slice(0, 40) || el.tagName,
      drawn,
      inDialog: !!document.querySelector('[role="dialog"]')?.contains(el),
    };
  });
}

/**
 * Presses `key` until the focus is back on the element the first press
 * gave it to: the elements in the order they took the focus. Every press
 * must move the focus to another drawn element inside the dialog.
 */
async function walkRound(page: Page, key: string, bound = 150): Promise<{ ids: number[]; names: string[] }> {
  const ids: number[] = [];
  const names: string[] = [];
  let last = (await focusedElement(page)).id;
  for (let i = 0; i < bound; i++) {
    await page.keyboard.press(key);
    const now = await focusedElement(page);
    expect(now.id, `press ${i + 1} of ${key} left the focus on ${now.name} (after ${names.join(", ")})`).not.toBe(last);
    expect(now.drawn && now.inDialog, `${key} took the focus to ${now.name}, hidden or outside the dialog`).toBe(true);
    if (now.id === ids[0]) return { ids, names };
    ids.push(now.id);
    names.push(now.name);
    last = now.id;
  }
  throw new Error(`${key} did not come round in ${bound} presses: ${names.join(", ")}`);
}

/** The controls of the dialog that a user sees and can use: each must be on the way round. */
function usableControls(page: Page): Promise<number> {
  return page.locator('[role="dialog"]').evaluate(
    (d) =>
      Array.from(d.querySelectorAll<HTMLElement>('button, input, select, textarea, a[href], [tabindex="0"]')).filter(
        (el) =>
          !el.matches(":disabled") &&
          !el.closest("[inert], [aria-hidden='true']") &&
          el.checkVisibility({ visibilityProperty: true }) &&
          el.getClientRects().length > 0,
      ).length,
  );
}

function languageReplies(language: string): Replies {
  return replies({
    ...startReplies({
      app_language: language,
      theme: "light",
      bindings: {
        transcribe: binding("transcribe", "alt+space", "alt_right"),
        cancel: binding("cancel", "escape"),
      },
      // Two and more languages: each chip has its "Remove" button.
      spoken_languages: ["en", "de", "fr"],
      whats_new_last_seen_version: "0.3.0",
      update_checks_enabled: true,
    }),
    get_quib_stats: [],
  });
}

describe.each(["de", "ar"])("with three spoken languages, in %s", (language) => {
  it.each(["account", "improve", "usage", "preferences", "about"])(
    "Tab goes round every control of the %s tab, and Shift+Tab the same way back",
    async (tab) => {
      const { page } = await harness.open("/", languageReplies(language), { width: 1000, height: 760 });
      await page.locator('[data-route="done"]').waitFor();
      await page.waitForFunction((lang) => document.documentElement.lang === lang, language);
      await openSettings(page, tab);
      // As many chips as fit, each with its "Remove" button.
      if (tab === "preferences") await expect.poll(() => page.locator(".language-chips > .chip .chip-remove").count()).toBeGreaterThanOrEqual(1);
      const round = await walkRound(page, "Tab");
      expect(round.ids.length).toBe(await usableControls(page));
      // Back the other way: the same elements in the reverse order.
      const back = await walkRound(page, "Shift+Tab");
      expect(back.ids).toEqual([...round.ids].reverse());
      if (tab === "preferences") {
        const removes = await page.locator(".language-chips > .chip .chip-remove").evaluateAll((b) => b.map((x) => x.getAttribute("aria-label")));
        for (const name of removes) expect(round.names).toContain(name);
        expect(round.names).toContain(await page.locator(".language-chips .chip-add").getAttribute("aria-label"));
      }
    },
  );
});

describe("the focus list of a dialog", () => {
  it("passes over what cannot take the focus: hidden, inert, and a control whose focus fails", async () => {
    const { page } = await openMain();
    await openSettings(page, "about");
    await page.locator(".settings-tabs").evaluate((tabs) => {
      const add = (name: string, style = "") => {
        const b = document.createElement("button");
        b.type = "button";
        b.setAttribute("aria-label", name);
        if (style) b.setAttribute("style", style);
        tabs.append(b);
        return b;
      };
      add("hidden copy", "visibility: hidden");
      const inert = document.createElement("div");
      inert.inert = true;
      inert.append(add("inert copy"));
      tabs.append(inert);
      add("refuses the focus").focus = () => undefined;
      add("plain");
    });
    const round = await walkRound(page, "Tab");
    expect(round.names).toContain("plain");
    for (const name of ["hidden copy", "inert copy", "refuses the focus"]) expect(round.names).not.toContain(name);
    await walkRound(page, "Shift+Tab");
  });
});

describe.each(["de", "ar"])("the question before a smaller history limit, in %s", (language) => {
  it.each(["Escape", "Cancel", "Lower the limit"])("gives the focus back to the limit field after %s", async (answer) => {
    const r: Replies = {
      ...replies(),
      ...startReplies({
        app_language: language,
        theme: "light",
        spoken_languages: ["en"],
        history_limit: 50,
        recording_retention_period: "preserve_limit",
        whats_new_last_seen_version: "0.3.0",
      }),
      get_history_entries: { entries: [], has_more: false },
      update_history_limit: null,
    };
    const { page } = await harness.open("/#history", r, { width: 1000, height: 760 });
    const field = page.locator(".history-limit-field");
    await field.click();
    await field.fill("20");
    // Enter leaves the field, which asks first.
    await page.keyboard.press("Enter");
    const dialog = page.locator('[role="dialog"]');
    await dialog.waitFor();
    if (answer === "Escape") await page.keyboard.press("Escape");
    else await dialog.locator(".dialog-footer button").nth(answer === "Cancel" ? 0 : 1).click();
    await dialog.waitFor({ state: "detached" });
    await expect.poll(() => page.evaluate(() => document.activeElement?.classList.contains("history-limit-field") ?? false)).toBe(true);
    expect(await calls(page, "update_history_limit")).toEqual(answer === "Lower the limit" ? [{ limit: 20 }] : []);
    expect(await field.inputValue()).toBe(answer === "Lower the limit" ? "20" : "50");
  });
});
