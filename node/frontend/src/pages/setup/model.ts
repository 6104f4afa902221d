import type { Config, SetupConfig } from "../../lib/types";

export interface FormData {
  apiKey: string;
  apiUrl: string;
  nodeName: string;
  latitude: number;
  longitude: number;
  sdrDeviceIndex: number | undefined;
  sdrDeviceName: string;
  sdrDeviceSerial: string;
  gainMode: "agc" | "manual";
  gainValue: number;
}

export const STEP_COUNT = 5;

export function initialFormData(serviceOrigin: string): FormData {
  return {
    apiKey: "",
    apiUrl: serviceOrigin,
    nodeName: "DESKTOP-NODE-01",
    latitude: 0,
    longitude: 0,
    sdrDeviceIndex: undefined,
    sdrDeviceName: "",
    sdrDeviceSerial: "",
    gainMode: "agc",
    gainValue: 25,
  };
}

/**
 * The form as the node's current configuration fills it, so that a setup
 * run again starts from what was set up before. Only fields that still
 * hold their first value are filled: the owner's own edits stand.
 */
export function withCurrentConfig(f: FormData, c: Config, serviceOrigin: string): FormData {
  const first = initialFormData(serviceOrigin);
  const number = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : undefined);
  const next = { ...f };
  const label = c.node?.label;
  if (f.nodeName === first.nodeName && typeof label === "string" && label !== "") next.nodeName = label;
  const latitude = number(c.node?.location?.latitude);
  const longitude = number(c.node?.location?.longitude);
  if (f.latitude === first.latitude && f.longitude === first.longitude && latitude !== undefined && longitude !== undefined) {
    next.latitude = latitude;
    next.longitude = longitude;
  }
  const index = number(c.sdr?.device_index);
  if (f.sdrDeviceIndex === first.sdrDeviceIndex && index !== undefined && Number.isInteger(index) && index >= 0) {
    next.sdrDeviceIndex = index;
  }
  // A gain above 0 is a fixed gain; 0 or less is the tuner's own.
  const gain = number(c.sdr?.gain);
  if (f.gainMode === first.gainMode && f.gainValue === first.gainValue && gain !== undefined && gain > 0) {
    next.gainMode = "manual";
    next.gainValue = gain;
  }
  return next;
}

/** The record the daemon's configuration is built from. */
export function toSetupConfig(f: FormData): SetupConfig {
  return {
    api_key: f.apiKey,
    api_url: f.apiUrl,
    node_name: f.nodeName,
    latitude: f.latitude,
    longitude: f.longitude,
    altitude_m: 0,
    sdr_device_index: f.sdrDeviceIndex ?? 0,
    gain_mode: f.gainMode,
    gain_value: f.gainValue,
  };
}

/** Map size in drawing units: an equirectangular world, 1.2° per unit. */
export const MAP_WIDTH = 300;
export const MAP_HEIGHT = 200;

/** The position under a click, to the nearest hundredth of a degree. */
export function positionAt(
  offsetX: number,
  offsetY: number,
  shownWidth: number,
  shownHeight: number,
): { latitude: number; longitude: number } {
  // Worked in hundredths so a click that lands exactly half-way rounds up,
  // not by the accident of a binary fraction. "+ 0" turns -0 into 0.
  return {
    latitude: Math.round(9000 - (offsetY * 18000) / shownHeight) / 100 + 0,
    longitude: Math.round((offsetX * 36000) / shownWidth - 18000) / 100 + 0,
  };
}

export function markerAt(latitude: number, longitude: number): { x: number; y: number } {
  return { x: ((longitude + 180) / 360) * MAP_WIDTH, y: ((90 - latitude) / 180) * MAP_HEIGHT };
}
