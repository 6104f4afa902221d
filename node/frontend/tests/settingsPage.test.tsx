import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { MemoryRouter } from "react-router-dom";
import type { Config, ConfigChanges } from "../src/lib/types";
import { checkLocation, LOCATION_SAVED, LOCATION_UNCONFIRMED, NOT_REGISTERED } from "../src/pages/settings/NodeSection";
import { KEY_ROTATED, COPIED_MS, ROTATION_CHECK_MS, ROTATION_SETTLE_MS } from "../src/pages/settings/AccountSection";
import { AUTO_CHECK_MS, BACK_TO_IDLE_MS, PACKAGE_MANAGED_NOTE } from "../src/pages/settings/ApplicationSection";
import { LOAD_LIMIT_MS, NODES_RETRY_MS, SettingsPage } from "../src/pages/SettingsPage";
import { SPLIT_RETRY_MS } from "../src/state/useNodeSplit";
import { AuthSession } from "../src/state/AuthSession";
import { DaemonStatusHolder } from "../src/state/DaemonStatus";
import { OTHER_KEY } from "../src/lib/backendAccess";
import { fakeDaemon, PORT_HELD } from "./fakeDaemon";
import { withChanges } from "./configFile";
import { CONFIG_DIR, deferred, shell } from "./fakeShell";

const PATH = `${CONFIG_DIR}/config.toml`;
const THIS_NODE = "node-3f1a9c2e-5b7d-4e8f";

function config(over: Partial<Config> = {}): Config {
  return {
    api: { url: "https://service.test", key: "file-key" },
    node: {
      id: THIS_NODE,
      hardware_type: "tier1_rtlsdr",
      label: "Configured label",
      location: { latitude: 52.5, longitude: 13.4, altitude_m: 34 },
    },
    daemon: { status_bind: "127.0.0.1:8420" },
    sdr: { device_index: 1, sample_rate: 2400000, gain: 25, max_tuner_mhz: 1766 },
    gps: { enabled: true },
    ...over,
  };
}

const node = (id: string, label: string | null) => ({
  id,
  hardware_type: "tier1_rtlsdr",
  label,
  latitude: null,
  longitude: null,
  altitude_m: null,
  status: "active",
  registered_at: "2026-01-01T00:00:00Z",
  last_seen_at: null,
  metadata: null,
});

let file: Config;

beforeEach(() => {
  shell.reset();
  file = config();
  shell.on("get_api_key", () => "file-key");
  shell.on("get_stored_email", () => "owner@example.com");
  shell.on("store_api_key", () => null);
  shell.on("clear_api_key", () => null);
  shell.on("read_config", () => structuredClone(file));
  shell.on("update_config", ({ changes }) => ((file = withChanges(file, changes as ConfigChanges)), structuredClone(file)));
  // Another node of the same account comes first: it must never be taken for this one.
  shell.on("fetch_nodes", () => ({ nodes: [node("node-other-1234567", "GARAGE"), node(THIS_NODE, "ROOF")] }));
  shell.on("update_node", () => null);
  shell.on("fetch_node_split", () => ({ split: null }));
  shell.on("plugin:app|version", () => "0.3.3");
  shell.on("get_auto_update", () => false);
});
afterEach(() => vi.useRealTimers());

function open(search = "") {
  return render(
    <MemoryRouter initialEntries={[`/settings${search}`]}>
      <AuthSession>
        <SettingsPage />
      </AuthSession>
    </MemoryRouter>,
  );
}

async function opened(search = "") {
  const view = open(search);
  await screen.findByRole("region", { name: "Node" });
  await waitFor(() => expect(shell.callsOf("get_auto_update")).toHaveLength(1));
  return view;
}

const region = (name: string) => within(screen.getByRole("region", { name }));

describe("opening", () => {
  it("shows the eight sections in order once the configuration is read", async () => {
    await opened();
    expect(screen.getAllByRole("region").map((r) => r.getAttribute("aria-label"))).toEqual([
      "Node",
      "Application",
      "Network Support",
      "RTK Provider",
      "Reward Split",
      "SDR Hardware",
      "Scanning Region",
      "Account",
    ]);
    expect(shell.callsOf("read_config")[0]).toEqual({ path: PATH });
    expect(shell.callsOf("fetch_nodes")).toEqual([{ apiUrl: "https://service.test", apiKey: "file-key" }]);
    expect(region("SDR Hardware").getByText("1")).toBeTruthy();
    expect(region("SDR Hardware").getByText("2400000")).toBeTruthy();
  });

  it("shows only the load error when the file cannot be read", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    shell.fail("read_config", "TOML parse error at line 3");
    open();
    await screen.findByText(`Failed to load config from ${PATH}: TOML parse error at line 3`);
    expect(screen.queryAllByRole("region")).toEqual([]);
    expect(error).toHaveBeenCalledWith("[Settings] read_config failed:", PATH, "TOML parse error at line 3");
  });

  it("offers a reload after 10 s without a configuration, and still takes one that arrives", async () => {
    vi.useFakeTimers();
    const reply = deferred<Config>();
    shell.on("read_config", () => reply.promise);
    open();
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByText("Loading configuration...")).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(LOAD_LIMIT_MS));
    expect(screen.getByText("Session expired — please reload to sign in.")).toBeTruthy();
    expect(screen.getByRole("button", { name: "Reload" })).toBeTruthy();
    await act(async () => reply.resolve(config()));
    expect(screen.getByRole("region", { name: "Node" })).toBeTruthy();
  });

  it("asks for no node list without a key in the file", async () => {
    file = config({ api: { url: "https://service.test", key: "" } });
    await opened();
    expect(shell.callsOf("fetch_nodes")).toEqual([]);
    expect(region("Node").getByText("Configured label")).toBeTruthy();
    expect(region("Node").getByText("node-3f1a9c2...")).toBeTruthy();
    expect(region("Node").queryByText(NOT_REGISTERED)).toBeNull();
    await region("Reward Split").findByText("No API key configured");
  });

  it("scrolls to the SDR section when asked to by the address", async () => {
    const scroll = vi.fn();
    Element.prototype.scrollIntoView = scroll;
    try {
      await opened("?tab=sdr");
      await waitFor(() => expect(scroll).toHaveBeenCalledWith({ behavior: "smooth", block: "start" }));
      expect(scroll.mock.contexts[0]).toBe(screen.getByRole("region", { name: "SDR Hardware" }));
    } finally {
      delete (Element.prototype as { scrollIntoView?: unknown }).scrollIntoView;
    }
  });
});

describe("this node", () => {
  it("opened again while the service fails, shows the node as last read, with the failure", async () => {
    const first = await opened();
    await region("Node").findByText("ROOF");
    first.unmount();
    shell.fail("fetch_nodes", "List nodes failed: error sending request");
    open();
    await screen.findByText("Network unavailable — check your connection");
    expect(region("Node").getByText("ROOF")).toBeTruthy();
    expect(region("Node").getByText("node-3f1a9c2...")).toBeTruthy();
  });

  describe("while the service fails", () => {
    const UNAVAILABLE = "Network unavailable — check your connection";
    /** What the screen claims about this node and its split. */
    function claims() {
      return {
        id: region("Node").queryByText("node-3f1a9c2...") !== null,
        name: ["ROOF", "Configured label"].find((t) => region("Node").queryByText(t) !== null) ?? null,
        failure: region("Node").queryByText(UNAVAILABLE) !== null,
        unregistered: screen.queryByText("No node registered.") !== null || screen.queryByText(NOT_REGISTERED) !== null,
        split: ["All rewards go to you.", "Loading split...", UNAVAILABLE].find((t) => region("Reward Split").queryByText(t)) ?? null,
      };
    }

    // Whether the list was read on an earlier visit; the node's id comes
    // from config.toml or the list, never "--", and only a list the
    // service sent may say the node is not registered. The screen asks
    // again while it is open, so the failure clears once the service answers.
    it.each([
      ["never read before", false, "Configured label"],
      ["read on an earlier visit", true, "ROOF"],
    ])("with the node list %s, shows the node, asks again and clears once the service answers", async (_, before, name) => {
      if (before) {
        const first = await opened();
        await region("Node").findByText("ROOF");
        first.unmount();
      }
      vi.useFakeTimers();
      shell.fail("fetch_nodes", "List nodes failed: error sending request for url (https://service.test/api/nodes): Operation timed out");
      shell.fail("fetch_node_split", "error sending request for url (https://service.test/api/nodes/x/split)");
      open();
      await act(() => vi.advanceTimersByTimeAsync(100));
      expect(claims()).toEqual({ id: true, name, failure: true, unregistered: false, split: UNAVAILABLE });
      await act(() => vi.advanceTimersByTimeAsync(3 * NODES_RETRY_MS));
      expect(claims()).toEqual({ id: true, name, failure: true, unregistered: false, split: UNAVAILABLE });

      shell.on("fetch_nodes", () => ({ nodes: [node(THIS_NODE, "ROOF")] }));
      shell.on("fetch_node_split", () => ({ split: null }));
      await act(() => vi.advanceTimersByTimeAsync(Math.max(NODES_RETRY_MS, SPLIT_RETRY_MS)));
      expect(claims()).toEqual({ id: true, name: "ROOF", failure: false, unregistered: false, split: "All rewards go to you." });
    });

    it("while the list is asked for, shows config.toml's id and claims no split", async () => {
      shell.hang("fetch_nodes");
      await opened();
      expect(claims()).toEqual({ id: true, name: "Configured label", failure: false, unregistered: false, split: "Loading split..." });
      expect(shell.callsOf("fetch_node_split")).toEqual([]);
    });

    it("shows no list another account read, after a sign-in to it without a sign-out", async () => {
      const first = await opened();
      await region("Node").findByText("ROOF");
      first.unmount();
      shell.on("get_api_key", () => "second-key");
      file = config({ api: { url: "https://service.test", key: "second-key" } });
      shell.fail("fetch_nodes", "error sending request");
      open();
      await screen.findByText(UNAVAILABLE);
      expect(claims()).toMatchObject({ id: true, name: "Configured label", unregistered: false });
    });
  });

  it("sends no key from config.toml that is not the signed-in one's", async () => {
    shell.on("get_api_key", () => "signed-in-key");
    await opened();
    await region("Node").findByText(OTHER_KEY);
    expect(shell.callsOf("fetch_nodes")).toEqual([]);
    expect(region("Node").getByText("node-3f1a9c2...")).toBeTruthy();
  });

  it("is the account's node with the configured id, not the first of the list", async () => {
    await opened();
    await region("Node").findByText("ROOF");
    expect(region("Node").getByText("node-3f1a9c2...")).toBeTruthy();
    await waitFor(() => expect(shell.callsOf("fetch_node_split")).toHaveLength(1));
    expect(shell.callsOf("fetch_node_split")[0].nodeId).toBe(THIS_NODE);
  });

  it("when the account lacks it, is said to be unregistered and is neither moved nor split", async () => {
    shell.on("fetch_nodes", () => ({ nodes: [node("node-other-1234567", "GARAGE")] }));
    await opened();
    await region("Node").findByText(NOT_REGISTERED);
    expect(region("Node").getByText("Configured label")).toBeTruthy();
    expect(region("Reward Split").getByText("No node registered.")).toBeTruthy();

    await userEvent.click(region("Node").getByRole("button", { name: "Edit Location" }));
    await userEvent.click(region("Node").getByRole("button", { name: "Save Location" }));
    await region("Node").findByText(LOCATION_SAVED);
    expect(shell.callsOf("update_config")).toHaveLength(1);
    expect(shell.callsOf("update_node")).toEqual([]);
    expect(shell.callsOf("fetch_node_split")).toEqual([]);
  });
});

describe("location", () => {
  it.each([
    [["", "", ""], { latitude: 0, longitude: 0, altitude_m: 0 }],
    [["90", "-180", "-12.5"], { latitude: 90, longitude: -180, altitude_m: -12.5 }],
    [["  ", "180", "8848"], { latitude: 0, longitude: 180, altitude_m: 8848 }],
    [["90.0001", "0", "0"], "Latitude must be a number between -90 and 90."],
    [["north", "0", "0"], "Latitude must be a number between -90 and 90."],
    [["0", "-180.5", "0"], "Longitude must be a number between -180 and 180."],
    [["0", "0", "high"], "Altitude must be a number."],
    // The first failing check is the one reported.
    [["100", "200", "x"], "Latitude must be a number between -90 and 90."],
  ])("reads %j as %j", ([lat, lon, alt], expected) => {
    const result = checkLocation(lat, lon, alt);
    expect(typeof expected === "string" ? result.error : result.location).toEqual(expected);
  });

  async function saveLocation(lat: string) {
    const u = userEvent.setup();
    await u.click(region("Node").getByRole("button", { name: "Edit Location" }));
    expect((region("Node").getByLabelText("Altitude (m)") as HTMLInputElement).value).toBe("34");
    await u.clear(region("Node").getByLabelText("Latitude"));
    await u.type(region("Node").getByLabelText("Latitude"), lat);
    await u.click(region("Node").getByRole("button", { name: "Save Location" }));
  }

  it("writes the whole file with the new position, then moves this node at the service", async () => {
    await opened();
    await region("Node").findByText("ROOF");
    await saveLocation("48.85");
    await region("Node").findByText(LOCATION_SAVED);
    expect(file).toEqual(config({ node: { ...config().node, location: { latitude: 48.85, longitude: 13.4, altitude_m: 34 } } }));
    expect(shell.callsOf("update_node")).toEqual([
      { apiUrl: "https://service.test", apiKey: "file-key", nodeId: THIS_NODE, updates: { latitude: 48.85, longitude: 13.4, altitude_m: 34 } },
    ]);
    expect(region("Node").getByText("48.8500")).toBeTruthy();
  });

  it("writes the file only for a node that still has its placeholder id", async () => {
    file = config({ node: { ...config().node, id: "placeholder-7c2e" } });
    shell.on("fetch_nodes", () => Promise.reject("Fetch nodes failed (500): "));
    await opened();
    await saveLocation("1");
    await region("Node").findByText(LOCATION_SAVED);
    expect(shell.callsOf("update_node")).toEqual([]);
    expect(file.node.location.latitude).toBe(1);
  });

  // What was saved and what was not: config.toml first, then the service.
  it.each([
    ["the service refuses", "update_node", "Update node failed (403): forbidden", 10, 1,
      "Saved in config.toml; the service was not told: Update node failed (403): forbidden"],
    // The request went out whole: it may still be applied, so nothing says it was not.
    ["the service does not answer", "update_node", "error sending request for url (https://service.test/api/nodes): Operation timed out after 30000 milliseconds with 0 bytes received", 10, 1,
      LOCATION_UNCONFIRMED],
    // Nothing went out.
    ["the service cannot be reached in time", "update_node", "error sending request for url (https://service.test/api/nodes): Connection timed out after 10001 milliseconds", 10, 1,
      "Saved in config.toml; the service was not told: error sending request for url (https://service.test/api/nodes): Connection timed out after 10001 milliseconds"],
    ["config.toml cannot be written", "update_config", "Permission denied (os error 13)", 52.5, 0,
      "Save failed: Permission denied (os error 13)"],
  ])("keeps the editor open and says so when %s", async (_, command, reason, latitude, told, text) => {
    shell.fail(command, reason);
    await opened();
    await region("Node").findByText("ROOF");
    await saveLocation("10");
    await region("Node").findByText(text);
    expect(file.node.location.latitude).toBe(latitude);
    expect(shell.callsOf("update_node")).toHaveLength(told);
    expect(region("Node").getByRole("button", { name: "Save Location" })).toBeTruthy();
  });
});

describe("config.toml edited by hand while the screen is open", () => {
  const SAVED_REGION = "Saved — the new region applies the next time the daemon restarts.";

  it("keeps the hand edit: each save changes only its own keys in the file as it is then", async () => {
    const daemon = fakeDaemon();
    daemon.on("/config/write", { json: { message: "Config written" } });
    shell.on("rotate_api_key", () => "new-key");
    const u = userEvent.setup();
    await opened();
    await region("Node").findByText("ROOF");
    // The dashboard's advice, followed by hand, with the screen open.
    file = { ...file, daemon: { status_bind: "0.0.0.0:8420" }, gps: { enabled: false } };

    await u.click(region("Node").getByRole("button", { name: "Edit Location" }));
    await u.clear(region("Node").getByLabelText("Latitude"));
    await u.type(region("Node").getByLabelText("Latitude"), "10");
    await u.click(region("Node").getByRole("button", { name: "Save Location" }));
    await region("Node").findByText(LOCATION_SAVED);
    fireEvent.change(region("Scanning Region").getByLabelText("Region"), { target: { value: "FR" } });
    await region("Scanning Region").findByText(SAVED_REGION);
    await u.click(region("Account").getByRole("button", { name: "Rotate" }));
    await region("Account").findByText(KEY_ROTATED);

    expect(shell.callsOf("update_config")).toEqual([
      { path: PATH, changes: { node: { location: { latitude: 10, longitude: 13.4, altitude_m: 34 } } } },
      { path: PATH, changes: { region: "FR" } },
      { path: PATH, changes: { api: { key: "new-key" } } },
    ]);
    expect(file).toEqual({
      ...config({ region: "FR", daemon: { status_bind: "0.0.0.0:8420" }, gps: { enabled: false } }),
      api: { url: "https://service.test", key: "new-key" },
      node: { ...config().node, location: { latitude: 10, longitude: 13.4, altitude_m: 34 } },
    });
    // The running daemon writes the file from what it is handed: the file
    // as it is, not the screen's copy from when it opened.
    expect(daemon.bodiesTo("/config/write")).toEqual([file]);
  });

  it("says why and keeps the stored values when the file cannot be read at the moment of saving", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const why = `Nothing was written: ${PATH} cannot be read: TOML parse error at line 3, column 1`;
    shell.fail("update_config", why);
    const before = structuredClone(file);
    await opened();
    fireEvent.change(region("Scanning Region").getByLabelText("Region"), { target: { value: "FR" } });
    await region("Scanning Region").findByText(`Failed to save region: ${why}`);
    expect((region("Scanning Region").getByLabelText("Region") as HTMLSelectElement).value).toBe("AUTO");
    expect(file).toEqual(before);
  });
});

describe("the daemon's bind, as the shell judges it", () => {
  // The shell's words, as get_daemon_status carries them.
  const UNREADABLE =
    'config.toml sets the daemon\'s status_bind to "127.0.0.1:99999", which cannot be read (invalid port value). A ' +
    "daemon started with it serves nowhere, so its status and figures cannot be shown here. Set status_bind = " +
    '"127.0.0.1:8420" in config.toml and start the daemon again.';
  const OPEN =
    'The daemon\'s status_bind in config.toml, "[::]:8420", serves on every network interface of this machine: every ' +
    "machine on the network can read the daemon's status and position. Changes stay refused to callers on other " +
    'machines. To keep the status to this machine, set status_bind = "127.0.0.1:8420" in config.toml and start the ' +
    "daemon again.";
  it.each([
    ["cannot be read", () => Promise.reject(new Error(`error sending request: Connection refused\n${UNREADABLE}`)), UNREADABLE],
    ["is on every interface", () => ({ version: "0.3.3", node_id: THIS_NODE, bind_open_to_network: OPEN }), OPEN],
  ])("says so above the sections when it %s", async (_, answer, shown) => {
    shell.on("get_daemon_status", answer);
    render(
      <MemoryRouter initialEntries={["/settings"]}>
        <AuthSession>
          <DaemonStatusHolder>
            <SettingsPage />
          </DaemonStatusHolder>
        </AuthSession>
      </MemoryRouter>,
    );
    await screen.findByRole("region", { name: "Node" });
    expect((await screen.findByText(shown)).closest("[role=alert]")).toBeTruthy();
  });
});

describe("account", () => {
  // No daemon runs here.
  beforeEach(() => {
    fakeDaemon().on("/config/write", "down");
  });

  it("hides the key until asked, and copies it", async () => {
    const write = vi.fn(async () => {});
    Object.defineProperty(navigator, "clipboard", { value: { writeText: write }, configurable: true });
    await opened();
    const account = region("Account");
    expect(account.getByTestId("api-key").textContent).toBe("•".repeat(32));
    await userEvent.click(account.getByRole("button", { name: "Show API key" }));
    expect(account.getByTestId("api-key").textContent).toBe("file-key");
    await userEvent.click(account.getByRole("button", { name: "Copy API key" }));
    expect(write).toHaveBeenCalledWith("file-key");
  });

  it("says that a sign-out with a keyring that does not answer failed, and signs out once at a time", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    const cleared = deferred<null>();
    shell.on("clear_api_key", () => cleared.promise);
    await opened();
    const button = region("Account").getByRole("button", { name: "Sign out" });
    for (let i = 0; i < 5; i++) fireEvent.click(button);
    expect(shell.callsOf("clear_api_key")).toHaveLength(1);
    expect((button as HTMLButtonElement).disabled).toBe(true);
    cleared.reject(new Error("Couldn't access platform secure storage: the keyring did not answer within 10 s"));
    const note = await region("Account").findByText(/^Sign-out failed/);
    expect(note.getAttribute("role")).toBe("alert");
    expect(note.textContent).toBe(
      "Sign-out failed: you are still signed in (Couldn't access platform secure storage: the keyring did not answer within 10 s). Try again.",
    );
    expect((button as HTMLButtonElement).disabled).toBe(false);
  });

  it("keeps the check mark until 2 s after the second of two copies", async () => {
    Object.defineProperty(navigator, "clipboard", { value: { writeText: async () => {} }, configurable: true });
    await opened();
    vi.useFakeTimers();
    const copy = () => region("Account").getByRole("button", { name: "Copy API key" });
    const checked = () => copy().querySelector(".text-success") !== null;
    await act(async () => fireEvent.click(copy()));
    await act(() => vi.advanceTimersByTimeAsync(1500));
    await act(async () => fireEvent.click(copy()));
    await act(() => vi.advanceTimersByTimeAsync(COPIED_MS - 1));
    expect(checked()).toBe(true);
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(checked()).toBe(false);
  });

  it("rotates with the signed-in key at the file's service, and keeps the new key in both places", async () => {
    shell.on("rotate_api_key", () => "new-key");
    await opened();
    await userEvent.click(region("Account").getByRole("button", { name: "Rotate" }));
    await region("Account").findByText(KEY_ROTATED);
    expect(shell.callsOf("rotate_api_key")).toEqual([{ apiUrl: "https://service.test", apiKey: "file-key" }]);
    expect(shell.callsOf("store_api_key")).toEqual([{ key: "new-key", email: "owner@example.com" }]);
    expect(file).toEqual(config({ api: { url: "https://service.test", key: "new-key" } }));
  });

  it.each([
    ["refuses the rotation", "Key rotation failed (401): expired", "Session expired — please sign in again"],
    // The request went out whole: the service may still rotate, and the new key would then reach no one.
    ["does not answer the rotation in time",
      "error sending request for url (https://service.test/api/auth/rotate-key): Operation timed out after 10001 milliseconds with 0 bytes received",
      "The service did not confirm the rotation in time; it may still arrive there. If it does, this key stops working: sign in again for a new one."],
    // Nothing went out.
    ["cannot be reached in time",
      "error sending request for url (https://service.test/api/auth/rotate-key): Connection timed out after 10001 milliseconds",
      "Network unavailable — check your connection"],
  ])("changes nothing here when the service %s", async (_, reason, shown) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    shell.fail("rotate_api_key", reason);
    await opened();
    await userEvent.click(region("Account").getByRole("button", { name: "Show API key" }));
    await userEvent.click(region("Account").getByRole("button", { name: "Rotate" }));
    await region("Account").findByText(shown);
    expect(region("Account").getByTestId("api-key").textContent).toBe("file-key");
    expect(shell.callsOf("store_api_key")).toEqual([]);
    expect(shell.callsOf("update_config")).toEqual([]);
  });

  // The service held the rotation past the call's limit: whether it made it
  // shows in whether the key is still taken.
  const ROTATION_UNCONFIRMED =
    "The service did not confirm the rotation in time; it may still arrive there. If it does, this key stops working: sign in again for a new one.";
  it.each([
    ["still takes the key until long enough has passed", () => true,
      "The service did not rotate the key: this key still works."],
    ["refuses the key later", (checks: number) => checks < 3,
      "The service refuses this key now: the rotation may have been made without its answer reaching here. Sign in again for a new key."],
  ])("after a rotation that got no answer, asks whether the key still works: the service %s", async (_, works, said) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    shell.fail("rotate_api_key",
      "error sending request for url (https://service.test/api/auth/rotate-key): Operation timed out after 10001 milliseconds with 0 bytes received");
    let checks = 0;
    shell.on("check_auth", () => works(++checks));
    await opened();
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const rotateButton = () => region("Account").getByRole("button", { name: "Rotate" }) as HTMLButtonElement;
    await act(async () => fireEvent.click(rotateButton()));
    await region("Account").findByText(ROTATION_UNCONFIRMED);
    // A second rotation now would race the first.
    expect(rotateButton().disabled).toBe(true);
    await act(() => vi.advanceTimersByTimeAsync(ROTATION_SETTLE_MS + ROTATION_CHECK_MS));
    await region("Account").findByText(said);
    expect(region("Account").queryByText(ROTATION_UNCONFIRMED)).toBeNull();
    expect(rotateButton().disabled).toBe(false);
    expect(shell.callsOf("check_auth")[0]).toEqual({ apiUrl: "https://service.test", apiKey: "file-key" });
    const asked = checks;
    await act(() => vi.advanceTimersByTimeAsync(3 * ROTATION_CHECK_MS));
    expect(checks).toBe(asked);
  });

  it.each([
    ["the credential store", "store_api_key", /credential store could not keep it \(Platform secure storage failure: locked\)/, "new-key"],
    ["config.toml", "update_config", /config\.toml could not be written \(Platform secure storage failure: locked\)/, "file-key"],
  ])("never reports a rotation as done when %s did not take the new key", async (_, failing, shown, keyInFile) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    shell.on("rotate_api_key", () => "new-key");
    shell.fail(failing, "Platform secure storage failure: locked");
    await opened();
    await userEvent.click(region("Account").getByRole("button", { name: "Rotate" }));
    await region("Account").findByText(shown);
    expect(region("Account").queryByText(KEY_ROTATED)).toBeNull();
    // The other place still gets the key, and the screen holds it.
    expect(shell.callsOf("store_api_key")).toHaveLength(1);
    expect(shell.callsOf("update_config")).toHaveLength(1);
    expect(file.api.key).toBe(keyInFile);
    await userEvent.click(region("Account").getByRole("button", { name: "Show API key" }));
    expect(region("Account").getByTestId("api-key").textContent).toBe("new-key");
    // The log names the failure, never the key.
    expect(JSON.stringify(error.mock.calls)).not.toContain("new-key");
  });
});

describe("key rotation and the running daemon", () => {
  let daemon: ReturnType<typeof fakeDaemon>;
  beforeEach(() => {
    daemon = fakeDaemon();
    shell.on("rotate_api_key", () => "new-key");
  });
  const rotated = config({ api: { url: "https://service.test", key: "new-key" } });

  it.each([
    ["takes the new key at once", { json: { message: "Config written" } }, KEY_ROTATED],
    ["is not there: it reads the key from config.toml when it starts", "down" as const, KEY_ROTATED],
    [
      "refuses it: the owner is told to restart it",
      { status: 422, text: "Failed to deserialize the JSON body into the target type: missing field `sdr`" },
      "Key rotated, but the running daemon did not take it (422: Failed to deserialize the JSON body into the target " +
        "type: missing field `sdr`). Restart the daemon to use the new key.",
    ],
    [
      "answers with a page: its status alone is said",
      { status: 502, text: "<!DOCTYPE html><html><body><h1>Bad gateway</h1></body></html>" },
      "Key rotated, but the running daemon did not take it (502). Restart the daemon to use the new key.",
    ],
  ])("a daemon that %s", async (_, reply, shown) => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    daemon.on("/config/write", reply);
    await opened();
    await userEvent.click(region("Account").getByRole("button", { name: "Rotate" }));
    await region("Account").findByText(shown);
    // The whole configuration as the screen holds it, with the new key:
    // the daemon writes config.toml from it.
    expect(daemon.bodiesTo("/config/write")).toEqual([rotated]);
    expect(daemon.requests[0].contentType).toBe("application/json");
    expect(file).toEqual(rotated);
    expect(JSON.stringify(error.mock.calls)).not.toContain("new-key");
  });

  it("saves the key but sends another user's program on the daemon's port nothing, and says so", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    daemon.on("/config/write", "held");
    await opened();
    expect(screen.queryByText(PORT_HELD)).toBeNull();
    await userEvent.click(region("Account").getByRole("button", { name: "Rotate" }));
    await region("Account").findByText(`Key rotated and saved. ${PORT_HELD}.`);
    expect(file).toEqual(rotated);
    expect(shell.callsOf("store_api_key")).toHaveLength(1);
    // Above the sections, as long as the port stays held, with what the owner can do.
    expect(screen.getByText(PORT_HELD)).toBeTruthy();
    expect(
      screen.getByText(
        "To free the port, find that program with ss -ltnp 'sport = :8420' (run as root to see other users' programs) " +
          "and end it, or ask that user or an administrator to end it. Then start the daemon again.",
      ),
    ).toBeTruthy();
  });

  it("counts config.toml as written when the daemon that took the key wrote it", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    shell.fail("update_config", "Permission denied (os error 13)");
    await opened();
    await userEvent.click(region("Account").getByRole("button", { name: "Rotate" }));
    await region("Account").findByText(KEY_ROTATED);
    expect(shell.callsOf("update_config")).toHaveLength(1);
  });

  it("hands the daemon nothing and says so when config.toml cannot be read at the moment of the rotation", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    daemon.on("/config/write", { json: { message: "Config written" } });
    await opened();
    const why = "TOML parse error at line 3, column 1";
    shell.fail("read_config", why);
    await userEvent.click(region("Account").getByRole("button", { name: "Rotate" }));
    await region("Account").findByText(
      `Key rotated, but config.toml could not be written (${why}). The daemon keeps using the old key.`,
    );
    expect(daemon.bodiesTo("/config/write")).toEqual([]);
    expect(shell.callsOf("update_config")).toEqual([]);
    expect(shell.callsOf("store_api_key")).toHaveLength(1);
  });

  it("tells the daemon before anything else is saved", async () => {
    const order: string[] = [];
    daemon.spy.mockImplementation(async () => (order.push("daemon"), { status: 200, body: "{}" }));
    shell.on("store_api_key", () => (order.push("store_api_key"), null));
    shell.on("update_config", ({ changes }) => (order.push("update_config"), (file = withChanges(file, changes as ConfigChanges))));
    await opened();
    await userEvent.click(region("Account").getByRole("button", { name: "Rotate" }));
    await region("Account").findByText(KEY_ROTATED);
    expect(order).toEqual(["daemon", "store_api_key", "update_config"]);
  });
});

describe("application", () => {
  it("shows the version and the start-at-login switch, and sets it through the framework", async () => {
    let registered = false;
    shell.on("plugin:autostart|is_enabled", () => registered);
    shell.on("plugin:autostart|enable", () => ((registered = true), null));
    await opened();
    await region("Application").findByText("v0.3.3");
    const toggle = region("Application").getByRole("switch", { name: "Start on system boot" });
    await userEvent.click(toggle);
    await waitFor(() => expect(toggle.getAttribute("aria-checked")).toBe("true"));
    expect(shell.calls.map((c) => c.cmd).filter((c) => c.startsWith("plugin:autostart"))).toEqual([
      "plugin:autostart|is_enabled",
      "plugin:autostart|enable",
      "plugin:autostart|is_enabled",
    ]);
  });

  it("keeps a switch as it was when setting it fails", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    shell.fail("set_auto_update", "store locked");
    await opened();
    const toggle = region("Application").getByRole("switch", { name: "Auto-update" });
    await userEvent.click(toggle);
    await waitFor(() => expect(error).toHaveBeenCalledWith("Auto-update preference failed:", "store locked"));
    expect(toggle.getAttribute("aria-checked")).toBe("false");
  });

  it("reads 0.0.0 when the version cannot be read", async () => {
    shell.fail("plugin:app|version", "nope");
    await opened();
    expect(region("Application").getByText("v0.0.0")).toBeTruthy();
  });

  const button = (name: string | RegExp) => region("Application").getByRole("button", { name });

  it.each([
    ["no update", () => null, "✓ Up to date"],
    ["a failing check", () => Promise.reject("feed unreachable"), "Check failed"],
  ])("after %s shows the outcome for 3 s, then offers the check again", async (_, reply, shown) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    shell.on("plugin:updater|check", reply);
    await opened();
    vi.useFakeTimers();
    await act(async () => fireEvent.click(button("Check for updates")));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(button(shown)).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(BACK_TO_IDLE_MS - 1));
    expect(button(shown)).toBeTruthy();
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(button("Check for updates")).toBeTruthy();
  });

  it("keeps a found update when the check before it was about to go back to idle", async () => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    let calls = 0;
    shell.on("plugin:updater|check", () =>
      ++calls === 1 ? Promise.reject("feed unreachable") : { version: "0.4.0", currentVersion: "0.3.3", date: null, body: null },
    );
    await opened();
    vi.useFakeTimers();
    await act(async () => fireEvent.click(button("Check for updates")));
    await act(() => vi.advanceTimersByTimeAsync(0));
    await act(async () => fireEvent.click(button("Check failed")));
    await act(() => vi.advanceTimersByTimeAsync(2 * BACK_TO_IDLE_MS));
    expect(button("v0.4.0 available")).toBeTruthy();
  });

  it.each([
    ["an announced size", 1000, ["Downloading 0%", "Downloading 25%", "Downloading 100%"]],
    ["no announced size", null, ["Downloading 0%", "Downloading 0%", "Downloading 100%"]],
  ])("installs an update with %s, showing the share, then restarts", async (_, size, seen) => {
    shell.on("plugin:updater|check", () => ({ version: "0.4.0", currentVersion: "0.3.3", date: null, body: null }));
    const steps = [deferred(), deferred(), deferred()];
    shell.on("plugin:updater|download_and_install", async ({ channel }) => {
      const progress = (event: string, data: unknown) => shell.emit("plugin:updater|progress", { channel, event, data });
      progress("Started", { contentLength: size });
      await steps[0].promise;
      progress("Progress", { chunkLength: 250 });
      await steps[1].promise;
      progress("Finished", {});
      await steps[2].promise;
      return null;
    });
    shell.on("plugin:process|restart", () => new Promise(() => {}));
    await opened();
    await userEvent.click(button("Check for updates"));
    await userEvent.click(await region("Application").findByRole("button", { name: "v0.4.0 available" }));
    for (let i = 0; i < 3; i++) {
      await region("Application").findByRole("button", { name: seen[i] });
      expect((button(seen[i]) as HTMLButtonElement).disabled).toBe(true);
      steps[i].resolve(null);
    }
    await waitFor(() => expect(shell.callsOf("plugin:process|restart")).toHaveLength(1));
  });

  it("keeps Check failed after a refused package until the owner checks again", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    shell.on("plugin:updater|check", () => ({ version: "0.4.0", currentVersion: "0.3.3", date: null, body: null }));
    shell.fail("plugin:updater|download_and_install", "signature verification failed");
    await opened();
    await userEvent.click(button("Check for updates"));
    await userEvent.click(await region("Application").findByRole("button", { name: "v0.4.0 available" }));
    await region("Application").findByRole("button", { name: "Check failed" });
    expect(error).toHaveBeenCalledWith("Update install failed:", "signature verification failed");
    expect(shell.callsOf("plugin:process|restart")).toEqual([]);
    vi.useFakeTimers();
    await act(() => vi.advanceTimersByTimeAsync(2 * BACK_TO_IDLE_MS));
    expect(button("Check failed")).toBeTruthy();
  });

  describe("on an installation the system's package manager updates", () => {
    const managed = { version: "0.4.0", currentVersion: "0.3.3", date: null, body: null, packageManaged: true };
    const offered = { ...managed, packageManaged: undefined };

    it("names the update, says who installs it and offers no install", async () => {
      shell.on("plugin:updater|check", () => managed);
      await opened();
      expect(region("Application").queryByText(PACKAGE_MANAGED_NOTE)).toBeNull();
      await userEvent.click(button("Check for updates"));
      await region("Application").findByText(PACKAGE_MANAGED_NOTE);
      const shown = button("v0.4.0 available") as HTMLButtonElement;
      expect(shown.disabled).toBe(true);
      await userEvent.click(shown);
      vi.useFakeTimers();
      await act(() => vi.advanceTimersByTimeAsync(2 * BACK_TO_IDLE_MS));
      expect(button("v0.4.0 available")).toBeTruthy();
      expect(region("Application").queryByText("Check failed")).toBeNull();
      expect(shell.callsOf("plugin:updater|check")).toHaveLength(1);
      expect(shell.callsOf("plugin:updater|download_and_install")).toEqual([]);
    });

    it("learns it from the check before an install too, and installs nothing", async () => {
      let calls = 0;
      shell.on("plugin:updater|check", () => (++calls === 1 ? offered : managed));
      await opened();
      await userEvent.click(button("Check for updates"));
      await userEvent.click(await region("Application").findByRole("button", { name: "v0.4.0 available" }));
      await region("Application").findByText(PACKAGE_MANAGED_NOTE);
      expect((button("v0.4.0 available") as HTMLButtonElement).disabled).toBe(true);
      expect(shell.callsOf("plugin:updater|download_and_install")).toEqual([]);
      expect(shell.callsOf("plugin:process|restart")).toEqual([]);
    });
  });

  it("goes back to idle when the update is gone at install time", async () => {
    let calls = 0;
    shell.on("plugin:updater|check", () => (++calls === 1 ? { version: "0.4.0", currentVersion: "0.3.3", date: null, body: null } : null));
    await opened();
    await userEvent.click(button("Check for updates"));
    await userEvent.click(await region("Application").findByRole("button", { name: "v0.4.0 available" }));
    await region("Application").findByRole("button", { name: "Check for updates" });
    expect(shell.callsOf("plugin:updater|download_and_install")).toEqual([]);
  });

  it.each([
    ["checks 2 s after opening", false, 1],
    ["makes no check when the screen is left within the 2 s", true, 0],
  ])("with auto-update on, %s", async (_, leave, checks) => {
    vi.useFakeTimers();
    shell.on("get_auto_update", () => true);
    shell.on("plugin:updater|check", () => null);
    const view = open();
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.getByRole("switch", { name: "Auto-update" }).getAttribute("aria-checked")).toBe("true");
    if (leave) view.unmount();
    await act(() => vi.advanceTimersByTimeAsync(AUTO_CHECK_MS));
    expect(shell.callsOf("plugin:updater|check")).toHaveLength(checks);
  });
});
