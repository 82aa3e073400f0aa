// Every example payload, read as the program sends it (JSON text), checked
// against the generated declarations: the compiler checks the literals in
// examples.ts against their types, and here each payload is parsed again and
// walked, so a key the program writes but the declaration lacks (or the
// reverse) fails.
import { describe, expect, it } from "vitest";

import { examples } from "./examples";
import {
  type InterfaceTypeName,
  type InterfaceTypes,
  type TypedEvents,
  interfaceTypeNames,
  recordKeys,
  typedEventNames,
} from "./records";

function parse<K extends InterfaceTypeName>(_name: K, text: string): InterfaceTypes[K] {
  return JSON.parse(text) as InterfaceTypes[K];
}

describe("generated records", () => {
  it("has one example of every type", () => {
    expect(Object.keys(examples).sort()).toEqual([...interfaceTypeNames].sort());
  });

  it.each(interfaceTypeNames.map((name) => [name]))("%s parses with its keys in order", (name) => {
    const text = JSON.stringify(examples[name]);
    const value: unknown = parse(name, text);
    expect(value).toEqual(examples[name]);
    const keys = recordKeys[name];
    if (keys !== undefined) {
      // Every key present (null where empty), in the declared order; only
      // StreamPhaseEvent leaves its `kind` out when it has none.
      expect(Object.keys(value as object)).toEqual(keys);
    }
  });

  it("narrows the tagged unions by their tag", () => {
    const job = parse("TranscriptionJob", '{"entry_id":7,"status":{"state":"running","percent":35}}');
    const percent = job.status.state === "running" ? job.status.percent : -1;
    expect(percent).toBe(35);

    const status = parse("LanguageStatus", '{"kind":"detector_missing","fallback":"de"}');
    expect(status.kind === "detector_missing" ? status.fallback : "").toBe("de");

    const source = parse("ModelSource", '"Local"');
    expect(typeof source === "string" ? source : Object.keys(source)[0]).toBe("Local");
  });

  it("binds each typed event to its payload", () => {
    const payload: TypedEvents["recording-state-event"] = { phase: "cancelled" };
    expect(typedEventNames).toContain("recording-state-event");
    expect(payload.phase).toBe("cancelled");
    const kindless: TypedEvents["stream-phase-event"] = parse("StreamPhaseEvent", '{"phase":"working"}');
    expect(kindless.kind).toBeUndefined();
  });
});
