#include "http_transfer.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "content_decoding.hpp"
#include "unicode_text.hpp"

namespace zilvane::http {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string charset_of(std::string_view content_type) {
  std::string ct = lower(content_type);
  auto pos = ct.find("charset=");
  if (pos == std::string::npos) return {};
  std::string cs = ct.substr(pos + 8);
  auto end = cs.find_first_of("; \t");
  if (end != std::string::npos) cs.resize(end);
  if (cs.size() >= 2 && cs.front() == '"' && cs.back() == '"') cs = cs.substr(1, cs.size() - 2);
  return cs;
}

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::optional<std::uint64_t> announced_length(CURL* h) {
  curl_off_t len = -1;
  if (curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) != CURLE_OK || len < 0) return std::nullopt;
  return static_cast<std::uint64_t>(len);
}

thread_local std::shared_ptr<MemoryCharge> current_charge;

// The only encodings a kept body is asked for and taken in: their decoders
// keep a window of 32 KiB (zstd's alone may take 128 MiB).
constexpr const char* kOfferedEncodings = "gzip, deflate";
struct Sink {
  std::string body;
  std::size_t limit = 0;
  bool keep = true;
  bool overflow = false;
  const std::function<bool(std::string_view, std::optional<std::uint64_t>)>* pieces = nullptr;
  CURL* handle = nullptr;
  // Asked before the body grows; what it granted.
  MemoryCharge* charge = nullptr;
  std::size_t body_charged = 0;
  bool refused = false;           // the charge had no room
  bool unoffered_coding = false;  // compressed in an encoding not offered
  // The reply's codings, undone on the way to the body; it asks the
  // charge for its decoders itself.
  std::unique_ptr<DecoderChain> decoders;
  bool body_begun = false;  // a header line after it is a trailer

  bool take(std::size_t bytes) {
    if (charge == nullptr || charge->take(bytes)) return true;
    refused = true;
    return false;
  }
  // Gives back what the transfer holds but its caller does not get.
  void release(bool body_kept) {
    if (decoders) decoders->drop();
    if (charge != nullptr && !body_kept) charge->give_back(body_charged);
  }
};

// Room in the body for `needed` bytes. Each growth at least doubles the
// room, up to the cap, and is asked of the charge first, for the old buffer
// and the new one together while the body is copied over.
bool make_room(Sink& sink, std::size_t needed) {
  std::string& body = sink.body;
  if (needed <= body.capacity()) return true;
  const std::size_t room = std::max(needed, std::min(2 * body.capacity(), sink.limit));
  if (!sink.take(room)) return false;
  std::string bigger;
  bigger.reserve(room);  // exactly `room`: from an empty string
  bigger.append(body);
  body.swap(bigger);
  std::string().swap(bigger);
  if (sink.charge != nullptr) sink.charge->give_back(sink.body_charged);
  sink.body_charged = room;
  return true;
}

// Decoded bytes onto the kept body, within the cap.
bool keep(Sink& sink, std::string_view data) {
  if (sink.body.size() + data.size() > sink.limit) {
    sink.overflow = true;
    return false;
  }
  std::size_t needed = sink.body.size() + data.size();
  if (sink.body.empty()) {
    // Room for the whole announced body at once, so a large reply is not
    // copied as it grows (what is over the cap is refused above anyway).
    const auto announced = announced_length(sink.handle);
    if (announced && *announced <= sink.limit) needed = std::max(needed, static_cast<std::size_t>(*announced));
  }
  if (!make_room(sink, needed)) return false;
  sink.body.append(data);
  return true;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  if (sink->pieces != nullptr && *sink->pieces) {
    return (*sink->pieces)(std::string_view(data, n), announced_length(sink->handle)) ? n : 0;
  }
  if (!sink->keep) return n;
  sink->body_begun = true;
  return sink->decoders->write(std::string_view(data, n)) ? n : 0;
}

// Each header line of a reply whose body is decoded: one that names an
// encoding other than those offered ends the transfer before a byte of the
// body is decoded, and each layer that is taken is charged its decoder.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // The status line of another reply (after a redirect or a 100).
    sink->decoders->drop();
    sink->body_begun = false;
    return n;
  }
  constexpr std::string_view kName = "content-encoding:";
  if (sink->body_begun || line.size() < kName.size() || lower(line.substr(0, kName.size())) != kName) return n;
  switch (sink->decoders->add_all(line.substr(kName.size()))) {
    case DecoderChain::Added::yes: return n;
    case DecoderChain::Added::unknown: sink->unoffered_coding = true; return 0;
    case DecoderChain::Added::no_room: sink->refused = true; return 0;
    case DecoderChain::Added::too_many: return 0;
  }
  return 0;
}

// Why the body of a reply whose status arrived could not be read.
std::string body_error_text(CURLcode rc, const char* errbuf, const Sink& sink, std::size_t max_body) {
  if (sink.overflow) return fmt::format("reply body larger than {} bytes", max_body);
  if (sink.refused) return refusal_text(sink.charge, "no room for the reply among the replies in flight");
  if (sink.unoffered_coding) return "reply body compressed in an encoding that was not offered";
  if (sink.decoders && !sink.decoders->why().empty()) return sink.decoders->why();
  return *errbuf ? errbuf : curl_easy_strerror(rc);
}

struct Vetting {
  const std::function<std::optional<std::string>(const ConnectionEnds&)>* vet = nullptr;
  std::optional<std::string> refusal;
};

int on_connected(void* user, char* peer_ip, char* local_ip, int peer_port, int local_port) {
  auto* vetting = static_cast<Vetting*>(user);
  const ConnectionEnds ends{local_ip != nullptr ? local_ip : "", local_port, peer_ip != nullptr ? peer_ip : "",
                            peer_port};
  vetting->refusal = (*vetting->vet)(ends);
  return vetting->refusal ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* stop = static_cast<const std::stop_token*>(user);
  return stop->stop_requested() ? 1 : 0;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// Runs the transfer to its end, or until `stop` is requested. A stop wakes
// the wait on the sockets at once: a transfer that hears nothing from its
// server is not left to sit out a poll round (curl_easy_perform's waits
// last up to a second each). Nothing else needs the wait to end: libcurl
// shortens it to its own next deadline (the time limit, a stall check).
// Only a backstop: were a wake-up ever lost, the stop would still be seen.
constexpr int kLongestWaitMs = 60'000;

CURLcode run_transfer(CURL* e, const std::stop_token& stop) {
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), e) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  CURLcode rc = CURLE_ABORTED_BY_CALLBACK;
  {
    // Destroyed before the multi handle: it waits for a wake-up in progress.
    std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
    while (!stop.stop_requested()) {
      int running = 0;
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        rc = CURLE_OUT_OF_MEMORY;
        break;
      }
      if (running == 0) {
        int left = 0;
        const CURLMsg* msg = curl_multi_info_read(multi.get(), &left);
        rc = msg != nullptr && msg->msg == CURLMSG_DONE ? msg->data.result : CURLE_RECV_ERROR;
        break;
      }
      if (curl_multi_poll(multi.get(), nullptr, 0, kLongestWaitMs, nullptr) != CURLM_OK) {
        rc = CURLE_OUT_OF_MEMORY;
        break;
      }
    }
  }
  curl_multi_remove_handle(multi.get(), e);
  return rc;
}

}  // namespace

struct ConnectionPool::Impl {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Impl() {
    share = curl_share_init();
    if (share == nullptr) return;
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Impl() {
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[static_cast<std::size_t>(data) % CURL_LOCK_DATA_LAST].unlock();
  }
};

ChargeScope::ChargeScope(std::shared_ptr<MemoryCharge> charge)
    : outer_(std::exchange(current_charge, std::move(charge))) {}

ChargeScope::~ChargeScope() { current_charge = std::move(outer_); }

std::shared_ptr<MemoryCharge> charge_in_scope() { return current_charge; }

ConnectionPool::ConnectionPool() : impl_(std::make_unique<Impl>()) { global_init(); }
ConnectionPool::~ConnectionPool() = default;

Result<Response> perform(const Request& request) {
  global_init();
  const std::string& url = request.url;

  // Only absolute http/https URLs; never let curl guess a scheme.
  std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return Error(fmt::format("builder error: relative URL without a base or invalid URL ({})", url));
  }
  {
    char* scheme = nullptr;
    const bool web = curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme != nullptr &&
                     (std::string_view(scheme) == "http" || std::string_view(scheme) == "https");
    curl_free(scheme);
    if (!web) return Error(fmt::format("builder error: URL scheme is not allowed ({})", url));
  }

  std::unique_ptr<CURL, EasyDeleter> h(curl_easy_init());
  if (!h) return Error("error sending request: could not create a transfer handle");

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  for (const std::string& line : request.headers) {
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next == nullptr) return Error("error sending request: out of memory");
    (void)headers.release();
    headers.reset(next);
  }

  Sink sink;
  sink.limit = request.max_body;
  sink.keep = request.keep_body;
  sink.pieces = &request.on_piece;
  sink.handle = h.get();
  // Held for the transfer: a scope that ends meanwhile leaves it standing.
  const std::shared_ptr<MemoryCharge> charge = request.keep_body && !request.on_piece ? current_charge : nullptr;
  sink.charge = charge.get();
  sink.decoders = std::make_unique<DecoderChain>(sink.charge, [&sink](std::string_view data) { return keep(sink, data); });
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = h.get();
  curl_easy_setopt(e, CURLOPT_CURLU, parsed.get());
  if (request.pool != nullptr && request.pool->impl()->share != nullptr) {
    curl_easy_setopt(e, CURLOPT_SHARE, request.pool->impl()->share);
  }
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  const char* protocols = request.https_only ? "https" : "http,https";
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  if (request.stall_limit.count() > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_limit.count()));
  }
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* ca = std::getenv("CURL_CA_BUNDLE"); ca != nullptr && *ca != '\0') {
    curl_easy_setopt(e, CURLOPT_CAINFO, ca);
  }
  curl_easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.0/8,::1");
  if (request.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (request.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.body || request.method == "POST") {
      const std::string_view body = request.body ? std::string_view(*request.body) : std::string_view("");
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
  }
  if (!request.on_piece && request.keep_body) {
    // A long reward list comes in a quarter of its bytes or less. What the
    // sink counts against max_body is the decoded body, so a small reply
    // that inflates past the cap is cut off there like a large one. A body
    // that is dropped is counted by nobody: it comes as stored, and the
    // time limit bounds it.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, kOfferedEncodings);
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);  // decoded here, each stream checked whole
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &sink);
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &request.stop);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  Vetting vetting{&request.vet_connection, std::nullopt};
  if (request.vet_connection) {
    // A libcurl that cannot run the check would send the request
    // unchecked: then nothing is sent at all.
    if (curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_connected) != CURLE_OK ||
        curl_easy_setopt(e, CURLOPT_PREREQDATA, &vetting) != CURLE_OK) {
      return Error(fmt::format("error sending request for url ({}): this libcurl cannot check the connection "
                               "before the request goes over it",
                               url));
    }
  }

  CURLcode rc = run_transfer(e, request.stop);
  // A compressed body cut short arrives without a fault of the transfer's.
  if (rc == CURLE_OK && !sink.decoders->whole()) rc = CURLE_BAD_CONTENT_ENCODING;
  sink.release(rc == CURLE_OK);
  if (vetting.refusal) return Error(std::move(*vetting.refusal));
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  const char* ct = nullptr;
  curl_easy_getinfo(e, CURLINFO_CONTENT_TYPE, &ct);

  Response reply;
  reply.status = status;
  reply.content_type = ct != nullptr ? ct : "";
  reply.content_length = announced_length(e);
  if (rc == CURLE_OK) {
    reply.body = std::move(sink.body);
    return reply;
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    return Error(fmt::format("error sending request for url ({}): request cancelled", url));
  }
  // A redirect that may not or cannot be followed leaves no reply to read.
  const bool redirect_failed = rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_TOO_MANY_REDIRECTS;
  if (status >= 100 && !redirect_failed) {
    reply.body_unreadable = true;
    reply.body_error = body_error_text(rc, errbuf, sink, request.max_body);
    return reply;
  }
  return Error(fmt::format("error sending request for url ({}): {}", url,
                           *errbuf ? errbuf : curl_easy_strerror(rc)));
}

std::string encode_path_segment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (s == "." || s == "..") return s.size() == 1 ? "%2E" : "%2E%2E";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // ASCII only: the unreserved set does not change with the locale.
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (alnum || c == '-' || c == '.' || c == '_' || c == '~') {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

namespace {

bool is_latin1(std::string_view content_type) {
  const std::string cs = charset_of(content_type);
  return cs == "iso-8859-1" || cs == "latin1" || cs == "latin-1" || cs == "l1" || cs == "iso8859-1";
}

}  // namespace

std::size_t reply_text_size(std::string_view body, std::string_view content_type) {
  if (!is_latin1(content_type)) return text::utf8_lossy_size(body);
  // Each byte from 0x80 on takes two.
  return body.size() + static_cast<std::size_t>(std::count_if(body.begin(), body.end(), [](char c) {
           return static_cast<unsigned char>(c) >= 0x80;
         }));
}

bool charge_text(std::size_t bytes) {
  const std::shared_ptr<MemoryCharge> charge = current_charge;
  return !charge || charge->take(bytes);
}

std::string text_refusal() {
  return refusal_text(current_charge.get(), "no room for its text among the replies in flight");
}

std::string refusal_text(const MemoryCharge* charge, std::string_view no_room) {
  return std::string(charge != nullptr && charge->refused_past_ceiling() ? kTooLargeForOneCall : no_room);
}

std::string reply_text(std::string_view body, std::string_view content_type) {
  if (is_latin1(content_type)) {
    std::string out;
    out.reserve(reply_text_size(body, content_type));
    for (char ch : body) text::append_utf8(out, static_cast<unsigned char>(ch));
    return out;
  }
  return text::utf8_lossy(body);
}

std::string quoted_reply_text(std::string_view body, std::string_view content_type) {
  // A byte of the body makes at most three of text.
  const std::string start = reply_text(body.substr(0, bounds::kQuotedBodyBytes), content_type);
  return std::string(text::utf8_prefix(start, bounds::kQuotedBodyBytes));
}

}  // namespace zilvane::http
