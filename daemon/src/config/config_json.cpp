#include "config/config_json.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <sstream>
#include <string>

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

// ---- keys the record does not hold --------------------------------------------

namespace {

// How the desktop application's JSON form of config.toml writes a TOML
// date-time: an object with this one key, holding the date-time's text.
constexpr std::string_view kDateTimeKey = "$__toml_private_datetime";

struct OtherKeyFault {
  std::string path;
  std::string message;
};

template <class T>
bool record_has(std::string_view key) {
  for (const auto& f : json_record(Tag<T>{}).fields)
    if (f.key == key) return true;
  return false;
}

constexpr std::string_view kBandTable = "scanning.lte.sweep_bands.";

// The tables of the record, in the order their kept keys are checked.
constexpr std::string_view kTables[] = {"",         "api",         "node",         "node.location", "daemon",
                                        "sdr",      "scanning",    "scanning.fm",  "scanning.lte",  kBandTable,
                                        "scanning.dtv", "ntrip",   "gps"};
constexpr std::size_t kBandRank = 9;
static_assert(kTables[kBandRank] == kBandTable);

// Where a table stands in that order; the entries of the sweep bands by
// their position.
std::pair<std::size_t, std::size_t> table_rank(std::string_view table) {
  if (table.starts_with(kBandTable)) {
    std::size_t i = 0;
    const std::string_view n = table.substr(kBandTable.size());
    std::from_chars(n.data(), n.data() + n.size(), i);
    return {kBandRank, i};
  }
  for (std::size_t k = 0; k < std::size(kTables); ++k)
    if (kTables[k] == table) return {k, 0};
  return {std::size(kTables), 0};
}

// Whether `key` of `table` is a field of the record there.
bool known_key(std::string_view table, std::string_view key) {
  switch (table_rank(table).first) {
    case 0: return record_has<Config>(key);
    case 1: return record_has<ApiConfig>(key);
    case 2: return record_has<NodeConfig>(key);
    case 3: return record_has<LocationConfig>(key);
    case 4: return record_has<DaemonConfig>(key);
    case 5: return record_has<SdrConfig>(key);
    case 6: return record_has<ScanningConfig>(key);
    case 7: return record_has<FmScanConfig>(key);
    case 8: return record_has<LteScanConfig>(key);
    case kBandRank: return record_has<BandRange>(key);
    case 10: return record_has<DtvScanConfig>(key);
    case 11: return record_has<NtripConfig>(key);
    case 12: return record_has<GpsConfig>(key);
    default: return false;
  }
}

// What a field's value is: a table of the record, the list of sweep bands
// (each a table), or a value.
enum class Holds { value, table, bands };

Holds field_holds(std::string_view table, std::string_view key) {
  if (table.empty()) return key == "region" ? Holds::value : Holds::table;
  if (table == "node" && key == "location") return Holds::table;
  if (table == "scanning" && (key == "fm" || key == "lte" || key == "dtv")) return Holds::table;
  if (table == "scanning.lte" && key == "sweep_bands") return Holds::bands;
  return Holds::value;
}

std::string sub_table(std::string_view table, std::string_view key) {
  return table.empty() ? std::string(key) : std::string(table) + "." + std::string(key);
}

// The key path of a value, kept as links to its parents and written out only
// for a fault.
struct PathLink {
  const PathLink* up = nullptr;
  std::string_view key;
  std::size_t index = 0;
  bool is_index = false;
};

std::string path_text(const PathLink* p) {
  if (p == nullptr) return {};
  std::string out = path_text(p->up);
  if (p->is_index) return out + "[" + std::to_string(p->index) + "]";
  return out.empty() ? std::string(p->key) : out + "." + std::string(p->key);
}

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
std::optional<std::string> date_time_text(const std::string& text) {
  // Only the characters a date or a time is made of.
  if (!text.empty() && text.find_first_not_of("0123456789-:.TtZz+ ") == std::string::npos) {
    try {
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
  return std::nullopt;
}

OtherKeyFault date_time_fault(const std::string& text, const PathLink* at) {
  return {path_text(at), "invalid value: string " + toml_text::debug_quoted(text) + ", expected a TOML date-time"};
}

// What the keys kept from config.toml build is paid for with the file's
// reading before it is built; a refusal ends the reading with its text.
struct Unpaid {
  std::string why;
};

void pay(toml_text::TreeCharge& paid, std::size_t bytes) {
  if (auto refused = paid.add(bytes)) throw Unpaid{std::move(*refused)};
}

// Makes room in `v` for one more item, paid for first: the room doubles,
// and the old block is held with the new one while it is copied over.
template <class X>
void room_for_one_more(toml_text::TreeCharge& paid, std::vector<X>& v) {
  if (v.size() < v.capacity()) return;
  const std::size_t n = v.capacity() == 0 ? 1 : 2 * v.capacity();
  pay(paid, json::heap::block(n * sizeof(X)));
  v.reserve(n);
}

// Room in `v` for `n` items in all, paid for first; a table's keys are
// counted before they are read, so each list is made once at its size.
template <class X>
void reserve_paid(toml_text::TreeCharge& paid, std::vector<X>& v, std::size_t n) {
  if (n <= v.capacity()) return;
  pay(paid, json::heap::block(n * sizeof(X)));
  v.reserve(n);
}

// A TOML text being built; its room is paid for before it grows, through
// the body's reader or the file's reading.
class Text {
 public:
  explicit Text(json::Reader* charged) : r_(charged) {}
  explicit Text(toml_text::TreeCharge& paid) : paid_(&paid) {}
  Text& operator+=(std::string_view s) {
    if ((r_ != nullptr || paid_ != nullptr) && s_.size() + s.size() > s_.capacity()) {
      const std::size_t room = std::max(2 * s_.capacity(), s_.size() + s.size());
      if (r_ != nullptr) r_->charge_built(json::heap::string_chars(room));
      if (paid_ != nullptr) pay(*paid_, json::heap::string_chars(room));
      s_.reserve(room);
    }
    s_ += s;
    return *this;
  }
  std::string take() { return std::move(s_); }
  toml_text::TreeCharge* paid() const { return paid_; }

 private:
  json::Reader* r_ = nullptr;
  toml_text::TreeCharge* paid_ = nullptr;
  std::string s_;
};

// A key kept from a table, as it was given: a value as TOML text, or null,
// or the fault that keeps it from being written.
struct Entry {
  std::string key;
  std::string text;
  bool null = false;
  std::optional<OtherKeyFault> fault;
  std::optional<std::string> date_time;  // the text of a kDateTimeKey entry
};

// A key given twice in one table stands where it was first given, with the
// value it was given last. Sorting the positions by key finds the repeats
// in n log n, however many keys there are.
void merge_repeated(std::vector<Entry>& entries, json::Reader* charged) {
  if (entries.size() < 2) return;
  if (charged != nullptr) charged->charge_built(json::heap::block(entries.size() * sizeof(std::size_t)));
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return entries[a].key < entries[b].key; });
  std::vector<bool> dropped(entries.size(), false);
  for (std::size_t a = 0; a < order.size();) {
    std::size_t b = a + 1;
    while (b < order.size() && entries[order[b]].key == entries[order[a]].key) ++b;
    if (b - a > 1) {
      Entry& first = entries[order[a]];
      Entry& last = entries[order[b - 1]];
      first.text = std::move(last.text);
      first.null = last.null;
      first.fault = std::move(last.fault);
      first.date_time = std::move(last.date_time);
      for (std::size_t k = a + 1; k < b; ++k) dropped[order[k]] = true;
    }
    a = b;
  }
  std::size_t w = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (dropped[i]) continue;
    if (w != i) entries[w] = std::move(entries[i]);
    ++w;
  }
  entries.resize(w);
}

// An object's merged entries as an inline table; null entries are left
// out. The first fault of the entries kept is the table's.
void inline_table(std::vector<Entry>& entries, const PathLink* at, Text& out, std::optional<OtherKeyFault>& fault) {
  if (entries.size() == 1 && entries[0].key == kDateTimeKey && entries[0].date_time) {
    if (auto dt = date_time_text(*entries[0].date_time)) {
      out += *dt;
    } else if (!fault) {
      fault = date_time_fault(*entries[0].date_time, at);
    }
    return;
  }
  bool any = false;
  for (Entry& e : entries) {
    if (e.null) continue;
    if (e.fault && !fault) fault = std::move(e.fault);
    out += any ? ", " : "{ ";
    out += toml_text::key(e.key);
    out += " = ";
    out += e.text;
    any = true;
  }
  out += any ? " }" : "{}";
}

// ---- from a JSON body

void toml_of_json(json::Reader& r, const PathLink* at, Text& out, std::optional<OtherKeyFault>& fault);

// The number at the reader as the JSON reader of the desktop application
// takes it: an integer while it fits 64 bits, else a float.
void number_of_json(json::Reader& r, const PathLink* at, Text& out, std::optional<OtherKeyFault>& fault) {
  const std::string_view rest = r.text().substr(r.offset());
  std::size_t end = 0;
  bool integer = true;
  while (end < rest.size() && std::string_view("+-0123456789.eE").find(rest[end]) != std::string_view::npos) {
    if (rest[end] == '.' || rest[end] == 'e' || rest[end] == 'E') integer = false;
    ++end;
  }
  const std::string_view literal = rest.substr(0, end);
  if (integer) {
    if (literal.starts_with('-')) {
      std::int64_t v = 0;
      const auto [p, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), v);
      if (ec == std::errc()) {
        (void)r.read_f64();
        out += std::to_string(v);
        return;
      }
    } else {
      std::uint64_t u = 0;
      const auto [p, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), u);
      if (ec == std::errc()) {
        (void)r.read_f64();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          if (!fault) fault = OtherKeyFault{path_text(at), "invalid value: integer `" + std::to_string(u) + "`, expected i64"};
          return;
        }
        out += std::to_string(u);
        return;
      }
    }
  }
  out += toml_text::float_value(r.read_f64());
}

// The entries of the object at the reader, merged.
std::vector<Entry> object_entries(json::Reader& r, const PathLink* at) {
  std::vector<Entry> entries;
  r.begin_object("a map");
  while (auto key = r.next_key()) {
    json::room_for_one_more(r, entries);
    Entry& e = entries.emplace_back();
    e.key = std::move(*key);
    const PathLink here{at, e.key};
    if (r.read_null()) {
      e.null = true;
      continue;
    }
    if (e.key == kDateTimeKey && r.peek() == json::Reader::Token::string) {
      e.date_time = r.read_string();
      e.text = toml_text::string_value(*e.date_time);
      continue;
    }
    Text text(&r);
    toml_of_json(r, &here, text, e.fault);
    e.text = text.take();
  }
  r.end_object();
  merge_repeated(entries, &r);
  return entries;
}

void toml_of_json(json::Reader& r, const PathLink* at, Text& out, std::optional<OtherKeyFault>& fault) {
  using Token = json::Reader::Token;
  switch (r.peek()) {
    case Token::string: out += toml_text::string_value(r.read_string()); return;
    case Token::boolean: out += r.read_bool() ? "true" : "false"; return;
    case Token::number: return number_of_json(r, at, out, fault);
    case Token::array: {
      r.begin_array("a sequence");
      out += "[";
      for (std::size_t i = 0; r.next_element(); ++i) {
        if (i) out += ", ";
        const PathLink here{at, {}, i, true};
        if (r.read_null()) {
          if (!fault) fault = OtherKeyFault{path_text(&here), "invalid type: null, expected a TOML value"};
          continue;
        }
        toml_of_json(r, &here, out, fault);
      }
      r.end_array();
      out += "]";
      return;
    }
    case Token::object: {
      std::vector<Entry> entries = object_entries(r, at);
      return inline_table(entries, at, out, fault);
    }
    default:
      (void)r.read_null();
      if (!fault) fault = OtherKeyFault{path_text(at), "invalid type: null, expected a TOML value"};
  }
}

// The kept keys of each table, as they were found.
struct Table {
  std::string name;
  std::vector<Entry> entries;
};

void collect_json(json::Reader& r, const std::string& table, std::vector<Table>& tables) {
  if (r.peek() != json::Reader::Token::object) {  // the array form has no names to keep
    r.skip_value();
    return;
  }
  const std::size_t at = tables.size();
  json::room_for_one_more(r, tables);
  tables.push_back({table, {}});
  r.begin_object("a map");
  while (auto key = r.next_key()) {
    if (known_key(table, *key)) {
      switch (field_holds(table, *key)) {
        case Holds::table: collect_json(r, sub_table(table, *key), tables); break;
        case Holds::bands:
          if (r.peek() != json::Reader::Token::array) {
            r.skip_value();
            break;
          }
          r.begin_array("a sequence");
          for (std::size_t i = 0; r.next_element(); ++i) {
            collect_json(r, std::string(kBandTable) + std::to_string(i), tables);
          }
          r.end_array();
          break;
        case Holds::value: r.skip_value(); break;
      }
      continue;
    }
    std::vector<Entry>& entries = tables[at].entries;
    json::room_for_one_more(r, entries);
    Entry& e = entries.emplace_back();
    e.key = std::move(*key);
    if (r.read_null()) {
      e.null = true;
      continue;
    }
    const PathLink top{nullptr, table};
    const PathLink here{table.empty() ? nullptr : &top, e.key};
    Text text(&r);
    toml_of_json(r, &here, text, e.fault);
    e.text = text.take();
  }
  r.end_object();
  merge_repeated(tables[at].entries, &r);
}

// ---- from config.toml

// The entries of a table in document order, their list paid for first.
std::vector<std::pair<const toml::key*, const toml::node*>> entries_paid(const toml::table& t,
                                                                          toml_text::TreeCharge& paid) {
  pay(paid, json::heap::block(t.size() * sizeof(std::pair<const toml::key*, const toml::node*>)));
  return toml_text::entries_in_document_order(t);
}

void toml_of_node(const toml::node& n, const PathLink* at, Text& out, std::optional<OtherKeyFault>& fault) {
  toml_text::TreeCharge& paid = *out.paid();
  switch (n.type()) {
    case toml::node_type::string: {
      // Its text is made whole before it is added: at most twice the
      // value's bytes and its quotes, or six a byte for control characters.
      const std::string& value = n.as_string()->get();
      pay(paid, json::heap::string_chars(6 * value.size() + 2));
      out += toml_text::string_value(value);
      return;
    }
    case toml::node_type::integer: out += std::to_string(n.as_integer()->get()); return;
    case toml::node_type::floating_point: out += toml_text::float_value(n.as_floating_point()->get()); return;
    case toml::node_type::boolean: out += n.as_boolean()->get() ? "true" : "false"; return;
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: {
      const std::string text = n.is_date()   ? printed(n.as_date()->get())
                               : n.is_time() ? printed(n.as_time()->get())
                                             : printed(n.as_date_time()->get());
      if (auto dt = date_time_text(text)) {
        out += *dt;
      } else if (!fault) {
        fault = date_time_fault(text, at);
      }
      return;
    }
    case toml::node_type::array: {
      out += "[";
      std::size_t i = 0;
      for (const toml::node& e : *n.as_array()) {
        if (i) out += ", ";
        const PathLink here{at, {}, i++, true};
        toml_of_node(e, &here, out, fault);
      }
      out += "]";
      return;
    }
    case toml::node_type::table: {
      std::vector<Entry> entries;
      reserve_paid(paid, entries, n.as_table()->size());
      for (const auto& [k, v] : entries_paid(*n.as_table(), paid)) {
        Entry& e = entries.emplace_back();
        pay(paid, json::heap::string_chars(k->str().size()));
        e.key = std::string(k->str());
        const PathLink here{at, e.key};
        if (e.key == kDateTimeKey && v->is_string()) {
          pay(paid, json::heap::string_chars(v->as_string()->get().size()));
          e.date_time = std::string(v->as_string()->get());
        }
        Text text(paid);
        toml_of_node(*v, &here, text, e.fault);
        e.text = text.take();
      }
      return inline_table(entries, at, out, fault);
    }
    default: return;
  }
}

void collect_toml(const toml::node& n, const std::string& table, std::vector<Table>& tables,
                  toml_text::TreeCharge& paid) {
  const toml::table* t = n.as_table();
  if (t == nullptr) return;
  const std::size_t at = tables.size();
  room_for_one_more(paid, tables);
  pay(paid, json::heap::string_chars(table.size()));
  tables.push_back({table, {}});
  reserve_paid(paid, tables[at].entries, t->size());
  for (const auto& [k, v] : entries_paid(*t, paid)) {
    const std::string_view key = k->str();
    if (known_key(table, key)) {
      switch (field_holds(table, key)) {
        case Holds::table: collect_toml(*v, sub_table(table, key), tables, paid); break;
        case Holds::bands:
          if (const toml::array* bands = v->as_array()) {
            for (std::size_t i = 0; i < bands->size(); ++i) {
              collect_toml(*bands->get(i), std::string(kBandTable) + std::to_string(i), tables, paid);
            }
          }
          break;
        case Holds::value: break;
      }
      continue;
    }
    Entry& e = tables[at].entries.emplace_back();
    pay(paid, json::heap::string_chars(key.size()));
    e.key = std::string(key);
    const PathLink top{nullptr, table};
    const PathLink here{table.empty() ? nullptr : &top, e.key};
    Text text(paid);
    toml_of_node(*v, &here, text, e.fault);
    e.text = text.take();
  }
}

// The tables' kept keys, or the first fault in the tables' order.
// With `paid`, what it builds is paid for first: the sort's room, a map
// node and a name for each table, and the room of each table's keys.
Result<OtherKeys> kept_keys(std::vector<Table> tables, toml_text::TreeCharge* paid = nullptr) {
  using Kept = OtherKeys::mapped_type;
  if (paid != nullptr) pay(*paid, json::heap::block(tables.size() * sizeof(Table)));
  std::stable_sort(tables.begin(), tables.end(),
                   [](const Table& a, const Table& b) { return table_rank(a.name) < table_rank(b.name); });
  OtherKeys out;
  for (Table& t : tables) {
    Kept* kept = nullptr;
    for (Entry& e : t.entries) {
      if (e.null) continue;
      if (e.fault) return Error(e.fault->path + ": " + e.fault->message);
      if (kept == nullptr) {
        auto place = out.find(t.name);
        if (place == out.end()) {
          if (paid != nullptr) pay(*paid, json::heap::map_node<std::string, Kept>() + json::heap::string_chars(t.name.size()));
          place = out.emplace(t.name, Kept{}).first;
        }
        kept = &place->second;
        if (paid != nullptr) reserve_paid(*paid, *kept, kept->size() + t.entries.size());
      }
      kept->emplace_back(std::move(e.key), std::move(e.text));
    }
  }
  return out;
}

}  // namespace

Result<OtherKeys> other_config_keys(std::string_view body) {
  std::vector<Table> tables;
  auto walked = json::parse(body, [&](json::Reader& r) {
    collect_json(r, "", tables);
    return true;
  });
  if (!walked) return Error(walked.error().display());
  return kept_keys(std::move(tables));
}

Result<OtherKeys> other_config_keys_of_toml(std::string_view text) {
  // Bounded before the parser runs, as config_from_toml does: the tree and
  // the texts of the kept keys.
  if (auto deep = toml_text::nesting_fault(text)) {
    return Error(toml_text::place_line(deep->line, deep->column) + "\n" + deep->problem);
  }
  // The tree goes once the keys are read; what is made of it is paid for
  // as it is built, and kept.
  toml_text::TreeCharge paid;
  if (auto refused = paid.take(text, 1, 0)) return Error(*refused);
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Error(toml_text::place_line(e.source().begin.line, e.source().begin.column) + "\n" +
                 std::string(e.description()));
  }
  try {
    std::vector<Table> tables;
    collect_toml(doc, "", tables, paid);
    return kept_keys(std::move(tables), &paid);
  } catch (const Unpaid& refused) {
    return Error(refused.why);
  }
}

}  // namespace zilvane
