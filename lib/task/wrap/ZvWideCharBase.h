#pragma once
// Base of the wide-character public wrappers.

#include <cstdint>

#include "task/wrap/ZvObject.h"

namespace zavora {

class ClsBase;
class RefCountedObject;
class _zvWeakPtr;

// Holds one reference to its implementation object and hands back texts as
// NUL-terminated wide strings (wchar_t) from a ring of ten result slots: a
// text stays valid until ten further text results of the same wrapper.
// No lock: one wrapper is used by one thread at a time; the implementation
// methods take their object's lock.
class ZvWideCharBase : public ZvObject {
public:
    ZvWideCharBase() = default;
    // The subclass releases the implementation.
    ~ZvWideCharBase() override = default;

    // The implementation's last-error text, or "m_base is NULL." without an
    // implementation; null when no slot could be made.
    const wchar_t* lastErrorText();

protected:
    // Releases the implementation's reference when it still carries its mark
    // and forgets both pointers.
    void releaseImpl();

    RefCountedObject* m_impl = nullptr;
    ClsBase* m_base = nullptr;
    ZvResultRing m_results;
};

// A wide wrapper that also keeps the caller's callback object (through a weak
// pointer) and its kind, for the progress-event router.
class ZvClassWithCallbacksW : public ZvWideCharBase {
public:
    ZvClassWithCallbacksW() = default;
    // Releases the weak pointer's reference.
    ~ZvClassWithCallbacksW() override;

protected:
    _zvWeakPtr* m_callbackWeak = nullptr;
    int32_t m_callbackKind = 0;
};

}  // namespace zavora
