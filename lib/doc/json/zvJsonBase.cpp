/*
 * Allocates, links and tears down the nodes of a JSON tree and the slot arrays of their lists.
 * Memory comes either from a document's arena or from the heap, and each release must go back to
 * the same source, which is worked out from the owner's arena flag and the slot capacity. Teardown
 * uses an explicit work list instead of recursion: children are moved to the list, then their
 * parent is released. Where that list cannot grow, the code falls back to deleting the child
 * through deleteObject. Cleared marks make later passes skip a node.
 */
#include "doc/json/zvJsonBase.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "doc/json/JsonArena.h"
#include "doc/json/JsonList.h"
#include "doc/json/zvJsonDoc.h"
#include "doc/json/zvJsonMember.h"
#include "doc/json/zvJsonObject.h"
#include "doc/json/zvJsonValue.h"

namespace zavora {

namespace {

// The size of the complete node of a kind (documents are never arena blocks).
size_t nodeSize(JsonNodeKind kind) {
    switch (kind) {
        case kJsonNodeObject:
            return sizeof(_zvJsonObject);
        case kJsonNodeMember:
            return sizeof(_zvJsonMember);
        case kJsonNodeValue:
            return sizeof(_zvJsonValue);
        default:
            return sizeof(_zvJsonDoc);
    }
}

}  // namespace

// The choice made here must agree with the m_inArena flag that makeNode sets afterwards, since
// deleteObject relies on that flag to pick the matching release. Both paths report exhaustion as
// null, the heap one through nothrow.
void* _zvJsonBase::allocBlock(_zvJsonDoc* doc, size_t n) {
    if (doc != nullptr) {
        return doc->m_arena.alloc(n);
    }
    return ::operator new(n, std::nothrow);
}

namespace {

// Where slots live is not recorded but recomputed from owner and capacity, so a list must be freed
// with the same owner and the exact capacity it was allocated with. A capacity carrying
// kLargeSlots has to be filtered out before this test.
bool slotsInArena(const _zvJsonBase* owner, uint32_t capacity) {
    return owner != nullptr && owner->m_inArena != 0 && capacity <= JsonList::kMaxArenaSlots;
}

// Slots for `capacity` items where the list rule puts them; null when memory
// runs out.
_zvJsonBase** allocSlots(const _zvJsonBase* owner, uint32_t capacity) {
    const size_t bytes = static_cast<size_t>(capacity) * sizeof(_zvJsonBase*);
    if (slotsInArena(owner, capacity)) {
        return static_cast<_zvJsonBase**>(JsonArena::arenaOf(owner)->alloc(bytes));
    }
    // The arena has to know that a node of its own now holds malloc memory, because freeing the
    // arena's blocks would not free it.
    _zvJsonBase::noteHeapPart(owner);
    return static_cast<_zvJsonBase**>(std::malloc(bytes));
}

// Undoes allocSlots for the same owner and capacity. Slots in the arena named by `dropping` are
// left in place because that arena is about to be freed whole; heap slots are freed regardless of
// `dropping`.
void freeSlots(const _zvJsonBase* owner, _zvJsonBase** slots, uint32_t capacity,
               const JsonArena* dropping) {
    if (slots == nullptr || (capacity & JsonList::kLargeSlots) != 0) {
        return;  // large slots go with their allocator
    }
    if (slotsInArena(owner, capacity)) {
        JsonArena* arena = JsonArena::arenaOf(owner);
        if (arena != dropping) {
            arena->release(slots, static_cast<size_t>(capacity) * sizeof(_zvJsonBase*));
        }
        return;
    }
    std::free(slots);
}

// Makes room for `need` items in total; false, with the list as it was, when
// memory runs out or the count would pass the index range.
bool reserveSlots(const _zvJsonBase* owner, JsonList& list, uint32_t need, bool exact) {
    if (need <= list.getCapacity()) {
        return true;
    }
    // List sizes and indexes are int32_t, so a larger count could not be addressed.
    if (need > static_cast<uint32_t>(INT32_MAX)) {
        return false;
    }
    if (exact && list.m_items == nullptr && owner != nullptr && owner->m_inArena != 0 &&
        need > JsonList::kMaxArenaSlots) {
        // A list the parser makes whole, too long for a block: allocLarge.
        void* slots = JsonArena::arenaOf(owner)->allocLarge(need * sizeof(_zvJsonBase*));
        if (slots == nullptr) {
            return false;
        }
        list.m_items = static_cast<_zvJsonBase**>(slots);
        // The flag stored in the capacity is what later keeps freeSlots from handing these slots
        // to free() or to the block release.
        list.m_capacity = need | JsonList::kLargeSlots;
        return true;
    }
    uint32_t capacity = need;
    if (!exact) {
        // Growth one by one (path creation, addAt) doubles.
        const uint32_t had = list.getCapacity();
        // A list with 0 or 1 slots goes to 4, one with 4 slots needing a fifth goes to 8. The
        // doubling is done in 64 bits and capped at INT32_MAX.
        uint64_t doubled = had < 2 ? 4 : static_cast<uint64_t>(had) * 2;
        if (doubled > capacity) {
            capacity = doubled > INT32_MAX ? static_cast<uint32_t>(INT32_MAX)
                                           : static_cast<uint32_t>(doubled);
        }
    }
    _zvJsonBase** grown = nullptr;
    // realloc is valid only when both the old and the new array are plain heap memory. Large
    // slots, arena slots, a move from arena to heap and a first allocation all take the copying
    // branch.
    if ((list.m_capacity & JsonList::kLargeSlots) == 0 && !slotsInArena(owner, list.m_capacity) &&
        !slotsInArena(owner, capacity) && list.m_items != nullptr) {
        grown = static_cast<_zvJsonBase**>(
            std::realloc(list.m_items, static_cast<size_t>(capacity) * sizeof(_zvJsonBase*)));
        // A failed realloc leaves the old array allocated, and the list still points to it.
        if (grown == nullptr) {
            return false;
        }
    } else {
        grown = allocSlots(owner, capacity);
        if (grown == nullptr) {
            return false;
        }
        if (list.m_count != 0) {
            std::memcpy(grown, list.m_items, list.m_count * sizeof(_zvJsonBase*));
        }
        // The old slots go only after the copy, and with the old capacity, which still describes
        // where they came from.
        freeSlots(owner, list.m_items, list.m_capacity, nullptr);
    }
    list.m_items = grown;
    list.m_capacity = capacity;
    return true;
}

}  // namespace

// Unlinks an entry and hands the node to the caller without deleting it; the slots keep their
// capacity. Removing index 1 of 5 moves the 3 pointers behind it down by one. An entry whose node
// is null or no longer marked live is still removed, but null is returned.
_zvJsonBase* JsonList::removeAt(int32_t index) {
    if (index < 0 || static_cast<uint32_t>(index) >= m_count) {
        return nullptr;
    }
    _zvJsonBase* node = m_items[index];
    std::memmove(m_items + index, m_items + index + 1,
                 (m_count - static_cast<uint32_t>(index) - 1) * sizeof(_zvJsonBase*));
    --m_count;
    return node != nullptr && node->isValidObject() ? node : nullptr;
}

bool _zvJsonBase::listAppend(const _zvJsonBase* owner, JsonList& list, _zvJsonBase* const* items,
                             uint32_t n) {
    if (n == 0) {
        return true;
    }
    // All nodes are checked before anything is changed, so one bad node rejects the whole batch
    // and the caller keeps every node.
    for (uint32_t i = 0; i < n; ++i) {
        if (items[i] == nullptr || !items[i]->isValidObject()) {
            return false;
        }
    }
    // The sum is checked in 64 bits first, so the 32-bit sum passed to reserveSlots cannot wrap.
    if (static_cast<uint64_t>(list.m_count) + n > INT32_MAX ||
        !reserveSlots(owner, list, list.m_count + n, true)) {
        return false;
    }
    std::memcpy(list.m_items + list.m_count, items, n * sizeof(_zvJsonBase*));
    list.m_count += n;
    for (uint32_t i = 0; i < n; ++i) {
        noteAttached(owner, items[i]);
    }
    return true;
}

// On failure the list does not take the node, so it remains the caller's to delete. Growth is by
// doubling here, unlike in listAppend, because nodes arrive one at a time.
bool _zvJsonBase::listInsert(const _zvJsonBase* owner, JsonList& list, int32_t index,
                             _zvJsonBase* node) {
    if (node == nullptr || !node->isValidObject() || list.m_count >= INT32_MAX ||
        !reserveSlots(owner, list, list.m_count + 1, false)) {
        return false;
    }
    // With 3 items, index -1 or 3 gives position 3 and moves nothing; index 1 moves the last 2
    // items up.
    uint32_t at = index < 0 || static_cast<uint32_t>(index) >= list.m_count
                      ? list.m_count
                      : static_cast<uint32_t>(index);
    std::memmove(list.m_items + at + 1, list.m_items + at,
                 (list.m_count - at) * sizeof(_zvJsonBase*));
    list.m_items[at] = node;
    ++list.m_count;
    noteAttached(owner, node);
    return true;
}

// Items still listed are forgotten, not deleted, so they must have been moved or deleted before.
// Zeroing the fields makes a second call harmless.
void _zvJsonBase::listFreeSlots(const _zvJsonBase* owner, JsonList& list,
                                const JsonArena* dropping) {
    freeSlots(owner, list.m_items, list.m_capacity, dropping);
    list.m_items = nullptr;
    list.m_count = 0;
    list.m_capacity = 0;
}

void _zvJsonBase::listDeleteItems(JsonList& list) {
    // Items left (a caller that could not detach them) go the ordinary way.
    for (uint32_t i = 0; i < list.m_count; ++i) {
        _zvJsonBase::deleteObject(list.m_items[i]);
    }
    list.m_count = 0;
}

// The classes have no virtual destructor, so the kind byte selects the destructor to call. The
// destructor and the return of the memory are separate steps because the block may belong to an
// arena, except for a document, which plain delete handles in full.
void _zvJsonBase::deleteObject(_zvJsonBase* node) {
    if (node == nullptr || !node->isValidObject()) {
        return;
    }
    // Read before the destructor runs: afterwards the node is gone.
    JsonArena* arena = node->m_inArena != 0 ? JsonArena::arenaOf(node) : nullptr;
    const JsonNodeKind kind = node->m_kind;
    switch (kind) {
        case kJsonNodeObject:
            static_cast<_zvJsonObject*>(node)->~_zvJsonObject();
            break;
        case kJsonNodeMember:
            static_cast<_zvJsonMember*>(node)->~_zvJsonMember();
            break;
        case kJsonNodeValue:
            static_cast<_zvJsonValue*>(node)->~_zvJsonValue();
            break;
        case kJsonNodeDoc:
            // Made by new, never an allocator block.
            delete static_cast<_zvJsonDoc*>(node);
            return;
        default:
            return;
    }
    if (arena != nullptr) {
        // The arena is given the same size that makeNode requested for this class.
        arena->release(node, nodeSize(kind));
    } else {
        ::operator delete(node);
    }
}

JsonNodeList::~JsonNodeList() { std::free(m_items); }

// Starts at 64 entries and doubles, or takes the exact need when doubling falls short: with
// capacity 64, 60 used and 100 more wanted, 128 leaves only 68 free, so 160 is allocated. On
// failure the old array and its contents stay valid.
bool JsonNodeList::reserve(size_t extra) {
    if (m_capacity - m_count >= extra) {
        return true;
    }
    size_t cap = m_capacity == 0 ? 64 : m_capacity * 2;
    if (cap - m_count < extra) {
        cap = m_count + extra;
    }
    void* p = std::realloc(m_items, cap * sizeof(_zvJsonBase*));
    if (p == nullptr) {
        return false;
    }
    m_items = static_cast<_zvJsonBase**>(p);
    m_capacity = cap;
    return true;
}

bool JsonNodeList::takeItems(JsonList& list) {
    const int32_t n = list.getSize();
    if (n <= 0) {
        return true;
    }
    // Room for the whole list is secured up front, so the move either happens completely or not at
    // all.
    if (!reserve(static_cast<size_t>(n))) {
        return false;
    }
    for (int32_t i = 0; i < n; ++i) {
        _zvJsonBase* item = list.elementAt(i);
        if (item != nullptr) {
            m_items[m_count++] = item;
        }
    }
    // The slots remain with the list's owner, which still has to free them.
    list.m_count = 0;
    return true;
}

// A child pointer is cleared only after its push succeeded, so a child is owned by the node or by
// the work list, never by both. Scalar values have no children and are left as they are.
void _zvJsonBase::detachChildren(_zvJsonBase* node, JsonNodeList& pending) {
    if (node == nullptr || !node->isValidObject()) {
        return;
    }
    switch (node->m_kind) {
        case kJsonNodeDoc: {
            auto* doc = static_cast<_zvJsonDoc*>(node);
            if (doc->m_top != nullptr && pending.push(doc->m_top)) {
                doc->m_top = nullptr;
            }
            break;
        }
        case kJsonNodeObject: {
            auto* obj = static_cast<_zvJsonObject*>(node);
            if (obj->m_members != nullptr) {
                // On failure the list keeps its members and deletes them itself.
                (void)pending.takeItems(*obj->m_members);
            }
            break;
        }
        case kJsonNodeMember: {
            auto* member = static_cast<_zvJsonMember*>(node);
            if (member->m_value != nullptr && pending.push(member->m_value)) {
                member->m_value = nullptr;
            }
            break;
        }
        case kJsonNodeValue: {
            auto* value = static_cast<_zvJsonValue*>(node);
            if (!value->isValidValue()) {
                break;
            }
            if (value->m_valueKind == kJsonValueArray) {
                (void)pending.takeItems(value->m_payload.list);
            } else if (value->m_valueKind == kJsonValueObject &&
                       value->m_payload.object != nullptr &&
                       pending.push(value->m_payload.object)) {
                value->m_payload.object = nullptr;
            }
            break;
        }
    }
}

// Nodes are taken from the end of the list, and each one adds its children before it is released.
// For an array holding an array holding a number, the list has one entry at every step, so nesting
// depth costs no stack.
void _zvJsonBase::releaseDetached(JsonNodeList& pending, const JsonArena* dropping) {
    while (pending.size() > 0) {
        _zvJsonBase* node = pending.pop();
        if (node == nullptr || !node->isValidObject()) {
            continue;
        }
        // Its children join the list before it goes, so nothing is left
        // below it to delete.
        detachChildren(node, pending);
        // A node from the heap can take the full route at no extra depth, since its children have
        // normally been detached already.
        if (node->m_inArena == 0) {
            _zvJsonBase::deleteObject(node);
            continue;
        }
        // What the node's destructor would do, without the destructor call and
        // its work list: free its own heap text or (now empty) list and
        // clear its marks.
        switch (node->m_kind) {
            case kJsonNodeObject: {
                auto* obj = static_cast<_zvJsonObject*>(node);
                obj->dropMemberList(dropping);
                break;
            }
            case kJsonNodeMember: {
                auto* member = static_cast<_zvJsonMember*>(node);
                if (member->m_value != nullptr) {
                    // Not detached (no memory for the list): the ordinary way.
                    _zvJsonBase::deleteObject(node);
                    continue;
                }
                jsontext::release(member->m_name, member->m_nameStorage);
                break;
            }
            case kJsonNodeValue: {
                auto* value = static_cast<_zvJsonValue*>(node);
                if (value->isValidValue()) {
                    if (value->m_valueKind == kJsonValueArray) {
                        // After a successful detach the list is empty and this does nothing; it
                        // matters only when takeItems could not grow the work list.
                        listDeleteItems(value->m_payload.list);
                        listFreeSlots(value, value->m_payload.list, dropping);
                    } else if (value->m_valueKind == kJsonValueObject) {
                        // The pointer is null once the object has been detached, and deleteObject
                        // ignores null.
                        _zvJsonBase::deleteObject(value->m_payload.object);
                    } else {
                        // For scalar values the kind byte is also the text's storage kind, so it
                        // tells release whether there is a heap copy to free.
                        jsontext::release(value->m_payload.text, value->m_valueKind);
                    }
                }
                value->m_valueMark = 0;
                break;
            }
            default:
                _zvJsonBase::deleteObject(node);
                continue;
        }
        *static_cast<volatile uint32_t*>(&node->m_objMagic) = 0;
        JsonArena* arena = JsonArena::arenaOf(node);
        // The kind is still readable here because only the mark was cleared. Blocks of the arena
        // being dropped are not returned singly, as they all disappear with it.
        if (arena != dropping) {
            arena->release(node, nodeSize(node->m_kind));
        }
    }
}

namespace {

// Takes the items of a list of a dropped node onto the walk (one that cannot
// be taken goes the ordinary way at once) and empties the list; slots in the
// dropped allocator stay with it, heap slots are freed.
void dropList(const _zvJsonBase* owner, JsonList& list, JsonNodeList& pending,
              const JsonArena* arena) {
    const int32_t n = list.getSize();
    for (int32_t i = 0; i < n; ++i) {
        _zvJsonBase* item = list.elementAt(i);
        // Items are pushed one by one, so a failed growth affects just the item at hand, whereas
        // takeItems would leave the whole list behind.
        if (item != nullptr && !pending.push(item)) {
            _zvJsonBase::deleteObject(item);
        }
    }
    // Every item has now been handed to the walk or deleted, so the count is cleared before the
    // slots go.
    list.m_count = 0;
    _zvJsonBase::listFreeSlots(owner, list, arena);
}

}  // namespace

// Differs from releaseDetached in that no block of `arena` is returned and children are moved
// inside the switch itself. The arena must stay allocated until this returns, because nodes are
// read and their marks written in place.
void _zvJsonBase::dropTree(_zvJsonBase* root, const JsonArena* arena) {
    JsonNodeList pending;
    if (root != nullptr && !pending.push(root)) {
        _zvJsonBase::deleteObject(root);
        return;
    }
    while (pending.size() > 0) {
        _zvJsonBase* node = pending.pop();
        if (node == nullptr || !node->isValidObject()) {
            continue;
        }
        // Such a node needs its own destructor and its memory returned to its real source, which
        // freeing `arena` would not do.
        if (node->m_inArena == 0 || JsonArena::arenaOf(node) != arena) {
            // Not one of this allocator's blocks: deleted as itself.
            _zvJsonBase::deleteObject(node);
            continue;
        }
        switch (node->m_kind) {
            case kJsonNodeObject: {
                auto* obj = static_cast<_zvJsonObject*>(node);
                if (obj->m_members != nullptr) {
                    dropList(obj, *obj->m_members, pending, arena);
                }
                // The link is cleared because the members now belong to the walk or are gone.
                obj->m_members = nullptr;
                break;
            }
            case kJsonNodeMember: {
                auto* member = static_cast<_zvJsonMember*>(node);
                jsontext::release(member->m_name, member->m_nameStorage);
                // The value is either queued or deleted at once, so clearing the pointer
                // afterwards loses nothing.
                if (member->m_value != nullptr && !pending.push(member->m_value)) {
                    _zvJsonBase::deleteObject(member->m_value);
                }
                member->m_value = nullptr;
                break;
            }
            case kJsonNodeValue: {
                auto* value = static_cast<_zvJsonValue*>(node);
                // The payload is interpreted only while the value's own mark holds, since the kind
                // byte decides which union field is read.
                if (value->isValidValue()) {
                    if (value->m_valueKind == kJsonValueArray) {
                        dropList(value, value->m_payload.list, pending, arena);
                    } else if (value->m_valueKind == kJsonValueObject) {
                        if (value->m_payload.object != nullptr &&
                            !pending.push(value->m_payload.object)) {
                            _zvJsonBase::deleteObject(value->m_payload.object);
                        }
                        value->m_payload.object = nullptr;
                    } else {
                        jsontext::release(value->m_payload.text, value->m_valueKind);
                    }
                }
                // A value carries a second mark beside the node's, and both are cleared so that
                // neither check accepts the dropped node.
                value->m_valueMark = 0;
                break;
            }
            default:
                _zvJsonBase::deleteObject(node);
                continue;
        }
        *static_cast<volatile uint32_t*>(&node->m_objMagic) = 0;
    }
}

}  // namespace zavora
