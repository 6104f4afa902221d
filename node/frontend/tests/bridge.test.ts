import { beforeEach, describe, expect, it, vi } from "vitest";
import { waitFor } from "@testing-library/react";
import { CommandError, invoke, listen, spawn, type ChildEvent } from "../src/bridge";
import { deferred, shell } from "./fakeShell";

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

  it("fails clearly outside the desktop shell", async () => {
    window.webkit = undefined;
    await expect(invoke("get_api_key")).rejects.toThrow("The desktop shell is not available");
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
