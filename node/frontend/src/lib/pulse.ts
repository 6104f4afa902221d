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
// The level reaches the dot as `--pulse`, the alpha of its fill (see
// .pulse-dot): changing opacity instead makes WebKit make and drop a layer
// for the dot as it leaves and reaches full opacity, which costs more.

export const PULSE_PERIOD_MS = 2000;
export const PULSE_STEP_MS = 500;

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

/** The level shown at time `now`: that of the step `now` falls in. */
export function steppedLevel(now: number): number {
  return pulseLevel(Math.floor(now / PULSE_STEP_MS) * PULSE_STEP_MS);
}

const dots = new Map<HTMLElement, number>();
let timer: ReturnType<typeof setTimeout> | undefined;
let watching = false;

function paint(el: HTMLElement, base: number, level: number) {
  el.style.setProperty("--pulse", (base * level).toFixed(3));
}

function paintAll() {
  const level = steppedLevel(performance.now());
  for (const [el, base] of dots) paint(el, base, level);
}

function hidden() {
  return document.visibilityState === "hidden";
}

function stop() {
  clearTimeout(timer);
  timer = undefined;
}

function schedule() {
  if (timer !== undefined || dots.size === 0 || hidden()) return;
  const wait = PULSE_STEP_MS - (performance.now() % PULSE_STEP_MS);
  timer = setTimeout(() => {
    timer = undefined;
    paintAll();
    schedule();
  }, wait);
}

function onVisibility() {
  if (hidden()) {
    stop();
  } else {
    paintAll();
    schedule();
  }
}

/**
 * Makes `el` pulse around `base` opacity until the returned function is
 * called. Every dot shares one clock, so they step together.
 */
export function joinPulse(el: HTMLElement, base: number): () => void {
  if (!watching) {
    document.addEventListener("visibilitychange", onVisibility);
    watching = true;
  }
  dots.set(el, base);
  paint(el, base, steppedLevel(performance.now()));
  schedule();
  return () => {
    dots.delete(el);
    if (dots.size === 0) stop();
  };
}

/** Whether the clock is running (for tests). */
export function pulseRunning(): boolean {
  return timer !== undefined;
}
