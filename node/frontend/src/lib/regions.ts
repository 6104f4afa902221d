// The daemon's region database, taken from its own file when the front end
// is built, so the list shown here can never drift from what the daemon
// plans its sweeps with.
import database from "../../../../daemon/data/regions.json";

export interface RegionEntry {
  name: string;
  lte_bands: number[];
  fm_low_mhz: number;
  fm_high_mhz: number;
  dtv_standard: string;
}

interface RegionDatabase {
  bands: { lte: Record<string, { dl_low: number }> };
  regions: Record<string, RegionEntry>;
}

const db = database as unknown as RegionDatabase;

/** The drop-down's value for "no region": the daemon's worldwide fallback. */
export const AUTO_REGION = "AUTO";
export const FALLBACK_REGION = "_DEFAULT";
/** The tuner ceiling of the common R820T dongles, used when the file names none. */
export const DEFAULT_TUNER_MHZ = 1766;

export interface RegionOption {
  code: string;
  label: string;
}

/** Every country of the database, sorted by name in the user's language. */
export function regionOptions(): RegionOption[] {
  const collator = new Intl.Collator();
  return Object.entries(db.regions)
    .filter(([code]) => code !== FALLBACK_REGION)
    .sort(([, a], [, b]) => collator.compare(a.name, b.name))
    .map(([code, entry]) => ({ code, label: `${entry.name} (${code})` }));
}

/** The entry the daemon uses for `code`: unknown codes and "AUTO" fall back. */
export function regionEntry(code: string): RegionEntry {
  return (code !== AUTO_REGION && Object.hasOwn(db.regions, code) ? db.regions[code] : db.regions[FALLBACK_REGION])!;
}

export function tunerCeiling(maxTunerMhz: unknown): number {
  return typeof maxTunerMhz === "number" && Number.isFinite(maxTunerMhz) && maxTunerMhz > 0
    ? maxTunerMhz
    : DEFAULT_TUNER_MHZ;
}

/**
 * The entry's LTE bands split by whether the tuner reaches their lowest
 * downlink frequency; the daemon skips the others. A band the database does
 * not describe is never swept.
 */
export function splitBands(entry: RegionEntry, ceilingMhz: number): { tunable: number[]; skipped: number[] } {
  const tunable: number[] = [];
  const skipped: number[] = [];
  for (const band of entry.lte_bands) {
    const info = Object.hasOwn(db.bands.lte, String(band)) ? db.bands.lte[String(band)] : undefined;
    (info && info.dl_low <= ceilingMhz ? tunable : skipped).push(band);
  }
  return { tunable, skipped };
}
