import { useLayoutEffect, useRef, type CSSProperties } from "react";
import { joinPulse } from "../lib/pulse";

export interface StatusDotProps {
  size?: number;
  /** 30 % opacity, pulsing down to 15 %: something that is off or idle. */
  dim?: boolean;
  /** The accent colour instead of the success colour. */
  amber?: boolean;
  /** Any other fill, for indicators that carry their own colour code. */
  color?: string;
  className?: string;
}

/** A dimmed dot's base opacity; any other dot's is 1. */
const DIM_BASE = 0.3;

/** A small round indicator that pulses without end. */
export function StatusDot({ size = 6, dim = false, amber = false, color, className = "" }: StatusDotProps) {
  const canvas = useRef<HTMLCanvasElement>(null);
  // Joined before the browser paints, so a dot never shows blank. The
  // fill is the dot's own text colour (its class, or `color`).
  useLayoutEffect(() => {
    const dot = canvas.current;
    const pen = dot?.getContext("2d");
    if (!dot || !pen) return undefined;
    const pixels = Math.max(1, Math.round(size * (window.devicePixelRatio || 1)));
    dot.width = pixels;
    dot.height = pixels;
    const fill = getComputedStyle(dot).color;
    const base = dim ? DIM_BASE : 1;
    return joinPulse((share) => {
      pen.clearRect(0, 0, pixels, pixels);
      pen.globalAlpha = base * share;
      pen.fillStyle = fill;
      pen.beginPath();
      pen.arc(pixels / 2, pixels / 2, pixels / 2, 0, 2 * Math.PI);
      pen.fill();
    });
  }, [size, dim, amber, color, className]);
  const style: CSSProperties = { width: size, height: size, color };
  return (
    <canvas
      ref={canvas}
      aria-hidden="true"
      data-dim={dim || undefined}
      data-pulse=""
      className={`inline-block shrink-0 ${amber ? "text-amber" : "text-success"} ${className}`}
      style={style}
    />
  );
}
