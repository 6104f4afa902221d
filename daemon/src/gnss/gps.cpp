/*
 * Finds a GPS receiver among the serial ports, reads its NMEA lines and keeps a shared GpsStatus
 * up to date. run_gps_loop drives it all: it lists the ports, ranks them with gps_candidates,
 * tries each at several baud rates through validate_port, and hands the LineReader that proved
 * itself to read_fixes. There GGA sentences go through parse_gga into record_gps_fix. When the
 * connection ends, the status is cleared and the search starts again after a wait. Status changes
 * in the loop go through the GpsWriter callback, and waits and reads take the stop token so the
 * task can end early.
 */
#include "gnss/gps.hpp"

#include <libserialport.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "json_write.hpp"
#include "logging.hpp"
#include "numfmt.hpp"
#include "sync.hpp"
#include "timefmt.hpp"
#include "unicode_text.hpp"

namespace zilvane::gps {
namespace {

using namespace std::chrono;

spdlog::logger& lg() { return log::get("zilvane_daemon::gps"); }

// Tried in this order on each candidate. A silent port costs kValidationAttempts line timeouts per
// rate, so the likelier rates belong in front.
constexpr std::uint32_t kBaudRates[] = {9600, 115200, 4800};
constexpr int kValidationAttempts = 2;
// Counts timeouts in a row; received data sets the count back to zero.
constexpr int kMaxReadTimeouts = 3;
constexpr seconds kSampleInterval{10};

constexpr std::uint16_t kUbloxVid = 0x1546;
// These ids name the USB-to-serial adaptor and not the device behind it, so a match is only a
// reason to try the port.
constexpr std::uint16_t kBridgeVids[] = {0x0403, 0x067B, 0x10C4, 0x1A86};

std::string json_opt(const std::optional<std::string>& s) { return s ? json_string(*s) : "null"; }

// Far above any receiver's ceiling and below any ocean floor: a larger
// altitude is a broken reading, not a position to report.
constexpr double kMaxAltitudeM = 100000.0;

// Unsigned decimal with an optional leading '+', no other characters.
template <class T>
std::optional<T> parse_unsigned(std::string_view s) {
  // std::from_chars does not accept a leading '+', so it is removed first. Only one is removed:
  // "++5" still fails.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v{};
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Refuses values too large for T, such as 256 for an 8-bit type, and trailing characters, as in
  // "8x".
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A plain decimal number: an optional sign (only where `signed_ok`), digits
// with at most one point, at least one digit. No exponent, no "nan" or
// "inf": a receiver never writes them, and a value read from them would pass
// unchecked into the position sent to the caster.
std::optional<double> parse_decimal(std::string_view s, bool signed_ok) {
  std::string_view body = s;
  if (signed_ok && !body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
  bool digit = false;
  bool point = false;
  for (char c : body) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  // The scan above lets a '+' through only where a sign is allowed. from_chars reads a '-' but not
  // a '+', so only the plus has to go.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::fixed);
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Degrees from the first `deg_len` bytes, minutes (below 60) from the rest;
// nothing beyond `max_deg` degrees.
std::optional<double> parse_coordinate(std::string_view field, std::size_t deg_len, double max_deg) {
  // deg_len must not exceed the field's length, or substr throws; parse_gga checks the lengths
  // first. With deg_len 2, "4807.038" splits into 48 degrees and 7.038 minutes, and 48 + 7.038 /
  // 60 gives 48.1173.
  const auto deg = parse_decimal(field.substr(0, deg_len), false);
  const auto min = parse_decimal(field.substr(deg_len), false);
  if (!deg || !min || *min >= 60.0) return std::nullopt;
  const double v = *deg + *min / 60.0;
  // The limit applies to the sum, so 9000.000 is accepted as latitude 90 while 9000.001 is
  // refused.
  if (v > max_deg) return std::nullopt;
  return v;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// False only when the sentence carries a "*hh" checksum that does not match.
bool checksum_ok(std::string_view s) {
  // The star is expected exactly three characters from the end, so the sentence must be trimmed
  // before it gets here, as read_fixes does. With a trailing carriage return it would count as
  // having no checksum.
  if (s.size() < 4 || s[s.size() - 3] != '*') return true;
  const int hi = hex_value(s[s.size() - 2]);
  const int lo = hex_value(s[s.size() - 1]);
  if (hi < 0 || lo < 0) return true;
  const std::size_t start = (s.front() == '$' || s.front() == '!') ? 1 : 0;
  unsigned sum = 0;
  // The checksum is the XOR of the bytes between the start character and the star. For "$AB*03"
  // that is 0x41 ^ 0x42 = 0x03, which matches.
  for (std::size_t i = start; i < s.size() - 3; ++i) sum ^= static_cast<unsigned char>(s[i]);
  return sum == static_cast<unsigned>(hi * 16 + lo);
}

std::string port_type_of(sp_port* port) {
  switch (sp_get_port_transport(port)) {
    case SP_TRANSPORT_USB: return "usb";
    case SP_TRANSPORT_BLUETOOTH: return "bluetooth";
    case SP_TRANSPORT_NATIVE: {
      // The library has no kind for PCI cards; the tty's parent device says.
      const char* name = sp_get_port_name(port);
      if (name == nullptr) return "unknown";
      std::error_code ec;
      // On Linux this link points to the bus the port's device sits on, and the last part of its
      // target is the bus name. The error_code overload keeps a missing link from throwing; the
      // answer is then "unknown".
      const auto sys = std::filesystem::path("/sys/class/tty") /
                       std::filesystem::path(name).filename() / "device" / "subsystem";
      const auto target = std::filesystem::read_symlink(sys, ec);
      if (!ec && target.filename() == "pci") return "pci";
      return "unknown";
    }
  }
  return "unknown";
}

std::optional<std::string> opt_text(const char* s) {
  if (s == nullptr) return std::nullopt;
  return std::string(s);
}

// A non-null reader means the port passed. permission_denied is set only together with a null
// reader and tells the loop that other baud rates are pointless.
struct Validated {
  std::unique_ptr<LineReader> reader;
  bool permission_denied = false;
};

// Tries one port at one baud rate. On success the reader itself is returned, since it may already
// hold bytes received after the validated line. A stop gives the same empty result as a failure,
// so the caller must check the token.
Validated validate_port(const Candidate& c, std::uint32_t baud, const GpsLoopOptions& opt,
                        std::stop_token st) {
  auto opened = opt.open_port(c.port, baud);
  if (!opened.stream) {
    const auto err = opened.error.value_or(serial::OpenError{});
    if (err.kind == serial::OpenErrorKind::PermissionDenied) {
      report_permission_denied(c.port);
      return {nullptr, true};
    }
    log::debug(lg(), "Serial port open failed", {{"port", c.port}, {"baud", baud}, {"error", err.message}});
    return {};
  }
  log::debug(lg(), "Serial port opened, validating NMEA", {{"port", c.port}, {"baud", baud}});
  auto reader = std::make_unique<LineReader>(std::move(opened.stream));
  std::string line;
  // Opening a port while the receiver is sending can make the first line start in the middle of a
  // sentence. The second attempt then begins at a line boundary. Timeouts and rejected lines use
  // up attempts too.
  for (int attempt = 1; attempt <= kValidationAttempts; ++attempt) {
    const auto r = reader->read_line(line, opt.validate_line_timeout, st);
    if (r.kind == LineReader::Kind::Stopped) return {};
    if (r.kind == LineReader::Kind::Timeout) {
      log::debug(lg(), "NMEA validation timeout", {{"port", c.port}, {"baud", baud}, {"attempt", attempt}});
      continue;
    }
    if (r.kind == LineReader::Kind::Eof) {
      log::debug(lg(), "Serial port reached EOF", {{"port", c.port}, {"baud", baud}});
      break;
    }
    if (r.kind == LineReader::Kind::Error) {
      log::debug(lg(), "Serial read error during validation", {{"port", c.port}, {"baud", baud}});
      break;
    }
    if (r.kind == LineReader::Kind::Line && is_nmea_sentence(line)) {
      log::info(lg(), "NMEA validated on serial port", {{"port", c.port}, {"baud", baud}});
      return {std::move(reader), false};
    }
    // A rejected or non-NMEA line: the next attempt.
  }
  log::debug(lg(), "NMEA validation failed on this baud rate", {{"port", c.port}, {"baud", baud}});
  return {};
}

// Reads lines until the connection ends (or a stop is requested).
void read_fixes(LineReader& reader, const Candidate& c, const GpsWriter& write,
                steady_clock::time_point& last_sample, const GpsLoopOptions& opt, std::stop_token st) {
  // Only timeouts in a row count. With a limit of 3, the first two log a warning and keep reading,
  // and the third returns so that the loop reconnects.
  int timeouts = 0;
  std::string line;
  while (!st.stop_requested()) {
    const auto r = reader.read_line(line, opt.read_line_timeout, st);
    switch (r.kind) {
      case LineReader::Kind::Stopped:
        return;
      case LineReader::Kind::Rejected:
        // Receivers mix binary messages into their NMEA output: data still
        // flows, so the link is alive.
        timeouts = 0;
        log::debug(lg(), "Ignoring a line that is not NMEA text", {{"port", c.port}, {"error", r.error}});
        break;
      case LineReader::Kind::Line: {
        timeouts = 0;
        const auto text = text::trim(line);
        // The search for GGA ignores the two letters before it, so both $GPGGA and $GNGGA are
        // taken. Trimming also removes the carriage return that read_line leaves on the line.
        if (!text.empty() && text.front() == '$' && text.find("GGA") != std::string_view::npos) {
          if (const auto fix = parse_gga(text)) {
            // The lambda refers to the local fix and to the caller's last_sample, so the writer
            // has to run it before it returns.
            write([&](GpsStatus& s) { record_gps_fix(s, *fix, last_sample); });
          }
        }
        break;
      }
      case LineReader::Kind::Eof:
        log::info(lg(), "GPS connection closed (EOF)");
        return;
      case LineReader::Kind::Error:
        log::warn(lg(), "GPS read error", {{"error", r.error}});
        return;
      case LineReader::Kind::Timeout: {
        ++timeouts;
        const auto secs = duration_cast<seconds>(opt.read_line_timeout).count();
        if (timeouts < kMaxReadTimeouts) {
          log::warn(lg(),
                    fmt::format("GPS read timeout (no data for {}s) — {} attempt(s) remaining before reconnect",
                                secs, kMaxReadTimeouts - timeouts),
                    {{"port", c.port}, {"attempt", timeouts}});
        } else {
          log::warn(lg(), fmt::format("GPS read timeout: {} consecutive failures — reconnecting", kMaxReadTimeouts),
                    {{"port", c.port}});
          return;
        }
        break;
      }
    }
  }
}

}  // namespace

// ---- serial port listing ---------------------------------------------------

SerialPortRecord describe_serial_port(sp_port* port) {
  SerialPortRecord r;
  const char* name = sp_get_port_name(port);
  r.port_name = name != nullptr ? name : "";
  r.port_type = port_type_of(port);
  if (r.port_type == "usb") {
    int vid = 0;
    int pid = 0;
    if (sp_get_port_usb_vid_pid(port, &vid, &pid) == SP_OK) {
      r.vid = static_cast<std::uint16_t>(vid);
      r.pid = static_cast<std::uint16_t>(pid);
    } else {
      // A USB port whose ids cannot be read reports 0 rather than no value, which sets it apart
      // from a port that is not USB. Zero matches none of the ids in gps_candidates.
      r.vid = 0;
      r.pid = 0;
    }
    r.manufacturer = opt_text(sp_get_port_usb_manufacturer(port));
    r.product = opt_text(sp_get_port_usb_product(port));
    r.serial_number = opt_text(sp_get_port_usb_serial(port));
  }
  return r;
}

// A failed listing is logged and returned as an empty list, so callers treat it like a machine
// without ports and the loop simply tries again later.
std::vector<SerialPortRecord> enumerate_serial_ports() {
  sp_port** list = nullptr;
  const sp_return rc = sp_list_ports(&list);
  if (rc != SP_OK) {
    std::string err;
    if (rc == SP_ERR_FAIL) {
      char* msg = sp_last_error_message();
      err = msg != nullptr ? msg : "listing failed";
      // The message belongs to libserialport and is released only after its text has been copied
      // into err.
      sp_free_error_message(msg);
    } else if (rc == SP_ERR_MEM) {
      err = "out of memory";
    } else if (rc == SP_ERR_SUPP) {
      err = "port listing not supported";
    } else {
      err = fmt::format("error {}", static_cast<int>(rc));
    }
    log::warn(lg(), "Failed to enumerate serial ports", {{"error", err}});
    return {};
  }
  std::vector<SerialPortRecord> out;
  // The list ends with a null pointer. The records must be complete before the list is freed,
  // because the port handles and the strings they give out go with it.
  for (std::size_t i = 0; list[i] != nullptr; ++i) out.push_back(describe_serial_port(list[i]));
  sp_free_port_list(list);
  return out;
}

std::string serial_port_record_to_json(const SerialPortRecord& r) {
  return fmt::format(
      "{{\"port_name\":{},\"port_type\":{},\"vid\":{},\"pid\":{},\"manufacturer\":{},\"product\":{},"
      "\"serial_number\":{}}}",
      json_string(r.port_name), json_string(r.port_type), r.vid ? std::to_string(*r.vid) : "null",
      r.pid ? std::to_string(*r.pid) : "null", json_opt(r.manufacturer), json_opt(r.product),
      json_opt(r.serial_number));
}

// ---- GGA -------------------------------------------------------------------

std::optional<GgaFix> parse_gga(std::string_view s) {
  // Returns a fix only when the sentence is whole and reports a position. The sentence type is not
  // checked here; read_fixes has done that.
  if (!checksum_ok(s)) return std::nullopt;
  std::vector<std::string_view> f;
  // Splits at commas and keeps empty fields, since the fields are picked by position. The last one
  // still carries the checksum. The pieces are views into `s`.
  for (std::size_t start = 0;;) {
    const auto comma = s.find(',', start);
    if (comma == std::string_view::npos) {
      f.push_back(s.substr(start));
      break;
    }
    f.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  if (f.size() < 10) return std::nullopt;
  GgaFix fix;
  // A quality that is empty or unreadable becomes 0 and is refused below as no fix. An unreadable
  // satellite count also becomes 0 but does not reject the sentence.
  fix.fix_quality = parse_unsigned<std::uint8_t>(f[6]).value_or(0);
  fix.satellites = parse_unsigned<std::uint8_t>(f[7]).value_or(0);
  if (fix.fix_quality == 0) return std::nullopt;
  // Keeps the substr calls in parse_coordinate within range: two degree digits plus at least three
  // characters of minutes for latitude, three plus three for longitude.
  if (f[2].size() < 5 || f[4].size() < 6) return std::nullopt;
  const auto lat = parse_coordinate(f[2], 2, 90.0);
  const auto lon = parse_coordinate(f[4], 3, 180.0);
  if (!lat || !lon) return std::nullopt;
  // The field holds no sign, so the hemisphere letter supplies it: 4807.038 with S becomes
  // -48.1173.
  fix.latitude = text::trim(f[3]) == "S" ? -*lat : *lat;
  fix.longitude = text::trim(f[5]) == "W" ? -*lon : *lon;
  // An empty altitude is allowed and leaves the field as GgaFix starts it. One that is present but
  // malformed or out of range rejects the whole fix, position included.
  if (!f[9].empty()) {
    const auto alt = parse_decimal(f[9], true);
    if (!alt || std::fabs(*alt) > kMaxAltitudeM) return std::nullopt;
    fix.altitude_m = *alt;
  }
  return fix;
}

// ---- GPS status record -----------------------------------------------------

std::string accuracy_sample_to_json(const AccuracySample& a) {
  // JSON has no infinity or NaN, so such values are written as null.
  const std::string hdop = std::isfinite(a.hdop) ? numfmt::json_f32(a.hdop) : "null";
  auto err = [](const std::optional<float>& v) {
    return (v && std::isfinite(*v)) ? numfmt::json_f32(*v) : std::string("null");
  };
  return fmt::format("{{\"timestamp\":{},\"hdop\":{},\"fix_quality\":{},\"lat_error_m\":{},\"lon_error_m\":{}}}",
                     a.timestamp, hdop, a.fix_quality, err(a.lat_error_m), err(a.lon_error_m));
}

void mark_gps_detected(GpsStatus& s, std::string port, std::string device) {
  s.gps_detected = true;
  s.gps_port = std::move(port);
  s.gps_device_name = std::move(device);
}

// Each fix replaces the position in the status, but the accuracy history takes at most one sample
// per kSampleInterval. last_sample belongs to the caller and carries that spacing from one fix to
// the next.
void record_gps_fix(GpsStatus& s, const GgaFix& fix, steady_clock::time_point& last_sample,
                    steady_clock::time_point now_mono, system_clock::time_point now_utc) {
  s.gps_fix_quality = fix.fix_quality;
  s.gps_satellites = fix.satellites;
  s.gps_latitude = fix.latitude;
  s.gps_longitude = fix.longitude;
  s.gps_altitude_m = fix.altitude_m;
  s.gps_last_fix = timefmt::rfc3339_auto(now_utc, timefmt::Offset::PlusZero);
  // Measured on the steady clock, so a change of the system time neither stalls nor floods the
  // history. The interval runs from the last sample taken: after one at 12 s, a fix at 21 s is
  // skipped and one at 22 s is stored.
  if (now_mono - last_sample >= kSampleInterval) {
    last_sample = now_mono;
    AccuracySample a;
    a.timestamp = floor<seconds>(now_utc.time_since_epoch()).count();
    // A GGA fix as parsed here brings no error estimates, so the sample takes what the status
    // holds at this moment, with kHdopUnknown in place of a missing hdop.
    a.hdop = s.gps_hdop.value_or(kHdopUnknown);
    a.fix_quality = fix.fix_quality;
    a.lat_error_m = s.gps_lat_error_m;
    a.lon_error_m = s.gps_lon_error_m;
    s.accuracy_history.push_back(a);
    while (s.accuracy_history.size() > kAccuracyHistoryLen) s.accuracy_history.pop_front();
  }
  log::debug(lg(), "GPS GGA parsed",
             {{"fix_quality", fix.fix_quality}, {"satellites", fix.satellites}, {"lat", fix.latitude},
              {"lon", fix.longitude}, {"alt", fix.altitude_m}});
}

// Leaves accuracy_history alone, so the samples survive a reconnect. A new field that describes
// the current receiver must be reset here, or its old value would outlive the connection.
void clear_gps_status(GpsStatus& s) {
  s.gps_detected = false;
  s.gps_port.reset();
  s.gps_device_name.reset();
  s.gps_last_fix.reset();
  s.gps_fix_quality = 0;
  s.gps_satellites = 0;
  s.gps_latitude.reset();
  s.gps_longitude.reset();
  s.gps_altitude_m.reset();
  s.gps_hdop.reset();
  s.gps_speed_knots.reset();
  s.gps_lat_error_m.reset();
  s.gps_lon_error_m.reset();
}

// ---- receiver detection and reading -----------------------------------------

std::vector<Candidate> gps_candidates(const std::vector<SerialPortRecord>& ports) {
  // Two passes put ports with the receiver vendor's own id ahead of generic adaptors, whatever
  // order the system lists them in. Within each group the listing order stays.
  std::vector<Candidate> out;
  for (const auto& p : ports) {
    if (p.port_type == "usb" && p.vid == kUbloxVid) out.push_back({p.port_name, p.product.value_or("u-blox GPS")});
  }
  for (const auto& p : ports) {
    if (p.port_type != "usb" || !p.vid) continue;
    if (std::find(std::begin(kBridgeVids), std::end(kBridgeVids), *p.vid) != std::end(kBridgeVids)) {
      out.push_back({p.port_name, p.product.value_or("USB Serial (GPS)")});
    }
  }
  return out;
}

std::optional<Candidate> find_gps_port() {
  auto c = gps_candidates(enumerate_serial_ports());
  if (c.empty()) return std::nullopt;
  return c.front();
}

bool is_nmea_sentence(std::string_view line) {
  const auto t = text::trim(line);
  // Seven characters are the dollar sign, the five checked below and at least one more: "$GPGGA,"
  // passes and "$GPGGA" does not. The checksum is not looked at.
  if (t.size() < 7 || t[0] != '$') return false;
  for (std::size_t i = 1; i <= 5; ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    // isalnum depends on the locale and may accept bytes above ASCII, so those are excluded
    // separately.
    if (!std::isalnum(c) || c >= 0x80) return false;
  }
  return true;
}

// The loop meets the same denied port on every scan, so the long help text is logged once per port
// name in the life of the process and later cases go to debug level.
void report_permission_denied(const std::string& port) {
  static std::mutex m;
  static std::set<std::string> reported;
  bool first = false;
  {
    // The lock covers only the set; logging happens after it is released.
    std::lock_guard lock(m);
    first = reported.insert(port).second;
  }
  if (first) {
    log::error(lg(),
               fmt::format("Permission denied opening GPS serial port '{}'.\n"
                           "  On Linux, your user must be in the 'dialout' group:\n"
                           "    sudo usermod -aG dialout $USER\n"
                           "  Then log out and back in (or reboot).\n"
                           "  If running in Docker, ensure the device is passed through:\n"
                           "    devices: [\"/dev/ttyUSB0:/dev/ttyUSB0\"]\n"
                           "  and the container has sufficient privileges.",
                           log::clean_value(port)),
               {{"port", port}});
  } else {
    log::debug(lg(), "GPS serial port still permission-denied", {{"port", port}});
  }
}

LineReader::LineReader(std::unique_ptr<serial::Stream> stream)
    : stream_(std::move(stream)), buf_(kBufferSize) {}

// Collects one line, possibly over several reads, and returns it without its line feed. The
// deadline covers the whole line, not each read. After a timeout the partial text is dropped, so
// the rest of that line arrives as the start of the next one.
LineReader::Outcome LineReader::read_line(std::string& line, milliseconds timeout, std::stop_token st) {
  line.clear();
  const auto deadline = steady_clock::now() + timeout;
  for (;;) {
    // Take what the buffer holds.
    while (pos_ < end_) {
      const auto* begin = buf_.data() + pos_;
      const auto* stop = buf_.data() + end_;
      const auto* lf = std::find(begin, stop, static_cast<std::uint8_t>('\n'));
      const auto* take_end = lf == stop ? stop : lf + 1;
      if (skipping_) {
        // Discards the tail of an over-long line up to its line feed. skipping_ is a member
        // because that line feed may arrive only in a later call.
        pos_ += static_cast<std::size_t>(take_end - begin);
        if (lf != stop) skipping_ = false;
        continue;
      }
      line.append(reinterpret_cast<const char*>(begin), reinterpret_cast<const char*>(lf));
      pos_ += static_cast<std::size_t>(take_end - begin);
      if (line.size() > kMaxLine) {
        line.clear();
        // If the line feed was in this chunk, the long line has already been consumed whole, and
        // skipping on would swallow the good line after it.
        skipping_ = lf == stop;
        return {Kind::Rejected, "line too long"};
      }
      if (lf != stop) {
        if (!text::is_valid_utf8(line)) {
          line.clear();
          return {Kind::Rejected, "line is not valid UTF-8"};
        }
        return {Kind::Line, {}};
      }
    }
    if (eof_) {
      // Text left without a line feed at the end of the stream is still returned as a line. eof_
      // stays set, so the next call finds nothing and reports Eof.
      if (line.empty()) return {Kind::Eof, {}};
      if (!text::is_valid_utf8(line)) {
        line.clear();
        return {Kind::Rejected, "line is not valid UTF-8"};
      }
      return {Kind::Line, {}};
    }
    const auto now = steady_clock::now();
    if (now >= deadline) {
      line.clear();
      return {Kind::Timeout, {}};
    }
    const auto r = stream_->read(buf_, duration_cast<milliseconds>(deadline - now), st);
    switch (r.status) {
      case serial::ReadStatus::Data:
        // Overwriting the buffer loses nothing, because the inner loop runs until pos_ has reached
        // end_.
        pos_ = 0;
        end_ = r.n;
        break;
      case serial::ReadStatus::Eof:
        eof_ = true;
        break;
      case serial::ReadStatus::Timeout:
        line.clear();
        return {Kind::Timeout, {}};
      case serial::ReadStatus::Stopped:
        return {Kind::Stopped, {}};
      case serial::ReadStatus::Error:
        line.clear();
        return {Kind::Error, r.error};
    }
  }
}

void run_gps_loop(std::stop_token st, const GpsWriter& write, RtcmReceiver receiver, const GpsLoopOptions& opt) {
  // The corrections channel is held for the life of the task; frames sent to
  // it are dropped by the sender once it is full.
  const RtcmReceiver held = std::move(receiver);
  // Kept outside the loop so that reconnecting does not restart the sample spacing. As it starts
  // at the current time, the first history sample comes no sooner than kSampleInterval after the
  // task begins.
  steady_clock::time_point last_sample = steady_clock::now();
  const auto wait_secs = duration_cast<seconds>(opt.rescan_wait).count();
  while (!st.stop_requested()) {
    log::debug(lg(), "GPS detection scan starting");
    const auto candidates = gps_candidates(opt.list_ports());
    if (candidates.empty()) {
      log::debug(lg(), fmt::format("No GPS detected, retrying in {}s", wait_secs));
      sleep_for(st, opt.rescan_wait);
      continue;
    }
    std::unique_ptr<LineReader> reader;
    // Points into `candidates`, which is not changed until this pass of the loop is over.
    const Candidate* connected = nullptr;
    std::uint32_t connected_baud = 0;
    // A port that is not a receiver must not hide one listed after it.
    for (const auto& c : candidates) {
      if (st.stop_requested()) return;
      log::info(lg(), "GPS detected", {{"port", c.port}, {"device", c.device}});
      // The status names the port before its data has been checked, so gps_detected here means
      // that a candidate is being tried, not that NMEA has been seen.
      write([&](GpsStatus& s) { mark_gps_detected(s, c.port, c.device); });
      for (const auto baud : kBaudRates) {
        if (st.stop_requested()) return;
        auto v = validate_port(c, baud, opt, st);
        if (v.reader) {
          reader = std::move(v.reader);
          connected_baud = baud;
          break;
        }
        // Another baud rate would not change the access rights, so the loop moves on to the next
        // candidate.
        if (v.permission_denied) break;
      }
      // An empty result may also come from a stop request. Without this check a shutdown would be
      // logged as a failed port.
      if (st.stop_requested()) return;
      if (reader) {
        connected = &c;
        break;
      }
      log::warn(lg(), "Failed to open GPS serial port or validate NMEA", {{"port", c.port}});
    }
    if (!reader) {
      sleep_for(st, opt.rescan_wait);
      continue;
    }
    log::info(lg(), "GPS connection established", {{"port", connected->port}, {"baud", connected_baud}});
    read_fixes(*reader, *connected, write, last_sample, opt, st);
    // A stop leaves the last status in place; only a lost connection clears it.
    if (st.stop_requested()) return;
    write([](GpsStatus& s) { clear_gps_status(s); });
    log::info(lg(), "GPS disconnected, restarting detection");
    // Drops the reader and the stream it owns before the wait, so the old connection is not kept
    // through it.
    reader.reset();
    sleep_for(st, opt.rescan_wait);
  }
}

// Takes its arguments by value, so the writer and options that the loop uses by reference live as
// long as the task runs.
void run_gps_task(std::stop_token st, GpsWriter write, RtcmReceiver receiver, GpsLoopOptions options) {
  run_gps_loop(st, write, std::move(receiver), options);
}

}  // namespace zilvane::gps
