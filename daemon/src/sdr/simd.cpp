/*
 * Combines a processor check made once, on the first call, with a flag read on each call, so
 * forcing the baseline takes effect even after detection.
 */
#include "sdr/simd.hpp"

#include <atomic>

namespace zilvane::sdr::simd {
namespace {

std::atomic<bool> baseline_forced{false};

bool detect_avx2() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

}  // namespace

bool has_avx2() {
  static const bool present = detect_avx2();
  return present && !baseline_forced.load(std::memory_order_relaxed);
}

void force_baseline(bool on) { baseline_forced.store(on, std::memory_order_relaxed); }

}  // namespace zilvane::sdr::simd
