#pragma once
// Free helpers beneath the buffers: null-tolerant C-string and memory
// functions, allocation that never raises, byte-order loads and stores,
// decimal/hex/octal conversion, case-insensitive search, wildcard matching and
// the library's quicksort. None keeps state, takes a lock or writes a log.
//
// Null string arguments are never dereferenced; each function says how it
// answers them. Lengths and counts are 32-bit.

#include <cstdint>

namespace zavora {

class StringBuffer;
class ZavoraQSorter;

// ---- Memory and allocation ----

// n bytes from the heap; null when n is 0 or memory runs out.
unsigned char* allocBytes(uint32_t n);
// n 16-bit units; null for 0 or failure.
uint16_t* allocU16Array(uint32_t n);
// n 32-bit units; null for 0 or failure.
uint32_t* allocU32Array(uint32_t n);
// Releases memory from the three allocators above; null is ignored.
void deleteBytes(void* p);
// Copies n bytes (overlap allowed); nothing when a pointer is null or n is 0.
void memCopy(void* dst, const void* src, uint32_t n);
// Fills n bytes with `value`; nothing for a null pointer or 0 bytes.
void memFill(void* dst, int value, uint32_t n);
// memcmp of n bytes; 0 when n is 0; a null pointer orders before a non-null one.
int memCompare(const void* a, const void* b, uint32_t n);
// Reverses n bytes in place; nothing for null.
void reverseBytes(void* p, uint32_t n);

// ---- Byte order (littleEndian true: little-endian, false: big-endian) ----

uint16_t load16(bool littleEndian, const void* p);           // 0 for null
uint32_t load32(bool littleEndian, const void* p);           // 0 for null
void store16(bool littleEndian, uint16_t value, void* out);  // nothing for null
void store32(bool littleEndian, uint32_t value, void* out);  // nothing for null
// Always true on our targets: the native wide forms are UTF-16LE and UTF-32LE.
constexpr bool isLittleEndianHost() { return true; }

// ---- C strings ----

// The library's case folding: a-z and 0xE0..0xFE move down by 0x20; every
// other byte (0xFF included) stays. Used by cstrIStr and cstrEqualsNoCaseN.
inline unsigned char foldCase(unsigned char c) {
    return ((c >= 'a' && c <= 'z') || (c >= 0xE0 && c <= 0xFE))
               ? static_cast<unsigned char>(c - 0x20)
               : c;
}

// Length; 0 for null.
uint32_t cstrLen(const char* s);
// Length as a 32-bit count: true with n set (0 for null), false (n 0) for a
// string of 4 GiB or more, which no 32-bit count can hold. Callers refuse
// such a string rather than work on a length cut modulo 2^32.
[[nodiscard]] bool cstrLen32(const char* s, uint32_t& n);
// Tests only: cstrLen32 refuses strings longer than `limit` (0 restores the
// 32-bit limit), so that every caller's refusal can be tried without a 4 GiB
// string.
void setCStrLenLimitForTest(uint32_t limit);
// strcmp / ASCII-only case-insensitive strcmp / strncmp / ASCII strnicmp,
// a null string taken as the empty string.
int cstrCmp(const char* a, const char* b);
int cstrICmp(const char* a, const char* b);
int cstrNCmp(const char* a, const char* b, uint32_t n);
int cstrNICmp(const char* a, const char* b, uint32_t n);
// strcpy; nothing when either pointer is null.
void cstrCpy(char* dst, const char* src);
// strncpy: at most n characters, the rest of the n bytes zero-filled; no NUL
// when src has n or more characters; nothing when either pointer is null.
void cstrNCopyPad(char* dst, const char* src, uint32_t n);
// First occurrence of c (strchr; c may be 0); null for a null string.
const char* cstrChr(const char* s, int c);
// First occurrence of c1; when there is none, the first of c2; null if
// neither occurs or for a null string.
const char* cstrChrEither(const char* s, int c1, int c2);
// Last occurrence of c; null if absent or for a null string.
const char* cstrRChr(const char* s, int c);
// strstr with a null substring taken as empty; null for a null text.
const char* cstrStr(const char* text, const char* sub);
// First occurrence of sub ignoring case by foldCase; null when absent, when
// either string is null, when the text is empty and for an empty sub.
const char* cstrIStr(const char* text, const char* sub);
// True when a and b agree (by foldCase) in their first n characters or both
// end at the same position before n; false for a null string or when one ends
// before the other.
bool cstrEqualsNoCaseN(const char* a, const char* b, uint32_t n);

// True when no byte is 0x80 or above; true for null.
bool isAscii7(const char* s);
// True when the string holds '&', '<' or '>'; false for null.
bool hasXmlSpecialChars(const char* s);
// Appends the value of environment variable `name` to `out`. An unset
// variable appends nothing and answers true; false only when the value could
// not be appended (or name is null).
bool getEnvVar(const char* name, StringBuffer& out);

// '*'-only wildcard match, greedy left to right without backtracking. With
// caseSensitive false, letters compare ASCII case-insensitively.
bool wildcardMatchImpl(const char* text, const char* pattern, bool caseSensitive);
// As wildcardMatchImpl, but false when either string is null.
bool wildcardMatch(const char* text, const char* pattern, bool caseSensitive);

// ---- Decimal parsing: leading spaces and tabs skipped; digits accumulate in
// 32 bits without an overflow test (large values wrap). ----

// Blanks, one optional '+' or '-', decimal digits. 0 for null or no digits.
int32_t cstrToInt(const char* s);
// As cstrToInt; `consumed` gets the characters used from the start of s
// (blanks and sign included), 0 when there are no digits.
int32_t cstrToIntEx(const char* s, uint32_t& consumed);
// As cstrToIntEx, but at most n characters of leading zeros and digits are
// taken (blanks and sign do not count). When n runs out inside the leading
// zeros the value is 0. Null or n = 0: 0 with 0 consumed.
int32_t cstrToIntN(const char* s, uint32_t n, uint32_t& consumed);
// Blanks, one optional '+', decimal digits: value and characters consumed.
uint32_t cstrToUIntEx(const char* s, uint32_t& consumed);
// Blanks, then at most n characters of zeros and digits (no sign accepted).
// Null or n = 0: 0 with 0 consumed.
uint32_t cstrToUIntN(const char* s, uint32_t n, uint32_t& consumed);
// atoi: C white space, one sign, digits; a value outside the signed 32-bit
// range saturates to it. 0 for null.
int32_t cstrAtoi(const char* s);

// ---- Decimal, hex and octal writing. Room: 12 bytes for 32-bit decimal, 21
// for 64-bit, 9 for 8 hex digits, 12 for octal. Nothing for a null output. ----

// Signed decimal and the NUL; returns the length (0 for a null output).
uint32_t intToStr(int32_t value, char* out);
// Unsigned decimal and the NUL; returns the length (0 for a null output).
uint32_t uintToStr(uint32_t value, char* out);
// Signed 64-bit decimal and the NUL (a value with the top bit set is negative).
// Returns the length (0 for a null output).
uint32_t u64ToStr(int64_t value, char* out);
void byteToHexUpper(uint8_t value, char* out);  // 2 digits + NUL
void byteToHexLower(uint8_t value, char* out);
void u16ToHexUpper(uint32_t value, char* out);  // 4 digits of the low 16 bits + NUL
void u16ToHexLower(uint32_t value, char* out);
void u32ToHexUpper(uint32_t value, char* out);  // 8 digits + NUL
void u32ToHexLower(uint32_t value, char* out);
void u32ToHexUpperNoPad(uint32_t value, char* out);  // no leading zeros ("0" for 0) + NUL
void u32ToHexLowerNoPad(uint32_t value, char* out);
// Octal digits, zero-padded to at least minDigits (at most 11 count) + NUL.
void u32ToOctal(uint32_t value, uint32_t minDigits, char* out);

// ---- Hex and octal parsing, by the rules of a C strtol with a 32-bit long:
// C white space skipped, one sign, in base 16 an optional 0x/0X prefix; a value
// beyond the signed 32-bit range gives 0x7FFFFFFF, or 0x80000000 when negative;
// a negative value is returned as its two's complement. ----

// Value of the start of s and the characters consumed; 0 with 0 consumed for
// null or no digits.
uint32_t hexToUIntEx(const char* s, uint32_t& consumed);
// Value of the start of s; 0 for null.
uint32_t hexToUInt(const char* s);
// Skips spaces and tabs (counted), copies at most n and at most 8 following
// characters (fewer when the string ends) and converts those. `consumed` is the
// blanks plus the characters copied, whatever part of them were digits.
uint32_t hexToUIntN(const char* s, uint32_t n, uint32_t& consumed);
// Skips spaces and tabs, converts at most n and at most 8 following characters.
uint32_t hexNToUInt(const char* s, uint32_t n);
// Base-8 value of the start of s and the characters consumed.
uint32_t octToUIntEx(const char* s, uint32_t& consumed);

// ---- Sorting ----

// Sorts `count` elements of `elemSize` bytes at `base` in place (three-way
// quicksort with median selection and an insertion-sort fallback). The
// comparator is called as sorter->compare(mode, &a, &b). Nothing for a null
// base, a null sorter, a zero element size or fewer than 2 elements.
void quickSort(void* base, uint32_t count, uint32_t elemSize, int32_t mode, ZavoraQSorter* sorter);

}  // namespace zavora
