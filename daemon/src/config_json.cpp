#include "config_json.hpp"

namespace zilvane {

using json::defaulted;
using json::Record;
using json::required;
using json::Tag;

// The field tables: keys in declaration order (the positions of the array
// form). `defaulted` fields keep the value the record starts from.
const Record<ApiConfig>& json_record(Tag<ApiConfig>);
const Record<LocationConfig>& json_record(Tag<LocationConfig>);
const Record<NodeConfig>& json_record(Tag<NodeConfig>);
const Record<DaemonConfig>& json_record(Tag<DaemonConfig>);
const Record<SdrConfig>& json_record(Tag<SdrConfig>);
const Record<BandRange>& json_record(Tag<BandRange>);
const Record<FmScanConfig>& json_record(Tag<FmScanConfig>);
const Record<LteScanConfig>& json_record(Tag<LteScanConfig>);
const Record<DtvScanConfig>& json_record(Tag<DtvScanConfig>);
const Record<ScanningConfig>& json_record(Tag<ScanningConfig>);
const Record<NtripConfig>& json_record(Tag<NtripConfig>);
const Record<GpsConfig>& json_record(Tag<GpsConfig>);
const Record<Config>& json_record(Tag<Config>);

const Record<ApiConfig>& json_record(Tag<ApiConfig>) {
  static const Record<ApiConfig> r{"ApiConfig",
                                   {required<&ApiConfig::url>("url"), required<&ApiConfig::key>("key")}};
  return r;
}

const Record<LocationConfig>& json_record(Tag<LocationConfig>) {
  static const Record<LocationConfig> r{"LocationConfig",
                                        {required<&LocationConfig::latitude>("latitude"),
                                         required<&LocationConfig::longitude>("longitude"),
                                         required<&LocationConfig::altitude_m>("altitude_m")}};
  return r;
}

const Record<NodeConfig>& json_record(Tag<NodeConfig>) {
  static const Record<NodeConfig> r{"NodeConfig",
                                    {required<&NodeConfig::id>("id"),
                                     required<&NodeConfig::hardware_type>("hardware_type"),
                                     required<&NodeConfig::label>("label"),
                                     required<&NodeConfig::location>("location")}};
  return r;
}

const Record<DaemonConfig>& json_record(Tag<DaemonConfig>) {
  static const Record<DaemonConfig> r{"DaemonConfig",
                                      {required<&DaemonConfig::heartbeat_interval_secs>("heartbeat_interval_secs"),
                                       required<&DaemonConfig::submit_interval_secs>("submit_interval_secs"),
                                       required<&DaemonConfig::status_bind>("status_bind")}};
  return r;
}

const Record<SdrConfig>& json_record(Tag<SdrConfig>) {
  static const Record<SdrConfig> r{"SdrConfig",
                                   {defaulted<&SdrConfig::device_index>("device_index"),
                                    required<&SdrConfig::sample_rate>("sample_rate"),
                                    defaulted<&SdrConfig::center_frequency>("center_frequency"),
                                    required<&SdrConfig::gain>("gain"),
                                    defaulted<&SdrConfig::dbm_offset>("dbm_offset"),
                                    defaulted<&SdrConfig::max_tuner_mhz>("max_tuner_mhz")}};
  return r;
}

const Record<BandRange>& json_record(Tag<BandRange>) {
  static const Record<BandRange> r{"BandRange",
                                   {required<&BandRange::start>("start"), required<&BandRange::end>("end"),
                                    required<&BandRange::step>("step")}};
  return r;
}

const Record<FmScanConfig>& json_record(Tag<FmScanConfig>) {
  static const Record<FmScanConfig> r{"FmScanConfig",
                                      {defaulted<&FmScanConfig::frequencies>("frequencies"),
                                       defaulted<&FmScanConfig::sweep_start>("sweep_start"),
                                       defaulted<&FmScanConfig::sweep_end>("sweep_end"),
                                       defaulted<&FmScanConfig::sweep_step>("sweep_step"),
                                       defaulted<&FmScanConfig::sweep_threshold>("sweep_threshold"),
                                       defaulted<&FmScanConfig::sweep_min_snr_db>("sweep_min_snr_db")}};
  return r;
}

const Record<LteScanConfig>& json_record(Tag<LteScanConfig>) {
  static const Record<LteScanConfig> r{"LteScanConfig",
                                       {defaulted<&LteScanConfig::frequencies>("frequencies"),
                                        defaulted<&LteScanConfig::sweep_bands>("sweep_bands")},
                                       &default_lte_scan};
  return r;
}

const Record<DtvScanConfig>& json_record(Tag<DtvScanConfig>) {
  static const Record<DtvScanConfig> r{"DtvScanConfig",
                                       {defaulted<&DtvScanConfig::frequencies>("frequencies"),
                                        defaulted<&DtvScanConfig::sweep_start>("sweep_start"),
                                        defaulted<&DtvScanConfig::sweep_end>("sweep_end"),
                                        defaulted<&DtvScanConfig::sweep_step>("sweep_step"),
                                        defaulted<&DtvScanConfig::sweep_threshold>("sweep_threshold")}};
  return r;
}

const Record<ScanningConfig>& json_record(Tag<ScanningConfig>) {
  static const Record<ScanningConfig> r{
      "ScanningConfig",
      {defaulted<&ScanningConfig::enabled>("enabled"),
       defaulted<&ScanningConfig::mode>("mode"),
       defaulted<&ScanningConfig::interval_seconds>("interval_seconds"),
       defaulted<&ScanningConfig::weight_lte>("weight_lte"),
       defaulted<&ScanningConfig::weight_dtv>("weight_dtv"),
       defaulted<&ScanningConfig::weight_fm>("weight_fm"),
       defaulted<&ScanningConfig::retune_delay_ms>("retune_delay_ms"),
       defaulted<&ScanningConfig::capture_retries>("capture_retries"),
       defaulted<&ScanningConfig::max_observations_per_cycle>("max_observations_per_cycle"),
       defaulted<&ScanningConfig::fm>("fm"),
       defaulted<&ScanningConfig::lte>("lte"),
       defaulted<&ScanningConfig::dtv>("dtv")},
      &default_scanning_config};
  return r;
}

const Record<NtripConfig>& json_record(Tag<NtripConfig>) {
  static const Record<NtripConfig> r{"NtripConfig",
                                     {required<&NtripConfig::caster_url>("caster_url"),
                                      defaulted<&NtripConfig::port>("port"),
                                      required<&NtripConfig::mountpoint>("mountpoint"),
                                      defaulted<&NtripConfig::username>("username"),
                                      defaulted<&NtripConfig::password>("password"),
                                      defaulted<&NtripConfig::gga_interval_secs>("gga_interval_secs"),
                                      defaulted<&NtripConfig::serial_port>("serial_port"),
                                      defaulted<&NtripConfig::baud_rate>("baud_rate")}};
  return r;
}

const Record<GpsConfig>& json_record(Tag<GpsConfig>) {
  static const Record<GpsConfig> r{"GpsConfig",
                                   {defaulted<&GpsConfig::enabled>("enabled"),
                                    defaulted<&GpsConfig::port>("port"),
                                    defaulted<&GpsConfig::baud_rate>("baud_rate"),
                                    defaulted<&GpsConfig::sample_interval_secs>("sample_interval_secs")}};
  return r;
}

namespace {
// A missing `scanning` key gives the whole built-in section; null removes it.
Config initial_config() {
  Config c;
  c.scanning = default_scanning_config();
  return c;
}
}  // namespace

const Record<Config>& json_record(Tag<Config>) {
  static const Record<Config> r{"Config",
                                {required<&Config::api>("api"), required<&Config::node>("node"),
                                 required<&Config::daemon>("daemon"), required<&Config::sdr>("sdr"),
                                 defaulted<&Config::region>("region"), defaulted<&Config::scanning>("scanning"),
                                 defaulted<&Config::ntrip>("ntrip"), defaulted<&Config::gps>("gps")},
                                &initial_config};
  return r;
}

json::ReadResult<Config> config_json_reader(std::string_view text, json::Trailing trailing) {
  return json::read<Config>(text, trailing);
}

}  // namespace zilvane
