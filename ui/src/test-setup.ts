// Vitest: every test starts with an empty page and no bridge.
import { cleanup } from "@testing-library/react";
import { afterEach } from "vitest";

afterEach(() => {
  cleanup();
  delete window.__VELTO__;
  localStorage.clear();
});
