/*
 * Raises numbers to powers modulo a number and finds modular inverses, greatest common divisors
 * and least common multiples. An exponentiation is routed by the form of its modulus: Montgomery64
 * takes the general odd case, and a sliding-window loop on 28-bit digits takes the rest, calling
 * one chosen reduction after every square and product. A negative exponent first goes through the
 * inverse, which has a short route for odd moduli and a longer one for even moduli. Results are
 * mostly built in local numbers and exchanged into the destination at the end, so a destination
 * may also be an operand.
 */
#include <cstddef>
#include <new>

#include "crypto/bignum/Montgomery64.h"
#include "crypto/bignum/mp_int.h"

// Modular exponentiation, inverse, greatest common divisor and least common multiple of mp_int.

namespace zavora {

namespace {

constexpr int Bits = mp_int::DigitBits;

// The reduction applied after every square and product of the window loop.
struct Reducer {
    // Numbered separately from the public kind constants because those overlap: ReduceMontgomery
    // and ReduceBarrett are both 0 and mean something only together with the fast flag.
    // powerModuloWindow does the translation.
    int kind = 0;  // 0 Montgomery, 1 one-digit 2^p - d, 2 Barrett, 3 multi-digit 2^p - d
    bool columns = false;
    uint32_t rho = 0;
    uint32_t d = 0;
    // mu and bigD are borrowed pointers to locals of powerModuloWindow, set only for kinds 2 and 3
    // respectively, so a Reducer must not outlive that call.
    const mp_int* mu = nullptr;
    const mp_int* bigD = nullptr;

    // Brings x back below p in place. Kind 0 also divides by R: the product of aR and bR becomes
    // abR, which is why values in that mode must all carry the factor R. The other kinds keep
    // plain residues.
    int reduce(mp_int& x, const mp_int& p) const {
        switch (kind) {
            case 0:
                return columns ? x.montgomeryReduceColumns(p, rho) : x.montgomeryReduce(p, rho);
            case 1:
                return x.reducePow2MinusDigit(p, d);
            case 2:
                return x.barrettReduce(p, *mu);
            default:
                return x.reducePow2MinusLarge(p, *bigD);
        }
    }
};

// Owner of the window table: only the entries the window size reads are sized for use.
class WindowTable {
public:
    // A failed array allocation leaves a null pointer, reported by ok(). The digit blocks of the
    // single entries can fail separately, so the user of the table has to check those as well.
    explicit WindowTable(int w)
        : entries_(new (std::nothrow) mp_int[static_cast<size_t>(1) << w]) {}
    ~WindowTable() { delete[] entries_; }
    WindowTable(const WindowTable&) = delete;
    WindowTable& operator=(const WindowTable&) = delete;
    bool ok() const { return entries_ != nullptr; }
    mp_int& operator[](int i) { return entries_[i]; }

private:
    mp_int* entries_;
};

}  // namespace

// A wider window means fewer products in the main loop but a table that doubles with each step.
// For example, the 17-bit exponent 65537 gets w = 3 and needs entries 1 and 4 to 7, while a
// 1024-bit exponent gets w = 6 and needs entries 1 and 32 to 63. The result is never below 2,
// which keeps entry 1 and entry 2^(w-1) distinct.
int mp_int::windowSizeForBits(int bits) {
    if (bits <= 7) {
        return 2;
    }
    if (bits <= 36) {
        return 3;
    }
    if (bits <= 140) {
        return 4;
    }
    if (bits <= 450) {
        return 5;
    }
    if (bits <= 1303) {
        return 6;
    }
    if (bits <= 3529) {
        return 7;
    }
    return 8;
}

int mp_int::powerModulo(const mp_int& x, const mp_int& p, mp_int& y) const {
    if (p.sign == 1) {
        return ValueError;
    }
    // g^-x is computed as (g^-1)^x. The recursion goes one level deep because absX is made
    // non-negative first, and a base without an inverse mod p ends here with the error of
    // inverseModulo.
    if (x.sign == 1) {
        mp_int inv;
        mp_int absX(x);
        if (inv.digits == nullptr || absX.digits == nullptr) {
            return MemoryError;
        }
        int res = inverseModulo(p, inv);
        if (res != Ok) {
            return res;
        }
        absX.sign = 0;
        return inv.powerModulo(absX, p, y);
    }
    // The special forms are tested before the odd case, since a modulus of the form 2^p - d may be
    // odd too and would otherwise go to Montgomery64. What remains after the odd test has no
    // Montgomery form, which needs a modulus prime to the radix, so it takes Barrett.
    if (p.isPow2MinusLargeForm()) {
        return powerModuloBarrett(x, p, y, ReducePow2MinusLarge);
    }
    if (p.isPow2MinusDigitForm()) {
        return powerModuloFast(x, p, y, ReducePow2MinusDigit);
    }
    if (p.isOdd()) {
        // Montgomery reduction, on 64-bit limbs rather than through powerModuloFast's 28-bit
        // digits: the same results, four times fewer word products.
        if (digits == nullptr || x.digits == nullptr || p.digits == nullptr ||
            y.digits == nullptr) {
            return MemoryError;
        }
        return Montgomery64::powerModulo(*this, x, p, y, false);
    }
    return powerModuloBarrett(x, p, y, ReduceBarrett);
}

int mp_int::powerModuloConstantTime(const mp_int& x, const mp_int& p, mp_int& y) const {
    if (digits == nullptr || x.digits == nullptr || p.digits == nullptr || y.digits == nullptr) {
        return MemoryError;
    }
    // A negative exponent is refused here instead of being inverted as in powerModulo, because the
    // inverse loops branch on the values they work on.
    if (p.sign == 1 || !p.isOdd() || x.sign == 1) {
        return ValueError;
    }
    return Montgomery64::powerModulo(*this, x, p, y, true);
}

int mp_int::powerModuloConstantTimePair(const mp_int& x1, const mp_int& p1, mp_int& y1,
                                        const mp_int& x2, const mp_int& p2, mp_int& y2) const {
    if (digits == nullptr || x1.digits == nullptr || p1.digits == nullptr || y1.digits == nullptr ||
        x2.digits == nullptr || p2.digits == nullptr || y2.digits == nullptr) {
        return MemoryError;
    }
    // Both halves are checked before any work starts, so a bad argument in either one leaves y1
    // and y2 untouched.
    if (p1.sign == 1 || !p1.isOdd() || x1.sign == 1 || p2.sign == 1 || !p2.isOdd() ||
        x2.sign == 1) {
        return ValueError;
    }
    return Montgomery64::powerModuloPair(*this, x1, p1, y1, x2, p2, y2);
}

int mp_int::powerModuloFast(const mp_int& x, const mp_int& p, mp_int& y, int kind) const {
    return powerModuloWindow(x, p, y, kind, true);
}

int mp_int::powerModuloBarrett(const mp_int& x, const mp_int& p, mp_int& y, int kind) const {
    return powerModuloWindow(x, p, y, kind, false);
}

// Shared body of powerModuloFast and powerModuloBarrett: it sets up the reduction, fills the
// table, scans the exponent from the top bit and hands over the result. The table index and the
// number of products follow the exponent bits, so the running time depends on the exponent.
int mp_int::powerModuloWindow(const mp_int& x, const mp_int& p, mp_int& y, int kind,
                              bool fast) const {
    if (digits == nullptr || x.digits == nullptr || p.digits == nullptr || y.digits == nullptr) {
        return MemoryError;
    }
    int res;
    Reducer red;
    mp_int mu;
    mp_int bigD;
    mp_int result;
    int w = windowSizeForBits(x.bitCount());
    WindowTable table(w);
    if (!table.ok() || mu.digits == nullptr || bigD.digits == nullptr || result.digits == nullptr) {
        return MemoryError;
    }
    // Entries receive the full product before it is reduced. Two factors of p.used digits give up
    // to 2 * p.used digits, and one more is kept spare.
    int size = p.used * 2 + 1;
    table[1].constructWithSize(size);
    // A window starts with a 1 bit, so its value lies in 2^(w-1) to 2^w - 1. Entries 2 to 2^(w-1)
    // - 1 are never read and keep their default size.
    for (int e = 1 << (w - 1); e < (1 << w); ++e) {
        table[e].constructWithSize(size);
        if (table[e].digits == nullptr) {
            return MemoryError;
        }
    }
    if (table[1].digits == nullptr) {
        return MemoryError;
    }

    if (fast && kind == ReduceMontgomery) {
        red.kind = 0;
        if ((res = p.montgomerySetup(red.rho)) != Ok) {
            return res;
        }
        // The column routine needs 2 * used + 1 entries in its fixed array and sums up to used
        // products of 56 bits in 64-bit columns. 255 digits give 511 and pass; 256 digits fail
        // both tests.
        red.columns = 2 * p.used + 1 < ColumnArraySize && p.used < 256;
        // result becomes R mod p, the Montgomery form of 1, and entry 1 becomes g * R mod p. The
        // order matters because the second step multiplies by the first.
        if ((res = result.montgomeryNormalization(p)) != Ok ||
            (res = multiplyModulo(result, p, table[1])) != Ok) {
            return res;
        }
    } else {
        if (fast) {
            // 2^p - d with a one-digit d.
            red.kind = 1;
            // Recovers d as 2^bitCount(p) - p. For p = 251 the bit count is 8, so d = 256 - 251 =
            // 5.
            if ((res = bigD.setPowerOfTwo(p.bitCount())) != Ok ||
                (res = bigD.subtractSigned(p, bigD)) != Ok) {
                return res;
            }
            red.d = bigD.digitAt(0);
        } else if (kind == ReduceBarrett) {
            red.kind = 2;
            // The dividend is B^(2k) for k = p.used, written as a power of two: 37 digits give
            // 2^(2 * 28 * 37) = 2^2072. The quotient is computed once here so that each later
            // reduction avoids a division.
            if ((res = mu.setPowerOfTwo(2 * Bits * p.used)) != Ok ||
                (res = mu.divide(p, &mu, nullptr)) != Ok) {
                return res;
            }
            red.mu = &mu;
        } else {
            red.kind = 3;
            if ((res = bigD.setPowerOfTwo(p.bitCount())) != Ok ||
                (res = bigD.subtractSigned(p, bigD)) != Ok) {
                return res;
            }
            red.bigD = &bigD;
        }
        // These reductions work on ordinary residues, so the accumulator starts at plain 1 and
        // entry 1 is g mod p.
        result.setDigit(1);
        if ((res = modulo(p, table[1])) != Ok) {
            return res;
        }
    }

    // Entry 2^(w-1) = entry 1 squared w - 1 times; then the odd-run entries up to 2^w - 1.
    int half = 1 << (w - 1);
    if ((res = table[1].copyTo(table[half])) != Ok) {
        return res;
    }
    for (int i = 0; i < w - 1; ++i) {
        if ((res = table[half].square(table[half])) != Ok ||
            (res = red.reduce(table[half], p)) != Ok) {
            return res;
        }
    }
    // Each entry is its predecessor times g, so the order must be ascending. With w = 3 the
    // squarings give g^4, and this loop adds g^5, g^6 and g^7.
    for (int e = half + 1; e < (1 << w); ++e) {
        if ((res = table[e - 1].multiply(table[1], table[e])) != Ok ||
            (res = red.reduce(table[e], p)) != Ok) {
            return res;
        }
    }

    // Left-to-right sliding window over the exponent bits.
    int mode = 0;
    // mode is 0 until the first 1 bit, 1 between windows and 2 while a window is being collected.
    // bitCopied counts the bits collected so far and windowBits holds them aligned to the top of w
    // bits.
    int bitCopied = 0;
    int windowBits = 0;
    for (int di = x.used - 1; di >= 0; --di) {
        uint32_t buf = x.digits[di];
        for (int k = Bits - 1; k >= 0; --k) {
            int bit = static_cast<int>((buf >> k) & 1);
            // Leading zeros would only square the starting value 1, so they are skipped.
            if (mode == 0 && bit == 0) {
                continue;
            }
            if (mode == 1 && bit == 0) {
                if ((res = result.square(result)) != Ok || (res = red.reduce(result, p)) != Ok) {
                    return res;
                }
                continue;
            }
            // Once a window is open, zeros are collected as well. Shifting by w - bitCopied puts
            // the first bit at position w - 1, so a full window is directly the table index.
            ++bitCopied;
            windowBits |= bit << (w - bitCopied);
            mode = 2;
            if (bitCopied == w) {
                for (int i = 0; i < w; ++i) {
                    if ((res = result.square(result)) != Ok ||
                        (res = red.reduce(result, p)) != Ok) {
                        return res;
                    }
                }
                if ((res = result.multiply(table[windowBits], result)) != Ok ||
                    (res = red.reduce(result, p)) != Ok) {
                    return res;
                }
                bitCopied = 0;
                windowBits = 0;
                mode = 1;
            }
        }
    }
    // The exponent ended inside a window, so the remaining bits are handled one at a time with
    // entry 1. Example: x = 13 = 1101b with w = 2. The window 11 gives g^3, the 0 squares it to
    // g^6, and the last 1 leaves windowBits = 10b. Here the square gives g^12, the shift moves the
    // bit to position 2, and the product with g gives g^13.
    if (mode == 2 && bitCopied > 0) {
        for (int i = 0; i < bitCopied; ++i) {
            if ((res = result.square(result)) != Ok || (res = red.reduce(result, p)) != Ok) {
                return res;
            }
            windowBits <<= 1;
            if ((windowBits & (1 << w)) != 0) {
                if ((res = result.multiply(table[1], result)) != Ok ||
                    (res = red.reduce(result, p)) != Ok) {
                    return res;
                }
            }
        }
    }
    if (red.kind == 0) {
        // Leave the Montgomery domain.
        if ((res = red.reduce(result, p)) != Ok) {
            return res;
        }
    }
    // Modulus 1: every residue is 0, including that of g^0.
    if (p.used == 1 && p.digits[0] == 1) {
        // With exponent 0 the loop never runs, and the plain-residue kinds would return their
        // starting 1 unreduced.
        result.setZero();
    }
    // Done last, after the final read of x and p, so y may be the same object as either of them.
    // On an earlier error return y has not been changed.
    y.exchange(result);
    return Ok;
}

int mp_int::inverseModulo(const mp_int& m, mp_int& c) const {
    if (m.sign == 1 || m.used == 0) {
        return ValueError;
    }
    // With an odd modulus, an odd cofactor can be made even by subtracting the modulus alone, so
    // two cofactors suffice instead of four.
    if (m.isOdd()) {
        return inverseModuloOdd(m, c);
    }
    return inverseModuloGeneral(m, c);
}

// Binary extended Euclid that keeps bb * y = u and dd * y = v modulo x, where x is the modulus and
// y the reduced receiver. Example, 3 modulo 7: u falls from 7 to 0 while v goes 3, 2, 1 and dd
// goes 1, 3, -2; adding 7 gives 5, and 3 * 5 = 15 = 1 mod 7.
int mp_int::inverseModuloOdd(const mp_int& m, mp_int& c) const {
    if (m.isEven()) {
        return ValueError;
    }
    mp_int x, y, u, v, bb, dd;
    if (x.digits == nullptr || y.digits == nullptr || u.digits == nullptr || v.digits == nullptr ||
        bb.digits == nullptr || dd.digits == nullptr) {
        return MemoryError;
    }
    int res;
    if ((res = m.copyTo(x)) != Ok || (res = modulo(m, y)) != Ok) {
        return res;
    }
    // Zero has no inverse. This also rejects modulus 1, where every value reduces to zero.
    if (y.isZero()) {
        return ValueError;
    }
    if ((res = x.copyTo(u)) != Ok || (res = y.copyTo(v)) != Ok) {
        return res;
    }
    dd.setDigit(1);
    do {
        while (u.isEven()) {
            if ((res = u.halveValue(u)) != Ok) {
                return res;
            }
            // Halving u must halve bb too. If bb is odd, subtracting the odd x makes it even
            // without changing its residue. bb may go negative here, which the signed operations
            // allow.
            if (bb.isOdd() && (res = bb.subtractSigned(x, bb)) != Ok) {
                return res;
            }
            if ((res = bb.halveValue(bb)) != Ok) {
                return res;
            }
        }
        while (v.isEven()) {
            if ((res = v.halveValue(v)) != Ok) {
                return res;
            }
            if (dd.isOdd() && (res = dd.subtractSigned(x, dd)) != Ok) {
                return res;
            }
            if ((res = dd.halveValue(dd)) != Ok) {
                return res;
            }
        }
        // Both are odd here, so the difference is even and the next pass can halve it. Equal
        // values take the first branch, so u is the one that reaches zero and v stays positive.
        if (u.compareSigned(v) != -1) {
            if ((res = u.subtractSigned(v, u)) != Ok || (res = bb.subtractSigned(dd, bb)) != Ok) {
                return res;
            }
        } else {
            if ((res = v.subtractSigned(u, v)) != Ok || (res = dd.subtractSigned(bb, dd)) != Ok) {
                return res;
            }
        }
    } while (!u.isZero());
    // v now holds the greatest common divisor of the receiver and the modulus; an inverse exists
    // only when it is 1.
    if (v.compareDigit(1) != 0) {
        return ValueError;
    }
    while (dd.sign == 1) {
        if ((res = dd.addSigned(x, dd)) != Ok) {
            return res;
        }
    }
    c.exchange(dd);
    return Ok;
}

// Keeps the exact equations aa * x + bb * y = u and cc * x + dd * y = v, with x the reduced
// receiver and y the modulus. When v reaches 1, cc is the inverse. Example, 3 modulo 8: the run
// ends with cc = 3 and dd = -1, and 3 * 3 - 8 = 1.
int mp_int::inverseModuloGeneral(const mp_int& m, mp_int& c) const {
    if (m.sign == 1 || m.used == 0) {
        return ValueError;
    }
    mp_int x, y, u, v, aa, bb, cc, dd;
    if (x.digits == nullptr || y.digits == nullptr || u.digits == nullptr || v.digits == nullptr ||
        aa.digits == nullptr || bb.digits == nullptr || cc.digits == nullptr ||
        dd.digits == nullptr) {
        return MemoryError;
    }
    int res;
    if ((res = modulo(m, x)) != Ok || (res = m.copyTo(y)) != Ok) {
        return res;
    }
    // A common factor of 2 already rules out an inverse. The halving steps below also rely on at
    // least one of x and y being odd.
    if (x.isZero() || (x.isEven() && y.isEven())) {
        return ValueError;
    }
    if ((res = x.copyTo(u)) != Ok || (res = y.copyTo(v)) != Ok) {
        return res;
    }
    aa.setDigit(1);
    dd.setDigit(1);
    do {
        while (u.isEven()) {
            if ((res = u.halveValue(u)) != Ok) {
                return res;
            }
            // Adding y to aa and subtracting x from bb cancels out in aa * x + bb * y, so u is
            // unchanged. As u is even and x and y are not both even, both cofactors come out even
            // and can be halved exactly.
            if (aa.isOdd() || bb.isOdd()) {
                if ((res = aa.addSigned(y, aa)) != Ok || (res = bb.subtractSigned(x, bb)) != Ok) {
                    return res;
                }
            }
            if ((res = aa.halveValue(aa)) != Ok || (res = bb.halveValue(bb)) != Ok) {
                return res;
            }
        }
        while (v.isEven()) {
            if ((res = v.halveValue(v)) != Ok) {
                return res;
            }
            if (cc.isOdd() || dd.isOdd()) {
                if ((res = cc.addSigned(y, cc)) != Ok || (res = dd.subtractSigned(x, dd)) != Ok) {
                    return res;
                }
            }
            if ((res = cc.halveValue(cc)) != Ok || (res = dd.halveValue(dd)) != Ok) {
                return res;
            }
        }
        if (u.compareSigned(v) != -1) {
            if ((res = u.subtractSigned(v, u)) != Ok || (res = aa.subtractSigned(cc, aa)) != Ok ||
                (res = bb.subtractSigned(dd, bb)) != Ok) {
                return res;
            }
        } else {
            if ((res = v.subtractSigned(u, v)) != Ok || (res = cc.subtractSigned(aa, cc)) != Ok ||
                (res = dd.subtractSigned(bb, dd)) != Ok) {
                return res;
            }
        }
    } while (!u.isZero());
    if (v.compareDigit(1) != 0) {
        return ValueError;
    }
    // Any multiple of m may be added to cc without changing its residue; these two loops bring it
    // into 0 to m - 1.
    while (cc.sign == 1) {
        if ((res = cc.addSigned(m, cc)) != Ok) {
            return res;
        }
    }
    while (cc.compareMagnitude(m) != -1) {
        if ((res = cc.subtractSigned(m, cc)) != Ok) {
            return res;
        }
    }
    c.exchange(cc);
    return Ok;
}

// Binary method: the shared factors of 2 are taken out, the rest is reduced by subtraction and
// shifts, and the factors are put back. For 12 and 18, k = 1 and the odd parts are 3 and 9; v goes
// 9, 3, 0, and 3 shifted left by 1 gives 6. If one operand is zero the result is the magnitude of
// the other.
int mp_int::greatestCommonDivisor(const mp_int& b, mp_int& c) const {
    int res;
    if (used == 0) {
        res = b.copyTo(c);
        c.sign = 0;
        return res;
    }
    if (b.used == 0) {
        res = copyTo(c);
        c.sign = 0;
        return res;
    }
    mp_int u(*this);
    mp_int v(b);
    if (u.digits == nullptr || v.digits == nullptr) {
        return MemoryError;
    }
    u.sign = 0;
    v.sign = 0;
    int uZeros = u.trailingZeroBits();
    int vZeros = v.trailingZeroBits();
    int k = uZeros < vZeros ? uZeros : vZeros;
    if (k > 0) {
        if ((res = u.shiftRightBits(k, u, nullptr)) != Ok ||
            (res = v.shiftRightBits(k, v, nullptr)) != Ok) {
            return res;
        }
    }
    if (uZeros != k && (res = u.shiftRightBits(uZeros - k, u, nullptr)) != Ok) {
        return res;
    }
    if (vZeros != k && (res = v.shiftRightBits(vZeros - k, v, nullptr)) != Ok) {
        return res;
    }
    // Both are odd on entry to each pass. The exchange keeps u <= v, as subtractMagnitudes needs a
    // result that is not negative. The difference of two odd numbers is even, so at least one bit
    // is shifted out unless it is zero.
    while (!v.isZero()) {
        if (u.compareMagnitude(v) == 1) {
            u.exchange(v);
        }
        if ((res = v.subtractMagnitudes(u, v)) != Ok) {
            return res;
        }
        int z = v.trailingZeroBits();
        if (z > 0 && (res = v.shiftRightBits(z, v, nullptr)) != Ok) {
            return res;
        }
    }
    if ((res = u.shiftLeftBits(k, c)) != Ok) {
        return res;
    }
    c.sign = 0;
    return Ok;
}

int mp_int::leastCommonMultiple(const mp_int& b, mp_int& c) const {
    mp_int t1, t2;
    int res = greatestCommonDivisor(b, t1);
    if (res != Ok) {
        return res;
    }
    // The operand of smaller magnitude is divided by the common divisor, which is exact, before
    // multiplying, so the full product is never formed. For 4 and 6: 4 / 2 = 2, then 6 * 2 = 12.
    if (compareMagnitude(b) == -1) {
        if ((res = divide(t1, &t2, nullptr)) != Ok || (res = b.multiply(t2, c)) != Ok) {
            return res;
        }
    } else {
        if ((res = b.divide(t1, &t2, nullptr)) != Ok || (res = multiply(t2, c)) != Ok) {
            return res;
        }
    }
    c.sign = 0;
    return Ok;
}

}  // namespace zavora
