/*
 * Holds one key and its value for a list, which sets the links and the key copy directly as a
 * friend. Replacing the value or destroying the item deletes the old value, so pointers obtained
 * from getValue end there.
 */
#include "core/containers/ZV_ListItem.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/base/ZavoraObject.h"
#include "core/text/StringBuffer.h"

namespace zavora {

void ZV_ListItem::checkMagic() const {
    if (m_magic != kMagic) {
        noOpHook();
    }
}

ZV_ListItem::~ZV_ListItem() {
    checkMagic();
    m_magic = 0;
    std::free(m_key);
    m_key = nullptr;
    ZavoraObject* value = m_value;
    // Detached before the deletion, so the item no longer points at the value while its destructor
    // runs.
    m_value = nullptr;
    ZavoraObject::deleteObject(value);
    m_next = nullptr;
    m_prev = nullptr;
}

ZV_ListItem* ZV_ListItem::createNew() { return new (std::nothrow) ZV_ListItem(); }

ZV_ListItem* ZV_ListItem::getNext() const {
    checkMagic();
    return m_next;
}

ZavoraObject* ZV_ListItem::getValue() const {
    checkMagic();
    return m_value;
}

const char* ZV_ListItem::getKey() const {
    checkMagic();
    return m_key != nullptr ? m_key : "";
}

bool ZV_ListItem::keyEquals(const StringBuffer& key) const {
    checkMagic();
    const char* mine = m_key != nullptr ? m_key : "";
    return std::strcmp(mine, key.getString()) == 0;
}

void ZV_ListItem::setValue(ZavoraObject* value) {
    checkMagic();
    // Storing the same object again must not delete it, or the item would keep a dangling pointer.
    if (value == m_value) {
        return;
    }
    ZavoraObject* old = m_value;
    m_value = value;
    ZavoraObject::deleteObject(old);
}

}  // namespace zavora
