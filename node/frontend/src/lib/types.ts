// The records that cross the bridge, as the shell writes them.

export interface RegisterResponse {
  user_id: string;
  api_key: string;
}

export interface GoogleExchangeResponse {
  user_id: string;
  api_key: string;
  email: string;
}

/** The JSON form of config.toml. Keys the front end does not read are kept and written back. */
export interface Config {
  api: { url: string; key: string; [extra: string]: unknown };
  node: {
    id: string;
    hardware_type: string;
    label: string;
    location: { latitude: number; longitude: number; altitude_m: number; [extra: string]: unknown };
    [extra: string]: unknown;
  };
  daemon: { [key: string]: unknown };
  sdr: { device_index: number | null; sample_rate: number; gain?: number; max_tuner_mhz?: number; [extra: string]: unknown };
  region?: string | null;
  [extra: string]: unknown;
}

/**
 * The keys a screen changed in config.toml; `update_config` writes only
 * these, into the file as it is then. A null region takes the key out.
 */
export interface ConfigChanges {
  api?: { url?: string; key?: string };
  node?: { location: { latitude?: number; longitude?: number; altitude_m?: number } };
  region?: string | null;
}

export interface SetupConfig {
  api_key: string;
  api_url: string;
  node_name: string;
  latitude: number;
  longitude: number;
  altitude_m: number;
  sdr_device_index: number;
  gain_mode: "agc" | "manual";
  gain_value: number;
}

export interface SdrDeviceInfo {
  index: number;
  name: string;
  serial: string | null;
}

export interface DeviceTestResult {
  ok: boolean;
  message: string;
}

export interface RecentSignal {
  id: string;
  type: string;
  frequency_hz: number;
  source_id: string | null;
  snr_db: number | null;
  status: string;
}

export interface StatusResponse {
  version: string;
  node_id: string;
  hardware_type: string;
  uptime_secs: number;
  observations_submitted: number;
  last_heartbeat: string | null;
  sdr_connected: boolean;
  sdr_name: string;
  sdr_multiplier: number;
  device_count: number;
  driver_status: string;
  scanning_enabled: boolean;
  scanner_active: boolean;
  network_support_enabled: boolean;
  rtk_enabled: boolean;
  rtk_connected: boolean;
  rtk_provider: string | null;
  rtk_messages_received: number;
  rtk_last_correction: string | null;
  signals_found: number;
  signal_breakdown: { lte: number; fm: number; dtv: number };
  recent_signals: RecentSignal[];
  gps_detected: boolean;
  gps_fix_quality: number;
  gps_hdop: number | null;
  config_error: string | null;
  auth_error?: string | null;
  /** Set by the shell, not the daemon: config.toml's bind is out of this window's reach, and what the owner is told. */
  bind_out_of_reach?: string;
  /** Set by the shell, not the daemon: config.toml's bind lets machines on the network read the daemon, and what the owner is told. */
  bind_open_to_network?: string;
}

export interface AccuracySample {
  timestamp: number;
  hdop: number;
  fix_quality: number;
  lat_error_m: number | null;
  lon_error_m: number | null;
}

export interface GpsStatusResponse {
  detected: boolean;
  port: string | null;
  device_name: string | null;
  fix_quality: number;
  fix_type?: string;
  satellites: number;
  hdop: number | null;
  latitude: number | null;
  longitude: number | null;
  altitude_m: number | null;
  speed_knots: number | null;
  lat_error_m: number | null;
  lon_error_m: number | null;
  last_fix: string | null;
  accuracy_history: AccuracySample[];
}

export interface RewardInfo {
  id: string;
  node_id: string | null;
  epoch: number;
  amount: string;
  reason: string;
  status: string;
  tx_hash: string | null;
  created_at: string;
}

export interface RewardBreakdown {
  amount: number;
  reason: string;
  created_at: string | null;
  breakdown: unknown;
}

export interface ListRewardsResponse {
  rewards: RewardInfo[];
  total_earned: string;
  multiplier: number | null;
  recent_breakdowns?: RewardBreakdown[] | null;
}

export interface PointsResponse {
  balance: number | null;
  history?: unknown[];
}

export interface ObservationInfo {
  id: string;
  node_id: string;
  signal_type: string;
  observed_at: string;
  frequency_hz: number | null;
  timestamp_ns: number | null;
  tdoa_offset_ns: number | null;
  signal_strength_dbm: number | null;
  snr_db: number | null;
  source_id: string | null;
  raw_data: unknown;
  created_at: string;
}

export interface ListObservationsResponse {
  observations: ObservationInfo[];
  /** All the owner's observations that match, over every page. */
  total: number;
}
