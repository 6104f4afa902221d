// How long ago something the page holds was true, in words that update
// while shown. One clock for every reader, ticking once a second only while
// one is shown: a window left on a screen with nothing old on it runs no
// timer for this.
import { useEffect, useState } from "react";

const TICK_MS = 1000;

const readers = new Set<() => void>();
let timer: ReturnType<typeof setInterval> | undefined;
let now = 0;

function watchClock(onTick: () => void): () => void {
  readers.add(onTick);
  if (timer === undefined) {
    now = performance.now();
    timer = setInterval(() => {
      now = performance.now();
      for (const reader of readers) reader();
    }, TICK_MS);
  }
  return () => {
    readers.delete(onTick);
    if (readers.size === 0) {
      clearInterval(timer);
      timer = undefined;
    }
  };
}

/** "8 s ago", "3 min ago", "2 h ago", "4 days ago": `ms` milliseconds back, rounded down. */
export function agoText(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  if (s < 60) return `${s} s ago`;
  const min = Math.floor(s / 60);
  if (min < 60) return `${min} min ago`;
  const h = Math.floor(min / 60);
  if (h < 48) return `${h} h ago`;
  return `${Math.floor(h / 24)} days ago`;
}

/** How long ago `at` (the page's monotonic clock) was, updating each second while the caller is shown. */
export function useAgo(at: number): string {
  const [tick, setTick] = useState(() => performance.now());
  useEffect(() => watchClock(() => setTick(now)), []);
  return agoText(tick - at);
}
