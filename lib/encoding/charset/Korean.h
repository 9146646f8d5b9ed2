#pragma once
// ISO-2022-KR <-> code page 949 translation.

#include <cstdint>

namespace zavora {

class DataBuffer;

// Translates ISO-2022-KR (designator ESC $ ) C, SO/SI shifting into KS X 1001
// with the high bits cleared) to and from code page 949. No state is kept
// between calls. Output is appended; null input or length 0 writes nothing.
class Korean {
public:
    Korean() = default;
    virtual ~Korean() = default;

    void iso2022krToCp949(const uint8_t* data, uint32_t length, DataBuffer& out);
    // Writes the designator first, SO before a run of two-byte codes and SI
    // before the next byte below 0x80; no SI is added at the end.
    void cp949ToIso2022kr(const uint8_t* data, uint32_t length, DataBuffer& out);
};

}  // namespace zavora
