#pragma once
// UTF-8 of the 16-bit units a UTF8String item holds.

#include <cstdint>

namespace zavora {

class DataBuffer;

// Bytes of the UTF-8 form: a surrogate pair is one 4-byte sequence, any other
// unit (a lone surrogate too) 1 to 3 bytes.
uint64_t unitsUtf8Length(const uint16_t* units, uint32_t n);
// Appends that UTF-8 form; false when the output cannot grow.
bool appendUnitsUtf8(const uint16_t* units, uint32_t n, DataBuffer& out);

}  // namespace zavora
