#include "doc/json/JsonArena.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/base/CritSecExitor.h"
#include "core/base/ZavoraCritSec.h"

namespace zavora {

namespace {

// Full-size slabs of documents that are gone, kept for the next documents of
// the process. Without them every parse of a large document would take all
// its memory fresh from the system (the C library returns the freed slabs at
// once, as they end its heap), and touching new pages costs more than the
// parse itself. At most kPoolSlabs slabs (16 MiB) are kept.
constexpr size_t kPoolSlabs = 256;
constexpr size_t kSlabBytes = JsonArena::kSlabBytes;

struct SlabPool {
    ZavoraCritSec* lock;  // never deleted: documents may go at process exit
    void* head;           // linked through the first word of each slab
    size_t count;
};

SlabPool& slabPool() {
    static SlabPool pool{ZavoraCritSec::createNew(), nullptr, 0};
    return pool;
}

void* takePooledSlab() {
    SlabPool& pool = slabPool();
    if (pool.lock == nullptr) {
        return nullptr;
    }
    CritSecExitor guard(pool.lock);
    void* p = pool.head;
    if (p != nullptr) {
        ZV_ARENA_UNPOISON(p, sizeof(void*));
        pool.head = *static_cast<void**>(p);
        --pool.count;
        ZV_ARENA_UNPOISON(p, kSlabBytes);
    }
    return p;
}

// False when the pool is full (the caller frees the slab).
bool poolSlab(void* p) {
    SlabPool& pool = slabPool();
    if (pool.lock == nullptr) {
        return false;
    }
    CritSecExitor guard(pool.lock);
    if (pool.count >= kPoolSlabs) {
        return false;
    }
    ZV_ARENA_UNPOISON(p, sizeof(void*));
    *static_cast<void**>(p) = pool.head;
    ZV_ARENA_POISON(static_cast<uint8_t*>(p) + sizeof(void*), kSlabBytes - sizeof(void*));
    pool.head = p;
    ++pool.count;
    return true;
}

}  // namespace

void* JsonArena::takeSlab(size_t bytes) {
    void* p = bytes == kSlabBytes ? takePooledSlab() : nullptr;
    return p != nullptr ? p : std::aligned_alloc(kPageSize, bytes);
}

void JsonArena::giveSlab(void* p, size_t bytes) {
    if (bytes != kSlabBytes || !poolSlab(p)) {
        ZV_ARENA_UNPOISON(p, bytes);
        std::free(p);
    }
}

size_t JsonArena::pooledBytes() {
    SlabPool& pool = slabPool();
    if (pool.lock == nullptr) {
        return 0;
    }
    CritSecExitor guard(pool.lock);
    return pool.count * kSlabBytes;
}

JsonArena::~JsonArena() { freeSlabs(); }

void JsonArena::freeSlabs() {
    PageHeader* s = m_slabs;
    while (s != nullptr) {
        PageHeader* next = s->next;
        giveSlab(s, s->pages * kPageSize);
        s = next;
    }
    m_slabs = nullptr;
    m_cur = nullptr;
    m_pageEnd = nullptr;
    m_slabEnd = nullptr;
    m_nextPages = 1;
    std::memset(m_free, 0, sizeof(m_free));
    while (m_large != nullptr) {
        LargeBlock* next = m_large->next;
        std::free(m_large);
        m_large = next;
    }
    m_held = 0;
}

void* JsonArena::allocLarge(size_t n) {
    if (n == 0 || n > SIZE_MAX - sizeof(LargeBlock)) {
        return nullptr;
    }
    auto* block = static_cast<LargeBlock*>(std::malloc(sizeof(LargeBlock) + n));
    if (block == nullptr) {
        return nullptr;
    }
    block->next = m_large;
    block->bytes = n;
    m_large = block;
    m_held += sizeof(LargeBlock) + n;
    return block + 1;
}

bool JsonArena::newSlab() {
    size_t pages = m_nextPages;
    void* p = takeSlab(pages * kPageSize);
    if (p == nullptr) {
        return false;
    }
    auto* base = static_cast<uint8_t*>(p);
    for (size_t i = 0; i < pages; ++i) {
        auto* h = reinterpret_cast<PageHeader*>(base + i * kPageSize);
        h->arena = this;
        h->next = nullptr;
        h->pages = 0;
        ZV_ARENA_POISON(base + i * kPageSize + kHeader, kPageSize - kHeader);
    }
    auto* first = reinterpret_cast<PageHeader*>(base);
    first->next = m_slabs;
    first->pages = pages;
    m_slabs = first;
    m_held += pages * kPageSize;
    m_cur = base + kHeader;
    m_pageEnd = base + kPageSize;
    m_slabEnd = base + pages * kPageSize;
    if (m_nextPages < kMaxSlabPages) {
        m_nextPages *= 2;
    }
    return true;
}

void* JsonArena::allocSlow(size_t n) {
    if (n == 0 || n > kMaxBlock) {
        return nullptr;
    }
    n = (n + 7) & ~static_cast<size_t>(7);
    FreeBlock*& head = m_free[n / 8];
    if (head != nullptr) {
        FreeBlock* b = head;
        ZV_ARENA_UNPOISON(b, n);
        head = b->next;
        ++m_live;
        return b;
    }
    if (static_cast<size_t>(m_pageEnd - m_cur) < n) {
        // The rest of the page is too short: the next page of the slab, or
        // a new slab.
        if (m_pageEnd != m_slabEnd) {
            m_cur = m_pageEnd + kHeader;
            m_pageEnd += kPageSize;
        } else if (!newSlab()) {
            return nullptr;
        }
    }
    void* p = m_cur;
    m_cur += n;
    ZV_ARENA_UNPOISON(p, n);
    ++m_live;
    return p;
}

void JsonArena::release(void* p, size_t n) {
    if (p == nullptr) {
        return;
    }
    n = (n + 7) & ~static_cast<size_t>(7);
    if (--m_live == 0) {
        // The whole tree is gone: give the memory back rather than keep the
        // document's high-water mark for its lifetime.
        freeSlabs();
        return;
    }
    auto* b = static_cast<FreeBlock*>(p);
    b->next = m_free[n / 8];
    m_free[n / 8] = b;
    ZV_ARENA_POISON(p, n);
}

}  // namespace zavora
