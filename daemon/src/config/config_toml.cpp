// config.toml: the fixed text form written by save_config and the strict
// reader behind load_config.
//
// The writer is our own so that the bytes stay exactly the same from one
// release to the next (the desktop application reads and rewrites the same
// file). The reader takes the document from toml++ and applies its own rules
// on top: keys in document order, exact value kinds, integer ranges, sections
// given as positional arrays, and error texts that name the line and column
// of the problem.
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "config/config.hpp"
#include "config/config_json.hpp"
#include "fsutil.hpp"
#include "http_transfer.hpp"
#include "numfmt.hpp"
#include "toml_text.hpp"
#include "unicode_text.hpp"

namespace zilvane {
namespace fs = std::filesystem;

// The local static is created on the first call, and C++ lets one thread do that while others
// wait, so all callers share one mutex whatever the order of static initialization. The load and
// save functions below do not take it themselves.
std::mutex& config_file_mutex() {
  static std::mutex m;
  return m;
}

using toml_text::found;
using toml_text::place_line;
using toml_text::syntax_problem;
using toml_text::join_keys;

namespace {


// ---------------------------------------------------------------------------
// Writer

constexpr std::uint64_t kMaxTomlInt = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Thrown by Emitter when a value has no TOML form, and caught in config_file_text, which turns it
// into an Error and passes `key` on to its caller.
struct RenderError {
  std::string message;
  std::string key;  // the dotted key of the value, when one is to blame
};

// Writes the file's text, or only counts its bytes: the size of a text is
// known before the text is made.
class Emitter {
 public:
  // Counting runs through the same calls as writing; only put() differs, by leaving out_ empty.
  // The two modes therefore cannot drift apart when a line is added to render_into.
  explicit Emitter(bool count_only = false) : count_only_(count_only) {}
  // Remembers the table name so that u64_text can name a value by its dotted key. The blank line
  // before a header is skipped only at the very start of the text, judged by size_ because out_
  // stays empty while counting.
  void header(std::string_view name, bool array = false) {
    table_ = name;
    if (size_ != 0) put("\n");
    put(array ? "[[" : "[");
    put(name);
    put(array ? "]]\n" : "]\n");
  }
  void line(std::string_view key, std::string_view value) {
    put(key);
    put(" = ");
    put(value);
    put("\n");
  }
  // TOML text must be UTF-8, so a bad string is refused here, before it is quoted. The message
  // names the bare key, and the error's own `key` stays empty.
  void text(std::string_view key, const std::string& v) {
    if (!text::is_valid_utf8(v)) {
      throw RenderError{fmt::format("invalid UTF-8 in the value of `{}`", key), {}};
    }
    line(key, toml_text::string_value(v));
  }
  // An absent value gives no line at all; there is no TOML null to write in its place.
  void text(std::string_view key, const std::optional<std::string>& v) {
    if (v) text(key, *v);
  }
  void boolean(std::string_view key, bool v) { line(key, v ? "true" : "false"); }
  void u64(std::string_view key, std::uint64_t v) { line(key, u64_text(v, key)); }
  void u32(std::string_view key, std::uint32_t v) { line(key, std::to_string(v)); }
  void u32(std::string_view key, const std::optional<std::uint32_t>& v) {
    if (v) u32(key, *v);
  }
  void i32(std::string_view key, std::int32_t v) { line(key, std::to_string(v)); }
  void f64(std::string_view key, double v) { line(key, toml_text::float_value(v)); }
  // Every float is exactly representable as a double, so the widening itself loses nothing.
  void f32(std::string_view key, float v) { f64(key, static_cast<double>(v)); }
  // The layout depends on the count: none gives `[]`, one stays on its line as `[5]`, and two or
  // more go one to a line, indented, with a comma after the last as well, which TOML allows.
  // Changing any of this changes the bytes of the file.
  void list(std::string_view key, const std::vector<std::uint64_t>& v) {
    if (v.empty()) {
      line(key, "[]");
    } else if (v.size() == 1) {
      line(key, "[" + u64_text(v[0], key) + "]");
    } else {
      put(key);
      put(" = [\n");
      for (std::uint64_t x : v) {
        put("    ");
        put(u64_text(x, key));
        put(",\n");
      }
      put("]\n");
    }
  }
  // Keys kept for a table whose known keys were just written.
  void others(const OtherKeys& other, const std::string& table) {
    // The value is already TOML text and goes out as it stands; the key is still raw and is passed
    // through toml_text::key. A table without an entry in the map adds nothing.
    const auto it = other.find(table);
    if (it == other.end()) return;
    for (const auto& [key, value] : it->second) line(toml_text::key(key), value);
  }
  // Moves the text out and does not reset size_, so it is the last call made on an emitter.
  std::string take() { return std::move(out_); }
  std::size_t size() const { return size_; }

 private:
  // The limit is 9223372036854775807; one more throws. In table `sdr` the key center_frequency is
  // reported as `sdr.center_frequency`, while a key above the first header is reported without a
  // prefix.
  std::string u64_text(std::uint64_t v, std::string_view key) const {
    // TOML integers are signed 64-bit: a larger value has no text form.
    if (v > kMaxTomlInt) {
      const std::string where = table_.empty() ? std::string(key) : table_ + "." + std::string(key);
      throw RenderError{"out-of-range value for u64 type", where};
    }
    return std::to_string(v);
  }
  void put(std::string_view s) {
    size_ += s.size();
    if (!count_only_) out_ += s;
  }
  bool count_only_;
  std::size_t size_ = 0;
  std::string out_;
  std::string table_;
};

// In TOML a key belongs to the last header above it. Each others() call must therefore stand after
// its table's own keys and before the next header, or the kept keys would land in a different
// table.
void render_into(Emitter& e, const Config& c, const OtherKeys& other) {
  if (c.region) {
    e.text("region", *c.region);
    // One empty line between the top-level key and the first table; the
    // header itself adds it.
  }
  // Top-level keys stand before the first table.
  e.others(other, "");
  e.header("api");
  e.text("url", c.api.url);
  e.text("key", c.api.key);
  e.others(other, "api");

  e.header("node");
  e.text("id", c.node.id);
  e.text("hardware_type", c.node.hardware_type);
  e.text("label", c.node.label);
  e.others(other, "node");
  e.header("node.location");
  e.f64("latitude", c.node.location.latitude);
  e.f64("longitude", c.node.location.longitude);
  e.f64("altitude_m", c.node.location.altitude_m);
  e.others(other, "node.location");

  e.header("daemon");
  e.u64("heartbeat_interval_secs", c.daemon.heartbeat_interval_secs);
  e.u64("submit_interval_secs", c.daemon.submit_interval_secs);
  e.text("status_bind", c.daemon.status_bind);
  e.others(other, "daemon");

  e.header("sdr");
  e.u32("device_index", c.sdr.device_index);
  e.u32("sample_rate", c.sdr.sample_rate);
  e.u64("center_frequency", c.sdr.center_frequency);
  e.i32("gain", c.sdr.gain);
  e.f32("dbm_offset", c.sdr.dbm_offset);
  e.u64("max_tuner_mhz", c.sdr.max_tuner_mhz);
  e.others(other, "sdr");

  // Kept keys of scanning, ntrip and gps are written only along with their section. If `other`
  // holds keys for a section the record lacks, the text comes out without them and the comparison
  // in config_file_text refuses it.
  if (c.scanning) {
    const ScanningConfig& s = *c.scanning;
    e.header("scanning");
    e.boolean("enabled", s.enabled);
    e.text("mode", s.mode);
    e.u32("interval_seconds", s.interval_seconds);
    e.u32("weight_lte", s.weight_lte);
    e.u32("weight_dtv", s.weight_dtv);
    e.u32("weight_fm", s.weight_fm);
    e.u32("retune_delay_ms", s.retune_delay_ms);
    e.u32("capture_retries", s.capture_retries);
    e.u32("max_observations_per_cycle", s.max_observations_per_cycle);
    e.others(other, "scanning");

    e.header("scanning.fm");
    e.list("frequencies", s.fm.frequencies);
    e.u64("sweep_start", s.fm.sweep_start);
    e.u64("sweep_end", s.fm.sweep_end);
    e.u64("sweep_step", s.fm.sweep_step);
    e.f32("sweep_threshold", s.fm.sweep_threshold);
    e.f32("sweep_min_snr_db", s.fm.sweep_min_snr_db);
    e.others(other, "scanning.fm");

    e.header("scanning.lte");
    e.list("frequencies", s.lte.frequencies);
    // An empty list is spelled out, because a missing key would read back as whatever
    // default_lte_scan() holds. It must not be written when bands follow, since TOML forbids both
    // `sweep_bands = []` and `[[scanning.lte.sweep_bands]]` in one document.
    if (s.lte.sweep_bands.empty()) e.line("sweep_bands", "[]");
    e.others(other, "scanning.lte");
    for (std::size_t i = 0; i < s.lte.sweep_bands.size(); ++i) {
      const BandRange& b = s.lte.sweep_bands[i];
      e.header("scanning.lte.sweep_bands", true);
      e.u64("start", b.start);
      e.u64("end", b.end);
      e.u64("step", b.step);
      // Kept keys of a band are filed by its index, counted from 0: those of the second band are
      // under `scanning.lte.sweep_bands.1`, although the header in the text carries no number.
      e.others(other, "scanning.lte.sweep_bands." + std::to_string(i));
    }

    e.header("scanning.dtv");
    e.list("frequencies", s.dtv.frequencies);
    e.u64("sweep_start", s.dtv.sweep_start);
    e.u64("sweep_end", s.dtv.sweep_end);
    e.u64("sweep_step", s.dtv.sweep_step);
    e.f32("sweep_threshold", s.dtv.sweep_threshold);
    e.others(other, "scanning.dtv");
  }

  if (c.ntrip) {
    const NtripConfig& n = *c.ntrip;
    e.header("ntrip");
    e.text("caster_url", n.caster_url);
    e.u32("port", n.port);
    e.text("mountpoint", n.mountpoint);
    e.text("username", n.username);
    e.text("password", n.password);
    e.u32("gga_interval_secs", n.gga_interval_secs);
    e.text("serial_port", n.serial_port);
    e.u32("baud_rate", n.baud_rate);
    e.others(other, "ntrip");
  }

  if (c.gps) {
    const GpsConfig& g = *c.gps;
    e.header("gps");
    e.boolean("enabled", g.enabled);
    e.text("port", g.port);
    e.u32("baud_rate", g.baud_rate);
    e.u64("sample_interval_secs", g.sample_interval_secs);
    e.others(other, "gps");
  }
}

std::string render(const Config& c, const OtherKeys& other) {
  Emitter e;
  render_into(e, c, other);
  return e.take();
}

// The bytes render() would give, counted without making the text.
std::size_t rendered_size(const Config& c, const OtherKeys& other) {
  // Throws the same RenderError as render() would, so a value without a TOML form is found before
  // any memory goes into the text.
  Emitter e(true);
  render_into(e, c, other);
  return e.size();
}

// ---------------------------------------------------------------------------
// Reader

struct Place {
  // Line and column count from 1, as toml++ gives them.
  std::uint32_t line = 0;
  std::uint32_t column = 0;
};

// A problem found while reading; the place and the key path are filled in
// on the way out of the nested readers.
struct ReadError {
  // The place is set by the innermost reader that has one, and outer readers leave it alone. Keys
  // are put in front as the exception travels outwards: a bad latitude collects `latitude`, then
  // `location`, then `node`, which gives node, location, latitude.
  std::string problem;
  std::optional<Place> place;
  std::vector<std::string> keys;
};

using Node = toml::node;

Place place_of(const toml::source_region& r) { return {r.begin.line, r.begin.column}; }

// Starts a problem with neither place nor keys; read_at and read_section add them while the
// exception passes through. Being noreturn, it lets the readers go on after a check without an
// else branch.
[[noreturn]] void fail(std::string problem) { throw ReadError{std::move(problem), std::nullopt, {}}; }

[[noreturn]] void invalid_type(const Node& n, std::string_view expected) {
  fail(fmt::format("invalid type: {}, expected {}", found(n), expected));
}

// Declared ahead because the readers and read_value call each other: a section reads its fields
// through read_value, which in turn calls the section readers.
template <class T>
void read_value(const Node& n, T& out);

// Reads a value and gives a problem without a place the value's place.
template <class T>
void read_at(const Node& n, T& out) {
  try {
    read_value(n, out);
  } catch (ReadError& e) {
    // A place set deeper down is the more exact one and is kept: a bad element of a list is
    // reported where the element stands, not where the list begins.
    if (!e.place) e.place = place_of(n.source());
    throw;
  }
}

void read_string(const Node& n, std::string& out) {
  if (!n.is_string()) invalid_type(n, "a string");
  out = n.as_string()->get();
}

void read_bool(const Node& n, bool& out) {
  if (!n.is_boolean()) invalid_type(n, "a boolean");
  out = n.as_boolean()->get();
}

template <class Int>
void read_int(const Node& n, Int& out, std::string_view kind) {
  // A float is refused even when it is whole: `1.0` is not taken for an integer field.
  if (!n.is_integer()) invalid_type(n, kind);
  const std::int64_t v = n.as_integer()->get();
  constexpr auto lo = static_cast<std::int64_t>(std::numeric_limits<Int>::min());
  constexpr auto hi = static_cast<std::uint64_t>(std::numeric_limits<Int>::max());
  // The sign is tested before the cast to unsigned, where a negative number would turn into a huge
  // one. For u16, lo is 0 and hi 65535, so 70000 fails as too large and -1 fails against lo. For
  // i32, -5 passes through `v < 0`. hi is unsigned because the largest u64 does not fit in an
  // int64.
  const bool in_range = v >= lo && (v < 0 || static_cast<std::uint64_t>(v) <= hi);
  if (!in_range) {
    fail(fmt::format("invalid value: integer `{}`, expected {}", v, kind));
  }
  out = static_cast<Int>(v);
}

template <class F>
void read_float(const Node& n, F& out, std::string_view kind) {
  // A whole number is accepted for a float field, so `latitude = 45` reads as 45.0.
  if (n.is_integer()) {
    // Straight from the 64-bit integer to the nearest value of the width.
    out = static_cast<F>(n.as_integer()->get());
  } else if (n.is_floating_point()) {
    // For an f32 field this rounds to the nearest float. No range is checked, and TOML's `nan` and
    // `inf` pass through, which is why same_record has to cope with NaN.
    out = static_cast<F>(n.as_floating_point()->get());
  } else {
    invalid_type(n, kind);
  }
}

// One field of a section: its key, whether a missing key fails the read,
// and how its value is read into the record.
template <class S>
struct FieldDef {
  std::string_view name;
  bool required;
  // A plain function pointer, so the lambda that ZV_FIELD makes for it must stay without captures.
  void (*read)(const Node&, S&);
};

// `#member` makes the TOML key the spelling of the C++ member, so renaming a member renames its
// key in the file. Reading through read_at gives a problem the place of the value.
#define ZV_FIELD(S, member, required) \
  FieldDef<S> { #member, required, [](const Node& n, S& s) { read_at(n, s.member); } }

// Reads a section into a record that already holds its defaults. N comes from the field array
// itself, so the count in the error text follows the list. The order of the fields decides the
// positions in the array form and which missing field is named first.
template <class S, std::size_t N>
void read_section(const Node& n, S& out, std::string_view type_name, const FieldDef<S> (&fields)[N]) {
  if (const toml::table* t = n.as_table()) {
    // toml++ keeps keys sorted; the rules take them in document order.
    const auto entries = toml_text::entries_in_document_order(*t);
    // Which keys were given is tracked apart from the record, since a default in `out` looks the
    // same as a value that was read.
    bool seen[N] = {};
    for (const auto& [key, value] : entries) {
      for (std::size_t i = 0; i < N; ++i) {
        // A key that matches no field falls through the loop without an error. Keeping such keys
        // is the work of other_config_keys_of_toml.
        if (fields[i].name != key->str()) continue;
        try {
          fields[i].read(*value, out);
        } catch (ReadError& e) {
          if (!e.place) e.place = place_of(key->source());
          e.keys.insert(e.keys.begin(), std::string(key->str()));
          throw;
        }
        seen[i] = true;
        break;
      }
    }
    // Runs after all given keys have been read, so a bad value is reported in preference to a
    // missing field. The problem leaves here without a place; for a nested section read_at then
    // adds the place of the section.
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && fields[i].required) fail(fmt::format("missing field `{}`", fields[i].name));
    }
    return;
  }
  if (const toml::array* a = n.as_array()) {
    // A section given as an array is read by position in field order.
    for (std::size_t i = 0; i < N; ++i) {
      // `api = ["u"]` fills url from position 0 and fails at i = 1 with "invalid length 1,
      // expected struct ApiConfig with 2 elements". Elements beyond the last field are not looked
      // at.
      if (i < a->size()) {
        fields[i].read(*a->get(i), out);
      } else if (fields[i].required) {
        fail(fmt::format("invalid length {}, expected struct {} with {} elements", i, type_name, N));
      }
    }
    return;
  }
  if (n.is_date() || n.is_time() || n.is_date_time()) {
    // A date or time reads as a section without any of the section's keys.
    for (std::size_t i = 0; i < N; ++i) {
      // A date given for `gps` thus reads as a section of defaults, while one given for `api`
      // fails with "missing field `url`".
      if (fields[i].required) fail(fmt::format("missing field `{}`", fields[i].name));
    }
    return;
  }
  invalid_type(n, "struct " + std::string(type_name));
}

template <class T>
void read_list(const Node& n, std::vector<T>& out) {
  const toml::array* a = n.as_array();
  if (a == nullptr) invalid_type(n, "a sequence");
  // Elements are gathered aside and moved in at the end, so a list in the file replaces a default
  // list whole instead of adding to it, and a bad element leaves `out` as it was.
  std::vector<T> items;
  items.reserve(a->size());
  for (const Node& element : *a) {
    T item{};
    read_at(element, item);
    items.push_back(std::move(item));
  }
  out = std::move(items);
}

// Each read_section_value overload holds the field list of one record, `true` marking a key whose
// absence fails the read. A new member needs a line here and one in render_into, or it will not
// survive a save and load. Put it last: in the middle it would shift the positions of the array
// form.
void read_section_value(const Node& n, ApiConfig& out) {
  static const FieldDef<ApiConfig> fields[] = {
      ZV_FIELD(ApiConfig, url, true),
      ZV_FIELD(ApiConfig, key, true),
  };
  read_section(n, out, "ApiConfig", fields);
}

void read_section_value(const Node& n, LocationConfig& out) {
  static const FieldDef<LocationConfig> fields[] = {
      ZV_FIELD(LocationConfig, latitude, true),
      ZV_FIELD(LocationConfig, longitude, true),
      ZV_FIELD(LocationConfig, altitude_m, true),
  };
  read_section(n, out, "LocationConfig", fields);
}

// `location` is a section itself and comes back through read_value to the overload above, so
// problems inside it carry the path `node.location`.
void read_section_value(const Node& n, NodeConfig& out) {
  static const FieldDef<NodeConfig> fields[] = {
      ZV_FIELD(NodeConfig, id, true),
      ZV_FIELD(NodeConfig, hardware_type, true),
      ZV_FIELD(NodeConfig, label, true),
      ZV_FIELD(NodeConfig, location, true),
  };
  read_section(n, out, "NodeConfig", fields);
}

void read_section_value(const Node& n, DaemonConfig& out) {
  static const FieldDef<DaemonConfig> fields[] = {
      ZV_FIELD(DaemonConfig, heartbeat_interval_secs, true),
      ZV_FIELD(DaemonConfig, submit_interval_secs, true),
      ZV_FIELD(DaemonConfig, status_bind, true),
  };
  read_section(n, out, "DaemonConfig", fields);
}

// gain is required but stands after the optional center_frequency, so the array form needs at
// least four elements.
void read_section_value(const Node& n, SdrConfig& out) {
  static const FieldDef<SdrConfig> fields[] = {
      ZV_FIELD(SdrConfig, device_index, false),
      ZV_FIELD(SdrConfig, sample_rate, true),
      ZV_FIELD(SdrConfig, center_frequency, false),
      ZV_FIELD(SdrConfig, gain, true),
      ZV_FIELD(SdrConfig, dbm_offset, false),
      ZV_FIELD(SdrConfig, max_tuner_mhz, false),
  };
  read_section(n, out, "SdrConfig", fields);
}

// All three keys are required, so a band without `step` fails the read of the whole file instead
// of getting a default.
void read_section_value(const Node& n, BandRange& out) {
  static const FieldDef<BandRange> fields[] = {
      ZV_FIELD(BandRange, start, true),
      ZV_FIELD(BandRange, end, true),
      ZV_FIELD(BandRange, step, true),
  };
  read_section(n, out, "BandRange", fields);
}

void read_section_value(const Node& n, FmScanConfig& out) {
  static const FieldDef<FmScanConfig> fields[] = {
      ZV_FIELD(FmScanConfig, frequencies, false),
      ZV_FIELD(FmScanConfig, sweep_start, false),
      ZV_FIELD(FmScanConfig, sweep_end, false),
      ZV_FIELD(FmScanConfig, sweep_step, false),
      ZV_FIELD(FmScanConfig, sweep_threshold, false),
      ZV_FIELD(FmScanConfig, sweep_min_snr_db, false),
  };
  read_section(n, out, "FmScanConfig", fields);
}

// A given sweep_bands list replaces the default bands, an empty one included; only leaving the key
// out keeps them.
void read_section_value(const Node& n, LteScanConfig& out) {
  static const FieldDef<LteScanConfig> fields[] = {
      ZV_FIELD(LteScanConfig, frequencies, false),
      ZV_FIELD(LteScanConfig, sweep_bands, false),
  };
  read_section(n, out, "LteScanConfig", fields);
}

void read_section_value(const Node& n, DtvScanConfig& out) {
  static const FieldDef<DtvScanConfig> fields[] = {
      ZV_FIELD(DtvScanConfig, frequencies, false),
      ZV_FIELD(DtvScanConfig, sweep_start, false),
      ZV_FIELD(DtvScanConfig, sweep_end, false),
      ZV_FIELD(DtvScanConfig, sweep_step, false),
      ZV_FIELD(DtvScanConfig, sweep_threshold, false),
  };
  read_section(n, out, "DtvScanConfig", fields);
}

// A sub-table that is present starts afresh: with `[scanning.fm]` in the file, its missing keys
// come from FmScanConfig{} and not from the fm part of default_scanning_config(). That part stands
// only when the fm key is absent.
void read_section_value(const Node& n, ScanningConfig& out) {
  static const FieldDef<ScanningConfig> fields[] = {
      ZV_FIELD(ScanningConfig, enabled, false),
      ZV_FIELD(ScanningConfig, mode, false),
      ZV_FIELD(ScanningConfig, interval_seconds, false),
      ZV_FIELD(ScanningConfig, weight_lte, false),
      ZV_FIELD(ScanningConfig, weight_dtv, false),
      ZV_FIELD(ScanningConfig, weight_fm, false),
      ZV_FIELD(ScanningConfig, retune_delay_ms, false),
      ZV_FIELD(ScanningConfig, capture_retries, false),
      ZV_FIELD(ScanningConfig, max_observations_per_cycle, false),
      ZV_FIELD(ScanningConfig, fm, false),
      ZV_FIELD(ScanningConfig, lte, false),
      ZV_FIELD(ScanningConfig, dtv, false),
  };
  read_section(n, out, "ScanningConfig", fields);
}

// The section may be left out, but once it is there it must give caster_url and mountpoint.
void read_section_value(const Node& n, NtripConfig& out) {
  static const FieldDef<NtripConfig> fields[] = {
      ZV_FIELD(NtripConfig, caster_url, true),
      ZV_FIELD(NtripConfig, port, false),
      ZV_FIELD(NtripConfig, mountpoint, true),
      ZV_FIELD(NtripConfig, username, false),
      ZV_FIELD(NtripConfig, password, false),
      ZV_FIELD(NtripConfig, gga_interval_secs, false),
      ZV_FIELD(NtripConfig, serial_port, false),
      ZV_FIELD(NtripConfig, baud_rate, false),
  };
  read_section(n, out, "NtripConfig", fields);
}

void read_section_value(const Node& n, GpsConfig& out) {
  static const FieldDef<GpsConfig> fields[] = {
      ZV_FIELD(GpsConfig, enabled, false),
      ZV_FIELD(GpsConfig, port, false),
      ZV_FIELD(GpsConfig, baud_rate, false),
      ZV_FIELD(GpsConfig, sample_interval_secs, false),
  };
  read_section(n, out, "GpsConfig", fields);
}

// The root of a parsed document is a table, so the array form never applies here. The order
// matters only for which missing section is named first, and region may stand fifth although it is
// written at the top.
void read_section_value(const Node& n, Config& out) {
  static const FieldDef<Config> fields[] = {
      ZV_FIELD(Config, api, true),
      ZV_FIELD(Config, node, true),
      ZV_FIELD(Config, daemon, true),
      ZV_FIELD(Config, sdr, true),
      ZV_FIELD(Config, region, false),
      ZV_FIELD(Config, scanning, false),
      ZV_FIELD(Config, ntrip, false),
      ZV_FIELD(Config, gps, false),
  };
  read_section(n, out, "Config", fields);
}

#undef ZV_FIELD

// The value a section takes when its key is present, before its keys are
// read: every key with a read default already holds it.
template <class T>
T read_base() {
  return T{};
}
template <>
ScanningConfig read_base<ScanningConfig>() {
  // A `[scanning]` table that gives only `enabled` takes its other keys from here, the same source
  // as a file without the table.
  return default_scanning_config();
}
template <>
LteScanConfig read_base<LteScanConfig>() {
  // Lets `[scanning.lte]` with only `frequencies` keep the default sweep bands.
  return default_lte_scan();
}
template <>
Config read_base<Config>() {
  Config c;
  // Filled in before reading, because a section whose key is missing is never visited and would
  // otherwise stay absent.
  c.scanning = default_scanning_config();
  return c;
}

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

// Picks the reader from the type of the field at compile time. What is neither a scalar, an
// optional nor a vector is taken as a section, so a new record type without a read_section_value
// overload fails to compile. An integer width that is not listed ends up there too.
template <class T>
void read_value(const Node& n, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    read_string(n, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    read_bool(n, out);
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    read_int(n, out, "u16");
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    read_int(n, out, "u32");
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    read_int(n, out, "u64");
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    read_int(n, out, "i32");
  } else if constexpr (std::is_same_v<T, float>) {
    read_float(n, out, "f32");
  } else if constexpr (std::is_same_v<T, double>) {
    read_float(n, out, "f64");
  } else if constexpr (is_optional<T>::value) {
    // The inner value is read aside and makes the optional engaged only on success. For an
    // optional section, read_value takes its last branch and builds its own read_base again.
    typename T::value_type v = read_base<typename T::value_type>();
    read_value(n, v);
    out = std::move(v);
  } else if constexpr (is_vector<T>::value) {
    read_list(n, out);
  } else {
    // The section is built on a fresh base and then replaces `out`, so nothing that `out` held
    // before shows through.
    T v = read_base<T>();
    read_section_value(n, v);
    out = std::move(v);
  }
}

// With a place known, the text is the place on its own line and the problem below it, and the key
// path is left out. Without one, the path is added if there is any.
std::string read_error_text(const ReadError& e) {
  if (e.place) return place_line(e.place->line, e.place->column) + "\n" + e.problem;
  std::string text = e.problem;
  if (!e.keys.empty()) text += fmt::format("\nin `{}`", join_keys(e.keys));
  return text;
}

}  // namespace

// The depth check, the memory charge, the parse and the field reader run in this order, and the
// first to object gives the error. The save paths read their own output back through here, so a
// stricter rule in this function also narrows what can be saved.
Result<Config> config_from_toml(std::string_view content) {
  // Bounded before the parser runs: it recurses once per level.
  if (auto deep = toml_text::nesting_fault(content)) {
    return Error(place_line(deep->line, deep->column) + "\n" + deep->problem);
  }
  // The tree and the record's values made of it are paid for first.
  toml_text::TreeCharge paid;
  if (auto refused = paid.take(content, 2, 1)) return Error(*refused);
  toml::table doc;
  try {
    doc = toml::parse(content);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    std::uint32_t column = at.column;
    std::string problem = syntax_problem(content, at.line, column, e.description());
    return Error(place_line(at.line, column) + "\n" + problem);
  }

  Config config = read_base<Config>();
  try {
    // Called without read_at, so a missing top-level section is reported as just "missing field
    // `api`", with no line or column.
    read_section_value(doc, config);
  } catch (const ReadError& e) {
    return Error(read_error_text(e));
  }
  return config;
}

// UTF-8 is checked here, where the path is still known for the message. The bytes are returned
// unchanged, which save_config_at_start relies on when it compares the file with the text loaded
// earlier.
Result<std::string> read_config_text(const fs::path& path) {
  Result<std::string> raw = fsutil::read_config_file(path);
  if (!raw) return Error(fmt::format("Failed to read config at {}: {}", path.string(), raw.error().full()));
  if (!text::is_valid_utf8(*raw)) {
    return Error(fmt::format("Failed to read config at {}: stream did not contain valid UTF-8", path.string()));
  }
  return raw;
}

// Only a failed read names the path; a syntax or value problem comes back as config_from_toml
// words it.
Result<Config> load_config(const fs::path& path) {
  Result<std::string> raw = read_config_text(path);
  if (!raw) return raw.error();
  return config_from_toml(*raw);
}

namespace {

// The same record, a NaN being the same as a NaN: the text forms tell.
bool same_record(const Config& a, const Config& b) {
  // NaN is unequal to itself, so `==` fails on two records that both hold one. The two renderings
  // are made only when `==` says no. Kept keys are left out here and compared separately.
  return a == b || render(a, {}) == render(b, {});
}

// Kept keys as a comparison sees them: a table with no keys holds nothing.
OtherKeys without_empty_tables(OtherKeys keys) {
  // Such a table writes no line and so is absent after reading back; without this, the map
  // comparison would call the two different.
  std::erase_if(keys, [](const auto& table) { return table.second.empty(); });
  return keys;
}

Status make_config_dir(const fs::path& path) {
  const fs::path dir = path.parent_path();
  // A bare file name such as `config.toml` has no parent path and needs no directory made.
  if (dir.empty()) return {};
  Status made = fsutil::create_dir_chain(dir);
  if (!made) return Error(fmt::format("Failed to create config directory {}: {}", dir.string(), made.error().full()));
  return {};
}

// The first kept key that the read-back keys lack or hold otherwise.
std::string first_changed_key(const OtherKeys& written, const OtherKeys& read) {
  for (const auto& [table, keys] : written) {
    const auto it = read.find(table);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // Keys are compared by position, so a changed order counts as a change. If `sdr` was written
      // with a and b and only a was read back, i = 1 reaches the end of the read list and the
      // result is `sdr.b`.
      if (it == read.end() || i >= it->second.size() || it->second[i] != keys[i]) {
        return table.empty() ? keys[i].first : table + "." + keys[i].first;
      }
    }
  }
  // Looks the other way, for a table that came back with keys though none were written for it.
  for (const auto& [table, keys] : read) {
    if (!keys.empty() && !written.contains(table)) return table.empty() ? keys[0].first : table + "." + keys[0].first;
  }
  return {};
}

}  // namespace

// Returns the text only after reading it back and finding the same record and the same kept keys.
// On failure `key`, if given, is set to the dotted key of an integer that is too large and to an
// empty string for other faults; on success it is left untouched.
Result<std::string> config_file_text(const Config& config, const OtherKeys& other, std::string* key) {
  const auto fault = [&](std::string message, std::string where = {}) {
    if (key != nullptr) *key = std::move(where);
    return Error(std::move(message));
  };
  // What the daemon would meet at its next start: a file it refuses to
  // read, or one that reads as something else, costs the owner every
  // setting at once. A file too large is refused before its text is made.
  std::string text;
  try {
    // Inside the try because a value without a TOML form already throws during the count.
    const std::size_t size = rendered_size(config, other);
    if (size > bounds::kConfigFileBytes) {
      return fault(fmt::format("the file would be {} bytes, larger than the limit of {} bytes", size,
                               bounds::kConfigFileBytes));
    }
    // Comes after the size check, so the amount asked for is at most twice the file limit.
    if (!http::charge_text(2 * size)) return fault(std::string(toml_text::kNoRoomToRead));
    text = render(config, other);
  } catch (const RenderError& e) {
    return fault(e.message, e.key);
  }
  Result<Config> back = config_from_toml(text);
  if (!back) return fault("the file would not read back: " + back.error().message());
  // A record without a scanning section is written without the table,
  // which reads as the built-in section: that is what such a file means.
  Config meant = config;
  if (!meant.scanning) meant.scanning = default_scanning_config();
  if (!same_record(*back, meant)) return fault("the file would not read back as the same settings");
  Result<OtherKeys> back_other = other_config_keys_of_toml(text);
  if (!back_other) return fault("the file would not read back: " + back_other.error().message());
  const OtherKeys written = without_empty_tables(other);
  const OtherKeys read = without_empty_tables(std::move(*back_other));
  if (read != written) {
    return fault(fmt::format("the file would not read back with the same value of `{}`",
                             first_changed_key(written, read)));
  }
  return text;
}

// Writes the text as given, without checking that it reads back; that is up to whoever made it, as
// config_text_for_write does.
Status write_config_file(const fs::path& path, std::string_view text) {
  if (Status made = make_config_dir(path); !made) return made;
  return fsutil::replace_file(path, text);
}

// Replaces the file only once config_file_text has accepted the text, so a refused record leaves
// an existing file alone. The text is built from the arguments alone: comments and unknown keys in
// the old file are lost unless the keys are passed in `other`. save_config_keeping is the one that
// edits the existing text.
Status save_config(const Config& config, const fs::path& path, const OtherKeys& other) {
  if (Status made = make_config_dir(path); !made) return made;
  Result<std::string> text = config_file_text(config, other);
  if (!text) return text.error();
  return fsutil::replace_file(path, *text);
}

}  // namespace zilvane
