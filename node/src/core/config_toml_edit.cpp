// A change of a few keys of config.toml made in the file's own text: the
// owner's comments, the order of things, keys written by hand since the
// window read the file all stay as they are.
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

// Whole and fractional JSON numbers are both taken. The bound is inclusive and applies to both
// signs: with a limit of 90, 90 and -90 pass and 90.5 is refused. A limit of 0 turns the range
// test off, so an altitude only has to be finite.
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
    // The first refused member ends the walk and its error is handed up unchanged, which is how a
    // fault deep in nested objects reaches the outermost caller. An empty object succeeds and
    // changes nothing.
    Status s = take(key, value);
    if (!s) return s;
  }
  return {};
}

// ---- places in the text -----------------------------------------------------

using toml_text::Splice;

Result<Splice> replace_value(std::string_view text, const toml::table& doc, const std::vector<std::string>& path,
                             std::string with) {
  auto s = toml_text::value_splice(text, doc, path, std::move(with));
  if (!s) return Error("`" + toml_text::join_keys(path) + "` is not in the file");
  return std::move(*s);
}

Result<Splice> remove_top_level(std::string_view text, const toml::table& doc, std::string_view name) {
  auto s = toml_text::removal_splice(text, doc, name);
  if (!s) return Error("`" + std::string(name) + "` is not in the file");
  return std::move(*s);
}

}  // namespace

// A key that is not known is refused at each level, so a misspelt name becomes an error and not a
// change that silently does nothing. Keys left out stay unset in the result. On a refusal the
// changes gathered so far are dropped with it.
Result<ConfigChanges> config_changes_from_json(const JsonValue& json) {
  ConfigChanges c;
  Status read = members(json, [&](const std::string& key, const JsonValue& v) -> Status {
    if (key == "region") {
      // Region has two layers of optional: the outer one unset means leave it alone, the outer one
      // set around an empty inner one means remove it. Null is accepted for this key only;
      // elsewhere it fails as a wrong type.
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
  // One dereference yields the inner optional, so a requested removal clears the region here.
  if (changes.region) config.region = *changes.region;
  return config;
}

// Each splice is worked out against the same unedited text and its parse, then all are applied in
// one go. The result is returned only after it has been read back and compared with the wanted
// configuration.
Result<std::string> edit_config_text(std::string_view text, const Config& current, const ConfigChanges& changes) {
  const Config wanted = with_changes(current, changes);
  // Text that needs no change comes back byte for byte, before any parsing.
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
  // Starts as success and keeps the first failure; later placements are then skipped.
  Status placed;
  // What counts is whether the value differs, not whether a change was asked for: a latitude
  // written as 52 keeps that spelling when 52.0 is requested.
  auto value = [&](bool changed, std::vector<std::string> path, std::string with) {
    if (!changed || !placed) return;
    auto s = replace_value(text, doc, path, std::move(with));
    if (!s) placed = s.error();
    else splices.push_back(std::move(*s));
  };
  // These keys are required when the file is read, so they are replaced where they stand and never
  // inserted. One that cannot be found is an error.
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
      // A new region has to go in at the top level: appended after a table header, it would become
      // a key of that table.
      splices.push_back(toml_text::top_level_insertion(text, "region = " + toml_text::string_value(*wanted.region)));
    }
  }
  if (!placed) return placed.error();

  std::optional<std::string> spliced = toml_text::apply_splices(text, std::move(splices));
  if (!spliced) return Error("the values could not be placed in the file");
  std::string out = std::move(*spliced);

  // Measured on the finished text, since longer values or a new line can push a file over the
  // limit; exactly the limit still passes.
  if (out.size() > bounds::kConfigFileBytes) {
    return Error(fmt::format("the file would be {} bytes, larger than the limit of {} bytes", out.size(),
                             bounds::kConfigFileBytes));
  }
  Result<Config> back = config_from_toml(out);
  if (!back) return Error("the changed file would not read back:\n" + back.error().message());
  // The whole configuration is compared, not just the edited keys, so `current` must match what
  // `text` holds. If the text says heartbeat_interval_secs = 60 while `current` has 30, the edit
  // is refused.
  if (*back != wanted) {
    return Error(fmt::format("the changed file would not read back with the same `{}`", first_difference(wanted, *back)));
  }
  return out;
}

}  // namespace zilvane::node
