// Which vector units the processor has. The wider kernels chosen by it do
// the same arithmetic in the same order as their narrower forms, never
// fusing a multiply into an add, so results do not depend on the machine.
#pragma once

namespace zilvane::sdr::simd {

// True on x86-64 processors with AVX2, unless the baseline is forced.
bool has_avx2();

// Test seam: with true, every kernel takes its baseline form, as on a
// processor without AVX2.
void force_baseline(bool on);

}  // namespace zilvane::sdr::simd
