/*
 * Turns a clock time into UTC date-time text by splitting its nanosecond count into a day and a
 * time of day. The public functions settle how many fraction digits to show, and one shared
 * formatter writes the text.
 */
#include "timefmt.hpp"

#include <fmt/format.h>

namespace zilvane::timefmt {
namespace {

using namespace std::chrono;

std::string format(system_clock::time_point t, int digits, Offset offset) {
  const auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch());
  // Rounds down, not toward zero, so a time before 1970 keeps a non-negative time of day: -1 s is
  // day -1 at 23:59:59.
  auto days = floor<std::chrono::days>(ns_total);
  const year_month_day ymd{sys_days{days}};
  auto rem = ns_total - days;
  const hh_mm_ss<nanoseconds> hms{rem};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  const long long frac = hms.subseconds().count();  // nanoseconds
  if (digits > 0) {
    // Extra digits are cut, not rounded: 3 digits divide by 1'000'000, so 1'999'999 ns prints as
    // .001.
    long long div = 1;
    for (int i = digits; i < 9; ++i) div *= 10;
    out += fmt::format(".{:0{}}", frac / div, digits);
  }
  out += offset == Offset::Z ? "Z" : "+00:00";
  return out;
}

int normalise(int digits) {
  if (digits <= 0) return 0;
  if (digits <= 3) return 3;
  if (digits <= 6) return 6;
  return 9;
}

}  // namespace

std::string rfc3339(system_clock::time_point t, int fraction_digits, Offset offset) {
  return format(t, normalise(fraction_digits), offset);
}

std::string rfc3339_auto(system_clock::time_point t, Offset offset) {
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  long long frac = ns % 1'000'000'000LL;
  if (frac < 0) frac += 1'000'000'000LL;
  int digits = 9;
  // Coarsest unit first, as whole milliseconds also divide by 1'000: 250'000'000 ns takes 3
  // digits.
  if (frac == 0) digits = 0;
  else if (frac % 1'000'000 == 0) digits = 3;
  else if (frac % 1'000 == 0) digits = 6;
  return format(t, digits, offset);
}

}  // namespace zilvane::timefmt
