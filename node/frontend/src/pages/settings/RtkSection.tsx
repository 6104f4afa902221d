import { useEffect, useState, type ChangeEvent } from "react";
import { AlertTriangle, Check, Eye, EyeOff, Loader2 } from "lucide-react";
import { StatusDot } from "../../components/StatusDot";
import { formatWhole } from "../../lib/format";
import { fixLabel } from "../../lib/gpsFix";
import {
  DEFAULT_NTRIP_PORT,
  DEFAULT_RTK_SETTINGS,
  portFromText,
  provider_from_caster_url,
  RTK_PROVIDER_PRESETS,
  type RtkProvider,
  type RtkSettings,
} from "../../lib/rtk";
import type { GpsStatusResponse } from "../../lib/types";
import { useDaemonStatus } from "../../state/DaemonStatus";
import type { DaemonStatusPoll } from "../../state/pollers";
import { useRtk } from "../../state/RtkController";
import { Caption, LabelledInput, Message, Rule, SettingsSection, SettingsToggle, SmallButton, SmallInput } from "./parts";

const RTK2GO_HOST = RTK_PROVIDER_PRESETS.find((p) => p.name === "RTK2GO")!.host;

/** Whole seconds from an RFC 3339 time to `now`. */
export function secondsSince(time: string, now = Date.now()): number | null {
  const t = Date.parse(time);
  return Number.isFinite(t) ? Math.round((now - t) / 1000) : null;
}

function TestLabel({ testing, result }: { testing: boolean; result: "success" | "failed" | null }) {
  if (testing)
    return (
      <>
        <Loader2 size={12} aria-hidden="true" className="animate-spin" /> Testing...
      </>
    );
  if (result === "success")
    return (
      <>
        <Check size={12} aria-hidden="true" className="text-success" /> Connected
      </>
    );
  if (result === "failed")
    return (
      <>
        <AlertTriangle size={12} aria-hidden="true" className="text-error" /> Failed
      </>
    );
  return <>Test Connection</>;
}

/** What the daemon reports of a switch it holds in memory, as the window's status poll last saw it. */
export function daemonReports(poll: DaemonStatusPoll, pick: (s: NonNullable<DaemonStatusPoll["status"]>) => boolean, on: string, off: string): string | null {
  if (poll.failureMode === "daemon_down") return "not running";
  // A record kept from before a missed call is not what the daemon runs now.
  if (poll.failureMode === "not_answering" || poll.missed > 0) return "not answering";
  if (!poll.status) return null;
  return pick(poll.status) ? on : off;
}

/** A stored switch and what the daemon reports, each said as such. */
export function SwitchFacts({ stored, daemon }: { stored: boolean; daemon: string | null }) {
  return (
    <div className="text-[10px] text-text-muted" data-testid="switch-facts">
      Saved: <span className="text-text">{stored ? "on" : "off"}</span>
      {daemon !== null && (
        <>
          {" · "}Daemon: <span className="text-text">{daemon}</span>
        </>
      )}
    </div>
  );
}

/** In place of a switch whose stored value is not known: why, and a way to read it again. */
export function UnreadSwitch({ label, error, onRetry }: { label: string; error: string | null; onRetry(): void }) {
  return (
    <div className="flex flex-col gap-1.5">
      <div className="flex items-center justify-between gap-4">
        <div className="text-[11px] text-text">{label}</div>
        {error !== null && (
          <SmallButton className="shrink-0" onClick={onRetry}>
            Try again
          </SmallButton>
        )}
      </div>
      {error === null ? (
        <div className="text-[11px] text-text-muted">Reading the stored setting…</div>
      ) : (
        <Message>
          The stored setting could not be read from the keyring ({error}). It is not shown or changed until it is read.
        </Message>
      )}
    </div>
  );
}

export function RtkSection({ gps }: { gps: GpsStatusResponse }) {
  const rtk = useRtk();
  const daemon = daemonReports(useDaemonStatus(), (s) => s.rtk_enabled, "runs RTK", "RTK off");
  const { readAgain } = rtk;
  // A visit reads again what could not be read before.
  useEffect(() => void readAgain(), [readAgain]);
  const [form, setForm] = useState<RtkSettings>(DEFAULT_RTK_SETTINGS);
  // The port as typed, so the field can stand empty while the owner types.
  const [portText, setPortText] = useState(String(DEFAULT_NTRIP_PORT));
  const [preset, setPreset] = useState<RtkProvider>("Custom");
  const [showPassword, setShowPassword] = useState(false);

  // The stored settings replace the form whenever they change.
  useEffect(() => {
    if (rtk.config.casterUrl === "") return;
    setForm(rtk.config);
    setPortText(String(rtk.config.port));
    setPreset(provider_from_caster_url(rtk.config.casterUrl));
  }, [rtk.config]);

  const settings: RtkSettings = { ...form, port: portFromText(portText) };
  const incomplete = form.casterUrl === "" || form.mountpoint === "";
  const edit = (key: "casterUrl" | "mountpoint" | "username" | "password") => (e: ChangeEvent<HTMLInputElement>) => {
    const value = e.target.value;
    setForm((f) => ({ ...f, [key]: value }));
  };

  const lastSeconds = rtk.status?.last_correction ? secondsSince(rtk.status.last_correction) : null;

  return (
    <SettingsSection title="RTK Provider">
      {rtk.stored !== "read" ? (
        <UnreadSwitch label="RTK Corrections" error={rtk.readError} onRetry={() => void rtk.readAgain()} />
      ) : (
        <>
          <SettingsToggle
            label="RTK Corrections"
            hint="Connect your NTRIP provider for precise positioning · 1.5× reward bonus"
            checked={rtk.isEnabled}
            disabled={rtk.isConnecting || rtk.isTesting}
            onChange={(on) => void (on ? rtk.enable() : rtk.disable())}
          />
          <SwitchFacts stored={rtk.isEnabled} daemon={daemon} />
        </>
      )}
      {rtk.error && <Message>{rtk.error}</Message>}
      {rtk.unconfirmed && <Message>{rtk.unconfirmed}</Message>}

      {rtk.stored === "read" && rtk.isEnabled && (
        <>
          <Rule />
          <div>
            <Caption>Provider</Caption>
            <div className="mt-1 grid grid-cols-4 gap-1.5" role="group" aria-label="Provider">
              {RTK_PROVIDER_PRESETS.map((p) => (
                <button
                  key={p.name}
                  type="button"
                  aria-pressed={preset === p.name}
                  onClick={() => {
                    setPreset(p.name);
                    if (p.host) setForm((f) => ({ ...f, casterUrl: p.host }));
                    setPortText(String(p.port));
                  }}
                  className={`h-7 rounded-[3px] border text-[11px] font-semibold transition-colors ${
                    preset === p.name
                      ? "border-amber bg-amber/10 text-amber"
                      : "border-border text-text-muted hover:border-text-dim hover:text-text"
                  }`}
                >
                  {p.name}
                </button>
              ))}
            </div>
          </div>

          <div className="flex flex-col gap-2">
            <Caption>NTRIP Configuration</Caption>
            <div className="flex gap-2">
              <LabelledInput
                id="rtk-caster"
                label="Caster URL"
                className="flex-1"
                inputClassName="font-mono"
                placeholder={RTK2GO_HOST}
                autoComplete="off"
                spellCheck={false}
                value={form.casterUrl}
                onChange={edit("casterUrl")}
              />
              <LabelledInput
                id="rtk-port"
                label="Port"
                className="w-20 shrink-0"
                inputClassName="font-mono"
                type="number"
                placeholder={String(DEFAULT_NTRIP_PORT)}
                value={portText}
                onChange={(e) => setPortText(e.target.value)}
              />
            </div>
            <LabelledInput
              id="rtk-mountpoint"
              label="Mountpoint"
              inputClassName="font-mono"
              placeholder="NEAR_ME"
              autoComplete="off"
              spellCheck={false}
              value={form.mountpoint}
              onChange={edit("mountpoint")}
            />
            <div className="flex gap-2">
              <LabelledInput
                id="rtk-username"
                label="Username"
                className="flex-1"
                autoComplete="off"
                value={form.username}
                onChange={edit("username")}
              />
              <div className="min-w-0 flex-1">
                <Caption htmlFor="rtk-password">Password</Caption>
                <div className="relative mt-1">
                  <SmallInput
                    id="rtk-password"
                    className="pr-7"
                    type={showPassword ? "text" : "password"}
                    autoComplete="off"
                    value={form.password}
                    onChange={edit("password")}
                  />
                  <button
                    type="button"
                    aria-label={showPassword ? "Hide password" : "Show password"}
                    title={showPassword ? "Hide password" : "Show password"}
                    onClick={() => setShowPassword((s) => !s)}
                    className="absolute top-0 right-0 flex h-7 w-7 items-center justify-center text-text-muted hover:text-text"
                  >
                    {showPassword ? <EyeOff size={12} /> : <Eye size={12} />}
                  </button>
                </div>
              </div>
            </div>
          </div>

          <div className="flex gap-2">
            <SmallButton
              className="flex-1"
              disabled={rtk.isTesting || incomplete}
              onClick={() => void rtk.testConnection(settings)}
            >
              <TestLabel testing={rtk.isTesting} result={rtk.testResult} />
            </SmallButton>
            <SmallButton tone="primary" className="flex-1" disabled={incomplete} onClick={() => void rtk.saveConfig(settings)}>
              Save
            </SmallButton>
          </div>

          {rtk.isConnected && (
            <>
              <Rule />
              <div className="flex items-center gap-3 text-[11px]">
                <span className="flex items-center gap-1.5 text-success">
                  <StatusDot /> Connected
                </span>
                {rtk.status && (
                  <span className="text-text-muted">
                    Messages: <span className="font-mono text-text">{formatWhole(rtk.status.messages_received ?? 0)}</span>
                  </span>
                )}
                {rtk.status && lastSeconds !== null && (
                  <span className="text-text-muted">
                    Last: <span className="font-mono text-text">{lastSeconds}s ago</span>
                  </span>
                )}
              </div>
            </>
          )}
          {rtk.isConnecting && !rtk.isConnected && (
            <div className="flex items-center gap-1.5 text-[11px] text-amber">
              <StatusDot amber /> Connecting...
            </div>
          )}
          {gps.detected && (
            <div className="flex items-center justify-between text-[11px]">
              <span className="text-text-muted">Detected GPS</span>
              <span className="font-mono text-text">
                {gps.device_name || gps.port} — {fixLabel(gps.fix_quality)}
              </span>
            </div>
          )}
        </>
      )}
    </SettingsSection>
  );
}
