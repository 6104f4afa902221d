import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { portHeldText, postToDaemon, type DaemonReply } from "../lib/daemon";
import { errorText } from "../lib/friendlyError";
import {
  DEFAULT_RTK_SETTINGS,
  fromRecord,
  switchOnBody,
  SWITCH_OFF_BODY,
  testBody,
  toRecord,
  type RtkSettings,
} from "../lib/rtk";
import { settingsCommands, type RtkStatusResponse } from "../lib/settingsCommands";
import { useChainedPoll } from "./poll";

export const RTK_POLL_MS = 10_000;
/** How long "Connected" or "Failed" stays on the test button. */
export const TEST_RESULT_MS = 5000;

export const NO_TEST_ROUTE = "Node service update required — test connection unavailable";
export const DAEMON_UNREACHABLE = "Cannot reach daemon — is it running?";

export type TestResult = "success" | "failed" | null;

interface RtkState {
  isEnabled: boolean;
  config: RtkSettings;
  isConnected: boolean;
  isConnecting: boolean;
  status: RtkStatusResponse | null;
  error: string | null;
  isTesting: boolean;
  testResult: TestResult;
}

export interface RtkValue extends RtkState {
  enable(): Promise<void>;
  disable(): Promise<void>;
  saveConfig(settings: RtkSettings): Promise<void>;
  testConnection(settings: RtkSettings): Promise<void>;
  /** Tells a daemon that has just come up the stored switch, when it is on. */
  resendToDaemon(): Promise<void>;
}

const INITIAL: RtkState = {
  isEnabled: false,
  config: DEFAULT_RTK_SETTINGS,
  isConnected: false,
  isConnecting: false,
  status: null,
  error: null,
  isTesting: false,
  testResult: null,
};

export const RTK_ABSENT: RtkValue = {
  ...INITIAL,
  enable: async () => {},
  disable: async () => {},
  saveConfig: async () => {},
  testConnection: async () => {},
  resendToDaemon: async () => {},
};

const RtkContext = createContext<RtkValue>(RTK_ABSENT);

export const useRtk = () => useContext(RtkContext);

/**
 * Tells the running daemon the settings. The daemon holds them in memory
 * only; one that is not running hears of them when it comes up, so a
 * failure here has nothing to report.
 */
async function pushRtkConfig(body: object): Promise<void> {
  try {
    await postToDaemon("/rtk-config", body);
  } catch {
    // The daemon is not running, or the port is not the owner's daemon's
    // (the status shows that).
  }
}

async function runCasterTest(settings: RtkSettings): Promise<{ result: TestResult; error: string | null }> {
  let reply: DaemonReply;
  try {
    reply = await postToDaemon("/rtk/test", testBody(settings));
  } catch (e) {
    return { result: "failed", error: portHeldText(e) ?? DAEMON_UNREACHABLE };
  }
  try {
    if (reply.status === 404) return { result: "failed", error: NO_TEST_ROUTE };
    if (!reply.ok) return { result: "failed", error: `Server error: ${reply.status}` };
    const body = reply.json() as { ok?: unknown; error?: unknown } | null;
    if (body?.ok === true) return { result: "success", error: null };
    return { result: "failed", error: typeof body?.error === "string" && body.error ? body.error : "Connection failed" };
  } catch (e) {
    return { result: "failed", error: errorText(e) || "Test failed" };
  }
}

/**
 * The NTRIP correction settings and switch for the whole window. They are
 * kept in the credential store; the daemon learns them when the owner
 * changes them and whenever a daemon comes up.
 */
export function RtkController({ children }: { children: ReactNode }) {
  const [state, setState] = useState<RtkState>(INITIAL);
  // Read by operations that run across awaits; always set with the state.
  const enabledRef = useRef(false);
  const configRef = useRef<RtkSettings>(DEFAULT_RTK_SETTINGS);
  const testTimer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const alive = useRef(true);
  // Settles once the stored switch and settings have been read (or could not be).
  const loaded = useRef<Promise<void>>(Promise.resolve());

  const patch = useCallback((p: Partial<RtkState>) => {
    if (!alive.current) return;
    if (p.isEnabled !== undefined) enabledRef.current = p.isEnabled;
    if (p.config !== undefined) configRef.current = p.config;
    setState((s) => ({ ...s, ...p }));
  }, []);

  useEffect(() => {
    alive.current = true;
    loaded.current = (async () => {
      let enabled: boolean;
      let stored: Awaited<ReturnType<typeof settingsCommands.get_rtk_config>>;
      try {
        enabled = await settingsCommands.get_rtk_enabled();
        stored = await settingsCommands.get_rtk_config();
      } catch {
        return;
      }
      const update: Partial<RtkState> = { isEnabled: enabled === true };
      if (stored && typeof stored.caster_url === "string" && stored.caster_url !== "") update.config = fromRecord(stored);
      patch(update);
    })();
    return () => {
      alive.current = false;
      clearTimeout(testTimer.current);
    };
  }, [patch]);

  useChainedPoll(
    async (polling) => {
      let reply: RtkStatusResponse | null = null;
      try {
        reply = await settingsCommands.get_rtk_status();
      } catch {
        reply = null;
      }
      if (!polling()) return;
      if (reply) patch({ status: reply, isConnected: reply.connected === true, error: null });
      else patch({ status: null, isConnected: false });
    },
    RTK_POLL_MS,
    state.isEnabled,
  );

  const enable = useCallback(async () => {
    patch({ isConnecting: true, error: null });
    try {
      await settingsCommands.set_rtk_enabled(true);
    } catch (e) {
      patch({ isConnecting: false, error: errorText(e) || "Failed to enable RTK" });
      return;
    }
    patch({ isEnabled: true });
    // The stored settings, not what may stand unsaved in the form.
    await pushRtkConfig(switchOnBody(configRef.current));
    patch({ isConnecting: false });
  }, [patch]);

  const disable = useCallback(async () => {
    patch({ error: null });
    await pushRtkConfig(SWITCH_OFF_BODY);
    try {
      await settingsCommands.set_rtk_enabled(false);
    } catch {
      // The daemon has stopped already; the stored switch is read again at
      // the next start.
    }
    patch({ isEnabled: false, isConnected: false, status: null });
  }, [patch]);

  const saveConfig = useCallback(
    async (settings: RtkSettings) => {
      patch({ error: null });
      try {
        await settingsCommands.set_rtk_config(toRecord(settings));
      } catch (e) {
        patch({ error: errorText(e) || "Failed to save config" });
        return;
      }
      patch({ config: settings });
      if (enabledRef.current) await pushRtkConfig(switchOnBody(settings));
    },
    [patch],
  );

  const testConnection = useCallback(
    async (settings: RtkSettings) => {
      clearTimeout(testTimer.current);
      patch({ isTesting: true, testResult: null, error: null });
      const { result, error } = await runCasterTest(settings);
      patch({ isTesting: false, testResult: result, error });
      if (!alive.current) return;
      testTimer.current = setTimeout(() => patch({ testResult: null }), TEST_RESULT_MS);
    },
    [patch],
  );

  const resendToDaemon = useCallback(async () => {
    await loaded.current;
    if (enabledRef.current) await pushRtkConfig(switchOnBody(configRef.current));
  }, []);

  // The poll's picture of the connection ends with the switch.
  useEffect(() => {
    if (!state.isEnabled) patch({ status: null, isConnected: false });
  }, [state.isEnabled, patch]);

  const value = useMemo<RtkValue>(
    () => ({ ...state, enable, disable, saveConfig, testConnection, resendToDaemon }),
    [state, enable, disable, saveConfig, testConnection, resendToDaemon],
  );
  return <RtkContext.Provider value={value}>{children}</RtkContext.Provider>;
}
