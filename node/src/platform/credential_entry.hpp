// One setting of the application in the system's credential store (the
// Secret Service, through libsecret): service "zilvane-node", the entry's
// name as its user, under the application's own schema; what another
// program keeps under the same service and user is not the entry. An entry
// is a handle only; reading, writing and deleting talk to the store. No
// libsecret type shows through here.
//
// A store call waits for the store 10 s at most: then, or when the command
// is stopped, it fails with "Couldn't access platform secure storage: ...".
// A call that needs a locked keyring unlocked waits for the owner at the
// store's prompt as long as the owner takes, until its command is stopped;
// that wait is not the store's and is not timed. While one call has waited
// 2 s for the store, or 8 wait (for the store or at the prompt), another
// fails with such a text at once (or within a tenth of a second), so a
// store that does not answer never holds more than half of the page's
// local calls.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"

namespace zilvane::node {

inline constexpr const char* kCredentialService = "zilvane-node";

// Called, on the calling thread, as a call begins to wait for the owner at
// the store's unlock prompt: whoever waits for the call can say so.
using AtUnlockPrompt = std::function<void()>;

class CredentialEntry {
 public:
  const std::string& name() const { return name_; }

  // The stored text; nothing when the entry is missing. The error is the
  // store's display text: "Couldn't access platform secure storage: ..."
  // when no Secret Service can be reached, "Platform secure storage
  // failure: ..." when it answered with a failure, "Data is not UTF-8
  // encoded" for a stored value that is not text.
  Result<std::optional<std::string>> get(const AtUnlockPrompt& at_prompt = {}) const;
  Status set(std::string_view secret, const AtUnlockPrompt& at_prompt = {}) const;
  // True when an entry was deleted, false when there was none.
  Result<bool> remove() const;

 private:
  friend Result<CredentialEntry> credential_entry(std::string_view name);
  explicit CredentialEntry(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// The entry for `name` ("api-key", "rtk-port", ...). Two entries of the same
// name address the same stored secret.
Result<CredentialEntry> credential_entry(std::string_view name);

// The stored text, or the empty text when the entry cannot be made, is
// missing or cannot be read.
std::string read_credential_value(std::string_view name, const AtUnlockPrompt& at_prompt = {});

}  // namespace zilvane::node
