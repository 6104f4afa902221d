/*
 * Receives GNSS corrections from an NTRIP caster over TCP and passes them on, frame by frame, to a
 * channel and, if configured, a serial port. The supervisor runs one client at a time and pauses
 * between runs. A run checks its settings, connects, sends a request carrying a position, then
 * reads the status line and, for HTTP replies, the headers. After that, bytes flow through
 * ChunkedDecoder, when the reply is chunked, into Rtcm3Framer, whose checked frames go out.
 * Handshake and stream share one CasterConnection, because its buffer may already hold stream
 * bytes read along with the reply.
 */
#include "gnss/ntrip.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "logging.hpp"
#include "sync.hpp"
#include "unicode_text.hpp"

namespace zilvane::ntrip {
namespace {

using namespace std::chrono;

spdlog::logger& lg() { return log::get("zilvane_daemon::ntrip"); }

// The two text limits count bytes after append_latin1, so a reply byte of 0x80 or above counts
// twice.
constexpr std::size_t kMaxStatusLine = 256;
constexpr std::size_t kMaxHeaders = 8192;
constexpr std::size_t kReadBuffer = 4096;
// Longest single wait in resolve, connect and fill. These waits cannot be woken by the stop token,
// so this value bounds how long a stop request goes unnoticed there.
constexpr milliseconds kConnectSlice{100};

std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass, so UTF-8 text is accepted. The cast to unsigned matters: with a
    // signed char those bytes would be negative and count as below 0x20.
    return u < 0x20 || u == 0x7F;
  });
}

std::string base64(std::string_view in) {
  // Four characters for each started group of three bytes: 5 bytes give 4 * ((5 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Remainders for the 256 possible top bytes, built once on first use; the static local makes that
// initialisation thread-safe. For i = 1 the bit starts at 0x10000, reaches 0x1000000 on the eighth
// shift and is reduced by the polynomial, so entry 1 is 0x864CFB.
const std::array<std::uint32_t, 256>& crc_table() {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i << 16;
      for (int k = 0; k < 8; ++k) {
        c <<= 1;
        if (c & 0x1000000) c ^= 0x1864CFB;
      }
      t[i] = c & 0xFFFFFF;
    }
    return t;
  }();
  return table;
}

// printf's fixed notation rounds the exact binary value, ties to even.
template <class... A>
std::string printf_text(const char* format, A... args) {
  // The first call only measures and the second writes. Its size argument is one larger than the
  // string because snprintf also stores a NUL. A formatting error (negative n) gives an empty
  // string.
  const int n = std::snprintf(nullptr, 0, format, args...);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  std::snprintf(out.data(), out.size() + 1, format, args...);
  return out;
}

// Degrees and minutes of one coordinate: "ddmm.mmmmmmm" with `deg_digits`.
std::string coordinate(double value, int deg_digits) {
  const double a = std::fabs(value);
  std::uint32_t d = 0;
  // Converting a double outside the range of uint32_t is undefined behaviour, so NaN and huge
  // values are caught before the cast.
  if (std::isnan(a) || a <= 0) d = 0;
  else if (a >= 4294967295.0) d = UINT32_MAX;
  else d = static_cast<std::uint32_t>(a);
  // The sign is dropped here; build_gga_sentence expresses it as a hemisphere letter. With two
  // degree digits 48.1173 gives d = 48 and 0.1173 * 60 = 7.038 minutes, so "4807.0380000". The
  // minutes are padded to ten characters, which keeps the leading zero.
  const double minutes = (a - static_cast<double>(d)) * 60.0;
  return printf_text("%0*u%010.7f", deg_digits, d, minutes);
}

// A reply byte taken as the character with that code (0x80..0xFF become two
// bytes of UTF-8).
void append_latin1(std::string& out, unsigned char byte) {
  if (byte < 0x80) {
    out.push_back(static_cast<char>(byte));
  } else {
    // Example: 0xE9 becomes 0xC3 (0xC0 | 3) followed by 0xA9 (0x80 | 0x29).
    out.push_back(static_cast<char>(0xC0 | (byte >> 6)));
    out.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
  }
}

// Lowercase copy for header name comparison.
std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Result of read_headers: lines is filled only for Ok, error only for ReadError.
struct HeaderBlock {
  enum class Kind { Ok, TooLong, ReadError, Closed, Timeout, Stopped };
  Kind kind = Kind::Ok;
  std::vector<std::string> lines;
  std::string error;
};

// Reads the header block up to its empty line (an empty block included).
HeaderBlock read_headers(CasterConnection& conn, steady_clock::time_point deadline, std::stop_token st) {
  std::string text;
  for (;;) {
    std::uint8_t b = 0;
    const auto r = conn.read_byte(b, deadline, st);
    if (r.status == IoStatus::Timeout) return {HeaderBlock::Kind::Timeout, {}, {}};
    if (r.status == IoStatus::Stopped) return {HeaderBlock::Kind::Stopped, {}, {}};
    if (r.status == IoStatus::Eof) return {HeaderBlock::Kind::Closed, {}, {}};
    if (r.status == IoStatus::Error) return {HeaderBlock::Kind::ReadError, {}, r.error};
    append_latin1(text, b);
    // Tested after each byte, so reading stops exactly at the empty line and the stream bytes
    // behind it stay in the connection's buffer. The two equality tests catch a block without
    // headers, where the empty line comes first. Bare LF endings are accepted too.
    const bool complete = text == "\r\n" || text == "\n" || text.ends_with("\r\n\r\n") || text.ends_with("\n\n");
    if (complete) break;
    // Checked after the completeness test, so a block whose last byte crosses the limit is still
    // accepted.
    if (text.size() > kMaxHeaders) return {HeaderBlock::Kind::TooLong, {}, {}};
  }
  HeaderBlock out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto lf = text.find('\n', start);
    if (lf == std::string::npos) lf = text.size();
    std::string line = text.substr(start, lf - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) out.lines.push_back(std::move(line));
    start = lf + 1;
  }
  return out;
}

// Header names and values are compared without regard to case, and "chunked" may stand anywhere in
// the value, as in "gzip, chunked". Lines without a colon are skipped.
bool is_chunked(const std::vector<std::string>& headers) {
  for (const auto& h : headers) {
    const auto colon = h.find(':');
    if (colon == std::string::npos) continue;
    if (lower(text::trim(std::string_view(h).substr(0, colon))) != "transfer-encoding") continue;
    if (lower(h.substr(colon + 1)).find("chunked") != std::string::npos) return true;
  }
  return false;
}

struct Lookup {
  enum class Kind { Ok, Failed, Timeout, Stopped };
  Kind kind = Kind::Failed;
  addrinfo* result = nullptr;  // Ok: owned by the caller (freeaddrinfo)
  std::string error;
};

// Name resolution under the connection's time limit. The system resolver
// cannot be interrupted, so it runs on a thread of its own; a lookup that is
// given up on finishes there and frees its own result.
Lookup resolve(const std::string& host, std::uint16_t port, steady_clock::time_point deadline,
               std::stop_token st) {
  // State shared by the waiting caller and the resolver thread. Both hold it through a shared_ptr,
  // so it outlives whichever side finishes first. The mutex guards the fields below it and decides
  // who owns res: the caller once done is set, the thread if abandoned was set before that.
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    int rc = 0;
    int err = 0;
    addrinfo* res = nullptr;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, host, service = std::to_string(port)] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    // errno is saved at once, before the lock or another call can change it. It is used only when
    // rc is EAI_SYSTEM.
    const int err = errno;
    std::lock_guard lock(shared->m);
    // The caller has gone and nobody will read the result, so it is freed here. There is a list to
    // free only when the lookup succeeded.
    if (shared->abandoned) {
      if (rc == 0) ::freeaddrinfo(res);
      return;
    }
    shared->rc = rc;
    shared->err = err;
    shared->res = res;
    shared->done = true;
    shared->cv.notify_all();
  }).detach();

  std::unique_lock lock(shared->m);
  for (;;) {
    // done is tested before the time limit, so a result that arrives at the last moment is used
    // and not leaked.
    if (shared->done) break;
    if (st.stop_requested() || steady_clock::now() >= deadline) {
      shared->abandoned = true;
      return {st.stop_requested() ? Lookup::Kind::Stopped : Lookup::Kind::Timeout, nullptr, {}};
    }
    // The extra millisecond makes up for duration_cast rounding down; without it the last fraction
    // of a millisecond would give a wait of zero and a busy loop.
    shared->cv.wait_for(lock, std::min(duration_cast<milliseconds>(deadline - steady_clock::now()) + 1ms,
                                       milliseconds(kConnectSlice)));
  }
  if (shared->rc != 0) {
    return {Lookup::Kind::Failed, nullptr,
            shared->rc == EAI_SYSTEM ? os_error(shared->err) : std::string(::gai_strerror(shared->rc))};
  }
  return {Lookup::Kind::Ok, shared->res, {}};
}

}  // namespace

// ---- caster status line -----------------------------------------------------

std::optional<StatusLine> parse_status_line(std::string_view line) {
  const auto fields = text::split_whitespace(line);
  if (fields.size() < 2) return std::nullopt;
  const auto proto = fields[0];
  if (proto.size() >= 4) {
    if (proto.substr(0, 4) != "HTTP") return std::nullopt;
  } else if (proto != "ICY") {
    return std::nullopt;
  }
  auto code_text = fields[1];
  // from_chars does not accept a leading plus, so one is removed by hand. A lone "+" leaves
  // nothing and is refused.
  if (!code_text.empty() && code_text.front() == '+') code_text.remove_prefix(1);
  if (code_text.empty()) return std::nullopt;
  std::uint16_t code = 0;
  const auto [p, ec] = std::from_chars(code_text.data(), code_text.data() + code_text.size(), code);
  // The number must fill the whole field and fit 16 bits: "200OK" stops early and "70000" is out
  // of range, so both are refused.
  if (ec != std::errc() || p != code_text.data() + code_text.size()) return std::nullopt;
  return StatusLine{code, std::string(line)};
}

// ---- position report ----------------------------------------------------------

Position report_position(const gps::GpsStatus& gps, const LocationConfig& node) {
  // Without a fix the configured location is reported, even if older coordinates are still in the
  // record. With a fix, each missing value falls back to its configured counterpart on its own.
  if (gps.gps_fix_quality == 0) return {node.latitude, node.longitude, node.altitude_m};
  return {gps.gps_latitude.value_or(node.latitude), gps.gps_longitude.value_or(node.longitude),
          gps.gps_altitude_m.value_or(node.altitude_m)};
}

std::string build_gga_sentence(double latitude, double longitude, double altitude_m,
                               system_clock::time_point now) {
  // Rounded down explicitly, so a fraction of a second cannot move the sentence to the next
  // second.
  const std::time_t t = system_clock::to_time_t(floor<seconds>(now));
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  const std::string alt = printf_text("%.1f", altitude_m);
  // The quality, satellite and HDOP fields are the constants 1, 12 and 1.0, whatever the receiver
  // reported. At 12:35:19 UTC, 48.1173, 11.5 and 545.4 m give
  // "GPGGA,123519.00,4807.0380000,N,01130.0000000,E,1,12,1.0,545.4,M,0.0,M,,".
  const std::string body = fmt::format("GPGGA,{:02}{:02}{:02}.00,{},{},{},{},1,12,1.0,{},M,0.0,M,,", tm.tm_hour,
                                       tm.tm_min, tm.tm_sec, coordinate(latitude, 2), latitude < 0 ? "S" : "N",
                                       coordinate(longitude, 3), longitude < 0 ? "W" : "E", alt);
  unsigned sum = 0;
  // The checksum covers the body alone; the "$" and "*" are added afterwards and must stay out of
  // it.
  for (unsigned char c : body) sum ^= c;
  return fmt::format("${}*{:02X}", body, sum);
}

// ---- RTCM3 framing ------------------------------------------------------------

std::uint32_t crc24q(std::span<const std::uint8_t> data) {
  const auto& t = crc_table();
  std::uint32_t crc = 0;
  // The top byte of the 24-bit register, combined with the input byte, selects the table entry;
  // the mask keeps the shifted register within 24 bits. The start value is 0, so empty input gives
  // 0.
  for (auto b : data) crc = ((crc << 8) & 0xFFFFFF) ^ t[((crc >> 16) ^ b) & 0xFF];
  return crc;
}

// Space is reclaimed here and not in next(), which only moves head_ forward. Draining a buffer
// full of frames therefore shifts no bytes.
void Rtcm3Framer::push(std::span<const std::uint8_t> bytes) {
  compact();
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

void Rtcm3Framer::compact() {
  if (head_ == 0) return;
  if (head_ == buf_.size()) {
    buf_.clear();
  } else if (head_ >= 4096 || head_ * 2 >= buf_.size()) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(head_));
  } else {
    return;
  }
  head_ = 0;
}

// Returns the next frame whose checksum matches, copied out of the buffer, or nothing until more
// bytes are pushed. Call it repeatedly after each push, since one push can complete several
// frames.
std::optional<RtcmFrame> Rtcm3Framer::next() {
  while (buffered() >= 3) {
    const std::uint8_t* p = buf_.data() + head_;
    if (p[0] != 0xD3) {
      ++head_;
      ++dropped_;
      continue;
    }
    // The length is ten bits: the low two of the second byte and the whole third byte. Header
    // bytes D3 00 13 give len = 19 and, with three header and three checksum bytes, size = 25. The
    // largest frame is 1023 + 6 = 1029 bytes.
    const std::size_t len = (static_cast<std::size_t>(p[1] & 0x03) << 8) | p[2];
    const std::size_t size = len + 6;
    // An incomplete frame stays in the buffer with head_ unmoved, and the next call starts from
    // the same byte.
    if (buffered() < size) return std::nullopt;
    const std::uint32_t want = (static_cast<std::uint32_t>(p[size - 3]) << 16) |
                               (static_cast<std::uint32_t>(p[size - 2]) << 8) | p[size - 1];
    // The checksum covers header and payload. On a mismatch just one byte is skipped, not the
    // whole supposed frame: the 0xD3 may have been ordinary data with a real frame beginning
    // inside the span.
    if (crc24q({p, size - 3}) != want) {
      ++head_;
      ++dropped_;
      continue;
    }
    RtcmFrame frame(p, p + size);
    head_ += size;
    return frame;
  }
  return std::nullopt;
}

// Removes chunked framing and appends the payload to out. The state lives in members, so input may
// be split at any byte. "5\r\nhello\r\n0\r\n\r\n" appends "hello" and ends in Done. On malformed
// input it returns false, but payload decoded earlier in the same call remains in out.
bool ChunkedDecoder::feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out) {
  std::size_t i = 0;
  // Runs when a size line is complete. Size zero marks the last chunk and leads to the trailer;
  // otherwise State::Data starts with at least one byte to take.
  auto end_of_size = [&] {
    if (size_ == 0) {
      state_ = State::Trailer;
      trailer_line_ = 0;
    } else {
      state_ = State::Data;
      remaining_ = size_;
    }
  };
  while (i < in.size()) {
    const std::uint8_t c = in[i];
    switch (state_) {
      case State::Size: {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        if (v >= 0) {
          // Eight hex digits, leading zeros included, keep the size below 2^32, so size_ cannot
          // overflow. "1A" builds up as 1, then 1 * 16 + 10 = 26.
          if (++digits_ > 8) return state_ = State::Failed, false;
          size_ = size_ * 16 + static_cast<std::uint64_t>(v);
        } else if (digits_ == 0) {
          return state_ = State::Failed, false;
        } else if (c == ';' || c == ' ' || c == '\t') {
          state_ = State::Ext;
        } else if (c == '\r') {
          state_ = State::SizeLf;
        } else if (c == '\n') {
          end_of_size();
        } else {
          return state_ = State::Failed, false;
        }
        ++i;
        break;
      }
      case State::Ext:
        if (c == '\n') end_of_size();
        ++i;
        break;
      case State::SizeLf:
        if (c != '\n') return state_ = State::Failed, false;
        end_of_size();
        ++i;
        break;
      case State::Data: {
        // Takes what this input holds of the chunk; the rest is counted in remaining_ and follows
        // in a later call.
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size() - i));
        out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(i),
                   in.begin() + static_cast<std::ptrdiff_t>(i + take));
        i += take;
        remaining_ -= take;
        if (remaining_ == 0) state_ = State::DataCr;
        break;
      }
      case State::DataCr:
      case State::DataLf:
        // A chunk's data must be followed by CR LF or a bare LF. Once the CR has been seen, only
        // LF is accepted. The size and digit count are reset here for the next size line.
        if (c == '\r' && state_ == State::DataCr) {
          state_ = State::DataLf;
        } else if (c == '\n') {
          state_ = State::Size;
          size_ = 0;
          digits_ = 0;
        } else {
          return state_ = State::Failed, false;
        }
        ++i;
        break;
      case State::Trailer:
        if (c == '\n') {
          // An LF on a line without characters ends the body; CR is not counted. After "0\r\n" the
          // next "\r\n" therefore finishes at once, while a trailer header needs one more empty
          // line.
          if (trailer_line_ == 0) state_ = State::Done;
          trailer_line_ = 0;
        } else if (c != '\r') {
          ++trailer_line_;
        }
        ++i;
        break;
      case State::Done:
        // Bytes after the end of the body are ignored and do not count as an error.
        return true;
      case State::Failed:
        return false;
    }
  }
  return true;
}

// ---- request --------------------------------------------------------------------

Status check_ntrip_settings(const NtripConfig& cfg) {
  if (has_control(cfg.caster_url)) return Error("Refusing NTRIP settings: caster_url contains a control character");
  if (cfg.caster_url.find('@') != std::string::npos) return Error("Refusing NTRIP settings: caster_url contains '@'");
  if (has_control(cfg.mountpoint)) return Error("Refusing NTRIP settings: mountpoint contains a control character");
  if (cfg.username && has_control(*cfg.username)) {
    return Error("Refusing NTRIP settings: username contains a control character");
  }
  return {};
}

std::optional<std::string> ntrip_credentials(const NtripConfig& cfg) {
  // Both values must be set and the username must not be empty. An empty password is allowed and
  // encodes as "name:".
  if (!cfg.username || !cfg.password || cfg.username->empty()) return std::nullopt;
  return base64(*cfg.username + ":" + *cfg.password);
}

// caster_url is used as a bare host name, both here and in the name lookup, so it carries no
// scheme or path. The empty line at the end completes the request.
std::string build_ntrip_request(const NtripConfig& cfg, std::optional<std::string_view> gga) {
  std::string req = fmt::format(
      "GET /{} HTTP/1.1\r\nHost: {}:{}\r\nUser-Agent: NTRIP ZilvaneDaemon/1.0\r\nNtrip-Version: Ntrip/2.0\r\n",
      cfg.mountpoint, cfg.caster_url, cfg.port);
  if (gga) req += fmt::format("Ntrip-GGA: {}\r\n", *gga);
  if (const auto cred = ntrip_credentials(cfg)) req += fmt::format("Authorization: Basic {}\r\n", *cred);
  req += "Connection: close\r\n\r\n";
  return req;
}

// ---- caster connection -----------------------------------------------------------

CasterConnection::Connected CasterConnection::connect(const std::string& host, std::uint16_t port,
                                                      milliseconds timeout, std::stop_token st) {
  const auto deadline = steady_clock::now() + timeout;
  addrinfo* res = nullptr;
  switch (const auto lookup = resolve(host, port, deadline, st); lookup.kind) {
    case Lookup::Kind::Ok: res = lookup.result; break;
    case Lookup::Kind::Failed:
      return {nullptr, ConnectFailure::Failed, "failed to lookup address information: " + lookup.error};
    case Lookup::Kind::Timeout: return {nullptr, ConnectFailure::Timeout, {}};
    case Lookup::Kind::Stopped: return {nullptr, ConnectFailure::Stopped, {}};
  }
  std::string last_error = "no addresses";
  Connected out{nullptr, ConnectFailure::Failed, {}};
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_error = os_error(errno);
      continue;
    }
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    int err = rc == 0 ? 0 : errno;
    if (err == EINPROGRESS) {
      // Assumed until the socket reports otherwise: leaving the loop at the deadline keeps this
      // value, while a completed attempt overwrites it.
      err = ETIMEDOUT;
      for (;;) {
        if (st.stop_requested()) {
          ::close(fd);
          ::freeaddrinfo(res);
          return {nullptr, ConnectFailure::Stopped, {}};
        }
        const auto now = steady_clock::now();
        if (now >= deadline) break;
        const auto wait = std::min(duration_cast<milliseconds>(deadline - now) + milliseconds(1), kConnectSlice);
        pollfd p{fd, POLLOUT, 0};
        const int pr = ::poll(&p, 1, static_cast<int>(wait.count()));
        if (pr > 0) {
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          break;
        }
        if (pr < 0 && errno != EINTR) {
          err = errno;
          break;
        }
      }
    }
    if (err == 0) {
      ::freeaddrinfo(res);
      // The connection takes ownership of fd and its destructor closes it. Paths that give up on a
      // socket close it themselves, and the address list is freed on each way out.
      out.conn.reset(new CasterConnection(fd));
      out.failure = ConnectFailure::None;
      return out;
    }
    ::close(fd);
    if (steady_clock::now() >= deadline) {
      ::freeaddrinfo(res);
      return {nullptr, ConnectFailure::Timeout, {}};
    }
    last_error = os_error(err);
  }
  ::freeaddrinfo(res);
  out.error = last_error;
  return out;
}

CasterConnection::~CasterConnection() { ::close(fd_); }

// Sends everything or returns an error. The socket is non-blocking, so a partial send advances
// done and a full send buffer leads to a wait of up to 100 ms. The ten seconds cover the whole
// call and are checked when no progress was made.
Status CasterConnection::write_all(std::string_view data) {
  const auto deadline = steady_clock::now() + seconds(10);
  std::size_t done = 0;
  while (done < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would by
    // default end the process.
    const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return Error(os_error(errno));
    if (steady_clock::now() >= deadline) return Error("write timed out");
    pollfd p{fd_, POLLOUT, 0};
    ::poll(&p, 1, 100);
  }
  return {};
}

// Refills the buffer from its start, overwriting what is there, so callers must have consumed
// everything (pos_ == end_). It tries recv before waiting, so even a zero timeout picks up bytes
// that have already arrived.
CasterConnection::Read CasterConnection::fill(milliseconds timeout, std::stop_token st) {
  const auto deadline = steady_clock::now() + timeout;
  for (;;) {
    if (st.stop_requested()) return {IoStatus::Stopped, 0, {}};
    const ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
    if (n > 0) {
      pos_ = 0;
      end_ = static_cast<std::size_t>(n);
      return {IoStatus::Ok, end_, {}};
    }
    if (n == 0) return {IoStatus::Eof, 0, {}};
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return {IoStatus::Error, 0, os_error(errno)};
    const auto now = steady_clock::now();
    if (now >= deadline) return {IoStatus::Timeout, 0, {}};
    const auto wait = std::min(duration_cast<milliseconds>(deadline - now) + milliseconds(1), kConnectSlice);
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) < 0 && errno != EINTR) {
      return {IoStatus::Error, 0, os_error(errno)};
    }
  }
}

// Hands out buffered bytes first, without waiting, which is how stream data received along with
// the reply header reaches the decoder. It may return less than out can hold: 1000 buffered bytes
// give 1000, even for a 4096-byte out.
CasterConnection::Read CasterConnection::read_some(std::span<std::uint8_t> out, milliseconds timeout,
                                                   std::stop_token st) {
  if (pos_ == end_) {
    const auto r = fill(timeout, st);
    if (r.status != IoStatus::Ok) return r;
  }
  const std::size_t n = std::min(out.size(), end_ - pos_);
  std::copy_n(buf_.data() + pos_, n, out.data());
  pos_ += n;
  return {IoStatus::Ok, n, {}};
}

CasterConnection::Read CasterConnection::read_byte(std::uint8_t& b, steady_clock::time_point deadline,
                                                   std::stop_token st) {
  if (pos_ == end_) {
    const auto now = steady_clock::now();
    // The limit is a fixed point in time, so it does not start again with each byte. Once it has
    // passed, fill gets zero and makes one last attempt.
    const auto left = deadline > now ? duration_cast<milliseconds>(deadline - now) : milliseconds(0);
    const auto r = fill(left, st);
    if (r.status != IoStatus::Ok) return r;
  }
  b = buf_[pos_++];
  return {IoStatus::Ok, 1, {}};
}

ReplyLine read_status_line(CasterConnection& conn, steady_clock::time_point deadline, std::stop_token st) {
  std::string text;
  for (;;) {
    std::uint8_t b = 0;
    const auto r = conn.read_byte(b, deadline, st);
    if (r.status == IoStatus::Timeout) return {ReplyLine::Kind::Timeout, {}};
    if (r.status == IoStatus::Stopped) return {ReplyLine::Kind::Stopped, {}};
    if (r.status == IoStatus::Eof) return {ReplyLine::Kind::Closed, {}};
    if (r.status == IoStatus::Error) return {ReplyLine::Kind::ReadError, r.error};
    append_latin1(text, b);
    // Only CR LF ends the status line; a lone LF is kept as text. Stopping here leaves the
    // following bytes for read_headers or the stream.
    if (text.ends_with("\r\n")) break;
    if (text.size() > kMaxStatusLine) return {ReplyLine::Kind::TooLong, {}};
  }
  return {ReplyLine::Kind::Ok, std::string(text::trim(text))};
}

// ---- client -----------------------------------------------------------------------

Status run_ntrip_client(std::stop_token st, const StatusAccess& status, const LocationConfig& node_location,
                        RtcmSender rtcm_sender, const ClientOptions& opt) {
  std::optional<NtripConfig> settings;
  status.read([&](const RtkStatus& r, const gps::GpsStatus&) { settings = r.ntrip_config; });
  if (!settings) return Error("No NTRIP config available");
  // A private copy: settings changed during the run take effect with the next run.
  const NtripConfig cfg = *settings;
  if (auto ok = check_ntrip_settings(cfg); !ok) return ok.error();

  log::info(lg(), "NTRIP client connecting",
            {{"caster", cfg.caster_url}, {"port", cfg.port}, {"mountpoint", cfg.mountpoint}});
  auto c = CasterConnection::connect(cfg.caster_url, cfg.port, opt.connect_timeout, st);
  if (c.failure == CasterConnection::ConnectFailure::Timeout) return Error("NTRIP connection timeout");
  if (c.failure == CasterConnection::ConnectFailure::Stopped) return Error("NTRIP connection cancelled");
  if (!c.conn) return Error(fmt::format("NTRIP connection failed: {}", c.error));
  CasterConnection& conn = *c.conn;

  // Reads the position anew on each call, so the first request and later refreshes carry the
  // position current at that moment.
  auto current_gga = [&] {
    Position pos;
    status.read([&](const RtkStatus&, const gps::GpsStatus& g) { pos = report_position(g, node_location); });
    return build_gga_sentence(pos.latitude, pos.longitude, pos.altitude_m);
  };
  if (auto w = conn.write_all(build_ntrip_request(cfg, current_gga())); !w) return w.error();

  // One deadline for the status line and the headers together.
  const auto reply_deadline = steady_clock::now() + opt.reply_timeout;
  const auto line = read_status_line(conn, reply_deadline, st);
  switch (line.kind) {
    case ReplyLine::Kind::Ok: break;
    case ReplyLine::Kind::TooLong: return Error("NTRIP status line too long");
    case ReplyLine::Kind::ReadError: return Error(line.text);
    case ReplyLine::Kind::Closed: return Error("unexpected end of file before the NTRIP status line");
    case ReplyLine::Kind::Timeout: return Error("NTRIP caster reply timeout");
    case ReplyLine::Kind::Stopped: return Error("NTRIP connection cancelled");
  }
  const auto parsed = parse_status_line(line.text);
  if (!parsed) return Error(fmt::format("Invalid NTRIP status line: {}", line.text));
  log::info(lg(), "NTRIP status received", {{"status_line", parsed->status_line}});
  if (parsed->code != 200) return Error(fmt::format("NTRIP caster returned {}: {}", parsed->code, parsed->status_line));

  // An NTRIP 1.0 caster ("ICY 200 OK") starts the stream right after the
  // status line; an HTTP reply has a header block first.
  bool chunked = false;
  if (!parsed->status_line.starts_with("ICY")) {
    const auto headers = read_headers(conn, reply_deadline, st);
    switch (headers.kind) {
      case HeaderBlock::Kind::Ok: break;
      case HeaderBlock::Kind::TooLong: return Error("NTRIP headers too long");
      case HeaderBlock::Kind::ReadError: return Error(headers.error);
      case HeaderBlock::Kind::Closed: return Error("unexpected end of file in the NTRIP headers");
      case HeaderBlock::Kind::Timeout: return Error("NTRIP caster reply timeout");
      case HeaderBlock::Kind::Stopped: return Error("NTRIP connection cancelled");
    }
    for (const auto& h : headers.lines) log::debug(lg(), fmt::format("NTRIP header: {}", h));
    chunked = is_chunked(headers.lines);
  }
  log::info(lg(), "NTRIP connected, streaming RTCM3 corrections");
  status.write([](RtkStatus& r) { r.rtk_connected = true; });

  // Stays null when no port is configured or opening fails; corrections then go to the channel
  // alone.
  std::unique_ptr<serial::Stream> port;
  if (cfg.serial_port && !cfg.serial_port->empty()) {
    auto opened = opt.open_port(*cfg.serial_port, cfg.baud_rate);
    if (opened.stream) {
      port = std::move(opened.stream);
      log::info(lg(), "Serial port opened for RTCM3 forwarding", {{"port", *cfg.serial_port}, {"baud", cfg.baud_rate}});
    } else {
      log::warn(lg(), "Failed to open serial port — continuing without forwarding",
                {{"port", *cfg.serial_port}, {"error", opened.error ? opened.error->message : std::string()}});
    }
  }

  // Both keep state between reads, because chunk and frame boundaries can fall anywhere in the
  // received bytes. Being local, they start empty for each connection.
  Rtcm3Framer framer;
  ChunkedDecoder dechunk;
  std::vector<std::uint8_t> buf(kReadBuffer);
  std::vector<std::uint8_t> payload;
  std::uint64_t frames = 0;
  bool reported_full = false;
  // Starting at the present moment gives the caster the full stall time to send its first bytes.
  // The GGA timer starts here as well, because the request has already carried a position.
  auto last_data = steady_clock::now();
  auto gga_timer = last_data;
  const auto gga_period = seconds(cfg.gga_interval_secs);
  const auto stall_secs = duration_cast<seconds>(opt.stall_timeout).count();

  auto refresh_gga = [&] {
    if (cfg.gga_interval_secs == 0) return;
    const auto now = steady_clock::now();
    if (now - gga_timer < gga_period) return;
    // Set before sending, so a failed send is retried after a full period and not on the next
    // pass. Using the present time avoids a burst of catch-up sentences after a delay.
    gga_timer = now;
    const std::string gga = current_gga();
    log::debug(lg(), "GGA re-generated with current position");
    // Virtual-reference casters follow the position sent upstream.
    if (auto w = conn.write_all(gga + "\r\n"); !w) {
      log::warn(lg(), "Failed to send GGA to caster", {{"error", w.error().message()}});
    }
  };

  for (;;) {
    if (st.stop_requested()) break;
    bool enabled = false;
    status.read([&](const RtkStatus& r, const gps::GpsStatus&) { enabled = r.rtk_enabled; });
    if (!enabled) {
      log::info(lg(), "RTK disabled, stopping NTRIP client");
      break;
    }
    const auto now = steady_clock::now();
    if (now - last_data >= opt.stall_timeout) {
      log::warn(lg(), fmt::format("NTRIP stream stalled (no data for {}s) — reconnecting", stall_secs));
      break;
    }
    // Waits at most until the stall limit, so that it is noticed on time. With a poll interval of
    // 1 s and 300 ms left, the slice is 301 ms; the extra millisecond offsets the rounding down.
    const auto slice =
        std::min(opt.poll_interval, duration_cast<milliseconds>(opt.stall_timeout - (now - last_data)) + milliseconds(1));
    const auto r = conn.read_some(buf, slice, st);
    if (r.status == IoStatus::Timeout) {
      refresh_gga();
      continue;
    }
    if (r.status == IoStatus::Stopped) break;
    if (r.status == IoStatus::Eof) {
      log::info(lg(), "NTRIP stream ended (caster closed connection)");
      break;
    }
    if (r.status == IoStatus::Error) {
      log::error(lg(), "NTRIP stream error", {{"error", r.error}});
      break;
    }
    // Received bytes reset the stall timer even if they complete no frame.
    last_data = steady_clock::now();

    std::span<const std::uint8_t> data(buf.data(), r.n);
    bool chunk_error = false;
    if (chunked) {
      payload.clear();
      // The error is only remembered here. Payload decoded before the bad byte still goes through
      // the framer and out, and the loop ends afterwards.
      chunk_error = !dechunk.feed(data, payload);
      data = payload;
    }
    framer.push(data);
    while (auto frame = framer.next()) {
      // Counts frames that passed the checksum, including those the channel does not take. It
      // starts from zero with each connection.
      ++frames;
      switch (rtcm_sender.try_send(*frame)) {
        case RtcmSender::SendResult::Sent: break;
        // A full channel loses this frame for its receivers, but the frame is still written to the
        // serial port. The message is logged once per run to keep the log short.
        case RtcmSender::SendResult::Full:
          if (!reported_full) {
            log::debug(lg(), "RTCM3 channel full — dropping frames");
            reported_full = true;
          }
          break;
        case RtcmSender::SendResult::Closed:
          log::warn(lg(), "RTCM3 channel send failed", {{"error", "channel closed"}});
          break;
      }
      if (port) {
        if (auto w = port->write_all(*frame); !w) log::warn(lg(), "Serial write failed", {{"error", w.error().message()}});
      }
    }
    const auto at = system_clock::now();
    status.write([&](RtkStatus& s) {
      s.rtk_messages_received = frames;
      s.rtk_last_correction = at;
    });
    log::debug(lg(), "RTCM3 data received", {{"frames", frames}, {"bytes_read", r.n}});
    if (chunk_error) {
      log::error(lg(), "NTRIP stream error", {{"error", "invalid chunked encoding"}});
      break;
    }
    if (chunked && dechunk.done()) {
      log::info(lg(), "NTRIP stream ended (caster closed connection)");
      break;
    }
    // Needed here as well as on timeout, because a busy stream may never let a read time out.
    refresh_gga();
  }

  status.write([](RtkStatus& s) { s.rtk_connected = false; });
  return {};
}

// ---- supervisor ---------------------------------------------------------------------

void run_ntrip_supervisor(std::stop_token st, StatusAccess status, RtcmSender sender, LocationConfig position,
                          SupervisorOptions options) {
  auto& main_lg = log::get("zilvane_daemon");
  // Settings are checked again on each pass, so enabling RTK or adding a configuration takes
  // effect after at most one retry_wait while idle. A stream that ended without an error also
  // leads to a new connection if RTK is still enabled.
  while (!st.stop_requested()) {
    bool run = false;
    status.read([&](const RtkStatus& r, const gps::GpsStatus&) { run = r.rtk_enabled && r.ntrip_config.has_value(); });
    if (run) {
      auto result = run_ntrip_client(st, status, position, sender, options.client);
      // A stop during connection set-up makes the client return an error; it is not worth a
      // warning, since no retry follows.
      if (!result && !st.stop_requested()) {
        log::warn(main_lg, "NTRIP client error, will retry", {{"error", result.error().message()}});
      }
    }
    sleep_for(st, options.retry_wait);
  }
}

}  // namespace zilvane::ntrip
