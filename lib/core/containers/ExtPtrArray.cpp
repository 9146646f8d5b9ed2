/*
 * Object pointers are kept in one heap block, of which the first m_count slots are in use. The
 * single-item adders take a slot from growByOne and then fill it, while the bulk append sizes the
 * block itself; both replace the block through moveSlotsTo. The validity mark is checked before a
 * pointer goes in and again when one is handed out. Two public flags decide whether items are
 * deleted, so they must be set before the array is emptied or destroyed.
 */
#include "core/containers/ExtPtrArray.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/text/ZvStr.h"

namespace zavora {

namespace {

bool hasMarkOrNull(const ZavoraObject* obj) { return obj == nullptr || obj->isValidObject(); }

}  // namespace

ExtPtrArray::~ExtPtrArray() {
    if (m_deleteItems && !m_borrowed) {
        removeAllObjects();
    }
    std::free(m_items);
    m_items = nullptr;
    m_capacity = 0;
    m_count = 0;
}

// The count stays as it is and slots past it hold whatever grown came with, so a caller either
// passes zeroed memory or fills them all.
void ExtPtrArray::moveSlotsTo(ZavoraObject** grown, uint32_t capacity) {
    if (m_count > 0) {
        std::memcpy(grown, m_items, static_cast<size_t>(m_count) * sizeof(ZavoraObject*));
    }
    std::free(m_items);
    m_items = grown;
    m_capacity = capacity;
}

ExtPtrArray* ExtPtrArray::createNew() { return new (std::nothrow) ExtPtrArray(); }

bool ExtPtrArray::growByOne() {
    if (m_items == nullptr) {
        m_items = static_cast<ZavoraObject**>(std::calloc(kInitialSlots, sizeof(ZavoraObject*)));
        if (m_items == nullptr) {
            return false;
        }
        m_capacity = kInitialSlots;
        m_count = 0;
    }
    uint64_t needed = static_cast<uint64_t>(m_count) + 1;
    if (needed <= m_capacity) {
        // Slots past the count can still hold old pointers, since removeAllNoDelete only resets
        // the count; the null keeps one from coming back as an item.
        m_items[m_count++] = nullptr;
        return true;
    }
    // Count is a signed 32-bit number: refuse what it cannot hold.
    if (needed > INT32_MAX) {
        return false;
    }
    uint64_t newCap = static_cast<uint64_t>(m_capacity) + m_growBy;
    if (newCap <= needed) {
        newCap = needed + 1;
    }
    if (newCap > INT32_MAX) {
        newCap = INT32_MAX;
    }
    // calloc checks the byte size for overflow, so an impossible request fails.
    auto* grown = static_cast<ZavoraObject**>(std::calloc(newCap, sizeof(ZavoraObject*)));
    if (grown == nullptr) {
        return false;
    }
    moveSlotsTo(grown, static_cast<uint32_t>(newCap));
    m_items[m_count++] = nullptr;
    if (m_growBy < kMaxGrowBy) {
        m_growBy = m_capacity < kMaxGrowBy ? m_capacity : kMaxGrowBy;
    }
    return true;
}

bool ExtPtrArray::appendObjects(ZavoraObject* const* objs, uint32_t n) {
    if (n == 0) {
        return true;
    }
    if (objs == nullptr) {
        return false;
    }
    // All are checked before the first is stored, so one refused object cannot leave part of the
    // list behind.
    for (uint32_t i = 0; i < n; ++i) {
        if (!hasMarkOrNull(objs[i])) {
            return false;
        }
    }
    uint64_t needed = static_cast<uint64_t>(m_count) + n;
    if (needed > INT32_MAX) {
        return false;
    }
    // With 3 items in 5 slots and n = 4, needed is 7 and the block becomes exactly 7 slots; the
    // step m_growBy is left alone.
    if (needed > m_capacity || m_items == nullptr) {
        // Every slot is written below, so nothing needs clearing.
        auto* grown = static_cast<ZavoraObject**>(std::malloc(needed * sizeof(ZavoraObject*)));
        if (grown == nullptr) {
            return false;
        }
        moveSlotsTo(grown, static_cast<uint32_t>(needed));
    }
    std::memcpy(m_items + m_count, objs, static_cast<size_t>(n) * sizeof(ZavoraObject*));
    m_count = static_cast<int32_t>(needed);
    return true;
}

bool ExtPtrArray::appendObject(ZavoraObject* obj) {
    if (!hasMarkOrNull(obj)) {
        return false;
    }
    if (!growByOne()) {
        return false;
    }
    m_items[m_count - 1] = obj;
    return true;
}

bool ExtPtrArray::insertAt(int32_t index, ZavoraObject* obj) {
    if (!hasMarkOrNull(obj)) {
        return false;
    }
    // growByOne raises m_count, so the old count is kept as the upper bound and for the length of
    // the move. Inserting at 2 among 5 items moves slots 2..4 to 3..5.
    int32_t former = m_count;
    if (!growByOne()) {
        return false;
    }
    if (index < 0) {
        index = 0;
    }
    if (index > former) {
        index = former;
    }
    if (index < former) {
        std::memmove(&m_items[index + 1], &m_items[index],
                     static_cast<size_t>(former - index) * sizeof(ZavoraObject*));
    }
    m_items[index] = obj;
    return true;
}

bool ExtPtrArray::setAt(int32_t index, ZavoraObject* obj) {
    if (!hasMarkOrNull(obj) || index < 0) {
        return false;
    }
    int32_t former = m_count;
    // With 3 items and index 5, slots 3, 4 and 5 are added as null.
    while (m_count <= index) {
        if (!growByOne()) {
            // Take back the null slots added by this call.
            m_count = former;
            return false;
        }
    }
    m_items[index] = obj;
    return true;
}

ZavoraObject* ExtPtrArray::lastElement() const { return elementAt(m_count - 1); }

ZavoraObject* ExtPtrArray::removeAt(int32_t index) {
    if (index < 0 || index >= m_count || m_items == nullptr) {
        return nullptr;
    }
    ZavoraObject* obj = m_items[index];
    int32_t after = m_count - index - 1;
    if (after > 0) {
        std::memmove(&m_items[index], &m_items[index + 1],
                     static_cast<size_t>(after) * sizeof(ZavoraObject*));
    }
    m_items[--m_count] = nullptr;
    // Checked after the slot is gone, so an item without the mark leaves the list but is neither
    // returned nor deleted.
    if (obj != nullptr && !obj->isValidObject()) {
        return nullptr;
    }
    return obj;
}

// On an empty array the index is -1, which removeAt answers with null.
ZavoraObject* ExtPtrArray::pop() { return removeAt(m_count - 1); }

void ExtPtrArray::removeAllObjects() {
    if (!m_borrowed && m_items != nullptr) {
        for (int32_t i = 0; i < m_count; ++i) {
            ZavoraObject* obj = m_items[i];
            // Cleared before the delete, so an item's destructor that looks at this array finds
            // null instead of the object being destroyed.
            m_items[i] = nullptr;
            ZavoraObject::deleteObject(obj);
        }
    }
    m_count = 0;
}

void ExtPtrArray::removeAllNoDelete() { m_count = 0; }

bool ExtPtrArray::transferFrom(ExtPtrArray& other) {
    // Without this, the loop would follow its own growing count and the array would then be
    // emptied.
    if (&other == this) {
        return true;
    }
    int32_t former = m_count;
    for (int32_t i = 0; i < other.m_count; ++i) {
        ZavoraObject* obj = other.m_items[i];
        if (obj == nullptr || !obj->isValidObject()) {
            continue;
        }
        if (!appendObject(obj)) {
            // Leave the items with their one owner rather than in both arrays.
            for (int32_t j = former; j < m_count; ++j) {
                m_items[j] = nullptr;
            }
            m_count = former;
            return false;
        }
    }
    // One flag covers the whole array, so items that were already here come under it too.
    m_borrowed = other.m_borrowed;
    other.m_count = 0;
    return true;
}

void ExtPtrArray::sortWith(int32_t mode, ZavoraQSorter* sorter) {
    if (m_items == nullptr || m_count < 2) {
        return;
    }
    // Only pointers change places, not the objects. Null slots take part, so the comparator must
    // expect cells holding null.
    quickSort(m_items, static_cast<uint32_t>(m_count), sizeof(ZavoraObject*), mode, sorter);
}

}  // namespace zavora
