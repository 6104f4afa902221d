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
// The clock moves one attribute on the document's root element, and rules
// made once from the curve below give every dot its level for that step as
// `--pulse`, the alpha of its fill (see .pulse-dot). Setting the level on
// each dot's own style instead parsed a new value per dot and step, and the
// web process grew by one to three megabytes a minute; changing opacity
// makes WebKit make and drop a layer for the dot as it leaves and reaches
// full opacity.

export const PULSE_PERIOD_MS = 2000;
export const PULSE_STEP_MS = 500;
const PULSE_STEPS = PULSE_PERIOD_MS / PULSE_STEP_MS;
/** A dimmed dot's base opacity (`data-dim`); any other dot's is 1. */
const DIM_BASE = 0.3;
/** The attribute of the root element that holds the clock's step. */
const PULSE_STEP_ATTRIBUTE = "data-pulse-step";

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

function stepAt(now: number): number {
  return Math.floor(now / PULSE_STEP_MS) % PULSE_STEPS;
}

const level = (value: number) => Number(value.toFixed(3));

/** The rules that give the dots their level at each step of the clock. */
export function pulseRules(): string {
  const rules: string[] = [];
  for (let step = 0; step < PULSE_STEPS; step++) {
    const at = `:root[${PULSE_STEP_ATTRIBUTE}="${step}"] .pulse-dot`;
    const share = pulseLevel(step * PULSE_STEP_MS);
    rules.push(`${at} { --pulse: ${level(share)}; }`, `${at}[data-dim] { --pulse: ${level(share * DIM_BASE)}; }`);
  }
  return rules.join("\n");
}

let dots = 0;
let timer: ReturnType<typeof setTimeout> | undefined;
let ready = false;

function setUp() {
  if (ready) return;
  const sheet = document.createElement("style");
  sheet.textContent = pulseRules();
  document.head.appendChild(sheet);
  document.addEventListener("visibilitychange", onVisibility);
  ready = true;
}

function paint() {
  const step = String(stepAt(performance.now()));
  const root = document.documentElement;
  if (root.getAttribute(PULSE_STEP_ATTRIBUTE) !== step) root.setAttribute(PULSE_STEP_ATTRIBUTE, step);
}

function hidden() {
  return document.visibilityState === "hidden";
}

function stop() {
  clearTimeout(timer);
  timer = undefined;
}

function schedule() {
  if (timer !== undefined || dots === 0 || hidden()) return;
  const wait = PULSE_STEP_MS - (performance.now() % PULSE_STEP_MS);
  timer = setTimeout(() => {
    timer = undefined;
    paint();
    schedule();
  }, wait);
}

function onVisibility() {
  if (hidden()) {
    stop();
  } else if (dots > 0) {
    paint();
    schedule();
  }
}

/**
 * Makes the dots on the page pulse while at least one is shown: call it
 * for each dot as it is shown, and the returned function as it goes. Every
 * dot shares one clock, so they step together.
 */
export function joinPulse(): () => void {
  setUp();
  dots += 1;
  paint();
  schedule();
  let left = false;
  return () => {
    if (left) return;
    left = true;
    dots -= 1;
    if (dots === 0) stop();
  };
}

/** Whether the clock is running (for tests). */
export function pulseRunning(): boolean {
  return timer !== undefined;
}
