import { useCallback, useEffect, useRef, useState, useSyncExternalStore } from "react";
import { backendAccess, checkedAccess, configuredAccess, NO_API_KEY } from "../lib/backendAccess";
import { friendly_error, OwnError, unanswered, unconfirmed } from "../lib/friendlyError";
import { settingsCommands, type NodeSplit, type SplitReply } from "../lib/settingsCommands";
import { useAlive, useLeaveSignal } from "../lib/useAlive";

export interface NodeSplitService {
  split: NodeSplit | null;
  /** A reply for this node has come: `split` null then means the service has none, not that it is unknown. */
  known: boolean;
  loading: boolean;
  error: string | null;
  /**
   * What the section says of the last change while it is not known to be
   * made: a save or removal that got no answer in time, and later one that
   * the service did not apply. Null once a read shows it made.
   */
  unconfirmed: string | null;
  /**
   * A change of this node's split is out or unconfirmed: another one would
   * race it at the service, so none is offered.
   */
  writePending: boolean;
  /**
   * Resolves once the service has answered the change, or once it is
   * `unconfirmed`; rejects when it was refused or not sent.
   */
  saveSplit(pct: number, email: string, label: string): Promise<void>;
  removeSplit(): Promise<void>;
  refresh(): Promise<void>;
}

/** How soon a split that could not be read, or a change not yet seen, is asked for again while the screen is open. */
export const SPLIT_RETRY_MS = 5000;
/**
 * How long after it was sent a change not answered in time may still
 * arrive. A service that holds a write that long has dropped it: the
 * section then says it was not applied.
 */
export const SPLIT_SETTLE_MS = 60_000;

export const SAVE_UNCONFIRMED = unconfirmed("the new split");
export const REMOVAL_UNCONFIRMED = unconfirmed("the removal of the split");
export const SAVE_NOT_APPLIED = "The service did not apply the new split: it holds the split shown here.";
export const REMOVAL_NOT_APPLIED = "The service did not apply the removal of the split: it holds the split shown here.";
export const WRITE_PENDING = "The last change of the split is not confirmed yet.";

type Wanted = { kind: "save"; pct: number; email: string; label: string } | { kind: "remove" };

interface SplitWrite {
  wanted: Wanted;
  sentAt: number;
  state: "sending" | "unconfirmed" | "not applied";
}

// The last change of each node's split, while it is not known to be made.
// Kept outside the section: the owner may leave Settings while a change is
// out, and a later visit must still know of it.
const writes = new Map<string, SplitWrite>();
const watchers = new Set<() => void>();

function noteWrite(node: string, write: SplitWrite | null): void {
  if (write) writes.set(node, write);
  else writes.delete(node);
  for (const watcher of watchers) watcher();
}

function watchWrites(onChange: () => void): () => void {
  watchers.add(onChange);
  return () => watchers.delete(onChange);
}

/** Forgets every change not yet seen made, as at start. */
export function forgetSplitWrites(): void {
  writes.clear();
  for (const watcher of watchers) watcher();
}

const sameText = (a: string | null | undefined, b: string) => (a ?? "").trim().toLowerCase() === b.trim().toLowerCase();

/** Whether the service's split is the one the change asked for. */
function shows(wanted: Wanted, split: NodeSplit | null): boolean {
  if (wanted.kind === "remove") return split === null;
  return (
    split !== null &&
    split.split_pct === wanted.pct &&
    sameText(split.recipient_email, wanted.email) &&
    (split.label || "").trim() === wanted.label.trim()
  );
}

/** What a read of the service tells of the node's change not yet seen made. */
function settle(node: string, split: NodeSplit | null): void {
  const write = writes.get(node);
  if (!write || write.state === "sending") return;
  if (shows(write.wanted, split)) noteWrite(node, null);
  else if (write.state === "unconfirmed" && Date.now() - write.sentAt >= SPLIT_SETTLE_MS)
    noteWrite(node, { ...write, state: "not applied" });
}

function noteOf(write: SplitWrite | null): string | null {
  if (!write || write.state === "sending") return null;
  const save = write.wanted.kind === "save";
  if (write.state === "unconfirmed") return save ? SAVE_UNCONFIRMED : REMOVAL_UNCONFIRMED;
  return save ? SAVE_NOT_APPLIED : REMOVAL_NOT_APPLIED;
}

const splitOf = (reply: SplitReply | null | undefined) => reply?.split ?? null;

/**
 * A node's reward split at the service. Every call reads config.toml
 * first, so a key rotated meanwhile is used at once.
 */
export function useNodeSplit(nodeId: string | null): NodeSplitService {
  // What was read and what failed, each for the node it was for: another
  // node's split is never shown or offered for change.
  const [read, setRead] = useState<{ node: string; split: NodeSplit | null } | null>(null);
  const [failure, setFailure] = useState<{ node: string; text: string } | null>(null);
  const [loading, setLoading] = useState(true);
  // Reads that failed in a row; each one is tried again after a while, so
  // that a failure on the open screen clears once the service answers.
  const [failedReads, setFailedReads] = useState(0);
  // Reads that answered: a change not yet seen is asked about again after each.
  const [answers, setAnswers] = useState(0);
  const write = useSyncExternalStore(watchWrites, () => (nodeId ? (writes.get(nodeId) ?? null) : null));
  const alive = useAlive();
  const leave = useLeaveSignal();
  // Only the newest load may set the split; an answer for an earlier node is dropped.
  const loadId = useRef(0);
  const knewNode = useRef(false);

  const known = nodeId !== null && read?.node === nodeId;
  const error = nodeId !== null && failure?.node === nodeId ? failure.text : null;

  const load = useCallback(async () => {
    const id = ++loadId.current;
    const current = () => alive.current && loadId.current === id;
    if (!nodeId) {
      if (knewNode.current) setLoading(false);
      return;
    }
    knewNode.current = true;
    setLoading(true);
    // A failure stays shown while the read that may clear it runs.
    try {
      const access = await backendAccess();
      if (!current()) return;
      if (!access) {
        setFailure({ node: nodeId, text: NO_API_KEY });
        return;
      }
      const reply = await settingsCommands.fetch_node_split(access.apiUrl, access.apiKey, nodeId, { signal: leave() });
      if (current()) {
        const split = splitOf(reply);
        setRead({ node: nodeId, split });
        setFailure(null);
        setFailedReads(0);
        setAnswers((n) => n + 1);
        settle(nodeId, split);
      }
    } catch (e) {
      if (current()) {
        setFailure({ node: nodeId, text: friendly_error(e, "Failed to fetch split configuration") });
        setFailedReads((n) => n + 1);
      }
    } finally {
      if (current()) setLoading(false);
    }
  }, [nodeId]);

  useEffect(() => {
    void load();
  }, [load]);

  useEffect(() => {
    if (failedReads === 0) return;
    const timer = setTimeout(() => void load(), SPLIT_RETRY_MS);
    return () => clearTimeout(timer);
  }, [failedReads, load]);

  // A change not answered in time may still arrive: the split is read
  // again until a read shows it, or until it is too late for it.
  const waiting = write?.state === "unconfirmed";
  useEffect(() => {
    if (!waiting || error) return;
    const timer = setTimeout(() => void load(), SPLIT_RETRY_MS);
    return () => clearTimeout(timer);
  }, [waiting, answers, error, load]);

  const change = useCallback(
    async (call: (url: string, key: string, id: string) => Promise<NodeSplit | null>, fallback: string, wanted: Wanted) => {
      if (!nodeId) return;
      const node = nodeId;
      const prior = writes.get(node);
      if (prior && prior.state !== "not applied") throw new OwnError(WRITE_PENDING);
      // A read that went out before the change may answer with the split it replaces.
      loadId.current++;
      setLoading(true);
      setFailure(null);
      const sent: SplitWrite = { wanted, sentAt: Date.now(), state: "sending" };
      noteWrite(node, sent);
      let readAgain = false;
      try {
        // Unlike a load, a change goes ahead without a key and reports the call's own failure.
        const { apiUrl, apiKey } = checkedAccess(await configuredAccess());
        const next = await call(apiUrl, apiKey, node);
        noteWrite(node, null);
        if (alive.current) setRead({ node, split: next });
      } catch (e) {
        if (!unanswered(e)) {
          noteWrite(node, null);
          if (alive.current) setFailure({ node, text: friendly_error(e, fallback) });
          throw e;
        }
        // The service got the change and may have made it, or make it
        // later: the split it holds is not known until it is read again.
        noteWrite(node, { ...sent, state: "unconfirmed" });
        if (alive.current) {
          setRead(null);
          readAgain = true;
        }
      } finally {
        if (alive.current) setLoading(false);
      }
      if (readAgain) void load();
    },
    [nodeId, load],
  );

  const saveSplit = useCallback(
    (pct: number, email: string, label: string) =>
      change(
        async (url, key, id) => splitOf(await settingsCommands.update_node_split(url, key, id, pct, email, label)),
        "Failed to save split configuration",
        { kind: "save", pct, email, label },
      ),
    [change],
  );

  const removeSplit = useCallback(
    () =>
      change(async (url, key, id) => {
        await settingsCommands.delete_node_split(url, key, id);
        return null;
      }, "Failed to remove split configuration", { kind: "remove" }),
    [change],
  );

  return {
    split: known ? read.split : null,
    known,
    loading,
    error,
    unconfirmed: noteOf(write),
    writePending: write !== null && write.state !== "not applied",
    saveSplit,
    removeSplit,
    refresh: load,
  };
}
