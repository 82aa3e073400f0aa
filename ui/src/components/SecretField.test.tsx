import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";

import { SecretField, maskSecret } from "./SecretField";

describe("the secret field", () => {
  it.each([
    ["", ""],
    ["short", "••••••••"],
    ["sk-live-1234567890abcd", "••••••••abcd"],
  ])("masks %j as %j", (secret, masked) => {
    expect(maskSecret(secret)).toBe(masked);
  });

  it("never puts the stored key into the page and sends only an edited one", () => {
    const commit = vi.fn();
    const { container } = render(<SecretField stored="sk-live-1234567890abcd" onCommit={commit} label="API key" />);
    const field = screen.getByLabelText("API key") as HTMLInputElement;
    expect(container.innerHTML).not.toContain("1234567890");
    expect(field.value).toBe("");
    fireEvent.focus(field);
    fireEvent.blur(field);
    expect(commit).not.toHaveBeenCalled();
    fireEvent.change(field, { target: { value: "sk-new" } });
    fireEvent.keyDown(field, { key: "Enter" });
    expect(commit).toHaveBeenCalledExactlyOnceWith("sk-new");
    fireEvent.change(field, { target: { value: "" } });
    fireEvent.blur(field);
    expect(commit).toHaveBeenCalledTimes(1);
  });
});
