import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { listen } from "../bridge";
import { postToDaemon } from "../lib/daemon";
import { errorText } from "../lib/friendlyError";
import { settingsCommands } from "../lib/settingsCommands";
import { useChainedPoll } from "./poll";

export const NETWORK_POLL_MS = 10_000;
export const INSTALL_PROGRESS_EVENT = "olostep-install-progress";

export interface OlostepInstallProgress {
  status: string;
  bytes_downloaded: number;
  total_bytes: number | null;
  error: string | null;
}

interface NetworkSupportState {
  isEnabled: boolean;
  isRunning: boolean;
  isStarting: boolean;
  status: unknown;
  error: string | null;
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
  enable(): Promise<void>;
  disable(): Promise<void>;
  installSupervisor(): Promise<void>;
  acknowledgeFirstRun(): void;
  setShowDisclosure(open: boolean): void;
  /** Tells a daemon that has just come up the stored switch, when it is on. */
  resendToDaemon(): Promise<void>;
}

const INITIAL: NetworkSupportState = {
  isEnabled: false,
  isRunning: false,
  isStarting: false,
  status: null,
  error: null,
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
 * Tells the running daemon the switch, which it reports with its
 * heartbeats. A daemon that is not running learns it when it comes up.
 */
async function pushNetworkSupport(enabled: boolean): Promise<void> {
  try {
    const reply = await postToDaemon("/network-support", { enabled });
    if (!reply.ok) console.error("[NetworkSupport] daemon notify failed:", reply.status);
  } catch {
    // The daemon is not running.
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

  const patch = useCallback((p: Partial<NetworkSupportState>) => {
    if (!alive.current) return;
    if (p.isEnabled !== undefined) enabledRef.current = p.isEnabled;
    setState((s) => ({ ...s, ...p }));
  }, []);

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

    let readSwitch!: () => void;
    loaded.current = new Promise((resolve) => (readSwitch = resolve));
    (async () => {
      let enabled: boolean;
      try {
        enabled = (await settingsCommands.get_network_support()) === true;
      } catch {
        readSwitch();
        return;
      }
      patch(enabled ? { isEnabled: true, firstRunAcknowledged: true } : { isEnabled: false });
      readSwitch();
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
    return () => {
      alive.current = false;
      abort.abort();
      listening.then((unlisten) => unlisten(), () => {});
    };
  }, [patch]);

  useChainedPoll(
    async (polling) => {
      try {
        const reply = await settingsCommands.get_mysterium_status();
        if (polling()) patch({ status: reply, isRunning: true, error: null });
      } catch {
        if (polling()) patch({ status: null, isRunning: false });
      }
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
    if (!state.isEnabled) patch({ status: null, isRunning: false });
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

  const enable = useCallback(async () => {
    const mine = round.current;
    const current = () => round.current === mine;
    patch({ isStarting: true, error: null, olostepError: null });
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
      try {
        await settingsCommands.start_mysterium_node();
        started = true;
      } catch (e) {
        const text = errorText(e);
        patch({ error: text || "Failed to start", ...(wantsSupervisor(text) ? { needsSupervisorInstall: true } : {}) });
      }
      if (started && current()) await pushNetworkSupport(true);
      if (current()) await startPartnerBrowser(current);
    }
    if (current()) patch({ isStarting: false });
  }, [patch, startPartnerBrowser]);

  const disable = useCallback(async () => {
    round.current += 1;
    patch({ error: null, olostepError: null, isStarting: false });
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
    await pushNetworkSupport(false);
  }, [patch]);

  const installSupervisor = useCallback(async () => {
    patch({ error: null });
    try {
      await settingsCommands.install_mysterium_supervisor();
      patch({ needsSupervisorInstall: false });
    } catch (e) {
      patch({ error: errorText(e) || "Install failed" });
    }
  }, [patch]);

  // What the switch itself tells the daemon, for the state as it is now:
  // "on" only with the stored switch on and the VPN node running (a node
  // that failed to start was never reported), and nothing otherwise, since
  // a daemon that has just come up has it off already.
  const resendToDaemon = useCallback(async () => {
    await loaded.current;
    if (!enabledRef.current) return;
    try {
      await settingsCommands.get_mysterium_status();
    } catch {
      return;
    }
    if (enabledRef.current) await pushNetworkSupport(true);
  }, []);

  const acknowledgeFirstRun = useCallback(() => patch({ firstRunAcknowledged: true, showDisclosure: false }), [patch]);
  const setShowDisclosure = useCallback((open: boolean) => patch({ showDisclosure: open }), [patch]);

  const value = useMemo<NetworkSupportValue>(
    () => ({ ...state, enable, disable, installSupervisor, acknowledgeFirstRun, setShowDisclosure, resendToDaemon }),
    [state, enable, disable, installSupervisor, acknowledgeFirstRun, setShowDisclosure, resendToDaemon],
  );
  return <NetworkSupportContext.Provider value={value}>{children}</NetworkSupportContext.Provider>;
}
