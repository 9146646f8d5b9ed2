/*
 * Null-tolerant primitives over raw memory and NUL-terminated strings: allocation, byte order,
 * comparison and search, number conversion both ways, star wildcards and an in-place quicksort.
 * The public functions mostly settle the null case, then hand over to the C library or to a
 * private worker: the hex and octal readers share one strtol-like parser, the number writers share
 * a few digit loops, and each sort builds its own context object. Output buffers belong to the
 * caller and must be large enough, since no writer is told their size. The only mutable shared
 * state is an atomic length limit that cstrLen32 reads.
 */
#include "core/text/ZvStr.h"

#include <atomic>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "core/base/ByteOrder.h"
#include "core/base/ZavoraQSorter.h"
#include "core/text/AsciiChar.h"

namespace zavora {

// isLittleEndianHost() in the header returns a constant true; this check stops the build on a host
// where that would be false.
static_assert(std::endian::native == std::endian::little,
              "the library assumes a little-endian host");

// ---------------------------------------------------------------------------
// Memory and allocation

unsigned char* allocBytes(uint32_t n) {
    // malloc(0) may return either null or a unique pointer, so zero is answered here to give the
    // same result on every platform.
    if (n == 0) {
        return nullptr;
    }
    return static_cast<unsigned char*>(std::malloc(n));
}

uint16_t* allocU16Array(uint32_t n) {
    if (n == 0) {
        return nullptr;
    }
    // size_t is 64-bit here, so the byte count cannot overflow.
    return static_cast<uint16_t*>(std::malloc(static_cast<size_t>(n) * sizeof(uint16_t)));
}

uint32_t* allocU32Array(uint32_t n) {
    if (n == 0) {
        return nullptr;
    }
    return static_cast<uint32_t*>(std::malloc(static_cast<size_t>(n) * sizeof(uint32_t)));
}

// Pairs with the malloc calls above, so memory obtained with new must not be passed here.
void deleteBytes(void* p) { std::free(p); }

void memCopy(void* dst, const void* src, uint32_t n) {
    if (dst == nullptr || src == nullptr || n == 0) {
        return;
    }
    // memmove rather than memcpy, because the two ranges may overlap.
    std::memmove(dst, src, n);
}

void memFill(void* dst, int value, uint32_t n) {
    if (dst == nullptr || n == 0) {
        return;
    }
    std::memset(dst, value, n);
}

int memCompare(const void* a, const void* b, uint32_t n) {
    // This test comes before the null tests, so two null pointers compare equal and a zero length
    // never looks at the pointers.
    if (n == 0 || a == b) {
        return 0;
    }
    if (a == nullptr) {
        return -1;
    }
    if (b == nullptr) {
        return 1;
    }
    return std::memcmp(a, b, n);
}

void reverseBytes(void* p, uint32_t n) {
    // With n equal to 0, hi would be formed before the start of the buffer; a single byte needs no
    // work.
    if (p == nullptr || n < 2) {
        return;
    }
    unsigned char* lo = static_cast<unsigned char*>(p);
    unsigned char* hi = lo + n - 1;
    // The pointers close in from both ends. With an odd n they meet on the middle byte, which
    // stays where it is.
    while (lo < hi) {
        unsigned char t = *lo;
        *lo++ = *hi;
        *hi-- = t;
    }
}

// ---------------------------------------------------------------------------
// Byte order

uint16_t load16(bool littleEndian, const void* p) {
    // A null source reads as 0, which the caller cannot tell from a stored 0.
    if (p == nullptr) {
        return 0;
    }
    const auto* b = static_cast<const uint8_t*>(p);
    return littleEndian ? loadLe16(b) : loadBe16(b);
}

uint32_t load32(bool littleEndian, const void* p) {
    if (p == nullptr) {
        return 0;
    }
    const auto* b = static_cast<const uint8_t*>(p);
    return littleEndian ? loadLe32(b) : loadBe32(b);
}

void store16(bool littleEndian, uint16_t value, void* out) {
    if (out == nullptr) {
        return;
    }
    auto* b = static_cast<uint8_t*>(out);
    if (littleEndian) {
        storeLe16(b, value);
    } else {
        storeBe16(b, value);
    }
}

void store32(bool littleEndian, uint32_t value, void* out) {
    if (out == nullptr) {
        return;
    }
    auto* b = static_cast<uint8_t*>(out);
    if (littleEndian) {
        storeLe32(b, value);
    } else {
        storeBe32(b, value);
    }
}

// ---------------------------------------------------------------------------
// C strings

namespace {

const char kEmpty[] = "";

// strcmp, strncmp and strstr have undefined behaviour on a null argument, so the wrappers below
// pass their strings through here first.
inline const char* orEmpty(const char* s) { return s == nullptr ? kEmpty : s; }

// Value of c as a digit of `base` (8 or 16), or -1.
inline int digitValue(char c, int base) {
    int v = asciiHexValue(static_cast<unsigned char>(c));
    return (v >= 0 && v < base) ? v : -1;
}

}  // namespace

uint32_t cstrLen(const char* s) {
    if (s == nullptr) {
        return 0;
    }
    // The cast keeps only the low 32 bits of the length. cstrLen32 is the variant that reports a
    // string too long for the result type.
    return static_cast<uint32_t>(std::strlen(s));
}

namespace {
// The longest length cstrLen32 accepts, shared by all threads. Relaxed ordering is enough because
// no other data is published through this value.
std::atomic<uint32_t> g_cstrLenLimit{0xFFFFFFFFu};
}  // namespace

bool cstrLen32(const char* s, uint32_t& n) {
    n = 0;
    if (s == nullptr) {
        return true;
    }
    const size_t k = std::strlen(s);
    // The comparison is made on the full size_t before narrowing. A length equal to the limit
    // passes: with a limit of 4, "abcd" is accepted and "abcde" refused, leaving n at the 0 set on
    // entry.
    if (k > g_cstrLenLimit.load(std::memory_order_relaxed)) {
        return false;
    }
    n = static_cast<uint32_t>(k);
    return true;
}

void setCStrLenLimitForTest(uint32_t limit) {
    // Since 0 stands for the full 32-bit range, a limit of zero characters cannot be set. The
    // change affects the whole process and lasts until the next call.
    g_cstrLenLimit.store(limit == 0 ? 0xFFFFFFFFu : limit, std::memory_order_relaxed);
}

int cstrCmp(const char* a, const char* b) { return std::strcmp(orEmpty(a), orEmpty(b)); }

int cstrICmp(const char* a, const char* b) {
    // Bytes are compared as unsigned, so those from 0x80 up order after ASCII even where plain
    // char is signed.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(orEmpty(a));
    const unsigned char* q = reinterpret_cast<const unsigned char*>(orEmpty(b));
    for (;; ++p, ++q) {
        int d = asciiToLower(*p) - asciiToLower(*q);
        // Checking only *p for the end is enough: when d is 0 both bytes fold alike, so q has
        // ended at the same place. If just one string ends, d is already nonzero.
        if (d != 0 || *p == 0) {
            return d;
        }
    }
}

int cstrNCmp(const char* a, const char* b, uint32_t n) {
    return std::strncmp(orEmpty(a), orEmpty(b), n);
}

int cstrNICmp(const char* a, const char* b, uint32_t n) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(orEmpty(a));
    const unsigned char* q = reinterpret_cast<const unsigned char*>(orEmpty(b));
    for (uint32_t i = 0; i < n; ++i) {
        int d = asciiToLower(p[i]) - asciiToLower(q[i]);
        // Stopping at the terminator lets n exceed the length of either string without reading
        // past its end.
        if (d != 0 || p[i] == 0) {
            return d;
        }
    }
    return 0;
}

void cstrCpy(char* dst, const char* src) {
    if (dst == nullptr || src == nullptr) {
        return;
    }
    // The extra byte carries the terminator, so dst needs strlen(src) + 1 bytes. memmove also
    // allows src to lie inside dst.
    std::memmove(dst, src, std::strlen(src) + 1);
}

void cstrNCopyPad(char* dst, const char* src, uint32_t n) {
    if (dst == nullptr || src == nullptr) {
        return;
    }
    uint32_t i = 0;
    for (; i < n && src[i] != '\0'; ++i) {
        dst[i] = src[i];
    }
    // Continues from where the copy stopped. For "ab" and n = 5 the loop above writes two
    // characters and this one three zeros; when src has n or more characters it does nothing and
    // dst has no terminator.
    for (; i < n; ++i) {
        dst[i] = '\0';
    }
}

const char* cstrChr(const char* s, int c) {
    if (s == nullptr) {
        return nullptr;
    }
    return std::strchr(s, c);
}

const char* cstrChrEither(const char* s, int c1, int c2) {
    if (s == nullptr) {
        return nullptr;
    }
    // c1 has priority wherever it stands; this is not a search for whichever comes first. In
    // "a,b;c" with c1 = ';' and c2 = ',' the result is the ';' at index 3, not the ',' at index 1.
    const char* p = std::strchr(s, c1);
    if (p != nullptr) {
        return p;
    }
    return std::strchr(s, c2);
}

const char* cstrRChr(const char* s, int c) {
    if (s == nullptr) {
        return nullptr;
    }
    return std::strrchr(s, c);
}

const char* cstrStr(const char* text, const char* sub) {
    if (text == nullptr) {
        return nullptr;
    }
    return std::strstr(text, orEmpty(sub));
}

const char* cstrIStr(const char* text, const char* sub) {
    if (text == nullptr || sub == nullptr || *text == '\0' || *sub == '\0') {
        return nullptr;
    }
    // foldCase also folds 0xE0..0xFE, so 0xE9 matches 0xC9 here. The first byte of sub is folded
    // once and used as a quick filter before the inner comparison.
    const unsigned char first = foldCase(static_cast<unsigned char>(*sub));
    for (const char* t = text; *t != '\0'; ++t) {
        if (foldCase(static_cast<unsigned char>(*t)) != first) {
            continue;
        }
        size_t i = 1;
        while (sub[i] != '\0' && t[i] != '\0' &&
               foldCase(static_cast<unsigned char>(t[i])) ==
                   foldCase(static_cast<unsigned char>(sub[i]))) {
            ++i;
        }
        // The end of sub is tested before the end of text, so a match that finishes exactly at the
        // end of text is still found.
        if (sub[i] == '\0') {
            return t;
        }
        if (t[i] == '\0') {
            // The rest of the text is shorter than the substring.
            return nullptr;
        }
    }
    return nullptr;
}

bool cstrEqualsNoCaseN(const char* a, const char* b, uint32_t n) {
    if (a == nullptr || b == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
        unsigned char ca = static_cast<unsigned char>(a[i]);
        unsigned char cb = static_cast<unsigned char>(b[i]);
        // The terminator is tested before folding, so neither string is read beyond its end. When
        // n is 0 the loop does not run and two non-null strings count as equal.
        if (ca == 0 || cb == 0) {
            return ca == cb;
        }
        if (foldCase(ca) != foldCase(cb)) {
            return false;
        }
    }
    return true;
}

bool isAscii7(const char* s) {
    if (s == nullptr) {
        return true;
    }
    for (; *s != '\0'; ++s) {
        // Without the cast, a signed char would hold such bytes as negative numbers and the test
        // would never be true.
        if (static_cast<unsigned char>(*s) >= 0x80) {
            return false;
        }
    }
    return true;
}

bool hasXmlSpecialChars(const char* s) {
    if (s == nullptr) {
        return false;
    }
    for (; *s != '\0'; ++s) {
        if (*s == '&' || *s == '<' || *s == '>') {
            return true;
        }
    }
    return false;
}

// ---------------------------------------------------------------------------
// Wildcards

namespace {

// Compares n bytes exactly or ASCII case-insensitively.
inline bool segEquals(const char* a, const char* b, size_t n, bool caseSensitive) {
    // Both comparisons stop at a NUL. The caller checks that n characters of text remain first, so
    // that a short text is rejected by length and not by reading on.
    if (caseSensitive) {
        return std::strncmp(a, b, n) == 0;
    }
    return cstrNICmp(a, b, static_cast<uint32_t>(n)) == 0;
}

}  // namespace

// Splits the pattern at its stars: the part before the first star must start the text, the part
// after the last must end it, and the parts between are found left to right. For "abcXdefYhi" and
// "abc*def*hi", the prefix leaves "XdefYhi", "def" is found after one skip and leaves "Yhi", and
// "hi" fits the end. Taking the leftmost occurrence loses no match, as it leaves the longest
// remainder for the later parts.
bool wildcardMatchImpl(const char* text, const char* pattern, bool caseSensitive) {
    // An empty or null text matches a null pattern, an empty pattern or one made only of stars.
    if (text == nullptr || *text == '\0') {
        if (pattern == nullptr) {
            return true;
        }
        for (const char* p = pattern; *p != '\0'; ++p) {
            if (*p != '*') {
                return false;
            }
        }
        return true;
    }
    if (pattern == nullptr || *pattern == '\0') {
        return false;
    }
    const char* star = std::strchr(pattern, '*');
    if (star == nullptr) {
        return caseSensitive ? std::strcmp(text, pattern) == 0 : cstrICmp(text, pattern) == 0;
    }

    // The part before the first star anchors the start of the text.
    size_t remLen = std::strlen(text);
    size_t prefixLen = static_cast<size_t>(star - pattern);
    // The length test comes first, which also keeps the subtraction from remLen below from
    // wrapping.
    if (remLen < prefixLen || !segEquals(text, pattern, prefixLen, caseSensitive)) {
        return false;
    }
    const char* rem = text + prefixLen;
    remLen -= prefixLen;

    const char* p = star;
    for (;;) {
        // A run of stars acts as one. Afterwards p is at a non-star character or at the end, so
        // the segments measured below are never empty.
        while (*p == '*') {
            ++p;
        }
        if (*p == '\0') {
            return true;  // a trailing star takes whatever remains
        }
        const char* segEnd = std::strchr(p, '*');
        if (segEnd == nullptr) {
            // The last segment anchors the end of the text.
            size_t segLen = std::strlen(p);
            // The suffix may not reuse characters already taken by earlier parts: "aba" does not
            // match "ab*ba", because only one character is left for two.
            if (remLen < segLen) {
                return false;
            }
            return segEquals(rem + remLen - segLen, p, segLen, caseSensitive);
        }
        // A middle segment: its leftmost occurrence (no backtracking).
        size_t segLen = static_cast<size_t>(segEnd - p);
        bool found = false;
        // segLen is at least 1, so remLen is above zero whenever it is decremented and cannot
        // wrap.
        while (remLen >= segLen) {
            if (segEquals(rem, p, segLen, caseSensitive)) {
                found = true;
                break;
            }
            ++rem;
            --remLen;
        }
        if (!found) {
            return false;
        }
        rem += segLen;
        remLen -= segLen;
        // Resumes at the star that ended this segment, so each pass moves further along the
        // pattern.
        p = segEnd;
    }
}

bool wildcardMatch(const char* text, const char* pattern, bool caseSensitive) {
    // Null is filtered here, so the null cases in wildcardMatchImpl matter only to code that calls
    // it directly.
    if (text == nullptr || pattern == nullptr) {
        return false;
    }
    return wildcardMatchImpl(text, pattern, caseSensitive);
}

// ---------------------------------------------------------------------------
// Decimal parsing

// Skips leading blanks and one sign ('+', or '-' when allowed); reports a '-'.
static const char* skipBlanksAndSign(const char* p, bool allowMinus, bool& negative) {
    while (asciiIsBlank(*p)) {
        ++p;
    }
    negative = false;
    // Just one sign is taken. A second sign, or a '-' when minus is not allowed, stays at the
    // returned position, where the callers' digit test fails and they answer 0 with nothing
    // consumed.
    if (*p == '+' || (allowMinus && *p == '-')) {
        negative = (*p == '-');
        ++p;
    }
    return p;
}

int32_t cstrToIntEx(const char* s, uint32_t& consumed) {
    consumed = 0;
    if (s == nullptr) {
        return 0;
    }
    bool negative = false;
    const char* p = skipBlanksAndSign(s, true, negative);
    if (!asciiIsDigit(*p)) {
        return 0;
    }
    uint32_t v = 0;
    while (asciiIsDigit(*p)) {
        // Unsigned arithmetic makes overflow wrap in a defined way: "4294967297" gives 1.
        v = v * 10u + static_cast<uint32_t>(*p - '0');
        ++p;
    }
    consumed = static_cast<uint32_t>(p - s);
    // Negating as unsigned avoids signed overflow. For "-5", 0 - 5 is 0xFFFFFFFB, which converts
    // to -5.
    return static_cast<int32_t>(negative ? 0u - v : v);
}

int32_t cstrToInt(const char* s) {
    uint32_t consumed = 0;
    return cstrToIntEx(s, consumed);
}

int32_t cstrToIntN(const char* s, uint32_t n, uint32_t& consumed) {
    consumed = 0;
    if (s == nullptr || n == 0) {
        return 0;
    }
    bool negative = false;
    const char* p = skipBlanksAndSign(s, true, negative);
    if (!asciiIsDigit(*p)) {
        return 0;
    }
    while (*p == '0') {
        ++p;
        // Leading zeros use up n as well. For " -0042", n = 2 ends here with value 0 and 4
        // consumed, while n = 3 goes on to take the '4' and gives -4 with 5 consumed.
        if (--n == 0) {
            consumed = static_cast<uint32_t>(p - s);
            return 0;
        }
    }
    uint32_t v = 0;
    // n is tested before *p, so nothing beyond the permitted digits is read.
    while (n > 0 && asciiIsDigit(*p)) {
        v = v * 10u + static_cast<uint32_t>(*p - '0');
        ++p;
        --n;
    }
    consumed = static_cast<uint32_t>(p - s);
    return static_cast<int32_t>(negative ? 0u - v : v);
}

uint32_t cstrToUIntEx(const char* s, uint32_t& consumed) {
    consumed = 0;
    if (s == nullptr) {
        return 0;
    }
    bool negative = false;
    const char* p = skipBlanksAndSign(s, false, negative);
    if (!asciiIsDigit(*p)) {
        return 0;
    }
    uint32_t v = 0;
    while (asciiIsDigit(*p)) {
        v = v * 10u + static_cast<uint32_t>(*p - '0');
        ++p;
    }
    consumed = static_cast<uint32_t>(p - s);
    return v;
}

uint32_t cstrToUIntN(const char* s, uint32_t n, uint32_t& consumed) {
    consumed = 0;
    if (s == nullptr || n == 0) {
        return 0;
    }
    const char* p = s;
    while (asciiIsBlank(*p)) {
        ++p;
    }
    // A '+' fails this test, unlike in cstrToUIntEx, so "+5" gives 0 with 0 consumed.
    if (!asciiIsDigit(*p)) {
        return 0;
    }
    uint32_t v = 0;
    while (n > 0 && asciiIsDigit(*p)) {
        v = v * 10u + static_cast<uint32_t>(*p - '0');
        ++p;
        --n;
    }
    consumed = static_cast<uint32_t>(p - s);
    return v;
}

int32_t cstrAtoi(const char* s) {
    if (s == nullptr) {
        return 0;
    }
    const char* p = s;
    while (asciiIsSpace(*p)) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = (*p == '-');
        ++p;
    }
    // Accumulate with saturation just past the 32-bit range.
    uint64_t v = 0;
    while (asciiIsDigit(*p)) {
        // Once v passes 0x80000000 it is frozen, so any number of digits fits in 64 bits, while p
        // still moves over the rest. The result is then clamped by sign below.
        if (v <= 0x80000000ull) {
            v = v * 10u + static_cast<uint64_t>(*p - '0');
        }
        ++p;
    }
    if (negative) {
        // The boundary value is handled before the cast, because 0x80000000 does not fit a
        // positive int32_t and could not be negated.
        return v >= 0x80000000ull ? INT32_MIN : -static_cast<int32_t>(v);
    }
    return v > 0x7FFFFFFFull ? INT32_MAX : static_cast<int32_t>(v);
}

// ---------------------------------------------------------------------------
// Decimal, hex and octal writing

namespace {

const char kHexUpper[] = "0123456789ABCDEF";
const char kHexLower[] = "0123456789abcdef";

// Writes the decimal digits of v and the NUL; returns the digit count.
uint32_t writeDecimal(uint64_t v, char* out) {
    // The largest 64-bit value has 20 digits. They are produced lowest first and then reversed:
    // 305 fills tmp with '5', '0', '3'. The do loop runs at least once, so 0 is written as "0".
    char tmp[21];
    uint32_t n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10u);
        v /= 10u;
    } while (v != 0);
    for (uint32_t i = 0; i < n; ++i) {
        out[i] = tmp[n - 1 - i];
    }
    out[n] = '\0';
    return n;
}

void writeHexFixed(uint32_t value, int digits, const char* alphabet, char* out) {
    if (out == nullptr) {
        return;
    }
    for (int i = 0; i < digits; ++i) {
        // Takes four bits at a time from the top: 0x1A3 in 4 digits uses shifts 12, 8, 4 and 0 and
        // gives "01A3". The shift is defined only while digits is at most 8.
        out[i] = alphabet[(value >> (4 * (digits - 1 - i))) & 0xF];
    }
    out[digits] = '\0';
}

void writeHexNoPad(uint32_t value, const char* alphabet, char* out) {
    if (out == nullptr) {
        return;
    }
    int digits = 1;
    // The bound of 8 also prevents a shift by 32, which is undefined for a 32-bit value. For 0x1A3
    // the count stops at 3, because shifting by 12 leaves 0.
    while (digits < 8 && (value >> (4 * digits)) != 0) {
        ++digits;
    }
    writeHexFixed(value, digits, alphabet, out);
}

}  // namespace

uint32_t intToStr(int32_t value, char* out) {
    if (out == nullptr) {
        return 0;
    }
    if (value < 0) {
        out[0] = '-';
        // Magnitude in unsigned arithmetic, so INT32_MIN is exact.
        uint32_t mag = 0u - static_cast<uint32_t>(value);
        return 1 + writeDecimal(mag, out + 1);
    }
    return writeDecimal(static_cast<uint32_t>(value), out);
}

uint32_t uintToStr(uint32_t value, char* out) {
    if (out == nullptr) {
        return 0;
    }
    return writeDecimal(value, out);
}

uint32_t u64ToStr(int64_t value, char* out) {
    if (out == nullptr) {
        return 0;
    }
    if (value < 0) {
        out[0] = '-';
        uint64_t mag = 0u - static_cast<uint64_t>(value);
        return 1 + writeDecimal(mag, out + 1);
    }
    return writeDecimal(static_cast<uint64_t>(value), out);
}

void byteToHexUpper(uint8_t value, char* out) { writeHexFixed(value, 2, kHexUpper, out); }
void byteToHexLower(uint8_t value, char* out) { writeHexFixed(value, 2, kHexLower, out); }
void u16ToHexUpper(uint32_t value, char* out) { writeHexFixed(value & 0xFFFF, 4, kHexUpper, out); }
void u16ToHexLower(uint32_t value, char* out) { writeHexFixed(value & 0xFFFF, 4, kHexLower, out); }
void u32ToHexUpper(uint32_t value, char* out) { writeHexFixed(value, 8, kHexUpper, out); }
void u32ToHexLower(uint32_t value, char* out) { writeHexFixed(value, 8, kHexLower, out); }
void u32ToHexUpperNoPad(uint32_t value, char* out) { writeHexNoPad(value, kHexUpper, out); }
void u32ToHexLowerNoPad(uint32_t value, char* out) { writeHexNoPad(value, kHexLower, out); }

void u32ToOctal(uint32_t value, uint32_t minDigits, char* out) {
    if (out == nullptr) {
        return;
    }
    // Eleven digits; the first holds the top 2 bits.
    char full[11];
    for (int i = 0; i < 11; ++i) {
        full[i] = static_cast<char>('0' + ((value >> (3 * (10 - i))) & 7u));
    }
    uint32_t start = 0;
    // Stops at the last digit at the latest, so 0 still gives one "0".
    while (start < 10 && full[start] == '0') {
        ++start;
    }
    uint32_t count = 11 - start;
    uint32_t want = minDigits > 11 ? 11 : minDigits;
    if (count < want) {
        count = want;
    }
    // Padding needs no extra step, as full already holds the leading zeros. For value 8 and
    // minDigits 4, two digits are significant, count becomes 4, and the last four characters,
    // "0010", are copied.
    std::memcpy(out, full + (11 - count), count);
    out[count] = '\0';
}

// ---------------------------------------------------------------------------
// Hex and octal parsing

namespace {

// strtol with a 32-bit long: C white space, one sign, in base 16 an optional
// 0x/0X prefix (only when a hex digit follows it), digits; saturates to the
// signed 32-bit range. `consumed` is 0 when there are no digits.
uint32_t parseLong32(const char* s, int base, uint32_t& consumed) {
    consumed = 0;
    if (s == nullptr) {
        return 0;
    }
    const char* p = s;
    while (asciiIsSpace(*p)) {
        ++p;
    }
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = (*p == '-');
        ++p;
    }
    // The tests run left to right, so p[2] is not read unless an x comes before it. In "0xg" the
    // prefix is not taken: the '0' is parsed as the number and 1 character is consumed.
    if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digitValue(p[2], 16) >= 0) {
        p += 2;
    }
    if (digitValue(*p, base) < 0) {
        return 0;
    }
    uint64_t mag = 0;
    int d;
    while ((d = digitValue(*p, base)) >= 0) {
        // Growth stops once mag is above 0x80000000, which leaves ample room in 64 bits, while the
        // remaining digits are still consumed. "FFFFFFFF" reaches 0xFFFFFFFF and is returned as
        // 0x7FFFFFFF.
        if (mag <= 0x80000000ull) {
            mag = mag * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        }
        ++p;
    }
    consumed = static_cast<uint32_t>(p - s);
    if (negative) {
        if (mag >= 0x80000000ull) {
            return 0x80000000u;
        }
        return 0u - static_cast<uint32_t>(mag);
    }
    return mag > 0x7FFFFFFFull ? 0x7FFFFFFFu : static_cast<uint32_t>(mag);
}

// Skips spaces and tabs, copies at most min(n, 8) characters and converts them.
uint32_t parseHexN(const char* s, uint32_t n, uint32_t& consumed) {
    consumed = 0;
    if (s == nullptr) {
        return 0;
    }
    const char* p = s;
    while (asciiIsBlank(*p)) {
        ++p;
    }
    // parseLong32 has no length argument and stops at the first non-digit, so the permitted
    // characters are copied into a terminated buffer: 8 plus the NUL.
    char area[9];
    uint32_t limit = n < 8 ? n : 8;
    uint32_t copied = 0;
    while (copied < limit && p[copied] != '\0') {
        area[copied] = p[copied];
        ++copied;
    }
    area[copied] = '\0';
    // Counts copied characters, not converted ones, and a prefix uses up part of the 8.
    // "0x12345678" with n = 10 copies "0x123456", giving 0x123456 with 8 consumed.
    consumed = static_cast<uint32_t>(p - s) + copied;
    uint32_t used = 0;
    return parseLong32(area, 16, used);
}

}  // namespace

uint32_t hexToUIntEx(const char* s, uint32_t& consumed) { return parseLong32(s, 16, consumed); }

uint32_t hexToUInt(const char* s) {
    uint32_t consumed = 0;
    return parseLong32(s, 16, consumed);
}

uint32_t hexToUIntN(const char* s, uint32_t n, uint32_t& consumed) {
    return parseHexN(s, n, consumed);
}

uint32_t hexNToUInt(const char* s, uint32_t n) {
    uint32_t consumed = 0;
    return parseHexN(s, n, consumed);
}

uint32_t octToUIntEx(const char* s, uint32_t& consumed) { return parseLong32(s, 8, consumed); }

// ---------------------------------------------------------------------------
// Quicksort: three-way split-end partitioning with median-of-three (or the
// pseudo-median of nine) pivots and an insertion-sort fallback.

namespace {

// Settings of one quickSort call, so that the recursive steps pass only a range. The sorter is
// borrowed and must outlive the call.
struct SortCtx {
    size_t es;
    bool words;  // base and element size are multiples of 4: swap 4 bytes at a time
    int32_t mode;
    ZavoraQSorter* sorter;

    int cmp(const char* a, const char* b) const { return sorter->compare(mode, a, b); }

    void swapN(char* a, char* b, size_t n) const {
        if (a == b || n == 0) {
            return;
        }
        // Each length passed in is a whole number of elements, so in word mode it divides by 4.
        // The ranges must not partly overlap; the callers ensure this by limiting block lengths.
        if (words) {
            for (size_t i = 0; i < n; i += 4) {
                uint32_t t;
                uint32_t u;
                std::memcpy(&t, a + i, 4);
                std::memcpy(&u, b + i, 4);
                std::memcpy(a + i, &u, 4);
                std::memcpy(b + i, &t, 4);
            }
        } else {
            for (size_t i = 0; i < n; ++i) {
                char t = a[i];
                a[i] = b[i];
                b[i] = t;
            }
        }
    }

    void swap(char* a, char* b) const { swapN(a, b, es); }

    char* med3(char* a, char* b, char* c) const {
        // Returns a pointer to the median and moves nothing. With values 1, 3, 2 the first test
        // holds, b < c fails and a < c holds, so c is returned.
        if (cmp(a, b) < 0) {
            if (cmp(b, c) < 0) {
                return b;
            }
            return cmp(a, c) < 0 ? c : a;
        }
        if (cmp(b, c) > 0) {
            return b;
        }
        return cmp(a, c) < 0 ? a : c;
    }

    void insertionSort(char* a, size_t n) const {
        char* end = a + n * es;
        for (char* pm = a + es; pm < end; pm += es) {
            // The strict comparison leaves equal elements in order here, but the partition swaps
            // below do not, so the sort as a whole is not stable.
            for (char* pl = pm; pl > a && cmp(pl - es, pl) > 0; pl -= es) {
                swap(pl, pl - es);
            }
        }
    }

    void sort(char* a, size_t n) const {
        for (;;) {
            if (n < 7) {
                insertionSort(a, n);
                return;
            }
            char* pm = a + (n / 2) * es;
            if (n > 7) {
                char* pl = a;
                char* pn = a + (n - 1) * es;
                // Nine samples in three groups. For n = 41 the step is 5 elements: indexes 0, 5,
                // 10, then 15, 20, 25, then 30, 35, 40, all within the range.
                if (n > 40) {
                    size_t d = (n / 8) * es;
                    pl = med3(pl, pl + d, pl + 2 * d);
                    pm = med3(pm - d, pm, pm + d);
                    pn = med3(pn - 2 * d, pn - d, pn);
                }
                pm = med3(pl, pm, pn);
            }
            // The pivot is parked in the first element and stays there during partitioning, so
            // each comparison below can use a.
            swap(a, pm);

            bool swapped = false;
            char* pa = a + es;
            char* pb = pa;
            char* pc = a + (n - 1) * es;
            char* pd = pc;
            // Keeps five zones in order: equal to the pivot up to pa, smaller from pa to pb,
            // unseen from pb through pc, larger after pc through pd, and equal after pd. Testing
            // pb <= pc before each comparison keeps both scans inside the range whatever the
            // comparator returns.
            for (;;) {
                int r;
                while (pb <= pc && (r = cmp(pb, a)) <= 0) {
                    if (r == 0) {
                        swapped = true;
                        swap(pa, pb);
                        pa += es;
                    }
                    pb += es;
                }
                while (pb <= pc && (r = cmp(pc, a)) >= 0) {
                    if (r == 0) {
                        swapped = true;
                        swap(pc, pd);
                        pd -= es;
                    }
                    pc -= es;
                }
                if (pb > pc) {
                    break;
                }
                swap(pb, pc);
                swapped = true;
                pb += es;
                pc -= es;
            }
            // No element had to move and none equalled the pivot, so the range was already split
            // around it. Insertion sort finishes the range and does little work if it is nearly in
            // order.
            if (!swapped) {
                insertionSort(a, n);
                return;
            }

            // Move the runs equal to the pivot from both ends into the middle.
            char* pn = a + n * es;
            size_t r = static_cast<size_t>(pa - a);
            // Swapping only the shorter of the equal and smaller runs is enough to exchange their
            // places, and it keeps the two blocks from overlapping.
            if (static_cast<size_t>(pb - pa) < r) {
                r = static_cast<size_t>(pb - pa);
            }
            swapN(a, pb - r, r);
            r = static_cast<size_t>(pd - pc);
            // pd points at the next free slot for an equal element, not past the zone, so one
            // element size is taken off to get the length of the right-hand equal run.
            if (static_cast<size_t>(pn - pd) - es < r) {
                r = static_cast<size_t>(pn - pd) - es;
            }
            swapN(pb, pn - r, r);

            // The zone widths give the sizes of the two parts still to sort. Elements equal to the
            // pivot now lie between them in their final place and are left out.
            size_t leftN = static_cast<size_t>(pb - pa) / es;
            size_t rightN = static_cast<size_t>(pd - pc) / es;
            char* right = pn - rightN * es;
            // Recurse into the smaller part and loop on the larger one, so the
            // stack depth stays logarithmic whatever the input.
            if (leftN <= rightN) {
                if (leftN > 1) {
                    sort(a, leftN);
                }
                if (rightN <= 1) {
                    return;
                }
                a = right;
                n = rightN;
            } else {
                if (rightN > 1) {
                    sort(right, rightN);
                }
                n = leftN;
            }
        }
    }
};

}  // namespace

void quickSort(void* base, uint32_t count, uint32_t elemSize, int32_t mode, ZavoraQSorter* sorter) {
    if (base == nullptr || sorter == nullptr || elemSize == 0 || count < 2) {
        return;
    }
    SortCtx ctx;
    ctx.es = elemSize;
    // swapN steps by 4 bytes, so the element size must divide by 4: with a size of 6 the second
    // step would reach into the next element.
    ctx.words = (reinterpret_cast<uintptr_t>(base) % 4 == 0) && (elemSize % 4 == 0);
    ctx.mode = mode;
    ctx.sorter = sorter;
    ctx.sort(static_cast<char*>(base), count);
}

}  // namespace zavora
