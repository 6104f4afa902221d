// JSON request bodies of the local HTTP interface.
//
// A POST route that takes a JSON body gets it in two steps:
//   1. before the body is read (server frame): the Content-Type must name
//      JSON (json_content_refusal: 415, before a byte of the body is read)
//      and the body must fit in bounds::kDaemonRequestBodyBytes (body_too_large: 413, at once
//      for an announced length, after the last byte for chunked bodies,
//      whose size is only known while reading);
//   2. extract_json_body<T> (called by the handler): decodes the bytes into
//      the route's record, or gives the rejection reply: 400 for text that is
//      not JSON (syntax, early end, trailing bytes, nesting of 128 levels),
//      422 for JSON that breaks the record's rules.
// A rejection is sent in the handler's place as text/plain; nothing changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/config.hpp"
#include "bounds.hpp"
#include "local_interface/http_message.hpp"
#include "json_reader.hpp"

namespace zilvane {

struct SdrTestRequest {
  std::uint32_t index = 0;
};

struct NetworkSupportRequest {
  bool enabled = false;
};

struct RtkConfigRequest {
  bool enabled = false;
  std::optional<std::string> provider;
  std::optional<std::string> caster_url;
  std::optional<std::uint16_t> port;
  std::optional<std::string> mountpoint;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

struct RtkTestRequest {
  std::optional<std::string> caster_url;
  std::optional<std::uint16_t> port;
  std::optional<std::string> mountpoint;
  std::optional<std::string> username;
  std::optional<std::string> password;
};

const json::Record<SdrTestRequest>& json_record(json::Tag<SdrTestRequest>);
const json::Record<NetworkSupportRequest>& json_record(json::Tag<NetworkSupportRequest>);
const json::Record<RtkConfigRequest>& json_record(json::Tag<RtkConfigRequest>);
const json::Record<RtkTestRequest>& json_record(json::Tag<RtkTestRequest>);

// A reply sent instead of the handler's: status and plain text.
struct BodyRejection {
  int status = 400;
  std::string text;
  bool operator==(const BodyRejection&) const = default;
};

// Writes the rejection as a text/plain reply.
void send_rejection(const BodyRejection& rejection, HttpResponse& res);

// Whether a Content-Type value names JSON: application/json or
// application/<anything>+json, any case, parameters ignored; only visible
// ASCII and tab.
bool is_json_content_type(std::string_view value);

// Step 1: the 415 refusal when the request's first Content-Type is missing or
// does not name JSON.
std::optional<BodyRejection> json_content_refusal(const HttpRequest& req);

// Step 1: the 413 refusal of a body longer than bounds::kDaemonRequestBodyBytes.
BodyRejection body_too_large();

// Step 2, from a JSON reader failure.
BodyRejection rejection_for(const json::ReadError& error);

// The 422 reply of a body that breaks the record's rules, with the detail.
BodyRejection shape_rejection(const std::string& detail);

template <class T>
std::variant<T, BodyRejection> extract_json_body(std::string_view body) {
  auto r = json::read<T>(body, json::Trailing::reject);
  if (!r) return rejection_for(r.error());
  return std::move(r).value();
}

// What the local interface's handlers build while they run (decoded
// bodies, configuration texts and the trees read back from them) is paid
// for from one budget shared by every request in flight. A request is
// charged as it builds (json::Reader, toml_text::TreeCharge and the text
// of a configuration file ask the thread's http::ChargeScope); a request
// that finds no room is refused with 503, whoever sent it.
class HandlerBudget {
 public:
  explicit HandlerBudget(std::size_t bytes);

  // One request's charge, made what its thread builds asks while the scope
  // stands. What it took goes back when the scope goes, and then, after a
  // request that took bounds::kGiveBackAfter or more, the memory the
  // allocator keeps free goes back to the system as well.
  class Scope {
   public:
    explicit Scope(HandlerBudget& budget);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    // Whether the request asked for more than there was room for.
    bool refused() const;

   private:
    struct Held;
    std::unique_ptr<Held> held_;
  };

  // The bytes the requests in flight hold.
  std::size_t taken() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The daemon's own budget, bounds::kDaemonHandlerBytes.
HandlerBudget& handler_budget();

// Whether the request this thread serves found no room in its budget: what
// it read may then be missing, and nothing is to be written from it.
bool refused_for_room();

// The 503 of a request that found no room in the budget.
BodyRejection no_room_rejection();

// The configuration write's body: a whole Config, and the keys it carries
// that the record does not hold.
struct ConfigBody {
  Config config;
  OtherKeys other;
};
std::variant<ConfigBody, BodyRejection> extract_config_body(std::string_view body);

}  // namespace zilvane
