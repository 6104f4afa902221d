import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, renderHook, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import type { ReactNode } from "react";
import { installingText, NetworkSupportSection } from "../src/pages/settings/NetworkSupportSection";
import {
  INSTALL_PROGRESS_EVENT,
  NETWORK_POLL_MS,
  NetworkSupportController,
  NODE_NOT_RUNNING,
  NODE_NOT_STARTED,
  NODE_START_DEADLINE_MS,
  NODE_STOPPED_ANSWERING,
  useNetworkSupport,
} from "../src/state/NetworkSupportController";
import { STORE_RETRY_MS } from "../src/state/storeRead";
import { fakeDaemon } from "./fakeDaemon";
import { deferred, shell } from "./fakeShell";

const wrapper = ({ children }: { children: ReactNode }) => <NetworkSupportController>{children}</NetworkSupportController>;

let daemon: ReturnType<typeof fakeDaemon>;
// The partner browser as the commands see it.
let browser: { installed: boolean; running: boolean; firstRun: boolean };

beforeEach(() => {
  shell.reset();
  daemon = fakeDaemon();
  browser = { installed: true, running: false, firstRun: true };
  shell.on("get_network_support", () => false);
  shell.on("set_network_support", () => null);
  shell.on("get_olostep_status", () => ({ installed: browser.installed, running: browser.running }));
  shell.on("install_olostep", () => ((browser.installed = true), null));
  shell.on("start_olostep", () => ((browser.running = true), null));
  shell.on("stop_olostep", () => ((browser.running = false), null));
  shell.on("get_olostep_first_run", () => browser.firstRun);
  shell.on("set_olostep_first_run", ({ done }) => ((browser.firstRun = done as boolean), null));
  shell.on("get_mysterium_status", () => ({ status: "ok" }));
  shell.on("start_mysterium_node", () => "starting");
  shell.on("stop_mysterium_node", () => "stopped");
  shell.on("install_mysterium_supervisor", () => "installed");
});
afterEach(() => vi.useRealTimers());

async function holder() {
  const hook = renderHook(() => useNetworkSupport(), { wrapper });
  await waitFor(() => expect(shell.callsOf("get_network_support")).toHaveLength(1));
  await act(async () => {});
  return hook;
}

/** Starts `enable` and returns it once the partner browser's installation runs. */
async function enableUntilInstalling(result: { current: ReturnType<typeof useNetworkSupport> }) {
  let enabling!: Promise<void>;
  act(() => {
    enabling = result.current.enable();
  });
  await waitFor(() => expect(result.current.olostepInstalling).toBe(true));
  // Wrapped: an async function would wait for a promise it returns.
  return { enabling };
}

describe("start", () => {
  it("stops a partner browser that runs while the switch is off, and tells the daemon nothing", async () => {
    browser.running = true;
    const { result } = await holder();
    await waitFor(() => expect(shell.callsOf("stop_olostep")).toHaveLength(1));
    expect(result.current).toMatchObject({ isEnabled: false, olostepInstalled: true, olostepRunning: false });
    expect(shell.callsOf("get_mysterium_status")).toEqual([]);
    expect(daemon.requests).toEqual([]);
  });

  it("with the switch stored on shows it on, skips the disclosure and polls, starting nothing", async () => {
    browser.running = true;
    shell.on("get_network_support", () => true);
    const { result } = await holder();
    await waitFor(() => expect(result.current.isRunning).toBe(true));
    expect(result.current).toMatchObject({ isEnabled: true, firstRunAcknowledged: true, olostepRunning: true });
    expect(shell.commands().filter((c) => c.startsWith("start_") || c.startsWith("stop_"))).toEqual([]);
    expect(daemon.requests).toEqual([]);
  });

  it("takes progress events at once and goes on even while the shell has not confirmed the listener", async () => {
    shell.hang("plugin:event|listen");
    browser.installed = false;
    const { result } = await holder();
    expect(result.current.olostepInstalled).toBe(false);
    act(() => shell.emit(INSTALL_PROGRESS_EVENT, { status: "complete", bytes_downloaded: 1, total_bytes: 1, error: null }));
    expect(result.current.olostepInstalled).toBe(true);
  });

  it("does nothing more when the stored switch cannot be read", async () => {
    shell.fail("get_network_support", "Couldn't access platform secure storage");
    const { result } = await holder();
    expect(result.current.isEnabled).toBe(false);
    expect(shell.callsOf("get_olostep_status")).toEqual([]);
  });
});

describe("enable", () => {
  it("installs a missing browser showing its progress, starts it visibly once, hidden afterwards", async () => {
    browser = { installed: false, running: false, firstRun: false };
    const install = deferred();
    shell.on("install_olostep", () => install.promise);
    const { result } = await holder();
    const { enabling } = await enableUntilInstalling(result);
    act(() => shell.emit(INSTALL_PROGRESS_EVENT, { status: "downloading", bytes_downloaded: 3, total_bytes: 8, error: null }));
    expect(installingText(result.current.olostepProgress)).toBe("Installing... (38%)");
    act(() => shell.emit(INSTALL_PROGRESS_EVENT, { status: "complete", bytes_downloaded: 8, total_bytes: 8, error: null }));
    expect(result.current).toMatchObject({ olostepInstalled: true, olostepInstalling: false });
    browser.installed = true;
    install.resolve(null);
    await act(() => enabling);

    expect(shell.callsOf("set_network_support")).toEqual([{ enabled: true }]);
    expect(shell.callsOf("start_olostep")).toEqual([{ hidden: false }]);
    expect(shell.callsOf("set_olostep_first_run")).toEqual([{ done: true }]);
    expect(daemon.bodiesTo("/network-support")).toEqual([{ enabled: true }]);
    expect(result.current).toMatchObject({ isEnabled: true, isStarting: false, error: null });

    await act(() => result.current.disable());
    await act(() => result.current.enable());
    expect(shell.callsOf("install_olostep")).toHaveLength(1);
    expect(shell.callsOf("start_olostep")).toEqual([{ hidden: false }, { hidden: true }]);
  });

  it.each([
    ["supervisor not installed", true],
    ["myst binary not found next to app", true],
    ["Node start failed: No such file or directory (os error 2)", true],
    ["Node start failed: Access is denied", false],
  ])("a VPN node that fails with %j leaves the switch on, the daemon untold and the browser stopped", async (text, offerInstall) => {
    shell.fail("start_mysterium_node", text);
    shell.fail("get_mysterium_status", "error trying to connect");
    const { result } = await holder();
    await act(() => result.current.enable());
    expect(result.current).toMatchObject({ isEnabled: true, error: text, needsSupervisorInstall: offerInstall, olostepRunning: false });
    expect(daemon.requests).toEqual([]);
    // Network support reads off, so no partner browser runs.
    expect(shell.callsOf("start_olostep")).toEqual([]);
    expect(browser.running).toBe(false);
  });

  it("starts nothing and says so when the switch cannot be stored", async () => {
    shell.fail("set_network_support", "Platform secure storage failure: locked");
    const { result } = await holder();
    await act(() => result.current.enable());
    expect(result.current).toMatchObject({ isEnabled: false, isStarting: false, error: "Platform secure storage failure: locked" });
    expect(shell.commands().filter((c) => c.startsWith("start_") || c === "install_olostep")).toEqual([]);
    expect(daemon.requests).toEqual([]);
  });

  it("logs partner-browser failures and keeps their reason apart from the VPN node's error", async () => {
    vi.useFakeTimers();
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    shell.fail("start_olostep", "Olostep not installed");
    const { result } = renderHook(() => useNetworkSupport(), { wrapper });
    await act(() => vi.advanceTimersByTimeAsync(0));
    await act(() => result.current.enable());
    expect(result.current.error).toBeNull();
    expect(result.current.olostepError).toBe("Olostep not installed");
    expect(error).toHaveBeenCalledWith("[NetworkSupport] Olostep start failed:", expect.objectContaining({ message: "Olostep not installed" }));
    // Cleared by the next switch, and once the poll finds the browser running.
    await act(() => result.current.disable());
    expect(result.current.olostepError).toBeNull();
    await act(() => result.current.enable());
    expect(result.current.olostepError).toBe("Olostep not installed");
    browser.running = true;
    await act(() => vi.advanceTimersByTimeAsync(NETWORK_POLL_MS));
    expect(result.current).toMatchObject({ olostepRunning: true, olostepError: null });
  });

  it("starts no partner browser once the owner has switched off during the installation", async () => {
    browser.installed = false;
    const install = deferred();
    shell.on("install_olostep", () => install.promise);
    const { result } = await holder();
    const { enabling } = await enableUntilInstalling(result);
    await act(() => result.current.disable());
    install.resolve(null);
    await act(() => enabling);
    expect(shell.callsOf("start_olostep")).toEqual([]);
    expect(result.current).toMatchObject({ isEnabled: false, isStarting: false });
    expect(daemon.bodiesTo("/network-support").at(-1)).toEqual({ enabled: false });
  });
});

describe("disable and the poll", () => {
  it("tells the daemon even when stopping the partners fails", async () => {
    shell.on("get_network_support", () => true);
    shell.fail("stop_mysterium_node", "taskkill missing");
    shell.fail("stop_olostep", "boom");
    shell.fail("set_network_support", "store locked");
    const { result } = await holder();
    await act(() => result.current.disable());
    expect(daemon.bodiesTo("/network-support")).toEqual([{ enabled: false }]);
    expect(result.current).toMatchObject({ isEnabled: false, isRunning: false, olostepRunning: false, status: null });
  });

  it("logs a daemon that answers the push with an error status", async () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    daemon.on("/network-support", { status: 422, json: { message: "bad" } });
    const { result } = await holder();
    await act(() => result.current.disable());
    expect(error).toHaveBeenCalledWith("[NetworkSupport] daemon notify failed:", 422);
  });

  it("checks the VPN node every 10 s while on: a reply clears an error, a failure reads Disconnected", async () => {
    vi.useFakeTimers();
    shell.fail("start_mysterium_node", "Node start failed: busy");
    const { result } = renderHook(() => useNetworkSupport(), { wrapper });
    await act(() => vi.advanceTimersByTimeAsync(0));
    shell.fail("get_mysterium_status", "error sending request");
    await act(() => result.current.enable());
    expect(result.current).toMatchObject({ isRunning: false, error: "Node start failed: busy" });
    shell.on("get_mysterium_status", () => ({ status: "ok" }));
    await act(() => vi.advanceTimersByTimeAsync(NETWORK_POLL_MS));
    expect(result.current).toMatchObject({ isRunning: true, error: null, status: { status: "ok" } });
    const polls = shell.callsOf("get_mysterium_status").length;
    await act(() => result.current.disable());
    await act(() => vi.advanceTimersByTimeAsync(3 * NETWORK_POLL_MS));
    expect(shell.callsOf("get_mysterium_status")).toHaveLength(polls);
  });

  it("installs the supervisor on request and keeps its failure", async () => {
    const { result } = await holder();
    shell.fail("install_mysterium_supervisor", "");
    await act(() => result.current.installSupervisor());
    expect(result.current.error).toBe("Install failed");
    shell.on("install_mysterium_supervisor", () => "installed");
    await act(() => result.current.installSupervisor());
    expect(result.current).toMatchObject({ error: null, needsSupervisorInstall: false });
  });
});

describe("NetworkSupportSection", () => {
  async function section() {
    render(
      <NetworkSupportController>
        <NetworkSupportSection />
      </NetworkSupportController>,
    );
    await waitFor(() => expect(shell.callsOf("get_olostep_status")).toHaveLength(1));
  }
  const toggle = () => screen.getByRole("switch", { name: "Network Support" });

  it("asks first: the switch opens the disclosure and stays off; Not now closes it", async () => {
    await section();
    await userEvent.click(toggle());
    expect(screen.getByText(/This uses the Mysterium protocol/)).toBeTruthy();
    expect(toggle().getAttribute("aria-checked")).toBe("false");
    await userEvent.click(screen.getByRole("button", { name: "Not now" }));
    expect(screen.queryByText(/This uses the Mysterium protocol/)).toBeNull();
    expect(shell.callsOf("set_network_support")).toEqual([]);
  });

  it("enables from the disclosure, then switches off and on again without asking", async () => {
    await section();
    await userEvent.click(toggle());
    await userEvent.click(screen.getByRole("button", { name: "Enable" }));
    await screen.findByText("VPN Node");
    await waitFor(() => expect(screen.getAllByText("Running")).toHaveLength(2));
    await userEvent.click(toggle());
    await waitFor(() => expect(toggle().getAttribute("aria-checked")).toBe("false"));
    await userEvent.click(toggle());
    expect(screen.queryByText(/This uses the Mysterium protocol/)).toBeNull();
    await waitFor(() => expect(shell.callsOf("set_network_support")).toHaveLength(3));
  });

  it("offers the supervisor install under the failure's text", async () => {
    shell.fail("start_mysterium_node", "supervisor not installed");
    shell.on("get_mysterium_status", () => Promise.reject("error sending request"));
    await section();
    await userEvent.click(toggle());
    await userEvent.click(screen.getByRole("button", { name: "Enable" }));
    await screen.findByText("supervisor not installed");
    expect(screen.getByText("Disconnected")).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: "Install Network Service (requires admin)" }));
    await waitFor(() => expect(screen.queryByRole("button", { name: /Install Network Service/ })).toBeNull());
  });

  it("says the VPN node is starting while it has not answered yet, and no failure", async () => {
    shell.on("get_mysterium_status", () => Promise.reject("error trying to connect"));
    await section();
    await userEvent.click(toggle());
    await userEvent.click(screen.getByRole("button", { name: "Enable" }));
    await screen.findByText("Starting...");
    await waitFor(() => expect(shell.callsOf("get_mysterium_status").length).toBeGreaterThan(1));
    expect(screen.getByText("Starting...")).toBeTruthy();
    expect(screen.queryByText(NODE_NOT_STARTED)).toBeNull();
  });

  it("says both that the switch is stored on and that nothing runs when the VPN node did not start", async () => {
    shell.fail("start_mysterium_node", "supervisor not installed");
    shell.on("get_mysterium_status", () => Promise.reject("error sending request"));
    await section();
    await userEvent.click(toggle());
    await userEvent.click(screen.getByRole("button", { name: "Enable" }));
    await screen.findByText("supervisor not installed");
    const shown = screen.getByRole("region", { name: "Network Support" }).textContent ?? "";
    expect(shown).toContain("Saved: on");
    expect(shown).toContain("Network support is switched on but not running: the VPN node did not start.");
    expect(shown).not.toContain("Network support is off");
  });

  it("shows a failure that left the switch off", async () => {
    shell.fail("set_network_support", "Platform secure storage failure: locked");
    await section();
    await userEvent.click(toggle());
    await userEvent.click(screen.getByRole("button", { name: "Enable" }));
    await screen.findByText("Platform secure storage failure: locked");
    expect(toggle().getAttribute("aria-checked")).toBe("false");
  });

  const NO_KEY =
    "Olostep installer refused: this build has no key to verify the installer's signature with, so it never runs a downloaded installer";
  it.each([
    ["an installer this build may not run", "install_olostep", NO_KEY],
    ["a browser that does not start", "start_olostep", "Failed to start Olostep: Permission denied (os error 13)"],
  ])("says under Web Support why it stays stopped: %s", async (_, command, reason) => {
    vi.spyOn(console, "error").mockImplementation(() => {});
    browser.installed = command === "start_olostep";
    shell.fail(command, reason);
    await section();
    await userEvent.click(toggle());
    await userEvent.click(screen.getByRole("button", { name: "Enable" }));
    const shown = await screen.findByText(reason);
    expect(shown.getAttribute("role")).toBe("alert");
    expect(screen.getByText("Web Support").parentElement?.textContent).toBe("Web SupportStopped");
    // Switched off, the reason goes with the status block.
    await userEvent.click(toggle());
    await waitFor(() => expect(screen.queryByText(reason)).toBeNull());
  });

  it.each([
    [null, "Installing..."],
    [{ status: "downloading", bytes_downloaded: 10, total_bytes: null, error: null }, "Installing..."],
    [{ status: "downloading", bytes_downloaded: 10, total_bytes: 0, error: null }, "Installing..."],
    [{ status: "downloading", bytes_downloaded: 1, total_bytes: 3, error: null }, "Installing... (33%)"],
  ])("reads the install progress %j as %j", (progress, text) => {
    expect(installingText(progress)).toBe(text);
  });
});

describe("the VPN node as the owner sees it", () => {
  // The node as a process: started and stopped by the shell's commands, it
  // answers its health check from `answersFrom` (ms on the page's clock)
  // while it runs, or never (null).
  let node: { running: boolean; answersFrom: number | null };
  type Behaviour = "at once" | "after 6 s" | "never" | "exits at once";
  let behaviour: Behaviour;
  const starts: Record<Behaviour, () => typeof node> = {
    "at once": () => ({ running: true, answersFrom: Date.now() }),
    "after 6 s": () => ({ running: true, answersFrom: Date.now() + 6000 }),
    never: () => ({ running: true, answersFrom: null }),
    "exits at once": () => ({ running: false, answersFrom: null }),
  };

  beforeEach(() => {
    vi.useFakeTimers();
    node = { running: false, answersFrom: null };
    shell.on("start_mysterium_node", () => ((node = starts[behaviour]()), "starting"));
    shell.on("stop_mysterium_node", () => ((node.running = false), "stopped"));
    shell.on("get_mysterium_status", () =>
      node.running && node.answersFrom !== null && Date.now() >= node.answersFrom
        ? { status: "ok" }
        : Promise.reject("error trying to connect: Connection refused"),
    );
  });

  /** What the section says under the switch: the VPN node's row, and the reason it is off when one shows. */
  function underSwitch(): string {
    const row = [...document.querySelectorAll("span")].find((e) => e.textContent === "VPN Node")?.parentElement;
    const status = row?.lastElementChild?.textContent ?? "(no row)";
    const reason = [NODE_NOT_STARTED, NODE_NOT_RUNNING, NODE_STOPPED_ANSWERING].find((t) => screen.queryByText(t));
    const shown = reason ? `${status}: ${reason}` : status;
    // A conclusion the window holds (and tells the daemon) but does not show yet.
    const held = screen.getByTestId("held-reason").dataset.reason;
    return held && held !== reason ? `${shown} [holds: ${held}]` : shown;
  }
  function HeldReason() {
    return <i data-testid="held-reason" data-reason={useNetworkSupport().offReason ?? ""} />;
  }

  const S = 1000;
  const AFTER_DEADLINE = NODE_START_DEADLINE_MS + 5 * S;
  // Events and checks on the page's clock from the owner's enable (or the
  // window's start): at each check, the text under the switch, the switch,
  // what the daemon was last told (null: nothing), whether a node runs and
  // whether the partner browser runs. Network support that reads off has
  // no partner browser running either.
  type Step =
    | { at: number; do: "kill" | "back" | "switch" }
    | { at: number; text: string; on: boolean; told: boolean | null; running: boolean; browser: boolean };
  const table: [string, Behaviour, boolean, Step[]][] = [
    ["a node that answers at once", "at once", true, [
      { at: 0.5 * S, text: "Running", on: true, told: true, running: true, browser: true },
      { at: AFTER_DEADLINE, text: "Running", on: true, told: true, running: true, browser: true },
    ]],
    ["a node that answers after 6 s", "after 6 s", true, [
      { at: 1 * S, text: "Starting...", on: true, told: null, running: true, browser: false },
      { at: 5 * S, text: "Starting...", on: true, told: null, running: true, browser: false },
      { at: 7.5 * S, text: "Running", on: true, told: true, running: true, browser: true },
      { at: AFTER_DEADLINE, text: "Running", on: true, told: true, running: true, browser: true },
    ]],
    ["a node that never answers", "never", true, [
      { at: 1 * S, text: "Starting...", on: true, told: null, running: true, browser: false },
      { at: NODE_START_DEADLINE_MS - 2 * S, text: "Starting...", on: true, told: null, running: true, browser: false },
      { at: AFTER_DEADLINE, text: `Disconnected: ${NODE_NOT_STARTED}`, on: true, told: null, running: false, browser: false },
    ]],
    ["a node that exits at once", "exits at once", true, [
      { at: 1 * S, text: "Starting...", on: true, told: null, running: false, browser: false },
      { at: AFTER_DEADLINE, text: `Disconnected: ${NODE_NOT_STARTED}`, on: true, told: null, running: false, browser: false },
    ]],
    ["a node killed after answering", "at once", true, [
      { at: 1 * S, text: "Running", on: true, told: true, running: true, browser: true },
      { at: 20 * S, do: "kill" },
      { at: 20 * S + NETWORK_POLL_MS + S, text: `Disconnected: ${NODE_STOPPED_ANSWERING}`, on: true, told: false, running: false, browser: false },
    ]],
    ["a node back after being killed", "at once", true, [
      { at: 20 * S, do: "kill" },
      { at: 20 * S + NETWORK_POLL_MS + S, text: `Disconnected: ${NODE_STOPPED_ANSWERING}`, on: true, told: false, running: false, browser: false },
      { at: 35 * S, do: "back" },
      { at: 35 * S + NETWORK_POLL_MS + S, text: "Running", on: true, told: true, running: true, browser: true },
    ]],
    ["no node, at the window's start with the switch on and the browser running", "at once", false, [
      { at: 1 * S, text: `Disconnected: ${NODE_NOT_RUNNING}`, on: true, told: null, running: false, browser: false },
      { at: AFTER_DEADLINE, text: `Disconnected: ${NODE_NOT_RUNNING}`, on: true, told: null, running: false, browser: false },
    ]],
    // The first start, switched off, must not end the second one's wait.
    ["off and on again while a node that answers after 6 s starts", "after 6 s", true, [
      { at: 0.3 * S, do: "switch" },
      { at: 0.5 * S, do: "switch" },
      { at: 3 * S, text: "Starting...", on: true, told: false, running: true, browser: false },
      { at: 5 * S, text: "Starting...", on: true, told: false, running: true, browser: false },
      { at: 8 * S, text: "Running", on: true, told: true, running: true, browser: true },
    ]],
  ];

  it.each(table)("%s", async (_, kind, enable, steps) => {
    behaviour = kind;
    if (!enable) {
      shell.on("get_network_support", () => true);
      browser.running = true;
    }
    render(
      <NetworkSupportController>
        <NetworkSupportSection />
        <HeldReason />
      </NetworkSupportController>,
    );
    await act(() => vi.advanceTimersByTimeAsync(0));
    const toggle = () => screen.getByRole("switch", { name: "Network Support" });
    if (enable) {
      act(() => void fireEvent.click(toggle()));
      act(() => void fireEvent.click(screen.getByRole("button", { name: "Enable" })));
    }
    const start = Date.now();
    const seen = [];
    const wanted = [];
    for (const step of steps) {
      await act(() => vi.advanceTimersByTimeAsync(start + step.at - Date.now()));
      if ("do" in step) {
        if (step.do === "switch") act(() => void fireEvent.click(toggle()));
        else node = step.do === "kill" ? { running: false, answersFrom: null } : starts["at once"]();
        continue;
      }
      const told = daemon.bodiesTo("/network-support").at(-1) as { enabled: boolean } | undefined;
      seen.push({
        at: step.at,
        text: underSwitch(),
        on: toggle().getAttribute("aria-checked") === "true",
        told: told ? told.enabled : null,
        running: node.running,
        browser: browser.running,
      });
      wanted.push(step);
    }
    expect(seen).toEqual(wanted);
    // The window's start starts no node of its own.
    if (!enable) expect(shell.callsOf("start_mysterium_node")).toEqual([]);
  });
});

describe("a keyring that answers late", () => {
  const AWAY = "Couldn't access platform secure storage: the keyring did not answer within 10 s";

  it("shows the switch as unread, writes and stops nothing, and reads it again on the timer and on Try again", async () => {
    vi.useFakeTimers();
    shell.fail("get_network_support", AWAY);
    let ns!: ReturnType<typeof useNetworkSupport>;
    const Probe = () => {
      ns = useNetworkSupport();
      return null;
    };
    render(
      <NetworkSupportController>
        <Probe />
        <NetworkSupportSection />
      </NetworkSupportController>,
    );
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(screen.queryByRole("switch", { name: "Network Support" })).toBeNull();
    expect(screen.getByRole("alert").textContent).toContain(`could not be read from the keyring (${AWAY})`);
    await act(() => ns.disable());
    await act(() => ns.enable());
    expect([shell.callsOf("set_network_support"), shell.callsOf("stop_mysterium_node"), daemon.requests]).toEqual([[], [], []]);
    // Try again while the keyring is still away: still unread.
    fireEvent.click(screen.getByRole("button", { name: "Try again" }));
    await act(() => vi.advanceTimersByTimeAsync(0));
    expect(shell.callsOf("get_network_support")).toHaveLength(2);
    // The keyring answers: the timer reads the switch, on, and the poll watches the VPN node.
    shell.on("get_network_support", () => true);
    await act(() => vi.advanceTimersByTimeAsync(STORE_RETRY_MS));
    expect(screen.getByRole("switch", { name: "Network Support" }).getAttribute("aria-checked")).toBe("true");
    expect(shell.callsOf("get_mysterium_status").length).toBeGreaterThan(0);
    expect(shell.callsOf("set_network_support")).toEqual([]);
  });
});
