/**
 * Rejects with `message` when `promise` has not settled within `ms`. While
 * it is pending, `lift.current` (when given) takes the limit off: the
 * promise is then waited for as long as it takes.
 */
export function withTimeout<T>(
  promise: Promise<T>,
  ms: number,
  message: string,
  lift?: { current: (() => void) | null },
): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(message)), ms);
    if (lift) lift.current = () => clearTimeout(timer);
    promise.then(
      (v) => {
        clearTimeout(timer);
        resolve(v);
      },
      (e) => {
        clearTimeout(timer);
        reject(e);
      },
    );
  }).finally(() => {
    if (lift) lift.current = null;
  });
}
