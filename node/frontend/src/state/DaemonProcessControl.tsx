import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { kill, spawn, type ChildEvent, type SpawnedChild } from "../bridge";
import { errorText } from "../lib/friendlyError";
import { config_file_path } from "../lib/configPath";

export const DAEMON_PROGRAM = "binaries/zilvane-daemon";
export const LOG_LIMIT = 100;

/** How the line that opens each run's output in the kept lines starts. */
export const RUN_MARK = "── Daemon started";

/** The line put in the output where a new run begins, so that no earlier run's lines are read as this one's. */
export function runMark(at: Date): string {
  const time = [at.getHours(), at.getMinutes(), at.getSeconds()].map((n) => String(n).padStart(2, "0")).join(":");
  return `${RUN_MARK} at ${time} ──`;
}

/** The entry standing where the shell left out `n` of the program's lines. */
export function leftOutText(n: number): string {
  return n === 1 ? "[1 line left out]" : `[${n} lines left out]`;
}

/** How a side program ended: its exit code, or the signal that ended it. */
export interface ChildExit {
  code: number | null;
  signal: number | null;
}

export interface DaemonProcessValue {
  isRunning: boolean;
  logs: string[];
  /**
   * How the last side program ended when it ended by itself (not through
   * `stop`) other than with exit code 0; cleared by the next `start`.
   */
  unexpectedEnd: ChildExit | null;
  start(): Promise<void>;
  stop(): Promise<void>;
}

const ABSENT: DaemonProcessValue = {
  isRunning: false,
  logs: [],
  unexpectedEnd: null,
  start: async () => {},
  stop: async () => {},
};

export type DaemonControlValue = Omit<DaemonProcessValue, "logs">;

/** An end the owner should hear of: a signal, or an exit code other than 0. */
export function endedBadly(data: unknown): ChildExit | null {
  const d = (data ?? {}) as { code?: unknown; signal?: unknown };
  const code = typeof d.code === "number" ? d.code : null;
  const signal = typeof d.signal === "number" ? d.signal : null;
  if (signal === null && (code === 0 || code === null)) return null;
  return { code, signal };
}

const DaemonContext = createContext<DaemonProcessValue>(ABSENT);
// The same holder without its output: a screen that only starts, stops or
// shows the daemon is not drawn again for each line the daemon prints.
const DaemonControlContext = createContext<DaemonControlValue>(ABSENT);

export const useDaemonProcess = () => useContext(DaemonContext);
export const useDaemonControl = () => useContext(DaemonControlContext);

function describe(e: unknown): string {
  return errorText(e) || String(e);
}

export function DaemonProcessControl({ children }: { children: ReactNode }) {
  const [isRunning, setRunning] = useState(false);
  const [logs, setLogs] = useState<string[]>([]);
  const [unexpectedEnd, setUnexpectedEnd] = useState<ChildExit | null>(null);
  const child = useRef<SpawnedChild | null>(null);
  const spawning = useRef(false);

  const addLog = useCallback((entry: string) => {
    setLogs((prev) => [...prev.slice(-(LOG_LIMIT - 1)), entry]);
  }, []);

  const start = useCallback(async () => {
    if (child.current || spawning.current) return;
    spawning.current = true;
    setUnexpectedEnd(null);
    addLog(runMark(new Date()));
    // Set when this child's end is reported before the spawn has answered.
    let endedEarly = false;
    let spawned: SpawnedChild | null = null;
    const onEvent = (pid: number, ev: ChildEvent) => {
      switch (ev.kind) {
        case "stdout":
          addLog(ev.data);
          break;
        case "stderr":
          addLog(`[STDERR] ${ev.data}`);
          break;
        case "error":
          addLog(`[ERROR] ${ev.data}`);
          break;
        case "left-out":
          addLog(leftOutText(ev.data));
          break;
        case "terminated":
          if (!spawned) {
            endedEarly = true;
            setUnexpectedEnd(endedBadly(ev.data));
          } else if (child.current === spawned && spawned.pid === pid) {
            // Only this child's own end marks the daemon stopped; the late end
            // of an earlier one must not touch a newer one. An end after
            // `stop` arrives with the child already dropped, so only an end
            // by itself is kept.
            spawned.release();
            child.current = null;
            spawning.current = false;
            setRunning(false);
            setUnexpectedEnd(endedBadly(ev.data));
          } else {
            spawned.release();
          }
          break;
      }
    };
    try {
      const path = await config_file_path();
      spawned = await spawn(DAEMON_PROGRAM, ["--config", path], onEvent);
    } catch (e) {
      spawning.current = false;
      addLog(`[SPAWN ERROR] ${describe(e)}`);
      return;
    }
    spawning.current = false;
    if (endedEarly) {
      spawned.release();
      return;
    }
    child.current = spawned;
    setRunning(true);
  }, [addLog]);

  const stop = useCallback(async () => {
    const running = child.current;
    if (!running) return;
    try {
      await kill(running.pid);
    } catch (e) {
      addLog(`[KILL ERROR] ${describe(e)}`);
    }
    if (child.current === running) {
      child.current = null;
      spawning.current = false;
      setRunning(false);
    }
  }, [addLog]);

  useEffect(
    () => () => {
      const running = child.current;
      child.current = null;
      if (!running) return;
      try {
        kill(running.pid).catch(() => {});
      } catch {
        // Ending the window's side program on the way out is best effort.
      }
      running.release();
    },
    [],
  );

  const control = useMemo(
    () => ({ isRunning, unexpectedEnd, start, stop }),
    [isRunning, unexpectedEnd, start, stop],
  );
  const value = useMemo(() => ({ ...control, logs }), [control, logs]);
  return (
    <DaemonControlContext.Provider value={control}>
      <DaemonContext.Provider value={value}>{children}</DaemonContext.Provider>
    </DaemonControlContext.Provider>
  );
}
