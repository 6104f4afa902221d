import { commands } from "./commands";
import { config_file_path } from "./configPath";
import { OwnError } from "./friendlyError";

export const NO_API_KEY = "No API key configured";
export const OTHER_KEY =
  "config.toml holds another API key than the signed-in one's, so nothing was sent. Sign out and sign in again to write yours.";

export interface BackendAccess {
  apiUrl: string;
  apiKey: string;
}

/**
 * The key of the account signed in to this window; null while signed out.
 * Unset (undefined) where no sign-in session runs, as for a screen drawn
 * on its own, and then config.toml's key goes unchecked.
 */
let signedInKey: string | null | undefined;

/** Set by the sign-in session whenever its key changes. */
export function setSignedInKey(key: string | null | undefined): void {
  signedInKey = key;
}

/** Whether `key` is the signed-in account's (always, where no sign-in session runs). */
export function isSignedInKey(key: string): boolean {
  return signedInKey === undefined || key === signedInKey;
}

/**
 * `access`, when its key may go out: the screens speak with config.toml's
 * key, which the daemon uses too, but only while it is the signed-in
 * account's (an empty key names no account). A file that names another
 * key (a write that failed after a rotation, another account's file) makes
 * the call fail instead.
 */
export function checkedAccess(access: BackendAccess): BackendAccess {
  if (access.apiKey !== "" && !isSignedInKey(access.apiKey)) throw new OwnError(OTHER_KEY);
  return access;
}

/**
 * The service origin and API key from config.toml as they stand, either
 * possibly empty. Read right before a backend call: the file is what the
 * daemon uses too, so the screens and the daemon always speak for the same
 * key.
 */
export async function configuredAccess(): Promise<BackendAccess> {
  const config = await commands.read_config(await config_file_path());
  return { apiUrl: config?.api?.url ?? "", apiKey: config?.api?.key ?? "" };
}

/** As `configuredAccess`, but null while the key is empty and failing while it is not the signed-in one. */
export async function backendAccess(): Promise<BackendAccess | null> {
  const access = await configuredAccess();
  return access.apiKey ? checkedAccess(access) : null;
}
