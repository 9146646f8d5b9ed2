/*
 * Multiplies, squares and divides signed integers stored as 28-bit digits, lowest digit first, and
 * reduces them modulo m by division, by Montgomery or Barrett steps, or by folding when m lies
 * just below a power of two. multiply and square choose an algorithm by operand length; the
 * Karatsuba and Toom-3 paths cut operands into slices and call multiply or square again, until the
 * column or schoolbook loops take over. Those loops work on magnitudes, and the two entry points
 * set the sign afterwards. Products are built in locals before the destination is written, so a
 * destination may also be an operand. Several steps count on digits above used being zero.
 */
#include "crypto/bignum/mp_int.h"

#include <cstring>

// Products, squares, division and the modular reductions of mp_int.

namespace zavora {

namespace {

// Needed by divide, which compares three-digit values: 3 * 28 = 84 bits do not fit in a uint64_t.
__extension__ typedef unsigned __int128 Uint128;

constexpr uint32_t Mask = mp_int::DigitMask;
constexpr int Bits = mp_int::DigitBits;

int minInt(int a, int b) { return a < b ? a : b; }

// Copies `count` digits of src starting at `from` into dst (clamped, sign 0).
int sliceDigits(const mp_int& src, int from, int count, mp_int& dst) {
    // The Karatsuba and Toom-3 code declares its slices without checking them, so a failed
    // allocation in their constructors is caught here.
    if (dst.digits == nullptr) {
        return mp_int::MemoryError;
    }
    dst.setZero();
    if (from >= src.used || count <= 0) {
        return mp_int::Ok;
    }
    // A count running past the end is clipped, which lets callers pass the whole length to mean
    // "everything from here up".
    int n = minInt(count, src.used - from);
    if (!dst.growTo(n)) {
        return mp_int::MemoryError;
    }
    std::memcpy(dst.digits, src.digits + from, static_cast<size_t>(n) * sizeof(uint32_t));
    dst.used = n;
    // A slice can end in zero digits even when src does not: the low two digits of {5, 0, 7} are
    // {5, 0}, which must become {5}.
    dst.clamp();
    return mp_int::Ok;
}

// Adds the products px[0]*py[0] + px[1]*py[-1] + ... (count terms, walking one anti-diagonal
// of the digit product table) to acc.
inline uint64_t diagonalSum(const uint32_t* px, const uint32_t* py, int count, uint64_t acc) {
    for (int z = 0; z < count; ++z) {
        acc += static_cast<uint64_t>(*px++) * (*py--);
    }
    return acc;
}

// Columns [from, to) of the product of the digit arrays ad (aUsed digits) and bd (bUsed digits)
// into w[from..to). The carry runs from column to column starting at 0 in column `from`: the
// columns below it are not computed and pass no carry up.
inline void productColumns(const uint32_t* ad, int aUsed, const uint32_t* bd, int bUsed, int from,
                           int to, uint32_t* w) {
    // With 256 terms the sum stays below 256 * (2^28 - 1)^2 plus a carry under 2^36, which still
    // fits in 64 bits. Callers therefore keep the shorter operand to at most 256 digits.
    uint64_t acc = 0;
    for (int i = from; i < to; ++i) {
        // ty and tx are the starting indices in b and a, and iy is how many terms lie inside both
        // arrays. For 3 by 2 digits and column 2, ty = 1, tx = 1 and iy = 2, giving a[1]*b[1] +
        // a[2]*b[0].
        int ty = minInt(bUsed - 1, i);
        int tx = i - ty;
        int iy = minInt(aUsed - tx, ty + 1);
        acc = diagonalSum(ad + tx, bd + ty, iy, acc);
        w[i] = static_cast<uint32_t>(acc & Mask);
        acc >>= Bits;
    }
}

}  // namespace

int mp_int::multiply(const mp_int& b, mp_int& c) const {
    // Read before the product is formed, because c may be this object or b and its sign is
    // overwritten below.
    int32_t neg = sign != b.sign ? 1 : 0;
    // The shorter operand decides, since the splitting methods derive their piece size from it.
    int s = minInt(used, b.used);
    int res;
    if (s >= Toom3MultiplyCutoff) {
        res = multiplyToom3(b, c);
    } else if (s >= KaratsubaMultiplyCutoff) {
        res = multiplyKaratsuba(b, c);
    } else {
        // One digit more than the product can need, so the "low" routines cut nothing off here.
        int n = used + b.used + 1;
        if (n < ColumnArraySize && s <= 256) {
            res = multiplyColumnsLow(b, c, n);
        } else {
            res = multiplySchoolLow(b, c, n);
        }
    }
    // A zero product always gets sign 0, so there is no negative zero.
    c.sign = (c.used > 0 && neg != 0) ? 1 : 0;
    return res;
}

// Chooses by length as multiply does. The column version stops below 128 digits, half the limit
// for products, because it doubles each column sum in a 64-bit accumulator.
int mp_int::square(mp_int& b) const {
    int res;
    if (used >= Toom3SquareCutoff) {
        res = squareToom3(b);
    } else if (used >= KaratsubaSquareCutoff) {
        res = squareKaratsuba(b);
    } else if (2 * used + 1 < ColumnArraySize && used < 128) {
        res = squareColumns(b);
    } else {
        res = squareSchool(b);
    }
    b.sign = 0;
    return res;
}

// Computes the lowest n digits of the magnitude product column by column, dropping anything above
// them. The sign of c is left to the caller.
int mp_int::multiplyColumnsLow(const mp_int& b, mp_int& c, int n) const {
    if (digits == nullptr || b.digits == nullptr || c.digits == nullptr) {
        return MemoryError;
    }
    int k = minInt(n, used + b.used);
    // This cannot bounce back and forth with multiplySchoolLow: k is at most n, so n also exceeds
    // ColumnArraySize and that routine keeps the work.
    if (k > ColumnArraySize) {
        return multiplySchoolLow(b, c, n);
    }
    uint32_t w[ColumnArraySize];
    productColumns(digits, used, b.digits, b.used, 0, k, w);
    int oldUsed = c.used;
    if (!c.growTo(k)) {
        return MemoryError;
    }
    std::memcpy(c.digits, w, static_cast<size_t>(k) * sizeof(uint32_t));
    // Clears what a longer earlier value left in c, so that digits above used stay zero.
    for (int i = k; i < oldUsed; ++i) {
        c.digits[i] = 0;
    }
    c.used = k;
    c.clamp();
    return Ok;
}

// Computes the product columns from n upward. Carries out of the skipped columns are lost, so the
// result can be slightly low; barrettReduce allows for that.
int mp_int::multiplyColumnsHigh(const mp_int& b, mp_int& c, int n) const {
    if (digits == nullptr || b.digits == nullptr || c.digits == nullptr) {
        return MemoryError;
    }
    int total = used + b.used;
    if (total > ColumnArraySize) {
        return multiplySchoolHigh(b, c, n);
    }
    if (n < 0) {
        n = 0;
    }
    uint32_t w[ColumnArraySize];
    productColumns(digits, used, b.digits, b.used, n, total, w);
    int oldUsed = c.used;
    if (!c.growTo(total)) {
        return MemoryError;
    }
    // Digits of c below n are not written and keep their earlier contents, so the caller has to
    // discard them, as barrettReduce does with its right shift.
    for (int i = n; i < total; ++i) {
        c.digits[i] = w[i];
    }
    for (int i = total; i < oldUsed; ++i) {
        c.digits[i] = 0;
    }
    c.used = total;
    c.clamp();
    return Ok;
}

// Each cross product a[x]*a[y] occurs twice in a square, so a column sums the pairs once, doubles
// the sum and then adds the middle square if there is one.
int mp_int::squareColumns(mp_int& b) const {
    if (digits == nullptr || b.digits == nullptr) {
        return MemoryError;
    }
    int k = 2 * used;
    if (k > ColumnArraySize) {
        return squareSchool(b);
    }
    uint32_t w[ColumnArraySize];
    const uint32_t* ad = digits;
    uint64_t carry = 0;
    for (int i = 0; i < k; ++i) {
        int ty = minInt(used - 1, i);
        int tx = i - ty;
        int iy = minInt(used - tx, ty + 1);
        // Distinct pairs x < y only: stop halfway.
        int half = (ty - tx + 1) >> 1;
        if (iy > half) {
            iy = half;
        }
        // With four digits, column 3 sums a[0]*a[3] + a[1]*a[2]. Column 2 sums a[0]*a[2], and
        // a[1]*a[1] is added undoubled below. The carry joins after the doubling, since it is
        // already at full weight.
        uint64_t acc = diagonalSum(ad + tx, ad + ty, iy, 0);
        acc = acc + acc + carry;
        if ((i & 1) == 0) {
            acc += static_cast<uint64_t>(ad[i >> 1]) * ad[i >> 1];
        }
        w[i] = static_cast<uint32_t>(acc & Mask);
        carry = acc >> Bits;
    }
    int oldUsed = b.used;
    if (!b.growTo(k)) {
        return MemoryError;
    }
    std::memcpy(b.digits, w, static_cast<size_t>(k) * sizeof(uint32_t));
    for (int i = k; i < oldUsed; ++i) {
        b.digits[i] = 0;
    }
    b.used = k;
    b.clamp();
    return Ok;
}

// Row-by-row product cut to n digits, for sizes where the column buffer or its 64-bit sums would
// be too small; smaller cases go to multiplyColumnsLow.
int mp_int::multiplySchoolLow(const mp_int& b, mp_int& c, int n) const {
    if (n < ColumnArraySize && minInt(used, b.used) < 256) {
        return multiplyColumnsLow(b, c, n);
    }
    if (digits == nullptr || b.digits == nullptr || c.digits == nullptr) {
        return MemoryError;
    }
    mp_int t;
    t.constructWithSize(n);
    if (t.digits == nullptr) {
        return MemoryError;
    }
    // The rows add into td from the first pass on, so this relies on constructWithSize delivering
    // zeroed digits.
    t.used = n;
    uint32_t* td = t.digits;
    for (int i = 0; i < used; ++i) {
        uint64_t carry = 0;
        // Rows reaching past digit n are shortened, and for i > n the count is negative and the
        // row does nothing.
        int count = minInt(b.used, n - i);
        uint64_t ai = digits[i];
        for (int j = 0; j < count; ++j) {
            uint64_t r = td[i + j] + ai * b.digits[j] + carry;
            td[i + j] = static_cast<uint32_t>(r & Mask);
            carry = r >> Bits;
        }
        // The row's last carry is stored only if its position is below n. No earlier row has
        // reached that digit, so plain assignment is enough.
        if (i + count < n) {
            td[i + count] = static_cast<uint32_t>(carry);
        }
    }
    t.clamp();
    t.sign = 0;
    c.exchange(t);
    return Ok;
}

// Row-by-row counterpart of multiplyColumnsHigh: each row starts at the first j with i + j >= n,
// again without carries from the omitted part. Here the digits below n come out as zero.
int mp_int::multiplySchoolHigh(const mp_int& b, mp_int& c, int n) const {
    if (used + b.used + 1 < ColumnArraySize && minInt(used, b.used) < 256) {
        return multiplyColumnsHigh(b, c, n);
    }
    if (digits == nullptr || b.digits == nullptr || c.digits == nullptr) {
        return MemoryError;
    }
    int total = used + b.used + 1;
    mp_int t;
    t.constructWithSize(total);
    if (t.digits == nullptr) {
        return MemoryError;
    }
    t.used = total;
    uint32_t* td = t.digits;
    for (int i = 0; i < used; ++i) {
        uint64_t carry = 0;
        uint64_t ai = digits[i];
        int j = n - i;
        if (j < 0) {
            j = 0;
        }
        if (j >= b.used) {
            continue;
        }
        for (; j < b.used; ++j) {
            uint64_t r = td[i + j] + ai * b.digits[j] + carry;
            td[i + j] = static_cast<uint32_t>(r & Mask);
            carry = r >> Bits;
        }
        td[i + b.used] = static_cast<uint32_t>(carry);
    }
    t.clamp();
    t.sign = 0;
    c.exchange(t);
    return Ok;
}

// Handles row i as the square a[i]^2 at digit 2i, followed by the doubled products with the higher
// digits, which halves the number of multiplications.
int mp_int::squareSchool(mp_int& b) const {
    if (digits == nullptr || b.digits == nullptr) {
        return MemoryError;
    }
    int n = used;
    mp_int t;
    t.constructWithSize(2 * n + 1);
    if (t.digits == nullptr) {
        return MemoryError;
    }
    t.used = 2 * n + 1;
    uint32_t* td = t.digits;
    for (int i = 0; i < n; ++i) {
        uint64_t ai = digits[i];
        uint64_t r = td[2 * i] + ai * ai;
        td[2 * i] = static_cast<uint32_t>(r & Mask);
        uint64_t carry = r >> Bits;
        int pos = 2 * i + 1;
        for (int j = i + 1; j < n; ++j, ++pos) {
            // 2 a[i] a[j] < 2^57, plus a digit and a carry below 2^30: fits in 64 bits.
            r = 2 * ai * digits[j] + td[pos] + carry;
            td[pos] = static_cast<uint32_t>(r & Mask);
            carry = r >> Bits;
        }
        // The doubled products can leave a carry wider than one digit, so it is pushed up until it
        // is used up.
        while (carry != 0) {
            r = td[pos] + carry;
            td[pos] = static_cast<uint32_t>(r & Mask);
            carry = r >> Bits;
            ++pos;
        }
    }
    t.clamp();
    b.exchange(t);
    return Ok;
}

// Three half-size products replace four. In decimal with h = 1, 12 * 34 gives 2*4 = 8 and 1*3 = 3,
// the middle is (1+2)*(3+4) - (8+3) = 10, and 300 + 100 + 8 = 408.
int mp_int::multiplyKaratsuba(const mp_int& b, mp_int& c) const {
    if (digits == nullptr || b.digits == nullptr || c.digits == nullptr) {
        return MemoryError;
    }
    // Both operands are split at the same digit so that the partial products line up. With unequal
    // lengths the longer one simply has a larger upper part.
    int h = minInt(used, b.used) / 2;
    mp_int x0, x1, y0, y1, t1, x0y0, x1y1;
    int res;
    if ((res = sliceDigits(*this, 0, h, x0)) != Ok ||
        (res = sliceDigits(*this, h, used, x1)) != Ok || (res = sliceDigits(b, 0, h, y0)) != Ok ||
        (res = sliceDigits(b, h, b.used, y1)) != Ok) {
        return res;
    }
    if ((res = x0.multiply(y0, x0y0)) != Ok || (res = x1.multiply(y1, x1y1)) != Ok) {
        return res;
    }
    // (x1 + x0)(y1 + y0) - (x0y0 + x1y1) is the middle coefficient.
    if ((res = x1.addMagnitudes(x0, t1)) != Ok || (res = y1.addMagnitudes(y0, x0)) != Ok ||
        (res = t1.multiply(x0, t1)) != Ok || (res = x0y0.addMagnitudes(x1y1, x0)) != Ok ||
        (res = t1.subtractMagnitudes(x0, t1)) != Ok) {
        return res;
    }
    // Weights the middle term by B^h and the top term by B^(2h), where B = 2^28, then adds all
    // three. c is written only by the last addition, after the operands are no longer needed.
    if ((res = t1.shiftLeftDigits(h)) != Ok || (res = x1y1.shiftLeftDigits(2 * h)) != Ok ||
        (res = x0y0.addMagnitudes(t1, t1)) != Ok || (res = t1.addMagnitudes(x1y1, c)) != Ok) {
        return res;
    }
    return Ok;
}

// Same scheme as multiplyKaratsuba with one operand: the middle term is (x1 + x0)^2 - (x0^2 +
// x1^2), that is 2*x1*x0, so three squarings suffice.
int mp_int::squareKaratsuba(mp_int& b) const {
    if (digits == nullptr || b.digits == nullptr) {
        return MemoryError;
    }
    int h = used / 2;
    mp_int x0, x1, t1, t2, x0x0, x1x1;
    int res;
    if ((res = sliceDigits(*this, 0, h, x0)) != Ok ||
        (res = sliceDigits(*this, h, used, x1)) != Ok) {
        return res;
    }
    if ((res = x0.square(x0x0)) != Ok || (res = x1.square(x1x1)) != Ok ||
        (res = x1.addMagnitudes(x0, t1)) != Ok || (res = t1.square(t1)) != Ok ||
        (res = x0x0.addMagnitudes(x1x1, t2)) != Ok || (res = t1.subtractMagnitudes(t2, t1)) != Ok) {
        return res;
    }
    if ((res = t1.shiftLeftDigits(h)) != Ok || (res = x1x1.shiftLeftDigits(2 * h)) != Ok ||
        (res = t1.addMagnitudes(x0x0, t1)) != Ok || (res = t1.addMagnitudes(x1x1, b)) != Ok) {
        return res;
    }
    return Ok;
}

namespace {

// Interpolation shared by the Toom-3 product and square: w0..w4 hold the five point values and
// become the coefficients; the result is their sum at the powers of B^h.
int toom3Interpolate(mp_int& w0, mp_int& w1, mp_int& w2, mp_int& w3, mp_int& w4, int h, mp_int& c) {
    mp_int tmp;
    int res;
    // Writing c0..c4 for the coefficients, the first four steps leave w1 = 8c0 + 4c1 + 2c2 + c3
    // and its mirror image in w3. w2 is cut to c1 + c2 + c3, which turns w1 into 3c1 + c2 and w3
    // into 3c3 + c2. Then 3*w2 - w1 - w3 = c2, and removing it leaves 3c1 and 3c3. The halvings
    // and the divisions by three are therefore exact, and the order of steps matters.
    if ((res = w1.subtractSigned(w4, w1)) != 0 || (res = w3.subtractSigned(w0, w3)) != 0 ||
        (res = w1.halveValue(w1)) != 0 || (res = w3.halveValue(w3)) != 0 ||
        (res = w2.subtractSigned(w0, w2)) != 0 || (res = w2.subtractSigned(w4, w2)) != 0 ||
        (res = w1.subtractSigned(w2, w1)) != 0 || (res = w3.subtractSigned(w2, w3)) != 0 ||
        (res = w0.shiftLeftBits(3, tmp)) != 0 || (res = w1.subtractSigned(tmp, w1)) != 0 ||
        (res = w4.shiftLeftBits(3, tmp)) != 0 || (res = w3.subtractSigned(tmp, w3)) != 0 ||
        (res = w2.multiplyDigit(3, w2)) != 0 || (res = w2.subtractSigned(w1, w2)) != 0 ||
        (res = w2.subtractSigned(w3, w2)) != 0 || (res = w1.subtractSigned(w2, w1)) != 0 ||
        (res = w3.subtractSigned(w2, w3)) != 0 || (res = w1.divideByThree(&w1, nullptr)) != 0 ||
        (res = w3.divideByThree(&w3, nullptr)) != 0) {
        return res;
    }
    if ((res = w1.shiftLeftDigits(h)) != 0 || (res = w2.shiftLeftDigits(2 * h)) != 0 ||
        (res = w3.shiftLeftDigits(3 * h)) != 0 || (res = w4.shiftLeftDigits(4 * h)) != 0) {
        return res;
    }
    // c is first written here, once the coefficients are complete, so it may be an operand of the
    // original product.
    if ((res = w0.addSigned(w1, c)) != 0 || (res = w2.addSigned(w3, tmp)) != 0 ||
        (res = w4.addSigned(tmp, tmp)) != 0 || (res = tmp.addSigned(c, c)) != 0) {
        return res;
    }
    return 0;
}

// Evaluation at the points used by Toom-3: (4 p0 + 2 p1 + p2), (p0 + 2 p1 + 4 p2), p0 + p1 + p2.
int toom3Evaluate(const mp_int& p0, const mp_int& p1, const mp_int& p2, mp_int& at2, mp_int& atHalf,
                  mp_int& at1) {
    int res;
    mp_int t;
    // at2 = 4 p0 + 2 p1 + p2 = 2 (2 p0 + p1) + p2
    if ((res = p0.doubleValue(t)) != 0 || (res = t.addSigned(p1, t)) != 0 ||
        (res = t.doubleValue(t)) != 0 || (res = t.addSigned(p2, at2)) != 0) {
        return res;
    }
    // atHalf = p0 + 2 p1 + 4 p2 = 2 (2 p2 + p1) + p0
    if ((res = p2.doubleValue(t)) != 0 || (res = t.addSigned(p1, t)) != 0 ||
        (res = t.doubleValue(t)) != 0 || (res = t.addSigned(p0, atHalf)) != 0) {
        return res;
    }
    if ((res = p2.addSigned(p1, t)) != 0 || (res = t.addSigned(p0, at1)) != 0) {
        return res;
    }
    return 0;
}

}  // namespace

int mp_int::multiplyToom3(const mp_int& b, mp_int& c) const {
    if (digits == nullptr || b.digits == nullptr || c.digits == nullptr) {
        return MemoryError;
    }
    // Three pieces per operand, split at multiples of h. The top piece takes all remaining digits
    // and so may be longer than h.
    int h = minInt(used, b.used) / 3;
    mp_int a0, a1, a2, b0, b1, b2;
    int res;
    if ((res = sliceDigits(*this, 0, h, a0)) != Ok || (res = sliceDigits(*this, h, h, a1)) != Ok ||
        (res = sliceDigits(*this, 2 * h, used, a2)) != Ok ||
        (res = sliceDigits(b, 0, h, b0)) != Ok || (res = sliceDigits(b, h, h, b1)) != Ok ||
        (res = sliceDigits(b, 2 * h, b.used, b2)) != Ok) {
        return res;
    }
    mp_int w0, w1, w2, w3, w4, ea2, eaHalf, ea1, eb2, ebHalf, eb1;
    if ((res = toom3Evaluate(a0, a1, a2, ea2, eaHalf, ea1)) != Ok ||
        (res = toom3Evaluate(b0, b1, b2, eb2, ebHalf, eb1)) != Ok) {
        return res;
    }
    // Five products of roughly a third of the length replace the nine of the plain method. Each
    // goes through multiply and may be split again.
    if ((res = a0.multiply(b0, w0)) != Ok || (res = a2.multiply(b2, w4)) != Ok ||
        (res = ea2.multiply(eb2, w1)) != Ok || (res = eaHalf.multiply(ebHalf, w3)) != Ok ||
        (res = ea1.multiply(eb1, w2)) != Ok) {
        return res;
    }
    return toom3Interpolate(w0, w1, w2, w3, w4, h, c);
}

// Evaluates one operand and squares the five values, after which the interpolation is the same as
// for a product.
int mp_int::squareToom3(mp_int& b) const {
    if (digits == nullptr || b.digits == nullptr) {
        return MemoryError;
    }
    int h = used / 3;
    mp_int a0, a1, a2;
    int res;
    if ((res = sliceDigits(*this, 0, h, a0)) != Ok || (res = sliceDigits(*this, h, h, a1)) != Ok ||
        (res = sliceDigits(*this, 2 * h, used, a2)) != Ok) {
        return res;
    }
    mp_int w0, w1, w2, w3, w4, e2, eHalf, e1;
    if ((res = toom3Evaluate(a0, a1, a2, e2, eHalf, e1)) != Ok) {
        return res;
    }
    if ((res = a0.square(w0)) != Ok || (res = a2.square(w4)) != Ok || (res = e2.square(w1)) != Ok ||
        (res = eHalf.square(w3)) != Ok || (res = e1.square(w2)) != Ok) {
        return res;
    }
    return toom3Interpolate(w0, w1, w2, w3, w4, h, b);
}

// Schoolbook long division with a quotient truncated toward zero; the remainder takes the
// dividend's sign, so -7 / 2 gives -3 and -1. c and d may each be null if that result is not
// wanted.
int mp_int::divide(const mp_int& b, mp_int* c, mp_int* d) const {
    if (b.used == 0) {
        return ValueError;
    }
    if (digits == nullptr || b.digits == nullptr || (c != nullptr && c->digits == nullptr) ||
        (d != nullptr && d->digits == nullptr)) {
        return MemoryError;
    }
    if (compareMagnitude(b) < 0) {
        int res = Ok;
        // The remainder is copied out before the quotient is zeroed, because c may be this object.
        if (d != nullptr) {
            res = copyTo(*d);
        }
        if (c != nullptr) {
            c->setZero();
        }
        return res;
    }
    mp_int q;
    q.constructWithSize(used + 2);
    mp_int x(*this);
    mp_int y(b);
    mp_int t1;
    if (q.digits == nullptr || x.digits == nullptr || y.digits == nullptr || t1.digits == nullptr) {
        return MemoryError;
    }
    q.used = used + 2;
    int res;
    int32_t aSign = sign;
    int32_t qSign = sign != b.sign ? 1 : 0;
    x.sign = 0;
    y.sign = 0;

    // Normalise so that the divisor's top digit has bit 27 set.
    int norm = y.bitCount() % Bits;
    if (norm < Bits - 1) {
        // A 33-bit divisor gives 33 % 28 = 5 and a shift of 22, making 55 bits: a full digit and
        // one of 27 bits. Scaling both numbers alike leaves the quotient unchanged and multiplies
        // the remainder by 2^norm. A large top digit is what keeps the quotient estimates close.
        norm = Bits - 1 - norm;
        if ((res = x.shiftLeftBits(norm, x)) != Ok || (res = y.shiftLeftBits(norm, y)) != Ok) {
            return res;
        }
    } else {
        norm = 0;
    }

    int n = x.used - 1;
    int t = y.used - 1;
    if ((res = y.shiftLeftDigits(n - t)) != Ok) {
        return res;
    }
    // Finds the leading quotient digit by plain subtraction with y aligned under x. y's top digit
    // is at least 2^26 and x's is below 2^28, so this runs at most three times.
    while (x.compareSigned(y) >= 0) {
        ++q.digits[n - t];
        if ((res = x.subtractSigned(y, x)) != Ok) {
            return res;
        }
    }
    y.shiftRightDigits(n - t);

    const uint32_t* yd = y.digits;
    for (int i = n; i >= t + 1; --i) {
        // Here x is already smaller than y at this position, so the quotient digit stays at its
        // initial zero. When i equals x.used, the digit just above x is read and must be zero.
        if (i > x.used) {
            continue;
        }
        const uint32_t* xd = x.digits;
        uint32_t qd;
        // With equal top digits the two-by-one division would give 2^28 or more, so the largest
        // digit is used instead.
        if (xd[i] == yd[t]) {
            qd = Mask;
        } else {
            uint64_t tmp = (static_cast<uint64_t>(xd[i]) << Bits) | xd[i - 1];
            tmp /= yd[t];
            qd = tmp > Mask ? Mask : static_cast<uint32_t>(tmp);
        }
        // The loop below decrements before it tests, so one is added first to have the estimate
        // itself tested. Mask wraps to 0 here and back to Mask on the first pass.
        qd = (qd + 1) & Mask;
        Uint128 top = (static_cast<Uint128>(xd[i]) << (2 * Bits)) |
                      (static_cast<Uint128>(xd[i - 1]) << Bits) | (i >= 2 ? xd[i - 2] : 0u);
        Uint128 div2 = (static_cast<Uint128>(yd[t]) << Bits) | (t >= 1 ? yd[t - 1] : 0u);
        do {
            qd = (qd - 1) & Mask;
        } while (div2 * qd > top);

        int shift = i - t - 1;
        if ((res = y.multiplyDigit(qd, t1)) != Ok || (res = t1.shiftLeftDigits(shift)) != Ok ||
            (res = x.subtractSigned(t1, x)) != Ok) {
            return res;
        }
        // Testing only the leading digits can leave qd one too large. x then turns negative, and
        // adding the shifted divisor back once repairs both.
        if (x.sign == 1) {
            if ((res = y.copyTo(t1)) != Ok || (res = t1.shiftLeftDigits(shift)) != Ok ||
                (res = x.addSigned(t1, x)) != Ok) {
                return res;
            }
            qd = (qd - 1) & Mask;
        }
        q.digits[shift] = qd;
    }

    x.sign = x.used == 0 ? 0 : aSign;
    if (c != nullptr) {
        q.clamp();
        c->exchange(q);
        c->sign = (c->used > 0 && qSign != 0) ? 1 : 0;
    }
    if (d != nullptr) {
        // Undoes the normalising shift; the quotient needs no such step.
        if ((res = x.shiftRightBits(norm, x, nullptr)) != Ok) {
            return res;
        }
        d->exchange(x);
    }
    return Ok;
}

// Turns the truncated remainder into one with the modulus's sign: for -7 mod 2, divide leaves -1
// and 2 + (-1) = 1 is returned.
int mp_int::modulo(const mp_int& b, mp_int& c) const {
    mp_int t;
    int res = divide(b, nullptr, &t);
    if (res != Ok) {
        return res;
    }
    // A zero remainder stays zero whatever the modulus's sign.
    if (t.used != 0 && t.sign != b.sign) {
        return b.addSigned(t, c);
    }
    c.exchange(t);
    return Ok;
}

int mp_int::multiplyModulo(const mp_int& b, const mp_int& m, mp_int& d) const {
    mp_int t;
    int res = multiply(b, t);
    if (res != Ok) {
        return res;
    }
    return t.modulo(m, d);
}

// Finds rho with rho * m[0] = -1 modulo 2^28, the constant both Montgomery reductions expect. The
// modulus must be odd, since an even digit has no inverse modulo a power of two.
int mp_int::montgomerySetup(uint32_t& rho) const {
    if (used == 0 || digits == nullptr) {
        return ValueError;
    }
    uint32_t b = digits[0];
    if ((b & 1) == 0) {
        return ValueError;
    }
    // For b = 3 this gives ((5 & 4) << 1) + 3 = 11, and 3 * 11 = 33 is 1 modulo 16. If b * x = 1 +
    // e, the next step yields 1 - e^2, which doubles the number of correct low bits; the unsigned
    // wraparound is intended.
    uint32_t x = (((b + 2) & 4) << 1) + b;  // correct to 4 bits
    x *= 2 - b * x;                         // 8 bits
    x *= 2 - b * x;                         // 16 bits
    x *= 2 - b * x;                         // 32 bits
    rho = ((1u << Bits) - x) & Mask;
    return Ok;
}

// Sets this object to B^n mod m, with B = 2^28 and n the digit count of m, by doubling from a
// power of two near the top of m instead of dividing.
int mp_int::montgomeryNormalization(const mp_int& m) {
    if (digits == nullptr || m.digits == nullptr) {
        return MemoryError;
    }
    int bits = m.bitCount() % Bits;
    int res;
    if (m.used > 1) {
        res = setPowerOfTwo((m.used - 1) * Bits + bits - 1);
        if (res != Ok) {
            return res;
        }
    } else {
        setDigit(1);
        bits = 1;
    }
    // For a top digit of 5 bits the start is 2^((n-1)*28 + 4), and the 24 doublings from x = 4 to
    // 27 reach 2^(28n). A full top digit has bits = 0 and needs 29.
    for (int x = bits - 1; x < Bits; ++x) {
        if ((res = doubleValue(*this)) != Ok) {
            return res;
        }
        // Doubling a value below m keeps it below 2m, so one subtraction is enough.
        if (compareMagnitude(m) != -1) {
            if ((res = subtractMagnitudes(m, *this)) != Ok) {
                return res;
            }
        }
    }
    return Ok;
}

// Replaces x by x / B^n mod m without dividing, by adding multiples of m until the low n digits
// vanish. In decimal with m = 7 and rho = 7, x = 25 gives mu = 5*7 mod 10 = 5, then 25 + 35 = 60
// and finally 6. x should be below m * B^n.
int mp_int::montgomeryReduce(const mp_int& m, uint32_t rho) {
    int n = m.used;
    if (2 * n + 1 < ColumnArraySize && n < 256) {
        return montgomeryReduceColumns(m, rho);
    }
    if (digits == nullptr || m.digits == nullptr) {
        return MemoryError;
    }
    int total = 2 * n + 1;
    if (!growTo(total)) {
        return MemoryError;
    }
    // The length is raised in one go, so the digits between the old used and 2n + 1 must already
    // be zero. One spare digit takes the final carry.
    used = total;
    uint32_t* xd = digits;
    const uint32_t* md = m.digits;
    for (int i = 0; i < n; ++i) {
        // mu is chosen so that adding mu * m clears digit i. It depends on the carries of earlier
        // rows, so the rows must run in this order.
        uint64_t mu = (static_cast<uint64_t>(xd[i]) * rho) & Mask;
        uint64_t carry = 0;
        uint32_t* p = xd + i;
        for (int j = 0; j < n; ++j) {
            uint64_t r = mu * md[j] + carry + *p;
            *p++ = static_cast<uint32_t>(r & Mask);
            carry = r >> Bits;
        }
        while (carry != 0) {
            uint64_t r = *p + carry;
            *p++ = static_cast<uint32_t>(r & Mask);
            carry = r >> Bits;
        }
    }
    clamp();
    shiftRightDigits(n);
    // For x below m * B^n the shifted value is below 2m, hence a single subtraction.
    if (compareMagnitude(m) != -1) {
        return subtractMagnitudes(m, *this);
    }
    return Ok;
}

// Same reduction as montgomeryReduce, with carries postponed: columns gather in 64-bit words, and
// only the result is written back to the digits.
int mp_int::montgomeryReduceColumns(const mp_int& m, uint32_t rho) {
    if (digits == nullptr || m.digits == nullptr) {
        return MemoryError;
    }
    int n = m.used;
    if (2 * n + 1 > ColumnArraySize || used > 2 * n + 1) {
        return ValueError;
    }
    int oldUsed = used;
    if (!growTo(n + 1)) {
        return MemoryError;
    }
    uint64_t w[ColumnArraySize];
    int ix = 0;
    for (; ix < used; ++ix) {
        w[ix] = digits[ix];
    }
    for (; ix < 2 * n + 1; ++ix) {
        w[ix] = 0;
    }
    const uint32_t* md = m.digits;
    for (int i = 0; i < n; ++i) {
        // The column may hold more than 28 bits by now, and only its low digit decides the
        // multiplier.
        uint64_t mu = ((w[i] & Mask) * rho) & Mask;
        uint64_t* pw = w + i;
        for (int j = 0; j < n; ++j) {
            pw[j] += mu * md[j];
        }
        // The low digit of column i is now zero and the rest belongs to column i + 1. It has to
        // move before the next mu is computed from that column.
        w[i + 1] += w[i] >> Bits;
    }
    // Columns up to n already received their carry in the loop above; this finishes the upper
    // ones.
    for (int i = n + 1; i <= 2 * n; ++i) {
        w[i] += w[i - 1] >> Bits;
    }
    uint32_t* xd = digits;
    // Reading from w[n + i] performs the division by B^n, so no separate shift is needed.
    for (int i = 0; i <= n; ++i) {
        xd[i] = static_cast<uint32_t>(w[n + i] & Mask);
    }
    for (int i = n + 1; i < oldUsed; ++i) {
        xd[i] = 0;
    }
    used = n + 1;
    clamp();
    if (compareMagnitude(m) != -1) {
        return subtractMagnitudes(m, *this);
    }
    return Ok;
}

// Estimates the quotient x / m by multiplying with the precomputed mu = floor(B^(2k) / m), then
// corrects by subtraction. In decimal with m = 7, mu = 14 and x = 25, 25 * 14 without the carry
// from column 0 is 330 rather than 350; either way the quotient is 3, and 25 - 21 = 4. x should be
// below B^(2k).
int mp_int::barrettReduce(const mp_int& m, const mp_int& mu) {
    int k = m.used;
    int res;
    mp_int q(*this);
    if (q.digits == nullptr) {
        return MemoryError;
    }
    q.shiftRightDigits(k - 1);
    if (static_cast<uint64_t>(k) > (static_cast<uint64_t>(1) << (Bits - 1))) {
        res = q.multiply(mu, q);
    } else {
        // Only columns from k up are computed, since the next shift drops the low k + 1 digits
        // anyway.
        res = q.multiplySchoolHigh(mu, q, k);
    }
    if (res != Ok) {
        return res;
    }
    q.shiftRightDigits(k + 1);
    // The true difference x - q*m is small, so working modulo B^(k+1) on both sides loses nothing
    // and spares the upper half of q*m.
    if ((res = modPowerOfTwo(Bits * (k + 1), *this)) != Ok ||
        (res = q.multiplySchoolLow(m, q, k + 1)) != Ok || (res = subtractSigned(q, *this)) != Ok) {
        return res;
    }
    // A negative difference only means that the truncated values wrapped, and adding B^(k+1)
    // restores the true one.
    if (sign == 1) {
        q.setDigit(1);
        if ((res = q.shiftLeftDigits(k + 1)) != Ok || (res = addSigned(q, *this)) != Ok) {
            return res;
        }
    }
    // The estimate may be too low but not too high, so a few subtractions of m finish the job.
    while (compareSigned(m) != -1) {
        if ((res = subtractMagnitudes(m, *this)) != Ok) {
            return res;
        }
    }
    return Ok;
}

// For m = 2^p - d, 2^p is congruent to d, so the part above bit p can be multiplied by d and added
// to the rest. With m = 251 = 2^8 - 5 and x = 1000, q = 3 and the rest is 232; 232 + 15 = 247 is
// below m and final.
int mp_int::reducePow2MinusDigit(const mp_int& m, uint32_t d) {
    int p = m.bitCount();
    mp_int q;
    int res;
    for (;;) {
        if ((res = shiftRightBits(p, q, this)) != Ok) {
            return res;
        }
        if (d != 1 && (res = q.multiplyDigit(d, q)) != Ok) {
            return res;
        }
        if ((res = addMagnitudes(q, *this)) != Ok) {
            return res;
        }
        if (compareMagnitude(m) == -1) {
            return Ok;
        }
        if ((res = subtractMagnitudes(m, *this)) != Ok) {
            return res;
        }
    }
}

// The same folding for a d of several digits. Each pass shortens x only by the gap between the
// lengths of m and d, so d should be much shorter than m.
int mp_int::reducePow2MinusLarge(const mp_int& m, const mp_int& d) {
    int p = m.bitCount();
    mp_int q;
    int res;
    for (;;) {
        if ((res = shiftRightBits(p, q, this)) != Ok) {
            return res;
        }
        if ((res = q.multiply(d, q)) != Ok) {
            return res;
        }
        if ((res = addMagnitudes(q, *this)) != Ok) {
            return res;
        }
        if (compareMagnitude(m) == -1) {
            return Ok;
        }
        if ((res = subtractMagnitudes(m, *this)) != Ok) {
            return res;
        }
    }
}

bool mp_int::isPow2MinusLargeForm() const {
    if (used == 0) {
        return false;
    }
    if (used == 1) {
        return true;
    }
    int count = 0;
    for (int i = 0; i < used; ++i) {
        if (digits[i] == Mask) {
            ++count;
        }
    }
    // Counts digits with all bits set, wherever they stand. Half of the length, rounded down, is
    // enough: two of five digits.
    return count >= used / 2;
}

// Accepts m if every bit from 28 up to its top bit is set. Then 2^p - m fits in one digit, as
// reducePow2MinusDigit needs: digits {2^28 - 5, Mask} give p = 56 and d = 5.
bool mp_int::isPow2MinusDigitForm() const {
    if (used < 2) {
        return false;
    }
    // With a zero lowest digit, 2^p - m is 2^28, which is not one digit: that modulus is even
    // and of no special form.
    if (digits[0] == 0) {
        return false;
    }
    int p = bitCount();
    for (int bit = Bits; bit < p; ++bit) {
        if ((digits[bit / Bits] & (1u << (bit % Bits))) == 0) {
            return false;
        }
    }
    return true;
}

}  // namespace zavora
