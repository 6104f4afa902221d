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
import { useDaemonStatus } from "./DaemonStatus";
import { useChainedPoll } from "./poll";
import { useReadAgain, type StoreRead } from "./storeRead";

export const RTK_POLL_MS = 10_000;
/** How long "Connected" or "Failed" stays on the test button. */
export const TEST_RESULT_MS = 5000;

export const NO_TEST_ROUTE = "Node service update required — test connection unavailable";
export const DAEMON_UNREACHABLE = "Cannot reach daemon — is it running?";

export type TestResult = "success" | "failed" | null;

/** What the daemon did with a push: took it, refused it, or gave no answer. */
export type PushOutcome = { kind: "confirmed" } | { kind: "refused"; status: number } | { kind: "no answer"; why: string } | { kind: "not running" };

/** The note while the daemon has not confirmed what the store holds. */
export function unconfirmedText(enabled: boolean, outcome: PushOutcome): string {
  const why =
    outcome.kind === "refused" ? `it answered ${outcome.status}` : outcome.kind === "no answer" ? "no answer" : "";
  return enabled
    ? `The daemon did not confirm the stored RTK settings (${why}); it may still run RTK with earlier settings, or not at all. Asking it again.`
    : `The daemon did not confirm that RTK is off (${why}); it may still run RTK. Asking it again.`;
}

interface RtkState {
  isEnabled: boolean;
  stored: StoreRead;
  /** Why the stored switch and settings could not be read. */
  readError: string | null;
  /** A push the daemon has not confirmed, as the owner is told. */
  unconfirmed: string | null;
  config: RtkSettings;
  isConnected: boolean;
  isConnecting: boolean;
  status: RtkStatusResponse | null;
  error: string | null;
  isTesting: boolean;
  testResult: TestResult;
}

export interface RtkValue extends RtkState {
  /** Reads the stored switch and settings again, when they could not be read. */
  readAgain(): Promise<void>;
  enable(): Promise<void>;
  disable(): Promise<void>;
  saveConfig(settings: RtkSettings): Promise<void>;
  testConnection(settings: RtkSettings): Promise<void>;
  /** Tells a daemon that has just come up the stored switch, when it is on. */
  resendToDaemon(): Promise<void>;
}

const INITIAL: RtkState = {
  isEnabled: false,
  stored: "reading",
  readError: null,
  unconfirmed: null,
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
  readAgain: async () => {},
  enable: async () => {},
  disable: async () => {},
  saveConfig: async () => {},
  testConnection: async () => {},
  resendToDaemon: async () => {},
};

const RtkContext = createContext<RtkValue>(RTK_ABSENT);

export const useRtk = () => useContext(RtkContext);

/**
 * Tells the running daemon the settings and looks at its answer. The
 * daemon holds them in memory only; one that is not running hears of them
 * when it comes up. The shell gives up on a daemon that does not answer
 * within its limit; the request may still reach it later.
 */
async function pushRtkConfig(body: object): Promise<PushOutcome> {
  try {
    const reply = await postToDaemon("/rtk-config", body);
    return reply.ok ? { kind: "confirmed" } : { kind: "refused", status: reply.status };
  } catch (e) {
    // Another user's program on the port got nothing: no daemon of the
    // owner's runs there (the status shows whose it is). Whether any other
    // failure met a daemon is for the status poll to say: a stopped daemon
    // with a full listen queue fails to connect as one that is gone does.
    if (portHeldText(e)) return { kind: "not running" };
    return { kind: "no answer", why: errorText(e) };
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
  const storedRef = useRef<StoreRead>("reading");
  const configRef = useRef<RtkSettings>(DEFAULT_RTK_SETTINGS);
  // The last push got no answer: the daemon is asked again once it answers.
  // (One that refused has answered; asking again would only be refused again.)
  const askAgain = useRef(false);
  // The window's status poll finds no daemon of the owner's running.
  const daemonDown = useRef(false);
  const testTimer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const alive = useRef(true);
  // Settles once the stored switch and settings have first been read (or could not be).
  const loaded = useRef<Promise<void>>(Promise.resolve());
  const reading = useRef<Promise<void> | null>(null);
  const lateRead = useRef(false);
  // The pushes go one at a time, each with what the store holds as it is
  // sent, so that the daemon is left with the last.
  const pushes = useRef<Promise<PushOutcome>>(Promise.resolve({ kind: "confirmed" }));
  const pushesWaiting = useRef(0);

  const patch = useCallback((p: Partial<RtkState>) => {
    if (!alive.current) return;
    if (p.isEnabled !== undefined) enabledRef.current = p.isEnabled;
    if (p.config !== undefined) configRef.current = p.config;
    if (p.stored !== undefined) storedRef.current = p.stored;
    setState((s) => ({ ...s, ...p }));
  }, []);

  const read = useCallback(() => {
    if (reading.current) return reading.current;
    reading.current = (async () => {
      let enabled: boolean;
      let stored: Awaited<ReturnType<typeof settingsCommands.get_rtk_config>>;
      try {
        enabled = await settingsCommands.get_rtk_enabled();
        stored = await settingsCommands.get_rtk_config();
      } catch (e) {
        patch({ stored: "unread", readError: errorText(e) || "The keyring did not answer" });
        return;
      }
      // Read late, after a failure: a daemon that came up meanwhile was told nothing.
      lateRead.current = storedRef.current === "unread";
      const update: Partial<RtkState> = { isEnabled: enabled === true, stored: "read", readError: null };
      if (stored && typeof stored.caster_url === "string" && stored.caster_url !== "") update.config = fromRecord(stored);
      patch(update);
    })().finally(() => {
      reading.current = null;
    });
    return reading.current;
  }, [patch]);

  useEffect(() => {
    alive.current = true;
    loaded.current = read();
    return () => {
      alive.current = false;
      clearTimeout(testTimer.current);
    };
  }, [read]);

  const readAgain = useReadAgain(state.stored, state.readError, storedRef, read);

  /** Tells the daemon what the store holds now; the outcome is shown. Counted until it ends. */
  const push = useCallback(() => {
    pushesWaiting.current += 1;
    pushes.current = pushes.current.then(async () => {
      const enabled = enabledRef.current;
      const outcome = await pushRtkConfig(enabled ? switchOnBody(configRef.current) : SWITCH_OFF_BODY);
      pushesWaiting.current -= 1;
      // The latest push speaks for the daemon; one still waiting will say more.
      if (pushesWaiting.current === 0) {
        const unheard = outcome.kind === "no answer" && !daemonDown.current;
        const unsure = outcome.kind === "refused" || unheard;
        askAgain.current = unheard;
        patch({ unconfirmed: unsure ? unconfirmedText(enabledRef.current, outcome) : null });
      }
      return outcome;
    });
    return pushes.current;
  }, [patch]);

  // After a push the daemon did not answer, each answer of the window's
  // status poll has it told again what the store holds, until it
  // confirms. A daemon that is found not running runs nothing, and hears
  // of the switch when it comes up.
  const daemon = useDaemonStatus();
  daemonDown.current = daemon.failureMode === "daemon_down";
  useEffect(() => {
    if (!askAgain.current || pushesWaiting.current > 0) return;
    if (daemon.failureMode === "daemon_down") {
      askAgain.current = false;
      patch({ unconfirmed: null });
      return;
    }
    // One that runs and does not answer is asked again once it answers.
    if (daemon.failureMode === "not_answering" || daemon.answeredAt === null) return;
    void push();
  }, [daemon.answeredAt, daemon.failureMode, push, patch]);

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

  useEffect(() => {
    if (state.stored !== "read" || !lateRead.current) return;
    lateRead.current = false;
    if (enabledRef.current) void push();
  }, [state.stored, push]);

  const enable = useCallback(async () => {
    // A switch is written only from a value that was read.
    if (storedRef.current !== "read") return;
    patch({ isConnecting: true, error: null });
    try {
      await settingsCommands.set_rtk_enabled(true);
    } catch (e) {
      patch({ isConnecting: false, error: errorText(e) || "Failed to enable RTK" });
      return;
    }
    patch({ isEnabled: true });
    // The stored settings, not what may stand unsaved in the form.
    await push();
    patch({ isConnecting: false });
  }, [patch, push]);

  const disable = useCallback(async () => {
    if (storedRef.current !== "read") return;
    patch({ error: null });
    // Stored first: a daemon told "off" while the store still holds "on"
    // would be told "on" again at its next start.
    try {
      await settingsCommands.set_rtk_enabled(false);
    } catch (e) {
      patch({ error: `RTK stays on: the switch could not be stored (${errorText(e) || "unknown failure"}).` });
      return;
    }
    patch({ isEnabled: false, isConnected: false, status: null });
    await push();
  }, [patch, push]);

  const saveConfig = useCallback(
    async (settings: RtkSettings) => {
      if (storedRef.current !== "read") return;
      patch({ error: null });
      try {
        await settingsCommands.set_rtk_config(toRecord(settings));
      } catch (e) {
        patch({ error: errorText(e) || "Failed to save config" });
        return;
      }
      patch({ config: settings });
      if (enabledRef.current) await push();
    },
    [patch, push],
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
    if (storedRef.current === "read" && enabledRef.current) await push();
  }, [push]);

  // The poll's picture of the connection ends with the switch.
  useEffect(() => {
    if (!state.isEnabled) patch({ status: null, isConnected: false });
  }, [state.isEnabled, patch]);

  const value = useMemo<RtkValue>(
    () => ({ ...state, readAgain, enable, disable, saveConfig, testConnection, resendToDaemon }),
    [state, readAgain, enable, disable, saveConfig, testConnection, resendToDaemon],
  );
  return <RtkContext.Provider value={value}>{children}</RtkContext.Provider>;
}
