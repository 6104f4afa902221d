import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, renderHook, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { ReactNode } from "react";
import { DEFAULT_RTK_SETTINGS, portFromText, provider_from_caster_url, type RtkSettings } from "../src/lib/rtk";
import type { GpsStatusResponse } from "../src/lib/types";
import { RtkSection } from "../src/pages/settings/RtkSection";
import { NO_RECEIVER } from "../src/state/pollers";
import {
  DAEMON_UNREACHABLE,
  NO_TEST_ROUTE,
  RTK_POLL_MS,
  RtkController,
  TEST_RESULT_MS,
  useRtk,
} from "../src/state/RtkController";
import { STORE_RETRY_MS } from "../src/state/storeRead";
import { fakeDaemon, PORT_HELD, type SentReply } from "./fakeDaemon";
import { shell } from "./fakeShell";

const wrapper = ({ children }: { children: ReactNode }) => <RtkController>{children}</RtkController>;

const STORED = { caster_url: "rtk2go.com", port: 2101, mountpoint: "BERLIN", username: "me", password: "pw" };
const CASTER: RtkSettings = { casterUrl: "caster.example", port: 2102, mountpoint: "MNT", username: "", password: "" };

let daemon: ReturnType<typeof fakeDaemon>;

beforeEach(() => {
  shell.reset();
  daemon = fakeDaemon();
  shell.on("get_rtk_enabled", () => false);
  shell.on("get_rtk_config", () => ({ caster_url: "", port: 2101, mountpoint: "", username: "", password: "" }));
  shell.on("set_rtk_enabled", () => null);
  shell.on("set_rtk_config", () => null);
  shell.on("get_rtk_status", () => ({ enabled: true, connected: true, provider: "RTK2GO", messages_received: 7, last_correction: null }));
});
afterEach(() => vi.useRealTimers());

async function holder() {
  const hook = renderHook(() => useRtk(), { wrapper });
  await waitFor(() => expect(shell.callsOf("get_rtk_config")).toHaveLength(1));
  await act(async () => {});
  return hook;
}

describe("provider and port", () => {
  it.each([
    ["", "Custom"],
    ["rtk.GEODNET.com", "GEODNET"],
    ["clients.onocoy.com", "Onocoy"],
    ["RTK2GO.com", "RTK2GO"],
    ["onocoy.rtk2go.example", "Onocoy"],
    ["caster.example", "Custom"],
  ])("%j belongs to %s", (url, provider) => {
    expect(provider_from_caster_url(url)).toBe(provider);
  });

  it.each([
    ["", 2101],
    ["abc", 2101],
    ["0", 2101],
    ["8080", 8080],
    ["2102.7", 2102],
  ])("a typed port %j is %d", (text, port) => {
    expect(portFromText(text)).toBe(port);
  });
});

describe("RtkController", () => {
  it("starts from the stored switch and settings and pushes nothing", async () => {
    shell.on("get_rtk_enabled", () => true);
    shell.on("get_rtk_config", () => ({ ...STORED, port: 0, username: undefined }));
    const { result } = await holder();
    expect(result.current.isEnabled).toBe(true);
    expect(result.current.config).toEqual({ casterUrl: "rtk2go.com", port: 2101, mountpoint: "BERLIN", username: "", password: "pw" });
    expect(daemon.requests).toEqual([]);
  });

  it.each([
    // Either read failing changes nothing, not even the switch.
    ["the switch cannot be read", () => shell.fail("get_rtk_enabled", "Couldn't access platform secure storage"), false],
    ["the settings cannot be read", () => shell.fail("get_rtk_config", "Couldn't access platform secure storage"), false],
    ["no caster is stored", () => shell.on("get_rtk_config", () => ({ ...STORED, caster_url: "" })), true],
  ])("keeps the default settings when %s", async (_, arrange, enabled) => {
    shell.on("get_rtk_enabled", () => true);
    arrange();
    const { result } = renderHook(() => useRtk(), { wrapper });
    await waitFor(() => expect(shell.callsOf("get_rtk_enabled")).toHaveLength(1));
    await act(async () => {});
    expect(result.current.config).toEqual(DEFAULT_RTK_SETTINGS);
    expect(result.current.isEnabled).toBe(enabled);
  });

  it("switches on with the stored settings; with none stored it pushes an empty Custom caster", async () => {
    const { result } = await holder();
    await act(() => result.current.enable());
    expect(shell.callsOf("set_rtk_enabled")).toEqual([{ enabled: true }]);
    expect(result.current.isEnabled).toBe(true);
    expect(daemon.requests).toEqual([
      {
        path: "/rtk-config",
        contentType: "application/json",
        body: { enabled: true, provider: "Custom", caster_url: "", port: 2101, mountpoint: "", username: "", password: "" },
      },
    ]);
  });

  it.each([
    ["with the store's text", "Platform secure storage failure: denied", "Platform secure storage failure: denied"],
    ["with its own words when the failure has none", "", "Failed to enable RTK"],
  ])("stays off and tells nothing to the daemon when the switch cannot be stored, %s", async (_, text, shown) => {
    shell.fail("set_rtk_enabled", text);
    const { result } = await holder();
    await act(() => result.current.enable());
    expect(result.current).toMatchObject({ isEnabled: false, isConnecting: false, error: shown });
    expect(daemon.requests).toEqual([]);
  });

  it("saves while off without a push, and switching on afterwards pushes what was saved", async () => {
    const { result } = await holder();
    await act(() => result.current.saveConfig(CASTER));
    expect(shell.callsOf("set_rtk_config")).toEqual([
      { config: { caster_url: "caster.example", port: 2102, mountpoint: "MNT", username: "", password: "" } },
    ]);
    expect(daemon.requests).toEqual([]);
    await act(() => result.current.enable());
    expect(daemon.bodiesTo("/rtk-config")).toEqual([
      { enabled: true, provider: "Custom", caster_url: "caster.example", port: 2102, mountpoint: "MNT", username: "", password: "" },
    ]);
  });

  it("pushes a save at once while on, and switches off with the switch alone", async () => {
    shell.on("get_rtk_enabled", () => true);
    const { result } = await holder();
    await act(() => result.current.saveConfig({ ...CASTER, casterUrl: "rtk.geodnet.com" }));
    expect(daemon.bodiesTo("/rtk-config")).toEqual([
      { enabled: true, provider: "GEODNET", caster_url: "rtk.geodnet.com", port: 2102, mountpoint: "MNT", username: "", password: "" },
    ]);
    await act(() => result.current.disable());
    expect(daemon.bodiesTo("/rtk-config").at(-1)).toEqual({ enabled: false });
    expect(result.current).toMatchObject({ isEnabled: false, isConnected: false, status: null, error: null });
  });

  it("stays on and tells the daemon nothing when the switch-off cannot be stored", async () => {
    // A daemon told "off" while the keyring holds "on" would run RTK again
    // at its next start, with the screen showing it off.
    shell.on("get_rtk_enabled", () => true);
    shell.fail("set_rtk_enabled", "Platform secure storage failure: denied");
    const { result } = await holder();
    await act(() => result.current.disable());
    expect(daemon.requests).toEqual([]);
    expect(result.current.isEnabled).toBe(true);
    expect(result.current.error).toBe("RTK stays on: the switch could not be stored (Platform secure storage failure: denied).");
  });

  it.each<[string, Parameters<ReturnType<typeof fakeDaemon>["on"]>[1], string | null]>([
    ["confirmed", { json: { message: "ok" } }, null],
    ["refused", { status: 500, text: "busy" }, "(it answered 500); it may still run RTK"],
    ["not answered within the shell's limit", "timeout", "(no answer); it may still run RTK"],
    // Whether the daemon runs is the status poll's to say (see switchesToDaemon).
    ["sent to no daemon", "down", "(no answer); it may still run RTK"],
    ["sent to another user's program on the port", "held", null],
  ])("says when a switch-off is %s", async (_, reply, note) => {
    shell.on("get_rtk_enabled", () => true);
    daemon.on("/rtk-config", reply);
    const { result } = await holder();
    await act(() => result.current.disable());
    expect(result.current.isEnabled).toBe(false);
    if (note === null) expect(result.current.unconfirmed).toBeNull();
    else expect(result.current.unconfirmed).toContain(`The daemon did not confirm that RTK is off ${note}`);
  });

  it("says when new settings were not confirmed, and clears it once a later push is", async () => {
    shell.on("get_rtk_enabled", () => true);
    daemon.on("/rtk-config", "timeout");
    const { result } = await holder();
    await act(() => result.current.saveConfig(CASTER));
    expect(result.current.unconfirmed).toMatch(/^The daemon did not confirm the stored RTK settings \(no answer\); it may still run RTK/);
    daemon.on("/rtk-config", { json: { message: "ok" } });
    await act(() => result.current.saveConfig(CASTER));
    expect(result.current.unconfirmed).toBeNull();
  });

  it("keeps the stored settings and pushes nothing when a save is refused", async () => {
    shell.on("get_rtk_enabled", () => true);
    shell.fail("set_rtk_config", "invalid args `config` for command `set_rtk_config`: port out of range");
    const { result } = await holder();
    await act(() => result.current.saveConfig({ ...CASTER, port: 70000 }));
    expect(result.current.error).toBe("invalid args `config` for command `set_rtk_config`: port out of range");
    expect(result.current.config).toEqual(DEFAULT_RTK_SETTINGS);
    expect(daemon.requests).toEqual([]);
  });

  it("polls the connection every 10 s while on, and stops with the switch", async () => {
    vi.useFakeTimers();
    shell.on("get_rtk_enabled", () => true);
    const { result } = renderHook(() => useRtk(), { wrapper });
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(shell.callsOf("get_rtk_status")).toHaveLength(1);
    expect(result.current).toMatchObject({ isConnected: true, status: { messages_received: 7 } });
    await act(() => vi.advanceTimersByTimeAsync(RTK_POLL_MS));
    expect(shell.callsOf("get_rtk_status")).toHaveLength(2);
    shell.fail("get_rtk_status", "error sending request");
    await act(() => vi.advanceTimersByTimeAsync(RTK_POLL_MS));
    expect(result.current).toMatchObject({ isConnected: false, status: null });
    await act(() => result.current.disable());
    await act(() => vi.advanceTimersByTimeAsync(5 * RTK_POLL_MS));
    expect(shell.callsOf("get_rtk_status")).toHaveLength(3);
  });
});

describe("a keyring that answers late", () => {
  const AWAY = "Couldn't access platform secure storage: the keyring did not answer within 10 s";

  it.each([
    ["the switch", "get_rtk_enabled"],
    ["the settings", "get_rtk_config"],
  ])("when %s cannot be read, nothing is shown as off or written, and a later read fills it in", async (_, failing) => {
    vi.useFakeTimers();
    shell.on("get_rtk_enabled", () => true);
    shell.on("get_rtk_config", () => STORED);
    shell.fail(failing, AWAY);
    render(
      <RtkController>
        <RtkSection gps={NO_RECEIVER} />
      </RtkController>,
    );
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.queryByRole("switch", { name: "RTK Corrections" })).toBeNull();
    expect(screen.queryByLabelText("Caster URL")).toBeNull();
    expect(screen.getByRole("alert").textContent).toContain(`could not be read from the keyring (${AWAY})`);
    expect(shell.callsOf("set_rtk_enabled")).toEqual([]);
    expect(daemon.requests).toEqual([]);
    // The keyring answers again: the timer reads it, without the owner.
    shell.on(failing, () => (failing === "get_rtk_enabled" ? true : STORED));
    await act(() => vi.advanceTimersByTimeAsync(STORE_RETRY_MS));
    expect(screen.getByRole("switch", { name: "RTK Corrections" }).getAttribute("aria-checked")).toBe("true");
    expect(field("Mountpoint").value).toBe("BERLIN");
    // A daemon that came up meanwhile was told nothing: it is now, with what is stored.
    expect(daemon.bodiesTo("/rtk-config")).toEqual([{ enabled: true, provider: "RTK2GO", ...STORED }]);
  });

  it("writes no switch and pushes nothing while unread, and reads again on Try again and on a visit", async () => {
    // A dismissed unlock prompt is not asked again on a timer: only the owner asks.
    shell.fail("get_rtk_enabled", "Platform secure storage failure: the keyring was not unlocked");
    let rtk!: ReturnType<typeof useRtk>;
    const Probe = () => {
      rtk = useRtk();
      return null;
    };
    const screenWith = (shown: boolean) => (
      <RtkController>
        <Probe />
        {shown && <RtkSection gps={NO_RECEIVER} />}
      </RtkController>
    );
    const view = render(screenWith(true));
    await waitFor(() => expect(screen.getByRole("button", { name: "Try again" })).toBeTruthy());
    await act(() => rtk.enable());
    await act(() => rtk.disable());
    await act(() => rtk.saveConfig(CASTER));
    expect([shell.callsOf("set_rtk_enabled"), shell.callsOf("set_rtk_config"), daemon.requests]).toEqual([[], [], []]);
    const reads = () => shell.callsOf("get_rtk_enabled").length;
    await userEvent.click(screen.getByRole("button", { name: "Try again" }));
    expect(reads()).toBe(2);
    // The owner leaves Settings; the keyring answers; a later visit reads it.
    view.rerender(screenWith(false));
    shell.on("get_rtk_enabled", () => true);
    shell.on("get_rtk_config", () => STORED);
    view.rerender(screenWith(true));
    await waitFor(() =>
      expect(screen.getByRole("switch", { name: "RTK Corrections" }).getAttribute("aria-checked")).toBe("true"),
    );
    expect(reads()).toBe(3);
    expect(screen.getByTestId("switch-facts").textContent).toBe("Saved: on");
  });
});

describe("caster test", () => {
  it("sends the form's caster, leaving out an empty user name or password each on its own", async () => {
    const { result } = await holder();
    await act(() => result.current.testConnection({ ...CASTER, username: "me" }));
    await act(() => result.current.testConnection({ ...CASTER, password: "pw" }));
    expect(daemon.bodiesTo("/rtk/test")).toEqual([
      { caster_url: "caster.example", port: 2102, mountpoint: "MNT", username: "me" },
      { caster_url: "caster.example", port: 2102, mountpoint: "MNT", password: "pw" },
    ]);
    // A test stores nothing and leaves the switch alone.
    expect(shell.callsOf("set_rtk_config")).toEqual([]);
    expect(result.current.isEnabled).toBe(false);
  });

  it.each<[string, Parameters<ReturnType<typeof fakeDaemon>["on"]>[1], "success" | "failed", string | null]>([
    ["a caster that answers 200", { json: { ok: true, status_line: "ICY 200 OK" } }, "success", null],
    [
      "a caster that refuses",
      { json: { ok: false, error: "NTRIP caster returned status 401: HTTP/1.1 401 Unauthorized" } },
      "failed",
      "NTRIP caster returned status 401: HTTP/1.1 401 Unauthorized",
    ],
    ["a failed test without its reason", { json: { ok: false } }, "failed", "Connection failed"],
    ["a daemon without the route", { status: 404, text: "Not Found" }, "failed", NO_TEST_ROUTE],
    ["a refused request", { status: 400, json: { ok: false, error: "Missing mountpoint" } }, "failed", "Server error: 400"],
    ["no daemon", "down", "failed", DAEMON_UNREACHABLE],
    ["another user's program on the daemon's port", "held", "failed", PORT_HELD],
  ])("%s", async (_, reply, outcome, error) => {
    daemon.on("/rtk/test", reply);
    const { result } = await holder();
    await act(() => result.current.testConnection(CASTER));
    expect(result.current).toMatchObject({ isTesting: false, testResult: outcome, error });
  });

  it("reports a reply that is not JSON with its own message", async () => {
    daemon.on("/rtk/test", { text: "<html>" });
    const { result } = await holder();
    await act(() => result.current.testConnection(CASTER));
    expect(result.current.testResult).toBe("failed");
    expect(result.current.error).toMatch(/JSON/);
  });

  it("lets the outcome go after 5 s and keeps the error text", async () => {
    vi.useFakeTimers();
    daemon.on("/rtk/test", { json: { ok: false, error: "Connection timeout" } });
    const { result } = renderHook(() => useRtk(), { wrapper });
    await act(() => vi.advanceTimersByTimeAsync(0));
    await act(() => result.current.testConnection(CASTER));
    await act(() => vi.advanceTimersByTimeAsync(TEST_RESULT_MS - 1));
    expect(result.current.testResult).toBe("failed");
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(result.current).toMatchObject({ testResult: null, error: "Connection timeout" });
  });
});

function gps(over: Partial<GpsStatusResponse>): GpsStatusResponse {
  return { ...NO_RECEIVER, detected: true, port: "/dev/ttyACM0", device_name: "u-blox M8", ...over };
}

async function section(receiver: GpsStatusResponse = NO_RECEIVER) {
  const view = render(
    <RtkController>
      <RtkSection gps={receiver} />
    </RtkController>,
  );
  await waitFor(() => expect(shell.callsOf("get_rtk_config")).toHaveLength(1));
  await act(async () => {});
  return view;
}

const field = (label: string) => screen.getByLabelText(label, { exact: true }) as HTMLInputElement;

describe("RtkSection", () => {
  it("fills the form from the stored settings and marks their provider", async () => {
    shell.on("get_rtk_enabled", () => true);
    shell.on("get_rtk_config", () => STORED);
    await section();
    expect(field("Caster URL").value).toBe("rtk2go.com");
    expect(field("Mountpoint").value).toBe("BERLIN");
    expect(screen.getByRole("button", { name: "RTK2GO" }).getAttribute("aria-pressed")).toBe("true");
    // The password stays hidden until asked for.
    expect(field("Password").type).toBe("password");
    await userEvent.click(screen.getByRole("button", { name: "Show password" }));
    expect(field("Password").type).toBe("text");
  });

  it("takes a preset's host and port; Custom keeps the typed caster; an empty port means 2101", async () => {
    shell.on("get_rtk_enabled", () => true);
    await section();
    const u = userEvent.setup();
    await u.type(field("Caster URL"), "my.caster");
    await u.clear(field("Port"));
    await u.type(field("Port"), "2105");
    await u.click(screen.getByRole("button", { name: "Custom" }));
    expect(field("Caster URL").value).toBe("my.caster");
    expect(field("Port").value).toBe("2101");
    await u.click(screen.getByRole("button", { name: "GEODNET" }));
    expect(field("Caster URL").value).toBe("rtk.geodnet.com");
    await u.type(field("Mountpoint"), "M1");
    await u.clear(field("Port"));
    await u.click(screen.getByRole("button", { name: "Save" }));
    expect(shell.callsOf("set_rtk_config")).toEqual([
      { config: { caster_url: "rtk.geodnet.com", port: 2101, mountpoint: "M1", username: "", password: "" } },
    ]);
  });

  it("needs a caster and a mountpoint before it tests or saves", async () => {
    shell.on("get_rtk_enabled", () => true);
    await section();
    const test = screen.getByRole("button", { name: "Test Connection" }) as HTMLButtonElement;
    const save = screen.getByRole("button", { name: "Save" }) as HTMLButtonElement;
    expect([test.disabled, save.disabled]).toEqual([true, true]);
    fireEvent.change(field("Caster URL"), { target: { value: "c" } });
    expect([test.disabled, save.disabled]).toEqual([true, true]);
    fireEvent.change(field("Mountpoint"), { target: { value: "m" } });
    expect([test.disabled, save.disabled]).toEqual([false, false]);
  });

  it("hides the caster form while off and locks the switch while a test runs", async () => {
    shell.on("get_rtk_enabled", () => true);
    shell.on("get_rtk_config", () => STORED);
    let answer!: (r: SentReply) => void;
    daemon.spy.mockImplementation(() => new Promise<SentReply>((r) => (answer = r)));
    await section();
    await userEvent.click(screen.getByRole("button", { name: "Test Connection" }));
    expect(screen.getByRole("button", { name: "Testing..." })).toBeTruthy();
    expect((screen.getByRole("switch", { name: "RTK Corrections" }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => answer({ status: 200, body: JSON.stringify({ ok: true }) }));
    expect(screen.getByRole("button", { name: "Connected" })).toBeTruthy();
  });

  it.each([
    [4, "u-blox M8", "u-blox M8 — RTK Fixed"],
    [9, "u-blox M8", "u-blox M8 — Unknown"],
    [1, null, "/dev/ttyACM0 — GPS"],
  ])("names a receiver with fix quality %d", async (quality, name, shown) => {
    shell.on("get_rtk_enabled", () => true);
    await section(gps({ fix_quality: quality, device_name: name }));
    expect(screen.getByText(shown)).toBeTruthy();
  });

  it("shows the connection with its message count and the age of the last correction", async () => {
    shell.on("get_rtk_enabled", () => true);
    // The page's clock stands still, so the age reads the same however long the test takes.
    const now = Date.parse("2026-12-14T10:00:00Z");
    vi.spyOn(Date, "now").mockReturnValue(now);
    const last = new Date(now - 12_000).toISOString();
    shell.on("get_rtk_status", () => ({ enabled: true, connected: true, provider: "X", messages_received: 1234, last_correction: last }));
    await section();
    const line = (await screen.findByText("Messages:")).parentElement!;
    expect(within(line).getByText((1234).toLocaleString())).toBeTruthy();
    expect(within(line).getByText("12s ago")).toBeTruthy();
  });
});
