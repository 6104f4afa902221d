import { useLayoutEffect, useRef, type ReactNode } from "react";
import { Link, useNavigate } from "react-router-dom";
import { Hourglass, KeyRound, Power, ShieldAlert, Unplug, Wrench } from "lucide-react";
import { Card, CardLabel } from "../components/Card";
import { ErrorBox, PrimaryButton } from "../components/form";
import { StatusDot } from "../components/StatusDot";
import { portHeldNextStep, portUnchecked, usePortHeld, type NotAnswering } from "../lib/daemon";
import { useAgo } from "../lib/age";
import { bindServesNowhere, openToNetworkInReply } from "../lib/daemonBind";
import { formatWhole, MISSING } from "../lib/format";
import type { StatusResponse } from "../lib/types";
import { useDaemonControl, useDaemonProcess } from "../state/DaemonProcessControl";
import { useDaemonStatus } from "../state/DaemonStatus";
import { useGpsStatusPoller, useRewardsPoller } from "../state/pollers";
import { endText, lastLines } from "./dashboard/ended";
import { GpsAccuracyCard } from "./dashboard/GpsAccuracyCard";
import {
  activityLabel,
  bonusText,
  breakdownText,
  dashboardView,
  observationRate,
  pointsCard,
  signalRow,
  type StatCard as StatCardData,
} from "./dashboard/model";

/** The centred notice shown instead of the figures when the daemon needs the owner. */
function Notice({
  icon,
  title,
  titleTone = "text-text",
  children,
}: {
  icon: ReactNode;
  title: string;
  titleTone?: string;
  children: ReactNode;
}) {
  return (
    <div className="flex h-full items-center justify-center">
      <div className="flex w-full max-w-md flex-col items-center gap-3 text-center">
        <div className="flex h-12 w-12 items-center justify-center rounded-full border border-border bg-bg-card">{icon}</div>
        <h2 className={`text-lg font-bold ${titleTone}`}>{title}</h2>
        {children}
      </div>
    </div>
  );
}

/**
 * The daemon's last lines, opened at the newest and following new ones
 * while the owner has not scrolled up from the bottom.
 */
export function LastOutput({ lines }: { lines: string[] }) {
  const box = useRef<HTMLPreElement>(null);
  const following = useRef(true);
  const text = lines.join("\n");
  useLayoutEffect(() => {
    const el = box.current;
    if (el && following.current) el.scrollTop = el.scrollHeight;
  }, [text]);
  return (
    <section aria-label="Last output" className="w-full text-left">
      <CardLabel className="mb-1 block">Last output</CardLabel>
      <pre
        ref={box}
        onScroll={(e) => {
          const el = e.currentTarget;
          following.current = el.scrollTop + el.clientHeight >= el.scrollHeight - 4;
        }}
        className="max-h-64 overflow-auto rounded-sm border border-border bg-surface-dark px-3 py-2 font-mono text-[10px] leading-snug whitespace-pre-wrap break-all text-text-muted"
      >
        {text}
      </pre>
    </section>
  );
}

/**
 * The stopped view after the side program ended by itself: how it ended and
 * its last lines. Apart from the dashboard, which does not redraw for each
 * line the daemon prints.
 */
function EndedNotice({ onStart, elsewhere }: { onStart(): void; elsewhere: string | null }) {
  const { unexpectedEnd, logs } = useDaemonProcess();
  if (!unexpectedEnd) return null;
  const lines = lastLines(logs);
  return (
    <Notice icon={<Power size={20} className="text-error" />} title="Daemon Stopped" titleTone="text-error">
      <p className="text-[13px] text-text-muted">The daemon {endText(unexpectedEnd)}.</p>
      {/* The bind's word stays with the end it may explain, and its step with it. */}
      {elsewhere && <Problem text={elsewhere} />}
      {lines.length > 0 && <LastOutput lines={lines} />}
      {!bindServesNowhere(elsewhere) && (
        <PrimaryButton className="mt-1" onClick={onStart}>
          Start Daemon
        </PrimaryButton>
      )}
    </Notice>
  );
}

const NOT_ANSWERING_TEXT: Record<NotAnswering, string> = {
  "timed out": "it did not answer within 5 seconds",
  "reply too long": "its status reply is too long for this window to read",
  "empty reply": "it closed each call without a reply",
  "unreadable reply": "its status reply cannot be read",
  "no reply": "it gave no reply",
  "serves elsewhere": "it serves where this window does not look for it",
};

/** How long ago the figures shown came: "last answer 8 s ago", updating while shown. */
function LastAnswerAge({ at }: { at: number }) {
  return <>last answer {useAgo(at)}</>;
}

/**
 * A daemon of the owner's runs (it holds the port, or the side program
 * lives) but gave no status: said above the figures it last gave, with no
 * way to start a second one.
 */
function NotAnsweringNotice({ reason, answeredAt }: { reason: NotAnswering; answeredAt: number | null }) {
  return (
    <section aria-label="Daemon not answering" className="flex flex-col gap-1">
      <h2 className="text-[13px] font-bold text-error">Daemon not answering</h2>
      <ErrorBox icon>
        The daemon runs but does not answer: {NOT_ANSWERING_TEXT[reason]}. The figures below are the last it gave
        {answeredAt !== null && (
          <>
            {" "}
            (<LastAnswerAge at={answeredAt} />)
          </>
        )}
        .
      </ErrorBox>
    </section>
  );
}

/**
 * One or two status calls missed: not yet a daemon that does not answer (a
 * busy one may miss a call), but the figures below are no longer live.
 */
function MissedAnswerNote({ answeredAt }: { answeredAt: number }) {
  return (
    <section aria-label="Last answer" className="rounded-sm border border-amber/40 bg-amber/10 px-3 py-2 text-[12px] text-amber">
      The daemon did not answer the last status call: the figures below are from its <LastAnswerAge at={answeredAt} />
      .
    </section>
  );
}

function Problem({ text }: { text: string }) {
  return (
    <div className="w-full text-left font-mono">
      <ErrorBox>{text}</ErrorBox>
    </div>
  );
}

const OUTLINED_AMBER =
  "flex h-9 items-center justify-center rounded-sm border border-amber px-4 text-[13px] font-semibold text-amber transition-colors hover:bg-amber/10";

const TONES = { amber: "text-amber", success: "text-success", dim: "text-text-dim" } as const;

function StatCard({ card, accent }: { card: StatCardData; accent: string }) {
  return (
    <section aria-label={card.label} className="min-w-0 rounded-md border border-border bg-bg-card px-3 py-2.5">
      <CardLabel className="block truncate">{card.label}</CardLabel>
      <p className={`mt-1.5 truncate font-mono text-2xl leading-tight font-bold ${accent}`}>{card.value}</p>
      <p className={`mt-1 truncate text-[10px] ${TONES[card.secondaryTone]}`}>{card.secondary}</p>
    </section>
  );
}

const COLUMNS = ["Type", "Frequency", "Identifier", "SNR", "Status"];

function SignalActivity({ status, staleSince }: { status: StatusResponse | null; staleSince: number | null }) {
  const label = activityLabel(status);
  const signals = status?.recent_signals ?? [];
  const note = (text: string, tone: string) => (
    <tr>
      <td colSpan={COLUMNS.length} className={`px-3 py-6 text-center text-[11px] ${tone}`}>
        {text}
      </td>
    </tr>
  );
  return (
    <Card
      label="SIGNAL ACTIVITY"
      aside={
        <span className="flex items-center gap-1.5 font-mono text-[10px] tracking-[0.12em] text-text-muted">
          <StatusDot size={6} dim={!status?.scanner_active || staleSince !== null} />
          {label}
          {/* Not live: what the daemon last said, and when. */}
          {staleSince !== null && (
            <span className="tracking-normal text-amber">
              · <LastAnswerAge at={staleSince} />
            </span>
          )}
        </span>
      }
    >
      <table className="w-full table-fixed text-left text-[11px]">
        <thead>
          <tr className="border-b border-border">
            {COLUMNS.map((c) => (
              <th key={c} scope="col" className="px-3 py-1.5 text-[9px] font-semibold tracking-[0.12em] text-text-dim uppercase">
                {c}
              </th>
            ))}
          </tr>
        </thead>
        <tbody className="divide-y divide-border/60">
          {status?.sdr_connected
            ? signals.length > 0
              ? signals.map((s, i) => {
                  const row = signalRow(s);
                  return (
                    <tr key={s.id || i} className="font-mono text-text-muted">
                      <td className="truncate px-3 py-1.5 text-text">{row.type}</td>
                      <td className="truncate px-3 py-1.5">{row.frequency}</td>
                      <td className="truncate px-3 py-1.5">{row.identifier}</td>
                      <td className="truncate px-3 py-1.5">{row.snr}</td>
                      <td className="truncate px-3 py-1.5 font-sans text-success">{row.status}</td>
                    </tr>
                  );
                })
              : note("Scanner starting...", "text-text-dim")
            : note("SDR disconnected — check hardware", "text-error")}
        </tbody>
      </table>
    </Card>
  );
}

function SdrRow({ status, stale }: { status: StatusResponse | null; stale: boolean }) {
  return (
    <section
      aria-label="SDR"
      className="flex items-center gap-2.5 rounded-md border border-border bg-bg-card px-3 py-2"
    >
      <StatusDot size={6} dim={!status?.sdr_connected || stale} />
      <span className="truncate text-[12px] font-semibold text-text">{status?.sdr_name || "No device"}</span>
      <span className="truncate font-mono text-[10px] text-text-dim">{status?.hardware_type || MISSING}</span>
      <Link
        to="/settings?tab=sdr"
        className="ml-auto shrink-0 rounded-sm border border-border px-2.5 py-1 text-[10px] font-semibold text-text-muted transition-colors hover:border-amber hover:text-amber"
      >
        Configure
      </Link>
    </section>
  );
}

export function DashboardPage() {
  const poll = useDaemonStatus();
  const rewards = useRewardsPoller({ totalsOnly: true });
  const gps = useGpsStatusPoller();
  const daemon = useDaemonControl();
  const navigate = useNavigate();
  const { status, connected } = poll;
  const portHeld = usePortHeld();
  // The shell's word, with each status call, that config.toml's bind is out of reach.
  const elsewhere = poll.outOfReach;
  // And that machines on the network can read the daemon that answers.
  const openToNetwork = openToNetworkInReply(status);

  const notAnswering = poll.failureMode === "not_answering" ? poll.notAnswering : null;

  // A daemon configured to serve where this window does not look answers
  // nothing here: that is said, rather than a dongle or scan taken for
  // missing. While one of the owner's runs, no other is offered.
  if (elsewhere && !connected && portHeld === null && !daemon.unexpectedEnd) {
    return (
      <Notice icon={<Unplug size={20} className="text-error" />} title="Daemon out of reach" titleTone="text-error">
        <Problem text={elsewhere} />
        <div className="mt-1 flex gap-2">
          <PrimaryButton onClick={() => navigate("/settings")}>Open Settings</PrimaryButton>
          {daemon.isRunning ? (
            <button type="button" className={OUTLINED_AMBER} onClick={() => void daemon.stop()}>
              Stop Daemon
            </button>
          ) : (
            // With a bind the daemon cannot read a start would end at once:
            // none is offered, and the word says how to mend the bind.
            notAnswering === null &&
            !bindServesNowhere(elsewhere) && (
              <button type="button" className={OUTLINED_AMBER} onClick={() => void daemon.start()}>
                Start Daemon
              </button>
            )
          )}
        </div>
      </Notice>
    );
  }

  // A daemon that runs but has given no figures yet: placeholders would
  // read as a missing dongle, so the word stands alone.
  if (notAnswering && !connected && portHeld === null) {
    return (
      <Notice icon={<Hourglass size={20} className="text-error" />} title="Daemon not answering" titleTone="text-error">
        <p className="text-[13px] text-text-muted">
          The daemon runs but does not answer: {NOT_ANSWERING_TEXT[notAnswering]}. It has given this window no figures
          yet.
        </p>
        {daemon.isRunning && (
          <button type="button" className={OUTLINED_AMBER} onClick={() => void daemon.stop()}>
            Stop Daemon
          </button>
        )}
      </Notice>
    );
  }

  switch (dashboardView({ ...poll, isRunning: daemon.isRunning, portHeld: portHeld !== null })) {
    case "port_held":
      return (
        <Notice
          icon={<ShieldAlert size={20} className="text-error" />}
          title={portHeld !== null && portUnchecked(portHeld) ? "Daemon port cannot be checked" : "Daemon port taken"}
          titleTone="text-error"
        >
          <Problem text={portHeld ?? ""} />
          {portHeld !== null && portHeldNextStep(portHeld) && (
            <p className="text-[13px] text-text-muted">{portHeldNextStep(portHeld)}</p>
          )}
          {/* Another user's program on the port answers nothing of the owner's bind either. */}
          {elsewhere && <Problem text={elsewhere} />}
        </Notice>
      );
    case "config_error":
      return (
        <Notice icon={<Wrench size={20} className="text-error" />} title="Setup needed" titleTone="text-error">
          <p className="text-[13px] text-text-muted">The daemon reported a configuration problem:</p>
          <Problem text={status?.config_error ?? ""} />
          <PrimaryButton className="mt-1" onClick={() => navigate("/setup")}>
            Go to Setup
          </PrimaryButton>
        </Notice>
      );
    case "auth_error":
      return (
        <Notice icon={<KeyRound size={20} className="text-error" />} title="API key invalid" titleTone="text-error">
          <p className="text-[13px] text-text-muted">The server rejected this node&apos;s API key:</p>
          <Problem text={status?.auth_error ?? ""} />
          <div className="mt-1 flex gap-2">
            <PrimaryButton onClick={() => navigate("/settings")}>Open Settings</PrimaryButton>
            <button type="button" className={OUTLINED_AMBER} onClick={() => navigate("/setup")}>
              Re-run Setup
            </button>
          </div>
        </Notice>
      );
    case "checking":
      return (
        <div className="flex h-full items-center justify-center">
          <p className="text-[12px] text-text-muted">Checking daemon status...</p>
        </div>
      );
    case "stopped":
      if (daemon.unexpectedEnd) return <EndedNotice onStart={() => void daemon.start()} elsewhere={elsewhere} />;
      return (
        <Notice icon={<Power size={20} className="text-text-muted" />} title="Daemon Stopped">
          <p className="text-[13px] text-text-muted">Start the daemon to begin observing</p>
          <PrimaryButton className="mt-1" onClick={() => void daemon.start()}>
            Start Daemon
          </PrimaryButton>
        </Notice>
      );
    case "main":
      break;
  }

  // From the first missed status call on, the figures are the last answer's, and say how old.
  const staleSince = status !== null && poll.missed > 0 ? poll.answeredAt : null;

  return (
    <div className="flex flex-col gap-3">
      {notAnswering ? (
        <NotAnsweringNotice reason={notAnswering} answeredAt={staleSince} />
      ) : (
        staleSince !== null && <MissedAnswerNote answeredAt={staleSince} />
      )}
      {elsewhere && <ErrorBox icon>{elsewhere}</ErrorBox>}
      {openToNetwork && <ErrorBox icon>{openToNetwork}</ErrorBox>}
      {/* The points and the SDR bonus stay as last known; the owner learns they may be stale. */}
      {rewards.error && <ErrorBox icon>{rewards.error}</ErrorBox>}
      <div className="grid grid-cols-4 gap-3">
        <StatCard
          card={
            rewards.known
              ? pointsCard(rewards.totalEarned, rewards.pendingTotal)
              : { label: "POINTS", value: MISSING, secondary: rewards.loading ? "Loading..." : "not known yet", secondaryTone: "dim" }
          }
          accent="text-amber"
        />
        <StatCard
          accent="text-cyan"
          card={{
            label: "OBS / MIN",
            value: observationRate(status, connected),
            secondary: `↑ ${formatWhole(status?.observations_submitted)} total`,
            secondaryTone: "dim",
          }}
        />
        <StatCard
          accent="text-success"
          card={{
            label: "SDR BONUS",
            value: rewards.known ? bonusText(rewards.multiplier) : MISSING,
            secondary: status?.sdr_connected ? "1 device active" : "No device",
            secondaryTone: "dim",
          }}
        />
        <StatCard
          accent="text-text"
          card={{
            label: "SIGNALS FOUND",
            value: formatWhole(status?.signals_found),
            secondary: breakdownText(status),
            secondaryTone: "dim",
          }}
        />
      </div>
      <SignalActivity status={status} staleSince={staleSince} />
      <SdrRow status={status} stale={staleSince !== null} />
      <GpsAccuracyCard gps={gps} />
      {daemon.isRunning && (
        <button
          type="button"
          onClick={() => void daemon.stop()}
          className="flex h-9 items-center justify-center gap-2 self-start rounded-sm border border-error/30 bg-error/10 px-4 text-[13px] font-semibold text-error transition-colors hover:bg-error/20"
        >
          <Power size={14} />
          Stop Daemon
        </button>
      )}
    </div>
  );
}
