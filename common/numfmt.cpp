#include "numfmt.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace zilvane::numfmt {
namespace {

// Shortest round-trip digits of |v| and the decimal exponent: v = 0.d1d2.. * 10^point.
struct Digits {
  bool negative = false;
  std::string digits;  // no leading or trailing zeros (except "0" for zero)
  int point = 0;       // position of the decimal point relative to digits
};

template <class F>
Digits shortest(F v) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  Digits d;
  if (!s.empty() && s.front() == '-') {
    d.negative = true;
    s.remove_prefix(1);
  }
  auto e = s.find('e');
  std::string_view mant = s.substr(0, e);
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  for (char c : mant)
    if (c != '.') d.digits += c;
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.point = exp + 1;
  if (d.digits == "0") d.point = 1;
  return d;
}

std::string positional(const Digits& d, bool keep_point) {
  std::string out;
  if (d.negative) out += '-';
  const int n = static_cast<int>(d.digits.size());
  if (d.point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.point), '0');
    out += d.digits;
  } else if (d.point >= n) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.point - n), '0');
    if (keep_point) out += ".0";
  } else {
    out += d.digits.substr(0, static_cast<std::size_t>(d.point));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(d.point));
  }
  return out;
}

// Positional notation while the magnitude lies in [1e-5, 10^max_int_digits)
// (whole values keep ".0"); outside that window one leading digit, the other
// digits after a point, and "e" with the decimal exponent (1e20, 1.5e-7).
std::string json_layout(const Digits& d, int max_int_digits) {
  const int n = static_cast<int>(d.digits.size());
  const int kk = d.point;
  if ((kk >= n && kk <= max_int_digits) || (kk > 0 && kk <= max_int_digits) || (kk > -5 && kk <= 0)) {
    return positional(d, true);
  }
  std::string out;
  if (d.negative) out += '-';
  out += d.digits[0];
  if (n > 1) {
    out += '.';
    out += d.digits.substr(1);
  }
  out += 'e';
  out += std::to_string(kk - 1);
  return out;
}

}  // namespace

std::string plain(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return positional(shortest(v), false);
}

std::string plain_point(double v) {
  if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  return positional(shortest(v), true);
}

std::string json(double v) {
  if (!std::isfinite(v)) return "null";
  return json_layout(shortest(v), 16);
}

std::string json_f32(float v) {
  if (!std::isfinite(v)) return "null";
  return json_layout(shortest(v), 13);
}

}  // namespace zilvane::numfmt
