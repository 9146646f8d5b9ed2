#include "doc/xml/XmlArena.h"

#include <cstdlib>

#include "doc/json/JsonArena.h"

namespace zavora {

static_assert(XmlArena::kMaxChunk == JsonArena::kSlabBytes,
              "full-size chunks are the JSON arena's slabs, so that both share one pool");

size_t XmlArena::pooledBytes() { return JsonArena::pooledBytes(); }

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
        if (size != kMaxChunk || !JsonArena::poolSlab(c)) {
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
    void* block = size == kMaxChunk ? JsonArena::takePooledSlab() : nullptr;
    if (block == nullptr) {
        // Full-size chunks are aligned as the shared pool's slabs must be.
        block = size == kMaxChunk ? std::aligned_alloc(JsonArena::kPageSize, size)
                                  : std::malloc(size);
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
