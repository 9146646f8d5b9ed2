// Constant-time check of the exponentiation for secret exponents, run under valgrind's
// memcheck (see tests/crypto/CMakeLists.txt).
//
// The exponent and the base are marked undefined: memcheck then reports every conditional jump
// and every memory address that depends on them. Montgomery64::powerConstantTime runs on
// moduli of several sizes (limb counts on both sides of the four-word steps of the kernels);
// only its result is marked defined again before it is compared with the variable-time
// routine's result on the same, defined, operands. Memcheck must report nothing. With
// --control the variable-time routine also runs on the undefined exponent, and memcheck must
// report its sliding window: that run shows the check can see a leak.
//
// Valgrind's virtual processor does not report ADX, so under memcheck the portable kernel runs;
// the ADX row is a fixed instruction sequence whose length depends on the limb count only.
//
// Outside valgrind the client requests do nothing and the program only checks the values.

#include <valgrind/memcheck.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "crypto/bignum/Montgomery64.h"
#include "crypto/bignum/mp_int.h"

using zavora::Montgomery64;
using zavora::mp_int;

namespace {

int failures = 0;

void expect(bool cond, const char* what, int limbs) {
    if (!cond) {
        std::fprintf(stderr, "FAILED: %s (%d limbs)\n", what, limbs);
        ++failures;
    }
}

uint64_t next(uint64_t& s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

// R^2 mod m through mp_int (public values only).
std::vector<uint64_t> montgomerySquare(const std::vector<uint64_t>& m) {
    int n = static_cast<int>(m.size());
    mp_int mm;
    mp_int rr;
    for (int i = n - 1; i >= 0; --i) {
        for (int half = 1; half >= 0; --half) {
            uint32_t word = static_cast<uint32_t>(m[static_cast<size_t>(i)] >> (32 * half));
            mp_int w;
            if (mm.shiftLeftBits(32, mm) != 0 || w.setUint32(word) != 0 ||
                mm.addSigned(w, mm) != 0) {
                return {};
            }
        }
    }
    if (rr.setPowerOfTwo(128 * n) != 0 || rr.modulo(mm, rr) != 0) {
        return {};
    }
    std::vector<uint64_t> out(static_cast<size_t>(n), 0);
    for (int i = 0; i < rr.used; ++i) {
        int bit = mp_int::DigitBits * i;
        uint64_t d = rr.digits[i];
        out[static_cast<size_t>(bit / 64)] |= d << (bit % 64);
        if (bit % 64 > 64 - mp_int::DigitBits && bit / 64 + 1 < n) {
            out[static_cast<size_t>(bit / 64 + 1)] |= d >> (64 - bit % 64);
        }
    }
    return out;
}

void checkSize(int n, bool control, uint64_t& seed) {
    size_t un = static_cast<size_t>(n);
    std::vector<uint64_t> m(un), base(un), exp(un), rr, ref(un), out(un);
    for (size_t i = 0; i < un; ++i) {
        m[i] = next(seed);
        base[i] = next(seed);
        exp[i] = next(seed);
    }
    m[0] |= 1;
    m[un - 1] |= 1ull << 63;
    base[un - 1] >>= 1;  // below m
    rr = montgomerySquare(m);
    expect(rr.size() == un, "R^2 mod m", n);
    if (rr.size() != un) {
        return;
    }
    expect(Montgomery64::powerVariableTime(base.data(), exp.data(), n, m.data(), rr.data(), n,
                                           ref.data()),
           "variable-time reference", n);

    VALGRIND_MAKE_MEM_UNDEFINED(exp.data(), un * sizeof(uint64_t));
    VALGRIND_MAKE_MEM_UNDEFINED(base.data(), un * sizeof(uint64_t));
    bool ok = Montgomery64::powerConstantTime(base.data(), exp.data(), n, m.data(), rr.data(), n,
                                              out.data());
    if (control) {
        std::vector<uint64_t> leaky(un);
        ok = Montgomery64::powerVariableTime(base.data(), exp.data(), n, m.data(), rr.data(), n,
                                             leaky.data()) &&
             ok;
    }
    // Declassify the result (not the exponent) before looking at it.
    VALGRIND_MAKE_MEM_DEFINED(out.data(), un * sizeof(uint64_t));
    VALGRIND_MAKE_MEM_DEFINED(&ok, sizeof ok);
    expect(ok, "constant-time run", n);
    expect(out == ref, "constant-time result equals the variable-time one", n);
}

}  // namespace

int main(int argc, char** argv) {
    const bool control = argc > 1 && std::strcmp(argv[1], "--control") == 0;
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    for (int n : {1, 2, 3, 5, 8, 16, 32}) {
        checkSize(n, control, seed);
    }
    std::printf("%s\n", failures == 0 ? "values ok" : "values wrong");
    return failures == 0 ? 0 : 1;
}
