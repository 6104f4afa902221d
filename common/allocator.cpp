/*
 * Fixes glibc's mmap threshold, which also stops it adjusting itself.
 */
#include "allocator.hpp"

#include <malloc.h>

#include "bounds.hpp"

namespace zilvane::allocator {

void map_large_blocks_alone() { mallopt(M_MMAP_THRESHOLD, static_cast<int>(bounds::kMapEachBlockFrom)); }

}  // namespace zilvane::allocator
