// The program's download errors, as it words them, and the reason a row shows.
import { describe, expect, it } from "vitest";

import { downloadFailureKind } from "./downloadFailure";

describe("the reason of a failed download", () => {
  it.each([
    ["Download failed from Hugging Face (Couldn't resolve host name: Could not resolve host: huggingface.co) and 2 mirror(s)", "offline"],
    ["Hugging Face download failed after 4 attempt(s): Couldn't connect to server: Failed to connect to 127.0.0.1 port 9", "offline"],
    ["Download failed from Hugging Face (transfer stalled: no progress for 60s) and 1 mirror(s)", "offline"],
    ["Hugging Face download failed after 4 attempt(s): hub returned HTTP 500 Internal Server Error for http://127.0.0.1:4000/o/m/resolve/main/f.gguf", "server"],
    ["server returned HTTP 404", "server"],
    ["too many redirects: more than 10 from https://mirror.example/f.gguf", "server"],
    ["Download verification failed for model m: file is corrupt. Please retry.", "damaged"],
    ["download incomplete: expected 100 bytes, got 50", "damaged"],
    ["No space left on device", "disk"],
    ["Model not found: x", "other"],
    ["", "other"],
  ])("%s", (error, kind) => {
    expect(downloadFailureKind(error)).toBe(kind);
  });
});
