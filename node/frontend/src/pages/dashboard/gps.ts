// The GNSS receiver's figures as the accuracy card shows them.
import { fixed, formatHourMinute, MISSING } from "../../lib/format";
import type { AccuracySample } from "../../lib/types";

export interface FixLook {
  name: string;
  color: string;
}

// The NMEA GGA fix qualities the daemon passes on.
const FIXES: Readonly<Record<number, FixLook>> = {
  0: { name: "No Fix", color: "#9CA3AF" },
  1: { name: "GPS", color: "#F59E0B" },
  2: { name: "DGPS", color: "#F59E0B" },
  3: { name: "PPS", color: "#9CA3AF" },
  4: { name: "RTK Fixed", color: "#10B981" },
  5: { name: "RTK Float", color: "#06B6D4" },
};

export function fixLook(quality: number | null | undefined): FixLook {
  return (typeof quality === "number" && FIXES[quality]) || { name: "Unknown", color: "#9CA3AF" };
}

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
