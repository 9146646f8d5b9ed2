#pragma once
// Small Unicode routines used without code-page tables: UTF-8 well-formedness,
// single code points to and from UTF-8, whole texts between UTF-32 and UTF-8,
// and the case mapping of UTF-16 code units.

#include <cstddef>
#include <cstdint>

namespace zavora {

class DataBuffer;

// True when the first `maxBytes` bytes (0: 0x20000) are well-formed UTF-8 in
// structure: lead bytes with the right number of 10xxxxxx bytes after them. A
// leading EF BB BF is skipped. Overlong forms, surrogates and values above
// U+10FFFF are not rejected. Null or empty input is valid. A sequence that
// starts within the examined part must be complete within `length`.
bool isValidUtf8(const void* data, uint32_t length, uint32_t maxBytes);

// Byte length of the UTF-8 sequence at `data`: its full length when legal, 1
// when not, the bytes left when fewer remain than the lead byte announces; 0
// for null data or length 0.
uint32_t utf8SequenceLength(const void* data, uint32_t length);

// The UTF-8 unit that starts at data[0] (length >= 1): a well-formed
// sequence (Unicode table 3-7: no overlong forms, no surrogates, nothing
// above U+10FFFF), whose length is returned with `wellFormed` set; or else
// the maximal ill-formed subpart there (the lead byte and the bytes after it
// that could still have continued a well-formed sequence, 1 to 3 bytes),
// whose length is returned with `wellFormed` clear. Each ill-formed subpart
// stands for one U+FFFD when text is repaired. Never reads past `length`.
uint32_t utf8ScanUnit(const uint8_t* data, uint32_t length, bool& wellFormed);

// Decodes the well-formed UTF-8 sequence that starts at data[0] (length >= 1)
// by the rule of utf8ScanUnit: its code point into `codePoint` and its byte
// count (1 to 4) as the result; 0, `codePoint` untouched, when the bytes there
// are not one. With `allowSurrogates` the three-byte forms of U+D800..U+DFFF
// (ED A0 80 to ED BF BF) are taken as code points too. Never reads past
// `length`.
uint32_t utf8NextCodePoint(const uint8_t* data, size_t length, uint32_t& codePoint,
                           bool allowSurrogates = false);

// Writes the UTF-8 form of one code point (1 to 4 bytes; values from 0x200000
// on become U+FFFD) into `out`, which holds at least 4 bytes, and its byte
// count into `numBytes`. False only for a null output.
bool utf8EncodeCodePoint(uint32_t codePoint, uint8_t* out, uint32_t& numBytes);

// Decodes one sequence of the NUL-terminated `text` at `pos` and advances
// `pos` past it. Returns one UTF-16 unit, or for a four-byte sequence the
// surrogate pair packed as (high surrogate) | (low surrogate << 16).
// Continuation bytes are not checked. A sequence cut short by the NUL gives 0
// and leaves `pos` on the NUL, so that the terminator is never passed.
uint32_t utf8DecodeCodePoint(const char* text, uint32_t& pos);

// Appends the UTF-8 form of `count` host-order UTF-32 units (read unaligned
// from `units`) to `out`. True unless the output cannot grow.
bool utf32ToUtf8(const void* units, uint32_t count, DataBuffer& out);
// utf32ToUtf8 over the whole units of `in`: true for an empty buffer, false
// for one of 1 to 3 bytes.
bool utf32BufferToUtf8(const DataBuffer& in, DataBuffer& out);

// Appends one 4-byte unit per well-formed UTF-8 sequence, little-endian or
// (bigEndian) big-endian. An illegal lead or sequence is skipped one byte at a
// time and makes the result false; an incomplete last sequence stops the
// conversion with false. True for null or empty input.
bool utf8ToUtf32(bool bigEndian, const void* data, uint32_t length, DataBuffer& out);
// utf8ToUtf32 over the bytes of `in`; true for an empty buffer.
bool utf8BufferToUtf32(bool bigEndian, const DataBuffer& in, DataBuffer& out);

// Upper- and lower-case forms of one UTF-16 unit (simple case mapping of the
// cased letters of the Basic Multilingual Plane); units without one map to
// themselves.
char16_t utf16ToUpper(char16_t u);
char16_t utf16ToLower(char16_t u);

// Finds the first run of `m` units of `pattern` within the `n` units of
// `text`, comparing units after utf16ToLower. Null when not found, for null
// arguments or for m = 0.
const char16_t* wcsIStrN(const char16_t* text, uint32_t n, const char16_t* pattern, uint32_t m);

}  // namespace zavora
