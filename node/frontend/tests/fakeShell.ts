// A stand-in for the desktop shell at the far end of the bridge: it answers
// the page's calls from a table, behind a gate of its own as the shell's is,, with the reply's JSON text as
// the shell sends it, and delivers events the way the shell does, through
// window.__zilvane__.emit.
import "../src/bridge";
import { notePortHolder } from "../src/lib/daemon";

export type Reply = (args: Record<string, unknown>) => unknown;

export interface Call {
  cmd: string;
  args: Record<string, unknown>;
  /** The tag of the long reply the page keeps; this shell's replies are short, so never "unchanged". */
  unlessTag?: string;
}

export const CONFIG_DIR = "/home/owner/.config/net.zilvane.node";
export const SERVICE = "https://service.test";

/** What the shell sends for a reply: its JSON text, "null" for none. */
function replyText(value: unknown): string {
  return JSON.stringify(value ?? null);
}

/** The shell's message handler as the gate posts to it: a call's JSON text in, a Promise of the reply out. */
export type ShellEnd = (text: string) => Promise<unknown>;

let shellEnd: ShellEnd | undefined;

/**
 * Puts `end` behind the gate, the shell's script that takes the page's calls
 * from `document` and answers there (BRIDGE.md); `undefined` leaves no gate,
 * as outside the desktop shell.
 */
export function useShellEnd(end: ShellEnd | undefined): void {
  shellEnd = end;
}

document.addEventListener("zilvane-call", (event) => {
  const message = (event as CustomEvent<unknown>).detail;
  if (!shellEnd || typeof message !== "string") return;
  event.preventDefault();
  const colon = message.indexOf(":");
  const id = message.slice(0, colon);
  const answer = (kind: string, body: string) =>
    document.dispatchEvent(new CustomEvent("zilvane-reply", { detail: `${id}:${kind}${body}` }));
  shellEnd(message.slice(colon + 1)).then(
    (reply) => (typeof reply === "string" ? answer("s", reply) : answer("o", JSON.stringify(reply))),
    (e: unknown) => answer("e", typeof e === "string" ? e : e instanceof Error ? e.message : String(e)),
  );
});

class FakeShell {
  calls: Call[] = [];
  /** The numbers of the calls the page gave up. */
  cancelled: number[] = [];
  private table = new Map<string, Reply>();
  private listenerIds = 0;

  constructor() {
    this.reset();
  }

  reset(): void {
    // What the page last found on the daemon's port belongs to the page
    // that found it.
    notePortHolder(null);
    this.calls = [];
    this.cancelled = [];
    this.table.clear();
    this.listenerIds = 0;
    this.on("plugin:event|listen", () => ++this.listenerIds);
    this.on("plugin:event|unlisten", () => null);
    this.on("plugin:app|service_origin", () => SERVICE);
    this.on("plugin:path|resolve_directory", () => CONFIG_DIR);
    this.on("plugin:path|join", (a) => (a.paths as string[]).join("/"));
    this.on("plugin:autostart|is_enabled", () => false);
    useShellEnd((text) => {
      // The shell takes only a call's JSON text.
      const m = JSON.parse(text);
      if ("cancel" in m) {
        this.cancelled.push(m.cancel);
        return Promise.resolve("null");
      }
      const { cmd, args, unlessTag } = m;
      this.calls.push(unlessTag === undefined ? { cmd, args } : { cmd, args, unlessTag });
      const reply = this.table.get(cmd);
      if (!reply) return Promise.reject(`Operation ${cmd} not supported`);
      try {
        return Promise.resolve(reply(args)).then(replyText);
      } catch (e) {
        return Promise.reject(e instanceof Error ? e.message : e);
      }
    });
  }

  /** Answers `cmd` with what `reply` returns; a throw rejects with that text, a promise is awaited. */
  on(cmd: string, reply: Reply): this {
    this.table.set(cmd, reply);
    return this;
  }

  /** `cmd` fails with `text`. */
  fail(cmd: string, text: string): this {
    return this.on(cmd, () => {
      throw new Error(text);
    });
  }

  /** `cmd` never answers. */
  hang(cmd: string): this {
    return this.on(cmd, () => new Promise(() => {}));
  }

  emit(event: string, payload: unknown): void {
    window.__zilvane__!.emit(event, JSON.stringify(payload));
  }

  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  }

  /** The app commands called, in order, without the framework's own operations. */
  commands(): string[] {
    return this.calls.map((c) => c.cmd).filter((c) => !c.startsWith("plugin:"));
  }
}

export const shell = new FakeShell();

/** A promise that the test settles by hand. */
export function deferred<T = unknown>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
