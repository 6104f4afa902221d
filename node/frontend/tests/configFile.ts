import type { Config, ConfigChanges } from "../src/lib/types";

/** `config` with `changes` made, as update_config makes them in the file. */
export function withChanges(config: Config, changes: ConfigChanges): Config {
  const next = structuredClone(config);
  if (changes.api) next.api = { ...next.api, ...changes.api };
  if (changes.node) next.node = { ...next.node, location: { ...next.node.location, ...changes.node.location } };
  if (changes.region === null) delete next.region;
  else if (changes.region !== undefined) next.region = changes.region;
  return next;
}
