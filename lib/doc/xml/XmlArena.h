#pragma once
// Bulk memory for the objects the XML parser makes, owned by their document.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>

#include "doc/json/JsonArena.h"

namespace zavora {

// A parse makes a node, often a content buffer and an attribute set for every
// element, all at once, and they usually all go
// together with the document. Taking each of them from the general heap and
// giving each back costs more than the parse itself; instead the parser
// carves them in order from the chunks of one arena that belongs to the new
// document, and the chunks go back in one step when the last document holding
// the arena goes.
//
// Objects in the arena are destroyed in place (their destructors still free
// what they hold on the heap: a grown text, a slot array), but their own bytes
// stay with the arena until it is released. Objects made one by one through
// the tree's operations come from the heap, so an edited document does not
// grow its arena. Each object records where it came from.
//
// Lifetime: a counted object. The parsed document holds the first reference;
// a detach, which moves part of a tree into a new document without moving its
// nodes, gives the new document a reference too, so a node always lives as
// long as the document that holds it. The count is atomic because those
// documents have separate locks.
//
// Chunks start small (a small document stays small) and double up to 64 KB;
// chunks are the JSON arena's slabs (JsonArena::takeSlab), so the full-size
// ones outlive their arena in its process-wide pool (16 MB at most), which
// serves the next parses of either kind, since taking fresh pages from the
// system costs more than the parse. Under AddressSanitizer bytes not handed
// out, and the chunks in the pool, are poisoned.
//
// Allocation is not locked: only the parse that made the arena allocates.
class XmlArena {
public:
    static constexpr size_t kMaxChunk = JsonArena::kSlabBytes;
    // Largest object served; bigger requests get null.
    static constexpr size_t kMaxObject = 4096;

    // A new arena with one reference and no chunk; null when memory runs out.
    static XmlArena* createNew();
    XmlArena(const XmlArena&) = delete;
    XmlArena& operator=(const XmlArena&) = delete;

    void addRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
    // Marks that some node of the arena's documents, other than a document's
    // root, holds heap memory or is itself on the heap: the documents then
    // destroy their nodes one by one. It is never unmarked.
    void noteHeapPart() { m_heapParts.store(true, std::memory_order_relaxed); }
    bool hasHeapParts() const { return m_heapParts.load(std::memory_order_relaxed); }
    // Only one holder is left (the caller's).
    bool soleHolder() const { return m_refs.load(std::memory_order_acquire) == 1; }
    // Drops a reference; the last one frees the chunks (pooling the full-size
    // ones) and the arena. Null does nothing.
    static void release(XmlArena* arena);

    // n bytes aligned to 8; null when n is 0 or above kMaxObject or memory
    // runs out.
    void* allocate(size_t n) {
        size_t rounded = (n + 7) & ~static_cast<size_t>(7);
        if (n != 0 && rounded <= kMaxObject && rounded <= static_cast<size_t>(m_end - m_cur)) {
            char* p = m_cur;
            m_cur += rounded;
            ZV_ARENA_UNPOISON(p, rounded);
            return p;
        }
        return allocateSlow(n);
    }
    // Grows the object at p, of oldBytes, to newBytes in place when it is the
    // last one allocated and its chunk has the room; false (nothing changed)
    // otherwise, or when newBytes is above kMaxObject.
    bool extend(void* p, size_t oldBytes, size_t newBytes) {
        size_t oldRounded = (oldBytes + 7) & ~static_cast<size_t>(7);
        size_t newRounded = (newBytes + 7) & ~static_cast<size_t>(7);
        char* end = static_cast<char*>(p) + oldRounded;
        if (end != m_cur || newRounded < oldRounded || newRounded > kMaxObject ||
            newRounded - oldRounded > static_cast<size_t>(m_end - m_cur)) {
            return false;
        }
        ZV_ARENA_UNPOISON(m_cur, newRounded - oldRounded);
        m_cur = static_cast<char*>(p) + newRounded;
        return true;
    }
    // An object written before its size is known (the parser writes an
    // element's attributes straight into the arena as it reads them):
    // openObject gives where it starts, with room for n bytes (in a new
    // chunk when the current one is short); growObject makes room for n more
    // bytes after the `used` ones, moving the object (its used bytes copied)
    // to a new chunk when the current one is full, and returns where it now
    // starts; closeObject makes its first `used` bytes an object. Nothing
    // else is allocated between the open and the close. Null when the object
    // would be larger than kMaxObject or memory runs out (the arena is then
    // as before the open, with the object's bytes left unused).
    char* openObject(size_t n) {
        if (n <= kMaxObject && n <= static_cast<size_t>(m_end - m_cur)) {
            ZV_ARENA_UNPOISON(m_cur, static_cast<size_t>(m_end - m_cur));
            return m_cur;
        }
        return openObjectSlow(n);
    }
    char* growObject(char* obj, size_t used, size_t n) {
        if (used + n <= roomFrom(obj)) {
            return obj;
        }
        return growObjectSlow(obj, used, n);
    }
    // The bytes an open object at obj may grow to without a move.
    size_t roomFrom(const char* obj) const {
        const auto room = static_cast<size_t>(m_end - obj);
        return room < kMaxObject ? room : kMaxObject;
    }
    void closeObject(char* obj, size_t used) {
        m_cur = obj + ((used + 7) & ~static_cast<size_t>(7));
        ZV_ARENA_POISON(m_cur, static_cast<size_t>(m_end - m_cur));
    }

    // A new T (default-constructed) in the arena; null when memory runs out.
    template <typename T>
    T* make() {
        void* mem = allocate(sizeof(T));
        return mem != nullptr ? new (mem) T() : nullptr;
    }
    // Runs the destructor of a T (a ZavoraObject) made by make, or deletes
    // one made by plain new (destructor, then the global delete, which also
    // serves classes with a destroying delete). Null, or an object whose validity mark is gone,
    // is left alone.
    template <typename T>
    static void destroy(T* obj, bool inArena) {
        if (obj == nullptr || !obj->isValidObject()) {
            return;
        }
        obj->~T();
        if (!inArena) {
            ::operator delete(obj);
        }
    }

    // Bytes of the chunks waiting in the shared pool.
    static size_t pooledBytes() { return JsonArena::pooledBytes(); }

private:
    XmlArena() = default;
    ~XmlArena();

    void* allocateSlow(size_t n);
    char* openObjectSlow(size_t n);
    char* growObjectSlow(char* obj, size_t used, size_t n);
    // Makes a new current chunk with room for an object of n bytes (already
    // rounded); false when memory runs out.
    bool newChunk(size_t n);

    struct Chunk {
        Chunk* next;
        size_t size;
    };

    std::atomic<uint32_t> m_refs{1};
    std::atomic<bool> m_heapParts{false};
    Chunk* m_chunks = nullptr;
    char* m_cur = nullptr;
    char* m_end = nullptr;
    size_t m_nextChunk = JsonArena::kPageSize;
};

}  // namespace zavora
