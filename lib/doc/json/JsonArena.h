#pragma once
// Block allocator for the nodes of one JSON document.

#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Bytes not handed out are poisoned, so that the address sanitizer reports a
// use after release (or past a block) as it would for heap blocks.
#define ZV_ARENA_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define ZV_ARENA_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define ZV_ARENA_POISON(p, n) ((void)(p), (void)(n))
#define ZV_ARENA_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace zavora {

class _zvJsonDoc;

// Hands out the small fixed-size node blocks of one document from slabs of
// memory instead of one heap block per node: a parsed document has millions
// of nodes, and a heap block each costs both time and the allocator's
// per-block overhead. Slabs start at one 1 KiB page (a small document stays
// small) and double up to 64 KiB. Slabs of the full size outlive their
// document in a process-wide pool of at most 16 MiB that serves the next
// documents (taking fresh pages from the system costs more than parsing).
//
// A released block goes on a free list of its size and serves the next
// request of that size, so a long-lived document that is edited does not
// grow without bound. When the last live block is released (the whole tree
// deleted) the chunks are returned to the system.
//
// A slab is a run of 1 KiB pages aligned to 1 KiB, and every page begins
// with a pointer to its arena, so the arena (and through it the document) of
// any block is found from the block's address alone; nodes need no document
// pointer of their own. Blocks never straddle a page.
//
// Not locked: the document's holder serialises every use of its tree.
class JsonArena {
public:
    static constexpr size_t kPageSize = 1024;
    static constexpr size_t kMaxSlabPages = 64;
    // Largest block served; larger requests fail.
    static constexpr size_t kMaxBlock = 256;

    explicit JsonArena(_zvJsonDoc* doc) : m_doc(doc) {}
    // Returns every slab to the system; blocks still live are lost with them
    // (the document deletes its tree first).
    ~JsonArena();
    JsonArena(const JsonArena&) = delete;
    JsonArena& operator=(const JsonArena&) = delete;

    // A block of n bytes (rounded up to 8), aligned to 8; null when n is 0 or
    // above kMaxBlock or memory runs out.
    // A block of n bytes (1 to kMaxBlock); null otherwise or when memory
    // runs out. The common case, the next bytes of the current page when no
    // freed block of the size waits, is inline: a parse takes one per node.
    void* alloc(size_t n) {
        const size_t rounded = (n + 7) & ~static_cast<size_t>(7);
        if (n != 0 && rounded <= kMaxBlock && m_free[rounded / 8] == nullptr &&
            static_cast<size_t>(m_pageEnd - m_cur) >= rounded) {
            void* p = m_cur;
            m_cur += rounded;
            ZV_ARENA_UNPOISON(p, rounded);
            ++m_live;
            return p;
        }
        return allocSlow(n);
    }
    // Gives back a block of n bytes obtained from alloc(n) of this arena.
    void release(void* p, size_t n);

    // A block of any size for the slots of a list that the parser makes at
    // its final size, larger than alloc serves: it comes from the heap but
    // belongs to the arena, which frees it with its slabs (it is never
    // handed back on its own), so that a parsed tree holds nothing the
    // arena does not. Null when memory runs out.
    void* allocLarge(size_t n);

    // The arena of a block obtained from any arena's alloc.
    static JsonArena* arenaOf(const void* p) {
        auto addr = reinterpret_cast<uintptr_t>(p) & ~static_cast<uintptr_t>(kPageSize - 1);
        return reinterpret_cast<const PageHeader*>(addr)->arena;
    }

    _zvJsonDoc* doc() const { return m_doc; }
    // Blocks handed out and not released.
    size_t liveBlocks() const { return m_live; }
    // Bytes held from the system.
    size_t heldBytes() const { return m_held; }
    // Marks that some node of the arena holds memory from outside it (a heap
    // text or slot list) or has a node from elsewhere hanging from it: the
    // document's teardown must then walk its tree to free those. It is never
    // unmarked.
    void noteOutside() { m_outside = true; }
    bool holdsOutside() const { return m_outside; }

    // ---- Slabs, and the pool of full-size ones (shared with the XML parser's arena) ----
    static constexpr size_t kSlabBytes = kPageSize * kMaxSlabPages;
    // A slab of `bytes` (a multiple of kPageSize up to kSlabBytes) aligned to
    // kPageSize: a full-size one from the pool when it has one, else from the
    // heap. Null when memory runs out.
    static void* takeSlab(size_t bytes);
    // Gives back a slab from takeSlab: a full-size one is kept in the pool for
    // the next documents of either kind while the pool has room, any other
    // goes to the heap.
    static void giveSlab(void* p, size_t bytes);
    // Bytes of the slabs in the pool.
    static size_t pooledBytes();

private:
    // The start of every page; `next` links the slabs through their first
    // pages, where `pages` is the slab's page count (both 0 elsewhere).
    struct PageHeader {
        JsonArena* arena;
        PageHeader* next;
        size_t pages;
    };
    struct FreeBlock {
        FreeBlock* next;
    };
    // In front of each allocLarge block.
    struct LargeBlock {
        LargeBlock* next;
        size_t bytes;
    };
    static constexpr size_t kHeader = sizeof(PageHeader);
    static constexpr size_t kClasses = kMaxBlock / 8 + 1;

    void* allocSlow(size_t n);
    bool newSlab();
    void freeSlabs();

    _zvJsonDoc* m_doc;
    PageHeader* m_slabs = nullptr;
    uint8_t* m_cur = nullptr;      // next free byte of the current page
    uint8_t* m_pageEnd = nullptr;  // end of the current page
    uint8_t* m_slabEnd = nullptr;  // end of the current slab
    size_t m_nextPages = 1;        // pages of the next slab
    FreeBlock* m_free[kClasses] = {};
    LargeBlock* m_large = nullptr;
    size_t m_live = 0;
    size_t m_held = 0;
    bool m_outside = false;
};

}  // namespace zavora
