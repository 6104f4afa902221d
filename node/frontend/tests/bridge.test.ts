import { createHash } from "node:crypto";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { waitFor } from "@testing-library/react";
import {
  CommandError,
  givenUpText,
  invoke,
  invokeText,
  listen,
  parseReply,
  spawn,
  TOO_MANY_CALLS,
  type ChildEvent,
} from "../src/bridge";
import { deferred, shell, useShellEnd } from "./fakeShell";

beforeEach(() => shell.reset());

describe("invoke", () => {
  it("sends the command and its arguments and resolves with the reply", async () => {
    shell.on("check_auth", (a) => a.apiKey === "k1");
    await expect(invoke("check_auth", { apiUrl: "u", apiKey: "k1" })).resolves.toBe(true);
    expect(shell.calls).toEqual([{ cmd: "check_auth", args: { apiUrl: "u", apiKey: "k1" } }]);
  });

  it("turns a refusal into a CommandError carrying the shell's text unchanged", async () => {
    shell.fail("login_user", "Login failed (401): nope");
    const err = (await invoke("login_user").catch((e: unknown) => e)) as CommandError;
    expect(err).toBeInstanceOf(CommandError);
    expect(err.message).toBe("Login failed (401): nope");
  });

  it("posts each call, and each word that one is given up, as one JSON text", async () => {
    // The shell takes nothing else: what the engine turns into values item
    // by item is out of the shell's reach.
    const posted: unknown[] = [];
    const answer = deferred<unknown>();
    useShellEnd((m) => (posted.push(m), answer.promise));
    const leave = new AbortController();
    const args = { apiUrl: "u", apiKey: "k", list: [0, "\u1e01", { deep: null }] };
    invoke("fetch_rewards", args).catch(() => {});
    invoke("fetch_points", {}, { signal: leave.signal }).catch(() => {});
    leave.abort();
    expect(posted.map((m) => typeof m)).toEqual(["string", "string", "string"]);
    const [plain, numbered, cancel] = posted.map((m) => JSON.parse(m as string));
    expect(plain).toEqual({ cmd: "fetch_rewards", args });
    expect(numbered).toEqual({ cmd: "fetch_points", args: {}, callId: expect.any(Number) });
    expect(cancel).toEqual({ cancel: numbered.callId });
  });

  it("sends nothing for arguments that have no JSON text", async () => {
    const looped: Record<string, unknown> = {};
    looped.self = [looped];
    const err = (await invoke("write_config", looped).catch((e: unknown) => e)) as CommandError;
    expect(err).toBeInstanceOf(CommandError);
    expect(err.message).toMatch(/^The arguments of write_config are not JSON: /);
    expect(shell.calls).toEqual([]);
  });

  it("fails clearly outside the desktop shell", async () => {
    useShellEnd(undefined);
    await expect(invoke("get_api_key")).rejects.toThrow("The desktop shell is not available");
    await expect(invokeText("get_api_key")).rejects.toThrow("The desktop shell is not available");
  });
});

describe("calls given up and calls refused for load", () => {
  it("gives a call up at once when its signal is aborted, and tells the shell which", async () => {
    shell.hang("fetch_rewards");
    const leave = new AbortController();
    const call = invoke("fetch_rewards", { apiUrl: "u", apiKey: "k" }, { signal: leave.signal });
    leave.abort();
    await expect(call).rejects.toThrow(givenUpText("fetch_rewards"));
    await waitFor(() => expect(shell.cancelled).toHaveLength(1));
    // Given up before it was made: nothing is sent.
    await expect(invoke("fetch_points", {}, { signal: leave.signal })).rejects.toThrow(givenUpText("fetch_points"));
    expect(shell.commands()).toEqual(["fetch_rewards"]);
  });

  it("reads and drops a long reply the page gave up, so the shell lets it go", async () => {
    // The shell holds a long reply, with its share of the calls in flight,
    // until the page reads it: one given up unread would hold it until the
    // page is loaded anew. Here a read the caller may give up lasts until
    // it does; a read without one is answered.
    const fetched: string[] = [];
    vi.stubGlobal("fetch", (url: string, init?: RequestInit) => {
      fetched.push(url);
      const signal = init?.signal;
      if (!signal) return Promise.resolve(new Response('{"rewards":[]}', { status: 200 }));
      return new Promise<Response>((_, reject) =>
        signal.addEventListener("abort", () => reject(new DOMException("aborted", "AbortError"))),
      );
    });
    try {
      for (const [address, leaveWhen, reads] of [
        ["zilvane-app://localhost/.reply/answered-late", "before the answer", 1],
        ["zilvane-app://localhost/.reply/read-cut-short", "while it is read", 2],
      ] as const) {
        const answer = deferred<unknown>();
        const postMessage = (text: string) => ("cancel" in JSON.parse(text) ? Promise.resolve("null") : answer.promise);
        useShellEnd(postMessage);
        const leave = new AbortController();
        const call = invokeText("fetch_rewards", {}, { signal: leave.signal }).catch((e: unknown) => e);
        if (leaveWhen === "before the answer") leave.abort();
        answer.resolve({ textAt: address });
        if (leaveWhen === "while it is read") {
          await waitFor(() => expect(fetched).toContain(address));
          leave.abort();
        }
        expect(((await call) as Error).message).toBe(givenUpText("fetch_rewards"));
        await waitFor(() => expect(fetched.filter((a) => a === address)).toHaveLength(reads));
      }
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("numbers only the calls that may be given up, each anew", async () => {
    const sent: unknown[] = [];
    useShellEnd((text) => {
      const m = JSON.parse(text);
      sent.push("callId" in m ? m.callId : undefined);
      return Promise.resolve("null");
    });
    const signal = new AbortController().signal;
    await invoke("get_api_key");
    await invoke("get_api_key", {}, { signal });
    await invoke("get_api_key", {}, { signal });
    expect(sent[0]).toBeUndefined();
    expect(sent[1]).toEqual(expect.any(Number));
    expect(sent[2]).toEqual(expect.any(Number));
    expect(sent[2]).not.toBe(sent[1]);
  });

  it("makes a call the shell refused for load again until it is answered, and no other failure", async () => {
    vi.useFakeTimers();
    try {
      let refusals = 3;
      shell.on("read_config", () => {
        if (refusals-- > 0) throw new Error(TOO_MANY_CALLS);
        return { api: { url: "u" } };
      });
      const call = invoke("read_config", { path: "/c" });
      await vi.advanceTimersByTimeAsync(250 + 500 + 1000);
      await expect(call).resolves.toEqual({ api: { url: "u" } });
      expect(shell.callsOf("read_config")).toHaveLength(4);

      shell.fail("fetch_points", "Fetch points failed (500)");
      await expect(invoke("fetch_points")).rejects.toThrow("Fetch points failed (500)");
      expect(shell.callsOf("fetch_points")).toHaveLength(1);
      // A reply refused room after its request went out: the service acted.
      for (const text of [
        "no room for the reply among the replies in flight",
        "error decoding response body: no room for the reply among the replies in flight",
      ]) {
        shell.fail("rotate_api_key", text);
        await expect(invoke("rotate_api_key")).rejects.toThrow(text);
      }
      expect(shell.callsOf("rotate_api_key")).toHaveLength(2);

      // A caller that gives up while waiting to try again stops trying.
      shell.fail("fetch_rewards", TOO_MANY_CALLS);
      const leave = new AbortController();
      const given = invoke("fetch_rewards", {}, { signal: leave.signal }).catch((e: unknown) => e);
      await vi.advanceTimersByTimeAsync(100);
      leave.abort();
      expect(((await given) as Error).message).toBe(givenUpText("fetch_rewards"));
      await vi.advanceTimersByTimeAsync(60_000);
      expect(shell.callsOf("fetch_rewards")).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("reply texts", () => {
  // The shell's end of the bridge, answering each call with `reply` as it is.
  function shellAnswering(reply: () => Promise<unknown>) {
    useShellEnd(reply);
  }

  it("parses the shell's JSON text into the reply, whatever its kind", async () => {
    for (const [text, value] of [
      ['{"rewards":[{"id":"rw-1","amount":"0.25"}],"total_earned":"0.25"}', { rewards: [{ id: "rw-1", amount: "0.25" }], total_earned: "0.25" }],
      ['"0.3.3"', "0.3.3"],
      ["null", null],
      ["false", false],
      ["[1,2.5]", [1, 2.5]],
      ['"caf\\u00e9 \\ud83d\\udce1"', "café 📡"],
    ] as const) {
      shellAnswering(() => Promise.resolve(text));
      await expect(invoke("x")).resolves.toEqual(value);
      await expect(invokeText("x")).resolves.toBe(text);
    }
  });

  it("rejects a reply that is not JSON text with a CommandError that names the command", async () => {
    for (const [reply, why] of [
      ["{not json", "is not valid JSON"],
      ["", "is not valid JSON"],
      ['{"rewards":[', "is not valid JSON"],
      [{ rewards: [] }, "is not JSON text"],
      [undefined, "is not JSON text"],
      [42, "is not JSON text"],
    ] as const) {
      shellAnswering(() => Promise.resolve(reply));
      const err = (await invoke("fetch_rewards").catch((e: unknown) => e)) as CommandError;
      expect(err).toBeInstanceOf(CommandError);
      expect(err.message).toMatch(new RegExp(`^The reply to fetch_rewards ${why}`));
    }
    shellAnswering(() => Promise.resolve({ rewards: [] }));
    await expect(invokeText("fetch_rewards")).rejects.toThrow("The reply to fetch_rewards is not JSON text");
  });

  it("reads a long reply's text from the address the shell gives, once", async () => {
    const text = JSON.stringify({ rewards: [{ id: "rw-1" }], total_earned: "0.25" });
    const address = "zilvane-app://localhost/.reply/0123abcd";
    const fetched: string[] = [];
    vi.stubGlobal("fetch", async (url: string) => {
      fetched.push(url);
      return url === address ? new Response(text, { status: 200 }) : new Response("no such reply", { status: 404 });
    });
    try {
      shellAnswering(() => Promise.resolve({ textAt: address }));
      await expect(invokeText("fetch_rewards")).resolves.toBe(text);
      await expect(invoke("fetch_rewards")).resolves.toEqual(JSON.parse(text));
      expect(fetched).toEqual([address, address]);

      shellAnswering(() => Promise.resolve({ textAt: "zilvane-app://localhost/.reply/gone" }));
      await expect(invoke("fetch_rewards")).rejects.toThrow("The reply to fetch_rewards could not be read: status 404");
      vi.stubGlobal("fetch", () => Promise.reject(new TypeError("Load failed")));
      await expect(invokeText("fetch_rewards")).rejects.toThrow("The reply to fetch_rewards could not be read: Load failed");
      shellAnswering(() => Promise.resolve({ textAt: 7 }));
      await expect(invokeText("fetch_rewards")).rejects.toThrow("The reply to fetch_rewards is not JSON text");
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("sends the tag of the long text it keeps and hands that same text back when the shell finds it unchanged", async () => {
    const texts: Record<string, string> = {
      "zilvane-app://localhost/.reply/a1": JSON.stringify({ rewards: [{ id: "rw-1" }] }),
      "zilvane-app://localhost/.reply/a2": JSON.stringify({ rewards: [{ id: "rw-1" }] }),
      "zilvane-app://localhost/.reply/b1": JSON.stringify({ rewards: [{ id: "rw-1" }, { id: "rw-2" }] }),
    };
    const fetched: string[] = [];
    vi.stubGlobal("fetch", async (url: string) => {
      fetched.push(url);
      return new Response(texts[url], { status: 200 });
    });
    const sent: (string | undefined)[] = [];
    let next: unknown;
    useShellEnd((text) => {
      const m = JSON.parse(text);
      sent.push("cmd" in m ? m.unlessTag : undefined);
      return Promise.resolve(next);
    });
    const poll = () => invokeText("fetch_rewards", { apiUrl: "u", apiKey: "k" }, { reuse: true });
    try {
      next = { textAt: "zilvane-app://localhost/.reply/a1", tag: "tag-a" };
      const first = await poll();
      expect(first).toBe(texts["zilvane-app://localhost/.reply/a1"]);
      next = { unchanged: true };
      expect(await poll()).toBe(first);
      expect(await poll()).toBe(first);
      expect(fetched).toEqual(["zilvane-app://localhost/.reply/a1"]);
      expect(sent).toEqual([undefined, "tag-a", "tag-a"]);

      // A changed reply replaces the kept text and its tag.
      next = { textAt: "zilvane-app://localhost/.reply/b1", tag: "tag-b" };
      expect(await poll()).toBe(texts["zilvane-app://localhost/.reply/b1"]);
      next = { unchanged: true };
      expect(await poll()).toBe(texts["zilvane-app://localhost/.reply/b1"]);
      expect(sent.slice(3)).toEqual(["tag-a", "tag-b"]);

      // A call without `reuse` neither sends nor changes what is kept.
      next = { textAt: "zilvane-app://localhost/.reply/a2", tag: "tag-a" };
      expect(await invokeText("fetch_rewards")).toBe(texts["zilvane-app://localhost/.reply/a2"]);
      next = { unchanged: true };
      expect(await poll()).toBe(texts["zilvane-app://localhost/.reply/b1"]);
      expect(sent.slice(5)).toEqual([undefined, "tag-b"]);

      // A short reply comes as text and drops the kept one: nothing is sent
      // next time, and "unchanged" with nothing kept is no reply at all.
      next = '{"rewards":[]}';
      expect(await poll()).toBe('{"rewards":[]}');
      next = { unchanged: true };
      await expect(poll()).rejects.toThrow("The reply to fetch_rewards is not JSON text");
      expect(sent.slice(7)).toEqual(["tag-b", undefined]);
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it("hands over the text unparsed, and rejects a refusal as invoke does", async () => {
    const text = JSON.stringify({ rewards: Array.from({ length: 3 }, (_, i) => ({ id: `rw-${i}` })) });
    shell.on("fetch_rewards", () => JSON.parse(text));
    const first = await invokeText("fetch_rewards", { apiUrl: "u", apiKey: "k" });
    expect(first).toBe(text);
    expect(await invokeText("fetch_rewards", { apiUrl: "u", apiKey: "k" })).toBe(first);
    expect(parseReply("fetch_rewards", first)).toEqual(JSON.parse(text));
    expect(() => parseReply("fetch_rewards", "{")).toThrow(/^The reply to fetch_rewards is not valid JSON: /);

    shell.fail("fetch_rewards", "Fetch rewards failed (500): oops");
    const err = (await invokeText("fetch_rewards").catch((e: unknown) => e)) as CommandError;
    expect(err).toBeInstanceOf(CommandError);
    expect(err.message).toBe("Fetch rewards failed (500): oops");
  });
});

describe("overlapping calls of one command", () => {
  const history = (owner: string, count: number) =>
    JSON.stringify({ rewards: Array.from({ length: count }, (_, i) => ({ id: `${owner}-${i}` })) });
  const sha256 = (text: string) => createHash("sha256").update(text).digest("hex");

  // Steps of a run: a call of fetch_rewards with `reuse` for an account's
  // key goes out, the shell answers an earlier call, or an account's list
  // changes at the service.
  type Step = { call: string; key: string } | { answer: string } | { change: string; to: string };

  // Plays `steps` against the shell's end as it answers long replies: each
  // call is answered when its step comes, with the reply to its own
  // arguments at that moment, parked at an address of its own with its tag,
  // or {unchanged: true} when that tag is the one the call sent. Returns
  // what each call resolved with, and the reply the shell made for it.
  async function play(steps: Step[]) {
    const lists: Record<string, string> = { k1: history("first", 3), k2: history("second", 2) };
    const parked = new Map<string, string>();
    // The call the shell last took, each posted as its caller calls.
    let posted: { unlessTag?: string; answer: (r: unknown) => void } | undefined;
    vi.stubGlobal("fetch", async (url: string) => {
      const text = parked.get(url);
      parked.delete(url);
      return text === undefined ? new Response("no such reply", { status: 404 }) : new Response(text, { status: 200 });
    });
    useShellEnd(
      (text) =>
        new Promise((answer) => {
          posted = { unlessTag: JSON.parse(text).unlessTag, answer };
        }),
    );
    type Waiting = NonNullable<typeof posted>;
    const calls = new Map<string, { args: Record<string, unknown>; got: Promise<string>; waiting: Waiting }>();
    const replied = new Map<string, string>();
    for (const step of steps) {
      if ("call" in step) {
        const args = { apiUrl: "u", apiKey: step.key };
        posted = undefined;
        const got = invokeText("fetch_rewards", args, { reuse: true });
        calls.set(step.call, { args, got, waiting: posted! });
      } else if ("answer" in step) {
        const { args, got, waiting } = calls.get(step.answer)!;
        const { unlessTag, answer } = waiting;
        const text = lists[args.apiKey as string];
        replied.set(step.answer, text);
        const tag = sha256(text);
        if (tag === unlessTag) {
          answer({ unchanged: true });
        } else {
          const address = `zilvane-app://localhost/.reply/${replied.size}`;
          parked.set(address, text);
          answer({ textAt: address, tag });
        }
        await got;
      } else {
        lists[step.change] = step.to;
      }
    }
    const got = new Map<string, string>();
    for (const [name, call] of calls) got.set(name, await call.got);
    return { got, replied };
  }

  const answer = (name: string) => ({ answer: name });
  const call = (name: string, key: string) => ({ call: name, key });
  it.each<[string, Step[]]>([
    ["another account's call sends the tag kept for the first one's text, answered first",
      [call("a", "k1"), answer("a"), call("b", "k1"), call("c", "k2"), answer("c"), answer("b")]],
    ["another account's call sends the tag kept for the first one's text, answered last",
      [call("a", "k1"), answer("a"), call("b", "k1"), call("c", "k2"), answer("b"), answer("c")]],
    ["the kept text is replaced between a call's send and its answer",
      [call("a", "k1"), answer("a"), call("b", "k1"), { change: "k1", to: history("first", 4) }, call("c", "k1"),
        answer("c"), { change: "k1", to: history("first", 3) }, answer("b"), call("d", "k1"), answer("d")]],
    ["sign-out and sign-in to another account while a poll is out, its list unchanged",
      [call("a", "k1"), answer("a"), call("b", "k1"), call("c", "k2"), answer("c"), answer("b"), call("d", "k2"),
        answer("d")]],
    ["sign-out and sign-in to another account while a poll is out, its list changed",
      [call("a", "k1"), answer("a"), call("b", "k1"), call("c", "k2"), answer("c"),
        { change: "k1", to: history("first", 5) }, answer("b"), call("d", "k2"), answer("d")]],
    ["two accounts with the same list",
      [call("a", "k1"), answer("a"), { change: "k2", to: history("first", 3) }, call("b", "k2"), call("c", "k1"),
        answer("c"), answer("b")]],
  ])("%s: each call resolves with the reply to its own arguments", async (_, steps) => {
    try {
      const { got, replied } = await play(steps);
      expect(got).toEqual(replied);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});

describe("events", () => {
  it("delivers an event sent while the listen call is still under way", async () => {
    const answer = deferred<number>();
    shell.on("plugin:event|listen", () => answer.promise);
    const seen: unknown[] = [];
    const registering = listen("single-instance-url", (p) => seen.push(p));
    shell.emit("single-instance-url", ["zilvane://auth/callback?code=a"]);
    answer.resolve(7);
    const unlisten = await registering;
    expect(seen).toEqual([["zilvane://auth/callback?code=a"]]);

    unlisten();
    unlisten();
    expect(shell.callsOf("plugin:event|unlisten")).toEqual([{ event: "single-instance-url", eventId: 7 }]);
    shell.emit("single-instance-url", ["x"]);
    expect(seen).toHaveLength(1);
  });

  it("drops the handler when the shell refuses the listener", async () => {
    shell.fail("plugin:event|listen", "Operation plugin:event|listen not allowed");
    const h = vi.fn();
    await expect(listen("olostep-install-progress", h)).rejects.toThrow("not allowed");
    shell.emit("olostep-install-progress", { status: "x" });
    expect(h).not.toHaveBeenCalled();
  });

  it("skips a payload that is not JSON and a handler that throws, and keeps going", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const good = vi.fn();
    await listen("e", () => {
      throw new Error("boom");
    });
    await listen("e", good);
    window.__zilvane__!.emit("e", "{not json");
    expect(good).not.toHaveBeenCalled();
    shell.emit("e", 1);
    expect(good).toHaveBeenCalledWith(1);
    expect(error).toHaveBeenCalledTimes(2);
  });

  it("keeps the event entry point from being replaced", () => {
    const before = window.__zilvane__;
    expect(() => {
      (window as { __zilvane__?: unknown }).__zilvane__ = { emit() {} };
    }).toThrow();
    expect(window.__zilvane__).toBe(before);
  });
});

describe("spawn", () => {
  it("routes each child's events to its own handler by channel", async () => {
    let pid = 100;
    shell.on("plugin:shell|spawn", () => ({ pid: ++pid }));
    const a: Array<[number, ChildEvent]> = [];
    const b: Array<[number, ChildEvent]> = [];
    const first = await spawn("binaries/zilvane-daemon", ["--config", "/c.toml"], (p, e) => a.push([p, e]));
    await spawn("binaries/zilvane-daemon", [], (p, e) => b.push([p, e]));
    const [c1, c2] = shell.callsOf("plugin:shell|spawn").map((x) => x.channel);
    expect(c1).not.toBe(c2);
    expect(shell.callsOf("plugin:shell|spawn")[0]).toMatchObject({
      program: "binaries/zilvane-daemon",
      args: ["--config", "/c.toml"],
    });

    shell.emit("plugin:shell|child", { channel: c2, pid: 102, kind: "stdout", data: "hello\n" });
    shell.emit("plugin:shell|child", { channel: c1, pid: 101, kind: "terminated", data: { code: 0, signal: null } });
    expect(a).toEqual([[101, { kind: "terminated", data: { code: 0, signal: null } }]]);
    expect(b).toEqual([[102, { kind: "stdout", data: "hello\n" }]]);

    first.release();
    shell.emit("plugin:shell|child", { channel: c1, pid: 101, kind: "stdout", data: "late\n" });
    expect(a).toHaveLength(1);
    // One listener serves every child.
    expect(shell.callsOf("plugin:event|listen")).toEqual([{ event: "plugin:shell|child" }]);
  });
});

describe("spawn across page loads", () => {
  it("names its channels afresh on each load, so no earlier page's name comes back", async () => {
    shell.on("plugin:shell|spawn", () => ({ pid: 7 }));
    for (let load = 0; load < 2; load++) {
      vi.resetModules();
      const bridge = await import("../src/bridge");
      await bridge.spawn("binaries/zilvane-daemon", [], () => {});
    }
    const [before, after] = shell.callsOf("plugin:shell|spawn").map((x) => x.channel);
    expect(after).not.toBe(before);
  });
});

describe("listen with a deadline", () => {
  it("takes the handler away on abort and the listener down when the late answer comes", async () => {
    const answer = deferred<number>();
    shell.on("plugin:event|listen", () => answer.promise);
    const h = vi.fn();
    const abort = new AbortController();
    const registering = listen("single-instance-url", h, abort.signal);
    abort.abort();
    await expect(registering).rejects.toThrow("given up");
    shell.emit("single-instance-url", ["x"]);
    expect(h).not.toHaveBeenCalled();

    answer.resolve(9);
    await waitFor(() =>
      expect(shell.callsOf("plugin:event|unlisten")).toEqual([{ event: "single-instance-url", eventId: 9 }]),
    );
  });
});
