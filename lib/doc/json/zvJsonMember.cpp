/*
 * Keeps a name, stored through jsontext under a storage tag, together with a value node that the
 * member owns and deletes. The two factory functions at the end build such a pair in steps and,
 * when a step fails, delete the member with whatever has been attached to it so far.
 */
#include "doc/json/zvJsonMember.h"

#include <new>

#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"
#include "doc/json/zvJsonDoc.h"
#include "doc/json/zvJsonObject.h"
#include "doc/json/zvJsonValue.h"

namespace zavora {

// A parsed document has millions of these: keep the layout tight.
static_assert(sizeof(_zvJsonMember) == 32);

_zvJsonMember::~_zvJsonMember() {
    jsontext::release(m_name, m_nameStorage);
    // What hangs below the value is detached into a list and released from there, so deep nesting
    // need not become deep recursion.
    if (m_value != nullptr) {
        JsonNodeList pending;
        detachChildren(this, pending);
        releaseDetached(pending);
        _zvJsonBase::deleteObject(m_value);
        m_value = nullptr;
    }
}

_zvJsonMember* _zvJsonMember::createNew(_zvJsonDoc* doc) { return makeNode<_zvJsonMember>(doc); }

bool _zvJsonMember::setName(const StringBuffer& name) {
    return setNameN(name.getString(), name.getSize());
}

bool _zvJsonMember::setNameN(const char* bytes, uint32_t n) {
    const bool ok = jsontext::storeCopy(m_name, m_nameStorage, bytes, n);
    // A heap name lies outside the arena's slabs, and the document's destructor skips walking a
    // tree that holds nothing from outside, so the name must be noted.
    if (m_nameStorage == kJsonTextHeap) {
        noteHeapPart(this);
    }
    return ok;
}

bool _zvJsonMember::nameView(const char*& bytes, uint32_t& n) const {
    return jsontext::view(m_name, m_nameStorage, this, bytes, n);
}

void _zvJsonMember::setValue(_zvJsonValue* value) {
    // Setting the value already held must not delete it.
    if (m_value != nullptr && m_value != value) {
        JsonNodeList pending;
        // If the list cannot take the former value, m_value stays set and is deleted directly
        // below.
        if (pending.push(m_value)) {
            m_value = nullptr;
            releaseDetached(pending);
        }
        _zvJsonBase::deleteObject(m_value);
    }
    m_value = value;
    noteAttached(this, value);
}

_zvJsonMember* newArrayMember(_zvJsonDoc* doc, const StringBuffer& name) {
    _zvJsonMember* member = _zvJsonMember::createNew(doc);
    if (member == nullptr) {
        return nullptr;
    }
    _zvJsonValue* value = nullptr;
    if (!member->setName(name) || (value = _zvJsonValue::createArray(doc)) == nullptr) {
        _zvJsonBase::deleteObject(member);
        return nullptr;
    }
    member->setValue(value);
    return member;
}

_zvJsonMember* newObjectMember(_zvJsonDoc* doc, const StringBuffer& name, LogBase& log) {
    _zvJsonMember* member = _zvJsonMember::createNew(doc);
    if (member == nullptr) {
        return nullptr;
    }
    if (!member->setName(name)) {
        log.logError("newObjectMember failure (1)");
        _zvJsonBase::deleteObject(member);
        return nullptr;
    }
    _zvJsonValue* value = _zvJsonValue::createNew(doc, false);
    if (value == nullptr) {
        log.logError("newObjectMember failure (2)");
        _zvJsonBase::deleteObject(member);
        return nullptr;
    }
    // Attached before the object is made, so that deleting the member on failure (3) covers the
    // value too.
    member->setValue(value);
    _zvJsonObject* obj = _zvJsonObject::createNew(doc);
    if (obj == nullptr) {
        log.logError("newObjectMember failure (3)");
        _zvJsonBase::deleteObject(member);
        return nullptr;
    }
    value->m_payload.object = obj;
    value->m_valueKind = kJsonValueObject;
    return member;
}

}  // namespace zavora
