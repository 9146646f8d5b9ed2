#pragma once
// The library's list of plain objects.

#include <cstdint>

#include "core/base/ZavoraObject.h"

namespace zavora {

class ZavoraQSorter;

// A growable array of pointers to ZavoraObjects. Items are normally handed
// over for keeps: removeAllObjects deletes them, and so does the destructor
// when the delete-items flag is set (a new array owns nothing). The borrowed
// flag marks items that belong to someone else; no operation deletes them then.
//
// Every stored or returned pointer must carry the ZavoraObject validity mark
// (null items are allowed): objects without it are refused on entry and read
// back as null. Growth starts at 5 slots and the step follows the capacity
// (5, 10, 20, 40 ...) up to steps of 100,000. Out of memory makes the adding
// operation return false with the array as it was. No lock, no log.
class ExtPtrArray : public NonRefCountedObj {
public:
    static constexpr uint32_t kInitialSlots = 5;
    static constexpr uint32_t kMaxGrowBy = 100000;

    ExtPtrArray() = default;
    // Deletes the items when the delete-items flag is set and the borrowed
    // flag is not; frees the slot array.
    ~ExtPtrArray() override;
    ExtPtrArray(const ExtPtrArray&) = delete;
    ExtPtrArray& operator=(const ExtPtrArray&) = delete;

    // A new heap array; null when memory runs out.
    static ExtPtrArray* createNew();

    int32_t getSize() const { return m_count; }
    uint32_t getCapacity() const { return m_capacity; }
    uint32_t getGrowBy() const { return m_growBy; }

    // Stores the object in a new last slot.
    bool appendObject(ZavoraObject* obj);
    // Appends n objects in order, growing the slots once to exactly the
    // count needed when they do not fit (builders that know their final size
    // use it to avoid the banded growth's spare slots). False, with the array
    // as it was, when an object lacks the mark or memory runs out.
    bool appendObjects(ZavoraObject* const* objs, uint32_t n);
    // Inserts at the index clamped to 0 .. count; later items move up.
    bool insertAt(int32_t index, ZavoraObject* obj);
    // Stores at the index, adding null slots until it exists; the previous
    // item is not deleted. False for a negative index.
    bool setAt(int32_t index, ZavoraObject* obj);
    // The item; null out of range, for a null slot or an item without the mark.
    // Inline: tree walks call it for every node.
    ZavoraObject* elementAt(int32_t index) const {
        if (index < 0 || index >= m_count || m_items == nullptr) {
            return nullptr;
        }
        ZavoraObject* obj = m_items[index];
        if (obj == nullptr || !obj->isValidObject()) {
            return nullptr;
        }
        return obj;
    }
    // The last item; null when empty or when it lacks the mark.
    ZavoraObject* lastElement() const;
    // Takes the item out (the caller owns it) and moves later items down.
    // Null out of range; an item without the mark is removed and null returned.
    ZavoraObject* removeAt(int32_t index);
    // removeAt of the last index.
    ZavoraObject* pop();
    // Unless borrowed, deletes every item; count 0 either way, slots kept.
    void removeAllObjects();
    // Count 0, items untouched.
    void removeAllNoDelete();
    // Appends every marked item of `other` in order, takes over its borrowed
    // flag and empties it without deleting anything. When growth fails, false
    // with both arrays as they were.
    bool transferFrom(ExtPtrArray& other);
    // Sorts the slots with the library's quicksort; the comparator receives
    // pointers to the cells and the mode.
    void sortWith(int32_t mode, ZavoraQSorter* sorter);
    // Adds one slot (null) at the end; false when growth fails.
    bool growByOne();

    // The destructor deletes the items.
    bool m_deleteItems = false;
    // The items belong to someone else: nothing ever deletes them.
    bool m_borrowed = false;

private:
    // Copies the items into `grown` (room for `capacity` slots), which becomes
    // the slot array in place of the old one.
    void moveSlotsTo(ZavoraObject** grown, uint32_t capacity);

    uint32_t m_growBy = kInitialSlots;
    uint32_t m_capacity = 0;
    int32_t m_count = 0;
    ZavoraObject** m_items = nullptr;
};

}  // namespace zavora
