// How the C library's allocator is set up for a program of this system.
#pragma once

namespace zilvane::allocator {

// Blocks of bounds::kMapEachBlockFrom and more are mapped each on its own,
// and go back to the system as soon as they are freed, on whatever thread
// (bounds.hpp says why). Called once, early in a program's start.
void map_large_blocks_alone();

}  // namespace zilvane::allocator
