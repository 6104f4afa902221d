#include "sdr/fft.hpp"

#include <fftw3.h>

#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <tuple>

namespace zilvane::sdr::fft {

// Cache-line alignment covers every SIMD width FFTW's kernels may use.
constexpr std::align_val_t kAlignment{64};

void* aligned_alloc_bytes(std::size_t bytes) { return ::operator new(bytes == 0 ? 1 : bytes, kAlignment); }

void aligned_free(void* p) noexcept { ::operator delete(p, kAlignment); }

bool is_power_of_two(std::size_t n) { return n != 0 && (n & (n - 1)) == 0; }

std::size_t next_power_of_two(std::size_t n) {
  std::size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}

namespace {

// Plans are made on aligned scratch arrays and later run on the caller's
// arrays through the new-array interface, which needs the caller's arrays
// to have the same alignment as the scratch ones.
class PlanCache {
 public:
  ~PlanCache() {
    std::lock_guard lock(mu_);
    for (auto& [key, plan] : plans_) fftwf_destroy_plan(plan);
  }

  fftwf_plan get(std::size_t n, Direction dir, bool in_place) {
    std::lock_guard lock(mu_);
    const Key key{n, dir, in_place};
    if (auto it = plans_.find(key); it != plans_.end()) return it->second;
    auto* a = static_cast<fftwf_complex*>(aligned_alloc_bytes(n * sizeof(fftwf_complex)));
    auto* b = in_place ? a : static_cast<fftwf_complex*>(aligned_alloc_bytes(n * sizeof(fftwf_complex)));
    const int sign = dir == Direction::Forward ? FFTW_FORWARD : FFTW_BACKWARD;
    fftwf_plan plan = fftwf_plan_dft_1d(static_cast<int>(n), a, b, sign, FFTW_ESTIMATE);
    if (b != a) aligned_free(b);
    aligned_free(a);
    if (plan == nullptr) throw std::runtime_error("FFT plan could not be made");
    plans_.emplace(key, plan);
    return plan;
  }

 private:
  using Key = std::tuple<std::size_t, Direction, bool>;
  std::mutex mu_;
  std::map<Key, fftwf_plan> plans_;
};

PlanCache& cache() {
  static PlanCache c;
  return c;
}

bool aligned(const void* p) {
  return fftwf_alignment_of(static_cast<float*>(const_cast<void*>(p))) == 0;
}

fftwf_complex* as_fftw(Complex* p) { return reinterpret_cast<fftwf_complex*>(p); }

void check_size(std::size_t n) {
  if (!is_power_of_two(n)) throw std::invalid_argument("FFT size must be a power of two");
}

}  // namespace

void transform(Direction dir, std::span<const Complex> in, std::span<Complex> out) {
  const std::size_t n = in.size();
  check_size(n);
  if (out.size() != n) throw std::invalid_argument("FFT input and output sizes differ");
  fftwf_plan plan = cache().get(n, dir, false);
  // The new-array interface never writes the input of an out-of-place
  // complex transform, so the const_cast is safe.
  auto* src = as_fftw(const_cast<Complex*>(in.data()));
  if (aligned(in.data()) && aligned(out.data())) {
    fftwf_execute_dft(plan, src, as_fftw(out.data()));
    return;
  }
  Buffer a(in.begin(), in.end());
  Buffer b(n);
  fftwf_execute_dft(plan, as_fftw(a.data()), as_fftw(b.data()));
  std::memcpy(out.data(), b.data(), n * sizeof(Complex));
}

void transform(Direction dir, std::span<Complex> data) {
  const std::size_t n = data.size();
  check_size(n);
  fftwf_plan plan = cache().get(n, dir, true);
  if (aligned(data.data())) {
    fftwf_execute_dft(plan, as_fftw(data.data()), as_fftw(data.data()));
    return;
  }
  Buffer a(data.begin(), data.end());
  fftwf_execute_dft(plan, as_fftw(a.data()), as_fftw(a.data()));
  std::memcpy(data.data(), a.data(), n * sizeof(Complex));
}

}  // namespace zilvane::sdr::fft
