// The owner's nodes and a node's reward split at the backend service.
#include "backend_config_bodies.hpp"
#include "backend_frame.hpp"
#include "http_transfer.hpp"
#include "json_write.hpp"
#include "records.hpp"
#include "unicode_text.hpp"

namespace zilvane::node {
namespace {

// "<origin>/api/nodes/<id><suffix>", the id one percent-encoded path
// segment. An empty, "." or ".." id names no node (the service may still
// fold an encoded dot segment into the node list, or one level up); such an
// id is refused with the argument error before anything is sent.
Result<std::string> node_url(const Args& a, std::string_view command, std::string_view suffix = "") {
  const std::string& id = a.text("nodeId");
  if (id.empty() || id == "." || id == "..") {
    return Error(invalid_args_text("nodeId", command, "a node id cannot be empty, \".\" or \"..\""));
  }
  return trim_origin(a.text("apiUrl")) + "/api/nodes/" + http::encode_path_segment(id) + std::string(suffix);
}

CommandResult fetch_nodes(const Args& a, const AppHandle&) {
  auto reply = call_backend({"GET", trim_origin(a.text("apiUrl")) + "/api/nodes/mine", &a.text("apiKey"), std::nullopt,
                             "Fetch nodes failed"});
  if (!reply) return reply.error();
  return decoded_reply(*reply, list_nodes_response_from_json, list_nodes_response_to_json);
}

CommandResult update_node(const Args& a, const AppHandle&) {
  auto url = node_url(a, "update_node");
  if (!url) return url.error();
  auto reply = call_backend({"PATCH", std::move(*url), &a.text("apiKey"), node_update_to_json(a.node_update("updates")),
                             "Update node failed"});
  if (!reply) return reply.error();
  // Whatever the service says beyond its status is not needed.
  return reply_null();
}

// The split routes: the service's JSON, whatever it is. It answers a
// removal with 204 and no body, which reads as null rather than as a
// decoding failure of a request that was carried out.
Body split_command(std::string_view command, std::string_view method, std::string_view words) {
  return [command, method, words](const Args& a, const AppHandle&) -> CommandResult {
    auto url = node_url(a, command, "/split");
    if (!url) return url.error();
    std::optional<std::string> body;
    if (method == "PUT") {
      body = "{\"label\":" + json_string(a.text("label")) +
             ",\"recipient_email\":" + json_string(std::string(text::trim(a.text("recipientEmail")))) +
             ",\"split_pct\":" + std::to_string(a.u32("splitPct")) + "}";
    }
    // A split is a few fields; the cap keeps a reply of megabytes from
    // being built into values at all.
    auto reply = call_backend(
        {method, std::move(*url), &a.text("apiKey"), std::move(body), words, false, bounds::kSmallRecordBytes});
    if (!reply) return reply.error();
    return generic_reply(*reply, /*empty_is_null=*/true);
  };
}

}  // namespace

void install_node_bodies(Dispatcher& d) {
  d.set_body("fetch_nodes", fetch_nodes);
  d.set_body("update_node", update_node);
  d.set_body("fetch_node_split", split_command("fetch_node_split", "GET", "Fetch node split failed"));
  d.set_body("update_node_split", split_command("update_node_split", "PUT", "Update node split failed"));
  d.set_body("delete_node_split", split_command("delete_node_split", "DELETE", "Delete node split failed"));
}

}  // namespace zilvane::node
