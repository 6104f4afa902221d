// Whether the daemon that config.toml describes serves where this window
// looks for it. The shell judges that: it reads the bind as the daemon
// does, looks a name up as the daemon does at its start, and knows which
// address the window calls. It says so with each answer to the status poll:
// in the record, or on a line of its own after the failure's text. The
// page shows what it said.
import { errorText } from "./friendlyError";
import type { StatusResponse } from "./types";

/** The shell's word that the configured bind is out of reach, in a status record; null when there is none. */
export function outOfReachInReply(reply: StatusResponse | null | undefined): string | null {
  const text = reply?.bind_out_of_reach;
  return typeof text === "string" && text !== "" ? text : null;
}

/**
 * Whether the shell's word on the bind says that a daemon started with it
 * serves nowhere (the daemon cannot read it, and exits at its start).
 */
export function bindServesNowhere(outOfReach: string | null): boolean {
  return outOfReach !== null && outOfReach.includes(" A daemon started with it serves nowhere,");
}

/** The shell's word that the configured bind lets machines on the network read the daemon; null when there is none. */
export function openToNetworkInReply(reply: StatusResponse | null | undefined): string | null {
  const text = reply?.bind_open_to_network;
  return typeof text === "string" && text !== "" ? text : null;
}

/** A failed status call's text split into the failure and the shell's word on the bind (null when there is none). */
export function splitStatusFailure(error: unknown): { failure: string; outOfReach: string | null } {
  const text = errorText(error);
  const line = text.indexOf("\n");
  if (line < 0) return { failure: text, outOfReach: null };
  const rest = text.slice(line + 1);
  return { failure: text.slice(0, line), outOfReach: rest !== "" ? rest : null };
}
