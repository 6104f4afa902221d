import { useEffect, useMemo, useRef, useState } from "react";
import { commands } from "../../lib/commands";
import { errorText } from "../../lib/friendlyError";
import { AUTO_REGION, regionEntry, regionOptions, splitBands, tunerCeiling } from "../../lib/regions";
import type { Config } from "../../lib/types";
import { useAlive } from "../../lib/useAlive";
import { Caption, Message, SettingsSection } from "./parts";

export const SAVED_NOTE_MS = 2500;

export interface RegionSectionProps {
  config: Config;
  configPath: string;
  setConfig(c: Config): void;
}

export function RegionSection({ config, configPath, setConfig }: RegionSectionProps) {
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const savedTimer = useRef<ReturnType<typeof setTimeout>>(undefined);
  const alive = useAlive();
  const options = useMemo(regionOptions, []);

  useEffect(() => () => clearTimeout(savedTimer.current), []);

  const selected = typeof config.region === "string" && config.region !== "" ? config.region : AUTO_REGION;
  const ceiling = tunerCeiling(config.sdr?.max_tuner_mhz);
  const entry = regionEntry(selected);
  const { tunable, skipped } = splitBands(entry, ceiling);

  const choose = async (code: string) => {
    setSaving(true);
    setError(null);
    try {
      // Only the region, in the file as it is now; no region at all, not
      // the word AUTO, lets the daemon use its fallback.
      const written = await commands.update_config(configPath, { region: code === AUTO_REGION ? null : code });
      if (!alive.current) return;
      setConfig(written);
      setSaved(true);
      clearTimeout(savedTimer.current);
      savedTimer.current = setTimeout(() => setSaved(false), SAVED_NOTE_MS);
    } catch (e) {
      console.error("[Settings] region update_config failed:", errorText(e));
      if (alive.current) setError(`Failed to save region: ${errorText(e) || String(e)}`);
    } finally {
      if (alive.current) setSaving(false);
    }
  };

  return (
    <SettingsSection title="Scanning Region">
      <div>
        <Caption htmlFor="region">Region</Caption>
        <select
          id="region"
          className="mt-1 h-7 w-full rounded-[3px] border border-border bg-surface-dark px-2 text-[12px] text-text outline-none focus:border-amber disabled:opacity-50"
          value={selected}
          disabled={saving}
          onChange={(e) => void choose(e.target.value)}
        >
          <option value={AUTO_REGION}>Auto (Worldwide default)</option>
          {/* A code in the file that the list lacks still shows as chosen. */}
          {selected !== AUTO_REGION && !options.some((o) => o.code === selected) && (
            <option value={selected}>{selected}</option>
          )}
          {options.map((o) => (
            <option key={o.code} value={o.code}>
              {o.label}
            </option>
          ))}
        </select>
      </div>

      <dl className="flex flex-col gap-1.5 rounded-[3px] border border-border bg-surface-dark p-2.5 text-[11px]">
        <div className="flex justify-between gap-3">
          <dt className="text-text-muted">FM Band</dt>
          <dd className="font-mono text-text">
            {entry.fm_low_mhz}–{entry.fm_high_mhz} MHz
          </dd>
        </div>
        <div className="flex justify-between gap-3">
          <dt className="text-text-muted">DTV Standard</dt>
          <dd className="font-mono text-text">{entry.dtv_standard}</dd>
        </div>
        <div className="flex justify-between gap-3">
          <dt className="shrink-0 text-text-muted">LTE Bands ({tunable.length} tunable)</dt>
          <dd className="text-right font-mono text-text">{tunable.length ? tunable.join(", ") : "--"}</dd>
        </div>
        {skipped.length > 0 && (
          <p className="text-[10px] text-text-dim">
            Bands {skipped.join(", ")} exceed the {ceiling} MHz tuner range and are skipped.
          </p>
        )}
      </dl>

      {error && <Message>{error}</Message>}
      <p className={`text-[10px] ${saved ? "text-success" : "text-text-muted"}`}>
        {saved
          ? "Saved — the new region applies the next time the daemon restarts."
          : "The daemon resolves this region into FM, LTE, and DTV sweep plans at startup."}
      </p>
    </SettingsSection>
  );
}
