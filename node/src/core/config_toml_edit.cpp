// A change of a few keys of config.toml made in the file's own text: the
// owner's comments, the order of things, keys written by hand since the
// window read the file all stay as they are.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bounds.hpp"
#include "config_mirror.hpp"
#include "toml_text.hpp"

namespace zilvane::node {
namespace {

// ---- the changes, from their JSON form --------------------------------------

Error unknown_field(const std::string& key) { return Error("unknown field `" + key + "`"); }
Error invalid_type(const JsonValue& v, std::string_view expected) {
  return Error("invalid type: " + describe(v) + ", expected " + std::string(expected));
}

Result<std::string> text_of(const JsonValue& v) {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.get<std::string>();
}

Result<double> degrees_of(const JsonValue& v, std::string_view what, double limit) {
  if (!v.is_number()) return invalid_type(v, "f64");
  const double d = v.get<double>();
  if (!std::isfinite(d) || (limit > 0 && std::fabs(d) > limit)) {
    return Error(fmt::format("invalid value: {}, expected {} between -{} and {}", describe(v), what, limit, limit));
  }
  return d;
}

// Each member of object `v` handed to `take`; anything not an object refused.
template <class Take>
Status members(const JsonValue& v, Take take) {
  if (!v.is_object()) return invalid_type(v, "a map");
  for (const auto& [key, value] : v.items()) {
    Status s = take(key, value);
    if (!s) return s;
  }
  return {};
}

// ---- places in the text -----------------------------------------------------

// Byte offset of a parser position (1-based line and column in code points).
std::size_t offset_of(std::string_view text, const toml::source_position& p) {
  const auto line = toml_text::nth_line(text, p.line);
  if (!line) return text.size();
  return static_cast<std::size_t>(line->data() - text.data()) + toml_text::byte_of_column(*line, p.column);
}

struct Splice {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string with;
};

Result<Splice> replace_value(std::string_view text, const toml::table& doc, const std::vector<std::string>& path,
                             std::string with) {
  const toml::node* n = &doc;
  for (const std::string& key : path) {
    const toml::table* t = n->as_table();
    n = t ? t->get(key) : nullptr;
    if (!n) return Error("`" + toml_text::join_keys(path) + "` is not in the file");
  }
  return Splice{offset_of(text, n->source().begin), offset_of(text, n->source().end), std::move(with)};
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// A top-level key and its value go; a comment after them on the line stays
// where the key began, a line left empty goes too.
Result<Splice> remove_top_level(std::string_view text, const toml::table& doc, std::string_view name) {
  for (auto&& [key, value] : doc) {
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
  return Error("`" + std::string(name) + "` is not in the file");
}

// A new top-level key goes before the first line that is neither blank nor
// a comment: that line starts the first statement, so the key stays outside
// every table. A table header after it keeps a blank line above it.
Splice insert_top_level(std::string_view text, const std::string& line) {
  const std::string eol = text.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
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

}  // namespace

Result<ConfigChanges> config_changes_from_json(const JsonValue& json) {
  ConfigChanges c;
  Status read = members(json, [&](const std::string& key, const JsonValue& v) -> Status {
    if (key == "region") {
      if (v.is_null()) {
        c.region.emplace(std::nullopt);
        return {};
      }
      auto t = text_of(v);
      if (!t) return t.error();
      c.region.emplace(std::move(*t));
      return {};
    }
    if (key == "api") {
      return members(v, [&](const std::string& k, const JsonValue& x) -> Status {
        if (k != "url" && k != "key") return unknown_field(k);
        auto t = text_of(x);
        if (!t) return t.error();
        (k == "url" ? c.api_url : c.api_key) = std::move(*t);
        return {};
      });
    }
    if (key == "node") {
      return members(v, [&](const std::string& k, const JsonValue& location) -> Status {
        if (k != "location") return unknown_field(k);
        return members(location, [&](const std::string& l, const JsonValue& x) -> Status {
          Result<double> d = l == "latitude"    ? degrees_of(x, "a latitude", 90)
                             : l == "longitude" ? degrees_of(x, "a longitude", 180)
                             : l == "altitude_m" ? degrees_of(x, "an altitude", 0)
                                                 : Result<double>(unknown_field(l));
          if (!d) return d.error();
          (l == "latitude" ? c.latitude : l == "longitude" ? c.longitude : c.altitude_m) = *d;
          return {};
        });
      });
    }
    return unknown_field(key);
  });
  if (!read) return read.error();
  return c;
}

Config with_changes(Config config, const ConfigChanges& changes) {
  if (changes.api_url) config.api.url = *changes.api_url;
  if (changes.api_key) config.api.key = *changes.api_key;
  if (changes.latitude) config.node.location.latitude = *changes.latitude;
  if (changes.longitude) config.node.location.longitude = *changes.longitude;
  if (changes.altitude_m) config.node.location.altitude_m = *changes.altitude_m;
  if (changes.region) config.region = *changes.region;
  return config;
}

Result<std::string> edit_config_text(std::string_view text, const Config& current, const ConfigChanges& changes) {
  const Config wanted = with_changes(current, changes);
  if (wanted == current) return std::string(text);

  toml_text::TreeCharge paid;
  if (auto refused = paid.take(text, 1, 0)) return Error(*refused);
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    return Error(std::string(e.description()));
  }

  std::vector<Splice> splices;
  Status placed;
  auto value = [&](bool changed, std::vector<std::string> path, std::string with) {
    if (!changed || !placed) return;
    auto s = replace_value(text, doc, path, std::move(with));
    if (!s) placed = s.error();
    else splices.push_back(std::move(*s));
  };
  value(wanted.api.url != current.api.url, {"api", "url"}, toml_text::string_value(wanted.api.url));
  value(wanted.api.key != current.api.key, {"api", "key"}, toml_text::string_value(wanted.api.key));
  const LocationConfig& from = current.node.location;
  const LocationConfig& to = wanted.node.location;
  value(to.latitude != from.latitude, {"node", "location", "latitude"}, toml_text::float_value(to.latitude));
  value(to.longitude != from.longitude, {"node", "location", "longitude"}, toml_text::float_value(to.longitude));
  value(to.altitude_m != from.altitude_m, {"node", "location", "altitude_m"}, toml_text::float_value(to.altitude_m));
  if (placed && wanted.region != current.region) {
    if (!wanted.region) {
      auto s = remove_top_level(text, doc, "region");
      if (!s) placed = s.error();
      else splices.push_back(std::move(*s));
    } else if (current.region) {
      value(true, {"region"}, toml_text::string_value(*wanted.region));
    } else {
      splices.push_back(insert_top_level(text, "region = " + toml_text::string_value(*wanted.region)));
    }
  }
  if (!placed) return placed.error();

  // From the back, so that each offset still holds when its turn comes.
  std::sort(splices.begin(), splices.end(), [](const Splice& a, const Splice& b) { return a.begin > b.begin; });
  for (std::size_t i = 0; i < splices.size(); ++i) {
    const Splice& s = splices[i];
    const bool overlaps = i > 0 && s.end > splices[i - 1].begin;
    if (s.begin > s.end || s.end > text.size() || overlaps) return Error("the values could not be placed in the file");
  }
  std::string out(text);
  for (const Splice& s : splices) out.replace(s.begin, s.end - s.begin, s.with);

  if (out.size() > bounds::kConfigFileBytes) {
    return Error(fmt::format("the file would be {} bytes, larger than the limit of {} bytes", out.size(),
                             bounds::kConfigFileBytes));
  }
  Result<Config> back = config_from_toml(out);
  if (!back) return Error("the changed file would not read back:\n" + back.error().message());
  if (*back != wanted) {
    return Error(fmt::format("the changed file would not read back with the same `{}`", first_difference(wanted, *back)));
  }
  return out;
}

}  // namespace zilvane::node
