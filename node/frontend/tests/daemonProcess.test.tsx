import { beforeEach, describe, expect, it } from "vitest";
import { act, render, renderHook, waitFor } from "@testing-library/react";
import type { ReactNode } from "react";
import { DaemonProcessControl, useDaemonControl, useDaemonProcess } from "../src/state/DaemonProcessControl";
import { CONFIG_DIR, deferred, shell } from "./fakeShell";

/** The line that opens each run's output, with the time of the start. */
const MARK = expect.stringMatching(/^── Daemon started at \d\d:\d\d:\d\d ──$/);

const wrapper = ({ children }: { children: ReactNode }) => <DaemonProcessControl>{children}</DaemonProcessControl>;

let nextPid = 4000;

function spawnCalls() {
  return shell.callsOf("plugin:shell|spawn") as Array<{ program: string; args: string[]; channel: string }>;
}

/** Sends an event of the child spawned `n`-th (0-based). */
function child(n: number, kind: string, data: unknown) {
  const { channel } = spawnCalls()[n];
  act(() => shell.emit("plugin:shell|child", { channel, pid: 4001 + n, kind, data }));
}

beforeEach(() => {
  shell.reset();
  nextPid = 4000;
  shell.on("plugin:shell|spawn", () => ({ pid: ++nextPid }));
  shell.on("plugin:shell|kill", () => null);
});

async function running() {
  const hook = renderHook(() => useDaemonProcess(), { wrapper });
  await act(() => hook.result.current.start());
  expect(hook.result.current.isRunning).toBe(true);
  return hook;
}

describe("DaemonProcessControl", () => {
  it("spawns the packaged daemon with the shared config.toml", async () => {
    await running();
    expect(spawnCalls()).toEqual([
      { program: "binaries/zilvane-daemon", args: ["--config", `${CONFIG_DIR}/config.toml`], channel: expect.any(String) },
    ]);
  });

  it("spawns once for two quick presses", async () => {
    const answer = deferred<{ pid: number }>();
    shell.on("plugin:shell|spawn", () => answer.promise);
    const { result } = renderHook(() => useDaemonProcess(), { wrapper });
    await act(async () => {
      const a = result.current.start();
      const b = result.current.start();
      await waitFor(() => expect(spawnCalls()).toHaveLength(1));
      answer.resolve({ pid: 4001 });
      await Promise.all([a, b]);
    });
    expect(spawnCalls()).toHaveLength(1);
    await act(() => result.current.start());
    expect(spawnCalls()).toHaveLength(1);
  });

  it("keeps the newest 100 entries, standard error and errors marked", async () => {
    const { result } = await running();
    for (let i = 1; i <= 150; i++) child(0, "stdout", `line ${i}\n`);
    expect(result.current.logs).toHaveLength(100);
    expect(result.current.logs[0]).toBe("line 51\n");
    expect(result.current.logs[99]).toBe("line 150\n");
    child(0, "stderr", "warn\n");
    child(0, "error", "pipe closed");
    expect(result.current.logs.slice(-2)).toEqual(["[STDERR] warn\n", "[ERROR] pipe closed"]);
    expect(result.current.logs[0]).toBe("line 53\n");
  });

  it("says where lines were left out, in their place among the others", async () => {
    const { result } = await running();
    child(0, "stdout", "line 1\n");
    child(0, "left-out", 1);
    child(0, "stdout", "line 3\n");
    child(0, "left-out", 4096);
    child(0, "stderr", "line 4100\n");
    expect(result.current.logs.slice(1)).toEqual([
      "line 1\n",
      "[1 line left out]",
      "line 3\n",
      "[4096 lines left out]",
      "[STDERR] line 4100\n",
    ]);
  });

  it("draws a screen that only starts, stops or shows the daemon again for none of its lines", async () => {
    let controlRenders = 0;
    let control!: ReturnType<typeof useDaemonControl>;
    let logs: string[] = [];
    function ControlScreen() {
      controlRenders++;
      control = useDaemonControl();
      return null;
    }
    function LogReader() {
      logs = useDaemonProcess().logs;
      return null;
    }
    render(
      <DaemonProcessControl>
        <ControlScreen />
        <LogReader />
      </DaemonProcessControl>,
    );
    await act(() => control.start());
    expect(control.isRunning).toBe(true);
    const drawn = controlRenders;
    for (let i = 1; i <= 5; i++) child(0, "stdout", `line ${i}\n`);
    expect(logs).toEqual([MARK, "line 1\n", "line 2\n", "line 3\n", "line 4\n", "line 5\n"]);
    expect(controlRenders).toBe(drawn);
    await act(() => control.stop());
    expect(control.isRunning).toBe(false);
    expect(controlRenders).toBe(drawn + 1);
  });

  it("shows the daemon stopped when it ends by itself", async () => {
    const { result } = await running();
    child(0, "terminated", { code: 42, signal: null });
    expect(result.current.isRunning).toBe(false);
    await act(() => result.current.start());
    expect(spawnCalls()).toHaveLength(2);
  });

  it.each([
    ["a crash", { code: null, signal: 11 }, { code: null, signal: 11 }],
    ["exit code 42", { code: 42, signal: null }, { code: 42, signal: null }],
    ["exit code 1", { code: 1, signal: null }, { code: 1, signal: null }],
    ["exit code 0", { code: 0, signal: null }, null],
    ["an end without a code or signal", {}, null],
  ])("keeps how it ended by itself: %s", async (_, data, kept) => {
    const { result } = await running();
    child(0, "terminated", data);
    expect(result.current.unexpectedEnd).toEqual(kept);
  });

  it("forgets how the last one ended at the next start, and never keeps the end of a stop", async () => {
    const { result } = await running();
    child(0, "terminated", { code: null, signal: 6 });
    expect(result.current.unexpectedEnd).toEqual({ code: null, signal: 6 });
    await act(() => result.current.start());
    expect(result.current.unexpectedEnd).toBeNull();
    await act(() => result.current.stop());
    child(1, "terminated", { code: null, signal: 9 });
    expect(result.current.unexpectedEnd).toBeNull();
  });

  it("keeps the end of a child that crashed before its spawn answered", async () => {
    const answer = deferred<{ pid: number }>();
    shell.on("plugin:shell|spawn", () => answer.promise);
    const { result } = renderHook(() => useDaemonProcess(), { wrapper });
    let starting!: Promise<void>;
    act(() => {
      starting = result.current.start();
    });
    await waitFor(() => expect(spawnCalls()).toHaveLength(1));
    child(0, "terminated", { code: 1, signal: null });
    answer.resolve({ pid: 4001 });
    await act(() => starting);
    expect(result.current).toMatchObject({ isRunning: false, unexpectedEnd: { code: 1, signal: null } });
  });

  it("does not let the late end of a stopped child stop the next one", async () => {
    const { result } = await running();
    await act(() => result.current.stop());
    expect(shell.callsOf("plugin:shell|kill")).toEqual([{ pid: 4001 }]);
    await act(() => result.current.start());
    child(0, "terminated", { code: null, signal: 9 });
    expect(result.current.isRunning).toBe(true);
    child(1, "terminated", { code: 0, signal: null });
    expect(result.current.isRunning).toBe(false);
  });

  it("stays stopped for a child that ended before its spawn answered", async () => {
    const answer = deferred<{ pid: number }>();
    shell.on("plugin:shell|spawn", () => answer.promise);
    const { result } = renderHook(() => useDaemonProcess(), { wrapper });
    let starting!: Promise<void>;
    act(() => {
      starting = result.current.start();
    });
    await waitFor(() => expect(spawnCalls()).toHaveLength(1));
    child(0, "stdout", "port busy\n");
    child(0, "terminated", { code: 0, signal: null });
    answer.resolve({ pid: 4001 });
    await act(() => starting);
    expect(result.current.isRunning).toBe(false);
    expect(result.current.logs).toEqual([MARK, "port busy\n"]);
  });

  it.each([
    ["the path cannot be resolved", "plugin:path|resolve_directory", "no config dir"],
    ["the spawn is refused", "plugin:shell|spawn", "Operation plugin:shell|spawn not allowed"],
  ])("notes a failed start when %s", async (_, cmd, text) => {
    shell.fail(cmd, text);
    const { result } = renderHook(() => useDaemonProcess(), { wrapper });
    await act(() => result.current.start());
    expect(result.current.isRunning).toBe(false);
    expect(result.current.logs).toEqual([MARK, `[SPAWN ERROR] ${text}`]);
  });

  it("stops even when the kill fails, and notes it", async () => {
    shell.fail("plugin:shell|kill", "no such process");
    const { result } = await running();
    await act(() => result.current.stop());
    expect(result.current.isRunning).toBe(false);
    expect(result.current.logs).toEqual([MARK, "[KILL ERROR] no such process"]);
  });

  it("does nothing on stop when nothing runs", async () => {
    const { result } = renderHook(() => useDaemonProcess(), { wrapper });
    await act(() => result.current.stop());
    expect(shell.callsOf("plugin:shell|kill")).toEqual([]);
    expect(result.current.logs).toEqual([]);
  });

  it("ends its side program when it goes", async () => {
    const { unmount } = await running();
    unmount();
    expect(shell.callsOf("plugin:shell|kill")).toEqual([{ pid: 4001 }]);
  });

  it("offers safe defaults outside the holder", async () => {
    const { result } = renderHook(() => useDaemonProcess());
    expect(result.current).toMatchObject({ isRunning: false, logs: [] });
    await result.current.start();
    await waitFor(() => expect(spawnCalls()).toEqual([]));
  });
});
