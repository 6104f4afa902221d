// Whether the daemon that config.toml describes serves where this window
// looks for it. The window reaches its daemon at one address only; a
// daemon told to serve elsewhere runs and scans, but the window hears
// nothing from it, which would otherwise read as a daemon without a dongle.
import { useEffect, useState } from "react";
import { commands } from "./commands";
import { config_file_path } from "./configPath";
import { DAEMON_PORT } from "./daemon";
import type { Config } from "./types";

/** The address this window looks for its daemon at. */
export const DAEMON_ADDRESS = `127.0.0.1:${DAEMON_PORT}`;

// Hosts at which a daemon bound there answers on the loopback address.
const REACHED = new Set(["127.0.0.1", "localhost", "0.0.0.0"]);

/**
 * config.toml's `status_bind` when a daemon serving there is out of this
 * window's reach, or null when it is within reach or not set.
 */
export function bindElsewhere(config: Config | null | undefined): string | null {
  const bind = config?.daemon?.status_bind;
  if (typeof bind !== "string" || bind.trim() === "") return null;
  const at = bind.trim();
  const colon = at.lastIndexOf(":");
  const host = colon < 0 ? at : at.slice(0, colon);
  const port = colon < 0 ? "" : at.slice(colon + 1);
  return REACHED.has(host) && port === String(DAEMON_PORT) ? null : at;
}

/** What the owner is told about a daemon configured to serve at `bind`. */
export function elsewhereText(bind: string): string {
  return (
    `config.toml sets the daemon's status_bind to "${bind}", but this window looks for its daemon at ${DAEMON_ADDRESS}. ` +
    `A daemon started with it serves where the window cannot see it, so its status and figures cannot be shown here. ` +
    `Set status_bind = "${DAEMON_ADDRESS}" in config.toml and start the daemon again.`
  );
}

/**
 * config.toml's `status_bind` when it is out of this window's reach, read
 * anew whenever `when` changes (a daemon started or stopped, or one that
 * stopped answering).
 */
export function useBindElsewhere(when: unknown): string | null {
  const [bind, setBind] = useState<string | null>(null);
  useEffect(() => {
    let left = false;
    (async () => {
      try {
        const config = await commands.read_config(await config_file_path());
        if (!left) setBind(bindElsewhere(config));
      } catch {
        // Without a readable config.toml there is no bind to report; the
        // screens say what else is wrong.
        if (!left) setBind(null);
      }
    })();
    return () => {
      left = true;
    };
  }, [when]);
  return bind;
}
