// A stand-in for the daemon's local interface as the page's own requests
// reach it: the shell's send_to_daemon is answered for the test, every
// request to the daemon is kept, and each route answers from a table.
import { vi } from "vitest";
import { DAEMON_BASE_URL } from "../src/lib/daemon";
import { shell } from "./fakeShell";

export interface DaemonRequest {
  path: string;
  body: unknown;
  contentType: string | null;
}

/**
 * A reply: status and JSON body, or raw text; "down" for no daemon at all,
 * "timeout" for one that did not answer within the shell's limit, "held"
 * for a port that another user's program holds.
 */
export type DaemonReply = { status?: number; json?: unknown; text?: string } | "down" | "held" | "timeout";

/** What the shell answers for a port that another user's program holds. */
export const PORT_HELD = "Port 8420 is held by another user's program (uid 65534); the daemon's settings were not sent";

/** The shell's answer to send_to_daemon. */
export interface SentReply {
  status: number;
  body: string;
}

export function fakeDaemon() {
  const requests: DaemonRequest[] = [];
  const replies = new Map<string, DaemonReply>();
  const spy = vi.fn(async (route: string, body: string): Promise<SentReply> => {
    requests.push({ path: route, body: JSON.parse(body), contentType: "application/json" });
    const reply = replies.get(route) ?? { json: { message: "ok" } };
    if (reply === "down") throw new Error(`error sending request for url (${DAEMON_BASE_URL}${route}): Connection refused`);
    if (reply === "held") throw new Error(PORT_HELD);
    if (reply === "timeout") {
      throw new Error(`error sending request for url (${DAEMON_BASE_URL}${route}): operation timed out`);
    }
    return { status: reply.status ?? 200, body: reply.text ?? JSON.stringify(reply.json ?? null) };
  });
  shell.on("send_to_daemon", (args) => spy(args.route as string, args.body as string));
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
