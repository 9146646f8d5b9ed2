#pragma once
// Base of the four node classes of a JSON document tree.

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "doc/json/JsonArena.h"

namespace zavora {

class _zvJsonDoc;
struct JsonList;
class _zvJsonBase;

// The work list of the tree deletion: a plain growable array of nodes. Its
// growth failure is a result (the caller then deletes the ordinary way).
class JsonNodeList {
public:
    JsonNodeList() = default;
    ~JsonNodeList();
    JsonNodeList(const JsonNodeList&) = delete;
    JsonNodeList& operator=(const JsonNodeList&) = delete;

    bool push(_zvJsonBase* node) {
        if (m_count == m_capacity && !reserve(1)) {
            return false;
        }
        m_items[m_count++] = node;
        return true;
    }
    // Pushes the items of `list` (null items skipped) and empties it without
    // deleting them; false, with `list` untouched, when growth fails.
    bool takeItems(JsonList& list);
    _zvJsonBase* pop() { return m_items[--m_count]; }
    size_t size() const { return m_count; }

private:
    bool reserve(size_t extra);

    _zvJsonBase** m_items = nullptr;
    size_t m_count = 0;
    size_t m_capacity = 0;
};

// The kind written in every node.
enum JsonNodeKind : uint8_t {
    kJsonNodeObject = 1,
    kJsonNodeMember = 2,
    kJsonNodeValue = 3,
    kJsonNodeDoc = 4,
};

// A node of a JSON tree: a validity mark, its kind, and (through its block)
// the document whose text its byte ranges refer to (none for a document).
// Nodes own their children strictly (document -> top object -> members ->
// values -> elements or object) and are deleted by their owner through
// _zvJsonBase::deleteObject.
//
// Nodes are plain objects without a table of virtual functions: a parsed
// document has millions of them, and the kind byte already tells
// deleteObject which destructor to run. A node is 8 bytes of header (mark,
// kind, allocator flag and two bytes for the subclass) before its fields.
//
// The nodes of a document come from the document's block allocator
// (JsonArena), which also tells a node's document from its address; a node
// made without a document is an ordinary heap block (a document itself is a
// heap object). deleteObject destroys the node and returns its block where
// it came from.
//
// Trees come from servers and may be nested arbitrarily deep, so no node
// deletes its subtree recursively: a destructor detaches its children into a
// work list and deletes the list's nodes one by one, each of which detaches
// its own children into the same list first (see releaseDetached).
class _zvJsonBase {
public:
    // The mark of a live node, cleared by its destruction.
    static constexpr uint32_t kMark = 0x62cb09e3u;

    explicit _zvJsonBase(JsonNodeKind kind) : m_objMagic(kMark), m_kind(kind) {}
    // The mark is cleared through a volatile store so that the compiler
    // cannot drop it as a dead store at the end of the node's lifetime.
    ~_zvJsonBase() { *static_cast<volatile uint32_t*>(&m_objMagic) = 0; }
    _zvJsonBase(const _zvJsonBase&) = delete;
    _zvJsonBase& operator=(const _zvJsonBase&) = delete;

    bool isValidObject() const {
        return *static_cast<const volatile uint32_t*>(&m_objMagic) == kMark;
    }
    // Destroys the node as what its kind says it is, with what it owns, and
    // gives its block back to the document's allocator or to the heap. Null
    // or a node whose mark is gone is left alone.
    static void deleteObject(_zvJsonBase* node);

    // The document whose text the node's ranges refer to; null for a node
    // made without a document, and for a document.
    _zvJsonDoc* doc() const { return m_inArena != 0 ? JsonArena::arenaOf(this)->doc() : nullptr; }

protected:
    uint32_t m_objMagic;

public:
    JsonNodeKind m_kind;
    // The block came from the document's allocator.
    uint8_t m_inArena = 0;
    // The two bytes up to the next 8-byte boundary are left for the
    // subclasses' one-byte fields, which the compiler places right after
    // these.

protected:
    // A new node of class T: from the document's allocator when `doc` is
    // given, else from the heap. Null when memory runs out.
    template <class T, class... Args>
    static T* makeNode(_zvJsonDoc* doc, Args&&... args) {
        void* p = allocBlock(doc, sizeof(T));
        if (p == nullptr) {
            return nullptr;
        }
        T* node = new (p) T(std::forward<Args>(args)...);
        node->m_inArena = doc != nullptr ? 1 : 0;
        return node;
    }
    static void* allocBlock(_zvJsonDoc* doc, size_t n);

public:
    // Records on the allocator of `owner` (when it has one) that `node` now
    // hangs from it while not being one of that allocator's blocks (see
    // JsonArena::noteOutside). Every operation that links a node under
    // another calls it.
    static void noteAttached(const _zvJsonBase* owner, const _zvJsonBase* node) {
        if (owner != nullptr && owner->m_inArena != 0 && node != nullptr &&
            (node->m_inArena == 0 || JsonArena::arenaOf(node) != JsonArena::arenaOf(owner))) {
            JsonArena::arenaOf(owner)->noteOutside();
        }
    }
    // Records that `owner` now holds heap memory of its own (a text or a
    // slot list).
    static void noteHeapPart(const _zvJsonBase* owner) {
        if (owner != nullptr && owner->m_inArena != 0) {
            JsonArena::arenaOf(owner)->noteOutside();
        }
    }

public:
    // Lists of members and elements (JsonList) belong to their node and live
    // where it does: the slots of a list of a node of a document's allocator
    // come from that allocator while they fit its blocks.

    // Appends the n nodes given, growing the slots once to exactly the count
    // needed (the parser knows every list's final size); false, with the list
    // as it was and nothing taken, when memory runs out.
    static bool listAppend(const _zvJsonBase* owner, JsonList& list, _zvJsonBase* const* items,
                           uint32_t n);
    // Inserts the node at the index (appends for a negative index or one not
    // below the count); false when the list cannot grow.
    static bool listInsert(const _zvJsonBase* owner, JsonList& list, int32_t index,
                           _zvJsonBase* node);
    // Frees the slots (not the items) and empties the list. With `dropping`
    // the owner's allocator is freed whole right after: its blocks are not
    // handed back one by one.
    static void listFreeSlots(const _zvJsonBase* owner, JsonList& list,
                              const JsonArena* dropping = nullptr);
    // Deletes the items still in the list (the ordinary way) and empties it;
    // the slots stay.
    static void listDeleteItems(JsonList& list);

    // Moves the nodes owned directly by `node` into `pending` (which does not
    // own them). A child that cannot be moved (no memory for the list) stays
    // with its owner and is deleted by it the ordinary way.
    static void detachChildren(_zvJsonBase* node, JsonNodeList& pending);
    // Deletes every node of `pending`, and their subtrees, without recursion.
    // A node of a document's allocator whose children are detached is
    // released without its destructor: only its own heap text or list is
    // freed and its marks cleared. A node of `dropping` (an allocator that
    // is freed whole right after, by its document's destructor) does not
    // hand its blocks back one by one either.
    static void releaseDetached(JsonNodeList& pending, const JsonArena* dropping = nullptr);
    // Ends the tree under `root` whose allocator `arena` is freed whole right
    // after (a document's destructor): only what its nodes hold outside the
    // allocator (heap texts, grown list slots, nodes of elsewhere) is freed,
    // and every node's mark is cleared; the allocator's blocks are left to
    // it.
    static void dropTree(_zvJsonBase* root, const JsonArena* arena);
};

}  // namespace zavora
