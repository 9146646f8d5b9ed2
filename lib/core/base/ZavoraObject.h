#pragma once
// Root of the library's plain objects.

#include <cstdint>

#include "core/base/ValidityMark.h"

namespace zavora {

// The library's validity hook: called when a validity mark test fails. It does
// nothing; a diagnostic build may count or trap broken marks here.
void noOpHook();

// Root of every plain (single-owner) object. Carries a 32-bit validity mark,
// written by the constructor and cleared by the destructor, that operations
// test before touching the object.
class ZavoraObject {
public:
    static constexpr uint32_t kMark = 0x62cb09e3u;

    ZavoraObject() : m_objMagic(kMark) {}
    // The mark is cleared through a volatile store so that the compiler cannot
    // drop it as a dead store at the end of the object's lifetime.
    virtual ~ZavoraObject() { *static_cast<volatile uint32_t*>(&m_objMagic) = 0; }
    ZavoraObject(const ZavoraObject&) : m_objMagic(kMark) {}
    ZavoraObject& operator=(const ZavoraObject&) { return *this; }

    // Number of heap bytes the object holds (0 unless a buffer overrides it).
    virtual uint32_t getHeapCapacity() const { return 0; }

    ZV_MARK_GUARDED bool isValidObject() const {
        return *static_cast<const volatile uint32_t*>(&m_objMagic) == kMark;
    }

    // Deletes the object through its virtual destructor when its mark is
    // valid; null or an object whose mark is gone is left alone.
    ZV_MARK_GUARDED static void deleteObject(ZavoraObject* obj);

protected:
    uint32_t m_objMagic;
};

// A class whose objects have exactly one owner.
class NonRefCountedObj : public ZavoraObject {
public:
    NonRefCountedObj() = default;
    ~NonRefCountedObj() override = default;
};

}  // namespace zavora
