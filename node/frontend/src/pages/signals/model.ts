// How the signals screen reads an observation: its kind, its frequency, its
// SNR bar, and how the page on display covers the bands.
import { MISSING } from "../../lib/format";
import { snrText } from "../../lib/snr";
import type { ObservationInfo } from "../../lib/types";

export interface KindLook {
  /** "lte", "fm", "dtv", "5g_nr", "unknown", or the type text itself. */
  kind: string;
  badge: string;
  /** Background, border and text, as class names. */
  className: string;
}

const NEUTRAL = "bg-surface text-text-muted border-transparent";

export function signalKind(signalType: string | null | undefined): KindLook {
  const t = signalType ?? "";
  if (t.startsWith("lte") || t.startsWith("cell_lte")) {
    return { kind: "lte", badge: "LTE", className: "bg-amber/10 border-amber/20 text-[#FCD34D]" };
  }
  if (t.startsWith("fm")) return { kind: "fm", badge: "FM", className: "bg-cyan/10 border-cyan/20 text-cyan" };
  if (t.startsWith("dtv")) {
    return { kind: "dtv", badge: "DTV", className: "bg-[#7C3AED]/10 border-[#7C3AED]/20 text-[#A78BFA]" };
  }
  if (t.startsWith("5g") || t.startsWith("cell_nr")) {
    return { kind: "5g_nr", badge: "5G NR", className: "bg-teal/10 border-teal/20 text-teal" };
  }
  if (t) return { kind: t, badge: t, className: NEUTRAL };
  return { kind: "unknown", badge: "unknown", className: NEUTRAL };
}

export interface BandRow {
  label: "FM" | "LTE" | "DTV";
  kind: "fm" | "lte" | "dtv";
  range: string;
  barClass: string;
  count: number;
  /** Share of the bar filled, 0 to 1: the largest count fills it. */
  fill: number;
}

const BANDS: ReadonlyArray<Omit<BandRow, "count" | "fill">> = [
  { label: "FM", kind: "fm", range: "87.5–108 MHz", barClass: "bg-cyan" },
  { label: "LTE", kind: "lte", range: "600–960 MHz", barClass: "bg-amber" },
  { label: "DTV", kind: "dtv", range: "470–608 MHz", barClass: "bg-[#7C3AED]" },
];

/** FM, LTE and DTV counts over the observations given (the page on display); other kinds take no row. */
export function bandCoverage(observations: readonly ObservationInfo[]): BandRow[] {
  const counts = { fm: 0, lte: 0, dtv: 0 } as Record<string, number>;
  for (const o of observations) {
    const { kind } = signalKind(o.signal_type);
    if (kind in counts) counts[kind] += 1;
  }
  const scale = Math.max(counts.fm, counts.lte, counts.dtv) || 1;
  return BANDS.map((b) => ({ ...b, count: counts[b.kind], fill: counts[b.kind] / scale }));
}

/** 98.1 MHz → "98.10 MHz", 1575.42 MHz → "1.58 GHz", 999 Hz → "999 Hz". */
export function frequencyText(hz: number | null | undefined): string {
  if (typeof hz !== "number" || !Number.isFinite(hz)) return MISSING;
  if (hz >= 1e9) return `${(hz / 1e9).toFixed(2)} GHz`;
  if (hz >= 1e6) return `${(hz / 1e6).toFixed(2)} MHz`;
  if (hz >= 1e3) return `${(hz / 1e3).toFixed(1)} kHz`;
  return `${hz} Hz`;
}

export interface SnrLook {
  /** Share of the 52-pixel bar filled, 0 to 1. */
  fill: number;
  barClass: "bg-success" | "bg-amber" | "bg-error";
  text: string;
}

/** The bar reads 40 dB as full; green above 20 dB, amber above 10 dB, red below. */
export function snrLook(snr: number | null | undefined): SnrLook {
  if (typeof snr !== "number" || !Number.isFinite(snr)) return { fill: 0, barClass: "bg-error", text: MISSING };
  return {
    fill: Math.min(1, Math.max(0, snr / 40)),
    barClass: snr > 20 ? "bg-success" : snr > 10 ? "bg-amber" : "bg-error",
    text: snrText(snr),
  };
}
