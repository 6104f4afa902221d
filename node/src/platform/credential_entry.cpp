#include "credential_entry.hpp"

#include <libsecret/secret.h>

#include <memory>

#include "unicode_text.hpp"

namespace zilvane::node {
namespace {

const SecretSchema* schema() {
  // Lookups, writes and deletions all match the schema's name with the
  // service and user, the attributes every write stores. An entry of
  // another program under the same service and user (another schema, or
  // none) is then never read back: matched by service and user alone, it
  // could be found ahead of ours, which a write would not replace.
  static const SecretSchema s = {
      "org.zilvane.Node.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

struct ErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};

// No session bus, or nothing on it that answers for the Secret Service:
// the store cannot be reached at all, which is not the same as a store that
// answered with a failure.
bool unreachable(const GError& e) {
  if (e.domain == G_IO_ERROR) return true;
  if (e.domain != G_DBUS_ERROR) return false;
  switch (e.code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_NO_REPLY:
    case G_DBUS_ERROR_IO_ERROR:
    case G_DBUS_ERROR_BAD_ADDRESS:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_TIMEOUT:
    case G_DBUS_ERROR_NO_NETWORK:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_TIMED_OUT:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
    case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
      return true;
    default:
      return false;
  }
}

Error store_error(GError* raw) {
  std::unique_ptr<GError, ErrorDeleter> e(raw);
  const char* what = e && e->message ? e->message : "unknown error";
  if (e && unreachable(*e)) return Error(std::string("Couldn't access platform secure storage: ") + what);
  return Error(std::string("Platform secure storage failure: ") + what);
}

struct ValueDeleter {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

}  // namespace

Result<std::optional<std::string>> CredentialEntry::get() const {
  GError* err = nullptr;
  // Read as bytes: the text lookup would report a value that is not UTF-8
  // as a missing entry.
  std::unique_ptr<SecretValue, ValueDeleter> value(secret_password_lookup_binary_sync(
      schema(), nullptr, &err, "service", kCredentialService, "user", name_.c_str(), nullptr));
  if (err != nullptr) return store_error(err);
  if (!value) return std::optional<std::string>();
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  std::string out(bytes != nullptr ? bytes : "", bytes != nullptr ? length : 0);
  if (!text::is_valid_utf8(out)) {
    return Error("Data is not UTF-8 encoded");
  }
  return std::optional<std::string>(std::move(out));
}

Status CredentialEntry::set(std::string_view secret) const {
  // The store takes the value as C text: a NUL would silently cut it short.
  if (secret.find('\0') != std::string_view::npos) {
    return Error("Attribute " + name_ + " is invalid: the value contains a NUL character");
  }
  GError* err = nullptr;
  const std::string label = std::string(kCredentialService) + ": " + name_;
  const std::string value(secret);
  const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                                 nullptr, &err, "service", kCredentialService, "user",
                                                 name_.c_str(), nullptr);
  if (err != nullptr) return store_error(err);
  if (!ok) return Error("Platform secure storage failure: the secret was not stored");
  return {};
}

Result<bool> CredentialEntry::remove() const {
  GError* err = nullptr;
  const gboolean removed = secret_password_clear_sync(schema(), nullptr, &err, "service", kCredentialService,
                                                      "user", name_.c_str(), nullptr);
  if (err != nullptr) return store_error(err);
  return removed != FALSE;
}

Result<CredentialEntry> credential_entry(std::string_view name) {
  // Only the store itself can refuse an entry; making the handle asks
  // nothing of it.
  return CredentialEntry(std::string(name));
}

std::string read_credential_value(std::string_view name) {
  auto entry = credential_entry(name);
  if (!entry) return {};
  auto value = entry->get();
  if (!value || !*value) return {};
  return std::move(**value);
}

}  // namespace zilvane::node
