import { useCallback, useEffect, useRef } from "react";

/**
 * The signal of the component's calls to the shell, aborted once the
 * component has gone: the shell then stops them. Read it when calling.
 */
export function useLeaveSignal(): () => AbortSignal {
  const controller = useRef(new AbortController());
  useEffect(() => {
    if (controller.current.signal.aborted) controller.current = new AbortController();
    const mine = controller.current;
    return () => mine.abort();
  }, []);
  return useCallback(() => controller.current.signal, []);
}

/** False once the component has gone; answers that arrive later are dropped. */
export function useAlive() {
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  return alive;
}
