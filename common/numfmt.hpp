// Number texts. All float forms use the shortest digits that read back as
// the same value of the stated width.
#pragma once

#include <string>

namespace zilvane::numfmt {

// Positional notation, no exponent, whole values without ".0":
// 91.5, 100, -0.25. NaN is "NaN", infinities "inf"/"-inf".
std::string plain(double v);

// Positional notation, no exponent, whole values with ".0": -30.0, 52.52,
// -30.100000381469727 for an f32 -30.1 widened. NaN "nan", "inf", "-inf"
// (the TOML spelling).
std::string plain_point(double v);

// JSON number for an f64: shortest round-trip digits, whole values keep
// ".0", very large or small magnitudes use an exponent (1e20, 1e-7).
// A non-finite value is "null".
std::string json(double v);

// JSON number for an f32, with the shortest digits that read back as the
// same 32-bit value (0.9f is "0.9", not "0.8999999761581421").
std::string json_f32(float v);

// JSON number for an f32 widened exactly to f64 ("-30.100000381469727").
inline std::string json_f32_widened(float v) { return json(static_cast<double>(v)); }

}  // namespace zilvane::numfmt
