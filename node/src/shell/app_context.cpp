/*
 * Builds the shell's ApplicationContext from embedded resources and answers questions about it.
 * build_context fills the placeholders in the configuration text, parses it, and has parse_grants
 * read the grants; JSON exceptions raised on the way become error results. The Grants methods then
 * decide by exact or prefix match and refuse whatever no entry covers. The page methods recognise
 * the page's own URIs, map request paths to embedded files and complete the security policy for a
 * page.
 */
#include "app_context.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <stdexcept>

#include "app_paths.hpp"
#include "operations.hpp"
#include "zilvane_common.hpp"

namespace zilvane::node::shell {
namespace {

using nlohmann::json;

// Runs on the raw JSON text before it is parsed, so values go in unescaped and must be fit to
// stand inside a JSON string.
std::string substitute(std::string text, const ContextSettings& s) {
  auto replace = [&text](std::string_view key, const std::string& value) {
    // The search resumes behind the inserted value, so a value that contains its own key is not
    // expanded again and the loop ends.
    for (auto pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + value.size())) {
      text.replace(pos, key.size(), value);
    }
  };
  replace("$SERVICE_ORIGIN", s.service_origin);
  replace("$UPDATER_PUBKEY", s.updater_pubkey);
  return text;
}

// An element that is not a string throws json::exception, which parse_grants and build_context
// turn into an error.
std::vector<std::string> strings(const json& j) {
  std::vector<std::string> out;
  for (const auto& v : j) out.push_back(v.get<std::string>());
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// The slash belongs to the prefix: "$APPCONFIG" alone, or a longer name that merely starts with
// it, is rejected as an unknown variable.
constexpr std::string_view kAppConfigPrefix = "$APPCONFIG/";

// The scope of shell|spawn: every program with the argument lists it may
// be started with. A program without them, or an argument naming a
// variable other than $APPCONFIG, is a mistake in the grants, not a
// program that takes anything.
std::vector<SpawnGrant> spawn_grants(const json& programs) {
  std::vector<SpawnGrant> out;
  for (const json& p : programs) {
    SpawnGrant g;
    g.program = p.at("name").get<std::string>();
    const json& lists = p.at("args");
    if (!lists.is_array()) throw std::invalid_argument("the arguments of " + g.program + " are not a list of lists");
    for (const json& list : lists) {
      // strings() would read null as an empty list, which grants a start without arguments, and a
      // lone string as a list of one. The check keeps such slips from becoming grants.
      if (!list.is_array()) throw std::invalid_argument("the arguments of " + g.program + " are not a list of lists");
      g.arg_lists.push_back(strings(list));
      for (const auto& a : g.arg_lists.back()) {
        if (a.starts_with('$') && !a.starts_with(kAppConfigPrefix)) {
          throw std::invalid_argument("the argument " + a + " of " + g.program + " names an unknown variable");
        }
      }
    }
    out.push_back(std::move(g));
  }
  return out;
}

}  // namespace

bool Grants::window_allowed(std::string_view label) const { return contains(windows, label); }
bool Grants::operation_granted(std::string_view op) const { return contains(operations, op); }
// Looks at the name alone. A program whose "args" is an empty array passes here, yet
// arguments_allowed refuses every start of it.
bool Grants::program_allowed(std::string_view program) const {
  return std::any_of(spawn_programs.begin(), spawn_programs.end(),
                     [&](const SpawnGrant& g) { return g.program == program; });
}

bool Grants::arguments_allowed(std::string_view program, const std::vector<std::string>& args,
                               const std::filesystem::path& app_config) const {
  // The page names the file as join(resolve_directory("AppConfig"), name);
  // the grant's path is formed the same way, and the two must then be the
  // same text: no other spelling of it (a "..", a doubled "/", a link) is
  // taken for it.
  auto matches = [&](const std::string& granted, const std::string& given) {
    if (!granted.starts_with(kAppConfigPrefix)) return granted == given;
    // Without an absolute folder the variable has no usable meaning, so the argument is refused
    // rather than compared with a relative path.
    if (app_config.empty() || !app_config.is_absolute()) return false;
    return given == join_paths({app_config.string(), granted.substr(kAppConfigPrefix.size())});
  };
  for (const auto& g : spawn_programs) {
    if (g.program != program) continue;
    for (const auto& list : g.arg_lists) {
      // The sizes are compared first because this form of std::equal reads as many elements of
      // `args` as `list` has. {"--config"} against {"--config", "$APPCONFIG/config.toml"} fails at
      // 1 against 2. When no list matches, the search goes on, as a later entry may name the same
      // program.
      if (list.size() == args.size() && std::equal(list.begin(), list.end(), args.begin(), matches)) return true;
    }
  }
  return false;
}

bool Grants::url_allowed(std::string_view url) const {
  for (const auto& pattern : url_patterns) {
    // Patterns are a fixed prefix followed by "*".
    if (pattern.ends_with('*')) {
      if (url.starts_with(std::string_view(pattern).substr(0, pattern.size() - 1))) return true;
    } else if (url == pattern) {
      return true;
    }
  }
  return false;
}

std::string ApplicationContext::page_origin() const { return page_scheme + "://" + page_host; }

bool ApplicationContext::is_page_uri(std::string_view uri) const {
  const std::string origin = page_origin();
  return uri == origin || (uri.starts_with(origin) && uri.substr(origin.size()).starts_with('/'));
}

const EmbeddedFile* ApplicationContext::find_page_file(std::string_view path) const {
  auto find = [](std::string_view name) -> const EmbeddedFile* {
    for (const auto& f : embedded_files()) {
      // Embedded files not marked as page assets are passed over, so a request path cannot reach
      // them.
      if (f.page_asset && name == f.name) return &f;
    }
    return nullptr;
  };
  std::string p(path.empty() ? "/" : path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // "/docs/" is cut to "/docs" and tried as "/docs", "/docs.html" and "/docs/index.html". For "/"
  // the stem is empty, so the last candidate is "/index.html" and not "//index.html".
  const std::string stem = p == "/" ? "" : p;
  for (const std::string& candidate : {p, p + ".html", stem + "/index.html"}) {
    if (const auto* f = find(candidate)) return f;
  }
  // An unknown path gets the entry document instead of a failure.
  return find("/index.html");
}

std::string ApplicationContext::policy_for(const EmbeddedFile& page) const {
  std::vector<std::string> hashes = script_hashes;
  // The list ends with a null pointer, and the list itself may be null for a page without inline
  // scripts.
  for (const char* const* h = page.inline_hashes; h != nullptr && *h != nullptr; ++h) hashes.emplace_back(*h);
  std::string out;
  std::size_t start = 0;
  while (start < security_policy.size()) {
    // Splits at the same "; " with which build_context joins the directives; the two must stay
    // alike. With a hash H, "default-src 'none'; script-src 'self'" becomes "default-src 'none';
    // script-src 'self' H".
    auto end = security_policy.find("; ", start);
    std::string directive = security_policy.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (directive.starts_with("script-src")) {
      for (const auto& h : hashes) directive += " " + h;
    }
    if (!out.empty()) out += "; ";
    out += directive;
    if (end == std::string::npos) break;
    start = end + 2;
  }
  return out;
}

// All four lists must be present: at() throws on a missing key, so an incomplete file gives an
// error and not narrower or wider grants.
Result<Grants> parse_grants(std::string_view text) {
  try {
    const json caps = json::parse(text);
    Grants g;
    g.windows = strings(caps.at("windows"));
    g.operations = strings(caps.at("operations"));
    g.spawn_programs = spawn_grants(caps.at("scopes").at("shell|spawn").at("programs"));
    g.url_patterns = strings(caps.at("scopes").at("opener|open_url").at("urls"));
    return g;
  } catch (const json::exception& e) {
    return Error(std::string("the application's grants are malformed: ") + e.what());
  } catch (const std::invalid_argument& e) {
    // Thrown by spawn_grants for grants that are valid JSON but break its rules; json::exception
    // does not cover it.
    return Error(std::string("the application's grants are malformed: ") + e.what());
  }
}

Result<ApplicationContext> build_context(const ContextSettings& settings) {
  auto app_text = embedded_resource("app.json");
  if (!app_text) return app_text.error();
  auto grants_text = embedded_resource("capabilities.json");
  if (!grants_text) return grants_text.error();
  auto icon = embedded_resource("icons/32x32.png");
  if (!icon) return icon.error();
  try {
    const json app = json::parse(substitute(*app_text, settings));
    ApplicationContext c;
    c.product_name = app.at("productName").get<std::string>();
    c.version = common::kVersion;
    c.identifier = kAppIdentifier;
    c.package_name = app.at("packageName").get<std::string>();
    c.description = app.at("description").get<std::string>();
    const json& w = app.at("window");
    // The values are positional and must follow the field order of WindowSpec; swapped sizes would
    // still compile.
    c.window = {w.at("label").get<std::string>(), w.at("title").get<std::string>(), w.at("width").get<int>(),
                w.at("height").get<int>(),        w.at("minWidth").get<int>(),      w.at("minHeight").get<int>(),
                w.at("url").get<std::string>()};
    c.icon_png = std::move(*icon);
    // The daemon admits the page's requests by this origin, so both take it
    // from the one constant.
    const std::string_view origin = common::kDesktopWebOrigin;
    const auto sep = origin.find("://");
    c.page_scheme = std::string(origin.substr(0, sep));
    c.page_host = std::string(origin.substr(sep + 3));
    c.service_origin = settings.service_origin;
    for (const auto& directive : app.at("securityPolicy")) {
      if (!c.security_policy.empty()) c.security_policy += "; ";
      // A directive is an array with its name first: ["script-src", "'self'"] becomes "script-src
      // 'self'". The hashes are kept apart, since policy_for adds those of the page as well.
      c.security_policy += strings(directive).front();
      for (std::size_t i = 1; i < directive.size(); ++i) c.security_policy += " " + directive[i].get<std::string>();
    }
    for (const char* const* h = embedded_script_hashes(); *h != nullptr; ++h) c.script_hashes.emplace_back(*h);
    const json& plugins = app.at("plugins");
    c.deep_link_schemes = strings(plugins.at("deep-link").at("desktop").at("schemes"));
    // Only the first endpoint is used; an empty list throws and is reported as malformed
    // configuration.
    c.updater_endpoint = plugins.at("updater").at("endpoints").at(0).get<std::string>();
    c.updater_pubkey = plugins.at("updater").at("pubkey").get<std::string>();
    auto grants = parse_grants(*grants_text);
    if (!grants) return grants.error();
    c.grants = std::move(*grants);
    // Must precede the comparison below, which calls front() on the link schemes.
    if (c.window.label.empty() || c.page_scheme.empty() || c.deep_link_schemes.empty()) {
      return Error("the application configuration leaves the window label, page scheme or link scheme empty");
    }
    if (c.page_scheme == c.deep_link_schemes.front()) {
      return Error("the page scheme must differ from the link scheme");
    }
    // find_page_file falls back to "/index.html", so once this passes, any path finds a file.
    if (c.find_page_file("/") == nullptr) return Error("the embedded front end has no /index.html");
    return c;
  } catch (const json::exception& e) {
    return Error(std::string("the application configuration is malformed: ") + e.what());
  }
}

}  // namespace zilvane::node::shell
