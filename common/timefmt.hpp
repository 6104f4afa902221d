// RFC 3339 date-times in UTC.
#pragma once

#include <chrono>
#include <string>

namespace zilvane::timefmt {

enum class Offset { Z, PlusZero };  // "Z" or "+00:00"

// Fraction digits: 0, 3, 6 or 9 (others are clamped to the next of these).
std::string rfc3339(std::chrono::system_clock::time_point t, int fraction_digits,
                    Offset offset = Offset::Z);

// The fewest of 0, 3, 6 or 9 digits that show the time exactly.
std::string rfc3339_auto(std::chrono::system_clock::time_point t, Offset offset = Offset::Z);

}  // namespace zilvane::timefmt
