#include "doc/xml/XmlSlab.h"

#include <sanitizer/asan_interface.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace zavora {

namespace {

constexpr size_t kAlign = 16;
constexpr size_t kHeader = 16;
// More objects than a slab can ever hold.
constexpr uint32_t kMaxObjects = static_cast<uint32_t>(XmlSlab::kSlabSize / kAlign);

// At the start of every slab. `refs` starts at 1 + kMaxObjects: the owning
// thread's hold plus a credit for every object the slab could hold, so that
// carving an object needs no atomic operation. Each release takes one off;
// retiring the slab takes off the owner's hold and the credits of the objects
// never carved. The count then reaches 0 exactly when the last carved object
// is released, whichever comes last.
struct SlabHeader {
    std::atomic<uint32_t> refs;
    uint32_t used;    // bytes carved, header included; owner thread only
    uint32_t carved;  // objects carved; owner thread only
};
static_assert(sizeof(SlabHeader) <= kHeader);

void dropRefs(SlabHeader* slab, uint32_t n) {
    if (slab->refs.fetch_sub(n, std::memory_order_acq_rel) == n) {
        ASAN_UNPOISON_MEMORY_REGION(slab, XmlSlab::kSlabSize);
        slab->~SlabHeader();
        std::free(slab);
    }
}

void retire(SlabHeader* slab) {
    if (slab != nullptr) {
        dropRefs(slab, 1 + kMaxObjects - slab->carved);
    }
}

// The calling thread's slab; retired when the thread ends.
struct CurrentSlab {
    SlabHeader* slab = nullptr;
    ~CurrentSlab() {
        retire(slab);
        slab = nullptr;
    }
};

thread_local CurrentSlab t_current;

}  // namespace

void* XmlSlab::allocate(size_t n) {
    if (n == 0 || n > kMaxObject) {
        return nullptr;
    }
    n = (n + kAlign - 1) & ~(kAlign - 1);
    SlabHeader* slab = t_current.slab;
    if (slab == nullptr || slab->used + n > kSlabSize) {
        void* block = std::aligned_alloc(kSlabSize, kSlabSize);
        if (block == nullptr) {
            return nullptr;
        }
        SlabHeader* fresh = new (block) SlabHeader();
        fresh->refs.store(1 + kMaxObjects, std::memory_order_relaxed);
        fresh->used = kHeader;
        fresh->carved = 0;
        ASAN_POISON_MEMORY_REGION(static_cast<char*>(block) + kHeader, kSlabSize - kHeader);
        retire(slab);
        t_current.slab = slab = fresh;
    }
    char* p = reinterpret_cast<char*>(slab) + slab->used;
    slab->used += static_cast<uint32_t>(n);
    ++slab->carved;
    ASAN_UNPOISON_MEMORY_REGION(p, n);
    return p;
}

void XmlSlab::release(void* p, size_t n) {
    if (p == nullptr) {
        return;
    }
    ASAN_POISON_MEMORY_REGION(p, n);
    auto* slab = reinterpret_cast<SlabHeader*>(reinterpret_cast<uintptr_t>(p) & ~(kSlabSize - 1));
    dropRefs(slab, 1);
}

}  // namespace zavora
