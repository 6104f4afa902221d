import { useEffect, useRef, useState } from "react";
import { Check, Copy, Eye, EyeOff, LogOut, RefreshCw } from "lucide-react";
import { commands } from "../../lib/commands";
import { portHeldText, postToDaemon, type DaemonReply } from "../../lib/daemon";
import { errorText, friendly_error, shortMessage, unanswered, unconfirmed } from "../../lib/friendlyError";
import { settingsCommands } from "../../lib/settingsCommands";
import type { Config } from "../../lib/types";
import { useAlive } from "../../lib/useAlive";
import { useAuth } from "../../state/AuthSession";
import { useSignOut } from "../../state/useSignOut";
import { Caption, Message, Rule, SettingsSection, SmallButton, Value } from "./parts";

export const COPIED_MS = 2000;
const HIDDEN_KEY = "\u2022".repeat(32);

export const KEY_ROTATED = "API key rotated.";
// The new key travels only in the answer: once the service has made the
// rotation, the one held here is refused and nobody holds the new one.
export const ROTATION_UNCONFIRMED = `${unconfirmed("the rotation")} If it does, this key stops working: sign in again for a new one.`;
export const ROTATION_NOT_MADE = "The service did not rotate the key: this key still works.";
export const KEY_REFUSED =
  "The service refuses this key now: the rotation may have been made without its answer reaching here. Sign in again for a new key.";
/** How often, after a rotation that got no answer, the key is tried. */
export const ROTATION_CHECK_MS = 5000;
/** How long after it was sent a rotation not answered in time may still be made. */
export const ROTATION_SETTLE_MS = 60_000;

export interface AccountSectionProps {
  configPath: string;
  /** The screen's configuration as it stands now (it may change while a rotation runs). */
  currentConfig(): Config;
  setConfig(c: Config): void;
}

/**
 * What a running daemon made of the new key; `held`: another user's
 * program holds the daemon's port and was sent nothing.
 */
type DaemonAnswer = "taken" | "not running" | { refused: string } | { held: string };

/**
 * Hands the configuration holding the new key to a running daemon, which
 * takes the key at once (and lifts a rejected-key pause) instead of at its
 * next start. Without a daemon there is no one to tell: it reads the key
 * from config.toml when it starts.
 */
async function handToDaemon(config: Config): Promise<DaemonAnswer> {
  let reply: DaemonReply;
  try {
    reply = await postToDaemon("/config/write", config);
  } catch (e) {
    const held = portHeldText(e);
    return held ? { held } : "not running";
  }
  if (reply.ok) return "taken";
  const message = shortMessage(reply.text);
  return { refused: message ? `${reply.status}: ${message}` : String(reply.status) };
}

/**
 * Why a finished rotation is not complete. The old key is dead once the
 * service has answered, so the owner must learn of every place the new one
 * did not reach.
 */
function rotationProblem(stored: unknown, written: unknown, daemon: DaemonAnswer): string | null {
  const text = (e: unknown) => errorText(e) || String(e);
  if (typeof daemon === "object" && "refused" in daemon)
    return `Key rotated, but the running daemon did not take it (${daemon.refused}). Restart the daemon to use the new key.`;
  // A daemon that took the key has written config.toml itself.
  if (daemon === "taken") written = null;
  if (stored !== null && written !== null)
    return `Key rotated, but it could not be saved (credential store: ${text(stored)}; config.toml: ${text(written)}). Copy the key now.`;
  if (stored !== null)
    return `Key rotated, but the credential store could not keep it (${text(stored)}). Copy the key now: it is held only until the application closes.`;
  if (written !== null)
    return `Key rotated, but config.toml could not be written (${text(written)}). The daemon keeps using the old key.`;
  // Saved where the owner's daemon reads it at its next start.
  if (typeof daemon === "object") return `Key rotated and saved. ${daemon.held}.`;
  return null;
}

export function AccountSection({ configPath, currentConfig, setConfig }: AccountSectionProps) {
  const { email, apiKey, updateKey } = useAuth();
  const signOut = useSignOut();
  const [shown, setShown] = useState(false);
  const [copied, setCopied] = useState(false);
  const [rotating, setRotating] = useState(false);
  const [message, setMessage] = useState<{ ok: boolean; text: string } | null>(null);
  // A rotation that got no answer: when it was sent, with which key and
  // where. Until it is known made or not, no other rotation is sent.
  const [unsure, setUnsure] = useState<{ url: string; key: string; sentAt: number } | null>(null);
  const copyTimer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const alive = useAlive();

  useEffect(() => () => clearTimeout(copyTimer.current), []);

  // Whether the service still takes the key tells whether it rotated: a
  // key it refuses was rotated away (or is refused for another reason, which
  // signing in again mends as well); one it still takes once the rotation
  // can no longer arrive was not.
  useEffect(() => {
    if (!unsure) return;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    const check = async () => {
      let works: boolean | null = null;
      try {
        works = await commands.check_auth(unsure.url, unsure.key);
      } catch {
        // No answer: asked again, as long as the rotation may still arrive.
      }
      if (stopped || !alive.current) return;
      if (works === false) {
        setMessage({ ok: false, text: KEY_REFUSED });
        setUnsure(null);
      } else if (Date.now() - unsure.sentAt >= ROTATION_SETTLE_MS) {
        if (works) setMessage({ ok: true, text: ROTATION_NOT_MADE });
        setUnsure(null);
      } else {
        timer = setTimeout(() => void check(), ROTATION_CHECK_MS);
      }
    };
    timer = setTimeout(() => void check(), ROTATION_CHECK_MS);
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [unsure]);

  const copy = async () => {
    if (!apiKey) return;
    try {
      await navigator.clipboard.writeText(apiKey);
    } catch {
      return;
    }
    if (!alive.current) return;
    setCopied(true);
    clearTimeout(copyTimer.current);
    copyTimer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };

  const rotate = async () => {
    const url = currentConfig().api?.url ?? "";
    if (!url || !apiKey || rotating || unsure) return;
    setRotating(true);
    setMessage(null);
    let newKey: string;
    const sentAt = Date.now();
    try {
      newKey = await settingsCommands.rotate_api_key(url, apiKey);
    } catch (e) {
      console.error("Rotation failed:", errorText(e));
      if (alive.current) {
        setMessage({ ok: false, text: unanswered(e) ? ROTATION_UNCONFIRMED : friendly_error(e, "Key rotation failed") });
        if (unanswered(e)) setUnsure({ url, key: apiKey, sentAt });
        setRotating(false);
      }
      return;
    }
    // A running daemon writes config.toml from what it is handed: the file
    // as it is now with the new key, never the screen's older copy. A file
    // that cannot be read now is replaced by nobody.
    let written: unknown = null;
    let now: Config | null = null;
    try {
      now = await commands.read_config(configPath);
    } catch (e) {
      written = e ?? "failed";
    }
    const base = now ?? currentConfig();
    const next: Config = { ...base, api: { ...base.api, key: newKey } };
    if (alive.current) setConfig(next);
    // The service refuses the old key from now on: a running daemon gets the
    // new one first, since every batch it sends with the old one is lost.
    const daemon: DaemonAnswer = now ? await handToDaemon(next) : "not running";
    // Both places are written whatever happens to the other: a key that
    // reaches one of them is better than none.
    let stored: unknown = null;
    try {
      await updateKey(newKey);
    } catch (e) {
      stored = e ?? "failed";
    }
    if (written === null) {
      try {
        const changed = await commands.update_config(configPath, { api: { key: newKey } });
        if (alive.current) setConfig(changed);
      } catch (e) {
        written = e ?? "failed";
      }
    }
    const problem = rotationProblem(stored, written, daemon);
    if (problem) console.error("Rotation failed:", problem);
    if (!alive.current) return;
    setMessage(problem ? { ok: false, text: problem } : { ok: true, text: KEY_ROTATED });
    setRotating(false);
  };

  return (
    <SettingsSection title="Account">
      <Value label="Email">{email || "--"}</Value>
      <div>
        <Caption>API Key</Caption>
        <div className="mt-1 flex items-start gap-1.5">
          <div
            data-testid="api-key"
            className="min-h-7 min-w-0 flex-1 rounded-[3px] border border-border bg-surface-dark px-2 py-1.5 font-mono text-[11px] break-all text-text"
          >
            {shown ? apiKey : HIDDEN_KEY}
          </div>
          <SmallButton
            icon
            aria-label={shown ? "Hide API key" : "Show API key"}
            title={shown ? "Hide API key" : "Show API key"}
            onClick={() => setShown((s) => !s)}
          >
            {shown ? <EyeOff size={12} /> : <Eye size={12} />}
          </SmallButton>
          <SmallButton icon aria-label="Copy API key" title="Copy API key" onClick={copy}>
            {copied ? <Check size={12} className="text-success" /> : <Copy size={12} />}
          </SmallButton>
        </div>
      </div>
      <Rule />
      <div className="flex gap-2">
        <SmallButton className="flex-1" disabled={rotating || unsure !== null} onClick={rotate}>
          <RefreshCw size={12} aria-hidden="true" className={rotating ? "animate-spin" : ""} />
          {rotating ? "Rotating..." : "Rotate"}
        </SmallButton>
        <SmallButton tone="danger" className="flex-1" disabled={signOut.signingOut} onClick={signOut.signOut}>
          <LogOut size={12} aria-hidden="true" />
          Sign out
        </SmallButton>
      </div>
      {message && <Message ok={message.ok}>{message.text}</Message>}
      {signOut.failure && <Message>{signOut.failure}</Message>}
    </SettingsSection>
  );
}
