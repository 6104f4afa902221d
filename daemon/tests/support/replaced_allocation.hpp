// Replaces the global allocation functions of the test executable that
// includes it, so a test can see what its code allocates: each allocation
// is passed to note_allocation(), which the test defines, and
// replaced_allocation::counted() counts what a piece of code holds. Include
// it in one file of an executable only: the replacements are definitions.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

// Called for every allocation of `n` bytes, on the allocating thread.
void note_allocation(std::size_t n);

namespace replaced_allocation {

// What the blocks made while counted() runs hold, on every thread: their
// usable sizes, so a charge can be held against what the allocator gave.
struct Counted {
  std::size_t peak;     // the most held at once
  std::size_t total;    // all that was allocated
  std::size_t largest;  // the largest single request
};

inline std::atomic<bool> counting{false};
inline std::atomic<std::size_t> live{0};
inline std::atomic<std::size_t> peak{0};
inline std::atomic<std::size_t> total{0};
inline std::atomic<std::size_t> largest{0};

inline void raise_to(std::atomic<std::size_t>& mark, std::size_t now) {
  std::size_t seen = mark.load();
  while (now > seen && !mark.compare_exchange_weak(seen, now)) {
  }
}

inline void* allocate(std::size_t n, std::size_t alignment) {
  note_allocation(n);
  void* p = alignment <= alignof(std::max_align_t)
                ? std::malloc(n == 0 ? 1 : n)
                : std::aligned_alloc(alignment, (std::max<std::size_t>(n, 1) + alignment - 1) / alignment * alignment);
  if (p == nullptr) throw std::bad_alloc();
  if (counting.load(std::memory_order_relaxed)) {
    const std::size_t size = malloc_usable_size(p);
    total += size;
    raise_to(peak, live += size);
    raise_to(largest, n);
  }
  return p;
}

inline void release(void* p) {
  if (p == nullptr) return;
  // A block made before counting began is freed from nothing counted.
  if (counting.load(std::memory_order_relaxed)) {
    const std::size_t size = malloc_usable_size(p);
    std::size_t seen = live.load();
    while (!live.compare_exchange_weak(seen, seen - std::min(seen, size))) {
    }
  }
  std::free(p);
}

// Counts what `fn` allocates.
template <class F>
Counted counted(F&& fn) {
  live = 0;
  peak = 0;
  total = 0;
  largest = 0;
  counting = true;
  fn();
  counting = false;
  return {peak.load(), total.load(), largest.load()};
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
void operator delete(void* p) noexcept { replaced_allocation::release(p); }
void operator delete[](void* p) noexcept { replaced_allocation::release(p); }
void operator delete(void* p, std::size_t) noexcept { replaced_allocation::release(p); }
void operator delete[](void* p, std::size_t) noexcept { replaced_allocation::release(p); }
void operator delete(void* p, std::align_val_t) noexcept { replaced_allocation::release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { replaced_allocation::release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { replaced_allocation::release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { replaced_allocation::release(p); }
