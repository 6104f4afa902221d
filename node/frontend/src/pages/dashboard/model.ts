// What the dashboard derives from its polls, kept apart from the drawing so
// each rule can be checked on its own.
import { fixed, formatWhole, MISSING, toNumber } from "../../lib/format";
import { snrText } from "../../lib/snr";
import type { RecentSignal, StatusResponse } from "../../lib/types";
import type { FailureMode } from "../../state/pollers";

export type DashboardView = "port_held" | "config_error" | "auth_error" | "main" | "checking" | "stopped";

/**
 * Which view to show. A daemon counts as running while the status poll
 * holds a reply or the side program started from this window is alive, so
 * a freshly started daemon shows its placeholders before it first answers.
 * While another user's program holds the daemon's port (`portHeld`), no
 * daemon of the owner's can serve there, whatever this window started. A
 * daemon that the shell found running but not answering is shown with its
 * last figures, never as stopped.
 */
export function dashboardView(input: {
  failureMode: FailureMode;
  connected: boolean;
  isRunning: boolean;
  loading: boolean;
  portHeld?: boolean;
}): DashboardView {
  if (input.portHeld) return "port_held";
  if (input.failureMode === "config_error") return "config_error";
  if (input.failureMode === "auth_error") return "auth_error";
  if (input.connected || input.isRunning || input.failureMode === "not_answering") return "main";
  if (input.loading) return "checking";
  return "stopped";
}

export interface StatCard {
  label: string;
  value: string;
  secondary: string;
  /** The secondary line's look: amber for a pending epoch, success for the hourly gain. */
  secondaryTone: "amber" | "success" | "dim";
}

export function pointsCard(totalEarned: string, pendingTotal: number): StatCard {
  const earned = (toNumber(totalEarned) ?? 0) > 0;
  if (earned) {
    return { label: "POINTS EARNED", value: formatWhole(totalEarned), secondary: "+0 last hour", secondaryTone: "success" };
  }
  if (pendingTotal > 0) {
    return { label: "POINTS (ACCRUING)", value: formatWhole(pendingTotal), secondary: "pending epoch", secondaryTone: "amber" };
  }
  return { label: "POINTS TODAY", value: "0", secondary: "+0 last hour", secondaryTone: "success" };
}

/**
 * Submitted observations per minute of uptime. During the first minute the
 * rate is the count itself, so a young daemon does not show a wild figure.
 */
export function observationRate(status: StatusResponse | null, connected: boolean): string {
  if (!connected || !status) return "0";
  const submitted = toNumber(status.observations_submitted) ?? 0;
  const uptimeSecs = toNumber(status.uptime_secs) || 1;
  return String(Math.round(submitted / Math.max(1, uptimeSecs / 60)));
}

/** The multiplier to at most two decimals without trailing zeros (×1.5, ×2, ×1.25), "—" when unknown. */
export function bonusText(multiplier: number | null): string {
  if (multiplier == null || !Number.isFinite(multiplier)) return "—";
  return `×${multiplier.toFixed(2).replace(/0+$/, "").replace(/\.$/, "")}`;
}

export function breakdownText(status: StatusResponse | null): string {
  const b = status?.signal_breakdown;
  const part = (n: number | undefined) => (typeof n === "number" ? String(n) : MISSING);
  return `${part(b?.lte)} LTE · ${part(b?.fm)} FM`;
}

export function activityLabel(status: StatusResponse | null): "SCANNING" | "READY" | "PAUSED" {
  if (status?.scanner_active) return "SCANNING";
  if (status?.scanning_enabled) return "READY";
  return "PAUSED";
}

/** One row of the latest-signals table. */
export function signalRow(s: RecentSignal): { type: string; frequency: string; identifier: string; snr: string; status: string } {
  return {
    type: s.type || MISSING,
    frequency: toNumber(s.frequency_hz) ? `${fixed(s.frequency_hz / 1_000_000, 3)} MHz` : MISSING,
    identifier: s.source_id || MISSING,
    snr: snrText(s.snr_db),
    status: s.status || "Detected",
  };
}
