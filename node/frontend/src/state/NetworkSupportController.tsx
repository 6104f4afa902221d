import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { listen } from "../bridge";
import { postToDaemon } from "../lib/daemon";
import { errorText } from "../lib/friendlyError";
import { settingsCommands } from "../lib/settingsCommands";
import { useChainedPoll } from "./poll";
import { useReadAgain, type StoreRead } from "./storeRead";

export const NETWORK_POLL_MS = 10_000;
/**
 * How long a VPN node just started has to answer its first health check.
 * A real node connects to its network and registers before its local
 * interface answers, which takes it several seconds and, on a slow line,
 * well over half a minute; one that has not answered in 90 s is taken as
 * not started and is stopped.
 */
export const NODE_START_DEADLINE_MS = 90_000;
/** How often a starting VPN node is asked for its health until it answers. */
export const NODE_START_CHECK_MS = 1000;
export const INSTALL_PROGRESS_EVENT = "olostep-install-progress";

/** Why network support does not run while its switch is stored on. */
export const NODE_NOT_STARTED = "Network support is switched on but not running: the VPN node did not start.";
export const NODE_STOPPED_ANSWERING = "Network support is switched on but not running: the VPN node stopped answering.";
/** With the switch on as stored, while this window has started no VPN node and none answers. */
export const NODE_NOT_RUNNING =
  "Network support is switched on but not running: the VPN node is not running. Switch network support off and on to start it.";

export interface OlostepInstallProgress {
  status: string;
  bytes_downloaded: number;
  total_bytes: number | null;
  error: string | null;
}

interface NetworkSupportState {
  isEnabled: boolean;
  /** Whether the stored switch is known; while it is not, nothing of it is shown or written. */
  stored: StoreRead;
  /** Why the stored switch could not be read. */
  readError: string | null;
  isRunning: boolean;
  isStarting: boolean;
  status: unknown;
  error: string | null;
  /** With the switch on and the VPN node not answering: why the daemon is told network support is off. */
  offReason: string | null;
  needsSupervisorInstall: boolean;
  showDisclosure: boolean;
  firstRunAcknowledged: boolean;
  olostepInstalled: boolean;
  olostepRunning: boolean;
  olostepInstalling: boolean;
  olostepProgress: OlostepInstallProgress | null;
  /** Why the partner browser did not start: the failing command's text. */
  olostepError: string | null;
}

export interface NetworkSupportValue extends NetworkSupportState {
  /** Reads the stored switch again, when it could not be read. */
  readAgain(): Promise<void>;
  enable(): Promise<void>;
  disable(): Promise<void>;
  installSupervisor(): Promise<void>;
  acknowledgeFirstRun(): void;
  setShowDisclosure(open: boolean): void;
  /** Tells a daemon that has just come up that network support is on, when the switch is on and the VPN node answers. */
  resendToDaemon(): Promise<void>;
}

const INITIAL: NetworkSupportState = {
  isEnabled: false,
  stored: "reading",
  readError: null,
  isRunning: false,
  isStarting: false,
  status: null,
  error: null,
  offReason: null,
  needsSupervisorInstall: false,
  showDisclosure: false,
  firstRunAcknowledged: false,
  olostepInstalled: false,
  olostepRunning: false,
  olostepInstalling: false,
  olostepProgress: null,
  olostepError: null,
};

export const NETWORK_SUPPORT_ABSENT: NetworkSupportValue = {
  ...INITIAL,
  readAgain: async () => {},
  enable: async () => {},
  disable: async () => {},
  installSupervisor: async () => {},
  acknowledgeFirstRun: () => {},
  setShowDisclosure: () => {},
  resendToDaemon: async () => {},
};

const NetworkSupportContext = createContext<NetworkSupportValue>(NETWORK_SUPPORT_ABSENT);

export const useNetworkSupport = () => useContext(NetworkSupportContext);

/** Failures of the VPN node's start that mean its supervisor or program is missing. */
function wantsSupervisor(text: string): boolean {
  return text.includes("install") || text.includes("not found") || text.includes("No such file");
}

/**
 * Tells the running daemon whether network support is on, which it reports
 * with its heartbeats; whether it took it. A daemon that is not running
 * learns it when it comes up.
 */
async function pushNetworkSupport(enabled: boolean): Promise<boolean> {
  try {
    const reply = await postToDaemon("/network-support", { enabled });
    if (!reply.ok) console.error("[NetworkSupport] daemon notify failed:", reply.status);
    return reply.ok;
  } catch {
    // The daemon is not running.
    return false;
  }
}

/**
 * The partner applications' state for the whole window: the stored switch,
 * the VPN node, the partner browser and its installation.
 */
export function NetworkSupportController({ children }: { children: ReactNode }) {
  const [state, setState] = useState<NetworkSupportState>(INITIAL);
  const alive = useRef(true);
  // Each switch-off starts a new round; an enable from an earlier round
  // starts nothing more once the owner has switched the feature off.
  const round = useRef(0);
  // Read by resendToDaemon; always set with the state.
  const enabledRef = useRef(false);
  // Settles once the stored switch has been read (or could not be).
  const loaded = useRef<Promise<void>>(Promise.resolve());
  // What the daemon has, as far as this window told it; null until a daemon
  // has come up (which starts with network support off). It is on only
  // while the VPN node shares: the switch on and the node answering its
  // health check, as the last check found.
  const told = useRef<boolean | null>(null);
  // The VPN node has answered since the switch was last turned on.
  const answered = useRef(false);
  // Starts of the VPN node waiting for its first answer: until then a
  // failed health check is no news. Counted per start, so that a start
  // switched off and on again does not end the newer start's wait.
  const starting = useRef(0);
  // The window stopped the partner browser because it concluded network
  // support is off while the switch is on; a node answering again brings
  // the browser back.
  const browserStoppedForOff = useRef(false);
  // This window has asked for the VPN node's start (since the switch was
  // last turned on); without that, a node that does not answer was never
  // started here and did not fail to start.
  const startAsked = useRef(false);

  const storedRef = useRef<StoreRead>("reading");
  const reading = useRef<Promise<void> | null>(null);

  const patch = useCallback((p: Partial<NetworkSupportState>) => {
    if (!alive.current) return;
    if (p.isEnabled !== undefined) enabledRef.current = p.isEnabled;
    if (p.stored !== undefined) storedRef.current = p.stored;
    setState((s) => ({ ...s, ...p }));
  }, []);

  // The stored switch, and the partner browser that must not run with it off.
  const read = useCallback(() => {
    if (reading.current) return reading.current;
    reading.current = (async () => {
      let enabled: boolean;
      try {
        enabled = (await settingsCommands.get_network_support()) === true;
      } catch (e) {
        patch({ stored: "unread", readError: errorText(e) || "The keyring did not answer" });
        return;
      }
      patch({
        stored: "read",
        readError: null,
        ...(enabled ? { isEnabled: true, firstRunAcknowledged: true } : { isEnabled: false }),
      });
      // Not waited for: the switch is known from here.
      void (async () => {
        try {
          const olostep = await settingsCommands.get_olostep_status();
          patch({ olostepInstalled: olostep.installed === true, olostepRunning: olostep.running === true });
          // The browser belongs to the feature: with the switch off it must not run.
          if (!enabled && olostep.running) {
            await settingsCommands.stop_olostep();
            patch({ olostepRunning: false });
          }
        } catch {
          // The poll reports what it finds once the feature is on.
        }
      })();
    })().finally(() => {
      reading.current = null;
    });
    return reading.current;
  }, [patch]);

  useEffect(() => {
    alive.current = true;
    const abort = new AbortController();
    // The handler takes events from the moment it is registered; the rest of
    // the start does not wait for the shell to confirm it.
    const listening = listen<OlostepInstallProgress>(
      INSTALL_PROGRESS_EVENT,
      (progress) => {
        if (!progress || typeof progress !== "object") return;
        patch(
          progress.status === "complete"
            ? { olostepProgress: progress, olostepInstalled: true, olostepInstalling: false }
            : { olostepProgress: progress },
        );
      },
      abort.signal,
    );
    listening.catch((e) => {
      if (!abort.signal.aborted) console.error("[NetworkSupport] progress listener failed:", e);
    });

    loaded.current = read();
    return () => {
      alive.current = false;
      abort.abort();
      listening.then((unlisten) => unlisten(), () => {});
    };
  }, [patch]);

  const readAgain = useReadAgain(state.stored, state.readError, storedRef, read);

  // One at a time, so that a health check of the poll and one of a come-up
  // finding the same do not both tell it.
  const telling = useRef<Promise<void>>(Promise.resolve());
  const tell = useCallback((on: boolean, always = false) => {
    telling.current = telling.current.then(async () => {
      if (!always && (told.current ?? false) === on) return;
      if (await pushNetworkSupport(on)) told.current = on;
    });
    return telling.current;
  }, []);

  // Network support that reads off is off: with the VPN node not sharing,
  // the partner browser must not run either, or websites see the owner's
  // address while the daemon reports network support off.
  const stopBrowserForOff = useCallback(async () => {
    if (browserStoppedForOff.current) return;
    browserStoppedForOff.current = true;
    try {
      await settingsCommands.stop_olostep();
      patch({ olostepRunning: false });
    } catch (e) {
      console.error("[NetworkSupport] stopping the partner browser failed:", e);
    }
  }, [patch]);

  // Reads the VPN node's health and tells the daemon what it found, when
  // that differs from what the daemon has. The poll leaves a daemon not yet
  // seen to its come-up, which is told then (resendToDaemon).
  // The partner browser's start, defined below with the enable it serves.
  const startPartnerBrowserRef = useRef<(current: () => boolean) => Promise<void>>(async () => {});
  const checkHealth = useCallback(
    async (current: () => boolean, polling = false) => {
      let reply: unknown = null;
      let healthy = true;
      try {
        reply = await settingsCommands.get_mysterium_status();
      } catch {
        healthy = false;
      }
      if (!current() || !enabledRef.current) return healthy;
      if (healthy) answered.current = true;
      if (!healthy && starting.current > 0) return healthy;
      patch(
        healthy
          ? { status: reply, isRunning: true, error: null, offReason: null }
          : {
              status: null,
              isRunning: false,
              offReason: answered.current ? NODE_STOPPED_ANSWERING : startAsked.current ? NODE_NOT_STARTED : NODE_NOT_RUNNING,
            },
      );
      if (!polling || told.current !== null) await tell(healthy);
      if (!healthy) await stopBrowserForOff();
      else if (browserStoppedForOff.current) {
        browserStoppedForOff.current = false;
        await startPartnerBrowserRef.current(current);
      }
      return healthy;
    },
    [patch, tell, stopBrowserForOff],
  );

  // Asks a VPN node just started for its health until it answers or its
  // start deadline passes; one that never answered is then stopped, so
  // that no node the owner is told did not start keeps running. Whether
  // the node answered.
  const awaitStart = useCallback(
    async (current: () => boolean): Promise<boolean> => {
      const deadline = Date.now() + NODE_START_DEADLINE_MS;
      const wanted = () => alive.current && current();
      starting.current += 1;
      try {
        for (;;) {
          if (await checkHealth(current)) return true;
          if (!wanted() || answered.current) return answered.current;
          if (Date.now() >= deadline) break;
          await new Promise((r) => setTimeout(r, NODE_START_CHECK_MS));
          if (!wanted() || answered.current) return answered.current;
        }
      } finally {
        starting.current -= 1;
      }
      try {
        await settingsCommands.stop_mysterium_node();
      } catch (e) {
        console.error("[NetworkSupport] stopping the VPN node that did not start failed:", e);
      }
      if (current()) await checkHealth(current);
      return false;
    },
    [checkHealth],
  );

  useChainedPoll(
    async (polling) => {
      await checkHealth(polling, true);
      try {
        const olostep = await settingsCommands.get_olostep_status();
        const running = olostep.running === true;
        if (polling()) {
          patch({
            olostepInstalled: olostep.installed === true,
            olostepRunning: running,
            ...(running ? { olostepError: null } : {}),
          });
        }
      } catch {
        // Kept as last seen.
      }
    },
    NETWORK_POLL_MS,
    state.isEnabled,
  );

  useEffect(() => {
    if (!state.isEnabled) patch({ status: null, isRunning: false, offReason: null });
  }, [state.isEnabled, patch]);

  const startPartnerBrowser = useCallback(
    async (current: () => boolean) => {
      try {
        const olostep = await settingsCommands.get_olostep_status();
        if (!current()) return;
        if (!olostep.installed) {
          patch({ olostepInstalling: true });
          try {
            await settingsCommands.install_olostep();
            patch({ olostepInstalled: true });
          } finally {
            patch({ olostepInstalling: false });
          }
          if (!current()) return;
        }
        if (olostep.running) return;
        // The browser's first start is shown to the owner; later ones are hidden.
        const startedBefore = (await settingsCommands.get_olostep_first_run()) === true;
        if (!current()) return;
        await settingsCommands.start_olostep(startedBefore);
        if (!startedBefore) await settingsCommands.set_olostep_first_run(true);
      } catch (e) {
        console.error("[NetworkSupport] Olostep start failed:", e);
        // The owner sees why Web Support stays stopped (a build without the
        // installer's signing key never installs it, for one).
        if (current()) patch({ olostepError: errorText(e) || "Failed to start" });
      }
    },
    [patch],
  );
  startPartnerBrowserRef.current = startPartnerBrowser;

  const enable = useCallback(async () => {
    // A switch is written only from a value that was read.
    if (storedRef.current !== "read") return;
    const mine = round.current;
    const current = () => round.current === mine;
    patch({ isStarting: true, error: null, offReason: null, olostepError: null });
    browserStoppedForOff.current = false;
    let stored = false;
    try {
      await settingsCommands.set_network_support(true);
      stored = true;
    } catch (e) {
      patch({ error: errorText(e) || "Failed to start" });
    }
    // Nothing of the feature runs unless the switch could be stored: the
    // owner would otherwise share bandwidth with the switch showing off.
    if (stored && current()) {
      patch({ isEnabled: true, firstRunAcknowledged: true });
      let started = false;
      startAsked.current = true;
      try {
        await settingsCommands.start_mysterium_node();
        started = true;
      } catch (e) {
        const text = errorText(e);
        patch({
          error: text || "Failed to start",
          offReason: NODE_NOT_STARTED,
          ...(wantsSupervisor(text) ? { needsSupervisorInstall: true } : {}),
        });
        if (current()) {
          await tell(false);
          await stopBrowserForOff();
        }
      }
      // A started node counts once its health check answers, not before;
      // until then, or its deadline, it is starting. The partner browser
      // belongs to network support that is on: it starts with a node that
      // answers.
      const up = started && current() && (await awaitStart(current));
      if (current()) patch({ isStarting: false });
      if (up && current()) await startPartnerBrowser(current);
    }
    if (current()) patch({ isStarting: false });
  }, [patch, startPartnerBrowser, awaitStart, tell, stopBrowserForOff]);

  const disable = useCallback(async () => {
    if (storedRef.current !== "read") return;
    round.current += 1;
    answered.current = false;
    startAsked.current = false;
    browserStoppedForOff.current = false;
    patch({ error: null, offReason: null, olostepError: null, isStarting: false });
    for (const step of [
      settingsCommands.stop_mysterium_node,
      settingsCommands.stop_olostep,
      () => settingsCommands.set_network_support(false),
    ]) {
      try {
        await step();
      } catch {
        // Shown off whatever failed: the daemon is told below and the poll stops.
      }
    }
    patch({ isEnabled: false, isRunning: false, olostepRunning: false, status: null });
    await tell(false, true);
  }, [patch, tell]);

  const installSupervisor = useCallback(async () => {
    patch({ error: null });
    try {
      await settingsCommands.install_mysterium_supervisor();
      patch({ needsSupervisorInstall: false });
    } catch (e) {
      patch({ error: errorText(e) || "Install failed" });
    }
  }, [patch]);

  // A daemon that has just come up has network support off: it is told
  // "on" only when the switch is on and the VPN node answers now, and
  // nothing otherwise.
  const resendToDaemon = useCallback(async () => {
    await loaded.current;
    told.current = false;
    if (enabledRef.current) await checkHealth(() => true);
  }, [checkHealth]);

  const acknowledgeFirstRun = useCallback(() => patch({ firstRunAcknowledged: true, showDisclosure: false }), [patch]);
  const setShowDisclosure = useCallback((open: boolean) => patch({ showDisclosure: open }), [patch]);

  const value = useMemo<NetworkSupportValue>(
    () => ({ ...state, readAgain, enable, disable, installSupervisor, acknowledgeFirstRun, setShowDisclosure, resendToDaemon }),
    [state, readAgain, enable, disable, installSupervisor, acknowledgeFirstRun, setShowDisclosure, resendToDaemon],
  );
  return <NetworkSupportContext.Provider value={value}>{children}</NetworkSupportContext.Provider>;
}
