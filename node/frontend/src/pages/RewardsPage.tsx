import { memo, useRef } from "react";
import { Trophy } from "lucide-react";
import { Card, CardLabel } from "../components/Card";
import { ErrorBox } from "../components/form";
import { formatDecimal, MISSING } from "../lib/format";
import { useRowWindow } from "../lib/rowWindow";
import type { RewardInfo } from "../lib/types";
import { useRewardsPoller } from "../state/pollers";

export const POINTS_UNIT = "ZVP";

// Reason badges: the reason's own colour for its text and, faintly, its ground.
const CYAN = "text-cyan bg-cyan/10";
const SUCCESS = "text-success bg-success/10";
const AMBER = "text-amber bg-amber/10";
const TEAL = "text-teal bg-teal/10";
const MUTED = "text-text-muted bg-text-muted/10";
const REASONS: Readonly<Record<string, string>> = {
  observation: CYAN,
  uptime: SUCCESS,
  accuracy_bonus: AMBER,
  early_adopter: TEAL,
  referral: MUTED,
  observation_upload: CYAN,
  observation_rtk: TEAL,
  referral_bonus: MUTED,
  referee_welcome: SUCCESS,
  streak_bonus: AMBER,
  manual_adjustment: MUTED,
  referral_earnings: MUTED,
};

export function reasonClass(reason: string): string {
  return Object.hasOwn(REASONS, reason) ? REASONS[reason] : "text-text-muted bg-surface";
}

/** "×1.3" for 1.25; a service that has applied none yet reads ×1.0. */
export function multiplierText(multiplier: number | null): string {
  return `×${(multiplier != null && Number.isFinite(multiplier) ? multiplier : 1).toFixed(1)}`;
}

/** Every row is this tall, its faint line under it included. */
export const REWARD_ROW_HEIGHT = 54;
/** Rows drawn beyond each edge of the view. */
const OVERSCAN = 8;

function RewardRow({ reward, index, count }: { reward: RewardInfo; index: number; count: number }) {
  return (
    <li
      aria-setsize={count}
      aria-posinset={index + 1}
      className={`flex h-[54px] items-center gap-3 overflow-hidden px-3 ${index < count - 1 ? "border-b border-border/60" : ""}`}
    >
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-2">
          <span className="font-mono text-[11px] text-text-muted">EP{reward.epoch}</span>
          <span
            className={`truncate rounded-xs px-1.5 py-px font-mono text-[9px] tracking-[0.1em] uppercase ${reasonClass(reward.reason)}`}
          >
            {reward.reason}
          </span>
        </div>
        <p className="mt-0.5 truncate text-[10px] text-text-dim">{reward.status}</p>
      </div>
      <span className="shrink-0 text-right font-mono text-[13px] font-bold text-amber">
        {formatDecimal(reward.amount, 2, 8)} {POINTS_UNIT}
      </span>
    </li>
  );
}

/**
 * Every reward in the order received, of which only the rows in view (and a
 * few around them) are built: an account of a few years has tens of
 * thousands. The list is as tall as all its rows, so it scrolls as a whole.
 * Drawn anew only when the list itself or the rows in view change.
 */
const RewardList = memo(function RewardList({ rewards }: { rewards: RewardInfo[] }) {
  const list = useRef<HTMLUListElement>(null);
  const { first, end } = useRowWindow(list, rewards.length, REWARD_ROW_HEIGHT, OVERSCAN);
  const rows = [];
  for (let i = first; i < end; i++) {
    rows.push(<RewardRow key={rewards[i].id} reward={rewards[i]} index={i} count={rewards.length} />);
  }
  return (
    <ul ref={list} style={{ height: rewards.length * REWARD_ROW_HEIGHT, paddingTop: first * REWARD_ROW_HEIGHT }}>
      {rows}
    </ul>
  );
});

export function RewardsPage() {
  const { rewards, balance, multiplier, known, listed, loading, error } = useRewardsPoller();
  return (
    <div className="flex flex-col gap-3">
      <div className="flex gap-3">
        <Card className="flex-1 px-4 py-3">
          <CardLabel>POINTS BALANCE</CardLabel>
          <p className="mt-1.5 font-mono text-3xl leading-tight font-bold text-amber" data-testid="points-balance">
            {known ? formatDecimal(balance, 2) : MISSING}
          </p>
          <p className="mt-0.5 text-[10px] text-text-dim">{POINTS_UNIT}</p>
        </Card>
        <Card className="w-[252px] shrink-0 px-4 py-3">
          <CardLabel>SDR MULTIPLIER</CardLabel>
          <p className="mt-1.5 font-mono text-3xl leading-tight font-bold text-success" data-testid="sdr-multiplier">
            {known ? multiplierText(multiplier) : MISSING}
          </p>
          <p className="mt-0.5 text-[10px] text-text-dim">active</p>
        </Card>
      </div>

      {/* Beside the figures last known, which it may have left stale. */}
      {error && <ErrorBox>{error}</ErrorBox>}

      {!listed && loading && (
        <Card className="px-4 py-6 text-center">
          <p className="text-[12px] text-text-muted">Loading rewards...</p>
        </Card>
      )}

      {listed && rewards.length === 0 && (
        <Card className="flex flex-col items-center gap-2 px-4 py-10 text-center">
          <Trophy size={32} className="text-text-dim" aria-hidden="true" />
          <p className="text-[13px] font-semibold text-text">No rewards yet</p>
          <p className="max-w-md text-[11px] text-text-muted">
            Keep your node online and submitting observations to earn rewards
          </p>
        </Card>
      )}

      {rewards.length > 0 && (
        <Card label="RECENT REWARDS">
          <RewardList rewards={rewards} />
        </Card>
      )}
    </div>
  );
}
