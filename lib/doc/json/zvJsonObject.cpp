/*
 * Manages an object's members as a list embedded in the object, with m_members serving as the flag
 * that the list exists. Lookups scan it in order, and additions create it on demand.
 */
#include "doc/json/zvJsonObject.h"

#include <cstring>
#include <new>

#include "core/text/StringBuffer.h"
#include "doc/json/JsonList.h"
#include "doc/json/zvJsonMember.h"

namespace zavora {

// A parsed document has millions of these: keep the layout tight.
static_assert(sizeof(_zvJsonObject) == 32);

_zvJsonObject::~_zvJsonObject() {
    JsonNodeList pending;
    detachChildren(this, pending);
    releaseDetached(pending);
    dropMemberList();
}

void _zvJsonObject::dropMemberList(const JsonArena* dropping) {
    if (m_members == nullptr) {
        return;
    }
    // The items go first because they are reached through the slots freed next.
    listDeleteItems(m_list);
    listFreeSlots(this, m_list, dropping);
    m_members = nullptr;
}

_zvJsonObject* _zvJsonObject::createNew(_zvJsonDoc* doc) { return makeNode<_zvJsonObject>(doc); }

// Unlike dropMemberList alone, this leaves an existing empty list, so indented output puts the
// braces on separate lines instead of writing "{}".
bool _zvJsonObject::clearMembers() {
    JsonNodeList pending;
    detachChildren(this, pending);
    releaseDetached(pending);
    dropMemberList();
    (void)memberList();
    return true;
}

bool _zvJsonObject::ensureMembers() {
    (void)memberList();
    return true;
}

bool _zvJsonObject::appendMember(_zvJsonMember* member) {
    // The null test comes first, so a refused member does not create the list.
    if (member == nullptr || !ensureMembers()) {
        return false;
    }
    return listInsert(this, *m_members, -1, member);
}

int32_t _zvJsonObject::findMember(const StringBuffer& name) const {
    return findMemberN(name.getString(), name.getSize());
}

int32_t _zvJsonObject::findMemberN(const char* name, uint32_t n) const {
    if (m_members == nullptr) {
        return -1;
    }
    int32_t count = m_members->getSize();
    for (int32_t i = 0; i < count; ++i) {
        auto* member = static_cast<_zvJsonMember*>(m_members->elementAt(i));
        const char* bytes = nullptr;
        uint32_t len = 0;
        // Empty slots and unreadable names are passed over, and the search goes on.
        if (member == nullptr || !member->nameView(bytes, len)) {
            continue;
        }
        // Names compare in stored, escaped form. Looking for "id" (n = 2) rejects "idx" (len = 3)
        // on length alone; two empty names match without memcmp.
        if (len == n && (n == 0 || std::memcmp(bytes, name, n) == 0)) {
            return i;
        }
    }
    return -1;
}

int32_t _zvJsonObject::getNumMembers() const {
    return m_members == nullptr ? 0 : m_members->getSize();
}

_zvJsonMember* _zvJsonObject::getMember(int32_t index) const {
    if (m_members == nullptr) {
        return nullptr;
    }
    return static_cast<_zvJsonMember*>(m_members->elementAt(index));
}

}  // namespace zavora
