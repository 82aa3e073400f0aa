// The texts against the code that shows them. A static reading of the
// interface's sources (with the TypeScript checker, so that a key built
// from a typed value such as `quib.onboarding.role.${role}` is known
// exactly) finds every `t("key", { ... })`, `<Trans i18nKey="key"
// values={...} />` and `{ key: "key", values: { ... } }`; then, in every
// one of the 27 tables, the text of each key a call reaches (each plural
// form of it) may use only the placeholders that call passes, a key that
// counts is always called with `count`, and no call names a key that
// English lacks.
import { readdirSync } from "node:fs";
import { join, relative } from "node:path";
import ts from "typescript";
import { beforeAll, describe, expect, it } from "vitest";

import { COUNTED_KEYS, SUPPORTED_CODES, baseKeys, loadLocale, quibKeys } from "./index";
import { type Leaf, flatten } from "../test/tables";

const UI = join(import.meta.dirname, "..", "..");
const SRC = join(UI, "src");

const pluralSplit = /^(.*)_(zero|one|two|few|many|other)$/;
const catalogKeys = new Set([...baseKeys(), ...quibKeys()]);
/** Keys looked up with `count` among their plural forms: the catalog's pairs and the counted texts. */
const pluralKeys = new Set([
  ...[...catalogKeys].flatMap((k) => {
    const m = pluralSplit.exec(k);
    return m !== null && m[2] === "one" && catalogKeys.has(`${m[1]}_other`) ? [m[1] ?? ""] : [];
  }),
  ...COUNTED_KEYS,
]);

/** The key a view asks for, for a key of a table (a plural form stands for its base). */
function lookupKey(tableKey: string): string {
  const m = pluralSplit.exec(tableKey);
  return m !== null && pluralKeys.has(m[1] ?? "") ? (m[1] ?? "") : tableKey;
}

/** Every key a view may ask for. */
const catalogLookup = new Set([...catalogKeys].map(lookupKey));

function placeholderNames(leaf: Leaf): Set<string> {
  const text = typeof leaf === "string" ? leaf : leaf.join("\n");
  return new Set([...text.matchAll(/\{\{\s*([^},\s]+)[^}]*\}\}/g)].map((m) => m[1] ?? ""));
}

// ---- The calls in the sources -------------------------------------------

interface Call {
  where: string;
  /** The keys the call may ask for; null when the key is not known statically. */
  keys: string[] | null;
  /** The key as written, for messages. */
  written: string;
  /** The names of the values passed; null when they are not known statically. */
  values: Set<string> | null;
  hasDefault: boolean;
}

function sourceFiles(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const path = join(dir, e.name);
    if (e.isDirectory()) return path === join(SRC, "test") ? [] : sourceFiles(path);
    return /\.tsx?$/.test(e.name) && !/\.test\.tsx?$/.test(e.name) && !e.name.endsWith(".d.ts") ? [path] : [];
  });
}

function readCalls(lookupKeys: readonly string[]): Call[] {
  const config = ts.readConfigFile(join(UI, "tsconfig.json"), ts.sys.readFile);
  const options = ts.parseJsonConfigFileContent(config.config, ts.sys, UI).options;
  const files = sourceFiles(SRC);
  // The literal types of the interface's own modules are all the reading
  // needs: no DOM, ambient or package types (their values read as unknown).
  const program = ts.createProgram(files, { ...options, noEmit: true, noResolve: true, lib: ["lib.es2022.d.ts"], types: [] });
  const checker = program.getTypeChecker();
  const calls: Call[] = [];

  const literalsOf = (type: ts.Type): string[] | null => {
    const parts = type.isUnion() ? type.types : [type];
    const out: string[] = [];
    for (const p of parts) {
      if (p.isStringLiteral()) out.push(p.value);
      else if (p.isNumberLiteral()) out.push(String(p.value));
      else return null;
    }
    return out;
  };
  const escape = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

  const keysOf = (e: ts.Expression): string[] | null => {
    if (ts.isParenthesizedExpression(e) || ts.isAsExpression(e)) return keysOf(e.expression);
    if (ts.isStringLiteral(e) || ts.isNoSubstitutionTemplateLiteral(e)) return [e.text];
    if (ts.isConditionalExpression(e)) {
      const a = keysOf(e.whenTrue);
      const b = keysOf(e.whenFalse);
      return a === null || b === null ? null : [...a, ...b];
    }
    if (ts.isTemplateExpression(e)) {
      // A part whose values are not known makes the key unknown.
      let pattern = escape(e.head.text);
      for (const span of e.templateSpans) {
        const values = literalsOf(checker.getTypeAtLocation(span.expression));
        if (values === null) return null;
        pattern += `(?:${values.map(escape).join("|")})` + escape(span.literal.text);
      }
      const re = new RegExp(`^${pattern}$`);
      return lookupKeys.filter((k) => re.test(k));
    }
    return literalsOf(checker.getTypeAtLocation(e));
  };

  const namesOf = (e: ts.Expression | undefined): Set<string> | null => {
    if (e === undefined) return new Set();
    if (ts.isObjectLiteralExpression(e)) {
      const names = new Set<string>();
      for (const p of e.properties) {
        if (ts.isSpreadAssignment(p) || p.name === undefined || ts.isComputedPropertyName(p.name)) return null;
        names.add(p.name.getText());
      }
      return names;
    }
    const type = checker.getTypeAtLocation(e);
    if (type.getStringIndexType() !== undefined || (type.flags & (ts.TypeFlags.Any | ts.TypeFlags.Unknown)) !== 0) return null;
    return new Set(checker.getPropertiesOfType(checker.getNonNullableType(type)).map((p) => p.name));
  };

  const add = (node: ts.Node, keyExpr: ts.Expression, values: Set<string> | null) => {
    const file = node.getSourceFile();
    const line = file.getLineAndCharacterOfPosition(node.getStart()).line + 1;
    calls.push({
      where: `${relative(UI, file.fileName)}:${line}`,
      keys: keysOf(keyExpr),
      written: keyExpr.getText(),
      values,
      hasDefault: values?.has("defaultValue") ?? false,
    });
  };

  const property = (o: ts.ObjectLiteralExpression, name: string) =>
    o.properties.find((p): p is ts.PropertyAssignment => ts.isPropertyAssignment(p) && p.name.getText() === name);

  const visit = (node: ts.Node): void => {
    if (ts.isCallExpression(node)) {
      const callee = node.expression;
      const named = ts.isIdentifier(callee) ? callee.text : ts.isPropertyAccessExpression(callee) ? callee.name.text : "";
      const [key, values] = node.arguments;
      if (named === "t" && key !== undefined) add(node, key, namesOf(values));
    } else if ((ts.isJsxOpeningElement(node) || ts.isJsxSelfClosingElement(node)) && node.tagName.getText() === "Trans") {
      let key: ts.Expression | undefined;
      let values: Set<string> | null = new Set();
      for (const a of node.attributes.properties) {
        if (!ts.isJsxAttribute(a)) {
          values = null;
          continue;
        }
        const name = a.name.getText();
        const init = a.initializer;
        const expr = init === undefined ? undefined : ts.isStringLiteral(init) ? init : ts.isJsxExpression(init) ? init.expression : undefined;
        if (name === "i18nKey") key = expr;
        else if (name === "values" && values !== null) {
          const names = namesOf(expr);
          values = names === null ? null : new Set([...values, ...names]);
        } else if (name === "count" && values !== null) values.add("count");
      }
      if (key !== undefined) add(node, key, values);
    } else if (ts.isObjectLiteralExpression(node)) {
      const key = property(node, "key");
      if (key !== undefined) {
        const keys = keysOf(key.initializer);
        if (keys !== null && keys.length > 0 && keys.every((k) => catalogLookup.has(k))) {
          add(node, key.initializer, namesOf(property(node, "values")?.initializer));
        }
      }
    }
    ts.forEachChild(node, visit);
  };
  for (const file of files) {
    const source = program.getSourceFile(file);
    if (source !== undefined) visit(source);
  }
  return calls;
}

// ---- The checks ---------------------------------------------------------

/** Per table, per key a view asks for: the placeholders its text (every plural form) uses. */
const used = new Map<string, Map<string, Set<string>>>();
let calls: Call[] = [];

beforeAll(async () => {
  for (const code of SUPPORTED_CODES) {
    const perKey = new Map<string, Set<string>>();
    for (const [key, leaf] of flatten(await loadLocale(code))) {
      const lookup = lookupKey(key);
      const names = perKey.get(lookup) ?? new Set<string>();
      for (const n of placeholderNames(leaf)) names.add(n);
      perKey.set(lookup, names);
    }
    used.set(code, perKey);
  }
  calls = readCalls([...catalogLookup]);
}, 120_000);

describe("the texts' callers", () => {
  it("are found in the sources, the key of most of them known", () => {
    const known = calls.filter((c) => c.keys !== null);
    expect(known.length).toBeGreaterThan(500);
    expect(known.length / calls.length).toBeGreaterThan(0.9);
  });

  it("ask only for keys that English has", () => {
    const unknown = calls
      .filter((c) => c.keys !== null && !c.hasDefault)
      .filter((c) => c.keys?.length === 0 || c.keys?.some((k) => !catalogLookup.has(k)))
      .map((c) => `${c.where} ${c.written}`);
    expect(unknown).toEqual([]);
  });

  it("pass every placeholder that any table's text for the key uses", () => {
    const missing: string[] = [];
    for (const call of calls) {
      if (call.keys === null || call.values === null) continue;
      for (const key of call.keys) {
        for (const [code, perKey] of used) {
          const lacking = [...(perKey.get(key) ?? [])].filter((n) => !call.values?.has(n));
          if (lacking.length > 0) missing.push(`${call.where} ${key} (${code}): ${lacking.map((n) => `{{${n}}}`).join(" ")}`);
        }
      }
    }
    expect(missing).toEqual([]);
  });

  it("pass `count` to every key kept in plural forms", () => {
    const uncounted = calls
      .filter((c) => c.keys?.some((k) => pluralKeys.has(k)) && c.values !== null && !c.values.has("count"))
      .map((c) => `${c.where} ${c.written}`);
    expect(uncounted).toEqual([]);
  });
});
