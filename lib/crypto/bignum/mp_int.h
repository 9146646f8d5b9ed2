#pragma once
// Arbitrary-precision signed integer in radix 2^28, the arithmetic under RSA, DSA,
// Diffie-Hellman, the prime-field curves, ASN.1 INTEGER values and SSH mpints.

#include <cstdint>

namespace zavora {

class DataBuffer;
class StringBuffer;

// Value = (-1)^sign * sum(digits[i] * 2^(28 i)) for i below used. Each 32-bit word holds one
// 28-bit digit (top four bits zero) so that a 64-bit accumulator can sum 256 digit products.
//
// Invariants kept by every operation:
//  - clamped: used is 0 or digits[used-1] is non-zero; zero is never negative;
//  - the words from used up to alloc-1 are zero;
//  - digit storage holding a value is zero-filled before it is freed or replaced (growth,
//    exchange of a result built in a fresh block, destruction).
//
// Operations return 0, MemoryError (-2: allocation failed or an operand's storage is missing)
// or ValueError (-3: an argument outside what the operation accepts) and log nothing. The
// receiver is the first operand and the destination comes last; a destination may be the
// same object as an operand. Digit arguments are values below 2^28.
class mp_int {
public:
    static constexpr int DigitBits = 28;
    static constexpr uint32_t DigitMask = 0x0FFFFFFF;
    static constexpr int Ok = 0;
    static constexpr int MemoryError = -2;
    static constexpr int ValueError = -3;

    // Size thresholds, in digits, for the choice of multiplication and squaring algorithms.
    static constexpr int KaratsubaMultiplyCutoff = 80;
    static constexpr int KaratsubaSquareCutoff = 120;
    static constexpr int Toom3MultiplyCutoff = 350;
    static constexpr int Toom3SquareCutoff = 400;
    // Entries of the column arrays of the column-wise (Comba) routines.
    static constexpr int ColumnArraySize = 512;

    uint32_t* digits;
    int32_t used;
    int32_t alloc;
    int32_t sign;

    // Zero with 32 words.
    mp_int();
    // Copy of the source (a destroyed source gives the default state).
    mp_int(const mp_int& src);
    mp_int& operator=(const mp_int&) = delete;
    // Wipes and frees the digits.
    virtual ~mp_int();

    // Re-initialises the receiver as a copy of the source; its previous block is wiped and freed.
    void copyConstruct(const mp_int& src);
    // Re-initialises the receiver as zero with room for n digits: n + 64 - (n mod 32) words.
    void constructWithSize(int n);

    // Ensures alloc >= n (growing to n - n mod 32 + 64 words); the old block is wiped before it
    // is freed. False when memory runs out (the digits are then gone: the pointer is null).
    [[nodiscard]] bool growTo(int n);
    void setZero();
    void setDigit(uint32_t d);
    int setUint32(uint32_t v);
    uint32_t getUint32() const;
    uint32_t digitAt(int n) const;
    int bitCount() const;
    int copyTo(mp_int& b) const;
    // Exchanges storage, used, alloc and sign with another number.
    void exchange(mp_int& b);
    // Lowers used past leading zero digits; zero gets sign 0.
    void clamp();
    bool isZero() const { return used == 0; }
    // Parity of the lowest digit; zero is neither even nor odd.
    bool isEven() const { return used > 0 && (digits[0] & 1) == 0; }
    bool isOdd() const { return used > 0 && (digits[0] & 1) == 1; }

    int compareSigned(const mp_int& b) const;
    int compareMagnitude(const mp_int& b) const;
    int compareDigit(uint32_t d) const;

    int addMagnitudes(const mp_int& b, mp_int& c) const;
    int subtractMagnitudes(const mp_int& b, mp_int& c) const;
    int addSigned(const mp_int& b, mp_int& c) const;
    int subtractSigned(const mp_int& b, mp_int& c) const;
    int addDigit(uint32_t d, mp_int& c);
    int subtractDigit(uint32_t d, mp_int& c);
    int multiplyDigit(uint32_t d, mp_int& c) const;
    int doubleValue(mp_int& b) const;
    int halveValue(mp_int& b) const;
    int shiftLeftBits(int n, mp_int& c) const;
    // c = magnitude shifted right by n bits with the sign of a; d (optional) = the low n bits of
    // the magnitude with the sign of a.
    int shiftRightBits(int n, mp_int& c, mp_int* d) const;
    int modPowerOfTwo(int n, mp_int& c) const;
    int shiftLeftDigits(int n);
    void shiftRightDigits(int n);
    int setPowerOfTwo(int n);
    // c = a / 3 truncated toward zero with the sign of a; remainder 0..2 of the magnitude.
    int divideByThree(mp_int* c, uint32_t* remainder) const;

    // Products, squares, division and reductions.
    int multiply(const mp_int& b, mp_int& c) const;
    int square(mp_int& b) const;
    int multiplyColumnsLow(const mp_int& b, mp_int& c, int n) const;
    int multiplyColumnsHigh(const mp_int& b, mp_int& c, int n) const;
    int squareColumns(mp_int& b) const;
    int multiplySchoolLow(const mp_int& b, mp_int& c, int n) const;
    int multiplySchoolHigh(const mp_int& b, mp_int& c, int n) const;
    int squareSchool(mp_int& b) const;
    int multiplyKaratsuba(const mp_int& b, mp_int& c) const;
    int squareKaratsuba(mp_int& b) const;
    int multiplyToom3(const mp_int& b, mp_int& c) const;
    int squareToom3(mp_int& b) const;
    // a = c * b + d, c truncated toward zero, d with the sign of a. c and d may be null.
    int divide(const mp_int& b, mp_int* c, mp_int* d) const;
    // c = a mod b with the sign of the modulus (0..b-1 for a positive modulus).
    int modulo(const mp_int& b, mp_int& c) const;
    int multiplyModulo(const mp_int& b, const mp_int& m, mp_int& d) const;
    // rho = -1/m0 mod 2^28 for the receiver as modulus; ValueError when m0 is even.
    int montgomerySetup(uint32_t& rho) const;
    // Receiver = B^used(m) mod m.
    int montgomeryNormalization(const mp_int& m);
    // Receiver x = x R^-1 mod m for 0 <= x < m R, R = B^used(m).
    int montgomeryReduce(const mp_int& m, uint32_t rho);
    int montgomeryReduceColumns(const mp_int& m, uint32_t rho);
    // Receiver x = x mod m for 0 <= x < B^(2k), mu = floor(B^(2k) / m), k = used(m).
    int barrettReduce(const mp_int& m, const mp_int& mu);
    // Receiver x = x mod m for m = 2^p - d, p = bitCount(m), d one digit or a number.
    int reducePow2MinusDigit(const mp_int& m, uint32_t d);
    int reducePow2MinusLarge(const mp_int& m, const mp_int& d);
    // Forms of modulus that take the 2^p - d reductions.
    bool isPow2MinusLargeForm() const;
    bool isPow2MinusDigitForm() const;

    // Exponentiation, inverse and common divisors.
    // Reduction kinds of powerModuloFast (Montgomery, 2^p - d with one digit) and of
    // powerModuloBarrett (Barrett, 2^p - d with a number).
    static constexpr int ReduceMontgomery = 0;
    static constexpr int ReducePow2MinusDigit = 1;
    static constexpr int ReduceBarrett = 0;
    static constexpr int ReducePow2MinusLarge = 1;
    // y = g^x mod p. An odd modulus of no 2^p - d form runs in Montgomery form on 64-bit limbs,
    // in time that depends on the exponent (public exponents only).
    int powerModulo(const mp_int& x, const mp_int& p, mp_int& y) const;
    // y = g^x mod p for a secret exponent: the time and the memory accesses depend on the
    // sizes of the operands (digit counts) only, not on the exponent's value. The modulus must
    // be odd and positive and the exponent non-negative (ValueError otherwise); g may be any
    // value (it is reduced mod p). Same results as powerModulo.
    int powerModuloConstantTime(const mp_int& x, const mp_int& p, mp_int& y) const;
    // y1 = g^x1 mod p1 and y2 = g^x2 mod p2, each as powerModuloConstantTime (same argument
    // rules and results); moduli of one limb count (the halves of an RSA private key) run
    // together, interleaved where the processor allows.
    int powerModuloConstantTimePair(const mp_int& x1, const mp_int& p1, mp_int& y1,
                                    const mp_int& x2, const mp_int& p2, mp_int& y2) const;
    int powerModuloFast(const mp_int& x, const mp_int& p, mp_int& y, int kind) const;
    int powerModuloBarrett(const mp_int& x, const mp_int& p, mp_int& y, int kind) const;
    // Window size of the sliding-window exponentiation for an exponent of that many bits.
    static int windowSizeForBits(int bits);
    int inverseModulo(const mp_int& m, mp_int& c) const;
    int inverseModuloOdd(const mp_int& m, mp_int& c) const;
    int inverseModuloGeneral(const mp_int& m, mp_int& c) const;
    int greatestCommonDivisor(const mp_int& b, mp_int& c) const;
    int leastCommonMultiple(const mp_int& b, mp_int& c) const;

    // Conversions. Byte forms carry the magnitude only, big-endian, without leading zero bytes.
    int unsignedByteCount() const;
    [[nodiscard]] bool loadUnsignedBytes(const uint8_t* bytes, int n);
    // Writes exactly unsignedByteCount() bytes into out (nothing for zero), which has room for
    // outSize bytes; ValueError, nothing written, when they do not fit.
    [[nodiscard]] int storeUnsignedBytes(uint8_t* out, uint32_t outSize) const;
    // Appends the byte form to out (nothing for zero); the bytes already in out stay as they
    // were. False when storage is missing or out cannot grow.
    [[nodiscard]] bool appendUnsignedBytes(DataBuffer& out) const;
    // The receiver becomes the value of the text in radix r (2..64, alphabet RadixAlphabet;
    // letters of either case below radix 36). A leading '-' makes it negative; parsing stops
    // at the first character that is not a digit of the radix. False for a radix outside
    // 2..64 (the receiver is then zero) or when memory runs out.
    [[nodiscard]] bool loadRadixText(const char* text, int radix);
    // Appends the value in radix r; ValueError for r outside 2..64 (nothing appended),
    // MemoryError when memory runs out (nothing appended).
    int appendRadixText(StringBuffer& out, int radix) const;
    // The receiver becomes the value of the base64-decoded bytes. False for a null or empty
    // text, when nothing decodes (the receiver is then unchanged) or when memory runs out.
    [[nodiscard]] bool loadBase64(const char* text);
    // The same for base64url or standard base64, with or without padding; surrounding spaces,
    // tabs, CR and LF are ignored.
    [[nodiscard]] bool loadBase64Url(const char* text);
    // Digit characters of radix text: the value of a digit is its position.
    static constexpr const char* RadixAlphabet =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz+/";

    // ---- Test hooks of the digit storage ----

    // Consulted before every digit-block allocation with the word count; returning false makes
    // that allocation fail. Null: allocate normally.
    using AllocFailHook = bool (*)(int words);
    // Called with a block and its word count after it was wiped, just before it is freed.
    using FreeObserver = void (*)(const uint32_t* block, int words);
    // Tests only: installs both hooks (null removes them). Not thread-safe.
    static void setTestHooks(AllocFailHook allocHook, FreeObserver freeObserver);

private:
    // Common sliding-window loop of the two exponentiation routines.
    int powerModuloWindow(const mp_int& x, const mp_int& p, mp_int& y, int kind, bool fast) const;
    int trailingZeroBits() const;
};

}  // namespace zavora
