#include "crypto/ec/P256.h"

#include <cstring>
#include <new>

#include "core/os/CpuFeatures.h"
#include "core/os/SecureZero.h"
#include "crypto/ec/EcField.h"

#define ZV_P256_NS zavora::p256_portable
#include "crypto/ec/P256Impl.h"
#undef ZV_P256_NS

namespace zavora::p256 {

// b, Gx and Gy of secp256r1 (SEC 2, section 2.4.2).
const uint8_t kB[32] = {0x5A, 0xC6, 0x35, 0xD8, 0xAA, 0x3A, 0x93, 0xE7, 0xB3, 0xEB, 0xBD,
                        0x55, 0x76, 0x98, 0x86, 0xBC, 0x65, 0x1D, 0x06, 0xB0, 0xCC, 0x53,
                        0xB0, 0xF6, 0x3B, 0xCE, 0x3C, 0x3E, 0x27, 0xD2, 0x60, 0x4B};
const uint8_t kGx[32] = {0x6B, 0x17, 0xD1, 0xF2, 0xE1, 0x2C, 0x42, 0x47, 0xF8, 0xBC, 0xE6,
                         0xE5, 0x63, 0xA4, 0x40, 0xF2, 0x77, 0x03, 0x7D, 0x81, 0x2D, 0xEB,
                         0x33, 0xA0, 0xF4, 0xA1, 0x39, 0x45, 0xD8, 0x98, 0xC2, 0x96};
const uint8_t kGy[32] = {0x4F, 0xE3, 0x42, 0xE2, 0xFE, 0x1A, 0x7F, 0x9B, 0x8E, 0xE7, 0xEB,
                         0x4A, 0x7C, 0x0F, 0x9E, 0x16, 0x2B, 0xCE, 0x33, 0x57, 0x6B, 0x31,
                         0x5E, 0xCE, 0xCB, 0xB6, 0x40, 0x68, 0x37, 0xBF, 0x51, 0xF5};

const Kernels& portableKernels() { return p256_portable::kKernels; }

const Kernels* adxKernels() {
    const os::CpuFeatures& cpu = os::cpuFeatures();
    return cpu.bmi2 && cpu.adx ? adxBuild() : nullptr;
}

const Kernels& kernels() {
    static const Kernels* chosen = [] {
        const Kernels* adx = adxKernels();
        return adx != nullptr ? adx : &portableKernels();
    }();
    return *chosen;
}

namespace {

// The generator's table, built once per process.
struct BaseTable {
    Affine* points = new (std::nothrow) Affine[kBaseWindows * kRowSize];
    BaseTable() {
        if (points != nullptr && !kernels().buildBaseTable(points)) {
            delete[] points;
            points = nullptr;
        }
    }
    ~BaseTable() { delete[] points; }
    BaseTable(const BaseTable&) = delete;
    BaseTable& operator=(const BaseTable&) = delete;
};

}  // namespace

const Affine* baseTable() {
    static const BaseTable table;
    return table.points;
}

uint64_t multiplySecret(const uint8_t* k, const uint8_t* px, const uint8_t* py, uint8_t* rx,
                        uint8_t* ry) {
    const Kernels& kern = kernels();
    if (px != nullptr) {
        return kern.multiplySecret(k, px, py, rx, ry);
    }
    const Affine* table = baseTable();
    if (table == nullptr) {
        return kern.multiplySecret(k, kGx, kGy, rx, ry);
    }
    return kern.multiplyBase(table, k, rx, ry);
}

bool mulAddPublic(const uint8_t* u1, const uint8_t* u2, const uint8_t* qx, const uint8_t* qy,
                  uint8_t* rx, uint8_t* ry) {
    const Affine* table = baseTable();
    if (table == nullptr) {
        return false;
    }
    return kernels().mulAddPublic(table, u1, u2, qx, qy, rx, ry);
}

bool isOnCurve(const uint8_t* x, const uint8_t* y) { return kernels().isOnCurve(x, y); }

// ---- Arithmetic modulo the group order (signature checks only: public values) -------------

namespace {

// Four little-endian 64-bit limbs.
using OrderField = ec::MontField<4>;
using Order = OrderField::Elem;

// n (SEC 2, section 2.4.2).
constexpr Order kN = {
    {0xF3B9CAC2FC632551ull, 0xBCE6FAADA7179E84ull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFF00000000ull}};

// The field of n: its Montgomery constants derived once per process.
const OrderField& orderField() {
    static const OrderField field = [] {
        OrderField f;
        uint8_t n[32];
        OrderField::limbsToBytes(n, kN.v, 32);
        f.init(n, 32);
        return f;
    }();
    return field;
}

// a >= b.
constexpr bool notBelow(const Order& a, const Order& b) {
    for (int i = 3; i >= 0; --i) {
        if (a.v[i] != b.v[i]) {
            return a.v[i] > b.v[i];
        }
    }
    return true;
}

bool isZero(const Order& a) { return (a.v[0] | a.v[1] | a.v[2] | a.v[3]) == 0; }

// ---- 1 / a mod n in variable time: Bernstein and Yang's division steps, 62 per batch ----
//
// f and g start as n and a; each batch runs 62 division steps (with eta = -delta) on the low
// bits of f and g alone, collecting them in a matrix t with f' = (u f + v g) / 2^62 and
// g' = (q f + r g) / 2^62, then applies t to the whole numbers and to d and e, which keep
// f = d a and g = e a (mod n). Steps are taken several at a time where no exchange of f and g
// can come in between (the variable-time shortcut), so the time depends on a: for public
// values only. When g reaches 0, f is +-1 (n is prime) and 1 / a = +-d.

// A signed number in 62-bit limbs: sum v[i] 2^(62 i), v[0..3] in [0, 2^62), v[4] signed.
struct Signed62 {
    int64_t v[5];
};

using I128 = __int128;
constexpr uint64_t kMask62 = (uint64_t{1} << 62) - 1;

constexpr Signed62 toSigned62(const Order& a) {
    return {{static_cast<int64_t>(a.v[0] & kMask62),
             static_cast<int64_t>(((a.v[0] >> 62) | (a.v[1] << 2)) & kMask62),
             static_cast<int64_t>(((a.v[1] >> 60) | (a.v[2] << 4)) & kMask62),
             static_cast<int64_t>(((a.v[2] >> 58) | (a.v[3] << 6)) & kMask62),
             static_cast<int64_t>(a.v[3] >> 56)}};
}

// For 0 <= a < 2^256.
Order fromSigned62(const Signed62& a) {
    const auto u = [&](int i) { return static_cast<uint64_t>(a.v[i]); };
    return {{u(0) | (u(1) << 62), (u(1) >> 2) | (u(2) << 60), (u(2) >> 4) | (u(3) << 58),
             (u(3) >> 6) | (u(4) << 56)}};
}

constexpr Signed62 kN62 = toSigned62(kN);
constexpr Signed62 kMinusN62 = {{-kN62.v[0], -kN62.v[1], -kN62.v[2], -kN62.v[3], -kN62.v[4]}};
// 1 / n mod 2^62.
constexpr uint64_t kNInv62 = 0x332E375511FF43B1ull;
static_assert(((kNInv62 * kN.v[0]) & kMask62) == 1, "n times 1/n is 1 modulo 2^62");

// The matrix of one batch, scaled by 2^62.
struct Transition {
    int64_t u, v, q, r;
};

// 62 division steps on the low bits of f (odd) and g; returns the new eta.
int64_t divsteps62(int64_t eta, uint64_t f, uint64_t g, Transition& t) {
    // The entries modulo 2^64; they stay within +-2^62.
    uint64_t u = 1;
    uint64_t v = 0;
    uint64_t q = 0;
    uint64_t r = 1;
    int i = 62;
    for (;;) {
        // The zero bits at the bottom of g: as many halvings at once (at most i).
        const int zeros = __builtin_ctzll(g | (~uint64_t{0} << i));
        g >>= zeros;
        u <<= zeros;
        v <<= zeros;
        eta -= zeros;
        i -= zeros;
        if (i == 0) {
            break;
        }
        // g is odd. With eta < 0 the step exchanges f and g (g becoming -f).
        if (eta < 0) {
            eta = -eta;
            const uint64_t of = f;
            const uint64_t ou = u;
            const uint64_t ov = v;
            f = g;
            u = q;
            v = r;
            g = 0 - of;
            q = 0 - ou;
            r = 0 - ov;
        }
        // -g / f mod 2^6 is g f (f^2 - 2): f (2 - f^2) is 1 / f mod 2^6 (one Newton step from
        // f itself, its own inverse mod 8).
        int limit = eta + 1 < i ? static_cast<int>(eta) + 1 : i;
        if (limit > 6) {
            limit = 6;
        }
        const uint64_t mask = (uint64_t{1} << limit) - 1;
        const uint64_t w = (f * g * (f * f - 2)) & mask;
        g += f * w;
        q += u * w;
        r += v * w;
    }
    t = {static_cast<int64_t>(u), static_cast<int64_t>(v), static_cast<int64_t>(q),
         static_cast<int64_t>(r)};
    return eta;
}

int64_t low62(I128 c) { return static_cast<int64_t>(static_cast<uint64_t>(c) & kMask62); }

// (f, g) = (u f + v g, q f + r g) / 2^62, exact.
void applyToFg(Signed62& f, Signed62& g, const Transition& t) {
    I128 cf = static_cast<I128>(t.u) * f.v[0] + static_cast<I128>(t.v) * g.v[0];
    I128 cg = static_cast<I128>(t.q) * f.v[0] + static_cast<I128>(t.r) * g.v[0];
    cf >>= 62;
    cg >>= 62;
    for (int i = 1; i < 5; ++i) {
        cf += static_cast<I128>(t.u) * f.v[i] + static_cast<I128>(t.v) * g.v[i];
        cg += static_cast<I128>(t.q) * f.v[i] + static_cast<I128>(t.r) * g.v[i];
        f.v[i - 1] = low62(cf);
        g.v[i - 1] = low62(cg);
        cf >>= 62;
        cg >>= 62;
    }
    f.v[4] = static_cast<int64_t>(cf);
    g.v[4] = static_cast<int64_t>(cg);
}

// (d, e) = (u d + v e, q d + r e) / 2^62 mod n, each kept in (-2 n, n): the multiples of n
// added make the sums divisible by 2^62 (and bring a negative d or e back up).
void applyToDe(Signed62& d, Signed62& e, const Transition& t) {
    const int64_t dNegative = d.v[4] >> 63;
    const int64_t eNegative = e.v[4] >> 63;
    int64_t md = (t.u & dNegative) + (t.v & eNegative);
    int64_t me = (t.q & dNegative) + (t.r & eNegative);
    I128 cd = static_cast<I128>(t.u) * d.v[0] + static_cast<I128>(t.v) * e.v[0];
    I128 ce = static_cast<I128>(t.q) * d.v[0] + static_cast<I128>(t.r) * e.v[0];
    md -= static_cast<int64_t>((kNInv62 * static_cast<uint64_t>(cd) + static_cast<uint64_t>(md)) &
                               kMask62);
    me -= static_cast<int64_t>((kNInv62 * static_cast<uint64_t>(ce) + static_cast<uint64_t>(me)) &
                               kMask62);
    cd += static_cast<I128>(kN62.v[0]) * md;
    ce += static_cast<I128>(kN62.v[0]) * me;
    cd >>= 62;
    ce >>= 62;
    for (int i = 1; i < 5; ++i) {
        cd += static_cast<I128>(t.u) * d.v[i] + static_cast<I128>(t.v) * e.v[i] +
              static_cast<I128>(kN62.v[i]) * md;
        ce += static_cast<I128>(t.q) * d.v[i] + static_cast<I128>(t.r) * e.v[i] +
              static_cast<I128>(kN62.v[i]) * me;
        d.v[i - 1] = low62(cd);
        e.v[i - 1] = low62(ce);
        cd >>= 62;
        ce >>= 62;
    }
    d.v[4] = static_cast<int64_t>(cd);
    e.v[4] = static_cast<int64_t>(ce);
}

// a = sign a + b for sign +1 or -1, the limbs carried back into their ranges.
void addSigned62(Signed62& a, int64_t sign, const Signed62& b) {
    I128 c = 0;
    for (int i = 0; i < 4; ++i) {
        c += static_cast<I128>(sign) * a.v[i] + b.v[i];
        a.v[i] = low62(c);
        c >>= 62;
    }
    a.v[4] = static_cast<int64_t>(c + static_cast<I128>(sign) * a.v[4] + b.v[4]);
}

// w = 1 / a mod n for 0 < a < n. False only if the steps did not end within their bound,
// which they do for every such a (741 division steps suffice for numbers of 256 bits).
bool inverseOrder(Order& w, const Order& a) {
    Signed62 f = kN62;
    Signed62 g = toSigned62(a);
    Signed62 d = {{0, 0, 0, 0, 0}};
    Signed62 e = {{1, 0, 0, 0, 0}};
    int64_t eta = -1;
    bool done = false;
    for (int batch = 0; batch < 12 && !done; ++batch) {
        Transition t;
        eta = divsteps62(eta, static_cast<uint64_t>(f.v[0]), static_cast<uint64_t>(g.v[0]), t);
        applyToDe(d, e, t);
        applyToFg(f, g, t);
        done = (g.v[0] | g.v[1] | g.v[2] | g.v[3] | g.v[4]) == 0;
    }
    const int64_t ones = static_cast<int64_t>(kMask62);
    const bool fIsOne = f.v[0] == 1 && (f.v[1] | f.v[2] | f.v[3] | f.v[4]) == 0;
    const bool fIsMinusOne =
        f.v[0] == ones && f.v[1] == ones && f.v[2] == ones && f.v[3] == ones && f.v[4] == -1;
    if (!done || !(fIsOne || fIsMinusOne)) {
        return false;
    }
    // d is in (-2 n, n): negated for f = -1, then brought into [0, n).
    const Signed62 zero = {{0, 0, 0, 0, 0}};
    addSigned62(d, fIsMinusOne ? -1 : 1, zero);
    while (d.v[4] < 0) {
        addSigned62(d, 1, kN62);
    }
    for (;;) {
        Signed62 less = d;
        addSigned62(less, 1, kMinusN62);
        if (less.v[4] < 0) {
            break;
        }
        d = less;
    }
    w = fromSigned62(d);
    return true;
}

Order orderFromBytes(const uint8_t* b) {
    Order r;
    for (int i = 0; i < 4; ++i) {
        uint64_t x = 0;
        for (int j = 0; j < 8; ++j) {
            x = (x << 8) | b[(3 - i) * 8 + j];
        }
        r.v[i] = x;
    }
    return r;
}

void orderToBytes(uint8_t* out, const Order& a) {
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 8; ++j) {
            out[(3 - i) * 8 + j] = static_cast<uint8_t>(a.v[i] >> (56 - 8 * j));
        }
    }
}

// 0 < a < n.
bool inScalarRange(const Order& a) { return !isZero(a) && !notBelow(a, kN); }

}  // namespace

bool inverseModOrder(const uint8_t* a, uint8_t* w) {
    const Order x = orderFromBytes(a);
    if (!inScalarRange(x)) {
        return false;
    }
    Order inv;
    if (!inverseOrder(inv, x)) {
        return false;
    }
    orderToBytes(w, inv);
    return true;
}

bool verifyEcdsa(const uint8_t* r, const uint8_t* s, const uint8_t* e, const uint8_t* qx,
                 const uint8_t* qy) {
    const Order rv = orderFromBytes(r);
    const Order sv = orderFromBytes(s);
    if (!inScalarRange(rv) || !inScalarRange(sv)) {
        return false;
    }
    // w R, so that one product gives e w and r w out of Montgomery form.
    Order w;
    if (!inverseOrder(w, sv)) {
        return false;
    }
    const OrderField& order = orderField();
    order.mulMont(w, w, order.rr);
    Order u1;
    Order u2;
    order.mulMont(u1, orderFromBytes(e), w);
    order.mulMont(u2, rv, w);
    uint8_t u1b[32];
    uint8_t u2b[32];
    uint8_t rx[32];
    uint8_t ry[32];
    orderToBytes(u1b, u1);
    orderToBytes(u2b, u2);
    if (!mulAddPublic(u1b, u2b, qx, qy, rx, ry)) {
        return false;
    }
    // x < p < 2 n: one subtraction reduces it.
    Order x = orderFromBytes(rx);
    order.reduceOnce(x, x.v, 0);
    // public data: the signature's r and a point computed from public values
    return std::memcmp(x.v, rv.v, sizeof x.v) == 0;
}

}  // namespace zavora::p256
