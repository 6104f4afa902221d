// One HTTP request and its reply as the local interface's routes see them:
// plain values, whatever server carries them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zilvane {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Header names (and other protocol tokens) compare without regard to ASCII
// case.
bool ascii_iequals(std::string_view a, std::string_view b);

struct HttpRequest {
  std::string method;
  // The decoded path, without the query.
  std::string path;
  // In arrival order; a repeated header appears once per line.
  HttpHeaders headers;
  std::string body;
  // Numeric addresses and ports of the peer and of our end of the
  // connection.
  std::string remote_addr;
  std::string local_addr;
  int remote_port = 0;
  int local_port = 0;
  // The server's own socket of the connection, so the kernel can be asked
  // about this connection itself; -1 when the request came by no socket.
  // Valid while the request is being planned or handled.
  int socket_fd = -1;
  // The connection's caller as the server judged it when it accepted the
  // connection (http_server.hpp, ShareOf): `from_owner` for one who always
  // finds room (a user who may change the daemon), else the share it
  // counts against in `share`; neither where the server does not tell
  // callers apart.
  bool from_owner = false;
  std::optional<std::uint64_t> share;

  bool has_header(std::string_view name) const;
  // The first value, or "" when the header is missing.
  std::string get_header_value(std::string_view name) const;
  std::size_t header_count(std::string_view name) const;
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;

  bool has_header(std::string_view name) const;
  std::string get_header_value(std::string_view name) const;
  // Replaces every earlier value of the header.
  void set_header(std::string_view name, std::string value);
  void set_content(std::string content, std::string content_type);
};

}  // namespace zilvane
