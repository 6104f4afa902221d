import { useEffect, useRef, useState } from "react";
import { backendAccess, NO_API_KEY } from "../lib/backendAccess";
import { commands, rawReply } from "../lib/commands";
import { DAEMON_PORT, notAnsweringReason, notePortHolder, portHeldText, type NotAnswering } from "../lib/daemon";
import { outOfReachInReply, splitStatusFailure } from "../lib/daemonBind";
import { friendly_error } from "../lib/friendlyError";
import type { GpsStatusResponse, ListRewardsResponse, RewardInfo, StatusResponse } from "../lib/types";
import { figureOwner, knownFailure, knownFor, knownTotals, noteOutcome, noteTotals } from "./knownFigures";
import { useChainedPoll } from "./poll";

export const DAEMON_STATUS_PERIOD_MS = 3000;
export const GPS_STATUS_PERIOD_MS = 3000;
export const REWARDS_PERIOD_MS = 30_000;
/** How long after a rewards poll has answered a screen opened takes that answer instead of fetching the list. */
export const REWARDS_REUSE_MS = 5000;
/** Consecutive failed status calls after which the daemon counts as down. */
export const DOWN_AFTER_FAILURES = 3;

export type FailureMode = "config_error" | "auth_error" | "daemon_down" | "not_answering" | null;

export interface DaemonStatusPoll {
  status: StatusResponse | null;
  loading: boolean;
  connected: boolean;
  failureMode: FailureMode;
  /**
   * How many times a daemon has come up as this poll saw it: a reply while
   * none was held (the first one, or the first after the daemon counted as
   * down), a reply after this window started its side program, or a reply
   * from a daemon started since the last reply (restarted between two polls).
   */
  ups: number;
  /**
   * The shell's word that config.toml's bind is out of this window's
   * reach, from the last status call, answered or failed; null when it is
   * within reach.
   */
  outOfReach: string | null;
  /**
   * While `failureMode` is "not_answering": why the daemon that the shell
   * found running gave no status (null otherwise).
   */
  notAnswering: NotAnswering | null;
  /** When, on the page's monotonic clock, the reply held in `status` came; null while none is held. */
  answeredAt: number | null;
  /**
   * Status calls that have failed in a row since the last reply: above 0,
   * the figures in `status` are old news (the screens say how old), though
   * the daemon is said not to answer only at DOWN_AFTER_FAILURES.
   */
  missed: number;
}

/** A status reply with the times, on the page's monotonic clock, of its call and its answer. */
export interface TimedStatus {
  reply: StatusResponse;
  sentAt: number;
  receivedAt: number;
}

/**
 * Milliseconds by which two page clock readings may disagree with the
 * daemon's clock beyond what the call's own duration covers (the page's
 * clock is coarsened).
 */
const CLOCK_SLACK_MS = 250;

/**
 * The span of the page's clock within which the daemon that gave `seen`
 * started: it read its whole-second uptime at some moment between the
 * call's sending and its answer. None when the reply has no uptime.
 */
function startSpan(seen: TimedStatus): [number, number] | null {
  const uptime = seen.reply?.uptime_secs;
  if (typeof uptime !== "number") return null;
  return [seen.sentAt - (uptime + 1) * 1000 - CLOCK_SLACK_MS, seen.receivedAt - uptime * 1000 + CLOCK_SLACK_MS];
}

/**
 * Whether `seen` comes from a daemon that came up since `held`: the first
 * reply (none held), the first after this window started its side
 * program, or a daemon that cannot have started when the held one did.
 * Comparing start instants rather than uptimes also finds a daemon
 * restarted a few seconds after its own start, whose successor can be
 * older at the next poll than it was at the last.
 */
export function daemonCameUp(held: TimedStatus | null, seen: TimedStatus, startedHere: boolean): boolean {
  if (held === null || startedHere) return true;
  const before = startSpan(held);
  const now = startSpan(seen);
  return before !== null && now !== null && (now[0] > before[1] || now[1] < before[0]);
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
    outOfReach: null,
    notAnswering: null,
    answeredAt: null,
    missed: 0,
  });
  const failures = useRef(0);
  const held = useRef<TimedStatus | null>(null);
  const startedHere = useRef(false);
  const sideProgram = useRef(sideProgramRunning);

  useEffect(() => {
    sideProgram.current = sideProgramRunning;
    if (sideProgramRunning) startedHere.current = true;
  }, [sideProgramRunning]);

  useChainedPoll(async (alive, signal) => {
    try {
      const sentAt = performance.now();
      const reply = await commands.get_daemon_status(DAEMON_PORT, { signal });
      if (!alive()) return;
      const seen = { reply, sentAt, receivedAt: performance.now() };
      notePortHolder(null);
      failures.current = 0;
      const up = daemonCameUp(held.current, seen, startedHere.current);
      held.current = seen;
      startedHere.current = false;
      const failureMode: FailureMode =
        reply?.config_error != null ? "config_error" : reply?.auth_error != null ? "auth_error" : null;
      setState((s) => ({
        status: reply,
        loading: false,
        failureMode,
        ups: up ? s.ups + 1 : s.ups,
        outOfReach: outOfReachInReply(reply),
        notAnswering: null,
        answeredAt: seen.receivedAt,
        missed: 0,
      }));
    } catch (e) {
      if (!alive()) return;
      // Another user's program on the port is no daemon of the owner's:
      // the shell sent it nothing, and it is shown as what it is at once.
      const foreign = portHeldText(e);
      notePortHolder(foreign);
      failures.current = foreign ? DOWN_AFTER_FAILURES : failures.current + 1;
      const { outOfReach } = splitStatusFailure(e);
      // The shell found the owner's daemon running: it is not stopped, and
      // its last figures stay. It is said not to answer after the misses a
      // busy daemon may have, or at once when nothing else can be shown
      // (no reply held, and no side program of this window starting up).
      const reason = foreign ? null : notAnsweringReason(e);
      if (reason) {
        const say = failures.current >= DOWN_AFTER_FAILURES || (held.current === null && !sideProgram.current);
        setState((s) => ({
          ...s,
          loading: false,
          failureMode: say ? "not_answering" : null,
          outOfReach,
          notAnswering: say ? reason : null,
          missed: failures.current,
        }));
        return;
      }
      const down = failures.current >= DOWN_AFTER_FAILURES;
      if (down) held.current = null;
      // One or two misses keep the last reply: a daemon busy with a long
      // capture can miss a call without being gone.
      setState((s) => ({
        ...s,
        status: down ? null : s.status,
        loading: false,
        failureMode: down ? "daemon_down" : null,
        outOfReach,
        notAnswering: null,
        answeredAt: down ? null : s.answeredAt,
        missed: failures.current,
      }));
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
  useChainedPoll(async (alive, signal) => {
    try {
      const reply = await commands.get_gps_status({ signal });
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
  /** The figures came from the service, in this call or an earlier one of this sign-in; zeros otherwise. */
  known: boolean;
  /** `rewards` is a list the service sent (an empty one included), not a placeholder. */
  listed: boolean;
  loading: boolean;
  /** The last call's failure, kept until a call succeeds. */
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

const REWARD_FIELDS = ["id", "node_id", "epoch", "amount", "reason", "status", "tx_hash", "created_at"] as const;

/** The same rewards in the same order, member by member. */
export function sameRewards(a: readonly RewardInfo[], b: readonly RewardInfo[]): boolean {
  if (a === b) return true;
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    const x = a[i];
    const y = b[i];
    if (x === y) continue;
    if (!x || !y) return false;
    for (const f of REWARD_FIELDS) if (x[f] !== y[f]) return false;
  }
  return true;
}

/** `next`, or `state` itself when `next` holds the same values, so that nothing is drawn anew. */
function keep<T extends object>(state: T, next: T): T {
  for (const k of Object.keys(next) as (keyof T)[]) if (!Object.is(state[k], next[k])) return next;
  return state;
}

const EMPTY_REWARDS: RewardInfo[] = [];

type RewardFigures = Pick<RewardsPoll, "totalEarned" | "multiplier" | "pendingTotal">;

/**
 * The figures of the reply text last read, by any screen. A screen that
 * shows only figures (the dashboard, opened again) takes them from here
 * when the shell hands back the same text, rather than reading megabytes
 * of rewards again for three numbers.
 */
let lastFigures: { text: string; figures: RewardFigures } | null = null;

/** A rewards poll's answer, with the access it was fetched with and when it came (the page's clock). */
interface RewardsAnswer {
  apiUrl: string;
  apiKey: string;
  at: number;
  text: string;
  /** The points balance, once the same poll has it. */
  balance: number | null;
}

/**
 * The answer of the rewards poll that answered last, by any screen: a
 * screen opened right after it (the rewards screen, moments after the
 * dashboard polled) takes it rather than downloading the whole list again.
 * Its text is the one the bridge keeps anyway.
 */
let lastAnswer: RewardsAnswer | null = null;

/** The answer a screen opened now takes for `access`: one that came within REWARDS_REUSE_MS. */
function recentAnswer(access: { apiUrl: string; apiKey: string }): RewardsAnswer | null {
  const a = lastAnswer;
  if (!a || a.apiUrl !== access.apiUrl || a.apiKey !== access.apiKey) return null;
  return performance.now() - a.at <= REWARDS_REUSE_MS ? a : null;
}

/** The last answer read with `access`, however old. */
function earlierAnswer(access: { apiUrl: string; apiKey: string }): RewardsAnswer | null {
  const a = lastAnswer;
  return a && a.apiUrl === access.apiUrl && a.apiKey === access.apiKey ? a : null;
}

/** Forgets what the rewards polls have read, as a new page starts without it. */
export function forgetRewardAnswers(): void {
  lastAnswer = null;
  lastFigures = null;
}

function figuresOf(reply: ListRewardsResponse): RewardFigures {
  return { totalEarned: reply.total_earned, multiplier: multiplierOf(reply), pendingTotal: pendingOf(reply) };
}

export interface RewardsPollOptions {
  /**
   * Only the totals, for a screen that shows no list (the dashboard):
   * `rewards` stays empty, so the list is neither kept nor compared, and
   * the state changes only when a figure or the error does; `loading`
   * turns false after the first refresh and stays so.
   */
  totalsOnly?: boolean;
}

const NOTHING_KNOWN = { rewards: EMPTY_REWARDS, totalEarned: "0", multiplier: null, pendingTotal: 0, balance: 0 };

export function useRewardsPoller(options: RewardsPollOptions = {}): RewardsPoll {
  const totalsOnly = options.totalsOnly ?? false;
  // Opened while the service fails, the screen shows what this sign-in
  // last had from it, and the failure seen last; nothing known reads as
  // loading, not as zeros.
  const [state, setState] = useState<RewardsPoll>(() => {
    const totals = knownTotals();
    return {
      ...NOTHING_KNOWN,
      ...totals,
      known: totals !== null,
      listed: false,
      loading: true,
      error: knownFailure("rewards"),
    };
  });
  // The state as last set: a change that changes no value is not handed
  // to React at all, which would otherwise draw the screen once more to
  // find that out.
  const current = useRef(state);
  // The reply's text as last read: an equal one is not parsed again.
  const lastText = useRef<string | null>(null);
  // Whether the screen has been shown: only its first refresh may take a
  // recent answer of another poll.
  const opened = useRef(false);

  // An account of a few years has tens of thousands of rewards, fetched
  // whole every 30 s and mostly unchanged. A reply equal to the last one
  // changes no value, so the screen is not drawn anew; a changed one is
  // read once, its figures taken from it and its list kept as it came.
  useChainedPoll(async (alive, signal) => {
    const change = (update: (s: RewardsPoll) => Partial<RewardsPoll>) => {
      if (!alive()) return;
      const next = keep(current.current, { ...current.current, ...update(current.current) });
      if (next !== current.current) setState((current.current = next));
    };
    // A failure stays on screen while the call that may clear it runs.
    if (!totalsOnly) change(() => ({ loading: true }));
    let owner: ReturnType<typeof figureOwner> | null = null;
    let error: string | null = null;
    try {
      const access = await backendAccess();
      if (!access) {
        error = NO_API_KEY;
        return;
      }
      const { apiUrl, apiKey } = access;
      owner = figureOwner(access);
      // Figures known for another key are not this one's.
      if (!knownFor(owner) && current.current.known) change(() => ({ ...NOTHING_KNOWN, known: false, listed: false }));
      const recent = opened.current ? null : recentAnswer(access);
      // The list this sign-in last read, shown while the service is asked
      // again: its text is kept anyway.
      const earlier = !totalsOnly && !opened.current && !recent ? earlierAnswer(access) : null;
      opened.current = true;
      // The list shown from the text last read, kept for the service's
      // answer: the same text again is not parsed anew. Each parse of a long
      // history builds every reward again, tens of megabytes that the web
      // process keeps as its own once they are let go.
      let shown: { text: string; reply: ListRewardsResponse } | null = null;
      if (earlier && !current.current.listed) {
        const reply = rawReply<ListRewardsResponse>("fetch_rewards", earlier.text).value();
        shown = { text: earlier.text, reply };
        change(() => ({ rewards: reply.rewards ?? EMPTY_REWARDS, listed: true }));
      }
      const raw = recent
        ? rawReply<ListRewardsResponse>("fetch_rewards", recent.text)
        : await commands.fetch_rewards_raw(apiUrl, apiKey, { signal });
      if (!alive()) return;
      const answer: RewardsAnswer | null =
        recent ?? (raw.text === null ? null : { apiUrl, apiKey, at: performance.now(), text: raw.text, balance: null });
      if (raw.text === null || raw.text !== lastText.current || (!totalsOnly && !current.current.listed)) {
        const known = totalsOnly && raw.text !== null && lastFigures?.text === raw.text ? lastFigures.figures : null;
        if (known) {
          change(() => known);
        } else {
          const reply = shown !== null && raw.text === shown.text ? shown.reply : raw.value();
          const figures = figuresOf(reply);
          if (raw.text !== null) lastFigures = { text: raw.text, figures };
          const rewards = totalsOnly ? EMPTY_REWARDS : (reply.rewards ?? EMPTY_REWARDS);
          change((s) => ({ rewards: sameRewards(s.rewards, rewards) ? s.rewards : rewards, listed: !totalsOnly, ...figures }));
        }
        lastText.current = raw.text;
      }
      // Read whole: a screen opened now may take it.
      if (answer) lastAnswer = answer;
      let balance = answer?.balance ?? null;
      if (balance === null) {
        const points = await commands.fetch_points(apiUrl, apiKey, { signal });
        if (!alive()) return;
        balance = points?.balance ?? 0;
        if (answer) answer.balance = balance;
      }
      change(() => ({ balance, known: true }));
      const { totalEarned, multiplier, pendingTotal } = current.current;
      noteTotals(owner, { totalEarned, multiplier, pendingTotal, balance });
      noteOutcome(owner, "rewards", null);
    } catch (e) {
      error = friendly_error(e, "Failed to fetch rewards");
      if (owner && alive()) noteOutcome(owner, "rewards", error);
    } finally {
      change(() => ({ loading: false, error }));
    }
  }, REWARDS_PERIOD_MS);

  return state;
}
