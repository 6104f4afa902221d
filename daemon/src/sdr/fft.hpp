// Fast Fourier transforms of power-of-two sizes over 32-bit complex samples.
//
// Both directions are unnormalised (a forward then inverse transform of n
// points multiplies by n); callers apply their own scaling. Plans are made
// once per (size, direction, placement) and kept for the life of the process.
// FFTW's planner is not thread-safe, so making a plan is serialised; running
// a plan is safe from any thread.
#pragma once

#include <complex>
#include <cstddef>
#include <new>
#include <span>
#include <vector>

namespace zilvane::sdr::fft {

using Complex = std::complex<float>;

enum class Direction { Forward, Inverse };

void* aligned_alloc_bytes(std::size_t bytes);
void aligned_free(void* p) noexcept;

// Allocator giving the SIMD alignment that FFTW's fast paths want.
template <class T>
struct AlignedAllocator {
  using value_type = T;
  AlignedAllocator() = default;
  template <class U>
  AlignedAllocator(const AlignedAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(aligned_alloc_bytes(n * sizeof(T))); }
  void deallocate(T* p, std::size_t) noexcept { aligned_free(p); }
  template <class U>
  bool operator==(const AlignedAllocator<U>&) const noexcept { return true; }
};

using Buffer = std::vector<Complex, AlignedAllocator<Complex>>;

bool is_power_of_two(std::size_t n);
// Smallest power of two not below n (1 for n = 0).
std::size_t next_power_of_two(std::size_t n);

// Transforms `in` into `out` (same power-of-two size, non-overlapping).
void transform(Direction dir, std::span<const Complex> in, std::span<Complex> out);
// Transforms `data` in place (power-of-two size).
void transform(Direction dir, std::span<Complex> data);

inline void forward(std::span<Complex> data) { transform(Direction::Forward, data); }
inline void inverse(std::span<Complex> data) { transform(Direction::Inverse, data); }

}  // namespace zilvane::sdr::fft
