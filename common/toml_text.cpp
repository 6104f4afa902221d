#include "toml_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "bounds.hpp"
#include "http_transfer.hpp"
#include "json_reader.hpp"
#include "numfmt.hpp"
#include "unicode_text.hpp"

namespace zilvane::toml_text {
namespace {

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

void skip_blank(std::string_view s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

std::string float_shown(double v) {
  return std::isfinite(v) ? numfmt::plain_point(v) : numfmt::plain(v);
}

// toml++ takes at most this many characters in one float.
constexpr std::size_t kMaxFloatChars = 128;

}  // namespace

std::string string_value(std::string_view s) {
  bool has_dq = false, has_sq = false, has_bs = false, has_ctl = false, has_nl = false;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"') has_dq = true;
    else if (c == '\'') has_sq = true;
    else if (c == '\\') has_bs = true;
    else if (c == '\n' || c == '\r') has_nl = true;
    else if (c != '\t' && is_control(c)) has_ctl = true;
  }
  std::string out;
  out.reserve(s.size() + 2);
  if (!has_dq && !has_bs && !has_nl && !has_ctl) {
    out += '"';
    for (char ch : s) {
      if (ch == '\t') out += "\\t";
      else out += ch;
    }
    out += '"';
    return out;
  }
  if (!has_sq && !has_nl && !has_ctl) {
    out += '\'';
    out += s;
    out += '\'';
    return out;
  }
  // Anything else: a one-line basic string with every special character escaped.
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (is_control(c)) out += fmt::format("\\u{:04X}", c);
        else out += ch;
    }
  }
  out += '"';
  return out;
}

std::string key(std::string_view k) {
  const bool bare = !k.empty() && std::all_of(k.begin(), k.end(), is_bare_key_char);
  return bare ? std::string(k) : string_value(k);
}

// Positional notation, unless that would take more characters than a
// TOML reader accepts in one float: then the shortest exponent form, so
// that the file always reads back. No real coordinate or level comes near
// that size.
std::string float_value(double v) {
  std::string text = numfmt::plain_point(v);
  const std::size_t length = text.size() - (text.front() == '-' ? 1 : 0);
  if (!std::isfinite(v) || length <= kMaxFloatChars) return text;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return std::string(buf, res.ptr);
}

// The text form of a string inside a message: quoted, with quotes,
// backslashes and control characters escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        if (is_control(c)) out += fmt::format("\\u{{{:x}}}", c);
        else out += ch;
    }
  }
  out += '"';
  return out;
}

// What was found, as the messages name it.
std::string found(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "string " + debug_quoted(n.as_string()->get());
    case toml::node_type::integer: return fmt::format("integer `{}`", n.as_integer()->get());
    case toml::node_type::floating_point:
      return fmt::format("floating point `{}`", float_shown(n.as_floating_point()->get()));
    case toml::node_type::boolean: return fmt::format("boolean `{}`", n.as_boolean()->get());
    case toml::node_type::array: return "sequence";
    default: return "map";  // tables, and dates and times, which read as a map
  }
}

std::string place_line(std::uint32_t line, std::uint32_t column) {
  return fmt::format("TOML parse error at line {}, column {}", line, column);
}


// Reads a dotted key (bare, "basic" or 'literal' parts) starting at `i`.
std::optional<std::vector<std::string>> parse_key_path(std::string_view s, std::size_t& i) {
  std::vector<std::string> parts;
  for (;;) {
    skip_blank(s, i);
    if (i >= s.size()) return std::nullopt;
    std::string part;
    if (s[i] == '"') {
      ++i;
      while (i < s.size() && s[i] != '"') {
        if (s[i] == '\\' && i + 1 < s.size()) {
          const char esc = s[i + 1];
          i += 2;
          switch (esc) {
            case 'b': part += '\b'; break;
            case 't': part += '\t'; break;
            case 'n': part += '\n'; break;
            case 'f': part += '\f'; break;
            case 'r': part += '\r'; break;
            case 'u':
            case 'U': {
              const std::size_t len = esc == 'u' ? 4 : 8;
              if (i + len > s.size()) return std::nullopt;
              std::uint32_t cp = 0;
              for (std::size_t k = 0; k < len; ++k) {
                const char h = s[i + k];
                const int d = (h >= '0' && h <= '9') ? h - '0'
                              : (h >= 'a' && h <= 'f') ? h - 'a' + 10
                              : (h >= 'A' && h <= 'F') ? h - 'A' + 10
                                                       : -1;
                if (d < 0) return std::nullopt;
                cp = cp * 16 + static_cast<std::uint32_t>(d);
              }
              i += len;
              text::append_utf8(part, cp);
              break;
            }
            default: part += esc;
          }
        } else {
          part += s[i++];
        }
      }
      if (i >= s.size()) return std::nullopt;
      ++i;
    } else if (s[i] == '\'') {
      const std::size_t end = s.find('\'', i + 1);
      if (end == std::string_view::npos) return std::nullopt;
      part = std::string(s.substr(i + 1, end - i - 1));
      i = end + 1;
    } else {
      const std::size_t start = i;
      while (i < s.size() && is_bare_key_char(s[i])) ++i;
      if (i == start) return std::nullopt;
      part = std::string(s.substr(start, i - start));
    }
    parts.push_back(std::move(part));
    skip_blank(s, i);
    if (i < s.size() && s[i] == '.') {
      ++i;
      continue;
    }
    return parts;
  }
}

std::optional<std::string_view> nth_line(std::string_view text, std::size_t line) {
  if (line == 0) return std::nullopt;
  std::size_t start = 0;
  for (std::size_t n = 1; n < line; ++n) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return std::nullopt;
    start = nl + 1;
  }
  const std::size_t nl = text.find('\n', start);
  std::string_view l = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  return l;
}

// Byte offset of a 1-based column counted in code points, and back.
std::size_t byte_of_column(std::string_view line, std::uint32_t column) {
  std::size_t i = 0;
  for (std::uint32_t c = 1; c < column && i < line.size(); ++c) {
    ++i;
    while (i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

std::uint32_t column_of_byte(std::string_view line, std::size_t byte) {
  std::uint32_t col = 1;
  for (std::size_t i = 0; i < byte && i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++col;
  }
  return col;
}

// ---- nesting ----------------------------------------------------------------

namespace {

// Moves `i` past the string that starts there (basic or literal, one-line
// or multi-line). A one-line string left open ends at its line's end, a
// multi-line one at the end of the text.
void skip_string(std::string_view t, std::size_t& i) {
  const char q = t[i];
  const std::string_view triple = q == '"' ? "\"\"\"" : "'''";
  if (t.substr(i, 3) == triple) {
    i += 3;
    while (i < t.size() && t.substr(i, 3) != triple) {
      if (q == '"' && t[i] == '\\' && i + 1 < t.size()) ++i;
      ++i;
    }
    i = std::min(i + 3, t.size());
    // Up to two quotes may end the content right before the delimiter.
    for (int k = 0; k < 2 && i < t.size() && t[i] == q; ++k) ++i;
    return;
  }
  ++i;
  while (i < t.size() && t[i] != q && t[i] != '\n') {
    if (q == '"' && t[i] == '\\' && i + 1 < t.size() && t[i + 1] != '\n') ++i;
    ++i;
  }
  if (i < t.size() && t[i] == q) ++i;
}

// What ends a bare key part, or a value that is no string, array or table.
bool ends_key_part(char c) {
  return std::string_view(" \t\r\n.=#[]{},\"'").find(c) != std::string_view::npos;
}
bool ends_bare_value(char c) { return std::string_view(" \t\r\n,]}#").find(c) != std::string_view::npos; }

}  // namespace

namespace {

// What toml++ (3.3, 64-bit) allocates for each piece of a document, as the
// C library lays blocks out (json::heap::block): a value node of an integer,
// float, boolean or date-time (56 to 64 bytes), a string's node (80, and its
// characters past 15), an array (64), a table (96), a table's entry (a map
// node with the key's text and place, 104, and its characters past 15), and
// an element's place in its array (8, held three times over while the array
// doubles its room, and a block of 32 for an array of one). A string or
// key is built up as it is read, in a buffer that doubles, and then copied:
// three times its text at once (a string of 256 KiB held 754 KiB).
constexpr std::size_t kScalarNode = json::heap::block(64);
constexpr std::size_t kStringNode = json::heap::block(80);
constexpr std::size_t kArrayNode = json::heap::block(64);
constexpr std::size_t kTableNode = json::heap::block(96);
constexpr std::size_t kEntry = json::heap::block(104);
constexpr std::size_t kPlace = json::heap::block(1);

std::size_t text_cost(std::size_t raw_length) { return 3 * json::heap::string_chars(raw_length); }

// Walks the text once: where it nests deeper than `limit`, and what the
// tree toml++ builds of it takes (`tree`). Each part of a key and each
// value, array and inline table is counted from the text as written, which
// is never shorter than what it reads as.
std::optional<NestingFault> scan(std::string_view t, std::size_t limit, std::size_t& tree) {
  tree = 0;
  const std::size_t n = t.size();
  // A byte-order mark may open the text; the parser skips it too.
  std::size_t i = t.substr(0, 3) == "\xEF\xBB\xBF" ? 3 : 0;

  auto fault = [&](std::size_t at) {
    const std::size_t nl = t.rfind('\n', at == 0 ? 0 : at - 1);
    const std::size_t line_start = nl == std::string_view::npos || nl >= at ? 0 : nl + 1;
    NestingFault f;
    f.offset = at;
    f.line = static_cast<std::uint32_t>(1 + std::count(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(at), '\n'));
    f.column = column_of_byte(t.substr(line_start), at - line_start);
    f.problem = fmt::format("tables and arrays nested deeper than {} levels", limit);
    return f;
  };

  // A key at `i`, bare or quoted, dotted or not: each part one level below
  // `depth`, which is left at the level of the key's value. The offset of
  // the part that goes too deep, if one does. Each part is an entry of its
  // table; a part before a dot opens a table of its own, and so does the
  // last part of a header.
  auto read_key = [&](std::size_t& depth) -> std::optional<std::size_t> {
    for (;;) {
      while (i < n && (t[i] == ' ' || t[i] == '\t')) ++i;
      const std::size_t part = i;
      if (i < n && (t[i] == '"' || t[i] == '\'')) {
        skip_string(t, i);
      } else {
        while (i < n && !ends_key_part(t[i])) ++i;
      }
      tree += kEntry + text_cost(i - part);
      // An empty part counts too (the parser refuses it), so every inline
      // table goes at least one level deeper.
      if (++depth > limit) return part;
      while (i < n && (t[i] == ' ' || t[i] == '\t')) ++i;
      if (i < n && t[i] == '.') {
        tree += kTableNode;
        ++i;
        continue;
      }
      return std::nullopt;
    }
  };

  // The arrays and inline tables open at `i`, each with its level.
  struct Open {
    char bracket;
    std::size_t depth;
  };
  std::vector<Open> open;
  std::size_t table_depth = 0;  // the level of the last table header
  std::size_t value_depth = 0;  // the level of the value that comes next
  enum class Next { line_start, key, value, after } next = Next::line_start;

  while (i < n) {
    const char c = t[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '#') {
      while (i < n && t[i] != '\n') ++i;
      continue;
    }
    if (c == '\n') {
      ++i;
      if (open.empty()) next = Next::line_start;
      continue;
    }
    switch (next) {
      case Next::line_start:
        if (c == '[') {
          const std::size_t header = i++;
          const bool array_of_tables = i < n && t[i] == '[';
          if (array_of_tables) ++i;
          std::size_t depth = 0;
          if (auto over = read_key(depth)) return fault(*over);
          if (array_of_tables && ++depth > limit) return fault(header);
          tree += kTableNode;
          if (array_of_tables) tree += kArrayNode + kPlace;
          table_depth = depth;
          next = Next::after;
          continue;
        }
        [[fallthrough]];
      case Next::key: {
        if (!open.empty() && (c == ',' || c == '}')) break;
        std::size_t depth = open.empty() ? table_depth : open.back().depth;
        if (auto over = read_key(depth)) return fault(*over);
        if (i < n && t[i] == '=') ++i;
        value_depth = depth;
        next = Next::value;
        continue;
      }
      case Next::value:
        if (c == '[' || c == '{') {
          if (value_depth > limit) return fault(i);
          tree += (c == '[' ? kArrayNode : kTableNode) + kPlace;
          open.push_back({c, value_depth});
          ++i;
          if (c == '[') {
            value_depth = open.back().depth + 1;
            next = Next::value;
          } else {
            next = Next::key;
          }
          continue;
        }
        if (c == '"' || c == '\'') {
          const std::size_t from = i;
          skip_string(t, i);
          tree += kStringNode + kPlace + text_cost(i - from);
          next = Next::after;
          continue;
        }
        if (c == ',' || c == ']' || c == '}') break;
        while (i < n && !ends_bare_value(t[i])) ++i;
        tree += kScalarNode + kPlace;
        next = Next::after;
        continue;
      case Next::after: break;
    }
    // A separator or a closing bracket; anything else out of place is the
    // parser's to report.
    if (!open.empty()) {
      if (c == ',') {
        if (open.back().bracket == '[') {
          value_depth = open.back().depth + 1;
          next = Next::value;
        } else {
          next = Next::key;
        }
      } else if ((c == ']' && open.back().bracket == '[') || (c == '}' && open.back().bracket == '{')) {
        open.pop_back();
        next = Next::after;
      }
    }
    ++i;
  }
  return std::nullopt;
}

}  // namespace

std::optional<NestingFault> nesting_fault(std::string_view text, std::size_t limit) {
  std::size_t tree = 0;
  return scan(text, limit, tree);
}

std::size_t tree_bytes(std::string_view text) {
  std::size_t tree = 0;
  (void)scan(text, kMaxNesting, tree);
  return tree;
}

TreeCharge::~TreeCharge() {
  if (charge_ && transient_ > 0) charge_->give_back(transient_);
}

namespace {
std::string past_the_ceiling() {
  return fmt::format("the file would take more than {} MiB to read", bounds::kValueTreeBytes >> 20);
}
}  // namespace

std::optional<std::string> TreeCharge::take(std::string_view text, std::size_t copies, std::size_t kept) {
  const std::size_t tree = tree_bytes(text);
  const std::size_t bytes = tree * copies;
  if (bytes > bounds::kValueTreeBytes) return past_the_ceiling();
  taken_ = bytes;
  std::shared_ptr<http::MemoryCharge> charge = http::charge_in_scope();
  if (!charge) return std::nullopt;
  if (!charge->take(bytes)) return std::string(kNoRoomToRead);
  if (charge_ && transient_ > 0) charge_->give_back(transient_);
  charge_ = std::move(charge);
  transient_ = tree * (copies - std::min(kept, copies));
  return std::nullopt;
}

std::optional<std::string> TreeCharge::add(std::size_t bytes) {
  if (bytes > bounds::kValueTreeBytes - std::min(taken_, bounds::kValueTreeBytes)) return past_the_ceiling();
  taken_ += bytes;
  added_ += bytes;
  if (added_ <= stepped_) return std::nullopt;
  if (!charge_) charge_ = http::charge_in_scope();
  if (!charge_) return std::nullopt;
  const std::size_t step = std::max(bounds::kValueChargeStep, added_ - stepped_);
  if (!charge_->take(step)) return std::string(kNoRoomToRead);
  stepped_ += step;
  return std::nullopt;
}

// The key path of the last table header that stands before line `upto`
// (1-based), skipping anything inside strings, arrays and inline tables.
std::vector<std::string> header_before(std::string_view text, std::uint32_t upto) {
  std::vector<std::string> current;
  std::uint32_t line = 1;
  int depth = 0;
  bool line_start = true;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n && line < upto) {
    const char c = text[i];
    if (c == '\n') {
      ++line;
      line_start = true;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '#') {
      while (i < n && text[i] != '\n') ++i;
      continue;
    }
    if (line_start && depth == 0 && c == '[') {
      std::size_t j = i + 1;
      if (j < n && text[j] == '[') ++j;
      const std::size_t eol = std::min(text.find('\n', j), n);
      std::string_view rest = text.substr(j, eol - j);
      std::size_t k = 0;
      if (auto path = parse_key_path(rest, k)) current = std::move(*path);
      i = eol;
      continue;
    }
    line_start = false;
    if (c == '"' || c == '\'') {
      const bool multi = text.substr(i, 3) == std::string_view(c == '"' ? "\"\"\"" : "'''");
      if (multi) {
        const std::string_view close = c == '"' ? "\"\"\"" : "'''";
        i += 3;
        while (i < n && text.substr(i, 3) != close) {
          if (c == '"' && text[i] == '\\') ++i;
          if (i < n && text[i] == '\n') ++line;
          ++i;
        }
        i += 3;
        // Up to two quotes may end the content right before the delimiter.
        while (i < n && text[i] == c) ++i;
      } else {
        ++i;
        while (i < n && text[i] != c && text[i] != '\n') {
          if (c == '"' && text[i] == '\\') ++i;
          ++i;
        }
        if (i < n && text[i] == c) ++i;
      }
      continue;
    }
    if (c == '[' || c == '{') ++depth;
    if ((c == ']' || c == '}') && depth > 0) --depth;
    ++i;
  }
  return current;
}

std::string join_keys(const std::vector<std::string>& keys) {
  std::string path;
  for (const std::string& k : keys) {
    if (!path.empty()) path += '.';
    path += k;
  }
  return path;
}

std::vector<std::pair<const toml::key*, const toml::node*>> entries_in_document_order(const toml::table& t) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  entries.reserve(t.size());
  for (auto&& [k, v] : t) entries.emplace_back(&k, &v);
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    const auto& pa = a.first->source().begin;
    const auto& pb = b.first->source().begin;
    return pa.line != pb.line ? pa.line < pb.line : pa.column < pb.column;
  });
  return entries;
}

namespace {

std::string duplicate_message(const std::string& key, const std::vector<std::string>& table) {
  if (table.empty()) return fmt::format("duplicate key `{}` in document root", key);
  return fmt::format("duplicate key `{}` in table `{}`", key, join_keys(table));
}

}  // namespace

// toml++ reports a key or table given twice as a redefinition; the owner
// sees the key and the table it was given twice in instead. Other syntax
// messages pass unchanged.
std::string syntax_problem(std::string_view text, std::uint32_t line, std::uint32_t& column,
                           std::string_view description) {
  const std::string fallback(description);
  if (description.find("cannot redefine existing") == std::string_view::npos) return fallback;
  const std::optional<std::string_view> found_line = nth_line(text, line);
  if (!found_line) return fallback;
  const std::string_view l = *found_line;

  if (description.find("table header") != std::string_view::npos) {
    std::size_t i = l.find_first_not_of(" \t");
    if (i == std::string_view::npos || l[i] != '[') return fallback;
    ++i;
    if (i < l.size() && l[i] == '[') ++i;
    auto path = parse_key_path(l, i);
    if (!path || path->empty()) return fallback;
    const std::string key = path->back();
    path->pop_back();
    return duplicate_message(key, *path);
  }

  std::vector<std::string> table = header_before(text, line);
  std::size_t i = l.find_first_not_of(" \t");
  if (i == std::string_view::npos) return fallback;
  const std::size_t key_start = i;
  auto path = parse_key_path(l, i);
  if (!path || path->empty() || i >= l.size() || l[i] != '=') return fallback;
  ++i;
  skip_blank(l, i);
  if (i == byte_of_column(l, column)) {
    // The key at the start of the line is the one given twice.
    const std::string key = path->back();
    path->pop_back();
    table.insert(table.end(), path->begin(), path->end());
    column = column_of_byte(l, key_start);
    return duplicate_message(key, table);
  }
  // A key given twice inside an inline table on this line: toml++ names it
  // relative to that inline table.
  const std::size_t q1 = description.find('\'');
  const std::size_t q2 = description.rfind('\'');
  if (q1 == std::string_view::npos || q2 <= q1) return fallback;
  std::string_view inner = description.substr(q1 + 1, q2 - q1 - 1);
  std::size_t k = 0;
  auto named = parse_key_path(inner, k);
  if (!named || named->empty() || k != inner.size()) return fallback;
  const std::string key = named->back();
  named->pop_back();
  table.insert(table.end(), path->begin(), path->end());
  table.insert(table.end(), named->begin(), named->end());
  return duplicate_message(key, table);
}


// ---- changing a file in its own text -------------------------------------

std::size_t offset_of(std::string_view text, const toml::source_position& p) {
  const auto line = nth_line(text, p.line);
  if (!line) return text.size();
  return static_cast<std::size_t>(line->data() - text.data()) + byte_of_column(*line, p.column);
}

std::optional<Splice> value_splice(std::string_view text, const toml::table& doc, const std::vector<std::string>& path,
                                   std::string with) {
  const toml::node* n = &doc;
  for (const std::string& key : path) {
    const toml::table* t = n->as_table();
    n = t ? t->get(key) : nullptr;
    if (!n) return std::nullopt;
  }
  return Splice{offset_of(text, n->source().begin), offset_of(text, n->source().end), std::move(with)};
}

namespace {
bool is_blank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

std::optional<Splice> removal_splice(std::string_view text, const toml::table& table, std::string_view name) {
  for (auto&& [key, value] : table) {
    if (key.str() != name) continue;
    std::size_t begin = offset_of(text, key.source().begin);
    std::size_t end = offset_of(text, value.source().end);
    while (end < text.size() && is_blank(text[end])) ++end;
    const bool rest_empty = end == text.size() || text[end] == '\n' || text.substr(end, 2) == "\r\n";
    if (rest_empty) {
      while (begin > 0 && is_blank(text[begin - 1])) --begin;
      if (begin == 0 || text[begin - 1] == '\n') {
        if (text.substr(end, 2) == "\r\n") end += 2;
        else if (end < text.size()) ++end;
      }
    }
    return Splice{begin, end, {}};
  }
  return std::nullopt;
}

std::string_view line_end_of(std::string_view text) {
  return text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

Splice top_level_insertion(std::string_view text, const std::string& line) {
  const std::string eol(line_end_of(text));
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t first = at;
    while (first < text.size() && is_blank(text[first])) ++first;
    const bool empty = first == text.size() || text[first] == '\n' || text[first] == '\r' || text[first] == '#';
    if (!empty) {
      return Splice{at, at, line + eol + (text[first] == '[' ? eol : "")};
    }
    const std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  // Only comments: the key goes last.
  const bool ended = text.empty() || text.back() == '\n';
  return Splice{text.size(), text.size(), (ended ? "" : eol) + line + eol};
}

bool has_comment(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '#') return true;
    if (c != '"' && c != '\'') {
      ++i;
      continue;
    }
    const bool basic = c == '"';
    const bool multi = text.substr(i, 3) == std::string(3, c);
    const std::string close = multi ? std::string(3, c) : std::string(1, c);
    i += close.size();
    while (i < text.size()) {
      if (basic && text[i] == '\\') {
        i += 2;
        continue;
      }
      if (!multi && text[i] == '\n') break;  // an unclosed string ends with its line
      if (text.substr(i, close.size()) == close) {
        i += close.size();
        // A multi-line string may end with up to two more quotes of its kind.
        while (multi && i < text.size() && text[i] == c) ++i;
        break;
      }
      ++i;
    }
  }
  return false;
}

std::optional<std::string> apply_splices(std::string_view text, std::vector<Splice> splices) {
  // From the back, so that each offset still holds when its turn comes.
  std::stable_sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) { return a.begin > b.begin; });
  for (std::size_t i = 0; i < splices.size(); ++i) {
    const Splice& s = splices[i];
    const bool overlaps = i > 0 && s.end > splices[i - 1].begin;
    if (s.begin > s.end || s.end > text.size() || overlaps) return std::nullopt;
  }
  std::string out(text);
  for (const Splice& s : splices) out.replace(s.begin, s.end - s.begin, s.with);
  return out;
}

}  // namespace zilvane::toml_text
