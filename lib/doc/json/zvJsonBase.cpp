#include "doc/json/zvJsonBase.h"

#include <cstdlib>

#include "core/containers/ExtPtrArray.h"
#include "doc/json/JsonArena.h"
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

void* _zvJsonBase::allocBlock(_zvJsonDoc* doc, size_t n) {
    if (doc != nullptr) {
        return doc->m_arena.alloc(n);
    }
    return ::operator new(n, std::nothrow);
}

ExtPtrArray* _zvJsonBase::newList(const _zvJsonBase* owner, ZavoraObject* const* items,
                                  uint32_t n) {
    if (owner == nullptr || owner->m_inArena == 0) {
        ExtPtrArray* list = ExtPtrArray::createNew();
        if (list == nullptr) {
            return nullptr;
        }
        list->m_deleteItems = true;
        if (!list->appendObjects(items, n)) {
            ZavoraObject::deleteObject(list);
            return nullptr;
        }
        return list;
    }
    JsonArena* arena = JsonArena::arenaOf(owner);
    void* block = arena->alloc(sizeof(ExtPtrArray));
    if (block == nullptr) {
        return nullptr;
    }
    auto* list = new (block) ExtPtrArray();
    list->m_deleteItems = true;
    // Slots beside the nodes when they fit a block; a long list gets a heap
    // block of exactly its size.
    const size_t slotBytes = static_cast<size_t>(n) * sizeof(ZavoraObject*);
    if (n != 0 && slotBytes <= JsonArena::kMaxBlock) {
        void* slots = arena->alloc(slotBytes);
        if (slots != nullptr) {
            (void)list->useSlots(static_cast<ZavoraObject**>(slots), n);
        }
    }
    if (!list->appendObjects(items, n)) {
        // Nothing was taken: the list goes without its (caller's) items.
        list->m_deleteItems = false;
        deleteList(owner, list);
        return nullptr;
    }
    return list;
}

void _zvJsonBase::deleteList(const _zvJsonBase* owner, ExtPtrArray* list) {
    deleteList(owner, list, nullptr);
}

void _zvJsonBase::deleteList(const _zvJsonBase* owner, ExtPtrArray* list,
                             const JsonArena* dropping) {
    if (list == nullptr) {
        return;
    }
    if (owner == nullptr || owner->m_inArena == 0) {
        ZavoraObject::deleteObject(list);
        return;
    }
    if (!list->isValidObject()) {
        return;
    }
    JsonArena* arena = JsonArena::arenaOf(owner);
    ZavoraObject** slots = list->borrowedSlots();
    const size_t slotBytes = static_cast<size_t>(list->getCapacity()) * sizeof(ZavoraObject*);
    // The destructor deletes the items and frees a heap slot block, not
    // these slots.
    list->~ExtPtrArray();
    if (arena == dropping) {
        return;
    }
    if (slots != nullptr) {
        arena->release(slots, slotBytes);
    }
    arena->release(list, sizeof(ExtPtrArray));
}

bool _zvJsonBase::listInsert(const _zvJsonBase* owner, ExtPtrArray* list, int32_t index,
                             ZavoraObject* node) {
    ZavoraObject** slots = list->borrowedSlots();
    const size_t slotBytes = static_cast<size_t>(list->getCapacity()) * sizeof(ZavoraObject*);
    bool ok = index < 0 || index >= list->getSize() ? list->appendObject(node)
                                                    : list->insertAt(index, node);
    if (slots != nullptr && list->borrowedSlots() == nullptr && owner != nullptr &&
        owner->m_inArena != 0) {
        // The list grew into a heap block of its own: its first slots go back.
        JsonArena::arenaOf(owner)->release(slots, slotBytes);
    }
    return ok;
}

void _zvJsonBase::operator delete(_zvJsonBase* node, std::destroying_delete_t) {
    // Read before the destructor runs: afterwards the node is gone.
    const bool inArena = node->m_inArena != 0;
    const size_t size = nodeSize(node->m_kind);
    JsonArena* arena = inArena ? JsonArena::arenaOf(node) : nullptr;
    node->~_zvJsonBase();
    if (arena != nullptr) {
        arena->release(node, size);
    } else {
        ::operator delete(node);
    }
}

JsonNodeList::~JsonNodeList() { std::free(m_items); }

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

bool JsonNodeList::takeItems(ExtPtrArray& list) {
    int32_t n = list.getSize();
    if (n <= 0) {
        return true;
    }
    if (!reserve(static_cast<size_t>(n))) {
        return false;
    }
    for (int32_t i = 0; i < n; ++i) {
        ZavoraObject* item = list.elementAt(i);
        if (item != nullptr) {
            m_items[m_count++] = static_cast<_zvJsonBase*>(item);
        }
    }
    list.removeAllNoDelete();
    return true;
}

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
            if (value->m_valueKind == kJsonValueArray && value->m_payload.elements != nullptr) {
                (void)pending.takeItems(*value->m_payload.elements);
            } else if (value->m_valueKind == kJsonValueObject &&
                       value->m_payload.object != nullptr &&
                       pending.push(value->m_payload.object)) {
                value->m_payload.object = nullptr;
            }
            break;
        }
    }
}

void _zvJsonBase::releaseDetached(JsonNodeList& pending, const JsonArena* dropping) {
    while (pending.size() > 0) {
        _zvJsonBase* node = pending.pop();
        if (node == nullptr || !node->isValidObject()) {
            continue;
        }
        // Its children join the list before it goes, so nothing is left
        // below it to delete.
        detachChildren(node, pending);
        if (node->m_inArena == 0) {
            ZavoraObject::deleteObject(node);
            continue;
        }
        // What the node's destructor would do, without the virtual call and
        // its work list: free its own heap text or (now empty) list and
        // clear its marks.
        switch (node->m_kind) {
            case kJsonNodeObject: {
                auto* obj = static_cast<_zvJsonObject*>(node);
                deleteList(obj, obj->m_members, dropping);
                obj->m_members = nullptr;
                break;
            }
            case kJsonNodeMember: {
                auto* member = static_cast<_zvJsonMember*>(node);
                if (member->m_value != nullptr) {
                    // Not detached (no memory for the list): the ordinary way.
                    ZavoraObject::deleteObject(node);
                    continue;
                }
                jsontext::release(member->m_name, member->m_nameStorage);
                break;
            }
            case kJsonNodeValue: {
                auto* value = static_cast<_zvJsonValue*>(node);
                if (value->isValidValue()) {
                    if (value->m_valueKind == kJsonValueArray) {
                        deleteList(value, value->m_payload.elements, dropping);
                        value->m_payload.elements = nullptr;
                    } else if (value->m_valueKind == kJsonValueObject) {
                        ZavoraObject::deleteObject(value->m_payload.object);
                    } else {
                        jsontext::release(value->m_payload.text, value->m_valueKind);
                    }
                }
                *static_cast<volatile uint32_t*>(&value->m_valueMark) = 0;
                break;
            }
            default:
                ZavoraObject::deleteObject(node);
                continue;
        }
        *static_cast<volatile uint32_t*>(&node->m_objMagic) = 0;
        JsonArena* arena = JsonArena::arenaOf(node);
        if (arena != dropping) {
            arena->release(node, nodeSize(node->m_kind));
        }
    }
}

namespace {

// Takes the items of a list of a dropped node onto the walk (one that cannot
// be taken goes the ordinary way at once) and ends the list; its block and
// borrowed slots stay with the allocator.
void dropList(ExtPtrArray* list, JsonNodeList& pending) {
    if (list == nullptr || !list->isValidObject()) {
        return;
    }
    const int32_t n = list->getSize();
    for (int32_t i = 0; i < n; ++i) {
        ZavoraObject* item = list->elementAt(i);
        if (item != nullptr && !pending.push(static_cast<_zvJsonBase*>(item))) {
            ZavoraObject::deleteObject(item);
        }
    }
    list->removeAllNoDelete();
    if (list->borrowedSlots() == nullptr) {
        // Frees the heap slots it grew into. A list on borrowed slots holds
        // nothing outside the allocator and goes with its blocks.
        list->~ExtPtrArray();
    }
}

}  // namespace

void _zvJsonBase::dropTree(_zvJsonBase* root, const JsonArena* arena) {
    JsonNodeList pending;
    if (root != nullptr && !pending.push(root)) {
        ZavoraObject::deleteObject(root);
        return;
    }
    while (pending.size() > 0) {
        _zvJsonBase* node = pending.pop();
        if (node == nullptr || !node->isValidObject()) {
            continue;
        }
        if (node->m_inArena == 0 || JsonArena::arenaOf(node) != arena) {
            // Not one of this allocator's blocks: deleted as itself.
            ZavoraObject::deleteObject(node);
            continue;
        }
        switch (node->m_kind) {
            case kJsonNodeObject: {
                auto* obj = static_cast<_zvJsonObject*>(node);
                dropList(obj->m_members, pending);
                obj->m_members = nullptr;
                break;
            }
            case kJsonNodeMember: {
                auto* member = static_cast<_zvJsonMember*>(node);
                jsontext::release(member->m_name, member->m_nameStorage);
                if (member->m_value != nullptr && !pending.push(member->m_value)) {
                    ZavoraObject::deleteObject(member->m_value);
                }
                member->m_value = nullptr;
                break;
            }
            case kJsonNodeValue: {
                auto* value = static_cast<_zvJsonValue*>(node);
                if (value->isValidValue()) {
                    if (value->m_valueKind == kJsonValueArray) {
                        dropList(value->m_payload.elements, pending);
                        value->m_payload.elements = nullptr;
                    } else if (value->m_valueKind == kJsonValueObject) {
                        if (value->m_payload.object != nullptr &&
                            !pending.push(value->m_payload.object)) {
                            ZavoraObject::deleteObject(value->m_payload.object);
                        }
                        value->m_payload.object = nullptr;
                    } else {
                        jsontext::release(value->m_payload.text, value->m_valueKind);
                    }
                }
                *static_cast<volatile uint32_t*>(&value->m_valueMark) = 0;
                break;
            }
            default:
                ZavoraObject::deleteObject(node);
                continue;
        }
        *static_cast<volatile uint32_t*>(&node->m_objMagic) = 0;
    }
}

}  // namespace zavora
