// A stand-in for the daemon's local interface as the page's own requests
// reach it: fetch is replaced for the test, every request to the daemon is
// kept, and each route answers from a table.
import { vi } from "vitest";
import { DAEMON_BASE_URL } from "../src/lib/daemon";

export interface DaemonRequest {
  path: string;
  body: unknown;
  contentType: string | null;
}

/** A reply: status and JSON body, raw text, or "down" for no answer at all. */
export type DaemonReply = { status?: number; json?: unknown; text?: string } | "down";

export function fakeDaemon() {
  const requests: DaemonRequest[] = [];
  const replies = new Map<string, DaemonReply>();
  const spy = vi.spyOn(globalThis, "fetch").mockImplementation(async (input, init) => {
    const url = String(input);
    if (!url.startsWith(DAEMON_BASE_URL)) throw new TypeError(`unexpected request to ${url}`);
    const path = url.slice(DAEMON_BASE_URL.length);
    const headers = new Headers(init?.headers);
    requests.push({ path, body: JSON.parse(String(init?.body ?? "null")), contentType: headers.get("Content-Type") });
    const reply = replies.get(path) ?? { json: { message: "ok" } };
    if (reply === "down") throw new TypeError("Failed to fetch");
    const body = reply.text ?? JSON.stringify(reply.json ?? null);
    return new Response(body, { status: reply.status ?? 200, headers: { "Content-Type": "application/json" } });
  });
  return {
    requests,
    spy,
    on(path: string, reply: DaemonReply) {
      replies.set(path, reply);
      return this;
    },
    bodiesTo(path: string) {
      return requests.filter((r) => r.path === path).map((r) => r.body);
    },
  };
}
