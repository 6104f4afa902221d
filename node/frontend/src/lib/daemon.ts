// The page's own requests to the daemon's local interface: the two settings
// pushes and the caster test. Every other daemon call goes through a shell
// command. The daemon admits this page's origin for these routes.

/** The daemon's local port, whatever its bind setting says. */
export const DAEMON_PORT = 8420;

/** Where the desktop side reaches the daemon. */
export const DAEMON_BASE_URL = `http://127.0.0.1:${DAEMON_PORT}`;

/** POSTs `body` as JSON; resolves with the reply, rejects when no reply comes. */
export function postToDaemon(path: string, body: unknown): Promise<Response> {
  return fetch(DAEMON_BASE_URL + path, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify(body),
  });
}
