import type { NodeInfo } from "../lib/settingsCommands";
import type { ObservationInfo } from "../lib/types";

/** The rewards figures a screen shows. */
export interface RewardTotals {
  totalEarned: string;
  multiplier: number | null;
  pendingTotal: number;
  balance: number;
}

/** The first page of observations and the count the service gave with it. */
export interface KnownObservations {
  observations: ObservationInfo[];
  total: number;
}

/** What the figures are read from: rewards (with points) or observations. */
export type FigureSource = "rewards" | "observations";

/**
 * Whose figures a call fetches, taken before it goes out: the service and
 * key it is made with, and the sign-in it was made in. A call that ends
 * after a sign-out (or with another account's key) records nothing.
 */
export interface FigureOwner {
  account: string;
  era: number;
}

interface Known {
  account: string;
  totals: RewardTotals | null;
  observations: KnownObservations | null;
  /** The account's node list as the service last sent it. */
  nodes: NodeInfo[] | null;
  /** The failure of each source's last call, until one of its calls succeeds. */
  failures: Partial<Record<FigureSource, string>>;
}

/**
 * What the service last told this sign-in, across screen changes: a screen
 * opened while the service fails shows these, beside the failure, rather
 * than zeros that read as facts; and a failure stays shown until a call
 * succeeds. One account's at a time, gone at sign-out. Small: figures, the
 * first page of observations and the account's node list, never the list
 * of rewards.
 */
let known: Known | null = null;
// Counts sign-outs: a call made before the last one records nothing.
let era = 0;

/** The owner of the figures a call made now with `access` fetches. */
export function figureOwner(access: { apiUrl: string; apiKey: string }): FigureOwner {
  return { account: `${access.apiUrl}\n${access.apiKey}`, era };
}

/** The record `owner`'s figures go to, or null when the sign-in that made the call has ended. */
function recordFor(owner: FigureOwner): Known | null {
  if (owner.era !== era) return null;
  if (known?.account !== owner.account) known = { account: owner.account, totals: null, observations: null, nodes: null, failures: {} };
  return known;
}

/** Whether what is known belongs to `owner`'s account (or nothing is known). */
export function knownFor(owner: FigureOwner): boolean {
  return known === null || known.account === owner.account;
}

export function knownTotals(): RewardTotals | null {
  return known?.totals ?? null;
}

export function noteTotals(owner: FigureOwner, next: RewardTotals): void {
  const k = recordFor(owner);
  if (k) k.totals = next;
}

export function knownObservations(): KnownObservations | null {
  return known?.observations ?? null;
}

export function noteObservations(owner: FigureOwner, next: KnownObservations): void {
  const k = recordFor(owner);
  if (k) k.observations = next;
}

/** The failure of `source`'s last call while none has succeeded since, or null. */
export function knownFailure(source: FigureSource): string | null {
  return known?.failures[source] ?? null;
}

/** Notes how `source`'s call ended: its failure's text, or null for success. */
export function noteOutcome(owner: FigureOwner, source: FigureSource, failure: string | null): void {
  const k = recordFor(owner);
  if (!k) return;
  if (failure === null) delete k.failures[source];
  else k.failures[source] = failure;
}

/** The node list `owner`'s account last had from the service; never another account's. */
export function knownNodes(owner: FigureOwner): NodeInfo[] | null {
  return owner.era === era && known?.account === owner.account ? known.nodes : null;
}

export function noteNodes(owner: FigureOwner, next: NodeInfo[]): void {
  const k = recordFor(owner);
  if (k) k.nodes = next;
}

/** Forgets everything known, as at sign-out or in a new page; calls made before record nothing. */
export function forgetKnownFigures(): void {
  known = null;
  era += 1;
}
