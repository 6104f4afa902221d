import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, renderHook } from "@testing-library/react";
import {
  NO_RECEIVER,
  REWARDS_REUSE_MS,
  useDaemonStatusPoller,
  useGpsStatusPoller,
  useRewardsPoller,
} from "../src/state/pollers";
import { CONFIG_DIR, deferred, shell } from "./fakeShell";
import { OTHER_KEY, setSignedInKey } from "../src/lib/backendAccess";
import { forgetKnownFigures, knownTotals } from "../src/state/knownFigures";
import { commands } from "../src/lib/commands";
import type { ListRewardsResponse } from "../src/lib/types";

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

const status = (over: Record<string, unknown> = {}) => ({ node_id: "n1", config_error: null, ...over });

beforeEach(() => {
  shell.reset();
  vi.useFakeTimers();
});
afterEach(() => vi.useRealTimers());

describe("poll timing", () => {
  it("calls at once, then 3 s after each call has ended, never two at a time", async () => {
    const replies: Array<ReturnType<typeof deferred>> = [];
    shell.on("get_daemon_status", () => {
      const d = deferred();
      replies.push(d);
      return d.promise;
    });
    renderHook(() => useDaemonStatusPoller());
    await advance(0);
    expect(shell.callsOf("get_daemon_status")).toEqual([{ port: 8420 }]);

    // A slow call stretches the cycle: nothing more while it runs.
    await advance(10_000);
    expect(replies).toHaveLength(1);
    replies[0].resolve(status());
    await advance(2999);
    expect(replies).toHaveLength(1);
    await advance(1);
    expect(replies).toHaveLength(2);
  });

  it("stops with its screen: no timer fires and a late answer changes nothing", async () => {
    const pending = deferred();
    let calls = 0;
    shell.on("get_gps_status", () => (++calls === 1 ? { ...NO_RECEIVER, detected: true } : pending.promise));
    const { result, unmount } = renderHook(() => useGpsStatusPoller());
    await advance(3000);
    expect(calls).toBe(2);
    const seen = result.current;
    unmount();
    pending.resolve({ ...NO_RECEIVER, detected: false, port: "late" });
    await advance(60_000);
    expect(calls).toBe(2);
    expect(result.current).toBe(seen);
  });

  it("uses no repeating timer", async () => {
    const interval = vi.spyOn(globalThis, "setInterval");
    shell.on("get_daemon_status", () => status());
    shell.on("get_gps_status", () => NO_RECEIVER);
    renderHook(() => [useDaemonStatusPoller(), useGpsStatusPoller()]);
    await advance(10_000);
    expect(interval).not.toHaveBeenCalled();
  });
});

describe("DaemonStatusPoller", () => {
  // Each row: the outcome of one call in turn, then the state after it.
  // "fail": nothing of the owner's runs; a reason: the shell found the
  // owner's daemon running but without an answer.
  type Outcome = Record<string, unknown> | "fail" | "timed out" | "reply too long" | "empty reply";
  const run = async (outcomes: Outcome[]) => {
    let i = 0;
    shell.on("get_daemon_status", () => {
      const o = outcomes[i++];
      if (o === "fail") throw new Error("Status request failed: error sending request");
      if (typeof o === "string") {
        throw new Error(
          `The daemon runs but does not answer (${o}): a program of yours listens on port 8420. error sending request`,
        );
      }
      return o;
    });
    const hook = renderHook(() => useDaemonStatusPoller());
    const states = [];
    await advance(0);
    states.push(hook.result.current);
    for (let k = 1; k < outcomes.length; k++) {
      await advance(3000);
      states.push(hook.result.current);
    }
    return states;
  };

  it("is loading until the first call ends", async () => {
    shell.hang("get_daemon_status");
    const { result } = renderHook(() => useDaemonStatusPoller());
    await advance(100);
    expect(result.current).toMatchObject({ loading: true, connected: false, failureMode: null });
  });

  it("takes the condition from the reply, the configuration error first", async () => {
    const states = await run([
      status({ config_error: "no key", auth_error: "rejected" }),
      status({ auth_error: "rejected" }),
      status(),
      status({ auth_error: null }),
    ]);
    expect(states.map((s) => s.failureMode)).toEqual(["config_error", "auth_error", null, null]);
    expect(states.every((s) => s.connected && !s.loading)).toBe(true);
  });

  it("does not count the shell's refusal for load as the daemon failing", async () => {
    let calls = 0;
    shell.on("get_daemon_status", () => {
      if (++calls >= 2 && calls <= 6) throw new Error("too many calls in flight");
      return status();
    });
    const { result } = renderHook(() => useDaemonStatusPoller());
    await advance(0);
    expect(result.current).toMatchObject({ connected: true, ups: 1 });
    // Five refusals in a row: the daemon is neither down nor new after them.
    for (let waited = 0; waited < 20_000; waited += 500) {
      await advance(500);
      expect(result.current).toMatchObject({ connected: true, failureMode: null });
    }
    expect(calls).toBeGreaterThanOrEqual(7);
    expect(result.current.ups).toBe(1);
  });

  it.each<[string, Outcome[], Array<[boolean, string | null, string | null]>]>([
    [
      "a daemon that stops answering keeps its figures and is said not to answer at the third miss, never down",
      [status({ node_id: "kept" }), "timed out", "timed out", "timed out", "timed out", status()],
      [
        [true, null, null],
        [true, null, null],
        [true, null, null],
        [true, "not_answering", "timed out"],
        [true, "not_answering", "timed out"],
        [true, null, null],
      ],
    ],
    [
      "a window opened on a daemon that does not answer says so at once",
      ["empty reply", "reply too long", "empty reply"],
      [
        [false, "not_answering", "empty reply"],
        [false, "not_answering", "reply too long"],
        [false, "not_answering", "empty reply"],
      ],
    ],
    [
      "a daemon gone while it did not answer counts as down at once",
      [status(), "timed out", "timed out", "timed out", "fail"],
      [
        [true, null, null],
        [true, null, null],
        [true, null, null],
        [true, "not_answering", "timed out"],
        [false, "daemon_down", null],
      ],
    ],
  ])("%s", async (_, outcomes, want) => {
    const states = await run(outcomes);
    expect(states.map((s) => [s.connected, s.failureMode, s.notAnswering])).toEqual(want);
    // The figures shown beside the word are the last reply's.
    const first = outcomes[0];
    if (typeof first === "object") expect(states[3].status).toEqual(first);
  });

  it("counts the calls missed since the last reply and keeps when it came, until the daemon counts as down", async () => {
    const states = await run([status(), "timed out", "timed out", "timed out", status(), "fail", "fail", "fail"]);
    expect(states.map((s) => s.missed)).toEqual([0, 1, 2, 3, 0, 1, 2, 3]);
    const [first, , , , again, , , down] = states.map((s) => s.answeredAt);
    expect(states.slice(0, 4).map((s) => s.answeredAt)).toEqual([first, first, first, first]);
    expect(again).toBeGreaterThan(first!);
    expect(states.slice(4, 7).map((s) => s.answeredAt)).toEqual([again, again, again]);
    // Down: no figures are held, and so no age.
    expect(down).toBeNull();
    expect(states[7].status).toBeNull();
  });

  it("counts the daemon down at the third failure in a row and back at the next reply", async () => {
    const states = await run([
      status({ config_error: "bad" }),
      "fail",
      "fail",
      "fail",
      "fail",
      status(),
      "fail",
      "fail",
    ]);
    expect(states.map((s) => [s.connected, s.failureMode])).toEqual([
      [true, "config_error"],
      [true, null], // the last reply is kept through two misses
      [true, null],
      [false, "daemon_down"],
      [false, "daemon_down"],
      [true, null],
      [true, null], // the count started again
      [true, null],
    ]);
    expect(states[1].status).toMatchObject({ config_error: "bad" });
  });
});

describe("polls whose screen is left", () => {
  it("give up the call in flight, so the shell can stop it", async () => {
    shell.hang("get_gps_status");
    const { unmount } = renderHook(() => useGpsStatusPoller());
    await advance(0);
    expect(shell.callsOf("get_gps_status")).toHaveLength(1);
    unmount();
    await advance(0);
    expect(shell.cancelled).toHaveLength(1);
  });
});

describe("a daemon coming up", () => {
  type Outcome = Record<string, unknown> | "fail";
  // The poll's count of daemons come up after each call in turn.
  const ups = async (outcomes: Outcome[]) => {
    let i = 0;
    shell.on("get_daemon_status", () => {
      const o = outcomes[i++];
      if (o === "fail") throw new Error("Status request failed: error sending request");
      return o;
    });
    const hook = renderHook(() => useDaemonStatusPoller());
    const seen = [];
    await advance(0);
    seen.push(hook.result.current.ups);
    for (let k = 1; k < outcomes.length; k++) {
      await advance(3000);
      seen.push(hook.result.current.ups);
    }
    return seen;
  };
  const at = (uptime_secs: number) => status({ uptime_secs });

  it.each<[string, Outcome[], number[]]>([
    ["never answering: none", ["fail", "fail", "fail", "fail"], [0, 0, 0, 0]],
    ["answering all along: the first reply only", [at(100), at(103), at(106), at(109)], [1, 1, 1, 1]],
    ["two misses are not a restart", [at(100), "fail", "fail", at(109)], [1, 1, 1, 1]],
    ["down at the third miss, up at the next reply", [at(100), "fail", "fail", "fail", at(2), at(5)], [1, 1, 1, 1, 2, 2]],
    ["a younger daemon between two polls", [at(100), at(1), at(4)], [1, 2, 2]],
    ["a younger daemon after one miss", [at(100), "fail", at(2)], [1, 1, 2]],
    // The second daemon is older at its first poll than the first was at its last.
    ["a daemon restarted seconds after its start", [at(2), "fail", at(3), at(6)], [1, 1, 2, 2]],
    ["restarted between two polls, as old as the last", [at(2), at(2)], [1, 2]],
    ["found only after a while", ["fail", "fail", "fail", "fail", at(40)], [0, 0, 0, 0, 1]],
  ])("%s", async (_, outcomes, expected) => {
    expect(await ups(outcomes)).toEqual(expected);
  });

  it("takes a slow answer from the same daemon for that daemon", async () => {
    // The daemon reads its uptime when the call arrives and answers 2.9 s
    // later: 100 s, then 103 s read at 3 s but seen at 5.9 s.
    const startedAt = performance.now() - 100_500;
    let slow = false;
    shell.on("get_daemon_status", async () => {
      const reply = status({ uptime_secs: Math.floor((performance.now() - startedAt) / 1000) });
      if (slow) await new Promise((r) => setTimeout(r, 2900));
      slow = true;
      return reply;
    });
    const hook = renderHook(() => useDaemonStatusPoller());
    await advance(0);
    await advance(3000);
    await advance(2900);
    expect(shell.callsOf("get_daemon_status")).toHaveLength(2);
    expect(hook.result.current.status).toMatchObject({ uptime_secs: 103 });
    expect(hook.result.current.ups).toBe(1);
  });

  it("counts the next reply after the window started its side program, however old the daemon", async () => {
    let uptime = 1000;
    shell.on("get_daemon_status", () => status({ uptime_secs: (uptime += 3) }));
    const hook = renderHook(({ running }) => useDaemonStatusPoller(running), { initialProps: { running: false } });
    await advance(0);
    expect(hook.result.current.ups).toBe(1);
    hook.rerender({ running: true });
    await advance(3000);
    expect(hook.result.current.ups).toBe(2);
    await advance(3000);
    hook.rerender({ running: true });
    await advance(3000);
    expect(hook.result.current.ups).toBe(2);
  });
});

describe("GpsStatusPoller", () => {
  it("starts from the no-receiver record and keeps the last one through errors", async () => {
    const fix = { ...NO_RECEIVER, detected: true, port: "/dev/ttyACM0", satellites: 9 };
    let n = 0;
    shell.on("get_gps_status", () => {
      if (++n === 2) throw new Error("boom");
      return fix;
    });
    const { result } = renderHook(() => useGpsStatusPoller());
    expect(result.current).toEqual(NO_RECEIVER);
    await advance(0);
    expect(result.current).toEqual(fix);
    await advance(3000);
    expect(n).toBe(2);
    expect(result.current).toEqual(fix);
  });

  it("draws its screen again only when the record has changed", async () => {
    const replies = [NO_RECEIVER, { ...NO_RECEIVER }, { ...NO_RECEIVER, detected: true }, { ...NO_RECEIVER, detected: true }];
    let n = 0;
    shell.on("get_gps_status", () => replies[Math.min(n++, replies.length - 1)]);
    let renders = 0;
    const { result } = renderHook(() => {
      renders++;
      return useGpsStatusPoller();
    });
    await advance(0);
    await advance(3000);
    expect(n).toBe(2);
    expect(renders).toBe(1);
    await advance(3000);
    expect(result.current.detected).toBe(true);
    expect(renders).toBe(2);
    await advance(6000);
    expect(n).toBe(5);
    expect(renders).toBe(2);
  });
});

describe("RewardsPoller", () => {
  const config = (key: string) => ({ api: { url: "https://svc", key }, node: {}, daemon: {}, sdr: {} });

  it("reads the key from config.toml before every refresh and every 30 s after one ends", async () => {
    shell.on("read_config", () => config("k1"));
    shell.on("fetch_rewards", () => ({
      rewards: [{ id: "r1" }],
      total_earned: "12.5",
      multiplier: null,
      recent_breakdowns: [
        { amount: 2.5, reason: "observation", breakdown: { sdr_multiplier: 1.5 } },
        { amount: 1, reason: "uptime", breakdown: null },
        { reason: "uptime" },
      ],
    }));
    shell.on("fetch_points", () => ({ balance: 42 }));
    const { result } = renderHook(() => useRewardsPoller());
    await advance(0);
    expect(result.current).toMatchObject({
      rewards: [{ id: "r1" }],
      totalEarned: "12.5",
      multiplier: 1.5,
      pendingTotal: 3.5,
      balance: 42,
      loading: false,
      error: null,
    });
    expect(shell.callsOf("read_config")).toEqual([{ path: `${CONFIG_DIR}/config.toml` }]);
    expect(shell.callsOf("fetch_rewards")).toEqual([{ apiUrl: "https://svc", apiKey: "k1" }]);
    await advance(29_999);
    expect(shell.callsOf("read_config")).toHaveLength(1);
    await advance(1);
    expect(shell.commands()).toEqual(["read_config", "fetch_rewards", "fetch_points", "read_config", "fetch_rewards", "fetch_points"]);
  });

  it("makes no backend call without a key", async () => {
    shell.on("read_config", () => config(""));
    const { result } = renderHook(() => useRewardsPoller());
    await advance(0);
    expect(result.current).toMatchObject({ error: "No API key configured", loading: false, balance: 0 });
    expect(shell.commands()).toEqual(["read_config"]);
  });

  it("keeps new rewards and the old balance when the points fetch fails", async () => {
    let points = 0;
    shell.on("read_config", () => config("k"));
    shell.on("fetch_rewards", () => ({ rewards: [], total_earned: String(points), recent_breakdowns: null }));
    shell.on("fetch_points", () => {
      if (++points === 2) throw new Error("Points fetch failed (429): slow down");
      return { balance: 7 };
    });
    const { result } = renderHook(() => useRewardsPoller());
    await advance(0);
    await advance(30_000);
    expect(result.current).toMatchObject({
      totalEarned: "1",
      balance: 7,
      multiplier: null,
      pendingTotal: 0,
      error: "Rate limit reached — retrying shortly",
    });
  });

  it("shows its own sentence for a failure of no known kind", async () => {
    shell.on("read_config", () => config("k"));
    shell.fail("fetch_rewards", "Rewards fetch failed (500): oops");
    const { result } = renderHook(() => useRewardsPoller());
    await advance(0);
    expect(result.current.error).toBe("Failed to fetch rewards (500): oops");
  });
});

describe("RewardsPoller with an unchanged reply", () => {
  const config = { api: { url: "https://svc", key: "k1" }, node: {}, daemon: {}, sdr: {} };
  const reply = (amount: string) => ({
    rewards: Array.from({ length: 1000 }, (_, i) => ({
      id: `r${i}`,
      node_id: null,
      epoch: 1000 - i,
      amount: i === 0 ? amount : "0.25",
      reason: "observation",
      status: "paid",
      tx_hash: null,
      created_at: "2026-12-14T09:00:00Z",
    })),
    total_earned: "250",
    multiplier: null,
    recent_breakdowns: [{ amount: 2.5, reason: "observation", created_at: null, breakdown: { sdr_multiplier: 1.5 } }],
  });

  function counted(options?: Parameters<typeof useRewardsPoller>[0]) {
    let renders = 0;
    const hook = renderHook(() => {
      renders++;
      return useRewardsPoller(options);
    });
    return { ...hook, renders: () => renders };
  }

  it.each([
    ["the rewards screen", undefined],
    ["the dashboard", { totalsOnly: true }],
  ])("on %s keeps its state, so nothing is drawn anew, until the reply changes", async (_, options) => {
    let amount = "0.25";
    shell.on("read_config", () => config);
    // A new record each time, as each reply is parsed anew.
    shell.on("fetch_rewards", () => reply(amount));
    shell.on("fetch_points", () => ({ balance: 42 }));
    const { result, renders } = counted(options);
    await advance(0);
    const first = result.current;
    expect(first).toMatchObject({ totalEarned: "250", multiplier: 1.5, pendingTotal: 2.5, balance: 42, loading: false });
    expect(first.rewards).toHaveLength(options?.totalsOnly ? 0 : 1000);

    const shown = renders();
    await advance(30_000);
    await advance(30_000);
    expect(shell.callsOf("fetch_rewards")).toHaveLength(3);
    expect(result.current).toEqual(first);
    expect(result.current.rewards).toBe(first.rewards);
    // The rewards screen shows that a refresh runs (it hides the empty
    // card meanwhile): at most a drawing as it starts and one as it ends,
    // with the same list. The dashboard shows no such thing and is not
    // drawn at all.
    expect(renders() - shown).toBeLessThanOrEqual(options?.totalsOnly ? 0 : 4);

    amount = "7";
    await advance(30_000);
    if (options?.totalsOnly) {
      // Its figures are the service's totals, which stayed the same.
      expect(renders() - shown).toBe(0);
    } else {
      expect(result.current.rewards).not.toBe(first.rewards);
      expect(result.current.rewards[0].amount).toBe("7");
    }
  });

  it("does not parse a reply from the shell whose text it has already read", async () => {
    shell.on("read_config", () => config);
    shell.on("fetch_rewards", () => reply("0.25"));
    shell.on("fetch_points", () => ({ balance: 42 }));
    const parse = vi.spyOn(JSON, "parse");
    const rewardReplies = () => parse.mock.calls.filter(([t]) => typeof t === "string" && t.includes('"rewards"')).length;
    renderHook(() => useRewardsPoller());
    await advance(0);
    expect(rewardReplies()).toBe(1);
    await advance(30_000);
    expect(shell.callsOf("fetch_rewards")).toHaveLength(2);
    expect(rewardReplies()).toBe(1);
  });

  /** fetch_rewards_raw answering `text` as it is at each call, its parses counted. */
  function rawReplies(first: string) {
    const raw = { text: first, parsed: vi.fn((t: string) => JSON.parse(t) as ListRewardsResponse) };
    vi.spyOn(commands, "fetch_rewards_raw").mockImplementation(async () => {
      const t = raw.text;
      return { text: t, value: () => raw.parsed(t) };
    });
    return raw;
  }

  it("does not parse a reply whose text it has already read", async () => {
    shell.on("read_config", () => config);
    shell.on("fetch_points", () => ({ balance: 42 }));
    const raw = rawReplies(JSON.stringify(reply("0.25")));
    const parsed = raw.parsed;
    const { result } = renderHook(() => useRewardsPoller());
    await advance(0);
    const first = result.current;
    expect(parsed).toHaveBeenCalledTimes(1);
    await advance(30_000);
    expect(commands.fetch_rewards_raw).toHaveBeenCalledTimes(2);
    expect(parsed).toHaveBeenCalledTimes(1);
    expect(result.current.rewards).toBe(first.rewards);

    raw.text = JSON.stringify({ ...reply("0.25"), total_earned: "300" });
    await advance(30_000);
    expect(parsed).toHaveBeenCalledTimes(2);
    expect(result.current.totalEarned).toBe("300");
    // The same rewards as before: the list the screen holds stays.
    expect(result.current.rewards).toBe(first.rewards);
  });

  it("opens the rewards screen on the list last read, and reads the same text from the service no more", async () => {
    shell.on("read_config", () => config);
    shell.on("fetch_points", () => ({ balance: 42 }));
    const raw = rawReplies(JSON.stringify(reply("0.25")));
    // The list last read is shown at once from its text, parsed here.
    const parse = vi.spyOn(JSON, "parse");
    const reads = () => parse.mock.calls.filter(([t]) => typeof t === "string" && t.includes('"rewards"')).length;
    const dashboard = renderHook(() => useRewardsPoller({ totalsOnly: true }));
    await advance(0);
    expect(reads()).toBe(1);
    dashboard.unmount();

    // Opened too late to take the last answer: shown from the list last
    // read, while the service sends the same text again.
    await advance(REWARDS_REUSE_MS + 1000);
    const screen = renderHook(() => useRewardsPoller());
    await advance(0);
    expect(commands.fetch_rewards_raw).toHaveBeenCalledTimes(2);
    expect(reads()).toBe(2);
    expect(screen.result.current).toMatchObject({ totalEarned: "250", multiplier: 1.5, pendingTotal: 2.5, listed: true, loading: false });
    expect(screen.result.current.rewards).toHaveLength(1000);
    screen.unmount();

    // A changed text is read when it comes.
    raw.text = JSON.stringify({ ...reply("7"), total_earned: "300" });
    await advance(REWARDS_REUSE_MS + 1000);
    const again = renderHook(() => useRewardsPoller());
    await advance(0);
    expect(reads()).toBe(4);
    expect(again.result.current).toMatchObject({ totalEarned: "300", listed: true });
    expect(again.result.current.rewards[0].amount).toBe("7");
  });

  it("opens the dashboard on a text another screen has read without reading it again", async () => {
    shell.on("read_config", () => config);
    shell.on("fetch_points", () => ({ balance: 42 }));
    const raw = rawReplies(JSON.stringify(reply("0.25")));
    const parsed = raw.parsed;
    const rewardsScreen = renderHook(() => useRewardsPoller());
    await advance(0);
    expect(parsed).toHaveBeenCalledTimes(1);
    rewardsScreen.unmount();

    // Opened too late to take the last answer: it fetches the same text.
    await advance(REWARDS_REUSE_MS + 1000);
    const dashboard = renderHook(() => useRewardsPoller({ totalsOnly: true }));
    await advance(0);
    expect(commands.fetch_rewards_raw).toHaveBeenCalledTimes(2);
    expect(parsed).toHaveBeenCalledTimes(1);
    expect(dashboard.result.current).toMatchObject({ totalEarned: "250", multiplier: 1.5, pendingTotal: 2.5, loading: false });

    // A changed text is read, and its own figures shown.
    raw.text = JSON.stringify({ ...reply("0.25"), total_earned: "300", recent_breakdowns: [] });
    await advance(30_000);
    expect(parsed).toHaveBeenCalledTimes(2);
    expect(dashboard.result.current).toMatchObject({ totalEarned: "300", multiplier: null, pendingTotal: 0 });
    dashboard.unmount();

    // The first text again, after another was read: read anew.
    raw.text = JSON.stringify(reply("0.25"));
    await advance(REWARDS_REUSE_MS + 1000);
    const again = renderHook(() => useRewardsPoller({ totalsOnly: true }));
    await advance(0);
    expect(parsed).toHaveBeenCalledTimes(3);
    expect(again.result.current).toMatchObject({ totalEarned: "250", multiplier: 1.5, pendingTotal: 2.5 });
  });
});

describe("a screen opened just after a rewards poll answered", () => {
  const config = (key: string) => ({ api: { url: "https://svc", key }, node: {}, daemon: {}, sdr: {} });
  const dashboard = { totalsOnly: true };
  const rewardsScreen = {};
  let key = "k1";
  let rewardsFail = false;
  beforeEach(() => {
    key = "k1";
    rewardsFail = false;
    shell.on("read_config", () => config(key));
    shell.on("fetch_rewards", ({ apiKey }) => {
      if (rewardsFail) throw new Error("Fetch rewards failed: error sending request");
      return {
        rewards: [{ id: `r-${String(apiKey)}` }],
        total_earned: `earned by ${String(apiKey)}`,
        recent_breakdowns: [{ amount: 2.5, breakdown: { sdr_multiplier: 1.5 } }],
      };
    });
    shell.on("fetch_points", ({ apiKey }) => ({ balance: apiKey === "k1" ? 42 : 7 }));
  });

  interface Case {
    name: string;
    first: { totalsOnly?: boolean };
    then: { totalsOnly?: boolean };
    /** Milliseconds from the first screen's answer to opening the next. */
    gap: number;
    /** The first screen's poll fails. */
    fails?: boolean;
    /** The owner signs in with another key meanwhile. */
    signsIn?: boolean;
    /** fetch_rewards and fetch_points calls once the next screen is open. */
    rewards: number;
    points: number;
  }
  it.each<Case>([
    { name: "the rewards screen 2 s after the dashboard's poll takes its answer", first: dashboard, then: rewardsScreen,
      gap: 2000, rewards: 1, points: 1 },
    { name: "the dashboard 2 s after the rewards screen's poll takes its answer", first: rewardsScreen, then: dashboard,
      gap: 2000, rewards: 1, points: 1 },
    { name: "a screen 5 s after takes it still", first: dashboard, then: rewardsScreen, gap: REWARDS_REUSE_MS,
      rewards: 1, points: 1 },
    { name: "a screen 6 s after fetches the list", first: dashboard, then: rewardsScreen, gap: 6000, rewards: 2,
      points: 2 },
    { name: "a screen after a sign-in to another key fetches that key's list", first: dashboard, then: rewardsScreen,
      gap: 2000, signsIn: true, rewards: 2, points: 2 },
    { name: "a screen after a poll that failed fetches the list", first: dashboard, then: rewardsScreen, gap: 2000,
      fails: true, rewards: 2, points: 1 },
  ])("$name", async (c) => {
    rewardsFail = c.fails ?? false;
    const before = renderHook(() => useRewardsPoller(c.first));
    await advance(0);
    before.unmount();
    rewardsFail = false;
    if (c.signsIn) key = "k2";
    await advance(c.gap);
    const opened = renderHook(() => useRewardsPoller(c.then));
    await advance(0);
    expect(shell.callsOf("fetch_rewards")).toHaveLength(c.rewards);
    expect(shell.callsOf("fetch_points")).toHaveLength(c.points);
    expect(opened.result.current).toMatchObject({
      totalEarned: `earned by ${key}`,
      multiplier: 1.5,
      pendingTotal: 2.5,
      balance: key === "k1" ? 42 : 7,
      loading: false,
      error: null,
    });
    if (!c.then.totalsOnly) expect(opened.result.current.rewards).toEqual([{ id: `r-${key}` }]);
    // Its own poll follows 30 s after.
    await advance(29_999);
    expect(shell.callsOf("fetch_rewards")).toHaveLength(c.rewards);
    await advance(1);
    expect(shell.callsOf("fetch_rewards")).toHaveLength(c.rewards + 1);
  });

  it("takes no answer older than 5 s, however many screens took it since", async () => {
    const first = renderHook(() => useRewardsPoller(dashboard));
    await advance(0);
    first.unmount();
    await advance(3000);
    const second = renderHook(() => useRewardsPoller(rewardsScreen));
    await advance(0);
    second.unmount();
    expect(shell.callsOf("fetch_rewards")).toHaveLength(1);
    await advance(3000);
    renderHook(() => useRewardsPoller(dashboard));
    await advance(0);
    expect(shell.callsOf("fetch_rewards")).toHaveLength(2);
  });
});

describe("a screen opened while the service fails", () => {
  const config = (key: string) => ({ api: { url: "https://svc", key }, node: {}, daemon: {}, sdr: {} });
  const ZEROS = { totalEarned: "0", multiplier: null, pendingTotal: 0, balance: 0 };
  const KNOWN = { totalEarned: "1513", multiplier: 1.5, pendingTotal: 2.5, balance: 42 };
  let failing = false;
  beforeEach(() => {
    failing = false;
    shell.on("read_config", () => config("k1"));
    shell.on("fetch_rewards", () => {
      if (failing) throw new Error("Fetch rewards failed: error sending request");
      return { rewards: [], total_earned: "1513", recent_breakdowns: [{ amount: 2.5, breakdown: { sdr_multiplier: 1.5 } }] };
    });
    shell.on("fetch_points", () => ({ balance: 42 }));
  });
  afterEach(() => setSignedInKey(undefined));

  it.each([
    { name: "shows the figures this sign-in last had, beside the failure", signOut: false, shown: KNOWN },
    { name: "after a sign-out shows zeros, nothing being known", signOut: true, shown: ZEROS },
  ])("$name", async ({ signOut, shown }) => {
    const dashboard = renderHook(() => useRewardsPoller({ totalsOnly: true }));
    await advance(0);
    dashboard.unmount();
    if (signOut) forgetKnownFigures();
    failing = true;
    // Past the 5-s reuse: the screen asks the service, which fails.
    await advance(10_000);
    for (const options of [{}, { totalsOnly: true }]) {
      const opened = renderHook(() => useRewardsPoller(options));
      await advance(0);
      expect(opened.result.current).toMatchObject({ ...shown, loading: false, error: "Network unavailable — check your connection" });
      opened.unmount();
    }
  });

  it("keeps the failure shown across screen changes until a call succeeds, and shows no zeros before anything is known", async () => {
    failing = true;
    const first = renderHook(() => useRewardsPoller());
    // Nothing known yet: loading, no figures to read as facts.
    expect(first.result.current).toMatchObject({ known: false, listed: false, loading: true, error: null });
    await advance(0);
    expect(first.result.current).toMatchObject({ known: false, listed: false, error: "Network unavailable — check your connection" });
    first.unmount();
    for (const options of [{}, { totalsOnly: true }]) {
      // Another screen shows the failure from its first drawing, before its own call ends.
      const opened = renderHook(() => useRewardsPoller(options));
      expect(opened.result.current).toMatchObject({ known: false, error: "Network unavailable — check your connection" });
      opened.unmount();
    }
    failing = false;
    const healed = renderHook(() => useRewardsPoller());
    await advance(0);
    expect(healed.result.current).toMatchObject({ ...KNOWN, known: true, listed: true, error: null });
    healed.unmount();
    expect(renderHook(() => useRewardsPoller()).result.current).toMatchObject({ ...KNOWN, known: true, error: null });
  });

  it("records nothing from a call that ends after sign-out, for this account or the next", async () => {
    const answer = deferred();
    shell.on("fetch_rewards", () => answer.promise);
    const screen = renderHook(() => useRewardsPoller({ totalsOnly: true }));
    await advance(0);
    // Sign-out forgets what was known before the screens go; the old
    // account's answer arrives in between.
    forgetKnownFigures();
    answer.resolve({ rewards: [], total_earned: "1513", recent_breakdowns: [] });
    await advance(0);
    expect(knownTotals()).toBeNull();
    screen.unmount();
    shell.on("read_config", () => config("k2"));
    failing = true;
    shell.on("fetch_rewards", () => Promise.reject("Fetch rewards failed: error sending request"));
    const next = renderHook(() => useRewardsPoller({ totalsOnly: true }));
    await advance(0);
    expect(next.result.current).toMatchObject({ ...ZEROS, known: false });
  });

  it("sends nothing with a key in config.toml that is not the signed-in one's", async () => {
    setSignedInKey("k2");
    const { result } = renderHook(() => useRewardsPoller());
    await advance(0);
    expect(result.current).toMatchObject({ ...ZEROS, error: OTHER_KEY, loading: false });
    expect(shell.commands()).toEqual(["read_config"]);
  });
});
