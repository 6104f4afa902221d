import { useEffect, useRef } from "react";

/**
 * Runs `run` at once and then again `periodMs` after each run has ended, so
 * a slow call stretches the cycle instead of piling up calls. Stops when the
 * component goes or `enabled` turns false; `alive()` tells a run still in
 * flight whether its result is still wanted, and `signal`, aborted then,
 * gives up its calls.
 */
export function useChainedPoll(
  run: (alive: () => boolean, signal: AbortSignal) => Promise<void>,
  periodMs: number,
  enabled = true,
): void {
  const runRef = useRef(run);
  runRef.current = run;

  useEffect(() => {
    if (!enabled) return;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const alive = () => !stopped;
    const calls = new AbortController();
    const cycle = async () => {
      try {
        await runRef.current(alive, calls.signal);
      } catch (e) {
        if (!stopped) console.error("Poll failed:", e);
      }
      if (!stopped) timer = setTimeout(cycle, periodMs);
    };
    void cycle();
    return () => {
      stopped = true;
      clearTimeout(timer);
      calls.abort();
    };
  }, [periodMs, enabled]);
}
