import type { CSSProperties } from "react";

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
  const style = { width: size, height: size, "--dot-opacity": dim ? 0.3 : 1, backgroundColor: color } as CSSProperties;
  return (
    <span
      aria-hidden="true"
      data-dim={dim || undefined}
      className={`inline-block shrink-0 rounded-full animate-pulse-dot ${amber ? "bg-amber" : "bg-success"} ${className}`}
      style={style}
    />
  );
}
