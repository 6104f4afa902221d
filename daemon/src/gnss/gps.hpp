// The GNSS receiver: serial port listing, GGA parsing, the GPS part of the
// daemon's status record with its accuracy history, and the task that finds
// an NMEA receiver on a USB serial port and reads its fixes.
//
// Functions that change the record take it by reference; the caller decides
// how the record is locked (the task is handed a GpsWriter that applies a
// change under the status record's write lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "gnss/rtcm_channel.hpp"
#include "gnss/serial_io.hpp"

struct sp_port;

namespace zilvane::gps {

// ---- serial port listing ---------------------------------------------------

struct SerialPortRecord {
  std::string port_name;
  std::string port_type;  // "usb", "pci", "bluetooth" or "unknown"
  std::optional<std::uint16_t> vid;
  std::optional<std::uint16_t> pid;
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;
  std::optional<std::string> serial_number;
  bool operator==(const SerialPortRecord&) const = default;
};

// Every serial port of the machine in the library's order. A failed listing
// logs a warning and gives an empty list.
std::vector<SerialPortRecord> enumerate_serial_ports();
SerialPortRecord describe_serial_port(sp_port* port);
// One JSON object with all seven keys in field order; absent values are null.
std::string serial_port_record_to_json(const SerialPortRecord& record);

// ---- GGA -------------------------------------------------------------------

struct GgaFix {
  double latitude = 0.0;
  double longitude = 0.0;
  double altitude_m = 0.0;
  std::uint8_t fix_quality = 0;  // never 0 in a parsed fix
  std::uint8_t satellites = 0;
  bool operator==(const GgaFix&) const = default;
};

// One GGA sentence (white space already trimmed) to a fix, or nothing for a
// malformed or fix-less sentence. A sentence that ends in "*hh" whose
// checksum does not match is refused; one without a checksum is read as is.
std::optional<GgaFix> parse_gga(std::string_view sentence);

// ---- GPS status record -----------------------------------------------------

inline constexpr std::size_t kAccuracyHistoryLen = 180;
inline constexpr float kHdopUnknown = 999.9f;

struct AccuracySample {
  std::int64_t timestamp = 0;  // UTC seconds since 1970
  float hdop = kHdopUnknown;
  std::uint8_t fix_quality = 0;
  std::optional<float> lat_error_m;
  std::optional<float> lon_error_m;
  bool operator==(const AccuracySample&) const = default;
};

std::string accuracy_sample_to_json(const AccuracySample& sample);

struct GpsStatus {
  bool gps_detected = false;
  std::optional<std::string> gps_port;
  std::optional<std::string> gps_device_name;
  std::uint8_t gps_fix_quality = 0;
  std::uint8_t gps_satellites = 0;
  std::optional<double> gps_latitude;
  std::optional<double> gps_longitude;
  std::optional<double> gps_altitude_m;
  std::optional<float> gps_hdop;
  std::optional<float> gps_speed_knots;
  std::optional<float> gps_lat_error_m;
  std::optional<float> gps_lon_error_m;
  std::optional<std::string> gps_last_fix;  // RFC 3339, "+00:00"
  std::deque<AccuracySample> accuracy_history;  // oldest first
};

// Applies a change to the GPS part of the status record under the record's
// write lock.
using GpsWriter = std::function<void(const std::function<void(GpsStatus&)>&)>;

void mark_gps_detected(GpsStatus& status, std::string port, std::string device);

// Stores a fix; appends an accuracy sample when at least 10 s have passed
// since `last_sample` (which then moves to `now_mono`).
void record_gps_fix(GpsStatus& status, const GgaFix& fix,
                    std::chrono::steady_clock::time_point& last_sample,
                    std::chrono::steady_clock::time_point now_mono = std::chrono::steady_clock::now(),
                    std::chrono::system_clock::time_point now_utc = std::chrono::system_clock::now());

// Back to the initial values, except the accuracy history.
void clear_gps_status(GpsStatus& status);

// ---- receiver detection and reading -----------------------------------------

struct Candidate {
  std::string port;
  std::string device;
  bool operator==(const Candidate&) const = default;
};

// Every port that may carry a receiver, best first: u-blox ports in list
// order, then ports of common USB-to-serial bridges in list order.
std::vector<Candidate> gps_candidates(const std::vector<SerialPortRecord>& ports);
std::optional<Candidate> find_gps_port();

bool is_nmea_sentence(std::string_view line);

// Logs the help text the first time a port is refused, a debug line after.
void report_permission_denied(const std::string& port);

// Reads lines from a serial stream through an 8 KiB buffer that lives as long
// as the reader, so bytes buffered during validation reach the reading loop.
class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 8192;
  static constexpr std::size_t kMaxLine = 1024;

  enum class Kind { Line, Rejected, Eof, Error, Timeout, Stopped };
  struct Outcome {
    Kind kind;
    std::string error;  // Error and Rejected
  };

  explicit LineReader(std::unique_ptr<serial::Stream> stream);

  // Reads one line (without its LF) into `line`. A line that is not UTF-8 or
  // longer than kMaxLine is Rejected (the rest of an overlong line is skipped).
  // When the time limit passes, what was read of the line is dropped.
  Outcome read_line(std::string& line, std::chrono::milliseconds timeout, std::stop_token st);

 private:
  std::unique_ptr<serial::Stream> stream_;
  std::vector<std::uint8_t> buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool skipping_ = false;
  bool eof_ = false;
};

struct GpsLoopOptions {
  std::function<std::vector<SerialPortRecord>()> list_ports = enumerate_serial_ports;
  serial::Opener open_port = serial::open_port;
  std::chrono::milliseconds validate_line_timeout{2000};
  std::chrono::milliseconds read_line_timeout{10000};
  std::chrono::milliseconds rescan_wait{5000};
};

// The GPS task body: scans, validates, reads, reconnects; returns only when
// a stop is requested. Holds the corrections receiver without reading it.
void run_gps_loop(std::stop_token st, const GpsWriter& write, RtcmReceiver receiver,
                  const GpsLoopOptions& options = {});

// The task that start-up spawns once for the life of the process.
void run_gps_task(std::stop_token st, GpsWriter write, RtcmReceiver receiver,
                  GpsLoopOptions options = {});

}  // namespace zilvane::gps
