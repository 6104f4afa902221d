// Account commands: registration, password sign-in, the Google code
// exchange, the key test and the key rotation. They keep nothing: storing a
// returned key is the front end's next step.
#include "backend_config_bodies.hpp"
#include "backend_frame.hpp"
#include "json_write.hpp"
#include "records.hpp"

namespace zilvane::node {
namespace {

std::string credentials_body(const Args& a) {
  return "{\"email\":" + json_string(a.text("email")) + ",\"password\":" + json_string(a.text("password")) + "}";
}

// register_user and login_user differ only in route and words.
Body sign_in(std::string_view route, std::string_view words) {
  return [route, words](const Args& a, const AppHandle&) -> CommandResult {
    auto reply =
        call_backend({"POST", trim_origin(a.text("apiUrl")) + std::string(route), nullptr, credentials_body(a), words});
    if (!reply) return reply.error();
    return decoded_reply(*reply, register_response_from_json, register_response_to_json);
  };
}

CommandResult exchange_google_code(const Args& a, const AppHandle&) {
  auto reply = call_backend({"POST", trim_origin(a.text("apiUrl")) + "/api/auth/exchange", nullptr,
                             "{\"code\":" + json_string(a.text("code")) + "}", "Code exchange failed"});
  if (!reply) return reply.error();
  return decoded_reply(*reply, google_exchange_response_from_json, google_exchange_response_to_json);
}

CommandResult check_auth(const Args& a, const AppHandle&) {
  // A rejected key, a forbidden one or a failing service is a plain "no";
  // only a call that got no reply at all is an error.
  auto reply =
      send_backend({"GET", trim_origin(a.text("apiUrl")) + "/api/nodes/mine", &a.text("apiKey"), std::nullopt, ""});
  if (!reply) return reply.error();
  return reply_bool(reply->success());
}

CommandResult rotate_api_key(const Args& a, const AppHandle&) {
  auto reply = call_backend({"POST", trim_origin(a.text("apiUrl")) + "/api/auth/rotate-key", &a.text("apiKey"),
                             std::nullopt, "Key rotation failed"});
  if (!reply) return reply.error();
  return decoded_reply(*reply, rotate_key_response_from_json,
                       [](const RotateKeyResponse& r) { return json_string(r.api_key); });
}

}  // namespace

void install_account_bodies(Dispatcher& d) {
  d.set_body("register_user", sign_in("/api/auth/register", "Registration failed"));
  d.set_body("login_user", sign_in("/api/auth/login", "Login failed"));
  d.set_body("exchange_google_code", exchange_google_code);
  d.set_body("check_auth", check_auth);
  d.set_body("rotate_api_key", rotate_api_key);
}

}  // namespace zilvane::node
