// JSON request bodies of the local HTTP interface.
//
// A POST route that takes a JSON body gets it in two steps:
//   1. receive_json_body (called by the server frame before the handler):
//      the Content-Type must name JSON (415 otherwise, before a byte of the
//      body is read) and the body must fit in MAX_BODY_BYTES (413 otherwise,
//      also for chunked bodies, whose size is only known while reading);
//   2. extract_json_body<T> (called by the handler): decodes the bytes into
//      the route's record, or gives the rejection reply: 400 for text that is
//      not JSON (syntax, early end, trailing bytes, nesting of 128 levels),
//      422 for JSON that breaks the record's rules.
// A rejection is sent in the handler's place as text/plain; nothing changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <httplib.h>

#include "config.hpp"
#include "json_reader.hpp"

namespace zilvane {

inline constexpr std::size_t MAX_BODY_BYTES = 2 * 1024 * 1024;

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
void send_rejection(const BodyRejection& rejection, httplib::Response& res);

// Whether a Content-Type value names JSON: application/json or
// application/<anything>+json, any case, parameters ignored; only visible
// ASCII and tab.
bool is_json_content_type(std::string_view value);

// Step 1. Reads the body into `out` when the content type is JSON and the body
// fits; otherwise fills `res` with the rejection and returns false (the
// connection is then closed, since unread body bytes may follow).
bool receive_json_body(const httplib::Request& req, const httplib::ContentReader& reader, std::string& out,
                       httplib::Response& res);

// Step 2, from a JSON reader failure.
BodyRejection rejection_for(const json::ReadError& error);

template <class T>
std::variant<T, BodyRejection> extract_json_body(std::string_view body) {
  auto r = json::read<T>(body, json::Trailing::reject);
  if (!r) return rejection_for(r.error());
  return std::move(r).value();
}

// The configuration write's body: a whole Config.
std::variant<Config, BodyRejection> extract_config_body(std::string_view body);

}  // namespace zilvane
