import { Radio } from "lucide-react";
import { Card, CardLabel } from "../components/Card";
import { ErrorBox } from "../components/form";
import { formatTimeOfDay, formatWhole, MISSING } from "../lib/format";
import type { ObservationInfo } from "../lib/types";
import { useObservationPager } from "../state/observationPager";
import { bandCoverage, frequencyText, signalKind, snrLook } from "./signals/model";

function BandCoverage({ observations, total, known }: { observations: ObservationInfo[]; total: number; known: boolean }) {
  return (
    <Card label="BAND COVERAGE">
      <div className="flex flex-col gap-2.5 px-3 py-3">
        {bandCoverage(observations).map((band) => (
          <div key={band.label} className="flex items-center gap-3" data-testid={`band-${band.kind}`}>
            <CardLabel className="w-12 shrink-0">{band.label}</CardLabel>
            <div className="h-1 min-w-0 flex-1 overflow-hidden rounded-full bg-border">
              <div
                role="meter"
                aria-label={`${band.label} share`}
                aria-valuemin={0}
                aria-valuemax={1}
                aria-valuenow={band.fill}
                className={`h-full rounded-full ${band.barClass}`}
                style={{ width: `${band.fill * 100}%` }}
              />
            </div>
            <span className="w-16 shrink-0 text-right text-[9px] whitespace-nowrap text-text-dim">{band.range}</span>
            <span className="w-8 shrink-0 text-right font-mono text-[11px] text-text-muted">
              {known ? formatWhole(band.count) : MISSING}
            </span>
          </div>
        ))}
      </div>
      <div className="flex items-center justify-between border-t border-border px-3 py-2 text-[10px]">
        <span className="font-mono tracking-[0.12em] text-text-dim">SCAN: BOTH</span>
        <span className="text-text-muted">{known ? `${formatWhole(total)} observations` : "Loading observations..."}</span>
      </div>
    </Card>
  );
}

function SnrCell({ snr }: { snr: number | null }) {
  const look = snrLook(snr);
  return (
    <span className="flex items-center gap-2">
      <span className="h-1 w-[52px] shrink-0 overflow-hidden rounded-full bg-border">
        <span className={`block h-full rounded-full ${look.barClass}`} style={{ width: `${look.fill * 100}%` }} />
      </span>
      <span className="font-mono">{look.text}</span>
    </span>
  );
}

const HEAD = "px-3 py-1.5 text-[9px] font-semibold tracking-[0.12em] text-text-dim uppercase";

function ObservationTable({ observations }: { observations: ObservationInfo[] }) {
  return (
    <table className="w-full text-left text-[11px]">
      <thead>
        <tr className="border-b border-border">
          <th scope="col" className={HEAD}>Type</th>
          <th scope="col" className={HEAD}>Frequency</th>
          <th scope="col" className={HEAD}>Identifier</th>
          <th scope="col" className={HEAD}>SNR</th>
          <th scope="col" className={`${HEAD} text-right`}>Last seen</th>
        </tr>
      </thead>
      <tbody className="divide-y divide-border/60">
        {observations.map((o) => {
          const kind = signalKind(o.signal_type);
          return (
            <tr key={o.id} className="text-text-muted transition-colors hover:bg-surface">
              <td className="px-3 py-1.5">
                <span
                  className={`inline-block rounded-xs border px-1.5 py-px text-[9px] font-semibold tracking-[0.1em] uppercase ${kind.className}`}
                >
                  {kind.badge}
                </span>
              </td>
              <td className="px-3 py-1.5 font-mono text-text">{frequencyText(o.frequency_hz)}</td>
              <td className="max-w-[160px] truncate px-3 py-1.5 font-mono">{o.source_id || MISSING}</td>
              <td className="px-3 py-1.5">
                <SnrCell snr={o.snr_db} />
              </td>
              <td className="px-3 py-1.5 text-right font-mono">{formatTimeOfDay(o.observed_at)}</td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}

const PAGE_BUTTON =
  "h-6 rounded-sm border border-border px-2.5 text-[10px] font-semibold text-text-muted transition-colors enabled:hover:border-text-dim enabled:hover:text-text disabled:opacity-30";

export function SignalsPage() {
  const pager = useObservationPager();
  const { observations, total, known, loading, error } = pager;
  return (
    <div className="flex flex-col gap-3">
      <BandCoverage observations={observations} total={total} known={known} />
      <Card
        label="ALL SIGNALS"
        aside={<span className="font-mono text-[10px] text-cyan">{known ? formatWhole(total) : MISSING} TOTAL</span>}
      >
        {!known && loading && (
          <p className="px-3 py-10 text-center text-[12px] text-text-muted">Loading signals...</p>
        )}
        {known && observations.length === 0 && (
          <div className="flex flex-col items-center gap-2 px-3 py-10">
            <Radio size={32} className="text-text-dim" aria-hidden="true" />
            <p className="text-[12px] text-text-muted">No signals detected yet</p>
          </div>
        )}
        {error && (
          <div className="p-3">
            <ErrorBox>{error}</ErrorBox>
          </div>
        )}
        {observations.length > 0 && (
          <>
            <ObservationTable observations={observations} />
            <div className="flex items-center justify-between border-t border-border px-3 py-2">
              <span className="text-[10px] text-text-muted">
                Page {formatWhole(pager.page)} / {formatWhole(pager.totalPages)}
              </span>
              <div className="flex gap-1.5">
                <button type="button" className={PAGE_BUTTON} disabled={!pager.hasPrev} onClick={pager.prev}>
                  Prev
                </button>
                <button type="button" className={PAGE_BUTTON} disabled={!pager.hasNext} onClick={pager.next}>
                  Next
                </button>
              </div>
            </div>
          </>
        )}
      </Card>
    </div>
  );
}
