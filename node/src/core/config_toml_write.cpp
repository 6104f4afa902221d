// The TOML text of the configuration mirror.
//
// The record is first turned into one ordered tree (records in their key
// order with `extra` after the modelled keys; tables held as TOML values in
// their written order), which is then laid out: the plain key lines of a
// table under its header, then its sub-tables depth first.
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "config_mirror.hpp"
#include "fsutil.hpp"
#include "toml_text.hpp"

namespace zilvane::node {
namespace {

// Turns a Config into TOML text and accepts it as file content only after proving that it reads
// back equal. from_config builds a tree of Item nodes that owns its strings, Layout walks the tree
// and appends to one string, and config_to_toml joins the two steps. A number too large for TOML
// is thrown as OutOfRange while the tree is built and becomes an Error in config_to_toml.
// config_file_text adds the size check and the read-back, so text taken straight from
// config_to_toml has had neither.
struct OutOfRange {};

// Declared ahead because Item and Entry contain each other: Item holds entries in a vector, which
// may name an incomplete type, while Entry holds a whole Item.
struct Entry;

struct Item {
  enum class Kind { scalar, array, table } kind = Kind::scalar;
  std::string text;             // scalar: its TOML text
  std::vector<Item> elements;   // array
  std::vector<Entry> entries;   // table, in written order

  bool is_table() const { return kind == Kind::table; }
  // An array whose elements are all tables is written as an array of tables.
  bool is_table_array() const {
    // An empty array must stay a key line, `k = []`: as an array of tables it would have no
    // element to print a header for, and the key would vanish.
    if (kind != Kind::array || elements.empty()) return false;
    // One element that is not a table keeps the whole array inline, as in `[1, { a = 2 }]`.
    for (const Item& e : elements)
      if (!e.is_table()) return false;
    return true;
  }
};

struct Entry {
  std::string first;
  Item second;
};

Item scalar(std::string text) { return Item{Item::Kind::scalar, std::move(text), {}, {}}; }

Item table_item() { return Item{Item::Kind::table, {}, {}, {}}; }

// 9223372036854775807 is the largest value written; one more throws, and no text is produced at
// all.
Item u64_item(std::uint64_t v) {
  // TOML integers are signed 64-bit: a larger value has no text form.
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw OutOfRange{};
  return scalar(std::to_string(v));
}

Item from_value(const TomlValue& value);

// Appends without looking for an equal key already in the table, so `extra` must not repeat a
// modelled key: TOML refuses a key defined twice.
void add_extra(Item& table, const Extra& extra) {
  for (const auto& [k, v] : extra) table.entries.push_back(Entry{k, from_value(v)});
}

Item from_value(const TomlValue& value) {
  return std::visit(
      [](const auto& x) -> Item {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return scalar(toml_text::string_value(x));
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return scalar(std::to_string(x));
        } else if constexpr (std::is_same_v<T, double>) {
          return scalar(toml_text::float_value(x));
        } else if constexpr (std::is_same_v<T, bool>) {
          return scalar(x ? "true" : "false");
        } else if constexpr (std::is_same_v<T, TomlDateTime>) {
          return scalar(x.text());
        } else if constexpr (std::is_same_v<T, TomlArray>) {
          Item a{Item::Kind::array, {}, {}, {}};
          for (const TomlValue& e : x) a.elements.push_back(from_value(e));
          return a;
        } else {
          // Whatever is none of the types above is taken as a table, so a new alternative in the
          // variant needs its own branch before this one.
          Item t = table_item();
          for (const auto* entry : written_order(x)) t.entries.push_back(Entry{entry->first, from_value(entry->second)});
          return t;
        }
      },
      value.v);
}

Item from_config(const Config& c) {
  Item root = table_item();

  Item api = table_item();
  api.entries.push_back(Entry{"url", scalar(toml_text::string_value(c.api.url))});
  api.entries.push_back(Entry{"key", scalar(toml_text::string_value(c.api.key))});
  add_extra(api, c.api.extra);
  root.entries.push_back(Entry{"api", std::move(api)});

  Item node = table_item();
  node.entries.push_back(Entry{"id", scalar(toml_text::string_value(c.node.id))});
  node.entries.push_back(Entry{"hardware_type", scalar(toml_text::string_value(c.node.hardware_type))});
  node.entries.push_back(Entry{"label", scalar(toml_text::string_value(c.node.label))});
  Item loc = table_item();
  loc.entries.push_back(Entry{"latitude", scalar(toml_text::float_value(c.node.location.latitude))});
  loc.entries.push_back(Entry{"longitude", scalar(toml_text::float_value(c.node.location.longitude))});
  loc.entries.push_back(Entry{"altitude_m", scalar(toml_text::float_value(c.node.location.altitude_m))});
  add_extra(loc, c.node.location.extra);
  // Placed before node's extra keys, yet those still land under [node]: Layout writes a table's
  // plain lines before its sub-tables, whatever their order here.
  node.entries.push_back(Entry{"location", std::move(loc)});
  add_extra(node, c.node.extra);
  root.entries.push_back(Entry{"node", std::move(node)});

  Item daemon = table_item();
  daemon.entries.push_back(Entry{"heartbeat_interval_secs", u64_item(c.daemon.heartbeat_interval_secs)});
  daemon.entries.push_back(Entry{"submit_interval_secs", u64_item(c.daemon.submit_interval_secs)});
  daemon.entries.push_back(Entry{"status_bind", scalar(toml_text::string_value(c.daemon.status_bind))});
  add_extra(daemon, c.daemon.extra);
  root.entries.push_back(Entry{"daemon", std::move(daemon)});

  Item sdr = table_item();
  // TOML has no null, so an unset optional is left out rather than written empty; region and
  // scanning follow the same rule.
  if (c.sdr.device_index) sdr.entries.push_back(Entry{"device_index", scalar(std::to_string(*c.sdr.device_index))});
  sdr.entries.push_back(Entry{"sample_rate", scalar(std::to_string(c.sdr.sample_rate))});
  sdr.entries.push_back(Entry{"center_frequency", u64_item(c.sdr.center_frequency)});
  sdr.entries.push_back(Entry{"gain", scalar(std::to_string(c.sdr.gain))});
  sdr.entries.push_back(Entry{"max_tuner_mhz", u64_item(c.sdr.max_tuner_mhz)});
  add_extra(sdr, c.sdr.extra);
  root.entries.push_back(Entry{"sdr", std::move(sdr)});

  if (c.region) root.entries.push_back(Entry{"region", scalar(toml_text::string_value(*c.region))});
  if (c.scanning) root.entries.push_back(Entry{"scanning", from_value(*c.scanning)});
  add_extra(root, c.extra);
  return root;
}

// A value on one line: arrays as [a, b], tables as { k = v }.
std::string inline_text(const Item& item) {
  switch (item.kind) {
    case Item::Kind::scalar: return item.text;
    case Item::Kind::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < item.elements.size(); ++i) {
        if (i > 0) out += ", ";
        out += inline_text(item.elements[i]);
      }
      return out + "]";
    }
    case Item::Kind::table: {
      if (item.entries.empty()) return "{}";
      std::string out = "{ ";
      for (std::size_t i = 0; i < item.entries.size(); ++i) {
        if (i > 0) out += ", ";
        out += toml_text::key(item.entries[i].first) + " = " + inline_text(item.entries[i].second);
      }
      return out + " }";
    }
  }
  return {};
}

// The value of a key line; an array of two or more elements takes a line
// per element.
std::string line_value(const Item& item) {
  // Elements 1 and 2 become "[", "    1,", "    2," and "]" on four lines; TOML allows the comma
  // after the last. Nested arrays and tables stay on their element's line.
  if (item.kind != Item::Kind::array || item.elements.size() < 2) return inline_text(item);
  std::string out = "[\n";
  for (const Item& e : item.elements) out += "    " + inline_text(e) + ",\n";
  return out + "]";
}

class Layout {
 public:
  // `path` is the dotted name with its keys already in TOML form, and is unused for the root,
  // which has no header.
  void table(const std::string& path, const Item& t, bool root, bool array_element) {
    bool has_lines = false;
    // A table holding only sub-tables needs no header, since [a.b] already implies a. An empty
    // table does need one, or it would be lost.
    for (const auto& [k, v] : t.entries) has_lines = has_lines || !(v.is_table() || v.is_table_array());
    // Every element gets its header, even an empty one, because each [[path]] line is what starts
    // a new element.
    if (array_element) {
      header("[[" + path + "]]");
    } else if (!root && (has_lines || t.entries.empty())) {
      header("[" + path + "]");
    }
    // Plain lines go first because a key belongs to the latest header above it: written after
    // [node.location], a key of node would be read as one of location's.
    for (const auto& [k, v] : t.entries) {
      if (v.is_table() || v.is_table_array()) continue;
      out_ += toml_text::key(k) + " = " + line_value(v) + "\n";
    }
    for (const auto& [k, v] : t.entries) {
      const std::string sub = root ? toml_text::key(k) : path + "." + toml_text::key(k);
      if (v.is_table()) {
        table(sub, v, false, false);
      } else if (v.is_table_array()) {
        // Each element is finished, sub-tables included, before the next begins: TOML attaches
        // [a.b] to the most recent [[a]].
        for (const Item& e : v.elements) table(sub, e, false, true);
      }
    }
  }
  // Moves the text out, so the Layout is finished with after this call.
  std::string take() { return std::move(out_); }

 private:
  void header(const std::string& h) {
    if (!out_.empty()) out_ += '\n';
    out_ += h + "\n";
  }
  std::string out_;
};

}  // namespace

Result<std::string> config_to_toml(const Config& config) {
  Item root;
  try {
    root = from_config(config);
  } catch (const OutOfRange&) {
    return Error("out-of-range value for u64 type");
  }
  Layout layout;
  layout.table("", root, true, false);
  return layout.take();
}

// Names the first differing top-level key, or returns an empty string when none differs. A changed
// latitude is reported as "node", not by its full path.
std::string first_difference(const Config& a, const Config& b) {
  if (a.api != b.api) return "api";
  if (a.node != b.node) return "node";
  if (a.daemon != b.daemon) return "daemon";
  if (a.sdr != b.sdr) return "sdr";
  if (a.region != b.region) return "region";
  if (a.scanning != b.scanning) return "scanning";
  for (const auto& [key, value] : a.extra) {
    const auto it = b.extra.find(key);
    if (it == b.extra.end() || it->second != value) return key;
  }
  // The loop above finds extra keys that are missing from b or changed; this one finds those only
  // b has.
  for (const auto& entry : b.extra)
    if (!a.extra.contains(entry.first)) return entry.first;
  return {};
}

Result<std::string> config_file_text(const Config& config) {
  Result<std::string> text = config_to_toml(config);
  if (!text) return text;
  // A file that read_config then refuses, or reads as something else,
  // would lose the owner's settings on the next read.
  if (text->size() > bounds::kConfigFileBytes) {
    return Error(fmt::format("the file would be {} bytes, larger than the limit of {} bytes", text->size(),
                             bounds::kConfigFileBytes));
  }
  Result<Config> back = config_from_toml(*text);
  if (!back) return Error("the file would not read back:\n" + back.error().message());
  // The written record is passed first, so an extra key lost in the round trip is found by
  // first_difference's first loop.
  if (*back != config) {
    return Error(fmt::format("the file would not read back with the same `{}`", first_difference(config, *back)));
  }
  return text;
}

}  // namespace zilvane::node
