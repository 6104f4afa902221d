// How the screens write numbers and times: counts grouped the way the user's
// locale groups digits, times of day in local time, and "--" for anything
// missing or unreadable, so a gap never reads as a zero.

export const MISSING = "--";

/**
 * The user's locale as the web view reports it. Taken from the navigator
 * rather than left to Intl's default, so the page and its tests agree on
 * one source; a tag Intl cannot read falls back to Intl's own default.
 */
export function userLocale(): string | undefined {
  const lang = typeof navigator === "undefined" ? undefined : navigator.language;
  if (!lang) return undefined;
  try {
    return Intl.getCanonicalLocales(lang)[0];
  } catch {
    return undefined;
  }
}

// A new Intl formatter loads its locale's data (some 30 KB) into a native
// object whose size the JavaScript collector does not see. Made afresh for
// each number of a screen that redraws every few seconds, they piled up
// until the collector's next full cycle. One formatter per locale and style
// is kept instead: the screens use a handful.
const KEPT_FORMATTERS = 32;
const numberFormats = new Map<string, Intl.NumberFormat>();
const dateFormats = new Map<string, Intl.DateTimeFormat>();

function kept<F>(cache: Map<string, F>, locale: string | undefined, options: object, make: () => F): F {
  const key = `${locale ?? ""}|${JSON.stringify(options)}`;
  let formatter = cache.get(key);
  if (formatter === undefined) {
    formatter = make();
    if (cache.size >= KEPT_FORMATTERS) cache.clear();
    cache.set(key, formatter);
  }
  return formatter;
}

function numberFormat(locale: string | undefined, options: Intl.NumberFormatOptions): Intl.NumberFormat {
  return kept(numberFormats, locale, options, () => new Intl.NumberFormat(locale, options));
}

function dateFormat(locale: string | undefined, options: Intl.DateTimeFormatOptions): Intl.DateTimeFormat {
  return kept(dateFormats, locale, options, () => new Intl.DateTimeFormat(locale, options));
}

/** A number, or null for a missing, empty or unreadable value (numbers may come as text). */
export function toNumber(value: number | string | null | undefined): number | null {
  if (value == null) return null;
  if (typeof value === "string" && value.trim() === "") return null;
  const n = typeof value === "number" ? value : Number(value);
  return Number.isFinite(n) ? n : null;
}

/** Rounded to a whole number with the locale's digit grouping (1234.6 → "1,235" in English). */
export function formatWhole(value: number | string | null | undefined, locale = userLocale()): string {
  const n = toNumber(value);
  if (n === null) return MISSING;
  return numberFormat(locale, { maximumFractionDigits: 0 }).format(Math.round(n));
}

/** With the locale's grouping and between `minDigits` and `maxDigits` decimals. */
export function formatDecimal(
  value: number | string | null | undefined,
  minDigits: number,
  maxDigits = minDigits,
  locale = userLocale(),
): string {
  const n = toNumber(value);
  if (n === null) return MISSING;
  return numberFormat(locale, { minimumFractionDigits: minDigits, maximumFractionDigits: maxDigits }).format(n);
}

/** A fixed number of decimals with a plain decimal point, or "--" for a value that is not a number. */
export function fixed(value: number | null | undefined, decimals: number): string {
  return typeof value === "number" && Number.isFinite(value) ? value.toFixed(decimals) : MISSING;
}

/** A moment as RFC 3339 text, or as a Date; null when missing or unreadable. */
function toDate(value: string | Date | null | undefined): Date | null {
  if (value == null || value === "") return null;
  const d = value instanceof Date ? value : new Date(value);
  return Number.isNaN(d.getTime()) ? null : d;
}

/** Local time of day with hours, minutes and seconds. */
export function formatTimeOfDay(value: string | Date | null | undefined, locale = userLocale()): string {
  const d = toDate(value);
  if (!d) return MISSING;
  return dateFormat(locale, { hour: "numeric", minute: "2-digit", second: "2-digit" }).format(d);
}

/** Local time of day as two-digit hour and minute, from Unix seconds. */
export function formatHourMinute(unixSeconds: number | null | undefined, locale = userLocale()): string {
  if (typeof unixSeconds !== "number" || !Number.isFinite(unixSeconds)) return MISSING;
  return dateFormat(locale, { hour: "2-digit", minute: "2-digit" }).format(new Date(unixSeconds * 1000));
}
