#pragma once
// UTF-7 (RFC 2152) to and from UTF-16LE.

namespace zavora {

class DataBuffer;

// The UTF-7 tables are compile-time constants; this remains for callers that
// prepare them explicitly and does nothing.
void utf7InitTables();

// Appends the UTF-7 form of the UTF-16LE units of `in` (an odd last byte is
// ignored, a leading byte-order mark skipped). Every base64 run is closed with
// '-'. True unless the output cannot grow (true for empty input).
bool utf16ToUtf7(const DataBuffer& in, DataBuffer& out);

// Appends the UTF-16LE units of the UTF-7 text `in`. False when the text is
// ill-formed (a byte from 0x80, written as the unit 0xFF00 + byte; a run with
// no unit; non-zero bits left at the end of a run) or the output cannot grow;
// what could be decoded is written either way. `in` is not changed.
bool utf7ToUtf16(const DataBuffer& in, DataBuffer& out);

}  // namespace zavora
