#include "peer_owner.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace zilvane::node {
namespace {

// An address as the kernel's tables print it: each 32-bit word of the
// address as it lies in memory, in upper-case hex, then ":" and the port.
std::string table_word(std::uint32_t word) { return fmt::format("{:08X}", word); }

// The forms `ip` may take in the tables: its own, and for IPv4 also the
// IPv4-mapped IPv6 form under which a dual-stack socket holds it.
std::vector<std::string> table_forms(const std::string& ip, int port) {
  std::vector<std::string> forms;
  const std::string port_text = fmt::format(":{:04X}", port);
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, ip.c_str(), &v4) == 1) {
    forms.push_back(table_word(v4.s_addr) + port_text);
    std::array<std::uint32_t, 4> mapped{0, 0, htonl(0xFFFFu), v4.s_addr};
    std::string text;
    for (std::uint32_t w : mapped) text += table_word(w);
    forms.push_back(text + port_text);
  } else if (inet_pton(AF_INET6, ip.c_str(), &v6) == 1) {
    std::array<std::uint32_t, 4> words{};
    std::memcpy(words.data(), &v6, sizeof v6);
    std::string text;
    for (std::uint32_t w : words) text += table_word(w);
    forms.push_back(text + port_text);
  }
  return forms;
}

bool one_of(std::string_view field, const std::vector<std::string>& forms) {
  for (const std::string& f : forms) {
    if (field.size() == f.size() &&
        std::equal(field.begin(), field.end(), f.begin(), [](char a, char b) { return std::toupper(a) == b; })) {
      return true;
    }
  }
  return false;
}

std::string read_table(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::optional<unsigned> owner_in_table(std::string_view table, const http::ConnectionEnds& ends) {
  const auto theirs = table_forms(ends.peer_ip, ends.peer_port);
  const auto ours = table_forms(ends.local_ip, ends.local_port);
  if (theirs.empty() || ours.empty()) return std::nullopt;
  std::size_t start = 0;
  while (start < table.size()) {
    std::size_t end = table.find('\n', start);
    if (end == std::string_view::npos) end = table.size();
    std::istringstream line{std::string(table.substr(start, end - start))};
    start = end + 1;
    // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned uid = 0;
    if (!(line >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (one_of(local, theirs) && one_of(remote, ours)) return uid;
  }
  return std::nullopt;
}

std::optional<unsigned> local_peer_owner(const http::ConnectionEnds& ends) {
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    if (auto uid = owner_in_table(read_table(path), ends)) return uid;
  }
  return std::nullopt;
}

std::optional<std::string> refuse_unless_own_peer(const http::ConnectionEnds& ends) {
  const auto owner = local_peer_owner(ends);
  if (!owner) {
    return fmt::format("Port {} is held by a program this window cannot identify; the daemon's settings were not sent",
                       ends.peer_port);
  }
  if (*owner == 0 || *owner == getuid()) return std::nullopt;
  return fmt::format("Port {} is held by another user's program (uid {}); the daemon's settings were not sent",
                     ends.peer_port, *owner);
}

}  // namespace zilvane::node
