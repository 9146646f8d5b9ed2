// Case mapping of the UTF-16 units held in a byte buffer.

#include "core/buffer/DataBuffer.h"

#include <cstring>

#include "encoding/charset/UnicodeRoutines.h"

namespace zavora {

namespace {

// The units may sit at any byte address, so each is copied out and back.
void mapUnits(uint8_t* p, uint32_t size, char16_t (*map)(char16_t)) {
    if (p == nullptr) {
        return;
    }
    for (uint32_t i = 0; i + 1 < size; i += 2) {
        char16_t u;
        std::memcpy(&u, p + i, 2);
        char16_t m = map(u);
        if (m != u) {
            std::memcpy(p + i, &m, 2);
        }
    }
}

}  // namespace

void DataBuffer::toLowerUtf16() {
    if (m_marker == kMarker) {
        mapUnits(m_data, m_size, utf16ToLower);
    }
}

void DataBuffer::toUpperUtf16() {
    if (m_marker == kMarker) {
        mapUnits(m_data, m_size, utf16ToUpper);
    }
}

}  // namespace zavora
