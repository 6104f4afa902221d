// Typed forms of the shell commands the front end calls. Argument keys are
// the commands' own (camelCase at the top level).
import { invoke, invokeText, parseReply, type InvokeOptions } from "../bridge";
import type {
  Config,
  ConfigChanges,
  DeviceTestResult,
  GoogleExchangeResponse,
  GpsStatusResponse,
  ListObservationsResponse,
  ListRewardsResponse,
  PointsResponse,
  RegisterResponse,
  SdrDeviceInfo,
  SetupConfig,
  StatusResponse,
} from "./types";

/**
 * A reply as it came: its JSON text (a caller that already holds an equal
 * text need not parse it again; null where no text is at hand), and the
 * value, parsed on first asking.
 */
export interface RawReply<T> {
  text: string | null;
  value(): T;
}

/** The reply to `cmd` whose text is `text`, as `raw` gives it. */
export function rawReply<T>(cmd: string, text: string): RawReply<T> {
  let parsed: { value: T } | null = null;
  return {
    text,
    value: () => (parsed ??= { value: parseReply<T>(cmd, text) }).value,
  };
}

async function raw<T>(cmd: string, args: Record<string, unknown>, options: InvokeOptions): Promise<RawReply<T>> {
  // A poll that finds the reply unchanged gets the text it had, not a copy.
  return rawReply<T>(cmd, await invokeText(cmd, args, { ...options, reuse: true }));
}

export const commands = {
  get_api_key: () => invoke<string | null>("get_api_key"),
  get_stored_email: () => invoke<string | null>("get_stored_email"),
  store_api_key: (key: string, email: string) => invoke<null>("store_api_key", { key, email }),
  clear_api_key: () => invoke<null>("clear_api_key"),

  register_user: (email: string, password: string, apiUrl: string) =>
    invoke<RegisterResponse>("register_user", { email, password, apiUrl }),
  login_user: (email: string, password: string, apiUrl: string) =>
    invoke<RegisterResponse>("login_user", { email, password, apiUrl }),
  check_auth: (apiUrl: string, apiKey: string) => invoke<boolean>("check_auth", { apiUrl, apiKey }),
  exchange_google_code: (code: string, apiUrl: string) =>
    invoke<GoogleExchangeResponse>("exchange_google_code", { code, apiUrl }),

  read_config: (path: string) => invoke<Config>("read_config", { path }),
  /**
   * Changes only `changes` in the file as it is now (hand edits and comments
   * stay); the reply is the configuration the file then holds. A file that
   * cannot be read is not written, and the error says why.
   */
  update_config: (path: string, changes: ConfigChanges) => invoke<Config>("update_config", { path, changes }),
  /** With `path`, every setting of that file that the wizard does not set is kept. */
  save_setup_config: (setup: SetupConfig, path: string) => invoke<null>("save_setup_config", { setup, path }),

  get_daemon_status: (port: number, options?: InvokeOptions) =>
    invoke<StatusResponse>("get_daemon_status", { port }, options),
  get_gps_status: (options?: InvokeOptions) => invoke<GpsStatusResponse>("get_gps_status", {}, options),
  start_daemon_scanning: () => invoke<unknown>("start_daemon_scanning"),
  list_sdr_devices: () => invoke<{ devices?: SdrDeviceInfo[] } | null>("list_sdr_devices"),
  test_sdr_device: (index: number) => invoke<DeviceTestResult>("test_sdr_device", { index }),

  fetch_rewards: (apiUrl: string, apiKey: string) =>
    invoke<ListRewardsResponse>("fetch_rewards", { apiUrl, apiKey }),
  /** `fetch_rewards` as it came, for a poll that keeps what it already shows. */
  fetch_rewards_raw: (apiUrl: string, apiKey: string, options: InvokeOptions = {}) =>
    raw<ListRewardsResponse>("fetch_rewards", { apiUrl, apiKey }, options),
  fetch_points: (apiUrl: string, apiKey: string, options?: InvokeOptions) =>
    invoke<PointsResponse>("fetch_points", { apiUrl, apiKey }, options),
  /** `nodeId` null: the observations of all the owner's nodes. */
  fetch_observations: (
    apiUrl: string,
    apiKey: string,
    nodeId: string | null,
    limit: number,
    offset: number,
    options?: InvokeOptions,
  ) => invoke<ListObservationsResponse>("fetch_observations", { apiUrl, apiKey, nodeId, limit, offset }, options),
};
