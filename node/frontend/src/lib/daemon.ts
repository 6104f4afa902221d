// The page's own requests to the daemon's local interface: the two settings
// pushes, the caster test and the configuration of a key rotation. They
// carry the caster's password and the API key, and any local user can
// listen on the daemon's port, so the shell sends them (`send_to_daemon`),
// and only to a program of this user. Every other daemon call is a shell
// command of its own.
import { useSyncExternalStore } from "react";
import { invoke } from "../bridge";
import { errorText } from "./friendlyError";

/** The daemon's local port, whatever its bind setting says. */
export const DAEMON_PORT = 8420;

/** Where the desktop side reaches the daemon. */
export const DAEMON_BASE_URL = `http://127.0.0.1:${DAEMON_PORT}`;

/** The daemon's answer to one of the page's requests, whatever its status. */
export interface DaemonReply {
  ok: boolean;
  status: number;
  text: string;
  /** The text as JSON; throws when it is not. */
  json(): unknown;
}

/** The page's daemon routes. */
export type DaemonRoute = "/network-support" | "/rtk-config" | "/rtk/test" | "/config/write";

// ---- the port's holder ------------------------------------------------------------

const HELD = /^Port \d+ (is held by |cannot be checked)/;

/**
 * The shell's text for a port held by a program that is not the owner's, or
 * whose holder the shell cannot check (it cannot read the kernel's socket
 * tables), or null for any other failure.
 */
export function portHeldText(error: unknown): string | null {
  // Its first line: a status call's failure may carry the shell's word on
  // the configured bind after it (see daemonBind).
  const text = errorText(error).split("\n", 1)[0];
  return HELD.test(text) ? text : null;
}

/** Whether the shell's text says that it cannot tell who holds the port, rather than that a stranger does. */
export function portUnchecked(text: string): boolean {
  return /^Port \d+ cannot be checked/.test(text);
}

/**
 * What the owner can do while another user's program holds the daemon's
 * port (its text names the uid, and the user where the uid has a name);
 * null for any other text, a port whose holder cannot be checked among
 * them (that text says what to allow).
 */
export function portHeldNextStep(text: string): string | null {
  const held = /^Port (\d+) is held by /.exec(text);
  if (!held) return null;
  return (
    `To free the port, find that program with ss -ltnp 'sport = :${held[1]}' (run as root to see other users' ` +
    "programs) and end it, or ask that user or an administrator to end it. Then start the daemon again."
  );
}

/**
 * Why a daemon of the owner's that runs gave no status, as the shell words
 * it. "serves elsewhere": its program listens, but not where the window
 * calls (the shell says where, in its word on the bind).
 */
export type NotAnswering =
  | "timed out"
  | "reply too long"
  | "empty reply"
  | "unreadable reply"
  | "no reply"
  | "serves elsewhere";

const NOT_ANSWERING = /^The daemon runs but does not answer \(([a-z ]+)\): /;

/**
 * The shell's word, on a failed status call, that the owner's daemon runs
 * all the same (a program of the owner's listens on the port, or the side
 * program lives) and why it gave nothing: null when the shell found nothing
 * of the owner's running.
 */
export function notAnsweringReason(error: unknown): NotAnswering | null {
  const match = NOT_ANSWERING.exec(errorText(error).split("\n", 1)[0]);
  return match ? (match[1] as NotAnswering) : null;
}

let holder: string | null = null;
const watchers = new Set<() => void>();

/**
 * What the last call to the daemon's port found there: the shell's text
 * when another user's program holds it, null once the owner's daemon has
 * answered. The status poll and the requests below keep it.
 */
export function notePortHolder(text: string | null): void {
  if (text === holder) return;
  holder = text;
  for (const watcher of watchers) watcher();
}

function watchHolder(onChange: () => void): () => void {
  watchers.add(onChange);
  return () => watchers.delete(onChange);
}

/** The text to show while another user's program holds the daemon's port, else null. */
export function usePortHeld(): string | null {
  return useSyncExternalStore(watchHolder, () => holder);
}

// ---- requests ---------------------------------------------------------------------

/**
 * POSTs `body` as JSON to the daemon; resolves with its answer, rejects when
 * none comes (no daemon, or the port held by another user's program: then
 * nothing was sent, and the owner is told where the daemon's state is shown).
 */
export async function postToDaemon(route: DaemonRoute, body: unknown): Promise<DaemonReply> {
  let reply: { status: number; body: string };
  try {
    reply = await invoke<{ status: number; body: string }>("send_to_daemon", { route, body: JSON.stringify(body) });
  } catch (e) {
    const held = portHeldText(e);
    if (held) notePortHolder(held);
    throw e;
  }
  notePortHolder(null);
  const text = typeof reply?.body === "string" ? reply.body : "";
  const status = typeof reply?.status === "number" ? reply.status : 0;
  return { ok: status >= 200 && status <= 299, status, text, json: () => JSON.parse(text) };
}
