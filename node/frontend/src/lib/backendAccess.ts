import { commands } from "./commands";
import { config_file_path } from "./configPath";

export const NO_API_KEY = "No API key configured";

export interface BackendAccess {
  apiUrl: string;
  apiKey: string;
}

/**
 * The service origin and API key from config.toml, read right before a
 * backend call: the file is what the daemon uses too, so the screens and
 * the daemon always speak for the same key. Null while the key is empty.
 */
export async function backendAccess(): Promise<BackendAccess | null> {
  const config = await commands.read_config(await config_file_path());
  const apiKey = config?.api?.key ?? "";
  if (!apiKey) return null;
  return { apiUrl: config?.api?.url ?? "", apiKey };
}
