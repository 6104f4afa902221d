import { useCallback, useEffect, useRef, useState } from "react";
import { backendAccess, checkedAccess, configuredAccess, NO_API_KEY } from "../lib/backendAccess";
import { friendly_error, unanswered, unconfirmed } from "../lib/friendlyError";
import { settingsCommands, type NodeSplit, type SplitReply } from "../lib/settingsCommands";
import { useAlive, useLeaveSignal } from "../lib/useAlive";

export interface NodeSplitService {
  split: NodeSplit | null;
  /** A reply for this node has come: `split` null then means the service has none, not that it is unknown. */
  known: boolean;
  loading: boolean;
  error: string | null;
  /**
   * A save or removal got no answer in time after it was sent: what the
   * section says until the next change. The split is then unknown and
   * read again.
   */
  unconfirmed: string | null;
  /**
   * Resolves once the service has answered the change, or once it is
   * `unconfirmed`; rejects when it was refused or not sent.
   */
  saveSplit(pct: number, email: string, label: string): Promise<void>;
  removeSplit(): Promise<void>;
  refresh(): Promise<void>;
}

/** How soon a split that could not be read is asked for again, while the screen is open. */
export const SPLIT_RETRY_MS = 5000;

export const SAVE_UNCONFIRMED = unconfirmed("the new split");
export const REMOVAL_UNCONFIRMED = unconfirmed("the removal of the split");

const splitOf = (reply: SplitReply | null | undefined) => reply?.split ?? null;

/**
 * A node's reward split at the service. Every call reads config.toml
 * first, so a key rotated meanwhile is used at once.
 */
export function useNodeSplit(nodeId: string | null): NodeSplitService {
  const [split, setSplit] = useState<NodeSplit | null>(null);
  const [known, setKnown] = useState(false);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [unsure, setUnsure] = useState<string | null>(null);
  // Reads that failed in a row; each one is tried again after a while, so
  // that a failure on the open screen clears once the service answers.
  const [failedReads, setFailedReads] = useState(0);
  const alive = useAlive();
  const leave = useLeaveSignal();
  // Only the newest load may set the split; an answer for an earlier node is dropped.
  const loadId = useRef(0);
  const knewNode = useRef(false);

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
        setError(NO_API_KEY);
        return;
      }
      const reply = await settingsCommands.fetch_node_split(access.apiUrl, access.apiKey, nodeId, { signal: leave() });
      if (current()) {
        setSplit(splitOf(reply));
        setKnown(true);
        setError(null);
        setFailedReads(0);
      }
    } catch (e) {
      if (current()) {
        setError(friendly_error(e, "Failed to fetch split configuration"));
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

  const change = useCallback(
    async (
      call: (url: string, key: string, id: string) => Promise<NodeSplit | null>,
      fallback: string,
      unconfirmedText: string,
    ) => {
      if (!nodeId) return;
      // A read that went out before the change may answer with the split it replaces.
      loadId.current++;
      setLoading(true);
      setError(null);
      setUnsure(null);
      let readAgain = false;
      try {
        // Unlike a load, a change goes ahead without a key and reports the call's own failure.
        const { apiUrl, apiKey } = checkedAccess(await configuredAccess());
        const next = await call(apiUrl, apiKey, nodeId);
        if (alive.current) {
          setSplit(next);
          setKnown(true);
        }
      } catch (e) {
        if (!unanswered(e)) {
          if (alive.current) setError(friendly_error(e, fallback));
          throw e;
        }
        // The service got the change and may have made it: the split it
        // holds is not known until it is read again.
        if (alive.current) {
          setUnsure(unconfirmedText);
          setSplit(null);
          setKnown(false);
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
        SAVE_UNCONFIRMED,
      ),
    [change],
  );

  const removeSplit = useCallback(
    () =>
      change(async (url, key, id) => {
        await settingsCommands.delete_node_split(url, key, id);
        return null;
      }, "Failed to remove split configuration", REMOVAL_UNCONFIRMED),
    [change],
  );

  return { split, known, loading, error, unconfirmed: unsure, saveSplit, removeSplit, refresh: load };
}
