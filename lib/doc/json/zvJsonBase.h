#pragma once
// Base of the four node classes of a JSON document tree.

#include <cstdint>

#include "core/base/ZavoraObject.h"

namespace zavora {

class ExtPtrArray;
class _zvJsonDoc;

// The kind written in every node.
enum JsonNodeKind : uint8_t {
    kJsonNodeObject = 1,
    kJsonNodeMember = 2,
    kJsonNodeValue = 3,
    kJsonNodeDoc = 4,
};

// A node of a JSON tree: its kind and the document whose text its byte ranges
// refer to (null in a document). Nodes own their children strictly (document
// -> top object -> members -> values -> elements or object) and are deleted by
// their owner through ZavoraObject::deleteObject.
//
// Trees come from servers and may be nested arbitrarily deep, so no node
// deletes its subtree recursively: a destructor detaches its children into a
// work list and deletes the list's nodes one by one, each of which detaches
// its own children into the same list first (see releaseDetached).
class _zvJsonBase : public NonRefCountedObj {
public:
    _zvJsonBase(JsonNodeKind kind, _zvJsonDoc* doc) : m_kind(kind), m_doc(doc) {}
    ~_zvJsonBase() override = default;
    _zvJsonBase(const _zvJsonBase&) = delete;
    _zvJsonBase& operator=(const _zvJsonBase&) = delete;

    JsonNodeKind m_kind;
    _zvJsonDoc* m_doc;

protected:
    // Moves the nodes owned directly by `node` into `pending` (which does not
    // own them). A child that cannot be moved (no memory for the list) stays
    // with its owner and is deleted by it the ordinary way.
    static void detachChildren(_zvJsonBase* node, ExtPtrArray& pending);
    // Deletes every node of `pending`, and their subtrees, without recursion.
    static void releaseDetached(ExtPtrArray& pending);
};

}  // namespace zavora
