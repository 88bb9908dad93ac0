#pragma once

#include <cstddef>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qim::panel {

// What the allocator may keep free once a large answer is made or sent: past it, the memory of an export
// or a long list goes back to the system rather than staying with the heap that gave it.
inline constexpr std::size_t kKeptFreeBytes = 4 * 1024 * 1024;

inline void GiveBackFreeMemory() {
#if defined(__GLIBC__)
    if (::mallinfo2().fordblks > kKeptFreeBytes) {
        ::malloc_trim(0);
    }
#endif
}

}  // namespace qim::panel
