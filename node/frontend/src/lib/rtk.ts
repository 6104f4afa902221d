// NTRIP caster settings: the provider presets and the shapes in which the
// settings travel to the credential store and to the daemon.
import type { RtkConfigRecord } from "./settingsCommands";

export const DEFAULT_NTRIP_PORT = 2101;

export interface RtkSettings {
  casterUrl: string;
  port: number;
  mountpoint: string;
  username: string;
  password: string;
}

export const DEFAULT_RTK_SETTINGS: RtkSettings = Object.freeze({
  casterUrl: "",
  port: DEFAULT_NTRIP_PORT,
  mountpoint: "",
  username: "",
  password: "",
});

export type RtkProvider = "GEODNET" | "Onocoy" | "RTK2GO" | "Custom";

export interface RtkPreset {
  name: RtkProvider;
  /** The caster's host; empty for a caster the owner types in. */
  host: string;
  port: number;
}

export const RTK_PROVIDER_PRESETS: readonly RtkPreset[] = [
  { name: "GEODNET", host: "rtk.geodnet.com", port: DEFAULT_NTRIP_PORT },
  { name: "Onocoy", host: "clients.onocoy.com", port: DEFAULT_NTRIP_PORT },
  { name: "RTK2GO", host: "rtk2go.com", port: DEFAULT_NTRIP_PORT },
  { name: "Custom", host: "", port: DEFAULT_NTRIP_PORT },
];

export function provider_from_caster_url(url: string): RtkProvider {
  const lower = url.toLowerCase();
  if (lower.includes("geodnet")) return "GEODNET";
  if (lower.includes("onocoy")) return "Onocoy";
  if (lower.includes("rtk2go")) return "RTK2GO";
  return "Custom";
}

/** A typed port: a whole number; nothing, garbage or 0 mean the standard port. */
export function portFromText(text: string): number {
  const n = parseInt(text, 10);
  return Number.isFinite(n) && n !== 0 ? n : DEFAULT_NTRIP_PORT;
}

export function toRecord(s: RtkSettings): RtkConfigRecord {
  return { caster_url: s.casterUrl, port: s.port, mountpoint: s.mountpoint, username: s.username, password: s.password };
}

export function fromRecord(r: Partial<RtkConfigRecord>): RtkSettings {
  const text = (v: unknown) => (typeof v === "string" ? v : "");
  return {
    casterUrl: text(r.caster_url),
    port: typeof r.port === "number" && r.port !== 0 ? r.port : DEFAULT_NTRIP_PORT,
    mountpoint: text(r.mountpoint),
    username: text(r.username),
    password: text(r.password),
  };
}

/** What switches corrections on, or updates them while on. */
export function switchOnBody(s: RtkSettings) {
  return { enabled: true, provider: provider_from_caster_url(s.casterUrl), ...toRecord(s) };
}

export const SWITCH_OFF_BODY = Object.freeze({ enabled: false });

/** The caster test's body: credentials only when given, each on its own. */
export function testBody(s: RtkSettings): Record<string, unknown> {
  const body: Record<string, unknown> = { caster_url: s.casterUrl, port: s.port, mountpoint: s.mountpoint };
  if (s.username !== "") body.username = s.username;
  if (s.password !== "") body.password = s.password;
  return body;
}
