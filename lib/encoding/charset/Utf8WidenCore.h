#pragma once
// The block kernel of the UTF-8 to UTF-16LE conversion: runs of well-formed
// characters of one, two and three bytes are validated and widened 32 input
// bytes at a time with AVX2 (chosen once per process from the processor's
// features; ZAVORA_CPU=portable keeps none). The converter
// (EncodingConvert::cv_utf8_to_utf16) calls the kernel where it may, and
// converts everything the kernel leaves (four-byte characters, ill-formed
// bytes, the last bytes of the input) the per-character way.

#include <cstddef>
#include <cstdint>

namespace zavora::utf8widen {

// Converts a prefix of the n bytes at src to UTF-16LE units at dst and
// returns how many input bytes it took, always ending on a character
// boundary; *written receives the output bytes. It stops before the first
// block of 32 bytes that holds anything other than well-formed one-, two-
// and three-byte characters (a four-byte character, a byte that cannot lead,
// a stray or missing continuation byte, an over-long form), and when fewer
// than kSlack bytes remain. It reads no byte at or past src + n and writes
// at most 2 * n + kOverwrite bytes at dst (the bytes past *written are
// scratch). The units are those the per-character conversion writes for
// the same bytes, surrogate code points (ED A0-BF ..) included.
using WidenFn = uint32_t (*)(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t* written);

constexpr uint32_t kSlack = 34;
constexpr uint32_t kOverwrite = 32;

// The kernel the converter uses in this process; null when there is none
// (portable paths, or a processor without AVX2).
WidenFn chosen();

// Replaces chosen() for the rest of the process, for tests that compare the
// kernel with the per-character path; null selects the per-character path
// alone. Not to be called while a conversion runs.
void setChosenForTesting(WidenFn fn);

#if defined(__x86_64__)
uint32_t widenAvx2(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t* written);
// True when this processor can run widenAvx2, whatever ZAVORA_CPU says.
bool avx2Available();
#endif

}  // namespace zavora::utf8widen
