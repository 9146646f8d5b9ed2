#include "doc/xml/XmlArena.h"

#include <cstdlib>

#include "core/base/CritSecExitor.h"
#include "core/base/ZavoraCritSec.h"

namespace zavora {

namespace {

// Full-size chunks of arenas that are gone, kept for the next parses.
constexpr size_t kPoolChunks = 512;  // 32 MB

struct ChunkPool {
    ZavoraCritSec* lock;  // never deleted: documents may go at process exit
    void* head;           // linked through the first word of each chunk
    size_t count;
};

ChunkPool& chunkPool() {
    static ChunkPool pool{ZavoraCritSec::createNew(), nullptr, 0};
    return pool;
}

void* takePooledChunk() {
    ChunkPool& pool = chunkPool();
    if (pool.lock == nullptr) {
        return nullptr;
    }
    CritSecExitor guard(pool.lock);
    void* p = pool.head;
    if (p != nullptr) {
        ASAN_UNPOISON_MEMORY_REGION(p, XmlArena::kMaxChunk);
        pool.head = *static_cast<void**>(p);
        --pool.count;
    }
    return p;
}

// False when the pool is full (the caller frees the chunk).
bool poolChunk(void* p) {
    ChunkPool& pool = chunkPool();
    if (pool.lock == nullptr) {
        return false;
    }
    CritSecExitor guard(pool.lock);
    if (pool.count >= kPoolChunks) {
        return false;
    }
    ASAN_UNPOISON_MEMORY_REGION(p, sizeof(void*));
    *static_cast<void**>(p) = pool.head;
    ASAN_POISON_MEMORY_REGION(static_cast<char*>(p) + sizeof(void*),
                              XmlArena::kMaxChunk - sizeof(void*));
    pool.head = p;
    ++pool.count;
    return true;
}

}  // namespace

XmlArena* XmlArena::createNew() { return new (std::nothrow) XmlArena(); }

void XmlArena::release(XmlArena* arena) {
    if (arena != nullptr && arena->m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete arena;
    }
}

XmlArena::~XmlArena() {
    Chunk* c = m_chunks;
    while (c != nullptr) {
        Chunk* next = c->next;
        size_t size = c->size;
        ASAN_UNPOISON_MEMORY_REGION(c, size);
        if (size != kMaxChunk || !poolChunk(c)) {
            std::free(c);
        }
        c = next;
    }
    m_chunks = nullptr;
}

void* XmlArena::allocateSlow(size_t n) {
    size_t rounded = (n + 7) & ~static_cast<size_t>(7);
    if (n == 0 || rounded > kMaxObject) {
        return nullptr;
    }
    // The rest of the current chunk is too short: a new one, at least twice
    // the object's size so that a run of big objects does not waste most of
    // each chunk.
    size_t size = m_nextChunk;
    while (size < kMaxChunk && size < 2 * (rounded + sizeof(Chunk))) {
        size *= 2;
    }
    void* block = size == kMaxChunk ? takePooledChunk() : nullptr;
    if (block == nullptr) {
        block = std::malloc(size);
        if (block == nullptr) {
            return nullptr;
        }
    }
    auto* chunk = static_cast<Chunk*>(block);
    chunk->next = m_chunks;
    chunk->size = size;
    m_chunks = chunk;
    m_held += size;
    m_used += static_cast<size_t>(m_cur - m_chunkStart);
    m_chunkStart = static_cast<char*>(block) + sizeof(Chunk);
    m_cur = m_chunkStart;
    m_end = static_cast<char*>(block) + size;
    ASAN_POISON_MEMORY_REGION(m_cur, static_cast<size_t>(m_end - m_cur));
    if (m_nextChunk < kMaxChunk) {
        m_nextChunk *= 2;
    }
    char* p = m_cur;
    m_cur += rounded;
    ASAN_UNPOISON_MEMORY_REGION(p, rounded);
    return p;
}

}  // namespace zavora
