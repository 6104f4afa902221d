import { useLayoutEffect, type CSSProperties } from "react";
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

/** A small round indicator that pulses without end. */
export function StatusDot({ size = 6, dim = false, amber = false, color, className = "" }: StatusDotProps) {
  // Joined before the browser paints, so a dot never shows unpulsed.
  useLayoutEffect(() => joinPulse(), []);
  const style: CSSProperties = { width: size, height: size, color };
  return (
    <span
      aria-hidden="true"
      data-dim={dim || undefined}
      data-pulse=""
      className={`pulse-dot inline-block shrink-0 rounded-full ${amber ? "text-amber" : "text-success"} ${className}`}
      style={style}
    />
  );
}
