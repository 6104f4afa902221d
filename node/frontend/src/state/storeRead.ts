import { useCallback, useEffect, type MutableRefObject } from "react";

/**
 * Whether a switch kept in the keyring is known: "reading" until the
 * keyring first answers, "unread" when it failed (then nothing of it is
 * shown or written), "read" once it came.
 */
export type StoreRead = "reading" | "read" | "unread";

/** How often a keyring that did not answer is asked again. */
export const STORE_RETRY_MS = 10_000;

/** Why a store that failed is asked again on a timer: it did not answer, rather than refused. */
export function storeAway(text: string): boolean {
  return text.startsWith("Couldn't access platform secure storage");
}

/**
 * Reads a store that failed again: on a timer while the keyring does not
 * answer; one that refused (a dismissed unlock prompt) only when the owner
 * asks, so that no prompt comes back on its own. Returns the owner's "Try
 * again", which reads only what is not read yet.
 */
export function useReadAgain(
  stored: StoreRead,
  readError: string | null,
  storedRef: MutableRefObject<StoreRead>,
  read: () => Promise<void>,
): () => Promise<void> {
  useEffect(() => {
    if (stored !== "unread" || !storeAway(readError ?? "")) return;
    const timer = setTimeout(() => void read(), STORE_RETRY_MS);
    return () => clearTimeout(timer);
  }, [stored, readError, read]);

  return useCallback(async () => {
    if (storedRef.current === "read") return;
    await read();
  }, [storedRef, read]);
}
