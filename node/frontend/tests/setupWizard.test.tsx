import { beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { MemoryRouter, Route, Routes, useLocation } from "react-router-dom";
import { NOT_SIGNED_IN_KEY, SetupWizard } from "../src/pages/setup/SetupWizard";
import { setSignedInKey } from "../src/lib/backendAccess";
import { initialFormData, markerAt, positionAt, toSetupConfig } from "../src/pages/setup/model";
import { setServiceOrigin } from "../src/lib/serviceOrigin";
import type { Config } from "../src/lib/types";
import { CONFIG_DIR, deferred, SERVICE, shell } from "./fakeShell";

const PATH = `${CONFIG_DIR}/config.toml`;

function Where() {
  return <div data-testid="where">{useLocation().pathname}</div>;
}

function openWizard() {
  render(
    <MemoryRouter initialEntries={["/setup"]}>
      <Routes>
        <Route path="/setup" element={<SetupWizard />} />
        <Route path="/" element={<Where />} />
      </Routes>
    </MemoryRouter>,
  );
}

const button = (name: string | RegExp) => screen.getByRole("button", { name }) as HTMLButtonElement;
const DEVICES = [
  { index: 0, name: "Generic RTL2832U OEM", serial: "00000001" },
  { index: 1, name: "Blog V4", serial: null },
];

// config.toml as the daemon writes it from a setup: the node id it held
// before, and what the wizard set.
let written: Config | null;
const NODE_ID = "node-5e1f0a";

beforeEach(() => {
  shell.reset();
  setServiceOrigin(SERVICE);
  written = null;
  shell.on("check_auth", (a) => a.apiKey === "good");
  shell.on("list_sdr_devices", () => ({ devices: DEVICES }));
  shell.on("test_sdr_device", () => ({ ok: true, message: "" }));
  shell.on("save_setup_config", saveAsDaemon);
  shell.on("start_daemon_scanning", () => ({ message: "Scanner started" }));
  // Before the setup there is no file the wizard could start from.
  shell.on("read_config", () => {
    if (!written) throw new Error("Operation read_config not supported");
    return structuredClone(written);
  });
  shell.on("update_node", () => null);
});

function saveAsDaemon({ setup }: Record<string, unknown>) {
  const s = setup as Record<string, unknown>;
  written = {
    api: { url: s.api_url as string, key: s.api_key as string },
    node: {
      id: NODE_ID,
      hardware_type: "tier1_rtlsdr",
      label: s.node_name as string,
      location: { latitude: s.latitude as number, longitude: s.longitude as number, altitude_m: 0 },
    },
    daemon: {},
    sdr: { device_index: s.sdr_device_index as number, sample_rate: 2400000 },
  };
  return null;
}

async function toStep(n: number, u = userEvent.setup()) {
  openWizard();
  await u.click(button("Get started →"));
  if (n === 2) return u;
  await u.type(screen.getByLabelText("API Key"), "good");
  await u.click(button("Validate"));
  await screen.findByText("Account verified");
  await u.click(button("Next"));
  if (n === 3) return u;
  await u.click(button("Next"));
  if (n === 4) return u;
  await screen.findByText("Blog V4");
  await u.click(button("Next"));
  return u;
}

// What finishing sends when steps 3 and 4 are left untouched.
const UNTOUCHED = {
  api_url: SERVICE,
  node_name: "DESKTOP-NODE-01",
  latitude: 0,
  longitude: 0,
  altitude_m: 0,
  sdr_device_index: 0,
  gain_mode: "agc",
  gain_value: 25,
};

describe("SetupConfig", () => {
  it("sends the defaults when steps 3 and 4 are left untouched", () => {
    expect(toSetupConfig({ ...initialFormData(SERVICE), apiKey: "k" })).toEqual({ api_key: "k", ...UNTOUCHED });
  });

  it("carries a chosen device, an empty name and the gain value also under AGC", () => {
    const f = { ...initialFormData(SERVICE), nodeName: "", sdrDeviceIndex: 3, gainValue: 12.5, latitude: 51.5, longitude: -0.12 };
    expect(toSetupConfig(f)).toMatchObject({ node_name: "", sdr_device_index: 3, gain_mode: "agc", gain_value: 12.5, latitude: 51.5, longitude: -0.12 });
  });
});

describe("map", () => {
  it.each([
    [150, 100, 0, 0],
    [0, 0, 90, -180],
    [300, 200, -90, 180],
    [75, 50, 45, -90],
  ])("a click at (%d, %d) of 300 × 200 gives %d, %d", (x, y, lat, lon) => {
    expect(positionAt(x, y, 300, 200)).toEqual({ latitude: lat, longitude: lon });
  });

  it("rounds a click exactly half-way between hundredths to the larger value", () => {
    // 89.985° and -179.985°
    expect(positionAt(1, 1, 24000, 12000)).toEqual({ latitude: 89.99, longitude: -179.98 });
  });

  it("scales with the shown size and places the marker back where it was clicked", () => {
    const p = positionAt(60, 30, 150, 100);
    expect(p).toEqual({ latitude: 36, longitude: -36 });
    expect(markerAt(p.latitude, p.longitude)).toEqual({ x: 120, y: 60 });
  });
});

describe("SetupWizard", () => {
  it("shows five numbered steps and starts at the first", async () => {
    openWizard();
    expect(screen.getByText("Tier 1 node setup")).toBeTruthy();
    expect(screen.getByText("2-minute setup for SoOP passive scanning")).toBeTruthy();
    expect(screen.getByRole("list", { name: "Step 1 of 5" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Back" })).toBeNull();
  });

  it("needs the key validated again after any edit", async () => {
    const u = await toStep(2);
    expect(button("Validate").disabled).toBe(true);
    expect(button("Next").disabled).toBe(true);
    await u.type(screen.getByLabelText("API Key"), "bad");
    await u.click(button("Validate"));
    expect(await screen.findByText("Invalid API key")).toBeTruthy();
    expect(button("Next").disabled).toBe(true);
    expect(shell.callsOf("check_auth")).toEqual([{ apiUrl: SERVICE, apiKey: "bad" }]);

    await u.clear(screen.getByLabelText("API Key"));
    await u.type(screen.getByLabelText("API Key"), "good");
    expect(screen.queryByText("Invalid API key")).toBeNull();
    await u.click(button("Validate"));
    await screen.findByText("Account verified");
    expect(button("Next").disabled).toBe(false);
    await u.type(screen.getByLabelText("API Key"), "x");
    expect(button("Next").disabled).toBe(true);

    // Back and forth keeps the key but not the check.
    await u.click(button("Back"));
    await u.click(button("Get started →"));
    expect((screen.getByLabelText("API Key") as HTMLInputElement).value).toBe("goodx");
    expect(button("Next").disabled).toBe(true);
  });

  it("counts a failed check as a refused key", async () => {
    shell.fail("check_auth", "error sending request");
    const u = await toStep(2);
    await u.type(screen.getByLabelText("API Key"), "good");
    await u.click(button("Validate"));
    expect(await screen.findByText("Invalid API key")).toBeTruthy();
  });

  it("takes typed coordinates, ignores what does not parse, and keeps them across tabs", async () => {
    const u = await toStep(3);
    const lat = screen.getByLabelText("Latitude") as HTMLInputElement;
    fireEvent.change(lat, { target: { value: "-" } });
    await u.click(screen.getByRole("tab", { name: "Map" }));
    expect(screen.getByText("Lat: 0.0000 | Lon: 0.0000")).toBeTruthy();
    await u.click(screen.getByRole("tab", { name: "Coordinates" }));
    fireEvent.change(screen.getByLabelText("Latitude"), { target: { value: "48.85661" } });
    fireEvent.change(screen.getByLabelText("Longitude"), { target: { value: "2.3522" } });
    await u.click(screen.getByRole("tab", { name: "Map" }));
    expect(screen.getByText("Lat: 48.8566 | Lon: 2.3522")).toBeTruthy();
  });

  it("picks the first device, lists again after a choice and clears the test result", async () => {
    const u = await toStep(4);
    await screen.findByText("Blog V4");
    await waitFor(() => expect(shell.callsOf("list_sdr_devices")).toHaveLength(2));
    expect(screen.getByText("Serial: 00000001")).toBeTruthy();
    expect(button(/Generic RTL2832U OEM/).getAttribute("aria-pressed")).toBe("true");

    await u.click(button("Test"));
    expect(await screen.findByText("Device healthy")).toBeTruthy();
    expect(button("✓ OK")).toBeTruthy();
    expect(shell.callsOf("test_sdr_device")).toEqual([{ index: 0 }]);

    await u.click(button(/Blog V4/));
    await waitFor(() => expect(shell.callsOf("list_sdr_devices")).toHaveLength(3));
    expect(button(/Blog V4/).getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByText("Test the device to verify it works")).toBeTruthy();
  });

  it("shows a failed device test in the status line", async () => {
    shell.on("test_sdr_device", () => ({ ok: false, message: "" }));
    const u = await toStep(4);
    await screen.findByText("Blog V4");
    await u.click(button("Test"));
    expect(await screen.findByText("Device test failed")).toBeTruthy();
    expect(button("Test")).toBeTruthy();
  });

  it.each([
    ["the daemon's own words", () => { throw new Error("SDR list failed: error sending request"); }, "SDR list failed: error sending request"],
    ["a failure without text", () => { throw ""; }, "Failed to list SDR devices"],
  ])("shows a failed listing with %s", async (_, reply, shown) => {
    shell.on("list_sdr_devices", reply);
    await toStep(4);
    expect(await screen.findByText(shown)).toBeTruthy();
    expect(screen.getByText("Make sure the daemon is running and try again.")).toBeTruthy();
    expect(button("Next").disabled).toBe(false);
  });

  it("says so when no dongle is plugged in", async () => {
    shell.on("list_sdr_devices", () => ({ devices: [] }));
    await toStep(4);
    expect(await screen.findByText("No SDR device detected — plug in your RTL-SDR dongle.")).toBeTruthy();
  });

  it("drops a listing that answers after the step was left", async () => {
    const answer = deferred();
    shell.on("list_sdr_devices", () => answer.promise);
    const u = await toStep(4);
    expect(screen.getByText("Scanning for SDR devices...")).toBeTruthy();
    await u.click(button("Next"));
    await act(async () => answer.resolve({ devices: DEVICES }));
    expect(screen.getByText("No device selected")).toBeTruthy();
  });

  it("offers a manual gain from 0 to 49.6 dB", async () => {
    const u = await toStep(4);
    expect(screen.getByText("Automatically adjust gain")).toBeTruthy();
    await u.click(button("MANUAL"));
    const slider = screen.getByRole("slider") as HTMLInputElement;
    expect([slider.min, slider.max, slider.step]).toEqual(["0", "49.6", "0.5"]);
    fireEvent.change(slider, { target: { value: "33.5" } });
    expect(screen.getByText("33.5").parentElement?.textContent).toBe("Gain: 33.5 dB");
  });

  it("summarises, saves the setup, starts scanning and opens the dashboard", async () => {
    const u = await toStep(5);
    expect(screen.getByText("Ready to launch")).toBeTruthy();
    const summary = Object.fromEntries(
      [...document.querySelectorAll("dl > div")].map((row) => [row.querySelector("dt")!.textContent, row.querySelector("dd")!.textContent]),
    );
    expect(summary).toEqual({
      Node: "DESKTOP-NODE-01",
      Account: "✓ Verified",
      "SDR device": "Generic RTL2832U OEM (#0)",
      Location: "0.0000°, 0.0000°",
      "Scan mode": "Both (LTE + FM)",
    });
    await u.click(button("⬡ Start mining"));
    expect((await screen.findByTestId("where")).textContent).toBe("/");
    expect(shell.commands().slice(-4)).toEqual(["save_setup_config", "start_daemon_scanning", "read_config", "update_node"]);
    expect(shell.callsOf("save_setup_config")).toEqual([{ setup: { api_key: "good", ...UNTOUCHED }, path: PATH }]);
    // The registered node takes the name and position at the service too.
    expect(shell.callsOf("update_node")).toEqual([
      {
        apiUrl: SERVICE,
        apiKey: "good",
        nodeId: NODE_ID,
        updates: { label: "DESKTOP-NODE-01", latitude: 0, longitude: 0, altitude_m: 0 },
      },
    ]);
  });

  it("says the settings were saved locally when the service cannot take them, and retries with the next press", async () => {
    shell.fail("update_node", "Update node failed (503): upstream unavailable");
    const u = await toStep(3);
    fireEvent.change(screen.getByLabelText("Node name"), { target: { value: "ROOFTOP-01" } });
    fireEvent.change(screen.getByLabelText("Latitude"), { target: { value: "52.52" } });
    await u.click(button("Next"));
    await screen.findByText("Blog V4");
    await u.click(button("Next"));
    await u.click(button("⬡ Start mining"));
    expect((await screen.findByRole("alert")).textContent).toBe(
      "Your settings were saved locally, but the service could not be updated: Update node failed (503): upstream unavailable",
    );
    expect(screen.getByText("Ready to launch")).toBeTruthy();
    expect(screen.queryByTestId("where")).toBeNull();
    // The save stands: nothing was written back or undone.
    expect(shell.commands().filter((c) => c !== "list_sdr_devices" && c !== "check_auth")).toEqual([
      "read_config",
      "save_setup_config",
      "start_daemon_scanning",
      "read_config",
      "update_node",
    ]);
    expect(written?.node).toMatchObject({ label: "ROOFTOP-01", location: { latitude: 52.52 } });

    shell.on("update_node", () => null);
    await u.click(button("⬡ Start mining"));
    expect((await screen.findByTestId("where")).textContent).toBe("/");
    expect(shell.callsOf("update_node").at(-1)).toMatchObject({ updates: { label: "ROOFTOP-01", latitude: 52.52 } });
  });

  it("says the settings were saved locally when the saved file cannot be read", async () => {
    const u = await toStep(5);
    shell.fail("read_config", "Read config failed: permission denied");
    await u.click(button("⬡ Start mining"));
    expect((await screen.findByRole("alert")).textContent).toBe(
      "Your settings were saved locally, but the service could not be updated: Read config failed: permission denied",
    );
    expect(shell.callsOf("update_node")).toEqual([]);
  });

  it.each([
    ["no id yet", ""],
    ["a placeholder id", "placeholder-1f2e"],
  ])("leaves the service to the registration for a node with %s", async (_, id) => {
    shell.on("save_setup_config", () => {
      written = { ...SET_UP, node: { ...SET_UP.node, id } };
      return null;
    });
    const u = await toStep(5);
    await u.click(button("⬡ Start mining"));
    expect((await screen.findByTestId("where")).textContent).toBe("/");
    expect(shell.callsOf("update_node")).toEqual([]);
  });

  it.each([
    ["the save", "save_setup_config", "Failed to reach daemon: error sending request", ["save_setup_config"]],
    ["the scanner start", "start_daemon_scanning", "Scanner start failed (500): busy", ["save_setup_config", "start_daemon_scanning"]],
  ])("stays on the last step and shows the text when %s fails", async (_, cmd, text, called) => {
    shell.fail(cmd, text);
    const u = await toStep(5);
    await u.click(button("⬡ Start mining"));
    expect((await screen.findByRole("alert")).textContent).toBe(text);
    expect(screen.queryByTestId("where")).toBeNull();
    expect(shell.commands().filter((c) => c === "save_setup_config" || c === "start_daemon_scanning")).toEqual(called);
    // Pressing again runs both again.
    shell.on(cmd, cmd === "save_setup_config" ? saveAsDaemon : () => null);
    await u.click(button("⬡ Start mining"));
    expect((await screen.findByTestId("where")).textContent).toBe("/");
  });

  it("writes no key but the signed-in account's, and says so", async () => {
    setSignedInKey("signed-in");
    try {
      const u = await toStep(5);
      await u.click(button("⬡ Start mining"));
      expect((await screen.findByRole("alert")).textContent).toBe(NOT_SIGNED_IN_KEY);
      expect(shell.callsOf("save_setup_config")).toEqual([]);
    } finally {
      setSignedInKey(undefined);
    }
  });

  it("disables both buttons while the finish runs", async () => {
    const answer = deferred();
    shell.on("save_setup_config", (a) => answer.promise.then(() => saveAsDaemon(a)));
    const u = await toStep(5);
    await u.click(button("⬡ Start mining"));
    expect(button("Starting up...").disabled).toBe(true);
    expect(button("Back").disabled).toBe(true);
    answer.resolve(null);
    await screen.findByTestId("where");
  });
});

// The node as an earlier setup and the settings screen left it.
const SET_UP: Config = {
  api: { url: SERVICE, key: "old-key" },
  node: {
    id: "node-7",
    hardware_type: "tier1_rtlsdr",
    label: "ROOF-01",
    location: { latitude: 52.52, longitude: 13.405, altitude_m: 34 },
  },
  daemon: { heartbeat_interval_secs: 15, submit_interval_secs: 30, status_bind: "127.0.0.1:8420" },
  sdr: { device_index: 1, sample_rate: 2400000, gain: 30, max_tuner_mhz: 1766 },
  region: "DE",
  ntrip: { caster_url: "caster.example", port: 2101, mountpoint: "MNT" },
};

function summary() {
  return Object.fromEntries(
    [...document.querySelectorAll("dl > div")].map((row) => [row.querySelector("dt")!.textContent, row.querySelector("dd")!.textContent]),
  );
}

describe("SetupWizard run again", () => {
  it("starts from the node's configuration and hands the file's path over with the answers", async () => {
    shell.on("read_config", () => structuredClone(SET_UP));
    const u = await toStep(3);
    expect(shell.callsOf("read_config")).toEqual([{ path: PATH }]);
    expect((screen.getByLabelText("Node name") as HTMLInputElement).value).toBe("ROOF-01");
    expect((screen.getByLabelText("Latitude") as HTMLInputElement).value).toBe("52.52");
    expect((screen.getByLabelText("Longitude") as HTMLInputElement).value).toBe("13.405");
    await u.click(button("Next"));
    await screen.findByText("Blog V4");
    expect(button(/Blog V4/).getAttribute("aria-pressed")).toBe("true");
    expect(button("MANUAL").getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByText("30.0").parentElement?.textContent).toBe("Gain: 30.0 dB");
    await u.click(button("Next"));
    expect(summary()).toMatchObject({ Node: "ROOF-01", "SDR device": "Blog V4 (#1)", Location: "52.5200°, 13.4050°" });
    await u.click(button("⬡ Start mining"));
    await screen.findByTestId("where");
    expect(shell.callsOf("save_setup_config")).toEqual([
      {
        setup: { ...UNTOUCHED, api_key: "good", node_name: "ROOF-01", latitude: 52.52, longitude: 13.405,
                 sdr_device_index: 1, gain_mode: "manual", gain_value: 30 },
        path: PATH,
      },
    ]);
  });

  it.each([
    ["a gain of 0 as the tuner's own", { gain: 0 }, "Blog V4 (#1)"],
    ["a device no longer plugged in as none chosen", { device_index: 5, gain: -1 }, "Generic RTL2832U OEM (#0)"],
  ])("takes %s", async (_, sdr, device) => {
    shell.on("read_config", () => ({ ...structuredClone(SET_UP), sdr: { ...SET_UP.sdr, ...sdr } }));
    const u = await toStep(4);
    await screen.findByText("Blog V4");
    await waitFor(() => expect(button(new RegExp(device.split(" (")[0])).getAttribute("aria-pressed")).toBe("true"));
    expect(button("AGC").getAttribute("aria-pressed")).toBe("true");
    await u.click(button("Next"));
    expect(summary()["SDR device"]).toBe(device);
  });

  it("lets the owner's edits stand when the configuration arrives after them", async () => {
    const answer = deferred<Config>();
    shell.on("read_config", () => answer.promise);
    const u = await toStep(3);
    await u.clear(screen.getByLabelText("Node name"));
    await u.type(screen.getByLabelText("Node name"), "SHED");
    await act(async () => answer.resolve(structuredClone(SET_UP)));
    expect((screen.getByLabelText("Node name") as HTMLInputElement).value).toBe("SHED");
    // Untouched, the position shown is the configured one.
    expect((screen.getByLabelText("Latitude") as HTMLInputElement).value).toBe("52.52");
  });

  it("starts from the first values when the configuration cannot be read", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    shell.fail("read_config", "TOML parse error at line 3");
    await toStep(3);
    await waitFor(() => expect(error).toHaveBeenCalledWith("[Setup] read_config failed:", "TOML parse error at line 3"));
    expect((screen.getByLabelText("Node name") as HTMLInputElement).value).toBe("DESKTOP-NODE-01");
    error.mockRestore();
  });
});
