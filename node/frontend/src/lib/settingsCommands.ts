// Typed forms of the shell commands behind the settings screen and the two
// window-wide holders (network support, RTK). Argument keys are the
// commands' own.
import { invoke, type InvokeOptions } from "../bridge";

export interface NodeInfo {
  id: string;
  hardware_type: string;
  label: string | null;
  latitude: number | null;
  longitude: number | null;
  altitude_m: number | null;
  status: string;
  registered_at: string;
  last_seen_at: string | null;
  metadata: unknown;
}

export interface ListNodesResponse {
  nodes?: NodeInfo[] | null;
}

export interface NodeUpdate {
  label?: string;
  latitude: number;
  longitude: number;
  altitude_m: number;
}

export interface NodeSplit {
  split_pct: number;
  recipient_email: string;
  label: string;
  recipient_linked: boolean;
}

/** What the split routes answer; only `split` is read. */
export interface SplitReply {
  split?: NodeSplit | null;
}

/** The caster settings as the commands and the daemon name them. */
export interface RtkConfigRecord {
  caster_url: string;
  port: number;
  mountpoint: string;
  username: string;
  password: string;
}

export interface RtkStatusResponse {
  enabled: boolean;
  connected: boolean;
  provider: string | null;
  messages_received: number;
  last_correction: string | null;
}

export interface OlostepStatus {
  installed: boolean;
  running: boolean;
}

export const settingsCommands = {
  fetch_nodes: (apiUrl: string, apiKey: string, options?: InvokeOptions) =>
    invoke<ListNodesResponse>("fetch_nodes", { apiUrl, apiKey }, options),
  update_node: (apiUrl: string, apiKey: string, nodeId: string, updates: NodeUpdate) =>
    invoke<null>("update_node", { apiUrl, apiKey, nodeId, updates }),
  rotate_api_key: (apiUrl: string, apiKey: string) => invoke<string>("rotate_api_key", { apiUrl, apiKey }),

  fetch_node_split: (apiUrl: string, apiKey: string, nodeId: string, options?: InvokeOptions) =>
    invoke<SplitReply | null>("fetch_node_split", { apiUrl, apiKey, nodeId }, options),
  update_node_split: (
    apiUrl: string,
    apiKey: string,
    nodeId: string,
    splitPct: number,
    recipientEmail: string,
    label: string,
  ) => invoke<SplitReply | null>("update_node_split", { apiUrl, apiKey, nodeId, splitPct, recipientEmail, label }),
  delete_node_split: (apiUrl: string, apiKey: string, nodeId: string) =>
    invoke<unknown>("delete_node_split", { apiUrl, apiKey, nodeId }),

  get_auto_update: () => invoke<boolean>("get_auto_update"),
  set_auto_update: (enabled: boolean) => invoke<null>("set_auto_update", { enabled }),

  get_network_support: () => invoke<boolean>("get_network_support"),
  set_network_support: (enabled: boolean) => invoke<null>("set_network_support", { enabled }),

  get_rtk_config: () => invoke<Partial<RtkConfigRecord> | null>("get_rtk_config"),
  set_rtk_config: (config: RtkConfigRecord) => invoke<null>("set_rtk_config", { config }),
  get_rtk_enabled: () => invoke<boolean>("get_rtk_enabled"),
  set_rtk_enabled: (enabled: boolean) => invoke<null>("set_rtk_enabled", { enabled }),
  get_rtk_status: () => invoke<RtkStatusResponse | null>("get_rtk_status"),

  get_mysterium_status: () => invoke<unknown>("get_mysterium_status"),
  start_mysterium_node: () => invoke<string>("start_mysterium_node"),
  stop_mysterium_node: () => invoke<string>("stop_mysterium_node"),
  install_mysterium_supervisor: () => invoke<string>("install_mysterium_supervisor"),

  install_olostep: () => invoke<null>("install_olostep"),
  get_olostep_status: () => invoke<OlostepStatus>("get_olostep_status"),
  start_olostep: (hidden: boolean) => invoke<null>("start_olostep", { hidden }),
  stop_olostep: () => invoke<null>("stop_olostep"),
  get_olostep_first_run: () => invoke<boolean>("get_olostep_first_run"),
  set_olostep_first_run: (done: boolean) => invoke<null>("set_olostep_first_run", { done }),
};
