import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { useState } from "react";
import { regionEntry, regionOptions, splitBands, tunerCeiling } from "../src/lib/regions";
import type { Config, ConfigChanges } from "../src/lib/types";
import { RegionSection, SAVED_NOTE_MS } from "../src/pages/settings/RegionSection";
import { withChanges } from "./configFile";
import { shell } from "./fakeShell";

describe("region database", () => {
  it.each([
    // code, ceiling, FM band, DTV, tunable, skipped
    ["AUTO", 1766, [87.5, 108], "DVB-T2", [5, 8, 20, 28], [1, 3, 7, 38, 40, 41]],
    ["US", 1766, [87.5, 108], "ATSC", [5, 12, 13, 14, 17, 26, 29, 71], [2, 4, 25, 41, 66]],
    ["JP", 1766, [76, 95], "ISDB-T", [8, 11, 18, 19, 21, 26, 28], [1, 3, 41]],
    // A tuner that reaches 2.2 GHz takes the 2100 MHz bands too.
    ["AUTO", 2200, [87.5, 108], "DVB-T2", [1, 3, 5, 8, 20, 28], [7, 38, 40, 41]],
    // A code the database lacks shows the fallback, as the daemon uses it.
    ["XX", 1766, [87.5, 108], "DVB-T2", [5, 8, 20, 28], [1, 3, 7, 38, 40, 41]],
  ])("%s under a %d MHz tuner", (code, ceiling, fm, dtv, tunable, skipped) => {
    const entry = regionEntry(code);
    expect([entry.fm_low_mhz, entry.fm_high_mhz]).toEqual(fm);
    expect(entry.dtv_standard).toBe(dtv);
    expect(splitBands(entry, ceiling)).toEqual({ tunable, skipped });
  });

  it("counts a band the database does not describe as out of reach", () => {
    expect(splitBands({ ...regionEntry("US"), lte_bands: [5, 99] }, 1766)).toEqual({ tunable: [5], skipped: [99] });
  });

  it.each([
    [undefined, 1766],
    [0, 1766],
    [null, 1766],
    [1700, 1700],
  ])("takes the tuner ceiling %s as %d", (value, expected) => {
    expect(tunerCeiling(value)).toBe(expected);
  });

  it("lists every country but the fallback, by name rather than code", () => {
    const options = regionOptions();
    expect(options).toHaveLength(35);
    expect(options.some((o) => o.code === "_DEFAULT")).toBe(false);
    const at = (code: string) => options.findIndex((o) => o.code === code);
    expect(at("DE")).toBeGreaterThan(at("FR"));
    expect(at("GB")).toBeGreaterThan(at("AE"));
    expect(options[at("GB")].label).toBe("United Kingdom (GB)");
  });
});

function config(over: Partial<Config> = {}): Config {
  return {
    api: { url: "https://service.test", key: "k" },
    node: { id: "n1", hardware_type: "tier1_rtlsdr", label: "L", location: { latitude: 0, longitude: 0, altitude_m: 0 } },
    daemon: {},
    sdr: { device_index: 0, sample_rate: 2048000, max_tuner_mhz: 1766, dbm_offset: -2 },
    ntrip: { caster_url: "kept" },
    ...over,
  };
}

// config.toml as it is on disk, which update_config changes and answers with.
let file: Config;

function Host({ initial }: { initial: Config }) {
  const [c, setC] = useState(initial);
  return <RegionSection config={c} configPath="/cfg/config.toml" setConfig={setC} />;
}

const select = () => screen.getByLabelText("Region") as HTMLSelectElement;
const GENERAL_NOTE = "The daemon resolves this region into FM, LTE, and DTV sweep plans at startup.";
const SAVED_NOTE = "Saved — the new region applies the next time the daemon restarts.";

describe("RegionSection", () => {
  beforeEach(() => {
    shell.reset();
    file = config({ daemon: { status_bind: "0.0.0.0:8420" } });
    shell.on("update_config", ({ changes }) => (file = withChanges(file, changes as ConfigChanges)));
  });
  afterEach(() => vi.useRealTimers());

  it("shows Auto with the fallback's bands and the skipped line when the file has no region", () => {
    render(<Host initial={config({ sdr: { device_index: 0, sample_rate: 1 } })} />);
    expect(select().value).toBe("AUTO");
    expect(screen.getByText("87.5–108 MHz")).toBeTruthy();
    expect(screen.getByText("LTE Bands (4 tunable)")).toBeTruthy();
    expect(screen.getByText("5, 8, 20, 28")).toBeTruthy();
    expect(screen.getByText("Bands 1, 3, 7, 38, 40, 41 exceed the 1766 MHz tuner range and are skipped.")).toBeTruthy();
    expect(screen.getByText(GENERAL_NOTE)).toBeTruthy();
  });

  it("changes only the region in the file as it is, and takes the region key out for Auto", async () => {
    render(<Host initial={config()} />);
    fireEvent.change(select(), { target: { value: "JP" } });
    await screen.findByText(SAVED_NOTE);
    expect(select().value).toBe("JP");
    expect(screen.getByText("76–95 MHz")).toBeTruthy();
    expect(file).toEqual(config({ region: "JP", daemon: { status_bind: "0.0.0.0:8420" } }));
    fireEvent.change(select(), { target: { value: "AUTO" } });
    await waitFor(() => expect(shell.callsOf("update_config")).toHaveLength(2));
    expect(shell.callsOf("update_config")).toEqual([
      { path: "/cfg/config.toml", changes: { region: "JP" } },
      { path: "/cfg/config.toml", changes: { region: null } },
    ]);
    await waitFor(() => expect(select().value).toBe("AUTO"));
    expect(file).toEqual(config({ daemon: { status_bind: "0.0.0.0:8420" } }));
  });

  it("keeps the stored region when the write fails, and says why", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    shell.fail("update_config", "Permission denied (os error 13)");
    render(<Host initial={config({ region: "US" })} />);
    fireEvent.change(select(), { target: { value: "DE" } });
    await screen.findByText("Failed to save region: Permission denied (os error 13)");
    expect(select().value).toBe("US");
    expect(screen.getByText("ATSC")).toBeTruthy();
    expect(error).toHaveBeenCalledWith("[Settings] region update_config failed:", "Permission denied (os error 13)");
  });

  it("returns to the general note 2.5 s after the last of two saves", async () => {
    vi.useFakeTimers();
    render(<Host initial={config()} />);
    await act(async () => {
      fireEvent.change(select(), { target: { value: "FR" } });
    });
    expect(screen.getByText(SAVED_NOTE)).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(SAVED_NOTE_MS - 500));
    await act(async () => {
      fireEvent.change(select(), { target: { value: "ES" } });
    });
    await act(() => vi.advanceTimersByTimeAsync(SAVED_NOTE_MS - 1));
    expect(screen.getByText(SAVED_NOTE)).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(screen.getByText(GENERAL_NOTE)).toBeTruthy();
  });
});
