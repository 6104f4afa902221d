import { describe, expect, it } from "vitest";
import { friendly_error, NETWORK_DOWN, RATE_LIMITED, SESSION_EXPIRED } from "../src/lib/friendlyError";

describe("friendly_error", () => {
  const cases: Array<[string, unknown, string | undefined, string]> = [
    ["a failed node fetch with 401", "Node fetch failed (401): {\"error\":\"bad key\"}", undefined, SESSION_EXPIRED],
    ["unauthorized in any case", new Error("UNAUTHORIZED"), undefined, SESSION_EXPIRED],
    ["expired key text", "Invalid or expired API key", undefined, SESSION_EXPIRED],
    ["429 with timeout", "Rewards fetch failed (429): timeout", undefined, RATE_LIMITED],
    ["401 beats 429", "401 and 429", undefined, SESSION_EXPIRED],
    ["client send error", "error sending request for url (https://service.test/api)", undefined, NETWORK_DOWN],
    ["refused connection", { message: "tcp connect error: Connection refused (os error 111)" }, undefined, NETWORK_DOWN],
    ["timed out", "operation timed out", "Login failed", NETWORK_DOWN],
    [
      "a call given up after 10401 ms is no 401",
      "error sending request for url (https://127.0.0.1:38643/api/points/mine): Operation timed out after 10401 milliseconds with 0 bytes received",
      undefined,
      NETWORK_DOWN,
    ],
    ["a port 44012 is no 401", "error trying to connect to https://127.0.0.1:44012/api: refused", undefined, NETWORK_DOWN],
    ["a port 429 is no 429", "error sending request for url (https://svc.test:429/api)", undefined, NETWORK_DOWN],
    ["empty text", "", "Login failed", "Login failed"],
    ["nothing, no fallback", undefined, undefined, "Request failed"],
    ["an object without a message", { code: 5 }, "Save failed", "Save failed"],
    ["other text is never shown", "internal: stack trace here", "Login failed", "Login failed"],
    // A service's refusal: its status, and its message where the shell found one.
    ["a refusal's status and message", "Update node split failed (503): upstream down", "Failed to save split configuration",
      "Failed to save split configuration (503): upstream down"],
    ["a refusal without a message", "Update node split failed (503)", "Failed to save split configuration",
      "Failed to save split configuration (503)"],
    ["a refusal quoting a page", "Update node split failed (503): <!DOCTYPE html><html><body>upstream 10.0.0.1</body></html>",
      "Failed to save split configuration", "Failed to save split configuration (503)"],
    ["a refusal with a long message", `Fetch rewards failed (500): ${"x".repeat(1000)}`, "Failed to load rewards",
      "Failed to load rewards (500)"],
  ];
  it.each(cases)("%s", (_, error, fallback, expected) => {
    expect(friendly_error(error, fallback)).toBe(expected);
  });
});
