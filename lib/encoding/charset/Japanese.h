#pragma once
// ISO-2022-JP <-> Shift-JIS translation.

#include <cstdint>

namespace zavora {

class DataBuffer;

// Translates ISO-2022-JP (the 7-bit escape-switched form) to and from
// Shift-JIS (page 932), which the code-page converter then maps through its
// tables. No state is kept between calls: each call starts in ASCII mode.
// Output is appended to the DataBuffer; null input or length 0 writes nothing.
// Incomplete sequences at the end are dropped; nothing is reported.
class Japanese {
public:
    Japanese() = default;
    virtual ~Japanese() = default;

    // ESC $ @ / ESC $ B select JIS X 0208, ESC ( B / ESC ( J ASCII, ESC ( I
    // and SO half-width katakana. JIS rows 0x79-0x7C are written through the
    // stored JIS extension table; CR or LF ends two-byte mode.
    void iso2022jpToShiftJis(const uint8_t* data, uint32_t length, DataBuffer& out);
    // Two-byte codes are written in JIS X 0208 mode (ESC $ B ... ESC ( B);
    // half-width katakana become their full-width forms (combining a
    // following voiced or semi-voiced mark); the IBM extension codes
    // 0xFA-0xFC go to JIS rows 0x79-0x7C.
    void shiftJisToIso2022jp(const uint8_t* data, uint32_t length, DataBuffer& out);
};

}  // namespace zavora
