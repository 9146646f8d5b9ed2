/*
 * Keeps keyed entries in a doubly linked chain that grows at the head, so a walk meets the newest
 * entry first. The list allocates and deletes the items, and deleting an item takes its key and
 * value with it. Head and tail are both null exactly when the list is empty.
 */
#include "core/containers/ZV_List.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/base/ZavoraObject.h"
#include "core/containers/ZV_ListItem.h"

namespace zavora {

void ZV_List::checkMagic() const {
    if (m_magic != kMagic) {
        noOpHook();
    }
}

ZV_List::~ZV_List() {
    checkMagic();
    ZV_ListItem* item = m_head;
    while (item != nullptr) {
        item->checkMagic();
        // Read before the delete, which destroys the link.
        ZV_ListItem* next = item->m_next;
        delete item;
        item = next;
    }
    m_count = 0;
    m_head = nullptr;
    m_tail = nullptr;
    m_magic = 0;
}

ZV_List* ZV_List::createNew() { return new (std::nothrow) ZV_List(); }

bool ZV_List::addHeadItem(const char* key, ZavoraObject* value) {
    checkMagic();
    ZV_ListItem* item = ZV_ListItem::createNew();
    if (item == nullptr) {
        return false;
    }
    if (key != nullptr) {
        size_t n = std::strlen(key) + 1;
        item->m_key = static_cast<char*>(std::malloc(n));
        if (item->m_key == nullptr) {
            delete item;
            return false;
        }
        std::memcpy(item->m_key, key, n);
    }
    // Attached only after the last step that can fail, so deleting the item on the paths above
    // leaves the caller's value alone.
    item->m_value = value;
    item->m_next = m_head;
    if (m_head != nullptr) {
        m_head->checkMagic();
        m_head->m_prev = item;
    } else {
        m_tail = item;
    }
    m_head = item;
    ++m_count;
    return true;
}

ZV_ListItem* ZV_List::getHeadItem() const {
    checkMagic();
    return m_head;
}

void ZV_List::removeItem(ZV_ListItem* item) {
    checkMagic();
    if (item == nullptr || m_head == nullptr) {
        return;
    }
    // The item must belong to this list; membership is not tested.
    item->checkMagic();
    ZV_ListItem* prev = item->m_prev;
    ZV_ListItem* next = item->m_next;
    // With A, B, C linked, removing B joins A and C; removing A makes B the head with a null
    // m_prev.
    if (prev != nullptr) {
        prev->checkMagic();
        prev->m_next = next;
    } else {
        m_head = next;
    }
    if (next != nullptr) {
        next->checkMagic();
        next->m_prev = prev;
    } else {
        m_tail = prev;
    }
    if (m_count > 0) {
        --m_count;
    }
    delete item;
}

}  // namespace zavora
