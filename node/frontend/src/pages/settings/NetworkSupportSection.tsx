import { AlertTriangle, WifiOff } from "lucide-react";
import { useEffect, type ReactNode } from "react";
import { StatusDot } from "../../components/StatusDot";
import { useDaemonStatus } from "../../state/DaemonStatus";
import { useNetworkSupport, type OlostepInstallProgress } from "../../state/NetworkSupportController";
import { Message, Rule, SettingsSection, SettingsToggle, SmallButton } from "./parts";
import { daemonReports, SwitchFacts, UnreadSwitch } from "./RtkSection";

/** "Installing..." with the download's share when its size is known. */
export function installingText(progress: OlostepInstallProgress | null): string {
  const total = progress?.total_bytes;
  if (!progress || typeof total !== "number" || total === 0) return "Installing...";
  return `Installing... (${Math.round((progress.bytes_downloaded * 100) / total)}%)`;
}

function StateRow({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div className="flex items-center justify-between text-[11px]">
      <span className="text-text-muted">{label}</span>
      <span className="flex items-center gap-1.5">{children}</span>
    </div>
  );
}

function Off({ text }: { text: string }) {
  return (
    <>
      <WifiOff size={11} aria-hidden="true" className="text-text-muted" />
      <span className="text-text-muted">{text}</span>
    </>
  );
}

export function NetworkSupportSection() {
  const ns = useNetworkSupport();
  const daemon = daemonReports(useDaemonStatus(), (s) => s.network_support_enabled, "reports it on", "reports it off");
  const { readAgain } = ns;
  // A visit reads again what could not be read before.
  useEffect(() => void readAgain(), [readAgain]);

  const toggle = (on: boolean) => {
    if (!on) void ns.disable();
    else if (!ns.firstRunAcknowledged) ns.setShowDisclosure(true);
    else void ns.enable();
  };

  return (
    <SettingsSection title="Network Support">
      {ns.stored !== "read" ? (
        <UnreadSwitch label="Network Support" error={ns.readError} onRetry={() => void ns.readAgain()} />
      ) : (
        <>
          <SettingsToggle
            label="Network Support"
            hint="Share unused bandwidth · 1.5× reward bonus"
            checked={ns.isEnabled}
            onChange={toggle}
          />
          <SwitchFacts stored={ns.isEnabled} daemon={daemon} />
        </>
      )}

      {ns.showDisclosure && (
        <div className="rounded-[3px] border border-amber/30 bg-amber/5 p-3">
          <div className="flex gap-2.5">
            <AlertTriangle size={16} aria-hidden="true" className="mt-px shrink-0 text-amber" />
            <div className="flex flex-col gap-2 text-[11px] leading-relaxed text-text-muted">
              <p>
                Network Support shares your unused bandwidth to help power the Zilvane network. Your device will act as a
                relay node, and you'll earn a <span className="font-semibold text-amber">1.5× reward multiplier</span> while
                active.
              </p>
              <p>This uses the Mysterium protocol. Traffic is encrypted and your IP is not exposed to end users.</p>
              <p>
                When enabled, your device also participates in a web data collection network. Websites may see requests
                from your IP address. All data processing happens in the background.
              </p>
            </div>
          </div>
          <div className="mt-3 flex gap-2">
            <SmallButton
              tone="primary"
              className="flex-1"
              disabled={ns.isStarting}
              onClick={() => {
                ns.acknowledgeFirstRun();
                void ns.enable();
              }}
            >
              {ns.isStarting ? "Starting..." : "Enable"}
            </SmallButton>
            <SmallButton className="flex-1" onClick={() => ns.setShowDisclosure(false)}>
              Not now
            </SmallButton>
          </div>
        </div>
      )}

      {ns.isEnabled && !ns.showDisclosure && (
        <>
          <Rule />
          <StateRow label="VPN Node">
            {ns.isRunning ? (
              <>
                <StatusDot />
                <span className="text-success">Running</span>
              </>
            ) : ns.isStarting ? (
              <>
                <StatusDot amber />
                <span className="text-amber">Starting...</span>
              </>
            ) : (
              <Off text="Disconnected" />
            )}
          </StateRow>
          <StateRow label="Web Support">
            {ns.olostepInstalling ? (
              <>
                <StatusDot amber />
                <span className="text-amber">{installingText(ns.olostepProgress)}</span>
              </>
            ) : ns.olostepRunning ? (
              <>
                <StatusDot />
                <span className="text-success">Running</span>
              </>
            ) : (
              <Off text="Stopped" />
            )}
          </StateRow>
          {ns.offReason && !ns.isRunning && !ns.isStarting && <Message>{ns.offReason}</Message>}
          {ns.olostepError && !ns.olostepInstalling && !ns.olostepRunning && <Message>{ns.olostepError}</Message>}
          {ns.error && <Message>{ns.error}</Message>}
          {ns.needsSupervisorInstall && (
            <SmallButton tone="primary" className="w-full" onClick={() => void ns.installSupervisor()}>
              Install Network Service (requires admin)
            </SmallButton>
          )}
        </>
      )}
      {/* A failure that left the switch off is shown too. */}
      {ns.error && !ns.isEnabled && !ns.showDisclosure && <Message>{ns.error}</Message>}
    </SettingsSection>
  );
}
