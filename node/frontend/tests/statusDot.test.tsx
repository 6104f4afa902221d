import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render } from "@testing-library/react";
import { StatusDot } from "../src/components/StatusDot";
import { pulseLevel, pulseRunning } from "../src/lib/pulse";

let visibility: DocumentVisibilityState = "visible";

function setVisibility(state: DocumentVisibilityState) {
  visibility = state;
  act(() => {
    document.dispatchEvent(new Event("visibilitychange"));
  });
}

const advance = (ms: number) => act(() => vi.advanceTimersByTime(ms));

// What each dot last drew: the opacity and colour of its fill. The test
// document has no canvas of its own.
const drawn = new WeakMap<HTMLCanvasElement, { alpha: number; fill: string }>();
function fakePen(canvas: HTMLCanvasElement) {
  const pen = {
    globalAlpha: 1,
    fillStyle: "",
    clearRect: () => drawn.delete(canvas),
    beginPath: () => {},
    arc: () => {},
    fill: () => drawn.set(canvas, { alpha: pen.globalAlpha, fill: pen.fillStyle }),
  };
  return pen;
}
const dots = (c: HTMLElement) => [...c.querySelectorAll<HTMLCanvasElement>("[data-pulse]")];
const opacities = (c: HTMLElement) => dots(c).map((d) => Number(drawn.get(d)?.alpha.toFixed(3)));

beforeEach(() => {
  vi.spyOn(HTMLCanvasElement.prototype, "getContext").mockImplementation(function (this: HTMLCanvasElement) {
    return fakePen(this) as unknown as CanvasRenderingContext2D;
  } as unknown as typeof HTMLCanvasElement.prototype.getContext);
  visibility = "visible";
  Object.defineProperty(document, "visibilityState", { configurable: true, get: () => visibility });
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "performance", "Date"] });
  // Every test starts at the top of a pulse.
  vi.advanceTimersByTime(2000 - (performance.now() % 2000));
});

afterEach(() => {
  vi.restoreAllMocks();
  vi.useRealTimers();
  Reflect.deleteProperty(document, "visibilityState");
});

describe("the pulse's curve", () => {
  // cubic-bezier(0.4, 0, 0.6, 1) from full to half over the first second, back over the next.
  it.each([
    [0, 1],
    [250, 0.932],
    [500, 0.75],
    [750, 0.568],
    [1000, 0.5],
    [1250, 0.568],
    [1500, 0.75],
    [1750, 0.932],
    [2000, 1],
    [4500, 0.75],
  ])("at %i ms shows %f of the base opacity", (ms, level) => {
    expect(pulseLevel(ms)).toBeCloseTo(level, 3);
  });
});

describe("StatusDot", () => {
  it("pulses over 2 s in steps of half a second, every dot on the page in step", () => {
    const { container } = render(
      <>
        <StatusDot />
        <StatusDot dim />
      </>,
    );
    const seen: number[][] = [opacities(container)];
    for (let i = 0; i < 4; i++) {
      // Nothing changes within a step.
      advance(450);
      expect(opacities(container)).toEqual(seen[seen.length - 1]);
      advance(50);
      seen.push(opacities(container));
    }
    expect(seen.map(([full]) => full)).toEqual([1, 0.75, 0.5, 0.75, 1]);
    // The dimmed dot pulses between 30 % and 15 %, at the same moments.
    for (const [full, dim] of seen) expect(dim).toBeCloseTo(full * 0.3, 3);
  });

  it("takes its new base at once when it turns dim, without leaving the shared step", () => {
    const { container, rerender } = render(<StatusDot />);
    advance(500);
    expect(opacities(container)).toEqual([0.75]);
    rerender(<StatusDot dim />);
    expect(opacities(container)).toEqual([0.225]);
    advance(500);
    expect(opacities(container)).toEqual([0.15]);
  });

  it("fills with its own colour", () => {
    const { container } = render(
      <>
        <StatusDot color="#ff0000" />
        <StatusDot color="rgb(0, 128, 255)" dim />
      </>,
    );
    expect(dots(container).map((d) => drawn.get(d)?.fill)).toEqual(["rgb(255, 0, 0)", "rgb(0, 128, 255)"]);
  });

  it("stops while the page is hidden and goes on from the clock's phase when shown", () => {
    const { container } = render(<StatusDot />);
    advance(500);
    expect(pulseRunning()).toBe(true);
    setVisibility("hidden");
    expect(pulseRunning()).toBe(false);
    const frozen = opacities(container);
    advance(10_000);
    expect(vi.getTimerCount()).toBe(0);
    expect(opacities(container)).toEqual(frozen);

    advance(1000); // 11.5 s after the top: half-way back up
    setVisibility("visible");
    expect(opacities(container)).toEqual([0.75]);
    advance(500);
    expect(opacities(container)).toEqual([1]);
  });

  it("keeps no clock once the last dot is gone", () => {
    const { unmount } = render(
      <>
        <StatusDot />
        <StatusDot amber />
      </>,
    );
    // One timer for all the dots.
    expect(vi.getTimerCount()).toBe(1);
    unmount();
    expect(pulseRunning()).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
  });
});
