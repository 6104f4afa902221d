import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { fixed, formatDecimal, formatHourMinute, formatTimeOfDay, formatWhole, userLocale } from "../src/lib/format";

// A zone half an hour off any whole-hour zone shows that times are turned
// into local time rather than printed as they came.
const savedTz = process.env.TZ;
beforeAll(() => {
  process.env.TZ = "Asia/Kolkata";
});
afterAll(() => {
  if (savedTz === undefined) delete process.env.TZ;
  else process.env.TZ = savedTz;
});

const NOON_UTC = "2025-03-14T12:00:05Z";
const NOON_UTC_SECS = Date.parse(NOON_UTC) / 1000;

describe("formatters", () => {
  it.each([
    // counts: rounded, grouped by the locale
    ["whole", () => formatWhole(1234.6, "en-US"), "1,235"],
    ["whole, German grouping", () => formatWhole(1234567, "de-DE"), "1.234.567"],
    ["whole, French grouping", () => formatWhole(1234567, "fr-FR"), "1 234 567"],
    ["whole from text", () => formatWhole("1234.5", "en-US"), "1,235"],
    ["whole of zero", () => formatWhole(0, "en-US"), "0"],
    ["whole of nothing", () => formatWhole(null, "en-US"), "--"],
    ["whole of empty text", () => formatWhole("", "en-US"), "--"],
    ["whole of NaN", () => formatWhole(Number.NaN, "en-US"), "--"],
    ["whole of unreadable text", () => formatWhole("12 points", "en-US"), "--"],
    // amounts: grouped, with a range of decimals
    ["two decimals", () => formatDecimal(1234.5, 2, 2, "en-US"), "1,234.50"],
    ["two decimals of zero", () => formatDecimal(0, 2, 2, "en-US"), "0.00"],
    ["two decimals, German", () => formatDecimal(1234.5, 2, 2, "de-DE"), "1.234,50"],
    ["up to eight decimals", () => formatDecimal("0.123456789", 2, 8, "en-US"), "0.12345679"],
    ["at least two decimals", () => formatDecimal("12.5", 2, 8, "en-US"), "12.50"],
    ["decimals of nothing", () => formatDecimal(undefined, 2, 2, "en-US"), "--"],
    // fixed decimals with a plain point
    ["fixed", () => fixed(0, 1), "0.0"],
    ["fixed of null", () => fixed(null, 1), "--"],
    ["fixed of infinity", () => fixed(Number.POSITIVE_INFINITY, 1), "--"],
    // times of day, local
    ["time of day", () => formatTimeOfDay(NOON_UTC, "en-US"), "5:30:05 PM"],
    ["time of day, German", () => formatTimeOfDay(NOON_UTC, "de-DE"), "17:30:05"],
    ["time of day of nothing", () => formatTimeOfDay(null, "en-US"), "--"],
    ["time of day of unreadable text", () => formatTimeOfDay("yesterday", "en-US"), "--"],
    ["hour and minute", () => formatHourMinute(NOON_UTC_SECS, "en-US"), "05:30 PM"],
    ["hour and minute, German", () => formatHourMinute(NOON_UTC_SECS, "de-DE"), "17:30"],
  ])("%s", (_, run, expected) => {
    // Intl may put a narrow no-break space before AM/PM.
    expect(run().replace(/[\u202f\u00a0]/g, " ")).toBe(expected);
  });

  it("takes the user's locale from the web view, and Intl's own default for a tag it cannot read", () => {
    expect(userLocale()).toBe(navigator.language);
    const original = Object.getOwnPropertyDescriptor(Navigator.prototype, "language")!;
    try {
      Object.defineProperty(navigator, "language", { value: "C", configurable: true });
      expect(userLocale()).toBeUndefined();
      expect(formatWhole(1000)).toMatch(/^1.?000$/);
    } finally {
      delete (navigator as unknown as Record<string, unknown>).language;
      Object.defineProperty(Navigator.prototype, "language", original);
    }
  });
});

describe("formatters on a screen that redraws", () => {
  const originals = { NumberFormat: Intl.NumberFormat, DateTimeFormat: Intl.DateTimeFormat };
  afterEach(() => Object.assign(Intl, originals));

  // Each formatter holds native locale data the collector cannot weigh, so a
  // redraw every few seconds must not make new ones.
  function counting(name: "NumberFormat" | "DateTimeFormat"): { made: number } {
    const count = { made: 0 };
    (Intl as Record<string, unknown>)[name] = new Proxy(originals[name], {
      construct(target, args) {
        count.made += 1;
        return Reflect.construct(target, args);
      },
    });
    return count;
  }

  it.each([
    ["NumberFormat", () => formatWhole(1234.5, "nl-NL"), "1.235"],
    ["NumberFormat", () => formatDecimal(0.5, 2, 4, "nl-NL"), "0,50"],
    ["DateTimeFormat", () => formatTimeOfDay(NOON_UTC, "nl-NL"), "17:30:05"],
    ["DateTimeFormat", () => formatHourMinute(NOON_UTC_SECS, "nl-NL"), "17:30"],
  ] as const)("%s is made once for a locale and style however often it is used", (name, run, expected) => {
    const count = counting(name);
    for (let i = 0; i < 100; i++) expect(run()).toBe(expected);
    expect(count.made).toBe(1);
  });

  it("keeps each locale's own formatter", () => {
    const count = counting("NumberFormat");
    const both = () => [formatWhole(1234567, "sv-SE"), formatWhole(1234567, "en-GB")];
    for (let i = 0; i < 10; i++) expect(both().map((t) => t.replace(/\u00a0/g, " "))).toEqual(["1 234 567", "1,234,567"]);
    expect(count.made).toBe(2);
  });
});
