// Replaces the global allocation functions of the test executable that
// includes it, so a test can see what its code allocates: each allocation
// is passed to note_allocation(), which the test defines. Include it in one
// file of an executable only: the replacements are definitions.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <new>

// Called for every allocation of `n` bytes, on the allocating thread.
void note_allocation(std::size_t n);

namespace replaced_allocation {

inline void* allocate(std::size_t n, std::size_t alignment) {
  note_allocation(n);
  void* p = alignment <= alignof(std::max_align_t)
                ? std::malloc(n == 0 ? 1 : n)
                : std::aligned_alloc(alignment, (std::max<std::size_t>(n, 1) + alignment - 1) / alignment * alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace replaced_allocation

void* operator new(std::size_t n) { return replaced_allocation::allocate(n, alignof(std::max_align_t)); }
void* operator new[](std::size_t n) { return replaced_allocation::allocate(n, alignof(std::max_align_t)); }
void* operator new(std::size_t n, std::align_val_t a) {
  return replaced_allocation::allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return replaced_allocation::allocate(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return replaced_allocation::allocate(n, alignof(std::max_align_t));
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
