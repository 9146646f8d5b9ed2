#include "doc/json/zvJsonBase.h"

#include "core/containers/ExtPtrArray.h"
#include "doc/json/zvJsonDoc.h"
#include "doc/json/zvJsonMember.h"
#include "doc/json/zvJsonObject.h"
#include "doc/json/zvJsonValue.h"

namespace zavora {

void _zvJsonBase::detachChildren(_zvJsonBase* node, ExtPtrArray& pending) {
    if (node == nullptr || !node->isValidObject()) {
        return;
    }
    switch (node->m_kind) {
        case kJsonNodeDoc: {
            auto* doc = static_cast<_zvJsonDoc*>(node);
            if (doc->m_top != nullptr && pending.appendObject(doc->m_top)) {
                doc->m_top = nullptr;
            }
            break;
        }
        case kJsonNodeObject: {
            auto* obj = static_cast<_zvJsonObject*>(node);
            if (obj->m_members != nullptr) {
                // On failure the list keeps its members and deletes them itself.
                (void)pending.transferFrom(*obj->m_members);
            }
            break;
        }
        case kJsonNodeMember: {
            auto* member = static_cast<_zvJsonMember*>(node);
            if (member->m_value != nullptr && pending.appendObject(member->m_value)) {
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
                (void)pending.transferFrom(*value->m_payload.elements);
            } else if (value->m_valueKind == kJsonValueObject &&
                       value->m_payload.object != nullptr &&
                       pending.appendObject(value->m_payload.object)) {
                value->m_payload.object = nullptr;
            }
            break;
        }
    }
}

void _zvJsonBase::releaseDetached(ExtPtrArray& pending) {
    while (pending.getSize() > 0) {
        ZavoraObject* obj = pending.pop();
        if (obj == nullptr) {
            continue;
        }
        // Every item is a JSON node; its children join the list before it is
        // deleted, so its destructor finds nothing left to delete below it.
        detachChildren(static_cast<_zvJsonBase*>(obj), pending);
        ZavoraObject::deleteObject(obj);
    }
}

}  // namespace zavora
