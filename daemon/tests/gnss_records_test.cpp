// Pure pieces of the receiver and corrections code: GGA in and out, the
// caster status line, the GPS record operations, JSON forms, RTCM3 framing,
// de-chunking and the NTRIP request text.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "gnss/gps.hpp"
#include "gnss/ntrip.hpp"
#include "support/gnss_support.hpp"

namespace zilvane {
namespace {

using namespace std::chrono;
using gps::GgaFix;
using gps::parse_gga;

// Checks the text and byte formats of the GNSS code with fixed inputs and literal expected
// results, without opening a serial port or a connection. The helper below builds UTC times on one
// fixed day, which lets expected timestamps be written out in full. Parsers and builders are
// mostly run from tables, one independent case per row. The status record, the framer, the chunk
// decoder and the channel keep state between calls, so the order of steps in their tests matters.
system_clock::time_point utc(int h, int m, int s, int ms = 0) {
  return system_clock::time_point(sys_days{year{2025} / 3 / 1}.time_since_epoch() + hours(h) + minutes(m) +
                                  seconds(s) + milliseconds(ms));
}

TEST(ParseGga, Table) {
  // GGA packs degrees and minutes into one number: 4807.038 is 48 degrees and 7.038 minutes, or
  // 48.1173 degrees. Longitude has three degree digits, so 01131.000 is 11 degrees and 31 minutes.
  const double lat = 48.0 + 7.038 / 60.0;
  const double lon = 11.0 + 31.0 / 60.0;
  struct Case {
    const char* sentence;
    std::optional<GgaFix> want;
  };
  // Position and fix quality must be readable, while an unreadable satellite count or an empty
  // altitude becomes 0. Hemisphere letters are trimmed but case-sensitive: " S " negates the
  // latitude and "s" does not. Text after the asterisk that is not a hex number, as in "*4x", does
  // not count as a checksum.
  const Case cases[] = {
      {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*47", GgaFix{lat, lon, 545.4, 1, 8}},
      // Other talkers, no checksum, exactly ten fields ending at the altitude.
      {"$GNGGA,123519,4807.038,N,01131.000,E,4,12,0.9,545.4", GgaFix{lat, lon, 545.4, 4, 12}},
      {"$GLGGA,123519,4807.038,S,01131.000,W,6,,0.9,", GgaFix{-lat, -lon, 0.0, 6, 0}},
      {"$GPGGA,123519,4807.038, S ,01131.000,E,1,08,0.9,545.4", GgaFix{-lat, lon, 545.4, 1, 8}},
      {"$GPGGA,123519,4807.038,s,01131.000,w,1,08,0.9,545.4", GgaFix{lat, lon, 545.4, 1, 8}},
      {"$GPGGA,123519,4807.038,N,01131.000,E,+2,x8,0.9,", GgaFix{lat, lon, 0.0, 2, 0}},
      {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,-12.5", GgaFix{lat, lon, -12.5, 1, 8}},
      {"$GPGGA,123519,9000.000,S,18000.000,W,1,08,0.9,+3", GgaFix{-90.0, -180.0, 3.0, 1, 8}},
      {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9", std::nullopt},       // nine fields
      {"$GPGGA,123519,4807,N,01131.000,E,1,08,0.9,545.4", std::nullopt},     // short latitude
      {"$GPGGA,123519,4807.038,N,01131,E,1,08,0.9,545.4", std::nullopt},     // short longitude
      {"$GPGGA,123519,48x7.038,N,01131.000,E,1,08,0.9,545.4", std::nullopt}, // not a number
      {"$GPGGA,123519,4807.038,N,011y1.000,E,1,08,0.9,545.4", std::nullopt},
      {"$GPGGA,123519,4807.038,N,01131.000,E,0,08,0.9,545.4", std::nullopt}, // no fix
      {"$GPGGA,123519,4807.038,N,01131.000,E,,08,0.9,545.4", std::nullopt},
      {"$GPGGA,123519,4807.038,N,01131.000,E,256,08,0.9,545.4", std::nullopt},
      {"$GPGGA,123519,4807.038,N,01131.000,E,-1,08,0.9,545.4", std::nullopt},
      {"$GPGGA,123519,,N,,E,1,08,0.9,545.4", std::nullopt},
      // Only plain decimals within the globe: a value read from an exponent,
      // "nan" or an impossible angle would travel to the caster unchecked.
      {"$GPGGA,123519,9100.000,N,01131.000,E,1,08,0.9,545.4", std::nullopt},   // 91 degrees
      {"$GPGGA,123519,9000.001,N,01131.000,E,1,08,0.9,545.4", std::nullopt},
      {"$GPGGA,123519,4860.000,N,01131.000,E,1,08,0.9,545.4", std::nullopt},   // 60 minutes
      {"$GPGGA,123519,4807.038,N,18000.100,E,1,08,0.9,545.4", std::nullopt},
      {"$GPGGA,123519,4807.038,N,01160.000,E,1,08,0.9,545.4", std::nullopt},
      {"$GPGGA,123519,481e9,N,01131.000,E,1,08,0.9,545.4", std::nullopt},
      {"$GPGGA,123519,48nan,N,01131.000,E,1,08,0.9,545.4", std::nullopt},
      {"$GPGGA,123519,48inf,N,01131.000,E,1,08,0.9,545.4", std::nullopt},
      {"$GPGGA,123519,-4807.038,N,01131.000,E,1,08,0.9,545.4", std::nullopt},
      {"$GPGGA,123519,4807.038,N,-1131.000,E,1,08,0.9,545.4", std::nullopt},
      {"$GPGGA,123519,4807.0.8,N,01131.000,E,1,08,0.9,545.4", std::nullopt},
      {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,1e308", std::nullopt},
      {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,nan", std::nullopt},
      {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,-inf", std::nullopt},
      {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,abc", std::nullopt},
      {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,100000.1", std::nullopt},
      // A checksum that is present must match; a damaged sentence is refused.
      {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*48", std::nullopt},
      {"$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,*4x", GgaFix{lat, lon, 545.4, 1, 8}},
      {"", std::nullopt},
  };
  // A 309-digit altitude is a plain decimal, but no altitude.
  const std::string huge = "$GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,1" + std::string(308, '0');
  // The value is 1e308, which still fits in a double, so a check for overflow to infinity would
  // let it through. It takes the altitude limit to refuse it.
  EXPECT_FALSE(parse_gga(huge));
  for (const auto& c : cases) {
    const auto got = parse_gga(c.sentence);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.sentence;
    // Refused rows have no fields to compare. The assertion above ends the test on a mismatch, so
    // past this point both optionals hold a value.
    if (!got) continue;
    // This comparison allows four units in the last place, so the parser may combine degrees and
    // minutes in another order than the expected values do.
    EXPECT_DOUBLE_EQ(got->latitude, c.want->latitude) << c.sentence;
    EXPECT_DOUBLE_EQ(got->longitude, c.want->longitude) << c.sentence;
    EXPECT_DOUBLE_EQ(got->altitude_m, c.want->altitude_m) << c.sentence;
    EXPECT_EQ(got->fix_quality, c.want->fix_quality) << c.sentence;
    EXPECT_EQ(got->satellites, c.want->satellites) << c.sentence;
  }
}

TEST(BuildGga, Table) {
  struct Case {
    double lat, lon, alt;
    system_clock::time_point at;
    const char* want;
  };
  // Fractions of a second are cut off, not rounded: 12:35:19.870 is written as 123519.00. Latitude
  // 48.1173 becomes 48 degrees and 0.1173 · 60 = 7.038 minutes. South and west are shown by the
  // letter alone, so the number has no sign. Altitude 10.25 is an exact tie in binary and goes to
  // the even digit, 10.2.
  const Case cases[] = {
      {48.1173, 11.516666666666667, 545.4, utc(12, 35, 19, 870),
       "$GPGGA,123519.00,4807.0380000,N,01131.0000000,E,1,12,1.0,545.4,M,0.0,M,,*51"},
      {0, 0, 0, utc(0, 0, 0), "$GPGGA,000000.00,0000.0000000,N,00000.0000000,E,1,12,1.0,0.0,M,0.0,M,,*5E"},
      {-33.8688, 151.2093, -12.0, utc(23, 59, 59),
       "$GPGGA,235959.00,3352.1280000,S,15112.5580000,E,1,12,1.0,-12.0,M,0.0,M,,*5E"},
      {40.7128, -74.006, 10.25, utc(10, 15, 0),
       "$GPGGA,101500.00,4042.7680000,N,07400.3600000,W,1,12,1.0,10.2,M,0.0,M,,*77"},
  };
  for (const auto& c : cases) EXPECT_EQ(ntrip::build_gga_sentence(c.lat, c.lon, c.alt, c.at), c.want);
  // Minutes that round up to 60 are written as such; degrees are not carried.
  EXPECT_NE(ntrip::build_gga_sentence(10.99999999999, 0, 0, utc(0, 0, 0)).find(",1060.0000000,N,"),
            std::string::npos);
  // Degrees beyond 32 bits clamp; the minutes are written in full.
  EXPECT_NE(ntrip::build_gga_sentence(1e10, 0, 0, utc(0, 0, 0)).find(",4294967295342301962300.0000000,N,"),
            std::string::npos);
  // What we write, we read back.
  const auto back = parse_gga(ntrip::build_gga_sentence(-33.8688, 151.2093, -12.0, utc(1, 2, 3)));
  ASSERT_TRUE(back);
  // Minutes carry seven decimals, so rounding costs at most half of 1e-7 minutes, about 8.3e-10
  // degrees, which lies just inside this tolerance.
  EXPECT_NEAR(back->latitude, -33.8688, 1e-9);
  EXPECT_NEAR(back->longitude, 151.2093, 1e-9);
}

TEST(ParseStatusLine, Table) {
  struct Case {
    const char* line;
    std::optional<std::uint16_t> code;
  };
  // ICY must stand as a whole word, while the other prefix may run on, as "HTTPS 200" shows. The
  // code is any number that fits 16 bits: 9999 passes and 65536 does not. A plus sign is accepted,
  // a minus sign is not. The no-break space row splits its literal because the digits of 200 would
  // otherwise be read as part of the hex escape.
  const Case cases[] = {
      {"ICY 200 OK", 200},         {"HTTP/1.1 200 OK", 200},      {"HTTP/1.0 401 Unauthorized", 401},
      {"SOURCETABLE 200 OK", {}},  {"http/1.1 200 OK", {}},       {"Icy 200 OK", {}},
      {"ICY2 200 OK", {}},         {"HTTPS 200", 200},            {"HTTP/1.1", {}},
      {"ICY", {}},                 {"", {}},                      {"ICY +200 OK", 200},
      {"ICY -200 OK", {}},         {"ICY 2O0 OK", {}},            {"HTTP/1.1 65536 X", {}},
      {"HTTP/1.1 0200 OK", 200},   {"HTTP/1.1 9999 Odd", 9999},   {"ICY\t200\tOK", 200},
      {"ICY 200", 200},            {"IC 200", {}},                {"ICY + OK", {}},
      {"ICY\xC2\xA0" "200 OK", 200},  // a no-break space separates fields too
  };
  for (const auto& c : cases) {
    const auto got = ntrip::parse_status_line(c.line);
    ASSERT_EQ(got.has_value(), c.code.has_value()) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->code, *c.code) << c.line;
    // The line comes back as it was received, tabs and repeated spaces included, although the code
    // is found by splitting it into fields.
    EXPECT_EQ(got->status_line, c.line);
  }
  EXPECT_EQ(ntrip::parse_status_line("HTTP/1.1   200    OK")->status_line, "HTTP/1.1   200    OK");
}

TEST(ReportPosition, FixQualityDecidesTheSource) {
  // The node's configured location is the fallback. Its values differ from the receiver's in all
  // three coordinates, so a mix of the two sources would be noticed.
  const LocationConfig node{1.0, 2.0, 3.0};
  gps::GpsStatus g;
  g.gps_latitude = 50.0;
  g.gps_longitude = 8.0;
  g.gps_altitude_m = 100.0;
  // A receiver that was found but has no fix (quality 0) does not count.
  g.gps_detected = true;
  EXPECT_EQ(ntrip::report_position(g, node), (ntrip::Position{1.0, 2.0, 3.0}));
  g.gps_fix_quality = 1;
  EXPECT_EQ(ntrip::report_position(g, node), (ntrip::Position{50.0, 8.0, 100.0}));
  // The altitude falls back on its own: latitude and longitude still come from the receiver, and
  // only the missing height is taken from the node's 3.0.
  g.gps_altitude_m.reset();
  EXPECT_EQ(ntrip::report_position(g, node), (ntrip::Position{50.0, 8.0, 3.0}));
}

TEST(GpsRecord, FixesSamplesAndClear) {
  gps::GpsStatus s;
  gps::mark_gps_detected(s, "/dev/ttyACM0", "u-blox 7");
  const auto t0 = steady_clock::time_point(seconds(1000));
  // Holds the steady-clock time of the latest history sample and is moved on by record_gps_fix.
  // The steady clock decides the spacing of samples; the wall-clock argument only supplies the
  // timestamps.
  auto last = t0;
  const GgaFix fix{48.1, 11.5, 500.0, 4, 9};

  // At 9.9 seconds it is too early for a history sample, but the current position, quality and
  // time of the last fix are updated all the same.
  gps::record_gps_fix(s, fix, last, t0 + milliseconds(9900), utc(12, 0, 5, 250));
  EXPECT_TRUE(s.accuracy_history.empty());
  EXPECT_EQ(s.gps_last_fix, "2025-03-01T12:00:05.250+00:00");
  EXPECT_EQ(s.gps_fix_quality, 4);
  EXPECT_EQ(s.gps_satellites, 9);
  EXPECT_EQ(s.gps_altitude_m, 500.0);

  // Exactly ten seconds is enough. The sample is stored and last moves to this moment, so the next
  // interval is counted from here.
  gps::record_gps_fix(s, fix, last, t0 + seconds(10), utc(12, 0, 6, 900));
  ASSERT_EQ(s.accuracy_history.size(), 1u);
  EXPECT_EQ(last, t0 + seconds(10));
  const auto& a = s.accuracy_history.back();
  // Sample timestamps are whole seconds with the fraction cut off: 12:00:06.900 is stored as
  // 12:00:06, while gps_last_fix keeps the milliseconds.
  EXPECT_EQ(a.timestamp, duration_cast<seconds>(utc(12, 0, 6).time_since_epoch()).count());
  // A GgaFix carries no HDOP or error estimate, so a sample made from one holds 999.9 for the
  // first and null for both errors.
  EXPECT_EQ(gps::accuracy_sample_to_json(a),
            "{\"timestamp\":1740830406,\"hdop\":999.9,\"fix_quality\":4,\"lat_error_m\":null,\"lon_error_m\":null}");
  EXPECT_EQ(s.gps_last_fix, "2025-03-01T12:00:06.900+00:00");

  // The history keeps the newest 180 samples.
  for (int i = 2; i <= 181; ++i) gps::record_gps_fix(s, fix, last, t0 + seconds(10 * i), utc(12, 0, 0) + seconds(i));
  // The earlier sample and the 180 from the loop (i = 2 to 181) make 181, so the oldest has been
  // dropped. The front is now the one for i = 2, stamped 12:00:02.
  ASSERT_EQ(s.accuracy_history.size(), gps::kAccuracyHistoryLen);
  EXPECT_EQ(s.accuracy_history.front().timestamp, duration_cast<seconds>((utc(12, 0, 0) + seconds(2)).time_since_epoch()).count());

  gps::clear_gps_status(s);
  // A default record supplies the expected port and device name, so this test need not repeat what
  // those defaults are.
  gps::GpsStatus fresh;
  EXPECT_FALSE(s.gps_detected);
  EXPECT_EQ(s.gps_port, fresh.gps_port);
  EXPECT_EQ(s.gps_device_name, fresh.gps_device_name);
  EXPECT_EQ(s.gps_fix_quality, 0);
  EXPECT_EQ(s.gps_satellites, 0);
  EXPECT_FALSE(s.gps_latitude || s.gps_longitude || s.gps_altitude_m || s.gps_last_fix);
  // Clearing resets the receiver and its fix but leaves the accuracy history in place, so the
  // samples outlive a lost receiver.
  EXPECT_EQ(s.accuracy_history.size(), gps::kAccuracyHistoryLen);
}

TEST(JsonForms, AccuracySampleAndSerialPort) {
  // The float must be printed in its own shortest form. Widened to double first, 0.9f would come
  // out as 0.8999999761581421.
  gps::AccuracySample a{1700000000, 0.9f, 2, 0.25f, std::nullopt};
  EXPECT_EQ(gps::accuracy_sample_to_json(a),
            "{\"timestamp\":1700000000,\"hdop\":0.9,\"fix_quality\":2,\"lat_error_m\":0.25,\"lon_error_m\":null}");
  // JSON has no notation for NaN or infinity, so such values must become null for the output to
  // stay parsable.
  a.hdop = NAN;
  a.lat_error_m = INFINITY;
  EXPECT_EQ(gps::accuracy_sample_to_json(a),
            "{\"timestamp\":1700000000,\"hdop\":null,\"fix_quality\":2,\"lat_error_m\":null,\"lon_error_m\":null}");

  // USB ids are written in decimal: 0x0403 is 1027 and 0x6001 is 24577. Absent strings keep their
  // keys with a null value, so the set of keys is the same for any port.
  gps::SerialPortRecord ftdi{"/dev/ttyUSB0", "usb", 0x0403, 0x6001, {}, {}, {}};
  EXPECT_EQ(gps::serial_port_record_to_json(ftdi),
            "{\"port_name\":\"/dev/ttyUSB0\",\"port_type\":\"usb\",\"vid\":1027,\"pid\":24577,"
            "\"manufacturer\":null,\"product\":null,\"serial_number\":null}");
  // The quotes in the product name and the backslash in the serial number must be escaped, or they
  // would end the JSON string early or change its meaning.
  gps::SerialPortRecord ublox{"/dev/ttyACM0", "usb", 0x1546, 0x01a7, "u-blox AG", "u-blox 7 \"GPS\"", "A1\\B"};
  EXPECT_EQ(gps::serial_port_record_to_json(ublox),
            "{\"port_name\":\"/dev/ttyACM0\",\"port_type\":\"usb\",\"vid\":5446,\"pid\":423,"
            "\"manufacturer\":\"u-blox AG\",\"product\":\"u-blox 7 \\\"GPS\\\"\",\"serial_number\":\"A1\\\\B\"}");
  gps::SerialPortRecord pci{"/dev/ttyS4", "pci", {}, {}, {}, {}, {}};
  EXPECT_EQ(gps::serial_port_record_to_json(pci),
            "{\"port_name\":\"/dev/ttyS4\",\"port_type\":\"pci\",\"vid\":null,\"pid\":null,"
            "\"manufacturer\":null,\"product\":null,\"serial_number\":null}");
}

TEST(Candidates, OrderAndVendors) {
  using R = gps::SerialPortRecord;
  const std::vector<R> ports = {
      {"/dev/ttyS0", "unknown", {}, {}, {}, {}, {}},
      {"/dev/ttyUSB0", "usb", 0x0403, 0x6001, {}, {}, {}},          // FTDI, listed first
      {"/dev/ttyUSB1", "usb", 0x2341, 0x0043, {}, {}, {}},          // other vendor: never
      {"/dev/ttyACM0", "usb", 0x1546, 0x01a7, {}, "u-blox 7", {}},
      {"/dev/ttyACM1", "usb", 0x1546, 0x01a8, {}, {}, {}},
      {"/dev/rfcomm0", "bluetooth", {}, {}, {}, {}, {}},
      {"/dev/ttyUSB2", "usb", 0x1A86, 0x7523, {}, "CH340", {}},
  };
  // Ports with the u-blox vendor id 0x1546 move to the front although they are listed later;
  // within each group the listing order is kept. A missing product name is replaced by a label
  // that depends on the vendor. Ports that are not USB are left out.
  const std::vector<gps::Candidate> want = {{"/dev/ttyACM0", "u-blox 7"},
                                            {"/dev/ttyACM1", "u-blox GPS"},
                                            {"/dev/ttyUSB0", "USB Serial (GPS)"},
                                            {"/dev/ttyUSB2", "CH340"}};
  EXPECT_EQ(gps::gps_candidates(ports), want);
  EXPECT_TRUE(gps::gps_candidates({}).empty());
}

TEST(NmeaSentence, Shape) {
  EXPECT_TRUE(gps::is_nmea_sentence("$GPGGA,1"));
  // Surrounding white space is ignored, so a line may be passed with its line ending still
  // attached.
  EXPECT_TRUE(gps::is_nmea_sentence("  $GPRMC,,\r\n"));
  EXPECT_FALSE(gps::is_nmea_sentence("$PUBX,00"));  // address shorter than five
  EXPECT_FALSE(gps::is_nmea_sentence("$GPGGA"));    // fewer than 7 bytes
  EXPECT_FALSE(gps::is_nmea_sentence("GPGGA,1,2"));
  // Seven bytes meet the minimum length, so what is wrong here is the missing dollar sign.
  EXPECT_FALSE(gps::is_nmea_sentence("PGGA,12"));
}

TEST(Rtcm3Framer, FramesNoiseAndDamage) {
  // The check value of CRC-24Q.
  const std::string nine = "123456789";
  EXPECT_EQ(ntrip::crc24q({reinterpret_cast<const std::uint8_t*>(nine.data()), nine.size()}), 0xCDE703u);

  const auto f1 = test::rtcm3_message(1005, 19);
  const auto f2 = test::rtcm3_message(1077, 300);
  auto damaged = test::rtcm3_message(1074, 40);
  // Byte 20 lies beyond the three-byte header, so the length field stays intact and only the
  // checksum can reveal the damage.
  damaged[20] ^= 0x01;

  std::vector<std::uint8_t> stream = {0x00, 0x01};
  stream.insert(stream.end(), f1.begin(), f1.end());
  stream.insert(stream.end(), damaged.begin(), damaged.end());
  stream.insert(stream.end(), f2.begin(), f2.end());

  // Whole, and split at every byte: the same frames come out.
  for (std::size_t split : {stream.size(), std::size_t{1}, std::size_t{7}, std::size_t{200}}) {
    ntrip::Rtcm3Framer fr;
    std::vector<RtcmFrame> got;
    for (std::size_t i = 0; i < stream.size(); i += split) {
      // The last piece may be shorter than the split, and min keeps it within the stream. Draining
      // the framer after every push also covers frames that are completed by a later piece.
      fr.push({stream.data() + i, std::min(split, stream.size() - i)});
      while (auto f = fr.next()) got.push_back(*f);
    }
    ASSERT_EQ(got.size(), 2u) << split;
    EXPECT_EQ(got[0], f1);
    EXPECT_EQ(got[1], f2);
    // The two noise bytes and the whole damaged frame are counted as dropped. The total must not
    // depend on how the stream was cut.
    EXPECT_EQ(fr.dropped_bytes(), 2 + damaged.size());
    EXPECT_EQ(fr.buffered(), 0u);
  }

  // One or two leftover bytes wait for more data, whatever they are.
  ntrip::Rtcm3Framer fr;
  // 0xD3 is the RTCM3 preamble and 0x42 is not, yet neither is dropped: two bytes are fewer than
  // the three-byte frame header.
  const std::uint8_t two[] = {0x42, 0xD3};
  fr.push(two);
  EXPECT_FALSE(fr.next());
  EXPECT_EQ(fr.buffered(), 2u);
}

TEST(ChunkedDecoder, WholeAndBytewise) {
  // Chunk sizes are hexadecimal, so A announces ten bytes. The extension after the semicolon and
  // the trailer line after the zero chunk are consumed without reaching the output, which leaves 4
  // + 5 + 10 = 19 bytes.
  const std::string body = "4\r\nWiki\r\n5;name=x\r\npedia\r\nA\r\n0123456789\r\n0\r\nX-T: 1\r\n\r\n";
  for (std::size_t step : {body.size(), std::size_t{1}, std::size_t{3}}) {
    ntrip::ChunkedDecoder d;
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < body.size(); i += step) {
      const auto n = std::min(step, body.size() - i);
      // One output vector serves all pieces, so feed must append to it. At a step of one, even a
      // CR and its LF arrive in separate calls, and the decoder has to remember its place between
      // them.
      ASSERT_TRUE(d.feed({reinterpret_cast<const std::uint8_t*>(body.data()) + i, n}, out));
    }
    EXPECT_EQ(std::string(out.begin(), out.end()), "Wikipedia0123456789");
    EXPECT_TRUE(d.done());
  }
  // In turn: a size that is not hexadecimal, chunk data not followed by CR LF, and a size of nine
  // hex digits, which needs more than 32 bits.
  for (const std::string bad : {"zz\r\n", "4\r\nWikiXX", "123456789\r\n"}) {
    ntrip::ChunkedDecoder d;
    std::vector<std::uint8_t> out;
    EXPECT_FALSE(d.feed({reinterpret_cast<const std::uint8_t*>(bad.data()), bad.size()}, out)) << bad;
  }
}

TEST(NtripRequest, ExactBytesAndCredentials) {
  NtripConfig cfg;
  cfg.caster_url = "caster.example";
  cfg.port = 2101;
  cfg.mountpoint = "MNT";
  const std::string base =
      "GET /MNT HTTP/1.1\r\nHost: caster.example:2101\r\nUser-Agent: NTRIP ZilvaneDaemon/1.0\r\n"
      "Ntrip-Version: Ntrip/2.0\r\nNtrip-GGA: $GPGGA*00\r\n";
  // No user name has been set yet, so the request has no Authorization line.
  EXPECT_EQ(ntrip::build_ntrip_request(cfg, "$GPGGA*00"), base + "Connection: close\r\n\r\n");

  struct Case {
    std::optional<std::string> user, pass;
    std::optional<std::string> want;
  };
  // Credentials need a user name that is not empty and a password that is set, though the password
  // may be empty: "user:" encodes to dXNlcjo=.
  const Case cases[] = {
      {"user", std::nullopt, std::nullopt},
      {"", "secret", std::nullopt},
      {"user", "", "dXNlcjo="},
      {"user", "pass", "dXNlcjpwYXNz"},
  };
  for (const auto& c : cases) {
    // The same cfg serves all rows, so both fields are overwritten each time; otherwise a password
    // from an earlier row would carry over.
    cfg.username = c.user;
    cfg.password = c.pass;
    EXPECT_EQ(ntrip::ntrip_credentials(cfg), c.want);
    const std::string auth = c.want ? "Authorization: Basic " + *c.want + "\r\n" : "";
    EXPECT_EQ(ntrip::build_ntrip_request(cfg, "$GPGGA*00"), base + auth + "Connection: close\r\n\r\n");
  }
  // The connection test sends the same request without the position line.
  cfg.username.reset();
  // The password of the last row is still set, but without a user name it sends nothing. The
  // mountpoint is placed after a slash exactly as configured, so one that begins with a slash
  // gives two.
  cfg.mountpoint = "/MNT";
  EXPECT_EQ(ntrip::build_ntrip_request(cfg, std::nullopt),
            "GET //MNT HTTP/1.1\r\nHost: caster.example:2101\r\nUser-Agent: NTRIP ZilvaneDaemon/1.0\r\n"
            "Ntrip-Version: Ntrip/2.0\r\nConnection: close\r\n\r\n");
}

TEST(NtripRequest, SettingsThatWouldSplitTheRequestAreRefused) {
  struct Case {
    const char* caster;
    const char* mount;
    std::optional<std::string> user;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"caster.example", "MNT", "user", nullptr},
      {"caster.example", "MNT\r\nX-Injected: 1", {}, "Refusing NTRIP settings: mountpoint contains a control character"},
      {"caster.example\n", "MNT", {}, "Refusing NTRIP settings: caster_url contains a control character"},
      {"user:pw@caster.example", "MNT", {}, "Refusing NTRIP settings: caster_url contains '@'"},
      {"caster.example", "MNT", std::string("us\ter"), "Refusing NTRIP settings: username contains a control character"},
  };
  for (const auto& c : cases) {
    NtripConfig cfg;
    cfg.caster_url = c.caster;
    cfg.mountpoint = c.mount;
    cfg.username = c.user;
    cfg.password = "pa\r\nss";  // travels base64-encoded: harmless
    const auto r = ntrip::check_ntrip_settings(cfg);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.mount;
    } else {
      ASSERT_FALSE(r.ok()) << c.mount;
      // The message is compared whole: it names the setting and the reason but does not repeat the
      // value, which may contain a password.
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(RtcmChannel, BoundedAndNeverBlocks) {
  auto [tx, rx] = make_rtcm_channel(2);
  EXPECT_EQ(tx.try_send({1}), RtcmSender::SendResult::Sent);
  EXPECT_EQ(tx.try_send({2}), RtcmSender::SendResult::Sent);
  // With both places taken the call returns Full at once, and frame 3 is not queued.
  EXPECT_EQ(tx.try_send({3}), RtcmSender::SendResult::Full);
  // Frames come out oldest first, and taking one frees a single place, which frame 4 then fills.
  EXPECT_EQ(rx.try_recv(), RtcmFrame{1});
  EXPECT_EQ(tx.try_send({4}), RtcmSender::SendResult::Sent);
  { RtcmReceiver gone = std::move(rx); }
  // The receiver was moved into a scope that has ended, which closes the channel. Frames 2 and 4
  // still fill both places, so the result also shows that Closed takes precedence over Full.
  EXPECT_EQ(tx.try_send({5}), RtcmSender::SendResult::Closed);
}

}  // namespace
}  // namespace zilvane
