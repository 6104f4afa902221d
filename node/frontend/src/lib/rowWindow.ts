// A list of many rows of one fixed height draws only the rows in view. The
// list keeps the height of all its rows, so the scroll bar and the scroll
// range are those of the whole list, and the rows it draws sit where they
// would sit among all the others. The list scrolls with the scrolling
// element around it (the screen's content area), as a fully built list did.
import { useCallback, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { flushSync } from "react-dom";

/** The rows to draw: `first` up to, but not including, `end`. */
export interface RowWindow {
  first: number;
  end: number;
}

/**
 * The rows of a list of `count` rows of `rowHeight` pixels that show in a
 * view from `viewTop` (pixels from the list's top, negative while the list
 * starts below the view's top) and `viewHeight` tall, with `overscan` more
 * on each side so a quick scroll shows no gap before the next frame.
 */
export function rowWindow(viewTop: number, viewHeight: number, rowHeight: number, count: number, overscan: number): RowWindow {
  const first = Math.min(count, Math.max(0, Math.floor(viewTop / rowHeight) - overscan));
  const end = Math.min(count, Math.max(first, Math.ceil((viewTop + Math.max(0, viewHeight)) / rowHeight) + overscan));
  return { first, end };
}

function scrollingParent(element: HTMLElement): HTMLElement | null {
  for (let p = element.parentElement; p; p = p.parentElement) {
    const overflow = getComputedStyle(p).overflowY;
    if (overflow === "auto" || overflow === "scroll" || overflow === "overlay") return p;
  }
  return null;
}

/**
 * The rows of the list at `listRef` that its scrolling parent (or else the
 * window) shows now, kept current as it scrolls or changes size. The same
 * object comes back while the rows stay the same, so a scroll within a row
 * draws nothing anew.
 */
export function useRowWindow(
  listRef: RefObject<HTMLElement | null>,
  count: number,
  rowHeight: number,
  overscan: number,
): RowWindow {
  // Before the first measurement: the rows a tall screen shows from the top.
  const [win, setWin] = useState<RowWindow>(() => rowWindow(0, 1200, rowHeight, count, overscan));
  const parent = useRef<HTMLElement | null>(null);

  const shown = useRef(win);
  shown.current = win;

  const measure = useCallback(() => {
    const list = listRef.current;
    if (!list) return null;
    const view = parent.current;
    const viewTop = view ? view.getBoundingClientRect().top + view.clientTop : 0;
    const viewHeight = view ? view.clientHeight : window.innerHeight;
    const next = rowWindow(viewTop - list.getBoundingClientRect().top, viewHeight, rowHeight, count, overscan);
    return next.first === shown.current.first && next.end === shown.current.end ? null : next;
  }, [listRef, rowHeight, count, overscan]);

  // Within a drawing: the new rows are drawn right after it.
  const remeasure = useCallback(() => {
    const next = measure();
    if (next) setWin(next);
  }, [measure]);

  // On a scroll or a change of size: the new rows are drawn before the
  // browser paints the new place, so a scroll never shows the list's
  // empty stretches.
  const follow = useCallback(() => {
    const next = measure();
    if (next) flushSync(() => setWin(next));
  }, [measure]);

  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list) return;
    parent.current = scrollingParent(list);
    const target: HTMLElement | Window = parent.current ?? window;
    remeasure();
    // Scroll events come at most once a frame.
    target.addEventListener("scroll", follow, { passive: true });
    window.addEventListener("resize", follow);
    const resized = typeof ResizeObserver === "undefined" || !parent.current ? null : new ResizeObserver(follow);
    resized?.observe(parent.current!);
    return () => {
      target.removeEventListener("scroll", follow);
      window.removeEventListener("resize", follow);
      resized?.disconnect();
    };
  }, [listRef, remeasure, follow]);

  // What stands above the list (an error box coming or going) moves it
  // within the view without a scroll: measured again after each drawing,
  // which changes nothing while the rows stay the same.
  useLayoutEffect(remeasure);

  return win;
}
