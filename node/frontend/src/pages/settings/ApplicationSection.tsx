import { useCallback, useEffect, useRef, useState } from "react";
import { appVersion, autostart, checkForUpdate, downloadAndInstall, restartApp } from "../../bridge";
import { errorText } from "../../lib/friendlyError";
import { settingsCommands } from "../../lib/settingsCommands";
import { useAlive } from "../../lib/useAlive";
import { Rule, SettingsSection, SettingsToggle } from "./parts";

/** Delay of the check that the auto-update setting asks for when the screen opens. */
export const AUTO_CHECK_MS = 2000;
/** How long "Up to date" or "Check failed" stays before the button offers a check again. */
export const BACK_TO_IDLE_MS = 3000;

/**
 * "managed": an update was found for an installation that the system's
 * package manager updates, so none is offered here.
 */
export type UpdateState = "idle" | "checking" | "available" | "managed" | "downloading" | "done" | "error";

/** Said once a check has shown that this installation is not the application's to replace. */
export const PACKAGE_MANAGED_NOTE = "The system's package manager updates this installation.";

export interface ApplicationSettings {
  startAtLogin: boolean;
  autoUpdate: boolean;
  version: string;
  updateState: UpdateState;
  availableVersion: string | null;
  percent: number;
  /** Whether a check has shown that the system's package manager updates this installation. */
  packageManaged: boolean;
  /** Reads the version and both switches; run by the screen's opening sequence. */
  load(): Promise<void>;
  setStartAtLogin(on: boolean): Promise<void>;
  setAutoUpdate(on: boolean): Promise<void>;
  check(): Promise<void>;
  install(): Promise<void>;
}

const describe = (e: unknown) => errorText(e) || String(e);

/**
 * The state of the "Application" section. It lives with the settings
 * screen: leaving it cancels the update timer, and answers that come
 * later change nothing.
 */
export function useApplicationSettings(): ApplicationSettings {
  const [startAtLogin, setStart] = useState(false);
  const [autoUpdate, setAuto] = useState(false);
  const [version, setVersion] = useState("");
  const [updateState, setUpdateStateRaw] = useState<UpdateState>("idle");
  const [availableVersion, setAvailable] = useState<string | null>(null);
  const [percent, setPercent] = useState(0);
  const [packageManaged, setPackageManaged] = useState(false);
  // One timer: the automatic check and the return to idle each replace the other.
  const timer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const stateRef = useRef<UpdateState>("idle");
  const alive = useAlive();

  const setUpdateState = useCallback((s: UpdateState) => {
    if (!alive.current) return;
    stateRef.current = s;
    setUpdateStateRaw(s);
  }, []);

  const arm = useCallback((ms: number, then: () => void) => {
    clearTimeout(timer.current);
    if (alive.current) timer.current = setTimeout(then, ms);
  }, []);

  useEffect(() => () => clearTimeout(timer.current), []);

  const check = useCallback(async () => {
    if (stateRef.current === "downloading") return;
    // A pending return to idle from the last check must not undo this one.
    clearTimeout(timer.current);
    setUpdateState("checking");
    setAvailable(null);
    try {
      const update = await checkForUpdate();
      if (!alive.current) return;
      if (update) {
        setAvailable(update.version);
        if (update.packageManaged) setPackageManaged(true);
        setUpdateState(update.packageManaged ? "managed" : "available");
      } else {
        setUpdateState("done");
        arm(BACK_TO_IDLE_MS, () => setUpdateState("idle"));
      }
    } catch (e) {
      console.error("Update check failed:", describe(e));
      setUpdateState("error");
      arm(BACK_TO_IDLE_MS, () => setUpdateState("idle"));
    }
  }, [arm, setUpdateState]);

  const install = useCallback(async () => {
    clearTimeout(timer.current);
    setUpdateState("downloading");
    try {
      const update = await checkForUpdate();
      if (!update) {
        setUpdateState("idle");
        return;
      }
      if (update.packageManaged) {
        setPackageManaged(true);
        setUpdateState("managed");
        return;
      }
      let received = 0;
      let total: number | null = null;
      await downloadAndInstall((p) => {
        if (!alive.current) return;
        if (p.event === "Started") {
          received = 0;
          total = p.data.contentLength;
          setPercent(0);
        } else if (p.event === "Progress") {
          received += p.data.chunkLength;
          if (total !== null && total > 0) setPercent((received * 100) / total);
        } else {
          setPercent(100);
        }
      });
      await restartApp();
    } catch (e) {
      // A package whose signature does not verify ends here too: nothing
      // was installed and this version keeps running.
      console.error("Update install failed:", describe(e));
      setUpdateState("error");
    }
  }, [setUpdateState]);

  const load = useCallback(async () => {
    let v = "0.0.0";
    try {
      v = await appVersion();
    } catch {
      // Shown as 0.0.0.
    }
    if (!alive.current) return;
    setVersion(v);
    try {
      const on = await autostart.isEnabled();
      if (alive.current) setStart(on === true);
    } catch {
      // The switch shows off.
    }
    try {
      const on = (await settingsCommands.get_auto_update()) === true;
      if (!alive.current) return;
      setAuto(on);
      if (on) arm(AUTO_CHECK_MS, () => void check());
    } catch {
      // The switch shows off and nothing is checked.
    }
  }, [arm, check]);

  const setStartAtLogin = useCallback(async (on: boolean) => {
    try {
      await (on ? autostart.enable() : autostart.disable());
      const now = await autostart.isEnabled();
      if (alive.current) setStart(now === true);
    } catch (e) {
      console.error("Autostart toggle failed:", describe(e));
    }
  }, []);

  const setAutoUpdate = useCallback(async (on: boolean) => {
    try {
      await settingsCommands.set_auto_update(on);
      if (alive.current) setAuto(on);
    } catch (e) {
      console.error("Auto-update preference failed:", describe(e));
    }
  }, []);

  return {
    startAtLogin,
    autoUpdate,
    version,
    updateState,
    availableVersion,
    percent,
    packageManaged,
    load,
    setStartAtLogin,
    setAutoUpdate,
    check,
    install,
  };
}

const FILLED = "bg-amber text-navy hover:bg-amber-light";

function updateButton(app: ApplicationSettings): { label: string; look: string; action?: () => void } {
  switch (app.updateState) {
    case "checking":
      return { label: "Checking...", look: `${FILLED} opacity-50` };
    case "available":
      return { label: `v${app.availableVersion} available`, look: "bg-amber/15 text-amber hover:bg-amber/25", action: app.install };
    case "managed":
      return { label: `v${app.availableVersion} available`, look: "bg-amber/15 text-amber" };
    case "downloading":
      return { label: `Downloading ${Math.round(app.percent)}%`, look: `${FILLED} opacity-50` };
    case "done":
      return { label: "✓ Up to date", look: "bg-success/15 text-success hover:bg-success/25", action: app.check };
    case "error":
      return { label: "Check failed", look: "bg-error/15 text-error hover:bg-error/25", action: app.check };
    default:
      return { label: "Check for updates", look: FILLED, action: app.check };
  }
}

export function ApplicationSection({ app }: { app: ApplicationSettings }) {
  const button = updateButton(app);
  return (
    <SettingsSection title="Application">
      <SettingsToggle
        label="Start on system boot"
        hint="Auto-launch daemon at startup"
        checked={app.startAtLogin}
        onChange={(on) => void app.setStartAtLogin(on)}
      />
      <SettingsToggle
        label="Auto-update"
        hint="Automatically install updates"
        checked={app.autoUpdate}
        onChange={(on) => void app.setAutoUpdate(on)}
      />
      <Rule />
      <div className="flex items-center justify-between gap-3">
        <div>
          <div className="text-[11px] text-text">Software version</div>
          <div className="mt-0.5 font-mono text-[10px] text-text-muted">v{app.version || "..."}</div>
        </div>
        <button
          type="button"
          disabled={!button.action}
          onClick={button.action}
          className={`h-7 shrink-0 rounded-[3px] px-3 text-[11px] font-semibold transition-colors disabled:cursor-not-allowed ${button.look}`}
        >
          {button.label}
        </button>
      </div>
      {app.packageManaged && <p className="text-[10px] text-text-muted">{PACKAGE_MANAGED_NOTE}</p>}
    </SettingsSection>
  );
}
