import { commands } from "./commands";
import { config_file_path } from "./configPath";

export const NO_API_KEY = "No API key configured";

export interface BackendAccess {
  apiUrl: string;
  apiKey: string;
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

/** As `configuredAccess`, but null while the key is empty. */
export async function backendAccess(): Promise<BackendAccess | null> {
  const access = await configuredAccess();
  return access.apiKey ? access : null;
}
