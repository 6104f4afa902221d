import { MISSING } from "./format";

/**
 * An SNR as the screens show it: a whole number as it is ("25 dB"), any
 * other value with one decimal ("15.3 dB"); "--" for a value that is not a
 * number. A value that rounds to zero from below reads "0.0 dB", not "-0.0 dB".
 */
export function snrText(snr: number | null | undefined): string {
  if (typeof snr !== "number" || !Number.isFinite(snr)) return MISSING;
  if (Number.isInteger(snr)) return `${snr + 0} dB`;
  const tenths = Math.round(snr * 10);
  return `${(tenths === 0 ? 0 : tenths / 10).toFixed(1)} dB`;
}
