// RTK corrections: the NTRIP client that takes RTCM3 frames from a caster,
// forwards them to a serial port and to the in-process corrections channel,
// and reports the node's position to the caster; its supervisor; the RTK part
// of the daemon's status record; and the pieces a caster connection test
// reuses (connect, request, status line).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.hpp"
#include "gnss/gps.hpp"
#include "result.hpp"
#include "gnss/rtcm_channel.hpp"
#include "gnss/serial_io.hpp"

namespace zilvane::ntrip {

// ---- RTK part of the status record ------------------------------------------

struct RtkStatus {
  bool rtk_enabled = false;
  std::optional<std::string> rtk_provider;
  std::optional<NtripConfig> ntrip_config;
  bool rtk_connected = false;
  std::uint64_t rtk_messages_received = 0;
  std::optional<std::chrono::system_clock::time_point> rtk_last_correction;
};

// How the client reaches the status record: `read` runs a function under the
// record's read lock, `write` under its write lock. Neither is ever held
// across network or serial I/O.
struct StatusAccess {
  std::function<void(const std::function<void(const RtkStatus&, const gps::GpsStatus&)>&)> read;
  std::function<void(const std::function<void(RtkStatus&)>&)> write;
};

// ---- caster status line -----------------------------------------------------

struct StatusLine {
  std::uint16_t code = 0;
  std::string status_line;  // the whole input line, unchanged
  bool operator==(const StatusLine&) const = default;
};

// "HTTP/1.1 200 OK" or "ICY 200 OK" (already trimmed) to its code, or nothing.
std::optional<StatusLine> parse_status_line(std::string_view line);

// ---- position report ----------------------------------------------------------

struct Position {
  double latitude = 0.0;
  double longitude = 0.0;
  double altitude_m = 0.0;
  bool operator==(const Position&) const = default;
};

// The receiver's values while it has a fix, the configured location for
// whatever it lacks.
Position report_position(const gps::GpsStatus& gps, const LocationConfig& node_location);

// "$GPGGA,hhmmss.00,...*hh" for the position at `now` (no line ending).
std::string build_gga_sentence(double latitude, double longitude, double altitude_m,
                               std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// ---- RTCM3 framing ------------------------------------------------------------

std::uint32_t crc24q(std::span<const std::uint8_t> data);

// Cuts a byte stream into RTCM3 frames (0xD3, 10-bit length, payload, CRC-24Q).
// Bytes that do not begin a frame with a valid checksum are dropped one at a
// time, so the framer finds the next frame after noise or a damaged frame.
class Rtcm3Framer {
 public:
  static constexpr std::size_t kMaxFrame = 1023 + 6;

  void push(std::span<const std::uint8_t> bytes);
  // The next complete valid frame, or nothing until more bytes arrive.
  std::optional<RtcmFrame> next();
  std::size_t buffered() const { return buf_.size() - head_; }
  std::uint64_t dropped_bytes() const { return dropped_; }

 private:
  void compact();
  std::vector<std::uint8_t> buf_;
  std::size_t head_ = 0;
  std::uint64_t dropped_ = 0;
};

// Undoes "Transfer-Encoding: chunked".
class ChunkedDecoder {
 public:
  // Appends the payload carried by `in` to `out`; false on malformed input.
  bool feed(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& out);
  // The terminating zero-size chunk and its trailer have been read.
  bool done() const { return state_ == State::Done; }

 private:
  enum class State { Size, Ext, SizeLf, Data, DataCr, DataLf, Trailer, Done, Failed };
  State state_ = State::Size;
  std::uint64_t size_ = 0;
  int digits_ = 0;
  std::uint64_t remaining_ = 0;
  std::size_t trailer_line_ = 0;
};

// ---- request --------------------------------------------------------------------

// Refuses settings that would break the request apart: control characters in
// caster_url, mountpoint or username, or "@" in caster_url.
Status check_ntrip_settings(const NtripConfig& cfg);

// Base64 of "username:password" when both are given and the user name is not
// empty.
std::optional<std::string> ntrip_credentials(const NtripConfig& cfg);

// The request text; `gga` adds the "Ntrip-GGA" line.
std::string build_ntrip_request(const NtripConfig& cfg, std::optional<std::string_view> gga);

// ---- caster connection -----------------------------------------------------------

enum class IoStatus { Ok, Timeout, Eof, Error, Stopped };

class CasterConnection {
 public:
  enum class ConnectFailure { None, Failed, Timeout, Stopped };
  struct Connected {
    std::unique_ptr<CasterConnection> conn;
    ConnectFailure failure = ConnectFailure::None;
    std::string error;  // the system's text for Failed
  };

  // Resolves `host` and tries its addresses in turn, all within `timeout`.
  static Connected connect(const std::string& host, std::uint16_t port, std::chrono::milliseconds timeout,
                           std::stop_token st);

  ~CasterConnection();
  CasterConnection(const CasterConnection&) = delete;
  CasterConnection& operator=(const CasterConnection&) = delete;

  Status write_all(std::string_view data);

  struct Read {
    IoStatus status = IoStatus::Ok;
    std::size_t n = 0;
    std::string error;
  };
  // Bytes already buffered come first; otherwise waits up to `timeout`.
  Read read_some(std::span<std::uint8_t> buf, std::chrono::milliseconds timeout, std::stop_token st);
  // One byte, waiting until `deadline`.
  Read read_byte(std::uint8_t& out, std::chrono::steady_clock::time_point deadline, std::stop_token st);

 private:
  explicit CasterConnection(int fd) : fd_(fd) {}
  Read fill(std::chrono::milliseconds timeout, std::stop_token st);
  int fd_;
  std::vector<std::uint8_t> buf_ = std::vector<std::uint8_t>(4096);
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

struct ReplyLine {
  enum class Kind { Ok, TooLong, ReadError, Closed, Timeout, Stopped };
  Kind kind = Kind::Ok;
  std::string text;  // the trimmed line (Ok) or the read error's text (ReadError)
};

// Reads the caster's first reply line, byte by byte, up to CR LF; longer than
// 256 bytes is TooLong. Bytes are taken as characters of their code.
ReplyLine read_status_line(CasterConnection& conn, std::chrono::steady_clock::time_point deadline,
                           std::stop_token st);

// ---- client and supervisor -------------------------------------------------------

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds reply_timeout{30000};   // status line and headers
  std::chrono::milliseconds stall_timeout{120000};  // one read of the stream
  std::chrono::milliseconds poll_interval{200};     // how often a waiting read looks at the RTK switch
  serial::Opener open_port = serial::open_port;
};

// One connection to the caster. An error when no stream could be started;
// success when a started stream has ended (RTK off, stall, close, read error,
// stop request).
Status run_ntrip_client(std::stop_token st, const StatusAccess& status, const LocationConfig& node_location,
                        RtcmSender rtcm_sender, const ClientOptions& options = {});

struct SupervisorOptions {
  std::chrono::milliseconds retry_wait{5000};
  ClientOptions client;
};

// Runs the client whenever RTK is on and settings are present, looking again
// `retry_wait` after every end. Returns only when a stop is requested.
void run_ntrip_supervisor(std::stop_token st, StatusAccess status, RtcmSender sender, LocationConfig position,
                          SupervisorOptions options = {});

}  // namespace zilvane::ntrip
