// Turns a raw failure into one of three fixed sentences, or the caller's own
// sentence. Of the raw text only a refusal's status and the service's short
// message reach the screen: backend replies can hold anything.

export const SESSION_EXPIRED = "Session expired — please sign in again";
export const RATE_LIMITED = "Rate limit reached — retrying shortly";
export const NETWORK_DOWN = "Network unavailable — check your connection";

/**
 * An HTTP status as a number of its own: not a piece of a longer figure (a
 * call given up "after 10401 milliseconds") or of an address (a port 44012).
 */
const status = (code: number) => new RegExp(`(?<![\\d.:])${code}(?![\\d.])`);

const CLASSES: ReadonlyArray<readonly [string, ReadonlyArray<string | RegExp>]> = [
  [SESSION_EXPIRED, [status(401), "unauthorized", "invalid or expired api key", "authentication required", "not authenticated"]],
  [RATE_LIMITED, [status(429), "rate limit"]],
  [
    NETWORK_DOWN,
    [
      "error sending request",
      "error trying to connect",
      "connection refused",
      "dns error",
      "network error",
      "os error 10054",
      "os error 10061",
      "connection reset",
      "connection aborted",
      "timed out",
      "timeout",
    ],
  ],
];

/** The message of a failure: the text itself, else its `message`, else "". */
export function errorText(error: unknown): string {
  if (typeof error === "string") return error;
  if (error && typeof error === "object" && "message" in error) {
    const m = (error as { message: unknown }).message;
    if (typeof m === "string") return m;
  }
  return "";
}

/**
 * A call given up while it waited for the answer ("Operation timed out"):
 * the request went out whole and may still be carried out. A connection or
 * name look-up that timed out sent nothing.
 */
export function unanswered(error: unknown): boolean {
  return /operation timed out/i.test(errorText(error));
}

/**
 * What a change whose call was `unanswered` says: the service may have
 * made it, so it is neither called failed nor made.
 */
export function unconfirmed(what = "the change"): string {
  return `The service did not confirm ${what} in time; it may still arrive there.`;
}

/** A failure whose text this application wrote itself, shown as it is. */
export class OwnError extends Error {}

/** The longest message of a service's refusal that is shown; the shell cuts longer ones. */
const MESSAGE_LIMIT = 201;

/**
 * The shell's text for a call the service refused, "<Words> failed
 * (<status>): <message>" (the message missing when the body said nothing
 * readable), as " (<status>): <message>" to follow a sentence. A message
 * that is long or holds markup is left out: a page is no message.
 */
export function refusalOf(text: string): string | null {
  const match = / failed \((\d{3})\)(?:: ([^\n]*))?$/.exec(text);
  if (!match) return null;
  const message = shortMessage(match[2] ?? "");
  return message ? ` (${match[1]}): ${message}` : ` (${match[1]})`;
}

/**
 * A reply's text as a failure may quote it: on one line, and only when it
 * is short and holds no markup (a page is no message); else "".
 */
export function shortMessage(text: string): string {
  const line = text.replace(/\s+/g, " ").trim();
  return line.length <= MESSAGE_LIMIT && !/<[a-z!/?]/i.test(line) ? line : "";
}

export function friendly_error(error: unknown, fallback = "Request failed"): string {
  if (error instanceof OwnError) return error.message;
  const message = errorText(error);
  if (!message) return fallback;
  const lower = message.toLowerCase();
  for (const [sentence, needles] of CLASSES) {
    if (needles.some((n) => (typeof n === "string" ? lower.includes(n) : n.test(lower)))) return sentence;
  }
  return fallback + (refusalOf(message) ?? "");
}
