// The status dots' pulse: from a dot's base opacity to half of it and back
// over 2 s, eased with cubic-bezier(0.4, 0, 0.6, 1) on each half.
//
// A CSS animation of the same look keeps WebKit drawing at 60 frames a
// second for as long as a dot is on screen, which on a machine without a
// GPU is most of a core. Here one clock steps every dot on the page at once,
// twice a second (full, three quarters, half, three quarters), and only
// while the page is visible: each step is one small repaint, and a hidden
// or minimised window costs nothing. Each step costs a few milliseconds of
// the machine's time whatever changes, so the rate is what sets the cost.
//
// Each dot is a small canvas that the clock draws into. Changing a dot's
// style instead (an attribute its rules follow, a property of its own, its
// opacity) has WebKit resolve that style anew at each step, and the web
// process kept a few kilobytes of every such change until its memory limit
// made it give them back: one to three megabytes a minute on the
// dashboard, and giving them back cost more of the machine than the pulse
// itself. Drawing into a canvas changes no style and keeps nothing.

export const PULSE_PERIOD_MS = 2000;
export const PULSE_STEP_MS = 500;
const PULSE_STEPS = PULSE_PERIOD_MS / PULSE_STEP_MS;

/** y of cubic-bezier(0.4, 0, 0.6, 1) at x, both in [0, 1]. */
function ease(x: number): number {
  const at = (t: number, p1: number, p2: number) => 3 * (1 - t) * (1 - t) * t * p1 + 3 * (1 - t) * t * t * p2 + t * t * t;
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 40; i++) {
    const mid = (lo + hi) / 2;
    if (at(mid, 0.4, 0.6) < x) lo = mid;
    else hi = mid;
  }
  return at((lo + hi) / 2, 0, 1);
}

/** The share of its base opacity a dot shows `ms` into the pulse (1 down to 0.5 and back). */
export function pulseLevel(ms: number): number {
  const t = (((ms % PULSE_PERIOD_MS) + PULSE_PERIOD_MS) % PULSE_PERIOD_MS) / (PULSE_PERIOD_MS / 2);
  return t < 1 ? 1 - 0.5 * ease(t) : 0.5 + 0.5 * ease(t - 1);
}

/** The share at each step of the clock, worked out once. */
const SHARES = Array.from({ length: PULSE_STEPS }, (_, step) => Number(pulseLevel(step * PULSE_STEP_MS).toFixed(3)));

function stepAt(now: number): number {
  return Math.floor(now / PULSE_STEP_MS) % PULSE_STEPS;
}

/** Draws a dot at a share (0.5 to 1) of its base opacity. */
export type PulsePainter = (share: number) => void;

const painters = new Set<PulsePainter>();
let shown = -1;
let timer: ReturnType<typeof setTimeout> | undefined;
let listening = false;

function hidden() {
  return document.visibilityState === "hidden";
}

function paint(force: boolean) {
  const step = stepAt(performance.now());
  if (step === shown && !force) return;
  shown = step;
  for (const draw of painters) draw(SHARES[step]);
}

function stop() {
  clearTimeout(timer);
  timer = undefined;
}

function schedule() {
  if (timer !== undefined || painters.size === 0 || hidden()) return;
  const wait = PULSE_STEP_MS - (performance.now() % PULSE_STEP_MS);
  timer = setTimeout(() => {
    timer = undefined;
    paint(false);
    schedule();
  }, wait);
}

function onVisibility() {
  if (hidden()) {
    stop();
  } else if (painters.size > 0) {
    paint(true);
    schedule();
  }
}

/**
 * Makes a dot pulse with every other dot on the page: `draw` is called at
 * once with the clock's present share, then at each step while the page is
 * visible. Call the returned function as the dot goes.
 */
export function joinPulse(draw: PulsePainter): () => void {
  if (!listening) {
    document.addEventListener("visibilitychange", onVisibility);
    listening = true;
  }
  painters.add(draw);
  // Joined at another step than the others show (the page was hidden),
  // they all move to the present one with it.
  if (stepAt(performance.now()) !== shown) paint(true);
  else draw(SHARES[shown]);
  schedule();
  return () => {
    painters.delete(draw);
    if (painters.size === 0) stop();
  };
}

/** Whether the clock is running (for tests). */
export function pulseRunning(): boolean {
  return timer !== undefined;
}
