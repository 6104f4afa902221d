import { useEffect, useRef, useState } from "react";
import { backendAccess, NO_API_KEY } from "../lib/backendAccess";
import { commands } from "../lib/commands";
import { DAEMON_PORT } from "../lib/daemon";
import { friendly_error } from "../lib/friendlyError";
import type { GpsStatusResponse, ListRewardsResponse, RewardInfo, StatusResponse } from "../lib/types";
import { useChainedPoll } from "./poll";

export const DAEMON_STATUS_PERIOD_MS = 3000;
export const GPS_STATUS_PERIOD_MS = 3000;
export const REWARDS_PERIOD_MS = 30_000;
/** Consecutive failed status calls after which the daemon counts as down. */
export const DOWN_AFTER_FAILURES = 3;

export type FailureMode = "config_error" | "auth_error" | "daemon_down" | null;

export interface DaemonStatusPoll {
  status: StatusResponse | null;
  loading: boolean;
  connected: boolean;
  failureMode: FailureMode;
  /**
   * How many times a daemon has come up as this poll saw it: a reply while
   * none was held (the first one, or the first after the daemon counted as
   * down), a reply after this window started its side program, or a reply
   * from a younger daemon than the last one (restarted between two polls).
   */
  ups: number;
}

/** Whether `reply` comes from a daemon that was not answering before it. */
export function daemonCameUp(held: StatusResponse | null, reply: StatusResponse, startedHere: boolean): boolean {
  if (held === null || startedHere) return true;
  const before = held.uptime_secs;
  const now = reply?.uptime_secs;
  return typeof before === "number" && typeof now === "number" && now < before;
}

/**
 * The daemon's status every 3 s. `sideProgramRunning`: the window's own
 * side program runs; each time it turns true the next reply counts as a
 * daemon come up.
 */
export function useDaemonStatusPoller(sideProgramRunning = false): DaemonStatusPoll {
  const [state, setState] = useState<Omit<DaemonStatusPoll, "connected">>({
    status: null,
    loading: true,
    failureMode: null,
    ups: 0,
  });
  const failures = useRef(0);
  const held = useRef<StatusResponse | null>(null);
  const startedHere = useRef(false);

  useEffect(() => {
    if (sideProgramRunning) startedHere.current = true;
  }, [sideProgramRunning]);

  useChainedPoll(async (alive) => {
    try {
      const reply = await commands.get_daemon_status(DAEMON_PORT);
      if (!alive()) return;
      failures.current = 0;
      const up = daemonCameUp(held.current, reply, startedHere.current);
      held.current = reply;
      startedHere.current = false;
      const failureMode: FailureMode =
        reply?.config_error != null ? "config_error" : reply?.auth_error != null ? "auth_error" : null;
      setState((s) => ({ status: reply, loading: false, failureMode, ups: up ? s.ups + 1 : s.ups }));
    } catch {
      if (!alive()) return;
      failures.current += 1;
      const down = failures.current >= DOWN_AFTER_FAILURES;
      if (down) held.current = null;
      // One or two misses keep the last reply: a daemon busy with a long
      // capture can miss a call without being gone.
      setState((s) => ({ ...s, status: down ? null : s.status, loading: false, failureMode: down ? "daemon_down" : null }));
    }
  }, DAEMON_STATUS_PERIOD_MS);

  return { ...state, connected: state.status !== null };
}

function sameRecord(a: unknown, b: unknown): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

/** What the shell reports when no daemon answers, and the poll's first value. */
export const NO_RECEIVER: GpsStatusResponse = Object.freeze({
  detected: false,
  port: null,
  device_name: null,
  fix_quality: 0,
  fix_type: "No Fix",
  satellites: 0,
  hdop: null,
  latitude: null,
  longitude: null,
  altitude_m: null,
  speed_knots: null,
  lat_error_m: null,
  lon_error_m: null,
  last_fix: null,
  accuracy_history: [],
}) as GpsStatusResponse;

export function useGpsStatusPoller(): GpsStatusResponse {
  const [gps, setGps] = useState<GpsStatusResponse>(NO_RECEIVER);
  const held = useRef<GpsStatusResponse>(NO_RECEIVER);
  useChainedPoll(async (alive) => {
    try {
      const reply = await commands.get_gps_status();
      // The same record again (no receiver, or one without news) changes
      // nothing, so the dashboard is not drawn anew every 3 s for nothing.
      if (alive() && reply && !sameRecord(held.current, reply)) {
        held.current = reply;
        setGps(reply);
      }
    } catch {
      // The shell answers the no-receiver record itself when the daemon is
      // away; any other failure keeps what was last seen.
    }
  }, GPS_STATUS_PERIOD_MS);
  return gps;
}

export interface RewardsPoll {
  rewards: RewardInfo[];
  totalEarned: string;
  multiplier: number | null;
  pendingTotal: number;
  balance: number;
  loading: boolean;
  error: string | null;
}

function multiplierOf(reply: ListRewardsResponse): number | null {
  const breakdown = reply.recent_breakdowns?.[0]?.breakdown;
  if (!breakdown || typeof breakdown !== "object") return null;
  const m = (breakdown as { sdr_multiplier?: unknown }).sdr_multiplier;
  return typeof m === "number" ? m : null;
}

function pendingOf(reply: ListRewardsResponse): number {
  return (reply.recent_breakdowns ?? []).reduce((sum, b) => sum + (typeof b?.amount === "number" ? b.amount : 0), 0);
}

export function useRewardsPoller(): RewardsPoll {
  const [state, setState] = useState<RewardsPoll>({
    rewards: [],
    totalEarned: "0",
    multiplier: null,
    pendingTotal: 0,
    balance: 0,
    loading: true,
    error: null,
  });

  useChainedPoll(async () => {
    setState((s) => ({ ...s, loading: true, error: null }));
    try {
      const access = await backendAccess();
      if (!access) {
        setState((s) => ({ ...s, error: NO_API_KEY }));
        return;
      }
      const { apiUrl, apiKey } = access;
      const rewards = await commands.fetch_rewards(apiUrl, apiKey);
      setState((s) => ({
        ...s,
        rewards: rewards.rewards ?? [],
        totalEarned: rewards.total_earned,
        multiplier: multiplierOf(rewards),
        pendingTotal: pendingOf(rewards),
      }));
      const points = await commands.fetch_points(apiUrl, apiKey);
      setState((s) => ({ ...s, balance: points?.balance ?? 0 }));
    } catch (e) {
      setState((s) => ({ ...s, error: friendly_error(e, "Failed to fetch rewards") }));
    } finally {
      setState((s) => ({ ...s, loading: false }));
    }
  }, REWARDS_PERIOD_MS);

  return state;
}
