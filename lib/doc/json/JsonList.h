#pragma once
// The member list of a JSON object and the element list of an array value.

#include <cstdint>

#include "doc/json/zvJsonBase.h"

namespace zavora {

// An ordered run of owned node pointers: 16 bytes, with the slots in one
// block beside it. A parsed document has a list per object and per array, so
// a general container object each (with its own validity mark, flags and
// growth state) would cost more than the nodes it holds.
//
// The slots of a list whose owner lives in a document's block allocator come
// from that allocator while they fit one of its blocks (up to
// kMaxArenaSlots), and from the heap beyond; a list of a node made without a
// document always uses the heap. Which one holds the slots follows from the
// owner and the capacity alone, so the list needs no flag for it.
//
// A plain aggregate (it sits in the payload union of a value); all zero is
// the empty list. Storage changes go through _zvJsonBase's list operations,
// which know the owner.
struct JsonList {
    static constexpr uint32_t kMaxArenaSlots =
        static_cast<uint32_t>(JsonArena::kMaxBlock / sizeof(_zvJsonBase*));

    // The top bit of m_capacity marks slots of the owner's allocator taken
    // with allocLarge (a parsed list longer than its blocks serve).
    static constexpr uint32_t kLargeSlots = 0x80000000u;

    int32_t getSize() const { return static_cast<int32_t>(m_count); }
    uint32_t getCapacity() const { return m_capacity & ~kLargeSlots; }
    // The item; null out of range, for a null slot or a node without the
    // validity mark. Inline: tree walks call it for every node.
    _zvJsonBase* elementAt(int32_t index) const {
        if (index < 0 || static_cast<uint32_t>(index) >= m_count) {
            return nullptr;
        }
        _zvJsonBase* node = m_items[index];
        if (node == nullptr || !node->isValidObject()) {
            return nullptr;
        }
        return node;
    }
    // Takes the item out (the caller owns it) and moves later items down.
    // Null out of range; an item without the mark is removed and null
    // returned.
    _zvJsonBase* removeAt(int32_t index);

    _zvJsonBase** m_items;
    uint32_t m_count;
    uint32_t m_capacity;
};

}  // namespace zavora
