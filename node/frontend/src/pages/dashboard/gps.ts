// The GNSS receiver's figures as the accuracy card shows them.
import { fixed, formatHourMinute, MISSING } from "../../lib/format";
import type { AccuracySample } from "../../lib/types";

export { fixLook, type FixLook } from "../../lib/gpsFix";

export interface ChartPoint {
  time: string;
  hdop: number;
  latErr: number | null;
}

export function chartPoints(history: readonly AccuracySample[] | null | undefined): ChartPoint[] {
  return (history ?? []).map((s) => ({
    time: formatHourMinute(s.timestamp),
    hdop: s.hdop,
    latErr: typeof s.lat_error_m === "number" ? s.lat_error_m : null,
  }));
}

/** 51.5074 → "51.507400° N", -0.1278 → "0.127800° W". */
export function coordinateText(value: number | null | undefined, positive: string, negative: string): string {
  if (typeof value !== "number" || !Number.isFinite(value)) return MISSING;
  return `${fixed(Math.abs(value), 6)}° ${value < 0 ? negative : positive}`;
}

/** "±0.012m / --": the estimated error of latitude, then of longitude. */
export function errorEstimateText(latErr: number | null | undefined, lonErr: number | null | undefined): string {
  const one = (v: number | null | undefined) => (typeof v === "number" && Number.isFinite(v) ? `±${v.toFixed(3)}m` : MISSING);
  return `${one(latErr)} / ${one(lonErr)}`;
}
