/*
 * Stores a signed number as a sign and an array of digits, least significant first, each holding
 * DigitBits bits of a 32-bit word, and provides storage, copying, comparison, addition,
 * subtraction, single-digit arithmetic and shifts. The signed operations choose a sign and leave
 * the digits to addMagnitudes or subtractMagnitudes. A result object is grown with growTo, loses
 * stale digits above its new length and is normally passed through clamp, so that it has no
 * leading zero digit and zero has sign 0. A failed allocation leaves digits null, which operations
 * such as copyTo report as MemoryError. The test hooks are globals shared by all instances.
 */
#include "crypto/bignum/mp_int.h"

#include <cstring>
#include <new>

#include "core/os/SecureZero.h"

// Representation, storage and the linear-time operations of mp_int.

namespace zavora {

namespace {

constexpr int DefaultWords = 32;

mp_int::AllocFailHook g_allocHook = nullptr;
mp_int::FreeObserver g_freeObserver = nullptr;

// The block is zero-filled because digits above used are kept at zero throughout; growth would
// otherwise bring in garbage.
uint32_t* allocWords(int n) {
    if (n <= 0) {
        return nullptr;
    }
    if (g_allocHook != nullptr && !g_allocHook(n)) {
        return nullptr;
    }
    uint32_t* p = new (std::nothrow) uint32_t[static_cast<size_t>(n)];
    if (p != nullptr) {
        std::memset(p, 0, static_cast<size_t>(n) * sizeof(uint32_t));
    }
    return p;
}

// Every block that held digits is wiped before it goes back to the heap.
void freeWords(uint32_t* p, int n) {
    if (p == nullptr) {
        return;
    }
    if (n > 0) {
        // n is the capacity, not the used count, so digits left from an earlier, longer value are
        // wiped too.
        os::secureZero(p, static_cast<size_t>(n) * sizeof(uint32_t));
    }
    if (g_freeObserver != nullptr) {
        g_freeObserver(p, n);
    }
    delete[] p;
}

int bitLength(uint32_t v) {
    int n = 0;
    while (v != 0) {
        ++n;
        v >>= 1;
    }
    return n;
}

}  // namespace

void mp_int::setTestHooks(AllocFailHook allocHook, FreeObserver freeObserver) {
    g_allocHook = allocHook;
    g_freeObserver = freeObserver;
}

// A constructor cannot return a status, so a failed allocation shows only as a null digits
// pointer.
mp_int::mp_int() : digits(allocWords(DefaultWords)), used(0), alloc(DefaultWords), sign(0) {}

mp_int::mp_int(const mp_int& src) : digits(nullptr), used(0), alloc(0), sign(0) {
    copyConstruct(src);
}

mp_int::~mp_int() {
    freeWords(digits, alloc);
    digits = nullptr;
    used = 0;
    alloc = 0;
    sign = 0;
}

// Replaces the current block by one with the capacity of src. If the allocation fails or src has
// no digits, the value is left with used = 0 rather than with a length that has no data behind it.
void mp_int::copyConstruct(const mp_int& src) {
    if (&src == this) {
        return;
    }
    freeWords(digits, alloc);
    if (src.alloc <= 0) {
        digits = allocWords(DefaultWords);
        alloc = DefaultWords;
        used = 0;
        sign = 0;
        return;
    }
    alloc = src.alloc;
    digits = allocWords(alloc);
    used = 0;
    sign = 0;
    if (digits != nullptr && src.digits != nullptr) {
        // Copies the whole capacity, so the zero digits above used come along as well.
        std::memcpy(digits, src.digits, static_cast<size_t>(alloc) * sizeof(uint32_t));
        used = src.used;
        sign = src.sign;
    }
}

void mp_int::constructWithSize(int n) {
    freeWords(digits, alloc);
    if (n < 0) {
        n = 0;
    }
    // Rounds down to a multiple of 32 and adds 64, which leaves at least 33 digits to spare: n = 0
    // gives 64 and n = 33 gives 96.
    alloc = n + 64 - (n % 32);
    digits = allocWords(alloc);
    used = 0;
    sign = 0;
}

// Ensures room for n digits without changing used or sign. The block may move, so digit pointers
// taken before the call are stale afterwards, for aliased operands too.
bool mp_int::growTo(int n) {
    if (alloc >= n) {
        return true;
    }
    int newAlloc = n - (n % 32) + 64;
    uint32_t* p = allocWords(newAlloc);
    if (p != nullptr && digits != nullptr) {
        std::memcpy(p, digits, static_cast<size_t>(alloc) * sizeof(uint32_t));
    }
    // The old block may hold key material: wipe it before it is freed.
    freeWords(digits, alloc);
    // On failure p is null and the old digits are already gone, so a false return means that the
    // value is lost.
    digits = p;
    alloc = newAlloc;
    return p != nullptr;
}

// Swaps block ownership instead of copying digits, so it needs no memory and cannot fail. This
// makes it the last step where a result is built in a temporary.
void mp_int::exchange(mp_int& b) {
    uint32_t* p = digits;
    digits = b.digits;
    b.digits = p;
    int32_t t = used;
    used = b.used;
    b.used = t;
    t = alloc;
    alloc = b.alloc;
    b.alloc = t;
    t = sign;
    sign = b.sign;
    b.sign = t;
}

// Restores the normal form that comparisons rely on: compareMagnitude decides by used alone when
// the lengths differ, so a leading zero digit would make a number look larger. Resetting the sign
// prevents a negative zero.
void mp_int::clamp() {
    while (used > 0 && digits[used - 1] == 0) {
        --used;
    }
    if (used == 0) {
        sign = 0;
    }
}

void mp_int::setZero() {
    used = 0;
    sign = 0;
    if (digits != nullptr) {
        std::memset(digits, 0, static_cast<size_t>(alloc) * sizeof(uint32_t));
    }
}

void mp_int::setDigit(uint32_t d) {
    setZero();
    if (digits == nullptr || alloc < 1) {
        return;
    }
    // Bits above DigitMask are dropped, so a full 32-bit value has to go through setUint32.
    digits[0] = d & DigitMask;
    used = digits[0] != 0 ? 1 : 0;
}

int mp_int::setUint32(uint32_t v) {
    if (digits == nullptr) {
        return MemoryError;
    }
    setZero();
    if (!growTo(2)) {
        return MemoryError;
    }
    // The value is split over two digits; clamp then removes the upper one, or both, if they are
    // zero.
    digits[0] = v & DigitMask;
    digits[1] = v >> DigitBits;
    used = 2;
    clamp();
    return Ok;
}

// Ignores the sign and any digit past the second. Bits of the second digit that pass bit 31 are
// shifted out.
uint32_t mp_int::getUint32() const {
    if (used == 0) {
        return 0;
    }
    if (used == 1) {
        return digits[0];
    }
    return (digits[1] << DigitBits) | digits[0];
}

uint32_t mp_int::digitAt(int n) const {
    if (n < 0 || n >= used) {
        return 0;
    }
    return digits[n];
}

int mp_int::bitCount() const {
    if (used == 0) {
        return 0;
    }
    // Every digit below the top counts in full, so only the top one is measured. This needs a
    // clamped value.
    return (used - 1) * DigitBits + bitLength(digits[used - 1]);
}

int mp_int::copyTo(mp_int& b) const {
    if (&b == this) {
        return Ok;
    }
    if (digits == nullptr || b.digits == nullptr) {
        return MemoryError;
    }
    // Remembered before used is overwritten, so that the tail of a longer old value can be cleared
    // below.
    int oldUsed = b.used;
    if (!b.growTo(used)) {
        return MemoryError;
    }
    if (used > 0) {
        std::memcpy(b.digits, digits, static_cast<size_t>(used) * sizeof(uint32_t));
    }
    for (int i = used; i < oldUsed; ++i) {
        b.digits[i] = 0;
    }
    b.used = used;
    b.sign = sign;
    return Ok;
}

int mp_int::compareMagnitude(const mp_int& b) const {
    if (used != b.used) {
        return used > b.used ? 1 : -1;
    }
    for (int i = used - 1; i >= 0; --i) {
        if (digits[i] != b.digits[i]) {
            return digits[i] > b.digits[i] ? 1 : -1;
        }
    }
    return 0;
}

int mp_int::compareSigned(const mp_int& b) const {
    if (sign != b.sign) {
        return sign == 1 ? -1 : 1;
    }
    if (sign == 1) {
        // Among negative numbers the larger magnitude is the smaller value, hence the swapped
        // operands: -5 against -3 compares 3 with 5 and gives -1.
        return b.compareMagnitude(*this);
    }
    return compareMagnitude(b);
}

int mp_int::compareDigit(uint32_t d) const {
    // d is unsigned, so a negative number is below any d.
    if (sign == 1) {
        return -1;
    }
    if (used > 1) {
        return 1;
    }
    uint32_t v = used == 0 ? 0 : digits[0];
    if (v == d) {
        return 0;
    }
    return v > d ? 1 : -1;
}

// Computes |this| + |b| and leaves the sign of c to the caller, except that clamp resets it for a
// zero sum. c may be either operand, since each digit is read before the same position is written.
int mp_int::addMagnitudes(const mp_int& b, mp_int& c) const {
    if (digits == nullptr || b.digits == nullptr || c.digits == nullptr) {
        return MemoryError;
    }
    const mp_int* x = this;
    const mp_int* y = &b;
    // x becomes the longer operand, so the second loop only has to carry through its remaining
    // digits.
    if (x->used < y->used) {
        x = &b;
        y = this;
    }
    int maxUsed = x->used;
    int minUsed = y->used;
    int oldUsed = c.used;
    if (!c.growTo(maxUsed + 1)) {
        return MemoryError;
    }
    // Growth may have moved c's block; when c aliases x or y their pointers moved with it.
    const uint32_t* xd = x->digits;
    const uint32_t* yd = y->digits;
    uint32_t* cd = c.digits;
    uint32_t carry = 0;
    int i = 0;
    for (; i < minUsed; ++i) {
        // Digits stay within DigitMask, so the spare high bits of the word hold the carry.
        // DigitMask + 1 leaves digit 0 and carry 1.
        uint32_t t = xd[i] + yd[i] + carry;
        cd[i] = t & DigitMask;
        carry = t >> DigitBits;
    }
    for (; i < maxUsed; ++i) {
        uint32_t t = xd[i] + carry;
        cd[i] = t & DigitMask;
        carry = t >> DigitBits;
    }
    // Growing to maxUsed + 1 made room for this digit; if the carry is 0, clamp takes it off
    // again.
    cd[maxUsed] = carry;
    c.used = maxUsed + 1;
    for (i = maxUsed + 1; i < oldUsed; ++i) {
        cd[i] = 0;
    }
    c.clamp();
    return Ok;
}

// Requires |this| >= |b|: the first loop runs over all digits of b, and a borrow left at the end
// would be lost. addSigned and subtractSigned compare first and swap the operands if needed.
int mp_int::subtractMagnitudes(const mp_int& b, mp_int& c) const {
    if (digits == nullptr || b.digits == nullptr || c.digits == nullptr) {
        return MemoryError;
    }
    int aUsed = used;
    int bUsed = b.used;
    int oldUsed = c.used;
    if (!c.growTo(aUsed)) {
        return MemoryError;
    }
    const uint32_t* ad = digits;
    const uint32_t* bd = b.digits;
    uint32_t* cd = c.digits;
    uint32_t borrow = 0;
    int i = 0;
    for (; i < bUsed; ++i) {
        uint32_t t = ad[i] - bd[i] - borrow;
        cd[i] = t & DigitMask;
        // A negative difference wraps and sets bit 31: 3 - 5 is 0xFFFFFFFE, so the borrow is 1,
        // while the mask above keeps the digit.
        borrow = t >> 31;
    }
    for (; i < aUsed; ++i) {
        uint32_t t = ad[i] - borrow;
        cd[i] = t & DigitMask;
        borrow = t >> 31;
    }
    c.used = aUsed;
    for (i = aUsed; i < oldUsed; ++i) {
        cd[i] = 0;
    }
    c.clamp();
    return Ok;
}

int mp_int::addSigned(const mp_int& b, mp_int& c) const {
    // Both signs are read before c.sign is written, because c may be one of the operands.
    int sa = sign;
    int sb = b.sign;
    if (sa == sb) {
        c.sign = sa;
        return addMagnitudes(b, c);
    }
    // With different signs the smaller magnitude is taken from the larger, whose sign wins: -8 + 5
    // computes 8 - 5 and stores -3.
    if (compareMagnitude(b) < 0) {
        c.sign = sb;
        return b.subtractMagnitudes(*this, c);
    }
    c.sign = sa;
    return subtractMagnitudes(b, c);
}

int mp_int::subtractSigned(const mp_int& b, mp_int& c) const {
    int sa = sign;
    int sb = b.sign;
    // Subtracting a number of opposite sign adds the magnitudes: -5 - 3 becomes -(5 + 3).
    if (sa != sb) {
        c.sign = sa;
        return addMagnitudes(b, c);
    }
    if (compareMagnitude(b) >= 0) {
        c.sign = sa;
        return subtractMagnitudes(b, c);
    }
    // |b| is larger here, so the result has the opposite of the receiver's sign: 5 - 8 gives -3,
    // and -5 - (-8) gives 3.
    c.sign = sa == 0 ? 1 : 0;
    return b.subtractMagnitudes(*this, c);
}

int mp_int::addDigit(uint32_t d, mp_int& c) {
    if (digits == nullptr || c.digits == nullptr) {
        return MemoryError;
    }
    if (!c.growTo(used + 1)) {
        return MemoryError;
    }
    // A negative number of magnitude at least d moves towards zero: -7 + 5 is computed as -(7 -
    // 5). The receiver's sign is cleared during the call so that subtractDigit takes its
    // non-negative path, which is why this method is not const.
    if (sign == 1 && (used > 1 || digits[0] >= d)) {
        sign = 0;
        int res = subtractDigit(d, c);
        sign = 1;
        c.sign = 1;
        // Needed again after the sign was forced to 1: -5 + 5 leaves zero, which must not stay
        // negative.
        c.clamp();
        return res;
    }
    int oldUsed = c.used;
    uint32_t* cd = c.digits;
    int i;
    if (sign == 0) {
        // d enters as the carry into the lowest digit, so one loop both adds it and propagates the
        // overflow.
        uint32_t carry = d;
        int n = used;
        for (i = 0; i < n; ++i) {
            uint32_t t = digits[i] + carry;
            cd[i] = t & DigitMask;
            carry = t >> DigitBits;
        }
        cd[n] = carry;
        c.used = n + 1;
        c.sign = 0;
        i = n + 1;
    } else {
        // Negative with a magnitude below d: the result is d - |a|, one digit.
        cd[0] = used == 1 ? d - digits[0] : d;
        c.used = 1;
        c.sign = 0;
        i = 1;
    }
    for (; i < oldUsed; ++i) {
        cd[i] = 0;
    }
    c.clamp();
    return Ok;
}

int mp_int::subtractDigit(uint32_t d, mp_int& c) {
    if (digits == nullptr || c.digits == nullptr) {
        return MemoryError;
    }
    if (!c.growTo(used + 1)) {
        return MemoryError;
    }
    // -a - d equals -(a + d), so the sign is cleared for addDigit and restored afterwards: -3 - 5
    // gives -8.
    if (sign == 1) {
        sign = 0;
        int res = addDigit(d, c);
        sign = 1;
        c.sign = 1;
        c.clamp();
        return res;
    }
    int oldUsed = c.used;
    uint32_t* cd = c.digits;
    int i;
    // The result is zero or negative and fits in one digit: 3 - 5 stores 2 with sign 1. For equal
    // values clamp turns the stored 0 back into a non-negative zero.
    if (used == 0 || (used == 1 && digits[0] <= d)) {
        cd[0] = used == 1 ? d - digits[0] : d;
        c.used = 1;
        c.sign = 1;
        i = 1;
    } else {
        int n = used;
        // d is taken off as the initial borrow. The value exceeds d in this branch, so no borrow
        // remains after the top digit.
        uint32_t borrow = d;
        for (i = 0; i < n; ++i) {
            uint32_t t = digits[i] - borrow;
            cd[i] = t & DigitMask;
            borrow = t >> 31;
        }
        c.used = n;
        c.sign = 0;
        i = n;
    }
    for (; i < oldUsed; ++i) {
        cd[i] = 0;
    }
    c.clamp();
    return Ok;
}

int mp_int::multiplyDigit(uint32_t d, mp_int& c) const {
    if (digits == nullptr || c.digits == nullptr) {
        return MemoryError;
    }
    int n = used;
    int oldUsed = c.used;
    int32_t s = sign;
    if (!c.growTo(n + 1)) {
        return MemoryError;
    }
    const uint32_t* ad = digits;
    uint32_t* cd = c.digits;
    uint64_t carry = 0;
    int i;
    for (i = 0; i < n; ++i) {
        // The product of two digits needs 64 bits. With d no larger than DigitMask, the carry
        // stays within one digit, including the last one stored after the loop.
        uint64_t t = static_cast<uint64_t>(ad[i]) * d + carry;
        cd[i] = static_cast<uint32_t>(t & DigitMask);
        carry = t >> DigitBits;
    }
    cd[i++] = static_cast<uint32_t>(carry);
    for (; i < oldUsed; ++i) {
        cd[i] = 0;
    }
    c.used = n + 1;
    c.sign = s;
    c.clamp();
    return Ok;
}

int mp_int::doubleValue(mp_int& b) const {
    if (digits == nullptr || b.digits == nullptr) {
        return MemoryError;
    }
    int n = used;
    int oldUsed = b.used;
    int32_t s = sign;
    if (!b.growTo(n + 1)) {
        return MemoryError;
    }
    const uint32_t* ad = digits;
    uint32_t* bd = b.digits;
    uint32_t carry = 0;
    int i;
    for (i = 0; i < n; ++i) {
        // The top bit is saved before the write because b may be the receiver, in which case ad
        // and bd are the same block.
        uint32_t top = ad[i] >> (DigitBits - 1);
        bd[i] = ((ad[i] << 1) | carry) & DigitMask;
        carry = top;
    }
    int newUsed = n;
    if (carry != 0) {
        // The carry out of a doubling is a single bit, so the new top digit can only be 1.
        bd[n] = 1;
        ++newUsed;
    }
    for (i = newUsed; i < oldUsed; ++i) {
        bd[i] = 0;
    }
    b.used = newUsed;
    b.sign = s;
    return Ok;
}

// Halves the magnitude and drops the lowest bit, so the result rounds towards zero: -7 becomes -3.
int mp_int::halveValue(mp_int& b) const {
    if (digits == nullptr || b.digits == nullptr) {
        return MemoryError;
    }
    int n = used;
    int oldUsed = b.used;
    int32_t s = sign;
    if (!b.growTo(n)) {
        return MemoryError;
    }
    const uint32_t* ad = digits;
    uint32_t* bd = b.digits;
    uint32_t carry = 0;
    // Runs from the top digit down, as the low bit of each digit becomes the top bit of the one
    // below it.
    for (int i = n - 1; i >= 0; --i) {
        uint32_t low = ad[i] & 1;
        bd[i] = (ad[i] >> 1) | (carry << (DigitBits - 1));
        carry = low;
    }
    for (int i = n; i < oldUsed; ++i) {
        bd[i] = 0;
    }
    b.used = n;
    b.sign = s;
    b.clamp();
    return Ok;
}

int mp_int::shiftLeftDigits(int n) {
    if (n <= 0) {
        return Ok;
    }
    if (digits == nullptr) {
        return MemoryError;
    }
    if (!growTo(used + n)) {
        return MemoryError;
    }
    if (used > 0) {
        // Source and destination overlap when n is smaller than used, so memcpy would not do.
        std::memmove(digits + n, digits, static_cast<size_t>(used) * sizeof(uint32_t));
    }
    std::memset(digits, 0, static_cast<size_t>(n) * sizeof(uint32_t));
    // No clamp follows: shifting zero leaves n zero digits counted as used, which shiftLeftBits
    // removes with its own clamp.
    used += n;
    return Ok;
}

void mp_int::shiftRightDigits(int n) {
    if (n <= 0 || digits == nullptr) {
        return;
    }
    if (n >= used) {
        setZero();
        return;
    }
    std::memmove(digits, digits + n, static_cast<size_t>(used - n) * sizeof(uint32_t));
    // Clears the n positions vacated at the top before used is lowered, so no old digits stay
    // above it.
    std::memset(digits + used - n, 0, static_cast<size_t>(n) * sizeof(uint32_t));
    used -= n;
}

int mp_int::shiftLeftBits(int n, mp_int& c) const {
    int res = copyTo(c);
    if (res != Ok) {
        return res;
    }
    if (n <= 0) {
        return Ok;
    }
    // Reserves room for the whole-digit shift and one carry digit at once, so the write to
    // cd[c.used++] below stays inside the block.
    if (!c.growTo(c.used + n / DigitBits + 1)) {
        return MemoryError;
    }
    if (n >= DigitBits) {
        res = c.shiftLeftDigits(n / DigitBits);
        if (res != Ok) {
            return res;
        }
    }
    int bits = n % DigitBits;
    if (bits != 0) {
        uint32_t mask = (1u << bits) - 1;
        int shift = DigitBits - bits;
        uint32_t carry = 0;
        uint32_t* cd = c.digits;
        for (int i = 0; i < c.used; ++i) {
            // The bits that leave the top of this digit are saved before it is overwritten and
            // enter the next digit from below.
            uint32_t out = (cd[i] >> shift) & mask;
            cd[i] = ((cd[i] << bits) | carry) & DigitMask;
            carry = out;
        }
        if (carry != 0) {
            cd[c.used++] = carry;
        }
    }
    c.clamp();
    return Ok;
}

int mp_int::shiftRightBits(int n, mp_int& c, mp_int* d) const {
    int res;
    if (n <= 0) {
        res = copyTo(c);
        // Shifting by nothing leaves no remainder, so d becomes zero.
        if (d != nullptr) {
            if (d->digits == nullptr) {
                return MemoryError;
            }
            d->setZero();
        }
        return res;
    }
    mp_int rem;
    if (d != nullptr) {
        // The remainder is taken before c is written, as c and d may alias the receiver.
        res = modPowerOfTwo(n, rem);
        if (res != Ok) {
            return res;
        }
    }
    res = copyTo(c);
    if (res != Ok) {
        return res;
    }
    if (n >= DigitBits) {
        // Whole digits go first, leaving fewer than DigitBits bits for the loop below.
        c.shiftRightDigits(n / DigitBits);
    }
    int bits = n % DigitBits;
    if (bits != 0) {
        uint32_t mask = (1u << bits) - 1;
        int shift = DigitBits - bits;
        uint32_t carry = 0;
        uint32_t* cd = c.digits;
        for (int i = c.used - 1; i >= 0; --i) {
            uint32_t low = cd[i] & mask;
            cd[i] = (cd[i] >> bits) | (carry << shift);
            carry = low;
        }
    }
    c.clamp();
    if (d != nullptr) {
        // The remainder goes to d last, after the receiver has been read, so d may be the
        // receiver.
        d->exchange(rem);
    }
    return Ok;
}

// Keeps the low n bits of the magnitude along with the sign, so -13 modulo 2^3 gives -5.
int mp_int::modPowerOfTwo(int n, mp_int& c) const {
    if (n <= 0) {
        if (c.digits == nullptr) {
            return MemoryError;
        }
        c.setZero();
        return Ok;
    }
    int res = copyTo(c);
    // A value with no more than n bits of digits is its own remainder, and returning here keeps
    // the index n / DigitBits below used.
    if (res != Ok || n >= DigitBits * used) {
        return res;
    }
    // The first digit wholly above bit n. When n is a multiple of DigitBits it is digit n /
    // DigitBits itself, and the mask below is then 0, which agrees.
    int first = n / DigitBits + (n % DigitBits != 0 ? 1 : 0);
    for (int i = first; i < c.used; ++i) {
        c.digits[i] = 0;
    }
    c.digits[n / DigitBits] &= (1u << (n % DigitBits)) - 1;
    c.clamp();
    return Ok;
}

int mp_int::setPowerOfTwo(int n) {
    if (digits == nullptr) {
        return MemoryError;
    }
    setZero();
    if (n < 0) {
        return ValueError;
    }
    if (!growTo(n / DigitBits + 1)) {
        return MemoryError;
    }
    // The top digit is set to a non-zero value next and setZero cleared the rest, so no clamp is
    // needed.
    used = n / DigitBits + 1;
    digits[n / DigitBits] = 1u << (n % DigitBits);
    return Ok;
}

int mp_int::divideByThree(mp_int* c, uint32_t* remainder) const {
    if (digits == nullptr || (c != nullptr && c->digits == nullptr)) {
        return MemoryError;
    }
    // The quotient is built apart from the receiver, so c may be the receiver; exchange hands it
    // over at the end.
    mp_int q;
    q.constructWithSize(used);
    if (q.digits == nullptr) {
        return MemoryError;
    }
    q.used = used;
    q.sign = sign;
    // Dividing by 3 is replaced by multiplying with floor(2^DigitBits / 3) and shifting.
    const uint64_t b = (static_cast<uint64_t>(1) << DigitBits) / 3;
    uint64_t w = 0;
    for (int i = used - 1; i >= 0; --i) {
        w = (w << DigitBits) | digits[i];
        uint64_t t = 0;
        if (w >= 3) {
            t = (w * b) >> DigitBits;
            w -= 3 * t;
            // The reciprocal was rounded down, so t can be too small but never too large. This
            // loop corrects it and leaves w at 0, 1 or 2 for the next digit.
            while (w >= 3) {
                t += 1;
                w -= 3;
            }
        }
        q.digits[i] = static_cast<uint32_t>(t);
    }
    if (remainder != nullptr) {
        *remainder = static_cast<uint32_t>(w);
    }
    if (c != nullptr) {
        q.clamp();
        c->exchange(q);
    }
    return Ok;
}

int mp_int::trailingZeroBits() const {
    // Indexed by the low four bits; an entry of 4 means that they are all zero and the search goes
    // on.
    static constexpr int NibbleZeros[16] = {4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0};
    if (used == 0) {
        return 0;
    }
    int x = 0;
    while (x < used && digits[x] == 0) {
        ++x;
    }
    uint32_t q = digits[x];
    int bits = x * DigitBits;
    if ((q & 1) == 0) {
        int nib;
        // Ends because q is non-zero in a clamped number. For q = 0x60 the first nibble adds 4 and
        // the second, 6, adds 1, giving 5.
        do {
            nib = NibbleZeros[q & 15];
            bits += nib;
            q >>= 4;
        } while (nib == 4);
    }
    return bits;
}

}  // namespace zavora
