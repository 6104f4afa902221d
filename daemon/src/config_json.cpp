/*
 * Describes each configuration record as a table of JSON fields, reads a Config through those
 * tables, and gathers the keys the tables do not name. Both collecting entry points end in
 * collect_all: a JSON body is parsed straight into an ordered document, while config.toml text is
 * parsed as TOML and brought into the same form by json_of. collect then goes through a section,
 * skips the keys in its table and stores the others as TOML text under the section's dotted path.
 * A value TOML cannot hold ends the collection with an error that names its path.
 */
#include "config_json.hpp"

#include <cstdint>
#include <limits>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>
#include <toml++/toml.h>

#include "toml_text.hpp"

namespace zilvane {

using json::defaulted;
using json::Record;
using json::required;
using json::Tag;

// The field tables: keys in declaration order (the positions of the array
// form). `defaulted` fields keep the value the record starts from.
const Record<ApiConfig>& json_record(Tag<ApiConfig>);
// The tag argument selects the overload, so generic code reaches the table of a type T as
// json_record(Tag<T>{}); record_has below depends on this. A new section type needs its own
// overload here.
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

// The table is a function-local static: it is built on the first call, also when threads race for
// it, and the returned reference stays valid afterwards. The other overloads work the same way.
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
  // In the array form sample_rate is element 1, counting from 0, and gain is element 3. Inserting
  // a field in the middle shifts the later positions for array input, while object input goes by
  // name and is not affected.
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
  // A band has no defaulted part: start, end and step must all be given for each entry of
  // sweep_bands.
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
  // The last argument supplies the value the record starts from. An `lte` object that leaves out
  // sweep_bands therefore keeps the bands of default_lte_scan.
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
  // Every key is defaulted and the record starts from default_scanning_config, so a `scanning`
  // object that names a single key changes that one and keeps the built-in values of the rest.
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
  // The section as a whole may be left out, since Config lists ntrip as defaulted, but once it is
  // present it must name both caster_url and mountpoint.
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

// ---- keys the record does not hold --------------------------------------------

namespace {

using Body = nlohmann::ordered_json;

// How the desktop application's JSON form of config.toml writes a TOML
// date-time: an object with this one key, holding the date-time's text.
constexpr std::string_view kDateTimeKey = "$__toml_private_datetime";

// Thrown from any depth of toml_of and date_time_text, and caught in collect_all, which turns it
// into an Error of the form "path: message". Code that calls those helpers from elsewhere must
// catch it too.
struct OtherKeyFault {
  std::string path;
  std::string message;
};

// Asks the same table the reader uses, so a field added to a record's table stops being collected
// as an unknown key without any change here.
template <class T>
bool record_has(std::string_view key) {
  for (const auto& f : json_record(Tag<T>{}).fields)
    if (f.key == key) return true;
  return false;
}

// Gives a shared null value when the object or the key is missing, so lookups can be chained
// without checks: collect ignores anything that is not an object. Otherwise the reference points
// into `object`, which must outlive it.
const Body& member(const Body& object, const char* key) {
  static const Body none;
  if (!object.is_object()) return none;
  const auto it = object.find(key);
  return it == object.end() ? none : *it;
}

// The desktop application's form of a date-time: an object whose one key is
// kDateTimeKey, holding a text.
bool is_date_time_form(const Body& v) {
  return v.is_object() && v.size() == 1 && v.begin().key() == kDateTimeKey && v.begin().value().is_string();
}

// Serves the toml++ date and time types, which have a stream operator for their TOML text.
template <class T>
std::string printed(const T& v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// A date-time is written bare, so its text must be one TOML date-time and
// nothing else: anything after it (a comment, a second value) would stand
// in the file as TOML of its own. The text written is toml++'s form of the
// value, the same form a date-time read from config.toml takes here, so a
// rewrite of the file gives the same text again.
std::string date_time_text(const Body& v, const std::string& path) {
  const std::string& text = v.begin().value().get_ref<const std::string&>();
  // Only the characters a date or a time is made of.
  if (!text.empty() && text.find_first_not_of("0123456789-:.TtZz+ ") == std::string::npos) {
    try {
      // The character test above leaves no room for a line break, a '#' or another '=', so the
      // text cannot add a line, comment or key to this small document. A plain number such as 12
      // passes that test and parses, but as an integer; none of the three casts below matches it
      // and it ends in the error.
      const toml::table t = toml::parse("v = " + text);
      const toml::node* n = t.get("v");
      if (t.size() == 1 && n != nullptr) {
        if (const auto* d = n->as_date()) return printed(d->get());
        if (const auto* d = n->as_time()) return printed(d->get());
        if (const auto* d = n->as_date_time()) return printed(d->get());
      }
    } catch (const toml::parse_error&) {
    }
  }
  // Reached by an empty text, a forbidden character, a parse failure such as month 13, and a valid
  // TOML value of another type.
  throw OtherKeyFault{path, "invalid value: string " + toml_text::debug_quoted(text) + ", expected a TOML date-time"};
}

// Writes a JSON value as a TOML value on the right of an equals sign, calling itself for nested
// arrays and objects. `path` serves the error messages only and grows with the depth, for example
// `a.b[1]`.
std::string toml_of(const Body& v, const std::string& path) {
  switch (v.type()) {
    case Body::value_t::string: return toml_text::string_value(v.get_ref<const std::string&>());
    case Body::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case Body::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case Body::value_t::number_unsigned: {
      // The JSON parser stores non-negative integers as unsigned, but a TOML integer is a signed
      // 64-bit number. 9223372036854775807 still passes; 9223372036854775808 is refused instead of
      // wrapping to a negative value.
      const std::uint64_t u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        throw OtherKeyFault{path, "invalid value: integer `" + std::to_string(u) + "`, expected i64"};
      }
      return std::to_string(u);
    }
    case Body::value_t::number_float: return toml_text::float_value(v.get<double>());
    case Body::value_t::array: {
      std::string out = "[";
      std::size_t i = 0;
      // A null element is not skipped here, as it is in an object: dropping it would move the
      // later elements, so it reaches the default branch and raises the fault.
      for (const Body& e : v) {
        if (i) out += ", ";
        out += toml_of(e, path + "[" + std::to_string(i++) + "]");
      }
      return out + "]";
    }
    case Body::value_t::object: {
      // This test has to come before the loop below, which would otherwise write the marker key
      // into the file as an ordinary inline table.
      if (is_date_time_form(v)) return date_time_text(v, path);
      std::string out;
      for (auto it = v.begin(); it != v.end(); ++it) {
        // TOML has no null, so a null member is left out. Because the opening brace is added with
        // the first member written, {"a": null} gives "{}" with no stray comma.
        if (it->is_null()) continue;
        out += out.empty() ? "{ " : ", ";
        out += toml_text::key(it.key()) + " = " + toml_of(*it, path.empty() ? it.key() : path + "." + it.key());
      }
      return out.empty() ? "{}" : out + " }";
    }
    default: throw OtherKeyFault{path, "invalid type: null, expected a TOML value"};
  }
}

// Adds the keys of one section that T's table does not know to `out`, under the name `table`; the
// top level uses the empty name. Sections without such keys get no entry. An unknown key is stored
// with its whole value, so an unknown table becomes one inline table.
template <class T>
void collect(const Body& object, const std::string& table, OtherKeys& out) {
  if (!object.is_object()) return;  // the array form has no names to keep
  for (auto it = object.begin(); it != object.end(); ++it) {
    // A null unknown key counts as absent, in line with the null members skipped in toml_of.
    if (record_has<T>(it.key()) || it->is_null()) continue;
    const std::string path = table.empty() ? it.key() : table + "." + it.key();
    out[table].emplace_back(it.key(), toml_of(*it, path));
  }
}

// The same keys in config.toml's text come through the JSON form the
// desktop application gives them, so that the file's keys are kept by the
// same rules as a body's.
Body json_of(const toml::node& n) {
  // Wraps the printed value in the one-key object that is_date_time_form recognises, so
  // date_time_text can later turn it back into a bare TOML value.
  const auto text_of = [](const auto& v) {
    Body dt = Body::object();
    dt[std::string(kDateTimeKey)] = printed(v);
    return dt;
  };
  // The result is handed on in memory and not printed as JSON, so a TOML nan or inf stays a double
  // until toml_text::float_value writes it.
  switch (n.type()) {
    case toml::node_type::string: return std::string(n.as_string()->get());
    case toml::node_type::integer: return n.as_integer()->get();
    case toml::node_type::floating_point: return n.as_floating_point()->get();
    case toml::node_type::boolean: return n.as_boolean()->get();
    case toml::node_type::date: return text_of(n.as_date()->get());
    case toml::node_type::time: return text_of(n.as_time()->get());
    case toml::node_type::date_time: return text_of(n.as_date_time()->get());
    case toml::node_type::array: {
      Body a = Body::array();
      for (const toml::node& e : *n.as_array()) a.push_back(json_of(e));
      return a;
    }
    case toml::node_type::table: {
      Body o = Body::object();
      // A toml++ table iterates in key order. Taking the entries in document order, together with
      // the ordered JSON type, keeps the order the user wrote in config.toml.
      for (const auto& [k, v] : toml_text::entries_in_document_order(*n.as_table())) {
        o[std::string(k->str())] = json_of(*v);
      }
      return o;
    }
    default: return Body();
  }
}

// Has to visit every section by hand: a record type nested in Config that is not listed here would
// lose its unknown keys silently. Sections that are missing or null are passed over by member and
// collect.
Result<OtherKeys> collect_all(const Body& doc) {
  OtherKeys out;
  try {
    collect<Config>(doc, "", out);
    collect<ApiConfig>(member(doc, "api"), "api", out);
    const Body& node = member(doc, "node");
    collect<NodeConfig>(node, "node", out);
    collect<LocationConfig>(member(node, "location"), "node.location", out);
    collect<DaemonConfig>(member(doc, "daemon"), "daemon", out);
    collect<SdrConfig>(member(doc, "sdr"), "sdr", out);
    const Body& scanning = member(doc, "scanning");
    collect<ScanningConfig>(scanning, "scanning", out);
    collect<FmScanConfig>(member(scanning, "fm"), "scanning.fm", out);
    const Body& lte = member(scanning, "lte");
    collect<LteScanConfig>(lte, "scanning.lte", out);
    const Body& bands = member(lte, "sweep_bands");
    // Bands are told apart by position, so an unknown key in the second band is stored under
    // "scanning.lte.sweep_bands.1". Entries that are not objects are ignored by collect.
    if (bands.is_array()) {
      for (std::size_t i = 0; i < bands.size(); ++i) {
        collect<BandRange>(bands[i], "scanning.lte.sweep_bands." + std::to_string(i), out);
      }
    }
    collect<DtvScanConfig>(member(scanning, "dtv"), "scanning.dtv", out);
    collect<NtripConfig>(member(doc, "ntrip"), "ntrip", out);
    collect<GpsConfig>(member(doc, "gps"), "gps", out);
  } catch (const OtherKeyFault& f) {
    // One bad value fails the whole collection; what was gathered before it is dropped with `out`.
    return Error(f.path + ": " + f.message);
  }
  return out;
}

}  // namespace

Result<OtherKeys> other_config_keys(std::string_view body) {
  // The arguments ask for no callback and no exceptions, so bad input comes back as a discarded
  // value. Unlike config_json_reader with its default argument, this parse also refuses text after
  // the JSON value.
  const Body doc = Body::parse(body, nullptr, false);
  if (doc.is_discarded()) return Error("the body is not JSON");
  return collect_all(doc);
}

Result<OtherKeys> other_config_keys_of_toml(std::string_view text) {
  // Bounded before the parser runs, as config_from_toml does.
  if (auto deep = toml_text::nesting_fault(text)) {
    return Error(toml_text::place_line(deep->line, deep->column) + "\n" + deep->problem);
  }
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    // Has the same layout as the nesting error above: the place on the first line and the problem
    // on the next.
    return Error(toml_text::place_line(e.source().begin.line, e.source().begin.column) + "\n" +
                 std::string(e.description()));
  }
  return collect_all(json_of(doc));
}

}  // namespace zilvane
