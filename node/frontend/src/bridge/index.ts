// The one place that talks to the desktop shell. Every other module reaches
// the shell through the functions below, so tests can replace this module
// whole with a mock.
//
// Calls go out through the shell's gate, a script of the shell's own in a
// script world the page's scripts cannot reach: the page hands it each call
// as one JSON text (the shell takes nothing else: a value the engine turns
// into values of its own item by item, before the shell can bound it, once
// held the window for seconds), and the gate posts it to the shell unless
// it is over the bounds the shell would refuse it for. The gate answers
// with the reply's JSON text, parsed here:
// the shell hands over one string whatever the reply holds, as building a
// long reply into values on the shell's side cost the window seconds. A long
// reply comes as `{textAt: address}` instead, the text read from there. Events
// come back through window.__zilvane__.emit(name, payloadJson), which this
// module defines when it is first imported (main.tsx imports it before
// anything else).

export type Unlisten = () => void;
type Handler = (payload: unknown) => void;

/** A failed command: `message` is the shell's error text, unchanged. */
export class CommandError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "CommandError";
  }
}

interface CallMessage {
  cmd: string;
  args: Record<string, unknown>;
  unlessTag?: string;
  /** The page's number for a call it may give up. */
  callId?: number;
}

interface ScriptHandler {
  /**
   * Takes a call's JSON text (see send()) and resolves with the reply's JSON
   * text; the text of `{cancel: callId}` gives a call up.
   */
  postMessage(message: string): Promise<unknown>;
}

/** Posts a call, or a word about one, as its JSON text. */
function send(handler: ScriptHandler, message: CallMessage | { cancel: number }): Promise<unknown> {
  let text: string;
  try {
    text = JSON.stringify(message);
  } catch (e) {
    // A value that holds itself, or a BigInt: nothing is sent.
    const what = "cmd" in message ? message.cmd : "a call";
    return Promise.reject(new CommandError(`The arguments of ${what} are not JSON: ${errorMessage(e)}`));
  }
  return handler.postMessage(text);
}

// The gate's events on `document` (BRIDGE.md): a call goes out as
// "zilvane-call", its detail `<id>:<text>`, which the gate cancels when it
// takes it; the answer comes as "zilvane-reply", its detail `<id>:` then
// `s` and the reply's text, `o` and the JSON text of a reply that is not a
// string, or `e` and the error text. Only strings cross between the worlds.
const CALL_EVENT = "zilvane-call";
const REPLY_EVENT = "zilvane-reply";

const awaited = new Map<string, { resolve(reply: unknown): void; reject(e: unknown): void }>();
let lastPost = 0;

function onGateReply(event: Event): void {
  const detail = (event as CustomEvent<unknown>).detail;
  if (typeof detail !== "string") return;
  const colon = detail.indexOf(":");
  const waiter = colon > 0 ? awaited.get(detail.slice(0, colon)) : undefined;
  if (!waiter) return;
  awaited.delete(detail.slice(0, colon));
  const kind = detail.charAt(colon + 1);
  const body = detail.slice(colon + 2);
  if (kind === "s") waiter.resolve(body);
  else if (kind === "e") waiter.reject(new Error(body));
  else {
    try {
      waiter.resolve(JSON.parse(body));
    } catch {
      waiter.resolve(undefined);
    }
  }
}

const gate: ScriptHandler = {
  postMessage(text: string): Promise<unknown> {
    const id = `${++lastPost}`;
    return new Promise((resolve, reject) => {
      awaited.set(id, { resolve, reject });
      const call = new CustomEvent(CALL_EVENT, { detail: `${id}:${text}`, cancelable: true });
      if (document.dispatchEvent(call)) {
        // No gate took it: not the shell's window.
        awaited.delete(id);
        reject(new CommandError("The desktop shell is not available"));
      }
    });
  },
};

declare global {
  interface Window {
    __zilvane__?: { emit(name: string, payloadJson: string): void };
  }
}

const handlers = new Map<string, Set<Handler>>();

function dispatch(name: string, payloadJson: string): void {
  const set = handlers.get(name);
  if (!set || set.size === 0) return;
  let payload: unknown;
  try {
    payload = JSON.parse(payloadJson);
  } catch (e) {
    console.error(`Malformed payload for event ${JSON.stringify(name)}:`, e);
    return;
  }
  // A copy, so a handler that unlistens does not disturb the walk.
  for (const h of [...set]) {
    try {
      h(payload);
    } catch (e) {
      console.error(`Handler of event ${JSON.stringify(name)} failed:`, e);
    }
  }
}

if (typeof document !== "undefined") document.addEventListener(REPLY_EVENT, onGateReply);

if (typeof window !== "undefined" && !window.__zilvane__) {
  Object.defineProperty(window, "__zilvane__", {
    value: Object.freeze({ emit: dispatch }),
    writable: false,
    configurable: false,
  });
}

function errorMessage(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === "object" && typeof (e as { message?: unknown }).message === "string") {
    return (e as { message: string }).message;
  }
  return String(e);
}

export interface InvokeOptions {
  /**
   * The caller no longer waits once this is aborted (its screen has gone):
   * the call rejects at once, and the shell stops it and ends its transfer.
   */
  signal?: AbortSignal;
}

export interface InvokeTextOptions extends InvokeOptions {
  /**
   * Keep this command's last long reply and send its tag: when the shell
   * finds the new reply equal, it answers {unchanged: true} and the kept
   * text (the very same string) is handed back, not read again.
   */
  reuse?: boolean;
}

/**
 * The shell's refusal of a call over its bound of calls in flight, made as the call came: nothing ran or was
 * sent, and it may come again. A call refused room for its reply after it ran fails with another text, and is
 * never made again: the service may have acted on it.
 */
export const TOO_MANY_CALLS = "too many calls in flight";
/** The first wait before a refused call is made again; each next wait doubles, up to the last. */
export const RETRY_FIRST_MS = 250;
export const RETRY_LAST_MS = 4000;

/** The error of a call its caller gave up. */
export function givenUpText(cmd: string): string {
  return `The call to ${cmd} was given up`;
}

let lastCallId = 0;

/** Resolves after `ms`, or rejects at once when `signal` is aborted. */
function pause(ms: number, signal: AbortSignal | undefined, cmd: string): Promise<void> {
  return new Promise((resolve, reject) => {
    const giveUp = () => {
      clearTimeout(timer);
      reject(new CommandError(givenUpText(cmd)));
    };
    const timer = setTimeout(() => {
      signal?.removeEventListener("abort", giveUp);
      resolve();
    }, ms);
    if (signal?.aborted) giveUp();
    else signal?.addEventListener("abort", giveUp, { once: true });
  });
}

/**
 * One call's answer. With a signal, the call carries a number of its own,
 * and an abort rejects at once and tells the shell the page no longer
 * waits for it.
 */
async function post(handler: ScriptHandler, message: CallMessage, signal: AbortSignal | undefined): Promise<unknown> {
  if (!signal) return send(handler, message);
  if (signal.aborted) throw new CommandError(givenUpText(message.cmd));
  const callId = ++lastCallId;
  const answer = send(handler, { ...message, callId });
  return new Promise((resolve, reject) => {
    const giveUp = () => {
      reject(new CommandError(givenUpText(message.cmd)));
      send(handler, { cancel: callId }).catch(() => {});
    };
    signal.addEventListener("abort", giveUp, { once: true });
    answer
      .then((reply) => {
        // Answered after all, once given up: a long reply is still to be let go of.
        const at = reply !== null && typeof reply === "object" ? (reply as { textAt?: unknown }).textAt : undefined;
        if (signal.aborted && typeof at === "string") dropReplyAt(at);
        resolve(reply);
      }, reject)
      .finally(() => signal.removeEventListener("abort", giveUp));
  });
}

/**
 * Lets the shell go of a long reply the page will not read. The shell holds
 * its text, with the call's share of the calls in flight, until the page
 * reads it; one left unread would hold that share until the page is loaded
 * anew. Read once and dropped (a text already read answers 404).
 */
function dropReplyAt(address: string): void {
  fetch(address, { cache: "no-store" }).then(
    (response) => response.body?.cancel(),
    () => {},
  );
}

/** The last long reply of each command called with `reuse`, and its tag. */
const keptReplies = new Map<string, { tag: string; text: string }>();

/**
 * Calls a shell command and resolves with its reply as JSON text, unparsed:
 * a poller can compare it with the text it had before and skip parsing a
 * reply that did not change. Rejects as invoke() does.
 */
export async function invokeText(
  cmd: string,
  args: Record<string, unknown> = {},
  options: InvokeTextOptions = {},
): Promise<string> {
  const handler = gate;
  const kept = options.reuse ? keptReplies.get(cmd) : undefined;
  let reply: unknown;
  // A call the shell refused for the calls in flight was not answered; it
  // is made again once others have had time to end, as long as the caller
  // waits. The shell's refusal is no answer of the command's.
  for (let wait = RETRY_FIRST_MS; ; wait = Math.min(2 * wait, RETRY_LAST_MS)) {
    try {
      reply = await post(handler, kept ? { cmd, args, unlessTag: kept.tag } : { cmd, args }, options.signal);
      break;
    } catch (e) {
      if (e instanceof CommandError) throw e;
      const text = errorMessage(e);
      if (text !== TOO_MANY_CALLS) throw new CommandError(text);
    }
    await pause(wait, options.signal, cmd);
  }
  if (typeof reply === "string") {
    if (options.reuse) keptReplies.delete(cmd);
    return reply;
  }
  const fields = reply !== null && typeof reply === "object" ? (reply as Record<string, unknown>) : {};
  if (fields.unchanged === true && kept) return kept.text;
  if (typeof fields.textAt === "string") {
    const text = await readReplyAt(cmd, fields.textAt, options.signal);
    if (options.reuse) {
      if (typeof fields.tag === "string") keptReplies.set(cmd, { tag: fields.tag, text });
      else keptReplies.delete(cmd);
    }
    return text;
  }
  throw new CommandError(`The reply to ${cmd} is not JSON text`);
}

/** A long reply's text, read from the address on the page's origin the shell gave. */
async function readReplyAt(cmd: string, address: string, signal?: AbortSignal): Promise<string> {
  try {
    const response = await fetch(address, { cache: "no-store", signal });
    if (!response.ok) throw new Error(`status ${response.status}`);
    return await response.text();
  } catch (e) {
    if (signal?.aborted) {
      // The read may have been cut short before the shell had handed the text over.
      dropReplyAt(address);
      throw new CommandError(givenUpText(cmd));
    }
    throw new CommandError(`The reply to ${cmd} could not be read: ${errorMessage(e)}`);
  }
}

/** Reads a reply text of invokeText(); a CommandError when it is not JSON. */
export function parseReply<T = unknown>(cmd: string, text: string): T {
  try {
    return JSON.parse(text) as T;
  } catch (e) {
    throw new CommandError(`The reply to ${cmd} is not valid JSON: ${errorMessage(e)}`);
  }
}

/** Calls a shell command; rejects with a CommandError carrying its text. */
export async function invoke<T = unknown>(
  cmd: string,
  args: Record<string, unknown> = {},
  options: InvokeOptions = {},
): Promise<T> {
  return parseReply<T>(cmd, await invokeText(cmd, args, options));
}

/**
 * Listens to a shell event. The handler is registered here first, so nothing
 * the shell sends right after it learns of the listener is missed. Aborting
 * `signal` before the shell has answered takes the handler away at once and
 * the listener down as soon as the answer comes.
 */
export async function listen<T = unknown>(
  event: string,
  handler: (payload: T) => void,
  signal?: AbortSignal,
): Promise<Unlisten> {
  const h = handler as Handler;
  let set = handlers.get(event);
  if (!set) handlers.set(event, (set = new Set()));
  set.add(h);
  const drop = () => handlers.get(event)?.delete(h);

  const answer = invoke<number>("plugin:event|listen", { event });
  let eventId: number;
  try {
    eventId = await (signal ? untilAborted(answer, signal, event) : answer);
  } catch (e) {
    drop();
    if (signal?.aborted) {
      answer.then((id) => invoke("plugin:event|unlisten", { event, eventId: id }).catch(() => {}), () => {});
    }
    throw e;
  }
  let done = false;
  return () => {
    if (done) return;
    done = true;
    drop();
    invoke("plugin:event|unlisten", { event, eventId }).catch(() => {});
  };
}

function untilAborted<T>(promise: Promise<T>, signal: AbortSignal, event: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const giveUp = () => reject(new CommandError(`Listening to ${event} was given up`));
    if (signal.aborted) giveUp();
    signal.addEventListener("abort", giveUp, { once: true });
    promise.then(resolve, reject).finally(() => signal.removeEventListener("abort", giveUp));
  });
}

// ---- Framework operations -------------------------------------------------

export const appVersion = () => invoke<string>("plugin:app|version");

/** The backend's base URL, no trailing "/". */
export const serviceOrigin = () => invoke<string>("plugin:app|service_origin");

export const appConfigDir = () =>
  invoke<string>("plugin:path|resolve_directory", { directory: "AppConfig" });

export const joinPath = (...paths: string[]) => invoke<string>("plugin:path|join", { paths });

/** Opens an http(s), mailto or tel URL with the system's handler. */
export const openUrl = (url: string) => invoke<null>("plugin:opener|open_url", { url });

export const autostart = {
  enable: () => invoke<null>("plugin:autostart|enable"),
  disable: () => invoke<null>("plugin:autostart|disable"),
  isEnabled: () => invoke<boolean>("plugin:autostart|is_enabled"),
};

export const restartApp = () => invoke<never>("plugin:process|restart");

// ---- Side programs --------------------------------------------------------

export type ChildEvent =
  | { kind: "stdout" | "stderr"; data: string }
  | { kind: "error"; data: string }
  // So many of the child's events were left out here, between those before and after.
  | { kind: "left-out"; data: number }
  | { kind: "terminated"; data: { code: number | null; signal: number | null } };

interface ChildEventPayload {
  channel: string;
  pid: number;
  kind: ChildEvent["kind"];
  data: unknown;
}

let nextChannel = 0;
// Channel names of this page load only: a name of an earlier page never
// comes back for a handler of this one.
const LOAD_TAG = Math.random().toString(36).slice(2, 10);
const channels = new Map<string, (pid: number, ev: ChildEvent) => void>();
let childListener: Promise<Unlisten> | null = null;

function ensureChildListener(): Promise<Unlisten> {
  if (!childListener) {
    childListener = listen<ChildEventPayload>("plugin:shell|child", (p) => {
      const sink = p && channels.get(p.channel);
      if (sink) sink(p.pid, { kind: p.kind, data: p.data } as ChildEvent);
    });
    childListener.catch(() => {
      childListener = null;
    });
  }
  return childListener;
}

export interface SpawnedChild {
  pid: number;
  /** Stops delivering this child's events. */
  release(): void;
}

/**
 * Starts a packaged side program. `onEvent` gets the child's output lines,
 * errors and termination, each with the process id it belongs to; events
 * may arrive before the promise resolves.
 */
export async function spawn(
  program: string,
  args: string[],
  onEvent: (pid: number, ev: ChildEvent) => void,
): Promise<SpawnedChild> {
  await ensureChildListener();
  const channel = `child-${LOAD_TAG}-${++nextChannel}`;
  channels.set(channel, onEvent);
  try {
    const { pid } = await invoke<{ pid: number }>("plugin:shell|spawn", { program, args, channel });
    return { pid, release: () => channels.delete(channel) };
  } catch (e) {
    channels.delete(channel);
    throw e;
  }
}

export const kill = (pid: number) => invoke<null>("plugin:shell|kill", { pid });

// ---- Updater --------------------------------------------------------------

export interface UpdateInfo {
  version: string;
  currentVersion: string;
  date: string | null;
  body: string | null;
  /** The system's package manager updates this installation; the shell installs nothing. */
  packageManaged?: boolean;
}

export type UpdateProgress =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished"; data: Record<string, never> };

export const checkForUpdate = () => invoke<UpdateInfo | null>("plugin:updater|check");

export async function downloadAndInstall(onProgress: (p: UpdateProgress) => void): Promise<void> {
  const channel = `update-${LOAD_TAG}-${++nextChannel}`;
  const unlisten = await listen<{ channel: string } & UpdateProgress>("plugin:updater|progress", (p) => {
    if (p && p.channel === channel) onProgress({ event: p.event, data: p.data } as UpdateProgress);
  });
  try {
    await invoke<null>("plugin:updater|download_and_install", { channel });
  } finally {
    unlisten();
  }
}
