import { useCallback, useEffect, useState } from "react";
import { backendAccess, NO_API_KEY } from "../lib/backendAccess";
import { commands } from "../lib/commands";
import { friendly_error } from "../lib/friendlyError";
import type { ObservationInfo } from "../lib/types";
import { useAlive, useLeaveSignal } from "../lib/useAlive";
import { figureOwner, knownFailure, knownFor, knownObservations, noteObservations, noteOutcome } from "./knownFigures";

export const PAGE_SIZE = 25;

interface PagerState {
  observations: ObservationInfo[];
  total: number;
  /** Where the page on display starts; moves only when a page has arrived. */
  offset: number;
  /** The page and count came from the service, now or earlier in this sign-in; nothing is known otherwise. */
  known: boolean;
  loading: boolean;
  /** The last fetch's failure, kept until a fetch succeeds. */
  error: string | null;
}

export interface ObservationPager extends PagerState {
  page: number;
  totalPages: number;
  hasNext: boolean;
  hasPrev: boolean;
  next(): void;
  prev(): void;
}

/**
 * The owner's observations, one page of 25 at a time in the service's
 * order. A page is fetched when the screen opens and on each move; a failed
 * fetch leaves the page on display, so pressing the same button retries.
 * Opened again, the screen shows the first page this sign-in last had, and
 * the failure seen last, while it asks the service anew.
 */
export function useObservationPager(): ObservationPager {
  const [state, setState] = useState<PagerState>(() => {
    const known = knownObservations();
    return {
      observations: known?.observations ?? [],
      total: known?.total ?? 0,
      offset: 0,
      known: known !== null,
      loading: true,
      error: knownFailure("observations"),
    };
  });
  const alive = useAlive();
  const leave = useLeaveSignal();

  const fetchPage = useCallback(async (offset: number) => {
    // A failure stays on screen while the fetch that may clear it runs.
    setState((s) => ({ ...s, loading: true }));
    let update: (s: PagerState) => PagerState;
    try {
      const access = await backendAccess();
      if (!access) {
        update = (s) => ({ ...s, error: NO_API_KEY });
      } else {
        const owner = figureOwner(access);
        // A page known for another key is not this one's.
        if (!knownFor(owner) && alive.current) setState((s) => ({ ...s, observations: [], total: 0, known: false }));
        try {
          const reply = await commands.fetch_observations(access.apiUrl, access.apiKey, null, PAGE_SIZE, offset, {
            signal: leave(),
          });
          const observations = reply?.observations ?? [];
          const total = reply?.total ?? 0;
          if (alive.current) {
            if (offset === 0) noteObservations(owner, { observations, total });
            noteOutcome(owner, "observations", null);
          }
          update = (s) => ({ ...s, observations, total, offset, known: true, error: null });
        } catch (e) {
          const error = friendly_error(e, "Failed to fetch observations");
          if (alive.current) noteOutcome(owner, "observations", error);
          update = (s) => ({ ...s, error });
        }
      }
    } catch (e) {
      const error = friendly_error(e, "Failed to fetch observations");
      update = (s) => ({ ...s, error });
    }
    if (alive.current) setState((s) => ({ ...update(s), loading: false }));
  }, []);

  useEffect(() => {
    void fetchPage(0);
  }, [fetchPage]);

  const { offset, total } = state;
  const hasNext = offset + PAGE_SIZE < total;
  const hasPrev = offset > 0;
  const next = useCallback(() => {
    if (hasNext) void fetchPage(offset + PAGE_SIZE);
  }, [fetchPage, hasNext, offset]);
  const prev = useCallback(() => {
    if (hasPrev) void fetchPage(Math.max(0, offset - PAGE_SIZE));
  }, [fetchPage, hasPrev, offset]);

  return {
    ...state,
    page: Math.floor(offset / PAGE_SIZE) + 1,
    totalPages: Math.ceil(total / PAGE_SIZE) || 1,
    hasNext,
    hasPrev,
    next,
    prev,
  };
}
