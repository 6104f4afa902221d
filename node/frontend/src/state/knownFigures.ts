import type { NodeInfo } from "../lib/settingsCommands";

/** The rewards figures a screen shows. */
export interface RewardTotals {
  totalEarned: string;
  multiplier: number | null;
  pendingTotal: number;
  balance: number;
}

/**
 * What the service last told this sign-in, across screen changes: a screen
 * opened while the service fails shows these, beside the failure, rather
 * than zeros that read as facts. Gone at sign-out. Small: figures and the
 * account's node list, never the list of rewards.
 */
let totals: RewardTotals | null = null;
let nodes: NodeInfo[] | null = null;

export function knownTotals(): RewardTotals | null {
  return totals;
}

export function noteTotals(next: RewardTotals): void {
  totals = next;
}

export function knownNodes(): NodeInfo[] | null {
  return nodes;
}

export function noteNodes(next: NodeInfo[]): void {
  nodes = next;
}

/** Forgets everything known, as at sign-out or in a new page. */
export function forgetKnownFigures(): void {
  totals = null;
  nodes = null;
}
