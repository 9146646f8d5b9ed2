#include "doc/xml/XmlArena.h"

#include <cstring>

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

bool XmlArena::newChunk(size_t rounded) {
    // At least twice the object's size, so that a run of big objects does
    // not waste most of each chunk.
    size_t size = m_nextChunk;
    while (size < kMaxChunk && size < 2 * (rounded + sizeof(Chunk))) {
        size *= 2;
    }
    void* block = JsonArena::takeSlab(size);
    if (block == nullptr) {
        return false;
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
    return true;
}

void* XmlArena::allocateSlow(size_t n) {
    size_t rounded = (n + 7) & ~static_cast<size_t>(7);
    if (n == 0 || rounded > kMaxObject) {
        return nullptr;
    }
    // The rest of the current chunk is too short.
    if (!newChunk(rounded)) {
        return nullptr;
    }
    char* p = m_cur;
    m_cur += rounded;
    ZV_ARENA_UNPOISON(p, rounded);
    return p;
}

char* XmlArena::openObjectSlow(size_t n) {
    size_t rounded = (n + 7) & ~static_cast<size_t>(7);
    if (rounded > kMaxObject || !newChunk(rounded)) {
        return nullptr;
    }
    ZV_ARENA_UNPOISON(m_cur, static_cast<size_t>(m_end - m_cur));
    return m_cur;
}

char* XmlArena::growObjectSlow(char* obj, size_t used, size_t n) {
    size_t rounded = (used + n + 7) & ~static_cast<size_t>(7);
    if (rounded > kMaxObject) {
        return nullptr;
    }
    char* oldEnd = m_end;
    if (!newChunk(rounded)) {
        return nullptr;
    }
    ZV_ARENA_UNPOISON(m_cur, static_cast<size_t>(m_end - m_cur));
    // The old chunk stays with the arena; the object's bytes there, and the
    // rest of that chunk, go unused.
    if (used != 0) {
        std::memcpy(m_cur, obj, used);
    }
    ZV_ARENA_POISON(obj, static_cast<size_t>(oldEnd - obj));
    return m_cur;
}

}  // namespace zavora
