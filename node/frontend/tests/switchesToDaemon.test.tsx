import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, render } from "@testing-library/react";
import { DaemonProcessControl, useDaemonControl } from "../src/state/DaemonProcessControl";
import { DaemonStatusHolder, SwitchesToDaemon } from "../src/state/DaemonStatus";
import {
  NETWORK_POLL_MS,
  NetworkSupportController,
  NODE_NOT_STARTED,
  NODE_START_DEADLINE_MS,
  NODE_STOPPED_ANSWERING,
  useNetworkSupport,
  type NetworkSupportValue,
} from "../src/state/NetworkSupportController";
import { RtkController, useRtk, type RtkValue } from "../src/state/RtkController";
import { STORE_RETRY_MS } from "../src/state/storeRead";
import { renderHook } from "@testing-library/react";
import { usePortHeld } from "../src/lib/daemon";
import { fakeDaemon, PORT_HELD } from "./fakeDaemon";
import { deferred, shell } from "./fakeShell";

const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

const STORED = { caster_url: "rtk2go.com", port: 2101, mountpoint: "BERLIN", username: "me", password: "pw" };
const RTK_ON = { enabled: true, provider: "RTK2GO", ...STORED };

let daemon: ReturnType<typeof fakeDaemon>;
// What get_daemon_status answers at each call: a status, or a failure.
let answering: boolean;
// Another user's program holds the port: the shell refuses to talk to it.
let foreign: boolean;
// The owner's daemon runs and does not answer (stopped, say).
let silent: boolean;
// The running daemon's start on the page's (fake) clock.
let startedAt: number;
const restart = () => (startedAt = performance.now());

beforeEach(() => {
  shell.reset();
  vi.useFakeTimers();
  daemon = fakeDaemon();
  answering = true;
  foreign = false;
  silent = false;
  startedAt = performance.now() - 500_000;
  shell.on("get_daemon_status", () => {
    if (foreign) throw new Error(PORT_HELD);
    if (silent) throw new Error("The daemon runs but does not answer (timed out): error sending request");
    if (!answering) throw new Error("Daemon status failed: error sending request");
    return { node_id: "n1", config_error: null, uptime_secs: Math.floor((performance.now() - startedAt) / 1000) };
  });
  shell.on("get_rtk_enabled", () => true);
  shell.on("get_rtk_config", () => STORED);
  shell.on("get_rtk_status", () => null);
  shell.on("get_network_support", () => true);
  shell.on("get_olostep_status", () => ({ installed: true, running: true }));
  shell.on("get_mysterium_status", () => ({ status: "ok" }));
});
afterEach(() => vi.useRealTimers());

// The window's network-support holder, as its screens see it.
let network: NetworkSupportValue;
function NetworkProbe() {
  network = useNetworkSupport();
  return null;
}

function openWindow() {
  return render(
    <DaemonProcessControl>
      <DaemonStatusHolder>
        <NetworkSupportController>
          <RtkController>
            <SwitchesToDaemon />
            <NetworkProbe />
          </RtkController>
        </NetworkSupportController>
      </DaemonStatusHolder>
    </DaemonProcessControl>,
  );
}

const pushes = () => daemon.requests.map((r) => [r.path, r.body]);
const BOTH = [
  ["/rtk-config", RTK_ON],
  ["/network-support", { enabled: true }],
];

describe("the stored switches follow the daemon", () => {
  it("reach a daemon found running, once while it stays up, and again after it was down", async () => {
    openWindow();
    await advance(0);
    expect(pushes()).toEqual(BOTH);
    await advance(30_000);
    expect(pushes()).toEqual(BOTH);

    answering = false;
    await advance(9000);
    expect(pushes()).toEqual(BOTH);
    answering = true;
    restart();
    await advance(3000);
    expect(pushes()).toEqual([...BOTH, ...BOTH]);
    await advance(9000);
    expect(pushes()).toHaveLength(4);
  });

  it.each([
    ["long running", 500_000],
    ["started a moment before the window", 1500],
  ])("reach a daemon restarted between two polls: %s", async (_, ago) => {
    startedAt = performance.now() - ago;
    openWindow();
    await advance(0);
    expect(pushes()).toEqual(BOTH);
    await advance(1000);
    restart();
    await advance(2000);
    expect(pushes()).toEqual([...BOTH, ...BOTH]);
    await advance(9000);
    expect(pushes()).toHaveLength(4);
  });

  it("reach a daemon that answers before the stored switches are read, once they are", async () => {
    const rtkSwitch = deferred<boolean>();
    const networkSwitch = deferred<boolean>();
    shell.on("get_rtk_enabled", () => rtkSwitch.promise);
    shell.on("get_network_support", () => networkSwitch.promise);
    openWindow();
    await advance(3000);
    expect(pushes()).toEqual([]);
    rtkSwitch.resolve(true);
    networkSwitch.resolve(true);
    await advance(0);
    expect(pushes()).toHaveLength(2);
    expect(pushes()).toEqual(expect.arrayContaining(BOTH));
  });

  it("reach a daemon that is up when the keyring first failed and answers later", async () => {
    shell.fail("get_rtk_enabled", "Couldn't access platform secure storage: the keyring did not answer within 10 s");
    shell.fail("get_network_support", "Couldn't access platform secure storage: the keyring did not answer within 10 s");
    openWindow();
    await advance(3000);
    expect(pushes()).toEqual([]);
    shell.on("get_rtk_enabled", () => true);
    shell.on("get_network_support", () => true);
    await advance(STORE_RETRY_MS + NETWORK_POLL_MS);
    expect(pushes()).toEqual(expect.arrayContaining(BOTH));
  });

  it("tell a daemon that did not confirm a push again at its next answer, until it confirms", async () => {
    let rtk!: RtkValue;
    const RtkProbe = () => {
      rtk = useRtk();
      return null;
    };
    render(
      <DaemonProcessControl>
        <DaemonStatusHolder>
          <RtkController>
            <RtkProbe />
          </RtkController>
        </DaemonStatusHolder>
      </DaemonProcessControl>,
    );
    await advance(0);
    shell.on("set_rtk_enabled", () => null);
    const sent = () => daemon.bodiesTo("/rtk-config");
    const before = sent().length;
    // The daemon runs and stops answering (stopped, say): the switch-off
    // times out, and so do the status reads.
    daemon.on("/rtk-config", "timeout");
    silent = true;
    await act(() => rtk.disable());
    expect(rtk.unconfirmed).toMatch(/^The daemon did not confirm that RTK is off/);
    await advance(9000);
    expect(sent()).toHaveLength(before + 1);
    // It answers again: told again at once, and the note goes with its confirmation.
    daemon.on("/rtk-config", { json: { message: "ok" } });
    silent = false;
    await advance(3000);
    expect(sent().slice(before)).toEqual([{ enabled: false }, { enabled: false }]);
    expect(rtk.unconfirmed).toBeNull();
    await advance(30_000);
    expect(sent()).toHaveLength(before + 2);
  });

  it("ask a daemon that refused a push nothing more, and keep saying so", async () => {
    let rtk!: RtkValue;
    const RtkProbe = () => {
      rtk = useRtk();
      return null;
    };
    shell.on("set_rtk_enabled", () => null);
    render(
      <DaemonProcessControl>
        <DaemonStatusHolder>
          <RtkController>
            <RtkProbe />
          </RtkController>
        </DaemonStatusHolder>
      </DaemonProcessControl>,
    );
    await advance(0);
    const before = daemon.bodiesTo("/rtk-config").length;
    daemon.on("/rtk-config", { status: 400, text: "bad request" });
    await act(() => rtk.disable());
    await advance(30_000);
    expect(daemon.bodiesTo("/rtk-config")).toHaveLength(before + 1);
    expect(rtk.unconfirmed).toMatch(/^The daemon did not confirm that RTK is off \(it answered 400\)/);
  });

  it("say nothing unconfirmed of a push while the status poll finds no daemon running", async () => {
    let rtk!: RtkValue;
    const RtkProbe = () => {
      rtk = useRtk();
      return null;
    };
    shell.on("set_rtk_enabled", () => null);
    render(
      <DaemonProcessControl>
        <DaemonStatusHolder>
          <RtkController>
            <RtkProbe />
          </RtkController>
        </DaemonStatusHolder>
      </DaemonProcessControl>,
    );
    answering = false;
    await advance(12_000);
    daemon.on("/rtk-config", "down");
    await act(() => rtk.disable());
    expect(rtk.unconfirmed).toBeNull();
  });

  it.each([
    ["both off", false, false, []],
    ["RTK only", true, false, [["/rtk-config", RTK_ON]]],
    ["network support only", false, true, [["/network-support", { enabled: true }]]],
  ])("push only what is on: %s", async (_, rtk, network, expected) => {
    shell.on("get_rtk_enabled", () => rtk);
    shell.on("get_network_support", () => network);
    openWindow();
    await advance(0);
    answering = false;
    await advance(9000);
    answering = true;
    await advance(3000);
    expect(pushes()).toEqual([...expected, ...expected]);
  });

  it("push nothing while no daemon answers", async () => {
    answering = false;
    openWindow();
    await advance(30_000);
    expect(pushes()).toEqual([]);
  });

  it("push nothing when the stored switches cannot be read", async () => {
    shell.fail("get_rtk_enabled", "Couldn't access platform secure storage");
    shell.fail("get_network_support", "Couldn't access platform secure storage");
    openWindow();
    await advance(3000);
    expect(pushes()).toEqual([]);
  });

  it("reach the side program this window starts, once it answers", async () => {
    answering = false;
    shell.on("get_rtk_enabled", () => false);
    shell.on("plugin:shell|spawn", () => ({ pid: 7 }));
    let start!: () => Promise<void>;
    function StartButton() {
      start = useDaemonControl().start;
      return null;
    }
    render(
      <DaemonProcessControl>
        <StartButton />
        <DaemonStatusHolder>
          <NetworkSupportController>
            <RtkController>
              <SwitchesToDaemon />
            </RtkController>
          </NetworkSupportController>
        </DaemonStatusHolder>
      </DaemonProcessControl>,
    );
    await advance(3000);
    await act(() => start());
    // Spawned, but not listening yet: nothing can be told.
    await advance(3000);
    expect(pushes()).toEqual([]);
    answering = true;
    await advance(3000);
    expect(pushes()).toEqual([["/network-support", { enabled: true }]]);
  });

  it("never count another user's program on the port as a daemon, and say so until the owner's answers", async () => {
    foreign = true;
    daemon.on("/rtk-config", "held").on("/network-support", "held");
    openWindow();
    const seen = renderHook(() => usePortHeld());
    await advance(30_000);
    expect(pushes()).toEqual([]);
    expect(seen.result.current).toBe(PORT_HELD);

    // The program goes and the owner's daemon takes the port.
    foreign = false;
    daemon.on("/rtk-config", {}).on("/network-support", {});
    restart();
    await advance(3000);
    expect(pushes()).toEqual(BOTH);
    expect(seen.result.current).toBeNull();
  });

  it.each([
    ["tell a daemon coming up that network support is on while the VPN node runs", true, BOTH],
    ["tell it nothing of network support while the VPN node does not run", false, [["/rtk-config", RTK_ON]]],
  ])("%s", async (_, running, expected) => {
    if (!running) shell.fail("get_mysterium_status", "error sending request for url (http://127.0.0.1:4050/healthcheck)");
    openWindow();
    await advance(0);
    expect(pushes()).toEqual(expected);
  });
});

describe("network support follows the VPN node's health", () => {
  let healthy: boolean;
  // The first request the running daemon got: a restarted one has network support off.
  let since: number;
  const daemonHas = () =>
    daemon.requests
      .slice(since)
      .filter((r) => r.path === "/network-support")
      .reduce((_, r) => (r.body as { enabled: boolean }).enabled, false);

  beforeEach(() => {
    healthy = true;
    since = 0;
    shell.on("get_rtk_enabled", () => false);
    shell.on("get_network_support", () => false);
    shell.on("set_network_support", () => null);
    shell.on("start_mysterium_node", () => "starting");
    shell.on("stop_mysterium_node", () => "stopped");
    shell.on("get_mysterium_status", () => {
      if (!healthy) throw new Error("error trying to connect");
      return { status: "ok" };
    });
  });

  interface Step {
    healthy: boolean;
    restart?: boolean;
    /** How long the step lasts: one health poll unless given. */
    lasts?: number;
  }
  it.each<{ name: string; startFails?: boolean; steps: Step[]; reason: string | null }>([
    { name: "the start fails", startFails: true, steps: [{ healthy: false }], reason: NODE_NOT_STARTED },
    {
      name: "the started node never answers",
      steps: [{ healthy: false }, { healthy: false, lasts: NODE_START_DEADLINE_MS }],
      reason: NODE_NOT_STARTED,
    },
    { name: "the health check dies", steps: [{ healthy: true }, { healthy: false }], reason: NODE_STOPPED_ANSWERING },
    { name: "the health check returns", steps: [{ healthy: false }, { healthy: true }], reason: null },
    {
      name: "the daemon restarts",
      steps: [{ healthy: true }, { healthy: true, restart: true }, { healthy: false }, { healthy: false, restart: true }],
      reason: NODE_STOPPED_ANSWERING,
    },
  ])("$name: the daemon has what the health poll finds", async ({ startFails, steps, reason }) => {
    if (startFails) shell.fail("start_mysterium_node", "Node start failed: Access is denied");
    openWindow();
    await advance(0);
    healthy = steps[0].healthy;
    // A started node that has not answered yet is waited for; the
    // steps go on meanwhile.
    act(() => void network.enable());
    await advance(0);
    for (const step of steps) {
      healthy = step.healthy;
      if (step.restart) {
        restart();
        since = daemon.requests.length;
      }
      await advance(step.lasts ?? NETWORK_POLL_MS);
      expect(network.isRunning).toBe(step.healthy);
      expect(daemonHas()).toBe(step.healthy);
    }
    expect(network.offReason).toBe(reason);
  });
});
