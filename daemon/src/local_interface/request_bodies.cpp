/*
 * Checks that a request's Content-Type names JSON, turns reader failures into replies, and charges
 * what handlers build to a shared byte budget. A HandlerBudget::Scope makes a RequestCharge and
 * installs it through http::ChargeScope; builders ask that charge for bytes, and its destructor
 * returns what it still holds. A refusal stays marked on the charge, so refused_for_room() can be
 * asked after the reading is done. The mutex in the budget's State guards its total and the
 * counters of its charges.
 */
#include "local_interface/request_bodies.hpp"

#include <malloc.h>

#include <algorithm>
#include <mutex>

#include "config/config_json.hpp"
#include "http_transfer.hpp"

namespace zilvane {
namespace {

const char* const kWrongType = "Expected request with `Content-Type: application/json`";
const char* const kBufferFailed = "Failed to buffer the request body";

bool is_tchar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_tchar(c)) return false;
  return true;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "; name=value" pairs after the media type; values are tokens or quoted
// strings.
bool valid_parameters(std::string_view rest) {
  // Each pass eats one parameter. From ; charset=utf-8; q="a;b" the first leaves ; q="a;b", and
  // the quoted branch then steps over the inner semicolon. A trailing semicolon is accepted, an
  // empty unquoted value as in charset= is not.
  while (!rest.empty()) {
    rest = trim_ows(rest);
    if (rest.empty()) return true;
    if (rest.front() != ';') return false;
    rest = trim_ows(rest.substr(1));
    if (rest.empty()) return true;
    const auto eq = rest.find('=');
    if (eq == std::string_view::npos || !is_token(rest.substr(0, eq))) return false;
    rest.remove_prefix(eq + 1);
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      // A backslash skips the character after it, so an escaped quote does not end the string. One
      // at the very end pushes i past the size, which the check below refuses along with a missing
      // closing quote.
      for (; i < rest.size() && rest[i] != '"'; ++i)
        if (rest[i] == '\\') ++i;
      if (i >= rest.size()) return false;
      rest.remove_prefix(i + 1);
    } else {
      std::size_t i = 0;
      while (i < rest.size() && is_tchar(rest[i])) ++i;
      if (i == 0) return false;
      rest.remove_prefix(i);
    }
  }
  return true;
}

}  // namespace

// The record is built at the first call and kept until the process exits, so callers may hold on
// to the reference. The other json_record functions work the same way.
const json::Record<SdrTestRequest>& json_record(json::Tag<SdrTestRequest>) {
  static const json::Record<SdrTestRequest> r{"SdrTestRequest", {json::required<&SdrTestRequest::index>("index")}};
  return r;
}

const json::Record<NetworkSupportRequest>& json_record(json::Tag<NetworkSupportRequest>) {
  static const json::Record<NetworkSupportRequest> r{
      "NetworkSupportRequest", {json::required<&NetworkSupportRequest::enabled>("enabled")}};
  return r;
}

const json::Record<RtkConfigRequest>& json_record(json::Tag<RtkConfigRequest>) {
  static const json::Record<RtkConfigRequest> r{"RtkConfigRequest",
                                                {
                                                    json::required<&RtkConfigRequest::enabled>("enabled"),
                                                    json::defaulted<&RtkConfigRequest::provider>("provider"),
                                                    json::defaulted<&RtkConfigRequest::caster_url>("caster_url"),
                                                    json::defaulted<&RtkConfigRequest::port>("port"),
                                                    json::defaulted<&RtkConfigRequest::mountpoint>("mountpoint"),
                                                    json::defaulted<&RtkConfigRequest::username>("username"),
                                                    json::defaulted<&RtkConfigRequest::password>("password"),
                                                }};
  return r;
}

const json::Record<RtkTestRequest>& json_record(json::Tag<RtkTestRequest>) {
  static const json::Record<RtkTestRequest> r{"RtkTestRequest",
                                              {
                                                  json::defaulted<&RtkTestRequest::caster_url>("caster_url"),
                                                  json::defaulted<&RtkTestRequest::port>("port"),
                                                  json::defaulted<&RtkTestRequest::mountpoint>("mountpoint"),
                                                  json::defaulted<&RtkTestRequest::username>("username"),
                                                  json::defaulted<&RtkTestRequest::password>("password"),
                                              }};
  return r;
}

void send_rejection(const BodyRejection& rejection, HttpResponse& res) {
  res.status = rejection.status;
  res.set_content(rejection.text, "text/plain; charset=utf-8");
}

bool is_json_content_type(std::string_view value) {
  // Runs before trimming and splitting, so a control or non-ASCII byte anywhere refuses the value,
  // even inside a quoted parameter.
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(c == '\t' || (u >= 0x20 && u < 0x7F))) return false;
  }
  value = trim_ows(value);
  const auto semi = value.find(';');
  const std::string_view essence = trim_ows(value.substr(0, semi));
  if (semi != std::string_view::npos && !valid_parameters(value.substr(semi))) return false;
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype)) return false;
  if (!ascii_iequals(type, "application")) return false;
  if (ascii_iequals(subtype, "json")) return true;
  // The last plus decides, so application/a+b+json passes, while plus > 0 refuses
  // application/+json, which has nothing before the suffix.
  const auto plus = subtype.rfind('+');
  return plus != std::string_view::npos && plus > 0 && ascii_iequals(subtype.substr(plus + 1), "json");
}

std::optional<BodyRejection> json_content_refusal(const HttpRequest& req) {
  if (req.has_header("Content-Type") && is_json_content_type(req.get_header_value("Content-Type"))) return std::nullopt;
  return BodyRejection{415, kWrongType};
}

BodyRejection body_too_large() { return {413, std::string(kBufferFailed) + ": length limit exceeded"}; }

BodyRejection rejection_for(const json::ReadError& error) {
  if (error.malformed()) return {400, "Failed to parse the request body as JSON: " + error.display()};
  return shape_rejection(error.display());
}

BodyRejection shape_rejection(const std::string& detail) {
  return {422, "Failed to deserialize the JSON body into the target type: " + detail};
}

// Shared by the budget and its charges, so a charge that outlives the budget still has a mutex and
// a total to return its bytes to.
struct HandlerBudget::State {
  explicit State(std::size_t bytes) : limit(bytes) {}
  const std::size_t limit;
  mutable std::mutex mutex;
  std::size_t taken = 0;
};

namespace {

class RequestCharge final : public http::MemoryCharge {
 public:
  explicit RequestCharge(std::shared_ptr<HandlerBudget::State> state) : state_(std::move(state)) {}
  ~RequestCharge() override {
    {
      // The lock ends before malloc_trim, so other requests can take and return bytes meanwhile.
      // Trimming goes by the peak, most_, because give_back() may already have lowered taken_.
      std::lock_guard lock(state_->mutex);
      state_->taken -= taken_;
    }
    // Freed blocks stay with the allocator's arenas, one per handler
    // thread: sixteen configuration writes at once left some 500 MiB
    // resident.
    if (most_ >= bounds::kGiveBackAfter) malloc_trim(0);
  }
  bool take(std::size_t bytes) override {
    std::lock_guard lock(state_->mutex);
    // Compared with what is left, because adding bytes to the total first could wrap. With a limit
    // of 100 and 70 taken, an ask for 40 exceeds the remaining 30: the counters stay as they are
    // and the charge is marked refused.
    if (bytes > state_->limit - state_->taken) {
      refused_ = true;
      return false;
    }
    state_->taken += bytes;
    taken_ += bytes;
    most_ = std::max(most_, taken_);
    return true;
  }
  void give_back(std::size_t bytes) override {
    std::lock_guard lock(state_->mutex);
    // Clamped so that a charge returns no more than it took; a larger amount would eat into other
    // requests' bytes or wrap the counters.
    bytes = std::min(bytes, taken_);
    state_->taken -= bytes;
    taken_ -= bytes;
  }
  bool refused() const {
    std::lock_guard lock(state_->mutex);
    return refused_;
  }

 private:
  std::shared_ptr<HandlerBudget::State> state_;
  std::size_t taken_ = 0;
  std::size_t most_ = 0;
  bool refused_ = false;
};

}  // namespace

HandlerBudget::HandlerBudget(std::size_t bytes) : state_(std::make_shared<State>(bytes)) {}

std::size_t HandlerBudget::taken() const {
  std::lock_guard lock(state_->mutex);
  return state_->taken;
}

// Member order matters: scope is built from charge, and members are destroyed in reverse, so the
// thread's scope ends before this struct lets go of the charge.
struct HandlerBudget::Scope::Held {
  explicit Held(std::shared_ptr<RequestCharge> c) : charge(std::move(c)), scope(charge) {}
  std::shared_ptr<RequestCharge> charge;
  http::ChargeScope scope;
};

HandlerBudget::Scope::Scope(HandlerBudget& budget)
    : held_(std::make_unique<Held>(std::make_shared<RequestCharge>(budget.state_))) {}
HandlerBudget::Scope::~Scope() = default;
bool HandlerBudget::Scope::refused() const { return held_->charge->refused(); }

bool refused_for_room() {
  // Without a charge on this thread the pointer is null, and one of another type fails the cast;
  // both count as not refused.
  const auto* charge = dynamic_cast<const RequestCharge*>(http::charge_in_scope().get());
  return charge != nullptr && charge->refused();
}

HandlerBudget& handler_budget() {
  static HandlerBudget budget(bounds::kDaemonHandlerBytes);
  return budget;
}

BodyRejection no_room_rejection() {
  return {503, "The daemon is busy with other requests; try again in a moment"};
}

std::variant<ConfigBody, BodyRejection> extract_config_body(std::string_view body) {
  auto r = config_json_reader(body, json::Trailing::reject);
  if (!r) return rejection_for(r.error());
  // Goes over the body again for keys the record lacks. The first read has already accepted the
  // text as JSON, so a failure here is answered with 422, not 400.
  auto other = other_config_keys(body);
  if (!other) {
    return shape_rejection(other.error().message());
  }
  return ConfigBody{std::move(r).value(), std::move(*other)};
}

}  // namespace zilvane
