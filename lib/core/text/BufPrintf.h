#pragma once
// Bounded formatting of numbers and strings into a caller's character array.

#include <cstdint>

namespace zavora {

// The library's small formatter. It writes into out (size bytes), never past
// it, and always leaves the array NUL-terminated; output that does not fit is
// cut. Directives: % [width] letter, where a width whose first digit is 0
// zero-pads numbers up to the width; a width never pads with spaces and also
// cuts longer output to its leftmost width characters. Letters and their
// arguments (one argument per directive, consumed in order):
//   d  const int32_t*   signed decimal        u  const uint32_t*  decimal
//   w  const uint16_t*  decimal               b  const uint8_t*   decimal
//   x  const uint32_t*  lower-case hex        X  const uint32_t*  upper-case hex
//   s  const char*      the string itself
// Any other letter writes nothing, consumes its argument and is then copied
// as an ordinary character; there is no "%%". A null out does nothing; size 0
// or a null format writes nothing. Callers must not put more directives in
// the format than they pass arguments (a missing argument writes nothing).
void bufPrintf1(char* out, uint32_t size, const char* fmt, const void* a1);
void bufPrintf2(char* out, uint32_t size, const char* fmt, const void* a1, const void* a2);
void bufPrintf3(char* out, uint32_t size, const char* fmt, const void* a1, const void* a2,
                const void* a3);
void bufPrintf4(char* out, uint32_t size, const char* fmt, const void* a1, const void* a2,
                const void* a3, const void* a4);
void bufPrintf5(char* out, uint32_t size, const char* fmt, const void* a1, const void* a2,
                const void* a3, const void* a4, const void* a5);
void bufPrintf6(char* out, uint32_t size, const char* fmt, const void* a1, const void* a2,
                const void* a3, const void* a4, const void* a5, const void* a6);

// The general form: count arguments in args.
void bufPrintfN(char* out, uint32_t size, const char* fmt, uint32_t count, const void* const* args);

// Formats one directive at out with `room` bytes left (the NUL included).
// fmt points just after the '%'; it is moved past the directive letter, or
// left on an unknown letter so that the caller copies it. Returns the number
// of characters written, without the NUL that follows them.
uint32_t bufPrintfArg(char* out, uint32_t room, const char*& fmt, const void* arg);

}  // namespace zavora
