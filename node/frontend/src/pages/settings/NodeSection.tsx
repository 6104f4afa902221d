import { useState } from "react";
import { MapPin } from "lucide-react";
import { checkedAccess } from "../../lib/backendAccess";
import { commands } from "../../lib/commands";
import { fixed } from "../../lib/format";
import { errorText, unanswered, unconfirmed } from "../../lib/friendlyError";
import { settingsCommands, type NodeInfo } from "../../lib/settingsCommands";
import type { Config } from "../../lib/types";
import { useAlive } from "../../lib/useAlive";
import { LabelledInput, Message, SettingsSection, SmallButton, Value } from "./parts";

export const LOCATION_SAVED = "Location saved. Restart the daemon to apply it locally.";
export const LOCATION_UNCONFIRMED = `Saved in config.toml. ${unconfirmed()}`;
export const NOT_REGISTERED = "This node is not registered to this account.";

interface LocationCheck {
  location?: { latitude: number; longitude: number; altitude_m: number };
  error?: string;
}

/** Reads the editor's three texts; blank reads as 0. */
export function checkLocation(latitude: string, longitude: string, altitude: string): LocationCheck {
  const read = (t: string) => (t.trim() === "" ? 0 : Number(t));
  const lat = read(latitude);
  const lon = read(longitude);
  const alt = read(altitude);
  if (!Number.isFinite(lat) || lat < -90 || lat > 90) return { error: "Latitude must be a number between -90 and 90." };
  if (!Number.isFinite(lon) || lon < -180 || lon > 180) return { error: "Longitude must be a number between -180 and 180." };
  if (!Number.isFinite(alt)) return { error: "Altitude must be a number." };
  return { location: { latitude: lat, longitude: lon, altitude_m: alt } };
}

/** Whether `id` names a node registered at the service, not the stand-in setup writes before registering. */
export function registeredId(id: string): boolean {
  return id !== "" && !id.startsWith("placeholder-");
}

const asText = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? String(v) : "0");

export interface NodeSectionProps {
  config: Config;
  configPath: string;
  setConfig(c: Config): void;
  /** The account's node whose id is this node's, if the list has it. */
  node: NodeInfo | undefined;
  /** The account's node list was read, so a missing node is known to be missing. */
  nodesLoaded: boolean;
  /** Why the list could not be read this time; the node shows as last read. */
  nodesError?: string | null;
}

export function NodeSection({ config, configPath, setConfig, node, nodesLoaded, nodesError = null }: NodeSectionProps) {
  const [editing, setEditing] = useState(false);
  const [texts, setTexts] = useState({ latitude: "", longitude: "", altitude: "" });
  const [saving, setSaving] = useState(false);
  const [message, setMessage] = useState<{ ok: boolean; text: string } | null>(null);
  const alive = useAlive();

  const location = config.node?.location;
  const name = node?.label || config.node?.label || "--";
  // Until the service has sent the list, the id is config.toml's.
  const configuredId = config.node?.id ?? "";
  const knownId = node?.id ?? (!nodesLoaded && registeredId(configuredId) ? configuredId : null);
  const id = knownId ? `${knownId.slice(0, 12)}...` : "--...";
  const unregistered = nodesLoaded && !node;

  const openEditor = () => {
    setMessage(null);
    setTexts({
      latitude: asText(location?.latitude),
      longitude: asText(location?.longitude),
      altitude: asText(location?.altitude_m),
    });
    setEditing(true);
  };

  const save = async () => {
    setMessage(null);
    const { location: next, error } = checkLocation(texts.latitude, texts.longitude, texts.altitude);
    if (!next) {
      setMessage({ ok: false, text: error! });
      return;
    }
    setSaving(true);
    const text = (e: unknown) => errorText(e) || String(e);
    // config.toml first, then the service: a failure says which of them
    // has the new position.
    let written = false;
    try {
      // Only the position, in the file as it is now.
      const updated = await commands.update_config(configPath, { node: { location: next } });
      written = true;
      if (!alive.current) return;
      setConfig(updated);

      // Only this node's record at the service is moved; a node the account
      // does not hold is left alone.
      const nodeId = node?.id ?? config.node?.id ?? "";
      const { url, key } = config.api ?? { url: "", key: "" };
      const mayUpdate = node !== undefined || !nodesLoaded;
      if (mayUpdate && registeredId(nodeId) && url && key) {
        const access = checkedAccess({ apiUrl: url, apiKey: key });
        await settingsCommands.update_node(access.apiUrl, access.apiKey, nodeId, next);
      }
      if (!alive.current) return;
      setMessage({ ok: true, text: LOCATION_SAVED });
      setEditing(false);
    } catch (e) {
      if (alive.current)
        setMessage({
          ok: false,
          text: !written
            ? `Save failed: ${text(e)}`
            : unanswered(e)
              ? LOCATION_UNCONFIRMED
              : `Saved in config.toml; the service was not told: ${text(e)}`,
        });
    } finally {
      if (alive.current) setSaving(false);
    }
  };

  const field = (key: keyof typeof texts, label: string) => (
    <LabelledInput
      id={`location-${key}`}
      label={label}
      className="flex-1"
      inputClassName="font-mono"
      inputMode="decimal"
      value={texts[key]}
      disabled={saving}
      onChange={(e) => {
        const value = e.target.value;
        setTexts((t) => ({ ...t, [key]: value }));
      }}
    />
  );

  return (
    <SettingsSection title="Node">
      <div className="grid grid-cols-2 gap-3">
        <Value label="Name">{name}</Value>
        <Value label="ID" mono>
          {id}
        </Value>
      </div>
      {unregistered && <p className="text-[11px] text-warning">{NOT_REGISTERED}</p>}
      {nodesError && <Message ok={false}>{nodesError}</Message>}

      {editing ? (
        <>
          <div className="flex gap-2">
            {field("latitude", "Latitude")}
            {field("longitude", "Longitude")}
            {field("altitude", "Altitude (m)")}
          </div>
          <div className="flex gap-2">
            <SmallButton tone="primary" disabled={saving} onClick={save}>
              {saving ? "Saving…" : "Save Location"}
            </SmallButton>
            <SmallButton
              disabled={saving}
              onClick={() => {
                setEditing(false);
                setMessage(null);
              }}
            >
              Cancel
            </SmallButton>
          </div>
        </>
      ) : (
        <>
          <div className="grid grid-cols-2 gap-3">
            <Value label="Latitude" mono>
              {fixed(location?.latitude, 4)}
            </Value>
            <Value label="Longitude" mono>
              {fixed(location?.longitude, 4)}
            </Value>
          </div>
          <div>
            <SmallButton onClick={openEditor}>
              <MapPin size={12} aria-hidden="true" />
              Edit Location
            </SmallButton>
          </div>
        </>
      )}

      {message && <Message ok={message.ok}>{message.text}</Message>}
    </SettingsSection>
  );
}
