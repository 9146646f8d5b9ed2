#pragma once
// Conversion between the GSM 03.38 7-bit default alphabet (unpacked: one
// septet per byte) and UTF-8.

#include <cstdint>

namespace zavora {

class DataBuffer;
class LogBase;

// Appends the UTF-8 form of `count` septets. The escape 0x1B selects the
// extension table for the next septet; an escaped septet without an entry,
// a final lone escape and bytes from 0x80 are dropped. True unless the output
// cannot grow (true for null input). The log is not written.
bool gsmToUtf8(const void* septets, uint32_t count, DataBuffer& out, LogBase& log);

// Appends one septet (or escape and septet) per character of the UTF-8 text.
// Accented Latin letters the alphabet lacks become a close letter; characters
// with no septet are dropped. True unless the output cannot grow (true for
// null input). The log is not written.
bool utf8ToGsm(const void* utf8, uint32_t count, DataBuffer& out, LogBase& log);

}  // namespace zavora
