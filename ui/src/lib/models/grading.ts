// Grading and recommendation of speech models for the user's languages and
// this computer, computed in the page from the compiled catalog and the
// program's model list; the scores the program puts into `ModelInfo` are
// not used.
import type { GpuDeviceOption, ModelInfo } from "../bindings/records";
import { type Catalog, type CatalogModel, hears, normalizeLanguage } from "./catalog";

export type Letter = "A" | "B" | "C" | "D" | "F";
export type ModelGrade = { letter: Letter | null; label: string; unsupported: boolean };
export type Role = "pick" | "faster" | "accurate";
export type ModelPick = { model: CatalogModel; role: Role };
export type Tier = "accelerated" | "cpu";
export type GpuGrade = "none" | "basic" | "strong";
export type GpuVerdict = { grade: GpuGrade | "pending"; devices: GpuDeviceOption[]; strongDevice: string | null };

export type GroupEntry = {
  model: CatalogModel;
  role: Role | null;
  missing: string[];
  combined: number | undefined;
  wait: number | undefined;
};

export type Groups = { picks: GroupEntry[]; others: GroupEntry[]; partial: GroupEntry[] };

export type Grading = {
  tier: Tier;
  languages: string[];
  roleOf: (model: CatalogModel | undefined) => Role | null;
  grade: (model: CatalogModel | undefined, language: string) => ModelGrade;
  overall: (model: CatalogModel | undefined) => ModelGrade;
  wait: (model: CatalogModel | undefined) => number | undefined;
  missing: (model: CatalogModel | undefined) => string[];
};

export type ModelOffering = {
  tier: Tier;
  gpu: GpuVerdict;
  offered: CatalogModel[];
  picks: ModelPick[];
  groups: Groups;
  grading: Grading;
  infoFor: (model: CatalogModel) => ModelInfo | undefined;
  catalogFor: (infoId: string) => CatalogModel | undefined;
  /** Whether this version can run the offered model (only such models are picked). */
  runs: (model: CatalogModel) => boolean;
};

// ---- Grades -------------------------------------------------------------------------------

/** Grade limits (percent word error) of the letters with a suffix. */
export const GRADE_LIMITS: readonly { letter: Letter; limit: number }[] = [
  { letter: "A", limit: 5 },
  { letter: "B", limit: 10 },
  { letter: "C", limit: 20 },
  { letter: "D", limit: 30 },
];

const CUBE_ROOT_2 = Math.cbrt(2);
const MINUS = "\u2212";
const UNMEASURED: ModelGrade = { letter: null, label: "?", unsupported: false };
const UNHEARD: ModelGrade = { letter: null, label: "\u2014", unsupported: true };

/** The grade of a word error in percent: A to C with "+", nothing or "−", then D and F. */
export function gradeOfError(error: number): ModelGrade {
  if (error >= 30) return { letter: "F", label: "F", unsupported: false };
  if (error >= 20) return { letter: "D", label: "D", unsupported: false };
  for (const { letter, limit } of GRADE_LIMITS.slice(0, 3)) {
    if (error < limit) {
      const suffix = error < limit / (CUBE_ROOT_2 * CUBE_ROOT_2) ? "+" : error < limit / CUBE_ROOT_2 ? "" : MINUS;
      return { letter, label: letter + suffix, unsupported: false };
    }
  }
  return { letter: "C", label: "C" + MINUS, unsupported: false };
}

function geometricMean(values: number[]): number {
  return Math.exp(values.reduce((s, v) => s + Math.log(v), 0) / values.length);
}

/** The user's languages normalized, without duplicates, in order. */
export function normalizedLanguages(languages: readonly string[]): string[] {
  return [...new Set(languages.map(normalizeLanguage).filter((l) => l !== ""))];
}

/** The errors of a model over the languages, or none unless each is measured. */
function errorsFor(c: Catalog, model: CatalogModel, languages: readonly string[]): number[] | undefined {
  const out: number[] = [];
  for (const l of languages) {
    if (!hears(model, l)) return undefined;
    const e = c.error(model, l);
    if (e === undefined) return undefined;
    out.push(e);
  }
  return out.length > 0 ? out : undefined;
}

/** The geometric mean of a model's errors over the languages; none unless each is measured. */
export function combinedError(c: Catalog, model: CatalogModel, languages: readonly string[]): number | undefined {
  const errors = errorsFor(c, model, normalizedLanguages(languages));
  return errors ? geometricMean(errors) : undefined;
}

export function gradeFor(c: Catalog, model: CatalogModel | undefined, language: string): ModelGrade {
  if (!model) return UNMEASURED;
  if (!hears(model, language)) return UNHEARD;
  if (model.id === "Breeze-ASR-25" && (language.trim().split("-")[0] ?? "").toLowerCase() === "zh")
    return { letter: "B", label: "B", unsupported: false };
  const e = c.error(model, language);
  return e === undefined ? UNMEASURED : gradeOfError(e);
}

export function overallFor(c: Catalog, model: CatalogModel | undefined, languages: readonly string[]): ModelGrade {
  if (!model) return UNMEASURED;
  if (languages.some((l) => !hears(model, l))) return UNHEARD;
  const combined = combinedError(c, model, languages);
  return combined === undefined ? UNMEASURED : gradeOfError(combined);
}

/** The wait in seconds for 30 s of speech on a tier; none without a speed. */
export function waitFor(c: Catalog, model: CatalogModel | undefined, tier: Tier): number | undefined {
  if (!model) return undefined;
  const speed = c.speed(model, tier);
  return speed === undefined ? undefined : c.methodology.dictationSeconds / speed;
}

/** Whether no curated model hears the language well. */
export function isWeakLanguage(c: Catalog, language: string): boolean {
  let best = Infinity;
  for (const m of c.curated) {
    if (!hears(m, language)) continue;
    const e = c.error(m, language);
    if (e !== undefined && e < best) best = e;
  }
  return best === Infinity || best >= c.methodology.maxLanguageErrorPercent;
}

/** The user's languages the model hears but cannot tell apart without a detector it lacks. */
export function undetectableLanguages(c: Catalog, model: CatalogModel, languages: readonly string[]): string[] {
  if (model.capabilities.languageDetection) return [];
  if (new Set(model.languages.map(normalizeLanguage)).size <= 1) return [];
  return languages.filter((l) => hears(model, l) && !c.detectorLanguages.has(normalizeLanguage(l)));
}

// ---- Recommendation ------------------------------------------------------------------------

type Candidate = {
  model: CatalogModel;
  error: number;
  worst: number;
  wait: number;
  cpuWait: number | undefined;
  manual: boolean;
  score: number;
};

export type Recommendation = { model: CatalogModel; roles: ("best" | "fast" | "accurate")[] };

function lowest<T>(items: readonly T[], key: (t: T) => number): T | undefined {
  let best: T | undefined;
  let bestKey = Infinity;
  for (const item of items) {
    const k = key(item);
    if (k < bestKey) {
      best = item;
      bestKey = k;
    }
  }
  return best;
}

/** Up to three recommendations (best balance, faster, more accurate) for the languages. */
export function recommend(c: Catalog, languages: readonly string[]): Recommendation[] {
  const L = normalizedLanguages(languages);
  if (L.length === 0) return [];
  const m = c.methodology;
  const candidates: Candidate[] = [];
  for (const model of c.curated) {
    const errors = errorsFor(c, model, L);
    const fast = c.speed(model, "accelerated");
    if (!errors || fast === undefined) continue;
    const error = geometricMean(errors);
    const wait = m.dictationSeconds / fast;
    const cpu = c.speed(model, "cpu");
    candidates.push({
      model,
      error,
      worst: Math.max(...errors),
      wait,
      cpuWait: cpu === undefined ? undefined : m.dictationSeconds / cpu,
      manual: L.length > 1 && undetectableLanguages(c, model, L).length > 0,
      score: error + m.waitWeight * Math.max(0, wait - m.freeWaitSeconds),
    });
  }

  if (candidates.length === 0) {
    const hearing = c.curated.filter((model) => L.every((l) => hears(model, l)));
    if (hearing.length === 0) return [];
    const detectable = hearing.filter((model) => undetectableLanguages(c, model, L).length === 0);
    const pool = L.length === 1 || detectable.length === 0 ? hearing : detectable;
    const first = [...pool].sort((a, b) => a.name.localeCompare(b.name))[0]!;
    return [{ model: first, roles: ["best", "fast", "accurate"] }];
  }

  const usable = candidates.filter((x) => x.worst < m.maxLanguageErrorPercent);
  const automatic = usable.filter((x) => !x.manual);
  const pool = automatic.length ? automatic : usable.length ? usable : candidates;
  let best: Candidate;
  let fast: Candidate;
  let accurate: Candidate;
  if (usable.length) {
    const quick = pool.filter((x) => x.wait <= m.overallMaxWaitSeconds);
    best = lowest(quick.length ? quick : pool, (x) => x.score)!;
    fast =
      lowest(
        pool.filter((x) => x.cpuWait !== undefined && x.cpuWait <= m.fastCpuMaxWaitSeconds),
        (x) => x.error,
      ) ??
      lowest(
        pool.filter((x) => x.cpuWait !== undefined),
        (x) => x.cpuWait! + x.error / 1000,
      ) ??
      best;
    accurate =
      lowest(
        pool.filter((x) => x.wait <= m.accurateMaxWaitSeconds),
        (x) => x.error,
      ) ?? lowest(pool, (x) => x.error)!;
  } else {
    best = lowest(pool, (x) => x.worst + x.error / 1000)!;
    fast = best;
    accurate = best;
  }
  const out: Recommendation[] = [];
  const add = (x: Candidate, role: "best" | "fast" | "accurate") => {
    const found = out.find((r) => r.model === x.model);
    if (found) found.roles.push(role);
    else out.push({ model: x.model, roles: [role] });
  };
  add(best, "best");
  add(fast, "fast");
  add(accurate, "accurate");
  return out;
}

const ROLE_OF = { best: "pick", fast: "faster", accurate: "accurate" } as const;
const ROLE_ORDER: Role[] = ["pick", "faster", "accurate"];

/** The picks: one per recommendation that the app lists, ordered pick, faster, accurate. */
export function picksFrom(recommendations: Recommendation[], listed: (m: CatalogModel) => boolean): ModelPick[] {
  return recommendations
    .filter((r) => listed(r.model))
    .map((r) => ({ model: r.model, role: ROLE_OF[r.roles[0]!] }))
    .sort((a, b) => ROLE_ORDER.indexOf(a.role) - ROLE_ORDER.indexOf(b.role));
}

// ---- Tier and GPU --------------------------------------------------------------------------

const STRONG_GPU = /\b(RTX|GTX\s*1[6-9]\d{2}|Radeon\s+(Pro\s+)?RX|Arc\S*\s+[AB]\d{3})/i;

/** The tier and GPU verdict from the accelerators reply (none: still asking; null: the call failed). */
export function gpuVerdict(
  devices: GpuDeviceOption[] | null | undefined,
  accelerator: string | undefined,
): { tier: Tier; gpu: GpuVerdict } {
  if (devices === undefined) return { tier: "accelerated", gpu: { grade: "pending", devices: [], strongDevice: null } };
  const sorted = [...(devices ?? [])].sort((a, b) => b.total_vram_mb - a.total_vram_mb);
  if (accelerator === "cpu" || sorted.length === 0)
    return { tier: "cpu", gpu: { grade: "none", devices: sorted, strongDevice: null } };
  const strong = sorted.find((d) => STRONG_GPU.test(d.name) && (d.total_vram_mb === 0 || d.total_vram_mb >= 4000));
  return {
    tier: "accelerated",
    gpu: { grade: strong ? "strong" : "basic", devices: sorted, strongDevice: strong?.name ?? null },
  };
}

// ---- The offering --------------------------------------------------------------------------

function hubRepo(info: ModelInfo): string | null {
  return typeof info.source === "object" && "HuggingFace" in info.source ? info.source.HuggingFace.repo_id : null;
}

function traditionalChinese(languages: readonly string[], script: string | undefined): boolean {
  const zh = languages.some((l) => {
    const x = l.trim().toLowerCase();
    return x === "zh" || x.startsWith("zh-");
  });
  return zh && (script === "traditional_tw" || script === "zh-Hant");
}

export type OfferingInput = {
  languages: readonly string[];
  script: string | undefined;
  models: readonly ModelInfo[];
  devices: GpuDeviceOption[] | null | undefined;
  accelerator: string | undefined;
  /** Whether the program can run a listed model (every one unless told otherwise). */
  runs?: (info: ModelInfo) => boolean;
};

export function makeOffering(c: Catalog, input: OfferingInput): ModelOffering {
  const { tier, gpu } = gpuVerdict(input.devices, input.accelerator);
  const languages = [...input.languages];
  const L = normalizedLanguages(languages);

  // Catalog entries the app lists, by repository; the first record wins.
  const byRepo = new Map<string, ModelInfo>();
  for (const info of input.models) {
    if (info.is_custom) continue;
    const repo = hubRepo(info);
    if (repo !== null && !byRepo.has(repo)) byRepo.set(repo, info);
  }
  const infoFor = (model: CatalogModel) => byRepo.get(model.repository);
  const offered = c.curated.filter((m) => byRepo.has(m.repository));
  const offeredIds = new Set(offered.map((m) => m.id));
  const catalogForId = new Map<string, CatalogModel>();
  for (const m of offered) {
    const info = infoFor(m);
    if (info && !catalogForId.has(info.id)) catalogForId.set(info.id, m);
  }

  // A model this version cannot run is never recommended.
  const runsInfo = input.runs ?? (() => true);
  const runs = (model: CatalogModel) => {
    const info = infoFor(model);
    return info !== undefined && runsInfo(info);
  };
  let picks = picksFrom(recommend(c, L), (m) => offeredIds.has(m.id) && runs(m));
  if (traditionalChinese(languages, input.script) && gpu.grade !== "pending") {
    const find = (id: string) => offered.find((m) => m.id === id && runs(m));
    const breeze = find("Breeze-ASR-25");
    if (gpu.grade === "strong" && breeze) {
      picks = [{ model: breeze, role: "pick" }];
    } else if (gpu.grade !== "strong") {
      const keep = (role: Role) => picks.find((p) => p.role === role)?.model;
      const assigned: ModelPick[] = [];
      for (const [role, id] of [
        ["pick", "Qwen3-ASR-0.6B"],
        ["faster", "Fun-ASR-Nano-2512"],
        ["accurate", "Breeze-ASR-25"],
      ] as const) {
        const model = find(id) ?? keep(role);
        if (model && !assigned.some((p) => p.model === model)) assigned.push({ model, role });
      }
      picks = assigned;
    }
  }

  const grading: Grading = {
    tier,
    languages,
    roleOf: (model) => (model ? (picks.find((p) => p.model.id === model.id)?.role ?? null) : null),
    grade: (model, language) => gradeFor(c, model, language),
    overall: (model) => overallFor(c, model, languages),
    wait: (model) => waitFor(c, model, tier),
    missing: (model) => (model ? languages.filter((l) => !hears(model, l)) : [...languages]),
  };

  const entry = (model: CatalogModel): GroupEntry => ({
    model,
    role: grading.roleOf(model),
    missing: grading.missing(model),
    combined: combinedError(c, model, L),
    wait: waitFor(c, model, tier),
  });
  const entries = offered.map(entry);

  // Rank by cost among the fully measured models that hear every language.
  const measured = entries.filter((e) => e.missing.length === 0 && e.combined !== undefined && e.wait !== undefined);
  const worstOf = (e: GroupEntry) => Math.max(...(errorsFor(c, e.model, L) ?? [Infinity]));
  const good = measured.filter((e) => worstOf(e) <= c.methodology.maxLanguageErrorPercent);
  const ranked = (good.length ? good : measured)
    .map((e) => ({ e, cost: e.combined! + c.methodology.waitWeight * Math.max(0, e.wait! - c.methodology.freeWaitSeconds) }))
    .sort((a, b) => a.cost - b.cost)
    .map((x) => x.e);
  const rankOf = (e: GroupEntry) => {
    const at = ranked.indexOf(e);
    return at >= 0 ? at : 100 + (e.combined ?? 99);
  };

  const groups: Groups = {
    picks: picks.map((p) => entries.find((e) => e.model.id === p.model.id)!).filter(Boolean),
    others: entries
      .filter((e) => e.role === null && e.missing.length === 0)
      .map((e, i) => ({ e, i }))
      .sort((a, b) => rankOf(a.e) - rankOf(b.e) || a.i - b.i)
      .map((x) => x.e),
    partial: entries
      .filter((e) => e.role === null && e.missing.length > 0)
      .map((e, i) => ({ e, i }))
      .sort((a, b) => a.e.missing.length - b.e.missing.length || (a.e.combined ?? 99) - (b.e.combined ?? 99) || a.i - b.i)
      .map((x) => x.e),
  };

  return {
    tier,
    gpu,
    offered,
    picks,
    groups,
    grading,
    infoFor,
    catalogFor: (id) => catalogForId.get(id),
    runs,
  };
}
