// Settings kept in the system's credential store: the API key and e-mail,
// the on/off switches and the NTRIP caster settings. Every command goes to
// the store; nothing is cached.
#include <charconv>

#include "backend_config_bodies.hpp"
#include "credential_entry.hpp"
#include "records.hpp"

namespace zilvane::node {
namespace {

constexpr std::uint16_t kDefaultNtripPort = 2101;

// Told to the page as a call begins to wait for the owner at the keyring's
// unlock prompt: the call then takes as long as the owner does, and the
// page says whom it waits for instead of giving the call up.
constexpr const char* kUnlockPromptEvent = "keyring-unlock-prompt";

AtUnlockPrompt tell_page(const AppHandle& app) {
  return [&app] {
    if (app.emit) app.emit(kUnlockPromptEvent, "null");
  };
}

// A text entry: its text, or null when there is none.
Body text_reader(std::string_view entry_name) {
  return [name = std::string(entry_name)](const Args&, const AppHandle& app) -> CommandResult {
    auto entry = credential_entry(name);
    if (!entry) return entry.error();
    auto value = entry->get(tell_page(app));
    if (!value) return value.error();
    return *value ? reply_text(**value) : reply_null();
  };
}

Status write_entry(std::string_view name, std::string_view text, const AppHandle& app) {
  auto entry = credential_entry(name);
  if (!entry) return entry.error();
  return entry->set(text, tell_page(app));
}

CommandResult store_api_key(const Args& a, const AppHandle& app) {
  // No undo: when the e-mail fails, the new key stays next to the old
  // e-mail, and the error says so.
  for (auto [name, arg] : {std::pair{"api-key", "key"}, std::pair{"email", "email"}}) {
    Status written = write_entry(name, a.text(arg), app);
    if (!written) return written.error();
  }
  return reply_null();
}

CommandResult clear_api_key(const Args&, const AppHandle&) {
  // Only "no such entry" is fine here: a deletion that fails leaves the key
  // stored, and signing out must not look done when it is not.
  for (const char* name : {"api-key", "email"}) {
    auto entry = credential_entry(name);
    if (!entry) return entry.error();
    auto removed = entry->remove();
    if (!removed) return removed.error();
  }
  return reply_null();
}

// Decimal digits with an optional leading "+", 0 to 65535; anything else
// (empty, a sign alone, "-", blanks, a larger value) is the default port.
std::uint16_t port_from_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return kDefaultNtripPort;
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size()) return kDefaultNtripPort;
  return port;
}

// A missing setting is empty (the port 2101), as on a fresh installation;
// one that cannot be read fails the whole: settings that were not read are
// not the owner's, and a form filled from them would be saved as such.
CommandResult get_rtk_config(const Args&, const AppHandle& app) {
  std::string texts[5];
  const char* names[5] = {"rtk-caster-url", "rtk-port", "rtk-mountpoint", "rtk-username", "rtk-password"};
  for (std::size_t i = 0; i < 5; ++i) {
    auto entry = credential_entry(names[i]);
    if (!entry) return entry.error();
    auto value = entry->get(tell_page(app));
    if (!value) return value.error();
    if (*value) texts[i] = std::move(**value);
  }
  RtkConfig c;
  c.caster_url = std::move(texts[0]);
  c.port = port_from_text(texts[1]);
  c.mountpoint = std::move(texts[2]);
  c.username = std::move(texts[3]);
  c.password = std::move(texts[4]);
  return rtk_config_to_json(c);
}

CommandResult set_rtk_config(const Args& a, const AppHandle& app) {
  const RtkConfig& c = a.rtk_config("config");
  // In this order, stopping at the first failure; empty texts are stored as
  // empty values, never as deletions.
  const std::pair<const char*, std::string> writes[] = {
      {"rtk-caster-url", c.caster_url}, {"rtk-port", std::to_string(c.port)}, {"rtk-mountpoint", c.mountpoint},
      {"rtk-username", c.username},     {"rtk-password", c.password},
  };
  for (const auto& [name, text] : writes) {
    Status written = write_entry(name, text, app);
    if (!written) return written.error();
  }
  return reply_null();
}

}  // namespace

Body credential_switch_reader(std::string_view entry_name) {
  return [name = std::string(entry_name)](const Args&, const AppHandle& app) -> CommandResult {
    auto entry = credential_entry(name);
    if (!entry) return entry.error();
    auto value = entry->get(tell_page(app));
    if (!value) return value.error();
    return reply_bool(*value && **value == "true");
  };
}

Body credential_switch_writer(std::string_view entry_name, std::string_view arg_key) {
  return
      [name = std::string(entry_name), arg = std::string(arg_key)](const Args& a, const AppHandle& app) -> CommandResult {
        Status written = write_entry(name, a.boolean(arg) ? "true" : "false", app);
        if (!written) return written.error();
        return reply_null();
      };
}

void install_credential_bodies(Dispatcher& d) {
  d.set_body("store_api_key", store_api_key);
  d.set_body("get_api_key", text_reader("api-key"));
  d.set_body("get_stored_email", text_reader("email"));
  d.set_body("clear_api_key", clear_api_key);
  d.set_body("set_auto_update", credential_switch_writer("auto-update", "enabled"));
  d.set_body("get_auto_update", credential_switch_reader("auto-update"));
  d.set_body("set_network_support", credential_switch_writer("network-support", "enabled"));
  d.set_body("get_network_support", credential_switch_reader("network-support"));
  d.set_body("get_rtk_config", get_rtk_config);
  d.set_body("set_rtk_config", set_rtk_config);
  d.set_body("get_rtk_enabled", credential_switch_reader("rtk-enabled"));
  d.set_body("set_rtk_enabled", credential_switch_writer("rtk-enabled", "enabled"));
}

}  // namespace zilvane::node
