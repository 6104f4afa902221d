import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { MemoryRouter, Route, Routes, useLocation } from "react-router-dom";
import { DashboardPage, LastOutput } from "../src/pages/DashboardPage";
import { GpsAccuracyCard } from "../src/pages/dashboard/GpsAccuracyCard";
import { chartPoints, coordinateText, errorEstimateText, fixLook } from "../src/pages/dashboard/gps";
import { endText, lastLines, signalName } from "../src/pages/dashboard/ended";
import { bonusText, dashboardView, observationRate, pointsCard, signalRow } from "../src/pages/dashboard/model";
import { DaemonProcessControl, runMark } from "../src/state/DaemonProcessControl";
import { DaemonStatusHolder } from "../src/state/DaemonStatus";
import { NO_RECEIVER } from "../src/state/pollers";
import type { GpsStatusResponse, RecentSignal, StatusResponse } from "../src/lib/types";
import { PORT_HELD } from "./fakeDaemon";
import { deferred, shell } from "./fakeShell";

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

function statusRecord(over: Partial<StatusResponse> = {}): StatusResponse {
  return {
    version: "0.3.3",
    node_id: "node-1",
    hardware_type: "tier1_rtlsdr",
    uptime_secs: 600,
    observations_submitted: 45,
    last_heartbeat: null,
    sdr_connected: true,
    sdr_name: "Generic RTL2832U OEM",
    sdr_multiplier: 1,
    device_count: 1,
    driver_status: "ok",
    scanning_enabled: true,
    scanner_active: true,
    network_support_enabled: false,
    rtk_enabled: false,
    rtk_connected: false,
    rtk_provider: null,
    rtk_messages_received: 0,
    rtk_last_correction: null,
    signals_found: 1234,
    signal_breakdown: { lte: 1000, fm: 230, dtv: 4 },
    recent_signals: [],
    gps_detected: false,
    gps_fix_quality: 0,
    gps_hdop: null,
    config_error: null,
    ...over,
  };
}

const signal = (over: Partial<RecentSignal> = {}): RecentSignal => ({
  id: "s1",
  type: "fm_rds",
  frequency_hz: 98_100_000,
  source_id: "pi_D3C2",
  snr_db: 31.74,
  status: "Detected",
  ...over,
});

function Where() {
  const { pathname, search } = useLocation();
  return <p data-testid="where">{pathname + search}</p>;
}

function openDashboard() {
  return render(
    <MemoryRouter initialEntries={["/"]}>
      <DaemonProcessControl>
        <DaemonStatusHolder>
          <Routes>
            <Route path="/" element={<DashboardPage />} />
            <Route path="*" element={<Where />} />
          </Routes>
        </DaemonStatusHolder>
      </DaemonProcessControl>
    </MemoryRouter>,
  );
}

const card = (label: string) => screen.getByRole("region", { name: label });

/**
 * Opens the dashboard on status calls that fail with `failure` and starts
 * the side program from it; returns what reports the program's output and end.
 */
async function startFromDashboard(failure: string) {
  shell.fail("get_daemon_status", failure);
  shell.on("plugin:shell|spawn", () => ({ pid: 31 }));
  openDashboard();
  await advance(0);
  fireEvent.click(screen.getByRole("button", { name: "Start Daemon" }));
  await advance(0);
  const [{ channel }] = shell.callsOf("plugin:shell|spawn") as Array<{ channel: string }>;
  return (kind: string, data: unknown) => shell.emit("plugin:shell|child", { channel, pid: 31, kind, data });
}

beforeEach(() => {
  shell.reset();
  vi.useFakeTimers();
  shell.on("get_gps_status", () => NO_RECEIVER);
  shell.on("read_config", () => ({ api: { url: "https://svc", key: "" } }));
});
afterEach(() => vi.useRealTimers());

describe("choice of view", () => {
  it.each([
    // failureMode, connected, isRunning, loading → view
    [null, true, false, false, "main"], // the daemon answers
    [null, false, true, false, "main"], // only the side program is alive
    [null, true, true, false, "main"],
    [null, false, false, true, "checking"], // the first call has not ended
    [null, false, true, true, "main"],
    ["daemon_down", false, false, false, "stopped"], // neither
    [null, false, false, false, "stopped"],
    ["config_error", true, true, false, "config_error"],
    ["auth_error", true, false, false, "auth_error"],
    ["not_answering", false, false, false, "main"], // runs, but has given nothing yet
    ["not_answering", true, false, false, "main"],
  ] as const)("mode %s, answering %s, side program %s, loading %s: %s", (failureMode, connected, isRunning, loading, view) => {
    expect(dashboardView({ failureMode, connected, isRunning, loading })).toBe(view);
  });

  it("shows a port held by another user's program before anything else, the side program running or not", () => {
    for (const isRunning of [false, true]) {
      expect(dashboardView({ failureMode: "daemon_down", connected: false, isRunning, loading: false, portHeld: true })).toBe(
        "port_held",
      );
    }
  });
});

describe("derived figures", () => {
  it.each([
    ["0", 12.4, { label: "POINTS (ACCRUING)", value: "12", secondary: "pending epoch", secondaryTone: "amber" }],
    ["1234.5", 12.4, { label: "POINTS EARNED", value: "1,235", secondary: "+0 last hour", secondaryTone: "success" }],
    ["0", 0, { label: "POINTS TODAY", value: "0", secondary: "+0 last hour", secondaryTone: "success" }],
    ["", 0, { label: "POINTS TODAY", value: "0", secondary: "+0 last hour", secondaryTone: "success" }],
    ["-3", 0, { label: "POINTS TODAY", value: "0", secondary: "+0 last hour", secondaryTone: "success" }],
  ])("points card for earned %j and pending %d", (earned, pending, expected) => {
    expect(pointsCard(earned, pending)).toEqual(expected);
  });

  it.each([
    [30, 45, true, "45"], // first minute: the count itself
    [600, 45, true, "5"], // 4.5 rounds up
    [0, 7, true, "7"], // no uptime yet counts as one second
    [3600, 6000, true, "100"],
    [600, 45, false, "0"], // nothing answers
  ])("rate after %d s with %d submitted (answering %s) is %s", (uptime, submitted, connected, rate) => {
    expect(observationRate(statusRecord({ uptime_secs: uptime, observations_submitted: submitted }), connected)).toBe(rate);
  });

  it.each([
    [null, "—"],
    [1.5, "×1.5"],
    [2, "×2"],
    [10, "×10"],
    [1.25, "×1.25"],
    [1.256, "×1.26"],
  ])("bonus for multiplier %s is %s", (m, text) => {
    expect(bonusText(m)).toBe(text);
  });

  it.each([
    [signal(), { type: "fm_rds", frequency: "98.100 MHz", identifier: "pi_D3C2", snr: "31.7 dB", status: "Detected" }],
    [
      signal({ type: "", frequency_hz: 0, source_id: null, snr_db: null, status: "" }),
      { type: "--", frequency: "--", identifier: "--", snr: "--", status: "Detected" },
    ],
    [signal({ source_id: "", snr_db: -2.04 }), expect.objectContaining({ identifier: "--", snr: "-2.0 dB" })],
    [signal({ snr_db: 25 }), expect.objectContaining({ snr: "25 dB" })],
    [signal({ snr_db: 15.334722518920898 }), expect.objectContaining({ snr: "15.3 dB" })],
  ])("latest-signal row %#", (s, row) => {
    expect(signalRow(s)).toEqual(row);
  });
});

describe("the end of a daemon that ended by itself", () => {
  it.each([
    [{ code: null, signal: 11 }, "ended by SIGSEGV"],
    [{ code: null, signal: 6 }, "ended by SIGABRT"],
    [{ code: null, signal: 9 }, "ended by SIGKILL"],
    [{ code: null, signal: 1 }, "ended by SIGHUP"],
    [{ code: null, signal: 31 }, "ended by SIGSYS"],
    [{ code: null, signal: 40 }, "ended by signal 40"],
    [{ code: 42, signal: null }, "exited with code 42"],
    [{ code: 1, signal: null }, "exited with code 1"],
  ])("%j reads %j", (exit, text) => {
    expect(endText(exit)).toBe(text);
  });

  it.each([0, -1, 64, 1.5])("a signal number without a name, %d, reads as the number", (n) => {
    expect(signalName(n)).toBe(`signal ${n}`);
  });

  it("shows the newest 20 lines without their line ends", () => {
    const logs = Array.from({ length: 30 }, (_, i) => (i % 3 === 0 ? `line ${i}\r\n` : i % 3 === 1 ? `line ${i}\n` : `line ${i}`));
    expect(lastLines(logs)).toEqual(Array.from({ length: 20 }, (_, i) => `line ${i + 10}`));
    expect(lastLines(["[STDERR] free(): invalid pointer\n"])).toEqual(["[STDERR] free(): invalid pointer"]);
  });

  it("shows the last run's lines from the mark that opened it, never an earlier run's", () => {
    const earlier = [runMark(new Date(2026, 0, 1, 9, 5, 7)), "bind failed: port 99999\n"];
    const now = runMark(new Date(2026, 0, 1, 9, 6, 0));
    expect(now).toBe("── Daemon started at 09:06:00 ──");
    expect(lastLines([...earlier, now, "warning 1\n", "bind failed: address in use\n"])).toEqual([
      now,
      "warning 1",
      "bind failed: address in use",
    ]);
    // A long run: its newest 20 lines, all its own.
    const long = Array.from({ length: 25 }, (_, i) => `line ${i}`);
    expect(lastLines([...earlier, now, ...long])).toEqual(long.slice(5));
  });
});

describe("the last output box", () => {
  // The box's layout as a browser would give it: 12 px a line, 60 px shown.
  beforeEach(() => {
    vi.spyOn(HTMLElement.prototype, "scrollHeight", "get").mockImplementation(function (this: HTMLElement) {
      return 12 * (this.textContent ?? "").split("\n").length;
    });
    vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(60);
  });
  afterEach(() => vi.restoreAllMocks());
  const lines = (n: number) => Array.from({ length: n }, (_, i) => `line ${i}`);
  const box = () => screen.getByRole("region", { name: "Last output" }).querySelector("pre")!;

  it("opens at its newest line, follows new ones, and stays where the owner scrolled up to", () => {
    const { rerender } = render(<LastOutput lines={lines(10)} />);
    expect(box().scrollTop).toBe(120);
    rerender(<LastOutput lines={lines(12)} />);
    expect(box().scrollTop).toBe(144);
    box().scrollTop = 24;
    fireEvent.scroll(box());
    rerender(<LastOutput lines={lines(14)} />);
    expect(box().scrollTop).toBe(24);
    // Back at the bottom, it follows again.
    box().scrollTop = 168 - 60;
    fireEvent.scroll(box());
    rerender(<LastOutput lines={lines(15)} />);
    expect(box().scrollTop).toBe(180);
  });
});

describe("a daemon bound out of the window's reach", () => {
  // The shell's words, as get_daemon_status carries them.
  const WORD = 'config.toml sets the daemon\'s status_bind to "localhost:8420", but this window looks for its daemon at 127.0.0.1:8420 (on this machine "localhost" stands for ::1).';
  const NONE = "error sending request for url (http://127.0.0.1:8420/status): Connection refused";
  const HELD = "Port 8420 is held by another user's program (uid 65534)";
  const OPEN = 'The daemon\'s status_bind in config.toml, "[::]:8420", serves on every network interface of this machine: every machine on the network can read the daemon\'s status and position.';
  type Row = [string, () => unknown, string, string[], string[]];
  const rows: Row[] = [
    ["the owner's daemon, bind within reach", () => statusRecord({ signals_found: 7 }), "", ["SIGNALS FOUND"], [WORD]],
    ["the owner's daemon, bind out of reach", () => statusRecord({ signals_found: 7, bind_out_of_reach: WORD }), "", ["SIGNALS FOUND", WORD], []],
    ["nothing, bind within reach", () => { throw new Error(NONE); }, "Daemon Stopped", [], [WORD]],
    ["nothing, bind out of reach", () => { throw new Error(`${NONE}\n${WORD}`); }, "Daemon out of reach", [WORD], []],
    ["a stranger, bind within reach", () => { throw new Error(HELD); }, "Daemon port taken", [HELD], [WORD]],
    ["a stranger, bind out of reach", () => { throw new Error(`${HELD}\n${WORD}`); }, "Daemon port taken", [HELD, WORD], []],
    ["the owner's daemon, bind on every interface", () => statusRecord({ signals_found: 7, bind_open_to_network: OPEN }), "", ["SIGNALS FOUND", OPEN], [WORD]],
  ];
  it.each(rows)("%s", async (_, answer, heading, shown, hidden) => {
    shell.on("get_daemon_status", answer);
    openDashboard();
    await advance(0);
    await advance(6000);
    if (heading) expect(screen.getByRole("heading", { name: heading })).toBeTruthy();
    const alerts = screen.queryAllByRole("alert").map((a) => a.textContent);
    for (const text of shown) {
      if (text === "SIGNALS FOUND") expect(card(text).textContent).toContain("7");
      else expect(alerts).toContain(text);
    }
    for (const text of hidden) expect(document.body.textContent).not.toContain(text);
  });

  // A bind the daemon cannot read: a daemon started with it exits at once.
  const UNREADABLE =
    'config.toml sets the daemon\'s status_bind to "127.0.0.1:99999", which cannot be read (invalid port value). A ' +
    "daemon started with it serves nowhere, so its status and figures cannot be shown here. Set status_bind = " +
    '"127.0.0.1:8420" in config.toml and start the daemon again.';
  // A daemon of the owner's at its old bind, as the shell says it.
  const SERVES_ELSEWHERE =
    'The daemon that runs (pid 7) serves at 127.0.0.1:8421, not at config.toml\'s status_bind "127.0.0.1:8420": it ' +
    "took its bind when it started, and this window looks for it at 127.0.0.1:8420. Stop the daemon and start it " +
    "again to take the file's bind.";
  it.each([
    ["nothing of the owner's runs", NONE, WORD, true],
    ["the owner's daemon runs without answering", `The daemon runs but does not answer (no reply): the daemon's program runs (pid 7). ${NONE}`, WORD, false],
    ["nothing runs, but the bind cannot be read", NONE, UNREADABLE, false],
    ["the owner's daemon serves at its old bind", `The daemon runs but does not answer (serves elsewhere): the daemon's program runs (pid 7). ${NONE}`, SERVES_ELSEWHERE, false],
  ])("offers Start beside the bind only when %s", async (_, failure, word, offered) => {
    shell.on("get_daemon_status", () => {
      throw new Error(`${failure}\n${word}`);
    });
    openDashboard();
    await advance(0);
    await advance(6000);
    expect(screen.getByRole("heading", { name: "Daemon out of reach" })).toBeTruthy();
    expect(screen.getAllByRole("alert").map((a) => a.textContent)).toEqual([word]);
    expect(screen.queryByRole("button", { name: "Start Daemon" }) !== null).toBe(offered);
  });

  it("keeps the bind's word and its step when a started daemon ends, and offers no Start while the bind serves nowhere", async () => {
    const child = await startFromDashboard(`${NONE}\n${WORD}`);
    // Meanwhile the bind was edited to one the daemon cannot read, and it ended.
    shell.fail("get_daemon_status", `${NONE}\n${UNREADABLE}`);
    act(() => {
      child("stderr", "Error: daemon.status_bind ...\n");
      child("terminated", { code: 1, signal: null });
    });
    await advance(3000);
    expect(screen.getByText("The daemon exited with code 1.")).toBeTruthy();
    expect(screen.getAllByRole("alert").map((a) => a.textContent)).toEqual([UNREADABLE]);
    expect(screen.queryByRole("button", { name: "Start Daemon" })).toBeNull();
  });
});

describe("DashboardPage", () => {
  it("checks, finds no daemon, and starts the side program from the stopped view", async () => {
    const first = deferred();
    shell.on("get_daemon_status", () => first.promise);
    shell.on("plugin:shell|spawn", () => ({ pid: 31 }));
    openDashboard();
    await advance(0);
    expect(screen.getByText("Checking daemon status...")).toBeTruthy();
    // With no reply ever held, the first failed call is enough.
    first.reject("Daemon status failed: error sending request");
    shell.fail("get_daemon_status", "Daemon status failed: error sending request");
    await advance(0);
    expect(screen.getByRole("heading", { name: "Daemon Stopped" })).toBeTruthy();
    expect(screen.getByText("Start the daemon to begin observing")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Start Daemon" }));
    await advance(0);
    expect(shell.callsOf("plugin:shell|spawn")).toEqual([
      {
        program: "binaries/zilvane-daemon",
        args: ["--config", "/home/owner/.config/net.zilvane.node/config.toml"],
        channel: expect.any(String),
      },
    ]);
    // Running, nothing answers yet: every figure is a placeholder.
    expect(card("POINTS").textContent).toMatch(/^POINTS--(Loading...|not known yet)$/);
    expect(card("OBS / MIN").textContent).toBe("OBS / MIN0↑ -- total");
    expect(card("SDR BONUS").textContent).toBe("SDR BONUS--No device");
    expect(card("SIGNALS FOUND").textContent).toBe("SIGNALS FOUND---- LTE · -- FM");
    const activity = card("SIGNAL ACTIVITY");
    expect(within(activity).getByText("PAUSED")).toBeTruthy();
    expect(within(activity).getByText("SDR disconnected — check hardware")).toBeTruthy();
    expect(card("SDR").textContent).toBe("No device--Configure");

    shell.on("plugin:shell|kill", () => null);
    fireEvent.click(screen.getByRole("button", { name: "Stop Daemon" }));
    await advance(0);
    expect(shell.callsOf("plugin:shell|kill")).toEqual([{ pid: 31 }]);
    expect(screen.getByRole("heading", { name: "Daemon Stopped" })).toBeTruthy();
  });

  it("shows in its last output where the shell left lines out", async () => {
    const child = await startFromDashboard("Daemon status failed: error sending request");
    act(() => {
      child("stdout", "INFO scan cycle 1\n");
      child("left-out", 4999);
      child("stdout", "INFO scan cycle 5001\n");
      child("terminated", { code: 1, signal: null });
    });
    await advance(9000);
    const output = screen.getByRole("region", { name: "Last output" });
    expect(output.querySelector("pre")!.textContent).toMatch(
      /\nINFO scan cycle 1\n\[4999 lines left out\]\nINFO scan cycle 5001$/,
    );
  });

  it("says how a daemon it started ended by itself, with its last lines, and starts it again", async () => {
    const child = await startFromDashboard("Daemon status failed: error sending request");
    act(() => {
      for (let i = 1; i <= 25; i++) child("stdout", `INFO scan cycle ${i}\n`);
      child("stderr", "Segmentation fault\n");
      child("terminated", { code: null, signal: 11 });
    });
    await advance(9000);
    expect(screen.getByRole("heading", { name: "Daemon Stopped" })).toBeTruthy();
    expect(screen.getByText("The daemon ended by SIGSEGV.")).toBeTruthy();
    const output = screen.getByRole("region", { name: "Last output" });
    expect(output.querySelector("pre")!.textContent).toBe(
      [...Array.from({ length: 19 }, (_, i) => `INFO scan cycle ${i + 7}`), "[STDERR] Segmentation fault"].join("\n"),
    );
    expect(screen.queryByText("Start the daemon to begin observing")).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "Start Daemon" }));
    await advance(0);
    expect(shell.callsOf("plugin:shell|spawn")).toHaveLength(2);
    expect(screen.queryByRole("region", { name: "Last output" })).toBeNull();
  });

  it("shows the plain stopped view after the owner's Stop and after an exit with code 0", async () => {
    shell.fail("get_daemon_status", "Daemon status failed: error sending request");
    shell.on("plugin:shell|spawn", () => ({ pid: 31 }));
    shell.on("plugin:shell|kill", () => null);
    openDashboard();
    await advance(0);
    fireEvent.click(screen.getByRole("button", { name: "Start Daemon" }));
    await advance(0);
    fireEvent.click(screen.getByRole("button", { name: "Stop Daemon" }));
    await advance(0);
    const [{ channel }] = shell.callsOf("plugin:shell|spawn") as Array<{ channel: string }>;
    act(() => shell.emit("plugin:shell|child", { channel, pid: 31, kind: "terminated", data: { code: null, signal: 9 } }));
    await advance(9000);
    expect(screen.getByText("Start the daemon to begin observing")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "Start Daemon" }));
    await advance(0);
    const second = (shell.callsOf("plugin:shell|spawn") as Array<{ channel: string }>)[1].channel;
    act(() => shell.emit("plugin:shell|child", { channel: second, pid: 31, kind: "terminated", data: { code: 0, signal: null } }));
    await advance(9000);
    expect(screen.getByText("Start the daemon to begin observing")).toBeTruthy();
    expect(screen.queryByRole("region", { name: "Last output" })).toBeNull();
  });

  it("shows a daemon it did not start, without a way to stop it", async () => {
    shell.on("get_daemon_status", () =>
      statusRecord({
        recent_signals: [signal(), signal({ id: "s2", type: "lte_pss", frequency_hz: 796_000_000, source_id: "pci_214", snr_db: null })],
      }),
    );
    openDashboard();
    await advance(0);
    expect(card("OBS / MIN").textContent).toBe("OBS / MIN5↑ 45 total");
    expect(card("SIGNALS FOUND").textContent).toBe("SIGNALS FOUND1,2341000 LTE · 230 FM");
    expect(card("SDR BONUS").textContent).toContain("1 device active");
    const rows = within(card("SIGNAL ACTIVITY")).getAllByRole("row").slice(1);
    expect(rows.map((r) => [...r.querySelectorAll("td")].map((td) => td.textContent))).toEqual([
      ["fm_rds", "98.100 MHz", "pi_D3C2", "31.7 dB", "Detected"],
      ["lte_pss", "796.000 MHz", "pci_214", "--", "Detected"],
    ]);
    expect(within(card("SIGNAL ACTIVITY")).getByText("SCANNING")).toBeTruthy();
    expect(card("SDR").textContent).toBe("Generic RTL2832U OEMtier1_rtlsdrConfigure");
    expect(screen.queryByRole("button", { name: "Stop Daemon" })).toBeNull();
  });

  it.each([
    [{ scanner_active: false, scanning_enabled: true, recent_signals: [] }, "READY", "Scanner starting..."],
    [{ scanner_active: false, scanning_enabled: false, sdr_connected: false, recent_signals: [signal()] }, "PAUSED", "SDR disconnected — check hardware"],
  ])("activity header and note for %j", async (over, label, note) => {
    shell.on("get_daemon_status", () => statusRecord(over));
    openDashboard();
    await advance(0);
    const activity = card("SIGNAL ACTIVITY");
    expect(within(activity).getByText(label)).toBeTruthy();
    expect(within(activity).getByText(note)).toBeTruthy();
  });

  it("from the first missed call on, says how old the figures are, the age counting up, and nothing once it answers", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval", "performance", "Date"] });
    const interval = vi.spyOn(globalThis, "setInterval");
    let answering = true;
    shell.on("get_daemon_status", () => {
      if (answering) return statusRecord({ signals_found: 77 });
      throw new Error(
        "The daemon runs but does not answer (timed out): a program of yours listens on port 8420. error sending " +
          "request for url (http://127.0.0.1:8420/status): Operation timed out",
      );
    });
    openDashboard();
    await advance(0);
    await advance(6000);
    const label = () => within(card("SIGNAL ACTIVITY")).getByText(/SCANNING/).textContent;
    // Answered: live, and no clock runs for it.
    expect(label()).toBe("SCANNING");
    expect(screen.queryByRole("region", { name: "Last answer" })).toBeNull();
    expect(interval).not.toHaveBeenCalled();

    answering = false; // the next call, 3 s after the last answer, gets none
    await advance(3000);
    expect(screen.getByRole("region", { name: "Last answer" }).textContent).toBe(
      "The daemon did not answer the last status call: the figures below are from its last answer 3 s ago.",
    );
    expect(label()).toBe("SCANNING· last answer 3 s ago");
    await advance(2000);
    expect(label()).toBe("SCANNING· last answer 5 s ago");
    expect(card("SIGNALS FOUND").textContent).toContain("77");
    expect(screen.queryByRole("region", { name: "Daemon not answering" })).toBeNull();

    // The third miss: now said not to answer, the age still beside the figures.
    await advance(4000);
    expect(screen.queryByRole("region", { name: "Last answer" })).toBeNull();
    expect(screen.getByRole("region", { name: "Daemon not answering" }).textContent).toContain(
      "The figures below are the last it gave (last answer 9 s ago).",
    );
    await advance(60_000);
    expect(label()).toBe("SCANNING· last answer 1 min ago");

    answering = true;
    await advance(3000);
    expect(label()).toBe("SCANNING");
    expect(screen.queryByRole("region", { name: "Daemon not answering" })).toBeNull();
    expect(screen.queryByRole("region", { name: "Last answer" })).toBeNull();
    // The clock stopped with the last reader.
    const ticks = interval.mock.results.length;
    await advance(10_000);
    expect(interval.mock.results.length).toBe(ticks);
    expect(vi.getTimerCount()).toBeLessThan(4);
  });

  it("keeps the last figures through two missed calls", async () => {
    let n = 0;
    shell.on("get_daemon_status", () => {
      if (++n > 1) throw new Error("Daemon status failed: error sending request");
      return statusRecord({ signals_found: 77 });
    });
    openDashboard();
    await advance(0);
    await advance(6000);
    expect(n).toBe(3);
    expect(card("SIGNALS FOUND").textContent).toContain("77");
    await advance(3000);
    expect(screen.getByRole("heading", { name: "Daemon Stopped" })).toBeTruthy();
  });

  describe("a daemon of the owner's that runs but does not answer", () => {
    const notAnswering = (reason: string) =>
      `The daemon runs but does not answer (${reason}): a program of yours listens on port 8420. error sending request ` +
      "for url (http://127.0.0.1:8420/status): …";
    // Each reason said once, in words.
    const rows = [
      ["timed out", "it did not answer within 5 seconds"],
      ["reply too long", "its status reply is too long for this window to read"],
      ["empty reply", "it closed each call without a reply"],
    ] as const;

    it.each(rows)("%s: keeps the last figures beside the word, and offers no Start", async (reason, said) => {
      let n = 0;
      shell.on("get_daemon_status", () => {
        if (++n > 1) throw new Error(notAnswering(reason));
        return statusRecord({ signals_found: 77 });
      });
      openDashboard();
      await advance(0);
      await advance(6000);
      // Two misses as any busy daemon may have: nothing said yet.
      expect(screen.queryByRole("region", { name: "Daemon not answering" })).toBeNull();
      await advance(3000 * 5);
      const notice = screen.getByRole("region", { name: "Daemon not answering" });
      expect(notice.textContent).toContain(`The daemon runs but does not answer: ${said}.`);
      expect(notice.textContent).toContain("The figures below are the last it gave (last answer ");
      expect(notice.textContent).not.toContain(`(${reason})`);
      expect(card("SIGNALS FOUND").textContent).toContain("77");
      expect(screen.queryByRole("heading", { name: "Daemon Stopped" })).toBeNull();
      expect(screen.queryByRole("button", { name: "Start Daemon" })).toBeNull();
    });

    it.each(rows)("%s: a window opened on it says so at once, with no figures to keep", async (reason, said) => {
      shell.on("get_daemon_status", () => {
        throw new Error(notAnswering(reason));
      });
      openDashboard();
      await advance(0);
      expect(screen.getByRole("heading", { name: "Daemon not answering" })).toBeTruthy();
      expect(screen.getByText(/The daemon runs but does not answer/).textContent).toBe(
        `The daemon runs but does not answer: ${said}. It has given this window no figures yet.`,
      );
      // No placeholders that would read as a missing dongle.
      expect(screen.queryByText("SDR disconnected — check hardware")).toBeNull();
      expect(screen.queryByRole("button", { name: "Start Daemon" })).toBeNull();
    });
  });

  it("says at once who holds the port when another user's program does, and shows the daemon once it answers", async () => {
    let held = true;
    shell.on("get_daemon_status", () => {
      if (held) throw new Error(PORT_HELD);
      return statusRecord({ signals_found: 5 });
    });
    openDashboard();
    await advance(0);
    expect(screen.getByRole("heading", { name: "Daemon port taken" })).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toBe(PORT_HELD);
    // And what the owner can do about it.
    expect(
      screen.getByText(
        "To free the port, find that program with ss -ltnp 'sport = :8420' (run as root to see other users' programs) " +
          "and end it, or ask that user or an administrator to end it. Then start the daemon again.",
      ),
    ).toBeTruthy();
    held = false;
    await advance(3000);
    expect(screen.queryByRole("heading", { name: "Daemon port taken" })).toBeNull();
    expect(card("SIGNALS FOUND").textContent).toContain("5");
  });

  it("says that the port's holder cannot be checked when the shell cannot read the socket tables, not that a stranger holds it", async () => {
    const unchecked =
      "Port 8420 cannot be checked: this window cannot read the kernel's socket tables to tell whose program holds it " +
      "(cannot read the kernel's socket tables: socket: Address family not supported by protocol); allow it netlink " +
      "socket diagnostics (AF_NETLINK sockets)";
    shell.on("get_daemon_status", () => {
      throw new Error(unchecked);
    });
    openDashboard();
    await advance(0);
    expect(screen.getByRole("heading", { name: "Daemon port cannot be checked" })).toBeTruthy();
    expect(screen.queryByRole("heading", { name: "Daemon port taken" })).toBeNull();
    expect(screen.getByRole("alert").textContent).toBe(unchecked);
    // Its own text says what to allow; nobody is to be asked to free the port.
    expect(document.body.textContent).not.toContain("To free the port");
  });

  it("sends the owner to setup on a configuration problem, even when the key was rejected too", async () => {
    shell.on("get_daemon_status", () => statusRecord({ config_error: "api.key is empty | sdr.gain 60 too high", auth_error: "rejected" }));
    openDashboard();
    await advance(0);
    expect(screen.getByRole("heading", { name: "Setup needed" })).toBeTruthy();
    expect(screen.getByText("The daemon reported a configuration problem:")).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toBe("api.key is empty | sdr.gain 60 too high");
    fireEvent.click(screen.getByRole("button", { name: "Go to Setup" }));
    expect(screen.getByTestId("where").textContent).toBe("/setup");
  });

  it.each([
    ["Open Settings", "/settings"],
    ["Re-run Setup", "/setup"],
  ])("on a rejected key, %s leads to %s", async (button, path) => {
    shell.on("get_daemon_status", () => statusRecord({ auth_error: "The backend rejected this node's API key (HTTP 401)." }));
    openDashboard();
    await advance(0);
    expect(screen.getByRole("heading", { name: "API key invalid" })).toBeTruthy();
    expect(screen.getByText("The server rejected this node's API key:")).toBeTruthy();
    expect(screen.getByRole("alert").textContent).toBe("The backend rejected this node's API key (HTTP 401).");
    fireEvent.click(screen.getByRole("button", { name: button }));
    expect(screen.getByTestId("where").textContent).toBe(path);
  });

  it("links the SDR row to the SDR section of the settings", async () => {
    shell.on("get_daemon_status", () => statusRecord());
    openDashboard();
    await advance(0);
    fireEvent.click(screen.getByRole("link", { name: "Configure" }));
    expect(screen.getByTestId("where").textContent).toBe("/settings?tab=sdr");
  });

  it("shows the rewards poll's figures in the points and bonus cards", async () => {
    shell.on("get_daemon_status", () => statusRecord());
    shell.on("read_config", () => ({ api: { url: "https://svc", key: "k" } }));
    shell.on("fetch_rewards", () => ({
      rewards: [],
      total_earned: "0",
      multiplier: null,
      recent_breakdowns: [{ amount: 12.4, reason: "observation", created_at: null, breakdown: { sdr_multiplier: 1.5 } }],
    }));
    shell.on("fetch_points", () => ({ balance: 3, history: [] }));
    openDashboard();
    await advance(0);
    expect(card("POINTS (ACCRUING)").textContent).toBe("POINTS (ACCRUING)12pending epoch");
    expect(card("SDR BONUS").textContent).toBe("SDR BONUS×1.51 device active");
  });
});

describe("GpsAccuracyCard", () => {
  const receiver = (over: Partial<GpsStatusResponse> = {}): GpsStatusResponse => ({
    ...NO_RECEIVER,
    detected: true,
    port: "/dev/ttyACM0",
    fix_quality: 1,
    satellites: 9,
    hdop: 1.26,
    latitude: 51.5074,
    longitude: -0.1278,
    ...over,
  });
  const sample = (timestamp: number, hdop: number, lat_error_m: number | null = null) => ({
    timestamp,
    hdop,
    fix_quality: 1,
    lat_error_m,
    lon_error_m: null,
  });
  const panel = () => screen.getByRole("region", { name: "GPS Accuracy" }).textContent;

  it.each([
    [0, "No Fix", "#9CA3AF"],
    [1, "GPS", "#F59E0B"],
    [2, "DGPS", "#F59E0B"],
    [3, "PPS", "#9CA3AF"],
    [4, "RTK Fixed", "#10B981"],
    [5, "RTK Float", "#06B6D4"],
    [7, "Unknown", "#9CA3AF"],
  ])("fix quality %d reads %s in %s", (q, name, color) => {
    expect(fixLook(q)).toEqual({ name, color });
  });

  it.each([
    [51.5074, "N", "S", "51.507400° N"],
    [-0.1278, "E", "W", "0.127800° W"],
    [null, "N", "S", "--"],
  ])("coordinate %s", (v, pos, neg, text) => {
    expect(coordinateText(v, pos, neg)).toBe(text);
  });

  it.each([
    [0.0123, null, "±0.012m / --"],
    [null, 0.5, "-- / ±0.500m"],
  ])("error estimate %s / %s", (lat, lon, text) => {
    expect(errorEstimateText(lat, lon)).toBe(text);
  });

  it("turns the history into chart points in its order, keeping an unknown HDOP as sent", () => {
    const points = chartPoints([sample(1_700_000_000, 999.9), sample(1_700_000_010, 0.9, 0.02)]);
    expect(points.map((p) => [p.hdop, p.latErr])).toEqual([
      [999.9, null],
      [0.9, 0.02],
    ]);
    expect(points[0].time).toMatch(/^\d\d[:.]\d\d/);
  });

  it("asks for a receiver while none is detected", () => {
    render(<GpsAccuracyCard gps={NO_RECEIVER} />);
    expect(panel()).toBe("GPS AccuracyNo GPS receiver detected. Connect a USB GPS to see real-time accuracy data.");
  });

  it("collects data until there are two samples, then draws the chart", () => {
    const { rerender } = render(<GpsAccuracyCard gps={receiver({ accuracy_history: [sample(1_700_000_000, 1)] })} />);
    expect(screen.getByText("Collecting accuracy data...")).toBeTruthy();
    rerender(<GpsAccuracyCard gps={receiver({ accuracy_history: [sample(1_700_000_000, 1), sample(1_700_000_010, 1.1)] })} />);
    expect(screen.queryByText("Collecting accuracy data...")).toBeNull();
    expect(screen.getByTestId("accuracy-chart").querySelector(".recharts-wrapper")).not.toBeNull();
  });

  it("shows the receiver's figures in the side panel", () => {
    const { rerender } = render(<GpsAccuracyCard gps={receiver()} />);
    expect(panel()).toContain("FixGPS");
    expect(panel()).toContain("Sats9HDOP1.3");
    expect(panel()).toContain("Position51.507400° N0.127800° W");
    expect(panel()).not.toContain("Alt");
    expect(panel()).not.toContain("Error");
    expect(panel()).toMatch(/\/dev\/ttyACM0$/);

    rerender(
      <GpsAccuracyCard
        gps={receiver({ satellites: 0, hdop: 0, latitude: null, altitude_m: 35.25, lat_error_m: 0.0123, device_name: "USB GNSS receiver" })}
      />,
    );
    expect(panel()).toContain("Sats--HDOP0.0");
    expect(panel()).toContain("Position--0.127800° W");
    expect(panel()).toContain("Alt35.3m");
    expect(panel()).toContain("Error±0.012m / --");
    expect(panel()).toMatch(/USB GNSS receiver$/);

    rerender(<GpsAccuracyCard gps={receiver({ port: null, hdop: null })} />);
    expect(panel()).toContain("HDOP--");
    expect(panel()).toMatch(/GPS$/);
  });
});
