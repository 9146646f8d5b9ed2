#pragma once
// The owning slot of one ZavoraX509.

#include <cstdint>

#include "core/base/ZavoraObject.h"

namespace zavora {

class ExtPtrArray;
class LogBase;
class ZavoraX509;

// Holds one reference on a ZavoraX509. The constructor makes a new empty one;
// the destructor drops the reference. Lists of holders are ExtPtrArrays that
// own them. No lock: the owner of the holder serialises its use.
class ZavoraX509Holder : public NonRefCountedObj {
public:
    ZavoraX509Holder();
    ~ZavoraX509Holder() override;
    ZavoraX509Holder(const ZavoraX509Holder&) = delete;
    ZavoraX509Holder& operator=(const ZavoraX509Holder&) = delete;

    // A new holder whose certificate was loaded from the DER without a
    // repository; null when the load fails.
    static ZavoraX509Holder* createFromDer(const uint8_t* bytes, uint32_t length, LogBase& log);
    // A new holder taking a reference on x509; null for null input.
    static ZavoraX509Holder* createFromX509(ZavoraX509* x509);

    // Null or the held object changes nothing; otherwise the old reference
    // is dropped and one taken on the new object.
    void setX509(ZavoraX509* x509);
    // The held object (no new reference); null when none.
    ZavoraX509* getX509() const { return m_x509; }
    // The X.509 object of the holder at the index; null when none.
    static ZavoraX509* getX509At(const ExtPtrArray& holders, int32_t index);

private:
    ZavoraX509* m_x509 = nullptr;
};

}  // namespace zavora
