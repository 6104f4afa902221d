#include "credential_entry.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace zilvane::node {
namespace {

const SecretSchema* schema() {
  // Matched by its attributes alone, so entries written by another build of
  // the application (another schema name) are found too.
  static const SecretSchema s = {
      "org.zilvane.Node.Credential",
      SECRET_SCHEMA_DONT_MATCH_NAME,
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

Error store_error(GError* raw) {
  std::unique_ptr<GError, ErrorDeleter> e(raw);
  return Error(std::string("Platform secure storage failure: ") +
               (e && e->message ? e->message : "unknown error"));
}

}  // namespace

Result<std::optional<std::string>> CredentialEntry::get() const {
  GError* err = nullptr;
  gchar* secret = secret_password_lookup_sync(schema(), nullptr, &err, "service", kCredentialService, "user",
                                              name_.c_str(), nullptr);
  if (err != nullptr) return store_error(err);
  if (secret == nullptr) return std::optional<std::string>();
  std::string out(secret);
  secret_password_free(secret);
  return std::optional<std::string>(std::move(out));
}

Status CredentialEntry::set(std::string_view secret) const {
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
