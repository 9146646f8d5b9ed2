#pragma once
// Reading of fixed-layout fields from a NUL-terminated text.

#include <cstdint>

namespace zavora {

// The library's small scanner, the reading partner of bufPrintf. The format is
// processed in order: a white-space character (space, tab, LF, CR) skips any
// run of them in the input; "% [width] letter" converts one field into the
// next output; any other character must equal the next input character. The
// scan ends at the first failure, once `count` fields are converted, or when
// the input is exhausted (even with format left). Outputs by letter:
//   s  StringBuffer*  without width: the characters up to the next NUL, tab,
//                     LF, CR or space (at least one); with width n: the next
//                     n characters or fewer at the end of the input
//   u  uint32_t*      decimal          d  int32_t*   signed decimal
//   b  uint8_t*       decimal, low byte stored
//   x, X  uint32_t*   hex (saturating at 0x7FFFFFFF, as the C library's strtol)
//   o  uint32_t*      octal (no width allowed)
// With a width, numbers read at most that many characters. Returns the number
// of fields converted; 0 for a null input, format or outputs, or count 0.
uint32_t strScanfN(const char* input, const char* fmt, uint32_t count, void* const* outs);
uint32_t strScanf1(const char* input, const char* fmt, void* o1);
uint32_t strScanf2(const char* input, const char* fmt, void* o1, void* o2);
uint32_t strScanf3(const char* input, const char* fmt, void* o1, void* o2, void* o3);
uint32_t strScanf4(const char* input, const char* fmt, void* o1, void* o2, void* o3, void* o4);

// Converts one directive: fmt points just after the '%', in at the input.
// True when a field was converted; then both cursors have moved past what was
// used. On failure (unknown letter, nothing consumed) both stay where they
// were.
bool strScanfArg(const char*& in, const char*& fmt, void* out);

}  // namespace zavora
