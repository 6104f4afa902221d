import { createContext, useContext, type ReactNode } from "react";

export const DEFAULT_NTRIP_PORT = 2101;

export interface RtkSettings {
  casterUrl: string;
  port: number;
  mountpoint: string;
  username: string;
  password: string;
}

export interface RtkStatusResponse {
  enabled: boolean;
  connected: boolean;
  provider: string | null;
  messages_received: number;
  last_correction: string | null;
}

export interface RtkValue {
  isEnabled: boolean;
  config: RtkSettings;
  isConnected: boolean;
  isConnecting: boolean;
  status: RtkStatusResponse | null;
  error: string | null;
  isTesting: boolean;
  testResult: "success" | "failed" | null;
  enable(): Promise<void>;
  disable(): Promise<void>;
  saveConfig(settings: RtkSettings): Promise<void>;
  testConnection(settings: RtkSettings): Promise<void>;
}

export const DEFAULT_RTK_SETTINGS: RtkSettings = Object.freeze({
  casterUrl: "",
  port: DEFAULT_NTRIP_PORT,
  mountpoint: "",
  username: "",
  password: "",
});

export const RTK_ABSENT: RtkValue = {
  isEnabled: false,
  config: DEFAULT_RTK_SETTINGS,
  isConnected: false,
  isConnecting: false,
  status: null,
  error: null,
  isTesting: false,
  testResult: null,
  enable: async () => {},
  disable: async () => {},
  saveConfig: async () => {},
  testConnection: async () => {},
};

const RtkContext = createContext<RtkValue>(RTK_ABSENT);

export const useRtk = () => useContext(RtkContext);

/**
 * Holds the NTRIP correction settings for the whole window. Until its
 * settings section exists it offers the switched-off state only.
 */
export function RtkController({ children }: { children: ReactNode }) {
  return <RtkContext.Provider value={RTK_ABSENT}>{children}</RtkContext.Provider>;
}
