import { appConfigDir, joinPath } from "../bridge";

/**
 * The path of config.toml, shared with the daemon side program. Resolved
 * anew on every use: the shell owns the folder, and a cached value would
 * hide a failure that the caller should see.
 */
export async function config_file_path(): Promise<string> {
  const dir = await appConfigDir();
  return joinPath(dir, "config.toml");
}
