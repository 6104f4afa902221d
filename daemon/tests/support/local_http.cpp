/*
 * Makes one blocking HTTP request per call through a fresh curl handle, and hands out loopback
 * ports for servers under test. Curl feeds the reply through two callbacks that fill the HttpReply
 * in place, and a transfer that fails is reported in its error field rather than thrown. The port
 * picker lists the ports outside the kernel's ephemeral range, then walks them from a random start
 * until one can be both locked and bound.
 */
#include "support/local_http.hpp"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zilvane::test {
namespace {

// Curl may call this many times for one body, so it appends. Returning anything but the full byte
// count would make curl abort the transfer.
size_t collect_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// Curl passes one whole header line per call. "Content-Type: text/plain" is stored as content-type
// with the value text/plain, so lookups must use lower case; a repeated header keeps its last
// value.
size_t collect_header(char* data, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  std::string line(data, size * n);
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
    (*headers)[name] = value;
  } else if (line.rfind("HTTP/", 0) == 0) {
    headers->clear();  // a new reply head (after 100 Continue)
  }
  return size * n;
}

}  // namespace

HttpReply local_http(const HttpCall& call) {
  HttpReply reply;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    reply.error = "curl_easy_init failed";
    return reply;
  }
  curl_slist* headers = nullptr;
  for (const auto& h : call.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // Keeps curl from using signals for its timeouts, which is needed when several threads make
  // requests.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(call.timeout.count()));
  if (call.method == "HEAD") {
    // Setting only the method name to HEAD would leave curl waiting for a body that never comes.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (call.method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }
  if (call.body) {
    // Curl does not copy this data, so call.body must live until the transfer ends. The explicit
    // size lets a body contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body->size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, collect_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  const CURLcode rc = curl_easy_perform(curl);
  // An HTTP status such as 404 still counts as CURLE_OK here; error is for transfers that did not
  // complete.
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  } else {
    reply.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return reply;
}

namespace {

// The kernel's range for outgoing connections' local ports. A port inside it
// can be taken by any client connecting somewhere between the moment we pick
// it and the moment the server under test binds it.
std::pair<unsigned, unsigned> ephemeral_range() {
  // These values stand when the file cannot be read or holds an unusable range.
  unsigned low = 32768, high = 60999;
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  unsigned l = 0, h = 0;
  if (in >> l >> h && l > 0 && h >= l) {
    low = l;
    high = h;
  }
  return {low, high};
}

bool bindable(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  // No SO_REUSEADDR: a port with connections still in TIME_WAIT is skipped.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::uint16_t free_loopback_port() {
  // Ports are claimed with a lock file per port, held until this process
  // ends, so test processes running side by side never pick the same one.
  static std::mutex mu;
  static std::set<std::uint16_t> mine;
  std::lock_guard lock(mu);
  const std::string dir = "/tmp/zilvane-test-ports-" + std::to_string(::getuid());
  ::mkdir(dir.c_str(), 0700);
  std::vector<std::uint16_t> candidates;
  const auto [low, high] = ephemeral_range();
  // With the range 32768 to 60999 this leaves 10000 to 32767 and 61000 to 65535, 27304 ports in
  // all.
  for (unsigned p = 10000; p < 65536; ++p) {
    if (p < low || p > high) candidates.push_back(static_cast<std::uint16_t>(p));
  }
  if (candidates.empty()) throw std::runtime_error("no loopback ports outside the ephemeral range");
  std::mt19937_64 rng(std::random_device{}() ^ (static_cast<std::uint64_t>(::getpid()) << 20));
  // A random start keeps processes running side by side from all trying the same ports first; the
  // modulo below wraps round so each candidate is tried once.
  const std::size_t start = std::uniform_int_distribution<std::size_t>(0, candidates.size() - 1)(rng);
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const std::uint16_t port = candidates[(start + k) % candidates.size()];
    if (mine.count(port)) continue;
    const std::string path = dir + "/" + std::to_string(port);
    // The lock belongs to the open file, so a descriptor inherited by an executed child would keep
    // the claim alive after this process ends; O_CLOEXEC prevents that.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    // Probed only under the lock, so no other process using these lock files is testing or handing
    // out this port meanwhile. Closing fd on failure gives the claim back.
    if (!bindable(port)) {
      ::close(fd);
      continue;
    }
    mine.insert(port);  // fd stays open: the claim lasts as long as the process
    return port;
  }
  throw std::runtime_error("no free loopback port");
}

}  // namespace zilvane::test
