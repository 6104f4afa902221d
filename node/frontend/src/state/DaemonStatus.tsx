import { createContext, useContext, useEffect, useRef, type ReactNode } from "react";
import { useDaemonControl } from "./DaemonProcessControl";
import { useNetworkSupport } from "./NetworkSupportController";
import { useDaemonStatusPoller, type DaemonStatusPoll } from "./pollers";
import { useRtk } from "./RtkController";

const NO_STATUS: DaemonStatusPoll = {
  status: null,
  loading: true,
  connected: false,
  failureMode: null,
  ups: 0,
  outOfReach: null,
  notAnswering: null,
  answeredAt: null,
  missed: 0,
};

const DaemonStatusContext = createContext<DaemonStatusPoll>(NO_STATUS);

/** The daemon's status as the window's one status poll last saw it. */
export const useDaemonStatus = () => useContext(DaemonStatusContext);

/**
 * The daemon status poll for the whole window, whatever screen is shown:
 * the dashboard draws from it, and the stored switches follow each daemon
 * that comes up (see SwitchesToDaemon).
 */
export function DaemonStatusHolder({ children }: { children: ReactNode }) {
  const { isRunning } = useDaemonControl();
  const poll = useDaemonStatusPoller(isRunning);
  return <DaemonStatusContext.Provider value={poll}>{children}</DaemonStatusContext.Provider>;
}

/**
 * A daemon keeps the RTK and network-support switches in memory only and
 * starts with both off. Each daemon that comes up, whoever started it, is
 * told the stored switches that are on, with the same requests as the
 * switches themselves; a switch that is off needs no word, since a new
 * daemon has it off already.
 */
export function SwitchesToDaemon() {
  const { ups } = useDaemonStatus();
  const { resendToDaemon: resendRtk } = useRtk();
  const { resendToDaemon: resendNetwork } = useNetworkSupport();
  const told = useRef(0);

  useEffect(() => {
    if (ups === 0 || told.current === ups) return;
    told.current = ups;
    void resendRtk();
    void resendNetwork();
  }, [ups, resendRtk, resendNetwork]);

  return null;
}
