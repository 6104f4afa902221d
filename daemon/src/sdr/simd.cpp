#include "sdr/simd.hpp"

namespace zilvane::sdr::simd {

bool has_avx2() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
#else
  return false;
#endif
}

}  // namespace zilvane::sdr::simd
