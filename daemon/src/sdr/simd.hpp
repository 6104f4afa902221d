// Which vector units the processor has. The wider kernels chosen by it do
// the same arithmetic in the same order as their narrower forms (no fused
// multiply-add), so results never depend on the machine.
#pragma once

namespace zilvane::sdr::simd {

// True on x86-64 processors with AVX2 (and the compiler able to target it).
bool has_avx2();

}  // namespace zilvane::sdr::simd
