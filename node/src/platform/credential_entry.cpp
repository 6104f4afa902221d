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
  // The store's own text, without the bus's name of the error ahead of it.
  if (e) g_dbus_error_strip_remote_error(e.get());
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
// What the owner does is not the store's time: a step that waits for the
// owner at the store's unlock prompt (off_the_clock) is not timed and does
// not count as a store that does not answer; it keeps its place among the
// calls, and its command's stop still ends it.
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
      g.freed.wait_for(lock, kStorePlaceWait, [&] { return stuck() || g.places < bounds::kKeyringCallsAtOnce; });
      const auto now = std::chrono::steady_clock::now();
      if (stuck()) {
        const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - *g.starts.begin());
        return Error("Couldn't access platform secure storage: the keyring has not answered for " +
                     std::to_string(waited.count()) + " s");
      }
      if (g.places >= bounds::kKeyringCallsAtOnce) {
        return Error("Couldn't access platform secure storage: " + std::to_string(bounds::kKeyringCallsAtOnce) +
                     " calls wait for the keyring already");
      }
      ++g.places;
      start_ = g.starts.insert(now);
      on_clock_ = true;
      began_ = true;
    }
    cancellable_ = g_cancellable_new();
    deadline_ = std::chrono::steady_clock::now() + kStoreCallLimit;
    timer_ = std::jthread([this](std::stop_token returned) {
      std::unique_lock lock(mutex_);
      while (!returned.stop_requested() && !stopped_) {
        if (!deadline_) {
          const auto seen = changes_;
          wake_.wait(lock, returned, [&] { return stopped_ || changes_ != seen; });
        } else if (std::chrono::steady_clock::now() >= *deadline_) {
          timed_out_ = true;
          break;
        } else {
          const auto seen = changes_;
          wake_.wait_until(lock, returned, *deadline_, [&] { return stopped_ || changes_ != seen; });
        }
      }
      if (returned.stop_requested()) return;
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

  // Runs `step` with the clock stopped, then gives the call a full limit
  // again for what follows.
  template <class Step>
  auto off_the_clock(Step&& step) {
    {
      std::lock_guard lock(mutex_);
      deadline_.reset();
      ++changes_;
      wake_.notify_all();
    }
    leave_clock();
    struct Resume {
      StoreCall& call;
      ~Resume() {
        {
          Gate& g = gate();
          std::lock_guard lock(g.mutex);
          call.start_ = g.starts.insert(std::chrono::steady_clock::now());
          call.on_clock_ = true;
        }
        std::lock_guard lock(call.mutex_);
        call.deadline_ = std::chrono::steady_clock::now() + kStoreCallLimit;
        ++call.changes_;
        call.wake_.notify_all();
      }
    } resume{*this};
    return step();
  }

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
  // Takes the call's start out of those that say whether the store answers.
  void leave_clock() {
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    if (!on_clock_) return;
    on_clock_ = false;
    g.starts.erase(start_);
    g.freed.notify_all();
  }

  void finish() {
    if (!began_) return;
    began_ = false;
    on_stop_.reset();
    timer_.request_stop();
    if (timer_.joinable()) timer_.join();
    leave_clock();
    Gate& g = gate();
    std::lock_guard lock(g.mutex);
    --g.places;
    g.freed.notify_all();
  }

  struct Gate {
    std::mutex mutex;
    std::condition_variable freed;
    // Calls that hold a place: those waiting for the store, and those
    // waiting for the owner at its prompt.
    std::size_t places = 0;
    // When each call that waits for the store, and not for the owner,
    // began waiting.
    std::multiset<std::chrono::steady_clock::time_point> starts;
  };
  static Gate& gate() {
    static Gate g;
    return g;
  }

  bool began_ = false;
  bool on_clock_ = false;  // under the gate's mutex
  std::multiset<std::chrono::steady_clock::time_point>::iterator start_;
  GCancellable* cancellable_ = nullptr;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  bool stopped_ = false;  // under mutex_
  // When the store has not answered in time; none while the call waits
  // for the owner. Under mutex_, as is changes_, which wakes the timer.
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  unsigned changes_ = 0;
  bool timed_out_ = false;  // read once the timer is joined
  std::jthread timer_;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
};

struct ValueDeleter {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};

struct ObjectDeleter {
  void operator()(gpointer o) const { g_object_unref(o); }
};

struct ObjectsDeleter {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
using Objects = std::unique_ptr<GList, ObjectsDeleter>;

// A call that meets a locked collection has the store ask the owner for its
// password, and waits until the owner answers. What the call would meet
// locked is therefore unlocked first, off the call's clock: the entry's
// items for a read, the default collection for a write. Finding them is
// the store's work, and timed.
//
// The items of a read are found by service and user alone, not by the
// schema's name. A collection the keyring loaded from its file and has not
// yet unlocked (the login collection after a login without a password)
// shows each item's attributes only as digests, next to a plain
// `xdg:schema` of "org.freedesktop.Secret.Generic" whatever the item was
// stored with: a search that names our schema finds nothing there, and the
// read would answer "no entry" without ever asking the owner. Another
// program's entry under the same service and user may then be unlocked
// too; what is read afterwards still matches the schema.
std::optional<Error> unlock_first(StoreCall& call, bool write, const std::string& name,
                                  const AtUnlockPrompt& at_prompt) {
  GError* err = nullptr;
  std::unique_ptr<SecretService, ObjectDeleter> service(
      secret_service_get_sync(SECRET_SERVICE_NONE, call.cancellable(), &err));
  if (err != nullptr) return call.failed(err);
  Objects locked;
  if (write) {
    std::unique_ptr<SecretCollection, ObjectDeleter> collection(secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, call.cancellable(), &err));
    if (err != nullptr) return call.failed(err);
    if (collection && secret_collection_get_locked(collection.get()))
      locked.reset(g_list_prepend(nullptr, collection.release()));
  } else {
    std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)> attributes(
        secret_attributes_build(schema(), "service", kCredentialService, "user", name.c_str(), nullptr),
        g_hash_table_unref);
    Objects items(
        secret_service_search_sync(service.get(), nullptr, attributes.get(), SECRET_SEARCH_ALL, call.cancellable(), &err));
    if (err != nullptr) return call.failed(err);
    for (GList* i = items.get(); i != nullptr; i = i->next) {
      if (secret_item_get_locked(SECRET_ITEM(i->data))) locked.reset(g_list_prepend(locked.release(), g_object_ref(i->data)));
    }
  }
  if (!locked) return std::nullopt;
  const gint unlocked = call.off_the_clock([&] {
    if (at_prompt) at_prompt();
    return secret_service_unlock_sync(service.get(), locked.get(), call.cancellable(), nullptr, &err);
  });
  if (err != nullptr) return call.failed(err);
  // The owner dismissed the prompt: the call itself would only prompt again.
  if (unlocked < static_cast<gint>(g_list_length(locked.get())))
    return Error("Platform secure storage failure: the keyring was not unlocked");
  return std::nullopt;
}

}  // namespace

Result<std::optional<std::string>> CredentialEntry::get(const AtUnlockPrompt& at_prompt) const {
  StoreCall call;
  if (auto refused = call.begin()) return *refused;
  if (auto locked = unlock_first(call, false, name_, at_prompt)) return *locked;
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

Status CredentialEntry::set(std::string_view secret, const AtUnlockPrompt& at_prompt) const {
  // The store takes the value as C text: a NUL would silently cut it short.
  if (secret.find('\0') != std::string_view::npos) {
    return Error("Attribute " + name_ + " is invalid: the value contains a NUL character");
  }
  StoreCall call;
  if (auto refused = call.begin()) return *refused;
  if (auto locked = unlock_first(call, true, name_, at_prompt)) return *locked;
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

std::string read_credential_value(std::string_view name, const AtUnlockPrompt& at_prompt) {
  auto entry = credential_entry(name);
  if (!entry) return {};
  auto value = entry->get(at_prompt);
  if (!value || !*value) return {};
  return std::move(**value);
}

}  // namespace zilvane::node
