// How the dashboard words the end of a side program that ended by itself.
import { RUN_MARK, type ChildExit } from "../../state/DaemonProcessControl";

// Linux's signal numbers (x86-64 and arm64 share them).
const SIGNALS = [
  "SIGHUP", "SIGINT", "SIGQUIT", "SIGILL", "SIGTRAP", "SIGABRT", "SIGBUS", "SIGFPE", "SIGKILL", "SIGUSR1",
  "SIGSEGV", "SIGUSR2", "SIGPIPE", "SIGALRM", "SIGTERM", "SIGSTKFLT", "SIGCHLD", "SIGCONT", "SIGSTOP", "SIGTSTP",
  "SIGTTIN", "SIGTTOU", "SIGURG", "SIGXCPU", "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO", "SIGPWR",
  "SIGSYS",
] as const;

/** 11 → "SIGSEGV"; a number without a name reads "signal 40". */
export function signalName(signal: number): string {
  return (Number.isInteger(signal) && SIGNALS[signal - 1]) || `signal ${signal}`;
}

/** "ended by SIGSEGV" or "exited with code 1". */
export function endText(exit: ChildExit): string {
  if (exit.signal !== null) return `ended by ${signalName(exit.signal)}`;
  return `exited with code ${exit.code}`;
}

/** How many of the kept output lines the notice shows. */
export const SHOWN_LINES = 20;

/**
 * The newest `SHOWN_LINES` output lines of the last run, its opening mark
 * among them while it is that recent, each without its line end. An
 * earlier run's lines are left out: read beside this run's end, they would
 * pass for its own.
 */
export function lastLines(logs: readonly string[]): string[] {
  let from = 0;
  for (let i = logs.length - 1; i >= 0; i--) {
    if (logs[i].startsWith(RUN_MARK)) {
      from = i;
      break;
    }
  }
  return logs
    .slice(Math.max(from, logs.length - SHOWN_LINES))
    .map((line) => line.replace(/\r?\n$|\r$/, ""));
}
