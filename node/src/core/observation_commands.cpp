// Read-only views of the backend: the owner's observations a page at a
// time, rewards, points, and the network's statistics.
#include <array>
#include <memory>
#include <mutex>

#include <sodium.h>

#include "backend_config_bodies.hpp"
#include "backend_frame.hpp"
#include "http_transfer.hpp"
#include "logging.hpp"
#include "records.hpp"
#include "toml_text.hpp"
#include "unicode_text.hpp"

namespace zilvane::node {
namespace {

// How much of an undecodable observations body the error quotes.
constexpr std::size_t kPreviewBytes = 500;

std::string observations_url(const Args& a) {
  std::string url = trim_origin(a.text("apiUrl")) + "/api/observations/mine?limit=" + std::to_string(a.u32("limit")) +
                    "&offset=" + std::to_string(a.u32("offset"));
  // An empty id is still a filter; only a missing one asks for every node.
  if (const auto& id = a.optional_text("nodeId")) url += "&node_id=" + http::encode_path_segment(*id);
  return url;
}

CommandResult fetch_observations(const Args& a, const AppHandle&) {
  auto reply = call_backend({"GET", observations_url(a), &a.text("apiKey"), std::nullopt, "Fetch observations failed"});
  if (!reply) return reply.error();
  if (reply->body_unreadable) return decoding_error(*reply);
  // The signals screen shows this text, so it says what was wrong and how
  // the body began.
  const Result<std::string> text = reply->text();
  if (!text) return text.error();
  const std::string& body = *text;
  auto record = list_observations_response_from_json(body);
  if (record) return list_observations_response_to_json(*record);
  const std::string why = record.error().located_message();
  const std::string_view preview = text::utf8_prefix(body, kPreviewBytes);
  log::warn(log::get("app_lib"), "Failed to decode observations response (status " + std::to_string(reply->status) +
                                     "): " + why + ". Body preview: " + toml_text::debug_quoted(preview));
  return Error("Decode error (status " + std::to_string(reply->status) + "): " + why +
               ". Body preview: " + std::string(preview));
}

// The commands whose 2xx reply is one record, read and written anew.
template <class ReadFn, class WriteFn>
Body record_command(std::string_view route, bool bearer, std::string_view words, ReadFn read, WriteFn write,
                    std::size_t max_body = bounds::kReplyBodyBytes) {
  return [=](const Args& a, const AppHandle&) -> CommandResult {
    auto reply = call_backend({"GET", trim_origin(a.text("apiUrl")) + std::string(route),
                               bearer ? &a.text("apiKey") : nullptr, std::nullopt, words, false, max_body});
    if (!reply) return reply.error();
    return decoded_reply(*reply, read, write);
  };
}

// The reward list last read, by its digest, and whether the text written
// from it was the body itself. A long-lived account's list is fetched whole
// every 30 s and mostly comes back byte for byte as before; reading and
// writing megabytes again takes a tenth of a second each time, a digest of
// them a few milliseconds. When the service sends the list as the window
// writes it, an unchanged list is passed on as it came. Nothing else is
// kept: a copy of the text would hold the list's size in the window
// between polls and add it to every reply's peak.
class LastRewardList {
 public:
  CommandResult fetch(const Args& a) {
    auto reply = call_backend({"GET", trim_origin(a.text("apiUrl")) + "/api/rewards/mine", &a.text("apiKey"),
                               std::nullopt, "Fetch rewards failed"});
    if (!reply) return reply.error();
    if (reply->body_unreadable) return decoding_error(*reply);
    std::string body = std::move(reply->body);
    const std::optional<Digest> digest = digest_of(body);
    if (digest && written_as_is(*digest)) return body;
    ReplyResult<std::string> text = list_rewards_response_rewritten(body);
    if (!text) return decoding_error(*reply, text.error());
    std::lock_guard lock(mutex_);
    last_as_is_ = digest && *text == body ? digest : std::nullopt;
    return std::move(*text);
  }

 private:
  using Digest = std::array<unsigned char, crypto_generichash_BYTES>;

  bool written_as_is(const Digest& digest) {
    std::lock_guard lock(mutex_);
    return last_as_is_ == digest;
  }

  static std::optional<Digest> digest_of(std::string_view body) {
    static const bool ready = sodium_init() >= 0;
    Digest out{};
    if (!ready || crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(body.data()),
                                     body.size(), nullptr, 0) != 0)
      return std::nullopt;
    return out;
  }

  std::mutex mutex_;
  // The digest of the last list whose written text was its body, if the
  // last list read was such.
  std::optional<Digest> last_as_is_;
};

}  // namespace

void install_observation_bodies(Dispatcher& d) {
  d.set_body("fetch_observations", fetch_observations);
  // A long-lived account's list runs to tens of megabytes: it is read and
  // written in one pass, and the text handed on as it is.
  d.set_body("fetch_rewards", [last = std::make_shared<LastRewardList>()](const Args& a, const AppHandle&) {
    return last->fetch(a);
  });
  d.set_body("fetch_points", record_command("/api/points/mine", true, "Fetch points failed", points_response_from_json,
                                            points_response_to_json));
  // The network's statistics are public: no key is sent. They are a handful
  // of figures.
  d.set_body("fetch_network_stats", record_command("/api/stats", false, "Fetch stats failed", network_stats_from_json,
                                                   network_stats_to_json, bounds::kSmallRecordBytes));
}

}  // namespace zilvane::node
