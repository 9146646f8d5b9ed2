#pragma once
// Owner of one heap byte array.

#include "core/base/ZavoraObject.h"

namespace zavora {

// Frees its byte array (made by allocBytes, core/text/ZvStr.h) when it is
// destroyed. Store a new array in m_bytes to own it; set m_bytes to null to
// hand the array on.
class ByteArrayOwner : public ZavoraObject {
public:
    ByteArrayOwner() : m_bytes(nullptr) {}
    // Takes over `bytes` (may be null).
    explicit ByteArrayOwner(unsigned char* bytes) : m_bytes(bytes) {}
    ~ByteArrayOwner() override;
    ByteArrayOwner(const ByteArrayOwner&) = delete;
    ByteArrayOwner& operator=(const ByteArrayOwner&) = delete;

    unsigned char* m_bytes;
};

}  // namespace zavora
