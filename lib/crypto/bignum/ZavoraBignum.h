#pragma once
// Small unsigned integer held as an array of 32-bit words: it carries key-exchange values and
// signature halves between their wire forms and mp_int, which does the arithmetic.

#include <cstdint>

namespace zavora {

class DataBuffer;
class LogBase;
class mp_int;

// An unsigned integer as a heap array [n, w0, w1, ..., w(n-1)] of 32-bit words, least
// significant word first, allocated with room for n + 3 words. While no array is held the
// pointer refers to an inline zero word: the value is zero with no words (count 0). This is
// the state after construction and after clear().
//
// Values loaded from bytes keep at least one word (leading zero words are trimmed); values
// made by allocateWords, setPowerOfTwo or copyFrom may carry leading zero words, which every
// query ignores. Every array is overwritten with zeros before it is freed.
//
// The bit length of a value is the index of its highest set bit plus one, and 1 for zero.
// Arrays are limited to MaxWords words so that every bit count fits in 31 bits.
class ZavoraBignum {
public:
    // Largest source that copyFrom (and so setBitMaskOf) accepts, in words.
    static constexpr uint32_t MaxCopyWords = 64000;
    // Largest array, in words, that any operation allocates (2^31 bits).
    static constexpr uint32_t MaxWords = 1u << 26;

    ZavoraBignum();
    virtual ~ZavoraBignum();
    ZavoraBignum(const ZavoraBignum&) = delete;
    ZavoraBignum& operator=(const ZavoraBignum&) = delete;

    // Wipes and frees the array; the value becomes zero with no words.
    void clear();

    // Loads unsigned big-endian bytes (leading zero bytes allowed). False, with the value
    // zero, for a null pointer, a length of 0, a value beyond MaxWords or a failed allocation.
    [[nodiscard]] bool fromBigEndian(const uint8_t* bytes, uint32_t length);
    // Loads the magnitude of v. False for zero (which has no bytes) or when memory runs out;
    // the value is then zero.
    [[nodiscard]] bool fromMpInt(const mp_int& v);
    // Loads a 32-bit value in one word. False for 0 (the value is then zero).
    [[nodiscard]] bool fromUint32(uint32_t value);
    // Reads the bit-length-prefixed form: a 2-byte big-endian bit length b followed by
    // (b + 7) / 8 big-endian value bytes; bytes after those are ignored. False, with the
    // value zero, when fewer bytes are given than the prefix announces or the prefix is 0.
    [[nodiscard]] bool fromBitLenPrefixed(const uint8_t* bytes, uint32_t length);
    // The value of other (its words, leading zero words included). False when other has more
    // than MaxCopyWords words or memory runs out; the value is then zero.
    [[nodiscard]] bool copyFrom(const ZavoraBignum& other);

    // Appends (bitLength() + 7) / 8 bytes, most significant first; zero gives the byte 00.
    // False when out cannot grow (nothing appended).
    [[nodiscard]] bool toBigEndian(DataBuffer& out) const;
    // Appends the bit-length-prefixed form (zero is 00 01 00). A value above 65,535 bits,
    // whose length the prefix cannot hold, is refused with nothing appended.
    [[nodiscard]] bool toBitLenPrefixed(DataBuffer& out, LogBase& log) const;
    // Appends the body of an SSH mpint (RFC 4251 section 5) without its length: the
    // big-endian bytes, preceded by 00 when the first one has its top bit set; zero appends
    // nothing. False when out cannot grow (nothing appended).
    [[nodiscard]] bool toSshMpintBody(DataBuffer& out) const;
    // out becomes the value (non-negative). False when memory runs out.
    [[nodiscard]] bool toMpInt(mp_int& out) const;

    uint32_t bitLength() const;
    // Byte `index` counted from the least significant byte; 0 beyond the value.
    uint8_t getByte(uint32_t index) const;
    // -1, 0 or 1 by magnitude.
    int compare(const ZavoraBignum& other) const;
    // Number of words held (0 for the inline zero) and word i (0 beyond them).
    uint32_t wordCount() const { return m_words[0]; }
    uint32_t wordAt(uint32_t i) const { return i < m_words[0] ? m_words[1 + i] : 0; }

    // Releases the value and allocates n zero words. False for n = 0, n above MaxWords or
    // when memory runs out (the value is then zero).
    [[nodiscard]] bool allocateWords(uint32_t n);
    // The value 2^bit in bit / 32 + 1 words.
    [[nodiscard]] bool setPowerOfTwo(uint32_t bit);
    // Sets (flag true) or clears one bit inside the words held; false when the bit lies
    // beyond them (the array never grows).
    [[nodiscard]] bool setBitValue(uint32_t bit, bool flag);
    // out = this >> count in (bitLength() - count + 31) / 32 words. False when count is not
    // below bitLength() or out cannot be allocated (out is then unchanged). out may be *this.
    [[nodiscard]] bool shiftRightInto(ZavoraBignum& out, uint32_t count) const;
    // The value 2^b - 1 with b the bit length of other, in as many words as other holds;
    // zero stays zero. False when other cannot be copied (see copyFrom).
    [[nodiscard]] bool setBitMaskOf(const ZavoraBignum& other);

    // ---- Test hooks of the word arrays ----

    // Consulted before every array allocation with its size in words (count word and spare
    // words included); returning false makes that allocation fail. Null: allocate normally.
    using AllocFailHook = bool (*)(uint32_t words);
    // Called with an array and its size in words after it was wiped, just before it is freed.
    using FreeObserver = void (*)(const uint32_t* block, uint32_t words);
    // Tests only: installs both hooks (null removes them). Not thread-safe.
    static void setTestHooks(AllocFailHook allocHook, FreeObserver freeObserver);

private:
    // Index of the highest non-zero word plus one (0 when every word is zero).
    uint32_t significantWords() const;
    // Writes the (bitLength() + 7) / 8 big-endian bytes at dst.
    void writeBigEndian(uint8_t* dst) const;
    // Replaces the array by `block` of `blockWords` words (null: the inline zero), wiping and
    // freeing the old one.
    void install(uint32_t* block, uint32_t blockWords);

    uint32_t m_zero;
    uint32_t* m_words;
    // Size of the held array in words (0 for the inline zero); the count may shrink below it.
    uint32_t m_blockWords;
};

// Size of the bit-length-prefixed form of a value of that many bits: (bits + 7) / 8 + 2.
uint32_t bitLenPrefixedSize(uint32_t bits);

// Loads the 20 big-endian bytes at cursor into out, then moves the cursor on by 20 and lowers
// remaining by 20. False, moving nothing, when fewer than 20 bytes remain, the cursor is null
// or memory runs out.
[[nodiscard]] bool readBignum20(const uint8_t*& cursor, uint32_t& remaining, ZavoraBignum& out);

}  // namespace zavora
