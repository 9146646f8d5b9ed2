#include "crypto/bignum/mp_int.h"

#include <cstring>
#include <new>

#include "core/buffer/DataBuffer.h"
#include "core/os/SecureZero.h"
#include "core/text/AsciiChar.h"
#include "core/text/StringBuffer.h"
#include "encoding/codec/ContentCoding.h"

// Conversions of mp_int to and from unsigned big-endian bytes and radix text.

namespace zavora {

namespace {

constexpr int Bits = mp_int::DigitBits;

// Value of a character in RadixAlphabet, 64 when it is not there.
int radixValue(char ch) {
    if (ch >= '0' && ch <= '9') {
        return ch - '0';
    }
    if (ch >= 'A' && ch <= 'Z') {
        return ch - 'A' + 10;
    }
    if (ch >= 'a' && ch <= 'z') {
        return ch - 'a' + 36;
    }
    if (ch == '+') {
        return 62;
    }
    if (ch == '/') {
        return 63;
    }
    return 64;
}

// Bytes lo .. lo + count - 1 of the magnitude (byte 0 the least significant) into out,
// most significant first: out[count - 1 - j] = byte lo + j. One pass over the digits with a
// bit accumulator; digits above the value read as zero.
void bytesOf(const mp_int& a, int lo, int count, uint8_t* out) {
    const int bit = lo * 8;
    int d = bit / Bits;
    uint64_t acc = a.digitAt(d) >> (bit % Bits);
    int accBits = Bits - bit % Bits;
    for (int j = count - 1; j >= 0; --j) {
        if (accBits < 8) {
            acc |= static_cast<uint64_t>(a.digitAt(++d)) << accBits;
            accBits += Bits;
        }
        out[j] = static_cast<uint8_t>(acc);
        acc >>= 8;
        accBits -= 8;
    }
}

// Writes the digits of abs(a) in the radix backwards into block, ending before pos.
int fillRadixDigits(const mp_int& a, int radix, char* block, size_t& pos) {
    mp_int t(a);
    if (t.digits == nullptr) {
        return mp_int::MemoryError;
    }
    t.sign = 0;
    int powerBits = 0;
    if ((radix & (radix - 1)) == 0) {
        while ((1 << powerBits) < radix) {
            ++powerBits;
        }
    }
    int res;
    while (t.used != 0) {
        uint32_t rem;
        if (powerBits != 0) {
            rem = t.digits[0] & static_cast<uint32_t>(radix - 1);
            if ((res = t.shiftRightBits(powerBits, t, nullptr)) != mp_int::Ok) {
                return res;
            }
        } else if (radix == 3) {
            if ((res = t.divideByThree(&t, &rem)) != mp_int::Ok) {
                return res;
            }
        } else {
            uint64_t w = 0;
            for (int i = t.used - 1; i >= 0; --i) {
                w = (w << Bits) | t.digits[i];
                uint32_t q = 0;
                if (w >= static_cast<uint64_t>(radix)) {
                    q = static_cast<uint32_t>(w / static_cast<uint64_t>(radix));
                    w %= static_cast<uint64_t>(radix);
                }
                t.digits[i] = q;
            }
            t.clamp();
            rem = static_cast<uint32_t>(w);
        }
        block[--pos] = mp_int::RadixAlphabet[rem];
    }
    return mp_int::Ok;
}

}  // namespace

int mp_int::unsignedByteCount() const { return (bitCount() + 7) / 8; }

bool mp_int::loadUnsignedBytes(const uint8_t* bytes, int n) {
    if (digits == nullptr || !growTo(2)) {
        return false;
    }
    setZero();
    if (n <= 0 || bytes == nullptr) {
        return true;
    }
    // Skip leading zero bytes so that the value needs only as many digits as it has bits.
    while (n > 0 && *bytes == 0) {
        ++bytes;
        --n;
    }
    int64_t bitsTotal = static_cast<int64_t>(n) * 8;
    int need = static_cast<int>((bitsTotal + Bits - 1) / Bits);
    if (!growTo(need)) {
        return false;
    }
    // The bytes are read from the last (least significant) one upward into a bit
    // accumulator that hands out whole digits.
    uint64_t acc = 0;
    int accBits = 0;
    int d = 0;
    for (int i = n - 1; i >= 0; --i) {
        acc |= static_cast<uint64_t>(bytes[i]) << accBits;
        accBits += 8;
        if (accBits >= Bits) {
            digits[d++] = static_cast<uint32_t>(acc) & DigitMask;
            acc >>= Bits;
            accBits -= Bits;
        }
    }
    if (accBits > 0) {
        digits[d] = static_cast<uint32_t>(acc);
    }
    used = need;
    clamp();
    return true;
}

int mp_int::storeUnsignedBytes(uint8_t* out, uint32_t outSize) const {
    if (digits == nullptr) {
        return MemoryError;
    }
    const int n = unsignedByteCount();
    if (static_cast<uint32_t>(n) > outSize || (n > 0 && out == nullptr)) {
        return ValueError;
    }
    bytesOf(*this, 0, n, out);
    return Ok;
}

bool mp_int::appendUnsignedBytes(DataBuffer& out) const {
    if (digits == nullptr) {
        return false;
    }
    int n = unsignedByteCount();
    if (n == 0) {
        return true;
    }
    // Written through a small block so that no second copy of the whole value is made; the
    // block is wiped afterwards as the value may be key material.
    uint8_t block[256];
    int i = n - 1;
    bool ok = out.ensureCapacity(out.getSize() + static_cast<uint32_t>(n));
    while (i >= 0 && ok) {
        const int k =
            i + 1 < static_cast<int>(sizeof(block)) ? i + 1 : static_cast<int>(sizeof(block));
        bytesOf(*this, i + 1 - k, k, block);
        i -= k;
        ok = out.append(block, static_cast<uint32_t>(k));
    }
    os::secureZero(block, sizeof(block));
    return ok;
}

bool mp_int::loadRadixText(const char* text, int radix) {
    if (digits == nullptr) {
        return false;
    }
    setZero();
    if (radix < 2 || radix > 64) {
        return false;
    }
    if (text == nullptr) {
        return true;
    }
    bool negative = false;
    if (*text == '-') {
        negative = true;
        ++text;
    }
    for (; *text != '\0'; ++text) {
        char ch = *text;
        if (radix < 36) {
            ch = static_cast<char>(asciiToUpper(static_cast<unsigned char>(ch)));
        }
        int v = radixValue(ch);
        if (v >= radix) {
            break;
        }
        if (multiplyDigit(static_cast<uint32_t>(radix), *this) != Ok ||
            addDigit(static_cast<uint32_t>(v), *this) != Ok) {
            return false;
        }
    }
    if (used != 0 && negative) {
        sign = 1;
    }
    return true;
}

int mp_int::appendRadixText(StringBuffer& out, int radix) const {
    if (radix < 2 || radix > 64) {
        return ValueError;
    }
    if (digits == nullptr) {
        return MemoryError;
    }
    if (used == 0) {
        return out.append("0") ? Ok : MemoryError;
    }
    // Digits come least significant first: they are written from the end of a block sized for
    // the longest text (radix 2), which is then appended in one piece.
    size_t capacity = static_cast<size_t>(bitCount()) + 2;
    char* block = new (std::nothrow) char[capacity];
    if (block == nullptr) {
        return MemoryError;
    }
    size_t pos = capacity;
    block[--pos] = '\0';
    int res = fillRadixDigits(*this, radix, block, pos);
    if (res == Ok) {
        if (sign == 1) {
            block[--pos] = '-';
        }
        if (!out.append(block + pos)) {
            res = MemoryError;
        }
    }
    os::secureZero(block, capacity);
    delete[] block;
    return res;
}

bool mp_int::loadBase64(const char* text) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    DataBuffer bytes;
    bytes.m_secure = true;  // the value may be a private key component
    if (!ContentCoding::decodeBase64(text, static_cast<uint32_t>(std::strlen(text)), bytes) ||
        bytes.getSize() == 0) {
        return false;
    }
    return loadUnsignedBytes(bytes.getData(), static_cast<int>(bytes.getSize()));
}

bool mp_int::loadBase64Url(const char* text) {
    if (text == nullptr) {
        return false;
    }
    StringBuffer sb;
    sb.setSecure(true);
    if (!sb.append(text)) {
        return false;
    }
    sb.trim();
    if (sb.getSize() == 0) {
        return false;
    }
    // Map the URL alphabet onto the standard one and restore the padding.
    sb.replaceAll("-", "+");
    sb.replaceAll("_", "/");
    uint32_t rem = sb.getSize() % 4;
    if ((rem == 2 && !sb.append("==")) || (rem == 3 && !sb.append("="))) {
        return false;
    }
    return loadBase64(sb.getString());
}

}  // namespace zavora
