#include "doc/xml/XmlArena.h"

namespace zavora {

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
        JsonArena::giveSlab(c, c->size);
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
    void* block = JsonArena::takeSlab(size);
    if (block == nullptr) {
        return nullptr;
    }
    auto* chunk = static_cast<Chunk*>(block);
    chunk->next = m_chunks;
    chunk->size = size;
    m_chunks = chunk;
    m_cur = static_cast<char*>(block) + sizeof(Chunk);
    m_end = static_cast<char*>(block) + size;
    ZV_ARENA_POISON(m_cur, static_cast<size_t>(m_end - m_cur));
    if (m_nextChunk < kMaxChunk) {
        m_nextChunk *= 2;
    }
    char* p = m_cur;
    m_cur += rounded;
    ZV_ARENA_UNPOISON(p, rounded);
    return p;
}

}  // namespace zavora
