/*
 * Drops the whole pages inside a byte range through madvise, with the page size queried once and
 * cached.
 */
#include "core/os/MemoryPages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace zavora::os {

size_t memoryPageSize() {
    static const size_t size = [] {
        const long n = ::sysconf(_SC_PAGESIZE);
        return n > 0 ? static_cast<size_t>(n) : static_cast<size_t>(4096);
    }();
    return size;
}

void releasePages(void* p, size_t n) {
    if (p == nullptr || n == 0) {
        return;
    }
    const uintptr_t page = memoryPageSize();
    const auto start = reinterpret_cast<uintptr_t>(p);
    // Rounding inward spares neighbouring bytes on the edge pages: with 4096-byte pages, 0x2000
    // bytes at 0x1100 release only 0x2000 to 0x3000. The masks need a power-of-two page size.
    const uintptr_t first = (start + page - 1) & ~(page - 1);
    const uintptr_t last = (start + n) & ~(page - 1);
    if (last > first) {
        // MADV_DONTNEED: a private anonymous page reads as zeros afterwards.
        (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
    }
}

}  // namespace zavora::os
