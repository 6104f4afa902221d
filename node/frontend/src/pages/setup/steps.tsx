import { useEffect, useRef, useState, type Dispatch, type ReactNode, type SetStateAction } from "react";
import { Check, CheckCircle2, X } from "lucide-react";
import { ErrorBox, FieldLabel, PrimaryButton, SecondaryButton, TextInput } from "../../components/form";
import { StatusDot } from "../../components/StatusDot";
import { commands } from "../../lib/commands";
import { errorText } from "../../lib/friendlyError";
import { useAlive } from "../../lib/useAlive";
import { getServiceOrigin } from "../../lib/serviceOrigin";
import type { SdrDeviceInfo } from "../../lib/types";
import { fixed } from "../../lib/format";
import type { FormData } from "./model";
import { WorldMap } from "./WorldMap";

export interface StepProps {
  formData: FormData;
  setFormData: Dispatch<SetStateAction<FormData>>;
  onNext(): void;
  onBack(): void;
}

function StepHeading({ title, subtitle }: { title: string; subtitle: string }) {
  return (
    <div className="mb-5">
      <h2 className="text-lg font-bold text-text">{title}</h2>
      <p className="mt-1 text-[12px] text-text-muted">{subtitle}</p>
    </div>
  );
}

function StepButtons({ children }: { children: ReactNode }) {
  return <div className="mt-auto flex gap-2 pt-6">{children}</div>;
}

function BackNext({ onBack, onNext, nextDisabled = false }: { onBack(): void; onNext(): void; nextDisabled?: boolean }) {
  return (
    <StepButtons>
      <SecondaryButton className="flex-1" onClick={onBack}>
        Back
      </SecondaryButton>
      <PrimaryButton className="flex-1" disabled={nextDisabled} onClick={onNext}>
        Next
      </PrimaryButton>
    </StepButtons>
  );
}

// ---- Step 1 ---------------------------------------------------------------

export function StepWelcome({ onNext }: StepProps) {
  return (
    <div className="flex flex-1 flex-col">
      <StepHeading title="Tier 1 node setup" subtitle="2-minute setup for SoOP passive scanning" />
      <ul className="flex flex-col gap-3">
        {["RTL-SDR plugged in", "Account created"].map((line) => (
          <li key={line} className="flex items-center gap-2.5 text-[13px] text-text">
            <CheckCircle2 size={16} className="shrink-0 text-success" aria-hidden="true" />
            {line}
          </li>
        ))}
      </ul>
      <StepButtons>
        <PrimaryButton className="flex-1" onClick={onNext}>
          Get started →
        </PrimaryButton>
      </StepButtons>
    </div>
  );
}

// ---- Step 2 ---------------------------------------------------------------

export function StepAccount({ formData, setFormData, onNext, onBack }: StepProps) {
  const [result, setResult] = useState<"success" | "failed" | null>(null);
  const [checking, setChecking] = useState(false);
  const alive = useAlive();

  const validateKey = async () => {
    setChecking(true);
    let ok = false;
    try {
      ok = (await commands.check_auth(formData.apiUrl || getServiceOrigin(), formData.apiKey)) === true;
    } catch {
      ok = false;
    }
    if (!alive.current) return;
    setResult(ok ? "success" : "failed");
    setChecking(false);
  };

  return (
    <div className="flex flex-1 flex-col">
      <StepHeading title="Connect account" subtitle="Enter your API key to continue" />
      <FieldLabel htmlFor="setup-api-key">API Key</FieldLabel>
      <div className="flex gap-2">
        <TextInput
          id="setup-api-key"
          type="password"
          mono
          autoComplete="off"
          placeholder="Your API key"
          value={formData.apiKey}
          onChange={(e) => {
            const apiKey = e.target.value;
            setFormData((f) => ({ ...f, apiKey }));
            setResult(null);
          }}
        />
        <PrimaryButton className="shrink-0" disabled={checking || !formData.apiKey} onClick={validateKey}>
          {checking ? "Validating..." : "Validate"}
        </PrimaryButton>
      </div>
      <div className="mt-3 min-h-5 text-[12px]" aria-live="polite">
        {result === "success" && (
          <span className="flex items-center gap-1.5 text-success">
            <Check size={14} /> Account verified
          </span>
        )}
        {result === "failed" && (
          <span className="flex items-center gap-1.5 text-error">
            <X size={14} /> Invalid API key
          </span>
        )}
      </div>
      <BackNext onBack={onBack} onNext={onNext} nextDisabled={result !== "success"} />
    </div>
  );
}

// ---- Step 3 ---------------------------------------------------------------

type LocationTab = "detect" | "coordinates" | "map";

function parseNumber(text: string): number | null {
  if (text.trim() === "") return null;
  const v = Number(text);
  return Number.isFinite(v) ? v : null;
}

function currentPosition(): Promise<GeolocationPosition> {
  return new Promise((resolve, reject) => {
    if (!navigator.geolocation) {
      reject(new Error("Geolocation is not available"));
      return;
    }
    navigator.geolocation.getCurrentPosition(resolve, reject);
  });
}

function CoordinateInput({
  id,
  label,
  value,
  onValue,
}: {
  id: string;
  label: string;
  value: number;
  onValue(v: number): void;
}) {
  // The text is kept apart from the number so a half-typed value ("-")
  // can stand in the field without replacing the position.
  const [text, setText] = useState(() => String(value));
  // A position set elsewhere (the node's configuration, read while the
  // field was shown) replaces the text.
  useEffect(() => {
    setText((t) => (parseNumber(t) === value ? t : String(value)));
  }, [value]);
  return (
    <div className="flex-1">
      <FieldLabel htmlFor={id}>{label}</FieldLabel>
      <TextInput
        id={id}
        type="number"
        step={0.0001}
        mono
        value={text}
        onChange={(e) => {
          setText(e.target.value);
          const v = parseNumber(e.target.value);
          if (v !== null) onValue(v);
        }}
      />
    </div>
  );
}

export function StepNode({ formData, setFormData, onNext, onBack }: StepProps) {
  const [tab, setTab] = useState<LocationTab>("coordinates");
  const [detecting, setDetecting] = useState(false);
  const alive = useAlive();

  const detect = async () => {
    setDetecting(true);
    try {
      const { coords } = await currentPosition();
      if (alive.current) setFormData((f) => ({ ...f, latitude: coords.latitude, longitude: coords.longitude }));
    } catch (e) {
      console.error("Geolocation failed:", e);
    } finally {
      if (alive.current) setDetecting(false);
    }
  };

  const tabs: ReadonlyArray<readonly [LocationTab, string]> = [
    ["detect", "Detect"],
    ["coordinates", "Coordinates"],
    ["map", "Map"],
  ];

  return (
    <div className="flex flex-1 flex-col">
      <StepHeading title="Configure node" subtitle="Set your node name and location" />
      <FieldLabel htmlFor="setup-node-name">Node name</FieldLabel>
      <TextInput
        id="setup-node-name"
        value={formData.nodeName}
        onChange={(e) => {
          const nodeName = e.target.value;
          setFormData((f) => ({ ...f, nodeName }));
        }}
      />

      <div role="tablist" aria-label="Location" className="mt-5 flex gap-5 border-b border-border">
        {tabs.map(([t, label]) => (
          <button
            key={t}
            type="button"
            role="tab"
            aria-selected={tab === t}
            onClick={() => setTab(t)}
            className={`-mb-px border-b-2 pb-2 text-[12px] font-semibold transition-colors ${
              tab === t ? "border-amber text-amber" : "border-transparent text-text-muted hover:text-text"
            }`}
          >
            {label}
          </button>
        ))}
      </div>

      <div className="pt-4">
        {tab === "detect" && (
          <div className="flex flex-col items-start gap-3">
            <p className="text-[12px] text-text-muted">Use this computer's location service to find the node.</p>
            <PrimaryButton disabled={detecting} onClick={detect}>
              {detecting ? "Detecting..." : "Auto-detect"}
            </PrimaryButton>
            <p className="font-mono text-[11px] text-text-muted">
              Lat: {fixed(formData.latitude, 4)} | Lon: {fixed(formData.longitude, 4)}
            </p>
          </div>
        )}
        {tab === "coordinates" && (
          <div className="flex gap-3">
            <CoordinateInput
              id="setup-latitude"
              label="Latitude"
              value={formData.latitude}
              onValue={(latitude) => setFormData((f) => ({ ...f, latitude }))}
            />
            <CoordinateInput
              id="setup-longitude"
              label="Longitude"
              value={formData.longitude}
              onValue={(longitude) => setFormData((f) => ({ ...f, longitude }))}
            />
          </div>
        )}
        {tab === "map" && (
          <div className="flex flex-col items-center gap-2">
            <WorldMap
              latitude={formData.latitude}
              longitude={formData.longitude}
              onPick={({ latitude, longitude }) => setFormData((f) => ({ ...f, latitude, longitude }))}
            />
            <p className="font-mono text-[11px] text-text-muted">
              Lat: {fixed(formData.latitude, 4)} | Lon: {fixed(formData.longitude, 4)}
            </p>
          </div>
        )}
      </div>

      <BackNext onBack={onBack} onNext={onNext} />
    </div>
  );
}

// ---- Step 4 ---------------------------------------------------------------

interface TestResult {
  passed: boolean;
  message: string;
}

export function StepDevice({ formData, setFormData, onNext, onBack }: StepProps) {
  const [devices, setDevices] = useState<SdrDeviceInfo[]>([]);
  const [listing, setListing] = useState(true);
  const [listError, setListError] = useState<string | null>(null);
  const [testing, setTesting] = useState(false);
  const [test, setTest] = useState<TestResult | null>(null);
  const alive = useAlive();
  const request = useRef(0);

  const chosenIndex = formData.sdrDeviceIndex;

  useEffect(() => {
    const id = ++request.current;
    const current = () => alive.current && request.current === id;
    setListing(true);
    setListError(null);
    commands.list_sdr_devices().then(
      (reply) => {
        if (!current()) return;
        const list = Array.isArray(reply?.devices) ? reply.devices : [];
        setDevices(list);
        setListing(false);
        if (list.length > 0) {
          // The device chosen before when it is still there, else the first.
          setFormData((f) => {
            const pick = list.find((d) => d.index === f.sdrDeviceIndex) ?? (f.sdrDeviceName ? undefined : list[0]);
            if (!pick || (pick.index === f.sdrDeviceIndex && pick.name === f.sdrDeviceName)) return f;
            return { ...f, sdrDeviceIndex: pick.index, sdrDeviceName: pick.name, sdrDeviceSerial: pick.serial ?? "" };
          });
        }
      },
      (e) => {
        if (!current()) return;
        setDevices([]);
        setListing(false);
        setListError(errorText(e) || "Failed to list SDR devices");
      },
    );
  }, [chosenIndex, setFormData, alive]);

  const choose = (d: SdrDeviceInfo) => {
    setFormData((f) => ({ ...f, sdrDeviceIndex: d.index, sdrDeviceName: d.name, sdrDeviceSerial: d.serial ?? "" }));
    setTest(null);
  };

  const runTest = async () => {
    const device = devices.find((d) => d.index === chosenIndex);
    if (!device) return;
    setTesting(true);
    let outcome: TestResult;
    try {
      const reply = await commands.test_sdr_device(device.index);
      const passed = reply?.ok === true;
      outcome = { passed, message: reply?.message || (passed ? "Device healthy" : "Device test failed") };
    } catch (e) {
      outcome = { passed: false, message: errorText(e) || "Device test failed" };
    }
    if (!alive.current) return;
    setTest(outcome);
    setTesting(false);
  };

  return (
    <div className="flex flex-1 flex-col">
      <StepHeading title="Select SDR device" subtitle="Configure your radio hardware" />

      <div className="flex flex-col gap-2">
        {listing ? (
          <p className="py-3 text-[12px] text-text-muted">Scanning for SDR devices...</p>
        ) : listError ? (
          <ErrorBox icon>
            <p>{listError}</p>
            <p className="mt-1 text-text-muted">Make sure the daemon is running and try again.</p>
          </ErrorBox>
        ) : devices.length === 0 ? (
          <p className="py-3 text-[12px] text-text-muted">No SDR device detected — plug in your RTL-SDR dongle.</p>
        ) : (
          devices.map((d) => {
            const chosen = d.index === chosenIndex;
            return (
              <div
                key={d.index}
                className={`rounded-sm border bg-surface-dark transition-colors ${chosen ? "border-amber" : "border-border hover:border-text-dim"}`}
              >
                <button
                  type="button"
                  aria-pressed={chosen}
                  onClick={() => choose(d)}
                  className="flex w-full items-center gap-3 px-3 py-2.5 text-left"
                >
                  <StatusDot size={7} />
                  <span className="min-w-0 flex-1">
                    <span className="block truncate text-[13px] font-bold text-success">{d.name}</span>
                    {d.serial && <span className="block font-mono text-[10px] text-text-muted">Serial: {d.serial}</span>}
                  </span>
                  {chosen && <Check size={16} className="shrink-0 text-amber" aria-label="Chosen" />}
                </button>
                {chosen && (
                  <div className="flex items-center gap-3 border-t border-border px-3 py-2">
                    <span
                      className={`min-w-0 flex-1 text-[11px] break-words ${test?.passed ? "text-success" : "text-text-dim"}`}
                    >
                      {test ? test.message : "Test the device to verify it works"}
                    </span>
                    <button
                      type="button"
                      disabled={testing}
                      onClick={runTest}
                      className={`h-7 shrink-0 rounded-sm border px-3 text-[11px] font-semibold transition-colors disabled:opacity-50 ${
                        test?.passed
                          ? "border-success/40 bg-success/10 text-success"
                          : "border-border text-text-muted hover:border-text-dim hover:text-text"
                      }`}
                    >
                      {testing ? "Testing..." : test?.passed ? "✓ OK" : "Test"}
                    </button>
                  </div>
                )}
              </div>
            );
          })
        )}
      </div>

      <div className="mt-5">
        <FieldLabel>Gain Mode</FieldLabel>
        <div className="flex gap-2">
          {(["agc", "manual"] as const).map((mode) => (
            <button
              key={mode}
              type="button"
              aria-pressed={formData.gainMode === mode}
              onClick={() => setFormData((f) => ({ ...f, gainMode: mode }))}
              className={`h-8 flex-1 rounded-sm border text-[11px] font-semibold tracking-wider transition-colors ${
                formData.gainMode === mode
                  ? "border-amber bg-amber/10 text-amber"
                  : "border-border text-text-muted hover:text-text"
              }`}
            >
              {mode.toUpperCase()}
            </button>
          ))}
        </div>
        {formData.gainMode === "agc" ? (
          <p className="mt-2 text-[11px] text-text-dim">Automatically adjust gain</p>
        ) : (
          <div className="mt-3">
            <label htmlFor="setup-gain" className="text-[11px] text-text-muted">
              Gain: <span className="font-mono text-text">{fixed(formData.gainValue, 1)}</span> dB
            </label>
            <input
              id="setup-gain"
              type="range"
              min={0}
              max={49.6}
              step={0.5}
              value={formData.gainValue}
              onChange={(e) => {
                const gainValue = Number(e.target.value);
                setFormData((f) => ({ ...f, gainValue }));
              }}
              className="mt-2 w-full accent-amber"
            />
          </div>
        )}
      </div>

      <BackNext onBack={onBack} onNext={onNext} />
    </div>
  );
}

// ---- Step 5 ---------------------------------------------------------------

export function StepLaunch({ formData, onBack, onComplete }: StepProps & { onComplete(): Promise<void> }) {
  const [finishing, setFinishing] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const alive = useAlive();

  const finish = async () => {
    setError(null);
    setFinishing(true);
    try {
      await onComplete();
    } catch (e) {
      if (alive.current) setError(errorText(e) || "Failed to start mining");
    } finally {
      if (alive.current) setFinishing(false);
    }
  };

  const { latitude, longitude } = formData;
  const rows: ReadonlyArray<readonly [string, string]> = [
    ["Node", formData.nodeName],
    ["Account", formData.apiKey ? "✓ Verified" : "✗ Not set"],
    ["SDR device", formData.sdrDeviceName ? `${formData.sdrDeviceName} (#${formData.sdrDeviceIndex})` : "No device selected"],
    [
      "Location",
      Number.isFinite(latitude) && Number.isFinite(longitude)
        ? `${latitude.toFixed(4)}°, ${longitude.toFixed(4)}°`
        : "—",
    ],
    ["Scan mode", "Both (LTE + FM)"],
  ];

  return (
    <div className="flex flex-1 flex-col">
      <StepHeading title="Ready to launch" subtitle="Verify your configuration" />
      {error && (
        <div className="mb-3">
          <ErrorBox icon>{error}</ErrorBox>
        </div>
      )}
      <dl className="divide-y divide-border rounded-sm border border-border bg-surface-dark">
        {rows.map(([label, value]) => (
          <div key={label} className="flex items-center gap-2.5 px-3 py-2.5">
            <dt className="w-24 shrink-0 text-[11px] text-text-muted">{label}</dt>
            <Check size={13} className="shrink-0 text-success" aria-hidden="true" />
            <dd className="min-w-0 flex-1 truncate text-right font-mono text-[12px] text-text">{value}</dd>
          </div>
        ))}
      </dl>
      <StepButtons>
        <SecondaryButton className="flex-1" disabled={finishing} onClick={onBack}>
          Back
        </SecondaryButton>
        <PrimaryButton className="flex-1" disabled={finishing} onClick={finish}>
          {finishing ? "Starting up..." : "⬡ Start mining"}
        </PrimaryButton>
      </StepButtons>
    </div>
  );
}

