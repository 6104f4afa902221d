import { beforeEach, describe, expect, it } from "vitest";
import { render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { SignalsPage } from "../src/pages/SignalsPage";
import { bandCoverage, frequencyText, signalKind, snrLook } from "../src/pages/signals/model";
import type { ObservationInfo } from "../src/lib/types";
import { shell } from "./fakeShell";

function observation(i: number, signal_type = "fm_rds", over: Partial<ObservationInfo> = {}): ObservationInfo {
  return {
    id: `obs-${i}`,
    node_id: "n1",
    signal_type,
    observed_at: "2025-03-14T12:00:05Z",
    frequency_hz: 98_100_000,
    timestamp_ns: null,
    tdoa_offset_ns: null,
    signal_strength_dbm: null,
    snr_db: 25,
    source_id: `pi_${i}`,
    raw_data: null,
    created_at: "2025-03-14T12:00:05Z",
    ...over,
  };
}

const many = (n: number, type?: string) => Array.from({ length: n }, (_, i) => observation(i, type));

/** The service holds `all`; each fetch answers its slice. */
function serve(all: ObservationInfo[]) {
  shell.on("fetch_observations", ({ limit, offset }) => ({
    observations: all.slice(offset as number, (offset as number) + (limit as number)),
    total: all.length,
  }));
}

const withKey = (key = "k1") => shell.on("read_config", () => ({ api: { url: "https://svc", key } }));
const offsets = () => shell.callsOf("fetch_observations").map((a) => a.offset);
const list = () => screen.getByRole("region", { name: "ALL SIGNALS" });
const button = (name: string) => within(list()).getByRole("button", { name }) as HTMLButtonElement;
const bodyRows = () => within(list()).getAllByRole("row").slice(1);

beforeEach(() => {
  shell.reset();
  withKey();
});

describe("reading an observation", () => {
  it.each([
    ["lte_pss", "lte", "LTE"],
    ["cell_lte_sss", "lte", "LTE"],
    ["fm_rds", "fm", "FM"],
    ["dtv_atsc", "dtv", "DTV"],
    ["5g_nr_ssb", "5g_nr", "5G NR"],
    ["cell_nr", "5g_nr", "5G NR"],
    ["wifi_beacon", "wifi_beacon", "wifi_beacon"],
    ["", "unknown", "unknown"],
    [null, "unknown", "unknown"],
  ])("signal type %j is kind %s with badge %s", (type, kind, badge) => {
    expect(signalKind(type)).toMatchObject({ kind, badge });
  });

  it.each([
    [98_100_000, "98.10 MHz"],
    [1_575_420_000, "1.58 GHz"],
    [999, "999 Hz"],
    [12_345, "12.3 kHz"],
    [1_000_000, "1.00 MHz"],
    [null, "--"],
  ])("frequency %s reads %s", (hz, text) => {
    expect(frequencyText(hz)).toBe(text);
  });

  it.each([
    [25, { fill: 0.625, barClass: "bg-success", text: "25 dB" }],
    [45, { fill: 1, barClass: "bg-success", text: "45 dB" }],
    [20, { fill: 0.5, barClass: "bg-amber", text: "20 dB" }],
    [10, { fill: 0.25, barClass: "bg-error", text: "10 dB" }],
    [-3, { fill: 0, barClass: "bg-error", text: "-3 dB" }],
    [12.345, { fill: 12.345 / 40, barClass: "bg-amber", text: "12.3 dB" }],
    [15.334722518920898, { fill: 15.334722518920898 / 40, barClass: "bg-amber", text: "15.3 dB" }],
    [null, { fill: 0, barClass: "bg-error", text: "--" }],
  ])("SNR %s", (snr, look) => {
    expect(snrLook(snr)).toEqual(look);
  });
});

describe("band coverage", () => {
  const coverage = (obs: ObservationInfo[]) => bandCoverage(obs).map((b) => [b.label, b.count, b.fill]);

  it.each([
    ["10 FM and 5 LTE", [...many(10, "fm_rds"), ...many(5, "lte_pss")], [["FM", 10, 1], ["LTE", 5, 0.5], ["DTV", 0, 0]]],
    ["only 5G NR", many(4, "5g_nr_ssb"), [["FM", 0, 0], ["LTE", 0, 0], ["DTV", 0, 0]]],
    ["cell_lte and an unknown kind", [observation(1, "cell_lte_pss"), observation(2, "wifi"), observation(3, "dtv_atsc")], [["FM", 0, 0], ["LTE", 1, 1], ["DTV", 1, 1]]],
    ["nothing", [], [["FM", 0, 0], ["LTE", 0, 0], ["DTV", 0, 0]]],
  ])("%s", (_, obs, expected) => {
    expect(coverage(obs)).toEqual(expected);
  });

  it("counts the page on display, not all the owner's observations", async () => {
    serve([...many(25, "fm_rds"), observation(99, "lte_pss")]);
    render(<SignalsPage />);
    await screen.findByText("Page 1 / 2");
    const counts = () => ["fm", "lte", "dtv"].map((k) => screen.getByTestId(`band-${k}`).lastChild!.textContent);
    expect(counts()).toEqual(["25", "0", "0"]);
    await userEvent.click(button("Next"));
    await screen.findByText("Page 2 / 2");
    expect(counts()).toEqual(["0", "1", "0"]);
  });
});

describe("SignalsPage", () => {
  it("pages 26 observations as 25 and 1", async () => {
    serve(many(26));
    render(<SignalsPage />);
    await screen.findByText("Page 1 / 2");
    expect(shell.callsOf("fetch_observations")).toEqual([{ apiUrl: "https://svc", apiKey: "k1", nodeId: null, limit: 25, offset: 0 }]);
    expect(bodyRows()).toHaveLength(25);
    expect(within(list()).getByText("26 TOTAL")).toBeTruthy();
    expect(screen.getByText("26 observations")).toBeTruthy();
    expect(button("Prev").disabled).toBe(true);
    expect(button("Next").disabled).toBe(false);

    await userEvent.click(button("Next"));
    await screen.findByText("Page 2 / 2");
    expect(offsets()).toEqual([0, 25]);
    expect(bodyRows()).toHaveLength(1);
    expect(button("Next").disabled).toBe(true);

    await userEvent.click(button("Prev"));
    await screen.findByText("Page 1 / 2");
    expect(offsets()).toEqual([0, 25, 0]);
  });

  it.each([
    [25, "Page 1 / 1", true],
    [1, "Page 1 / 1", true],
    [51, "Page 1 / 3", false],
  ])("%d observations: %s, Next disabled %s", async (n, pageText, nextDisabled) => {
    serve(many(n));
    render(<SignalsPage />);
    await screen.findByText(pageText);
    expect(button("Next").disabled).toBe(nextDisabled);
  });

  it("steps back from page 3 to offset 25", async () => {
    serve(many(100));
    render(<SignalsPage />);
    await screen.findByText("Page 1 / 4");
    await userEvent.click(button("Next"));
    await screen.findByText("Page 2 / 4");
    await userEvent.click(button("Next"));
    await screen.findByText("Page 3 / 4");
    await userEvent.click(button("Prev"));
    await screen.findByText("Page 2 / 4");
    expect(offsets()).toEqual([0, 25, 50, 25]);
  });

  it("shows the empty note and no table for an owner without observations", async () => {
    serve([]);
    render(<SignalsPage />);
    await screen.findByText("No signals detected yet");
    expect(within(list()).queryByRole("table")).toBeNull();
    expect(within(list()).getByText("0 TOTAL")).toBeTruthy();
    expect(screen.getByText("0 observations")).toBeTruthy();
  });

  it("writes each row's figures, with -- for what is missing", async () => {
    serve([
      observation(1, "lte_pss", { frequency_hz: 1_842_500_000, source_id: "", snr_db: null, observed_at: "" }),
      observation(2, "beacon", { frequency_hz: null, snr_db: -3 }),
    ]);
    render(<SignalsPage />);
    await screen.findByText("Page 1 / 1");
    expect(bodyRows().map((r) => [...r.querySelectorAll("td")].map((td) => td.textContent))).toEqual([
      ["LTE", "1.84 GHz", "--", "--", "--"],
      ["beacon", "--", "pi_2", "-3 dB", expect.stringMatching(/\d{1,2}:\d\d:\d\d/)],
    ]);
  });

  it("fetches nothing without an API key", async () => {
    withKey("");
    serve(many(3));
    render(<SignalsPage />);
    await screen.findByText("No API key configured");
    expect(shell.commands()).toEqual(["read_config"]);
    expect(screen.queryByText("No signals detected yet")).toBeNull();
  });

  it("keeps the page on display when a move fails, so the same button retries it", async () => {
    const all = many(30);
    let fail = false;
    shell.on("fetch_observations", ({ offset }) => {
      if (fail) throw new Error("Fetch observations failed (500): oops");
      return { observations: all.slice(offset as number, (offset as number) + 25), total: all.length };
    });
    render(<SignalsPage />);
    await screen.findByText("Page 1 / 2");
    fail = true;
    await userEvent.click(button("Next"));
    await within(list()).findByText("Failed to fetch observations (500): oops");
    expect(screen.getByText("Page 1 / 2")).toBeTruthy();
    expect(bodyRows()).toHaveLength(25);

    fail = false;
    await userEvent.click(button("Next"));
    await screen.findByText("Page 2 / 2");
    expect(within(list()).queryByRole("alert")).toBeNull();
    expect(offsets()).toEqual([0, 25, 25]);
  });

  it.each([
    ["Fetch observations failed (401): expired", "Session expired — please sign in again"],
    ["error sending request for url", "Network unavailable — check your connection"],
  ])("classifies %j", async (text, sentence) => {
    shell.fail("fetch_observations", text);
    render(<SignalsPage />);
    await screen.findByText(sentence);
  });

});
