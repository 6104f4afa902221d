import { createContext, useContext, type ReactNode } from "react";

export interface OlostepInstallProgress {
  status: string;
  bytes_downloaded: number;
  total_bytes: number | null;
  error: string | null;
}

export interface NetworkSupportValue {
  isEnabled: boolean;
  isRunning: boolean;
  isStarting: boolean;
  status: unknown;
  error: string | null;
  needsSupervisorInstall: boolean;
  showDisclosure: boolean;
  firstRunAcknowledged: boolean;
  olostepInstalled: boolean;
  olostepRunning: boolean;
  olostepInstalling: boolean;
  olostepProgress: OlostepInstallProgress | null;
  enable(): Promise<void>;
  disable(): Promise<void>;
  installSupervisor(): Promise<void>;
  acknowledgeFirstRun(): void;
  setShowDisclosure(open: boolean): void;
}

export const NETWORK_SUPPORT_ABSENT: NetworkSupportValue = {
  isEnabled: false,
  isRunning: false,
  isStarting: false,
  status: null,
  error: null,
  needsSupervisorInstall: false,
  showDisclosure: false,
  firstRunAcknowledged: false,
  olostepInstalled: false,
  olostepRunning: false,
  olostepInstalling: false,
  olostepProgress: null,
  enable: async () => {},
  disable: async () => {},
  installSupervisor: async () => {},
  acknowledgeFirstRun: () => {},
  setShowDisclosure: () => {},
};

const NetworkSupportContext = createContext<NetworkSupportValue>(NETWORK_SUPPORT_ABSENT);

export const useNetworkSupport = () => useContext(NetworkSupportContext);

/**
 * Holds the partner applications' state for the whole window. Until its
 * settings section exists it offers the switched-off state only.
 */
export function NetworkSupportController({ children }: { children: ReactNode }) {
  return <NetworkSupportContext.Provider value={NETWORK_SUPPORT_ABSENT}>{children}</NetworkSupportContext.Provider>;
}
