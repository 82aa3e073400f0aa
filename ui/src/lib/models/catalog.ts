// The model catalog as the pages read it: the program's own catalog document,
// compiled into the page (see vite.config.ts), and the language helpers the
// grading and the model views share.
import document from "virtual:model-catalog";

import { hears as hearsLanguage, normalizeLanguage } from "../catalog";

export type CatalogCapabilities = { streaming: boolean; translate: boolean; languageDetection: boolean };

export type CatalogModel = {
  id: string;
  name: string;
  description: string;
  repository: string;
  languages: string[];
  capabilities: CatalogCapabilities;
  role: string;
  curated: boolean;
  quant: string;
  files: Record<string, { size: number }>;
};

export type CatalogResult = {
  accuracy?: Record<string, { error?: number; ciLower?: number }>;
  performance?: { accelerated?: number; cpu?: number };
};

export type CatalogDocument = {
  languageDetector: string;
  methodology: Partial<Methodology>;
  models: CatalogModel[];
  results: Record<string, CatalogResult>;
};

export type Methodology = {
  dictationSeconds: number;
  freeWaitSeconds: number;
  waitWeight: number;
  overallMaxWaitSeconds: number;
  maxLanguageErrorPercent: number;
  fastCpuMaxWaitSeconds: number;
  accurateMaxWaitSeconds: number;
};

// The thresholds a catalog copy leaves out.
const DEFAULT_METHODOLOGY: Methodology = {
  dictationSeconds: 30,
  freeWaitSeconds: 3,
  waitWeight: 0.5,
  overallMaxWaitSeconds: 5,
  maxLanguageErrorPercent: 20,
  fastCpuMaxWaitSeconds: 4,
  accurateMaxWaitSeconds: 10,
};

export { normalizeLanguage };

/** Whether a model lists the language, exactly (ignoring case) or by its normalized form. */
export function hears(model: Pick<CatalogModel, "languages">, code: string): boolean {
  return hearsLanguage(model.languages, code);
}

/** The catalog read once: the curated speech models, the detector and its languages. */
export class Catalog {
  readonly methodology: Methodology;
  readonly curated: CatalogModel[];
  readonly speech: CatalogModel[];
  readonly detector: CatalogModel;
  readonly detectorLanguages: ReadonlySet<string>;
  private readonly order = new Map<string, number>();

  constructor(readonly doc: CatalogDocument) {
    this.methodology = { ...DEFAULT_METHODOLOGY, ...doc.methodology };
    doc.models.forEach((m, i) => this.order.set(m.id, i));
    this.speech = doc.models.filter((m) => m.role === "asr");
    this.curated = this.speech.filter((m) => m.curated);
    const detector = doc.models.find((m) => m.id === doc.languageDetector);
    if (!detector) throw new Error("Catalog has no language detector " + doc.languageDetector);
    this.detector = detector;
    this.detectorLanguages = new Set(detector.languages.map(normalizeLanguage));
  }

  /** The measured word error (percent) of a model for a language, if any. */
  error(model: CatalogModel, code: string): number | undefined {
    const e = this.doc.results[model.id]?.accuracy?.[normalizeLanguage(code)]?.error;
    return typeof e === "number" && Number.isFinite(e) ? e : undefined;
  }

  /** The model's speed (multiple of real time) on a tier, if measured. */
  speed(model: CatalogModel, tier: "accelerated" | "cpu"): number | undefined {
    const s = this.doc.results[model.id]?.performance?.[tier];
    return typeof s === "number" && Number.isFinite(s) && s > 0 ? s : undefined;
  }

  /** The position of a model in the catalog. */
  position(model: CatalogModel): number {
    return this.order.get(model.id) ?? Number.MAX_SAFE_INTEGER;
  }

  /** The download size in bytes of a model entry's file for its own quant. */
  fileSize(model: CatalogModel): number {
    const file = model.files[model.quant];
    if (!file) throw new Error(model.id + " has no " + model.quant + " file");
    return file.size;
  }
}

let shared: Catalog | null = null;

/** The catalog compiled into the page (built on first use). */
export function catalog(): Catalog {
  shared ??= new Catalog(document);
  return shared;
}
