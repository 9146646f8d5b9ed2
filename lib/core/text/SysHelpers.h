#pragma once
// Small system helpers shared by several subsystems.

#include <cstdint>

namespace zavora {

class StringBuffer;

// Replaces the text of sb by the computer name in UTF-8 (read once per
// process; "Win32" when the system gives none). Never fails short of memory.
void getComputerNameUtf8(StringBuffer& sb);

// The current time in seconds since 1970-01-01 00:00:00 UTC.
int64_t getUnixTime();

// Reads one field of a 4-byte big-endian length followed by that many bytes.
// outData is set to null first. With fewer than 4 bytes remaining nothing else
// happens. Otherwise outLen receives the length and cursor/remaining move past
// the 4 length bytes; when the field's bytes are all present, outData points at
// them and cursor/remaining move past them too (else outData stays null).
void readBe32LengthField(const uint8_t*& cursor, uint32_t& remaining, const uint8_t*& outData,
                         uint32_t& outLen);

}  // namespace zavora
