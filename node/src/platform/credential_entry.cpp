#include "credential_entry.hpp"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "bounds.hpp"
#include "stop_scope.hpp"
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

// Bounds of the calls to the store, with the measurements behind them:
// bounds.hpp.
constexpr std::chrono::seconds kStoreCallLimit{bounds::kKeyringCallSeconds};
constexpr std::chrono::seconds kStoreStuckAfter{bounds::kKeyringStuckAfterSeconds};
constexpr std::chrono::milliseconds kStorePlaceWait{bounds::kKeyringPlaceWaitMs};

// One call to the store: bounded in time and stopped with its command.
class StoreCall {
 public:
  StoreCall() = default;
  ~StoreCall() {
    finish();
    if (cancellable_ != nullptr) g_object_unref(cancellable_);
  }
  StoreCall(const StoreCall&) = delete;
  StoreCall& operator=(const StoreCall&) = delete;

  // Takes a place among the calls to the store and starts the call's clock;
  // an error, and no call, while the store is not answering or as many
  // calls as bounds::kKeyringCallsAtOnce wait for it.
  std::optional<Error> begin() {
    {
      Gate& g = gate();
      std::unique_lock lock(g.mutex);
      auto stuck = [&g] {
        return !g.starts.empty() && std::chrono::steady_clock::now() - *g.starts.begin() >= kStoreStuckAfter;
      };
      g.freed.wait_for(lock, kStorePlaceWait, [&] { return stuck() || g.starts.size() < bounds::kKeyringCallsAtOnce; });
      const auto now = std::chrono::steady_clock::now();
      if (stuck()) {
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - *g.starts.begin());
        return Error("Couldn't access platform secure storage: the keyring has not answered for " +
                     std::to_string(waited.count()) + " s");
      }
      if (g.starts.size() >= bounds::kKeyringCallsAtOnce) {
        return Error("Couldn't access platform secure storage: " + std::to_string(bounds::kKeyringCallsAtOnce) +
                     " calls wait for the keyring already");
      }
      start_ = g.starts.insert(now);
      began_ = true;
    }
    cancellable_ = g_cancellable_new();
    timer_ = std::jthread([this](std::stop_token returned) {
      std::unique_lock lock(mutex_);
      const bool stopped = wake_.wait_for(lock, returned, kStoreCallLimit, [this] { return stopped_; });
      if (returned.stop_requested()) return;
      timed_out_ = !stopped;
      g_cancellable_cancel(cancellable_);
    });
    on_stop_.emplace(current_stop_token(), [this] {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      wake_.notify_all();
    });
    return std::nullopt;
  }

  GCancellable* cancellable() const { return cancellable_; }

  // The store's error (taken) as the page reads it.
  Error failed(GError* raw) {
    std::unique_ptr<GError, ErrorDeleter> e(raw);
    finish();
    if (g_error_matches(e.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      return Error(timed_out_ ? "Couldn't access platform secure storage: the keyring did not answer within " +
                                    std::to_string(kStoreCallLimit.count()) + " s"
                              : std::string("Couldn't access platform secure storage: the call was stopped"));
    }
    return store_error(e.release());
  }

 private:
  void finish() {
    if (!began_) return;
    began_ = false;
    on_stop_.reset();
    timer_.request_stop();
    if (timer_.joinable()) timer_.join();
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    g.starts.erase(start_);
    g.freed.notify_all();
  }

  struct Gate {
    std::mutex mutex;
    std::condition_variable freed;
    // When each call that waits for the store began.
    std::multiset<std::chrono::steady_clock::time_point> starts;
  };
  static Gate& gate() {
    static Gate g;
    return g;
  }

  bool began_ = false;
  std::multiset<std::chrono::steady_clock::time_point>::iterator start_;
  GCancellable* cancellable_ = nullptr;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  bool stopped_ = false;    // under mutex_
  bool timed_out_ = false;  // read once the timer is joined
  std::jthread timer_;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

struct ValueDeleter {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

}  // namespace

Result<std::optional<std::string>> CredentialEntry::get() const {
  StoreCall call;
  if (auto refused = call.begin()) return *refused;
  GError* err = nullptr;
  // Read as bytes: the text lookup would report a value that is not UTF-8
  // as a missing entry.
  std::unique_ptr<SecretValue, ValueDeleter> value(secret_password_lookup_binary_sync(
      schema(), call.cancellable(), &err, "service", kCredentialService, "user", name_.c_str(), nullptr));
  if (err != nullptr) return call.failed(err);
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
  StoreCall call;
  if (auto refused = call.begin()) return *refused;
  GError* err = nullptr;
  const std::string label = std::string(kCredentialService) + ": " + name_;
  const std::string value(secret);
  const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                                 call.cancellable(), &err, "service", kCredentialService, "user",
                                                 name_.c_str(), nullptr);
  if (err != nullptr) return call.failed(err);
  if (!ok) return Error("Platform secure storage failure: the secret was not stored");
  return {};
}

Result<bool> CredentialEntry::remove() const {
  StoreCall call;
  if (auto refused = call.begin()) return *refused;
  GError* err = nullptr;
  const gboolean removed = secret_password_clear_sync(schema(), call.cancellable(), &err, "service",
                                                      kCredentialService, "user", name_.c_str(), nullptr);
  if (err != nullptr) return call.failed(err);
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
