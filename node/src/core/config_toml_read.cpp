// Reading config.toml into the configuration mirror.
//
// toml++ parses the document (every syntax fault and repeated key is found
// there); the records are then filled by walking the tree in document
// order. A fault is shown at its place in the text: the value a key's reader
// refused, the header or braces of a table that lacks a key (the nearest
// enclosing one for a table that is only implied), or where toml++ stopped.
#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "config_mirror.hpp"
#include "toml_text.hpp"

namespace zilvane::node {
namespace {

struct Range {
  std::size_t begin = 0;
  std::size_t end = 0;
};

struct Fault {
  std::string message;
  Range place;
};

// The text, and places in it. A place is found by counting line ends from
// the start each time: a reading asks for a handful (the tables it reads,
// one fault), and a table of every line's start would take 8 bytes a line,
// megabytes for a file of blank lines, which is not paid for.
class Doc {
 public:
  explicit Doc(std::string_view text) : text_(text) {}

  std::string_view text() const { return text_; }

  // The byte offset of a toml++ position (1-based line, column in code points).
  std::size_t offset(const toml::source_position& p) const {
    if (p.line == 0) return 0;
    const std::size_t begin = line_start_or_last(p.line - 1);
    return begin + toml_text::byte_of_column(line_at(begin), p.column);
  }

  Range range(const toml::source_region& r) const { return {offset(r.begin), offset(r.end)}; }

  // The text of the line that starts at `begin`, without its line end.
  std::string_view line_at(std::size_t begin) const {
    const std::size_t nl = text_.find('\n', begin);
    std::size_t e = nl == std::string_view::npos ? text_.size() : nl;
    if (e > begin && text_[e - 1] == '\r') --e;
    return text_.substr(begin, e - begin);
  }

  // The 0-based line of a byte offset, and where that line starts.
  std::size_t line_of(std::size_t offset, std::size_t& begin) const {
    const std::string_view before = text_.substr(0, offset);
    const std::size_t nl = before.rfind('\n');
    begin = nl == std::string_view::npos ? 0 : nl + 1;
    return static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  }

 private:
  // Where 0-based line `line` starts; past the last line, where the last starts.
  std::size_t line_start_or_last(std::size_t line) const {
    std::size_t begin = 0;
    for (std::size_t n = 0; n < line; ++n) {
      const std::size_t nl = text_.find('\n', begin);
      if (nl == std::string_view::npos) break;
      begin = nl + 1;
    }
    return begin;
  }

  std::string_view text_;
};

// The error text: where, the line with carets under the place, the message.
std::string render(const Doc& doc, Range place, const std::string& message) {
  const std::size_t at = std::min(place.begin, doc.text().size());
  std::size_t begin = 0;
  const std::size_t line = doc.line_of(at, begin);
  const std::string_view content = doc.line_at(begin);
  const std::size_t byte_col = std::min(at - begin, content.size());
  const std::uint32_t column = toml_text::column_of_byte(content, byte_col) + static_cast<std::uint32_t>(at - begin - byte_col);
  const std::string line_no = std::to_string(line + 1);
  const std::string gutter(line_no.size() + 1, ' ');
  const std::size_t span = place.end > place.begin ? place.end - place.begin : 0;
  const std::size_t room = content.size() > byte_col ? content.size() - byte_col : 0;
  const std::size_t carets = std::max<std::size_t>(1, std::min(span, room));
  std::string out = toml_text::place_line(static_cast<std::uint32_t>(line + 1), column) + "\n";
  out += gutter + "|\n";
  out += line_no + " | " + std::string(content) + "\n";
  out += gutter + "|" + std::string(column, ' ') + std::string(carets, '^') + "\n";
  out += message + "\n";
  return out;
}

// What reading a file builds, in trees of toml++'s size: toml++'s own, and
// the values kept whole (TomlValue), whose arrays hold twice as much per
// element while they grow.
constexpr std::size_t kTreeCopies = 3;

// ---- syntax faults ----------------------------------------------------------

// toml++ says "cannot redefine existing <kind> as dotted key-value pair" when
// a dotted key runs into a key that is already there. The owner is told
// which key, and whether it holds a value (that a dotted key cannot extend)
// or a table opened by a header (that a dotted key cannot reopen).
std::optional<std::string> dotted_key_problem(std::string_view text, std::uint32_t line,
                                              std::string_view description) {
  if (description.find("as dotted key-value pair") == std::string_view::npos) return std::nullopt;
  const std::optional<std::string_view> found_line = toml_text::nth_line(text, line);
  if (!found_line) return std::nullopt;
  const std::string_view l = *found_line;
  std::size_t i = l.find_first_not_of(" \t");
  if (i == std::string_view::npos) return std::nullopt;
  auto keys = toml_text::parse_key_path(l, i);
  if (!keys || keys->size() < 2) return std::nullopt;

  // Everything before this line parsed; look at what the key runs into there.
  std::size_t cut = 0;
  for (std::uint32_t n = 1; n < line; ++n) cut = text.find('\n', cut) + 1;
  toml_text::TreeCharge paid;
  if (paid.take(text.substr(0, cut), 1, 0)) return std::nullopt;
  toml::table before;
  try {
    before = toml::parse(text.substr(0, cut));
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  std::vector<std::string> path = toml_text::header_before(text, line);
  const toml::node* node = &before;
  for (const std::string& p : path) {
    const toml::node* next = node->as_table() ? node->as_table()->get(p) : nullptr;
    if (next != nullptr && next->is_array_of_tables() && !next->as_array()->empty())
      next = &next->as_array()->back();
    if (next == nullptr) return std::nullopt;
    node = next;
  }
  for (std::size_t k = 0; k + 1 < keys->size(); ++k) {
    const std::string& key = (*keys)[k];
    path.push_back(key);
    const toml::node* next = node->as_table() ? node->as_table()->get(key) : nullptr;
    if (next == nullptr) return std::nullopt;
    std::string_view kind;
    switch (next->type()) {
      case toml::node_type::table: {
        const toml::table& t = *next->as_table();
        if (t.is_inline()) {
          kind = "inline table";
          break;
        }
        // A table opened by its own header cannot be reopened by dotted keys.
        const std::uint32_t hl = t.source().begin.line;
        if (const std::optional<std::string_view> header_line = toml_text::nth_line(text, hl)) {
          const std::string_view h = *header_line;
          std::size_t j = h.find_first_not_of(" \t");
          if (j != std::string_view::npos && h[j] == '[') {
            ++j;
            if (j < h.size() && h[j] == '[') ++j;
            auto header = toml_text::parse_key_path(h, j);
            if (header && *header == path) return fmt::format("duplicate key `{}`", key);
          }
        }
        node = next;
        continue;
      }
      case toml::node_type::string: kind = "string"; break;
      case toml::node_type::integer: kind = "integer"; break;
      case toml::node_type::floating_point: kind = "float"; break;
      case toml::node_type::boolean: kind = "boolean"; break;
      case toml::node_type::array: kind = "array"; break;
      default: kind = "datetime"; break;
    }
    return fmt::format("dotted key `{}` attempted to extend non-table type ({})", key, kind);
  }
  return std::nullopt;
}

// ---- record step ------------------------------------------------------------

class Reader {
 public:
  explicit Reader(const Doc& doc) : doc_(doc) {}

  [[noreturn]] void fail_at(const toml::node& n, std::string message) const {
    throw Fault{std::move(message), doc_.range(n.source())};
  }
  [[noreturn]] void invalid_type(const toml::node& n, std::string_view expected) const {
    fail_at(n, fmt::format("invalid type: {}, expected {}", toml_text::found(n), expected));
  }

  void read(const toml::node& n, std::string& out, const std::vector<std::string>&, Range) const {
    if (!n.is_string()) invalid_type(n, "a string");
    out = n.as_string()->get();
  }
  void read(const toml::node& n, std::optional<std::string>& out, const std::vector<std::string>& p, Range r) const {
    std::string v;
    read(n, v, p, r);
    out = std::move(v);
  }
  void read(const toml::node& n, double& out, const std::vector<std::string>&, Range) const {
    if (n.is_integer()) {
      out = static_cast<double>(n.as_integer()->get());
    } else if (n.is_floating_point()) {
      out = n.as_floating_point()->get();
    } else {
      invalid_type(n, "f64");
    }
  }
  template <class Int>
  void read_int(const toml::node& n, Int& out, std::string_view kind) const {
    if (!n.is_integer()) invalid_type(n, kind);
    const std::int64_t v = n.as_integer()->get();
    constexpr auto lo = static_cast<std::int64_t>(std::numeric_limits<Int>::min());
    constexpr auto hi = static_cast<std::uint64_t>(std::numeric_limits<Int>::max());
    if (v < lo || (v >= 0 && static_cast<std::uint64_t>(v) > hi))
      fail_at(n, fmt::format("invalid value: integer `{}`, expected {}", v, kind));
    out = static_cast<Int>(v);
  }
  void read(const toml::node& n, std::uint64_t& out, const std::vector<std::string>&, Range) const {
    read_int(n, out, "u64");
  }
  void read(const toml::node& n, std::uint32_t& out, const std::vector<std::string>&, Range) const {
    read_int(n, out, "u32");
  }
  void read(const toml::node& n, std::optional<std::uint32_t>& out, const std::vector<std::string>&, Range) const {
    std::uint32_t v = 0;
    read_int(n, v, "u32");
    out = v;
  }
  void read(const toml::node& n, std::int32_t& out, const std::vector<std::string>&, Range) const {
    read_int(n, out, "i32");
  }
  void read(const toml::node& n, std::optional<TomlValue>& out, const std::vector<std::string>&, Range) const {
    out = toml_value_from_node(n);
  }

  template <class R>
  struct Field {
    std::string_view key;
    bool required;
    void (*read)(const Reader&, const toml::node&, R&, const std::vector<std::string>&, Range);
  };

  // The place of a table: its header, its braces, or for a table that is
  // only implied, the place of the table around it.
  Range table_place(const toml::table& t, const std::vector<std::string>& path, Range enclosing) const {
    if (t.is_inline()) return doc_.range(t.source());
    const std::size_t b = doc_.offset(t.source().begin);
    const std::string_view text = doc_.text();
    if (t.source().begin.line == 0 || b >= text.size() || text[b] != '[') return enclosing;
    std::size_t i = b + 1;
    if (i < text.size() && text[i] == '[') ++i;
    const std::size_t eol = std::min(text.find('\n', i), text.size());
    std::string_view rest = text.substr(0, eol);
    auto header = toml_text::parse_key_path(rest, i);
    if (!header || *header != path) return enclosing;
    return doc_.range(t.source());
  }

  template <class R, std::size_t N>
  void record(const toml::node& n, R& out, std::string_view name, const Field<R> (&fields)[N],
              const std::vector<std::string>& path, Range enclosing) const {
    if (n.is_date() || n.is_time() || n.is_date_time()) {
      // Read like a table with one key the record does not know.
      for (const auto& f : fields)
        if (f.required) fail_at(n, fmt::format("missing field `{}`", f.key));
      return;
    }
    const toml::table* t = n.as_table();
    if (t == nullptr) invalid_type(n, "struct " + std::string(name));
    const Range here = path.empty() ? Range{0, 0} : table_place(*t, path, enclosing);

    // toml++ keeps keys sorted; the record takes them in document order.
    const auto entries = toml_text::entries_in_document_order(*t);
    bool seen[N] = {};
    for (const auto& [key, value] : entries) {
      std::size_t i = 0;
      while (i < N && fields[i].key != key->str()) ++i;
      if (i == N) {
        out.extra.emplace(std::string(key->str()), toml_value_from_node(*value));
        continue;
      }
      seen[i] = true;
      std::vector<std::string> sub = path;
      sub.emplace_back(key->str());
      fields[i].read(*this, *value, out, sub, here);
    }
    for (std::size_t i = 0; i < N; ++i)
      if (!seen[i] && fields[i].required) throw Fault{fmt::format("missing field `{}`", fields[i].key), here};
  }

  void read(const toml::node& n, ApiConfig& out, const std::vector<std::string>& p, Range r) const {
    static const Field<ApiConfig> f[] = {field<ApiConfig, &ApiConfig::url>("url", true),
                                         field<ApiConfig, &ApiConfig::key>("key", true)};
    record(n, out, "ApiConfig", f, p, r);
  }
  void read(const toml::node& n, LocationConfig& out, const std::vector<std::string>& p, Range r) const {
    static const Field<LocationConfig> f[] = {
        field<LocationConfig, &LocationConfig::latitude>("latitude", true),
        field<LocationConfig, &LocationConfig::longitude>("longitude", true),
        field<LocationConfig, &LocationConfig::altitude_m>("altitude_m", true)};
    record(n, out, "LocationConfig", f, p, r);
  }
  void read(const toml::node& n, NodeConfig& out, const std::vector<std::string>& p, Range r) const {
    static const Field<NodeConfig> f[] = {field<NodeConfig, &NodeConfig::id>("id", true),
                                          field<NodeConfig, &NodeConfig::hardware_type>("hardware_type", true),
                                          field<NodeConfig, &NodeConfig::label>("label", true),
                                          field<NodeConfig, &NodeConfig::location>("location", true)};
    record(n, out, "NodeConfig", f, p, r);
  }
  void read(const toml::node& n, DaemonConfig& out, const std::vector<std::string>& p, Range r) const {
    static const Field<DaemonConfig> f[] = {
        field<DaemonConfig, &DaemonConfig::heartbeat_interval_secs>("heartbeat_interval_secs", true),
        field<DaemonConfig, &DaemonConfig::submit_interval_secs>("submit_interval_secs", true),
        field<DaemonConfig, &DaemonConfig::status_bind>("status_bind", true)};
    record(n, out, "DaemonConfig", f, p, r);
  }
  void read(const toml::node& n, SdrConfig& out, const std::vector<std::string>& p, Range r) const {
    static const Field<SdrConfig> f[] = {
        field<SdrConfig, &SdrConfig::device_index>("device_index", false),
        field<SdrConfig, &SdrConfig::sample_rate>("sample_rate", true),
        field<SdrConfig, &SdrConfig::center_frequency>("center_frequency", true),
        field<SdrConfig, &SdrConfig::gain>("gain", true),
        field<SdrConfig, &SdrConfig::max_tuner_mhz>("max_tuner_mhz", false)};
    record(n, out, "SdrConfig", f, p, r);
  }
  void read(const toml::node& n, Config& out, const std::vector<std::string>& p, Range r) const {
    static const Field<Config> f[] = {field<Config, &Config::api>("api", true),
                                      field<Config, &Config::node>("node", true),
                                      field<Config, &Config::daemon>("daemon", true),
                                      field<Config, &Config::sdr>("sdr", true),
                                      field<Config, &Config::region>("region", false),
                                      field<Config, &Config::scanning>("scanning", false)};
    record(n, out, "Config", f, p, r);
  }

 private:
  template <class R, auto Member>
  static Field<R> field(std::string_view key, bool required) {
    return {key, required, [](const Reader& rd, const toml::node& n, R& out, const std::vector<std::string>& p, Range r) {
              rd.read(n, out.*Member, p, r);
            }};
  }

  const Doc& doc_;
};

}  // namespace

Result<Config> config_from_toml(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  const Doc doc(text);
  // Bounded before the parser runs: it recurses once per level.
  if (auto deep = toml_text::nesting_fault(text)) {
    return Error(render(doc, Range{deep->offset, deep->offset}, deep->problem));
  }
  // The tree, the record's values and the keys kept whole are paid for
  // before they are built.
  toml_text::TreeCharge paid;
  if (auto refused = paid.take(text, kTreeCopies, kTreeCopies - 1)) return Error(*refused);
  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    std::uint32_t column = at.column;
    std::string problem = toml_text::syntax_problem(text, at.line, column, e.description());
    if (auto dotted = dotted_key_problem(text, at.line, e.description())) problem = std::move(*dotted);
    const std::size_t b = doc.offset(toml::source_position{at.line, column});
    return Error(render(doc, Range{b, b}, problem));
  }
  Config config;
  try {
    Reader(doc).read(root, config, {}, Range{0, 0});
  } catch (const Fault& f) {
    return Error(render(doc, f.place, f.message));
  }
  return config;
}

}  // namespace zilvane::node
