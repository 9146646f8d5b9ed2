#include "crypto/ec/EcArith.h"

#include <cstring>
#include <mutex>

#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/os/SecureZero.h"
#include "crypto/ec/EcArithOn.h"
#include "crypto/ec/EcCurveTable.h"
#include "crypto/ec/P256.h"
#include "crypto/ec/zvEccCurve.h"
#include "crypto/ec/zvEccPoint.h"

namespace zavora {

namespace {

using ec::EcOn;
using ec::K1Field;
using ec::MontField;

// Runs fn with the operations of the curve's field (an EcOn<F>): the secp256k1 field, or the
// Montgomery field of as many limbs as the byte size needs.
template <class Fn>
auto withField(const EcParams& c, EcFieldKind field, Fn fn) {
    if (field == EcFieldKind::Secp256k1) {
        return fn(EcOn<K1Field>{});
    }
    switch ((c.byteSize + 7) / 8) {
        case 3:
            return fn(EcOn<MontField<3>>{});
        case 4:
            return fn(EcOn<MontField<4>>{});
        case 5:
            return fn(EcOn<MontField<5>>{});
        case 6:
            return fn(EcOn<MontField<6>>{});
        case 8:
            return fn(EcOn<MontField<8>>{});
        default:
            return fn(EcOn<MontField<9>>{});
    }
}

// A hexadecimal curve text into the integer and its fixed-width bytes.
bool readHex(const char* text, mp_int& v, uint8_t* out, int len) {
    return text != nullptr && text[0] != '\0' && v.loadRadixText(text, 16) &&
           mpToFixedBytes(v, out, len);
}

// The curve texts that loadEcParams reads.
struct CurveTexts {
    int byteSize;
    const char* p;
    const char* a;  // read only when aGiven
    bool aGiven;
    bool k1;  // secp256k1: a = 0 when not given
    const char* b;
    const char* n;
    const char* gx;
    const char* gy;
};

// Reads the numbers from the texts (see loadEcParams).
bool readParams(const CurveTexts& t, EcParams& out) {
    const int len = t.byteSize;
    if (len <= 0 || len > EcParams::MaxBytes) {
        return false;
    }
    out.byteSize = len;
    mp_int a;
    mp_int b;
    mp_int gx;
    mp_int gy;
    if (!readHex(t.p, out.pInt, out.p, len) || !readHex(t.b, b, out.b, len) ||
        !readHex(t.n, out.nInt, out.n, len) || !readHex(t.gx, gx, out.gx, len) ||
        !readHex(t.gy, gy, out.gy, len) || out.pInt.isEven()) {
        return false;
    }
    out.nBits = out.nInt.bitCount();
    if (t.aGiven) {
        return readHex(t.a, a, out.a, len);
    }
    if (t.k1) {
        a.setZero();
    } else if (out.pInt.subtractDigit(3, a) != mp_int::Ok) {
        return false;
    }
    return mpToFixedBytes(a, out.a, len);
}

constexpr int kRowCount = static_cast<int>(sizeof kCurves / sizeof kCurves[0]);

// The numbers of each row of the curve table, read from its texts on the first use of that
// row and then shared read-only by every thread: the hexadecimal texts are not parsed again on
// each operation.
struct SharedRow {
    std::once_flag once;
    bool ok = false;
    EcParams params;
};

// The shared numbers of the table row whose texts the curve holds; null when the curve holds
// other texts (or none) or the row's numbers could not be made (memory).
const EcParams* sharedParams(const _zvEccCurve& curve) {
    static SharedRow rows[kRowCount];
    for (int i = 0; i < kRowCount; ++i) {
        const CurveRow& row = kCurves[i];
        if (!curve.m_name.equals(row.name)) {
            continue;
        }
        const bool aGiven = row.a[0] != '\0';
        // The texts are public members: the row's numbers serve only while they are the row's.
        if (curve.m_byteSize != row.byteSize || curve.m_aGiven != (aGiven ? 1 : 0) ||
            !curve.m_p.equals(row.p) || !curve.m_a.equals(row.a) || !curve.m_b.equals(row.b) ||
            !curve.m_n.equals(row.n) || !curve.m_gx.equals(row.gx) || !curve.m_gy.equals(row.gy)) {
            return nullptr;
        }
        SharedRow& shared = rows[i];
        std::call_once(shared.once, [&] {
            const CurveTexts t{static_cast<int>(row.byteSize),
                               row.p,
                               row.a,
                               aGiven,
                               curve.isSecp256k1(),
                               row.b,
                               row.n,
                               row.gx,
                               row.gy};
            shared.ok = readParams(t, shared.params);
        });
        return shared.ok ? &shared.params : nullptr;
    }
    return nullptr;
}

// Whether the curve is secp256r1 with the Montgomery field: the dedicated engine then does
// the arithmetic. The numbers are compared, not the name, so that an explicit-parameter key
// of the same curve takes it too.
bool isP256(const EcParams& c, EcFieldKind field) {
    static constexpr uint8_t kP[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01,
                                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                       0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
                                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // a = p - 3.
    static constexpr uint8_t kA[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01,
                                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                       0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF,
                                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFC};
    // public data: the curve's constants
    auto same = [](const uint8_t* x, const uint8_t* y) { return std::memcmp(x, y, 32) == 0; };
    return field == EcFieldKind::Montgomery && c.byteSize == 32 && c.nBits == 256 &&
           same(c.p, kP) && same(c.a, kA) && same(c.b, p256::kB) && same(c.gx, p256::kGx) &&
           same(c.gy, p256::kGy);
}

}  // namespace

bool mpToFixedBytes(const mp_int& v, uint8_t* out, int len) {
    const int n = v.unsignedByteCount();
    if (n > len || v.sign != 0) {
        return false;
    }
    for (int i = 0; i < len - n; ++i) {
        out[i] = 0;
    }
    return v.storeUnsignedBytes(out + (len - n), static_cast<uint32_t>(n)) == mp_int::Ok;
}

bool loadEcParams(const _zvEccCurve& curve, EcParams& out) {
    if (const EcParams* shared = sharedParams(curve)) {
        out.byteSize = shared->byteSize;
        out.nBits = shared->nBits;
        std::memcpy(out.p, shared->p, sizeof out.p);
        std::memcpy(out.a, shared->a, sizeof out.a);
        std::memcpy(out.b, shared->b, sizeof out.b);
        std::memcpy(out.n, shared->n, sizeof out.n);
        std::memcpy(out.gx, shared->gx, sizeof out.gx);
        std::memcpy(out.gy, shared->gy, sizeof out.gy);
        return shared->pInt.copyTo(out.pInt) == mp_int::Ok &&
               shared->nInt.copyTo(out.nInt) == mp_int::Ok;
    }
    const CurveTexts t{static_cast<int>(curve.m_byteSize),
                       curve.m_p.getString(),
                       curve.m_a.getString(),
                       curve.m_aGiven == 1,
                       curve.isSecp256k1(),
                       curve.m_b.getString(),
                       curve.m_n.getString(),
                       curve.m_gx.getString(),
                       curve.m_gy.getString()};
    return readParams(t, out);
}

uint64_t ecMultiplySecret(const EcParams& c, EcFieldKind field, const uint8_t* k, const uint8_t* px,
                          const uint8_t* py, uint8_t* rx, uint8_t* ry) {
    if (isP256(c, field)) {
        return p256::multiplySecret(k, px, py, rx, ry);
    }
    return withField(c, field, [&](auto on) { return on.multiplySecret(c, k, px, py, rx, ry); });
}

bool ecMulAddPublic(const EcParams& c, EcFieldKind field, const uint8_t* u1, const uint8_t* u2,
                    const uint8_t* qx, const uint8_t* qy, uint8_t* rx, uint8_t* ry) {
    if (isP256(c, field)) {
        return p256::mulAddPublic(u1, u2, qx, qy, rx, ry);
    }
    return withField(c, field, [&](auto on) { return on.mulAddPublic(c, u1, u2, qx, qy, rx, ry); });
}

int ecVerifyDedicated(const EcParams& c, EcFieldKind field, const uint8_t* r, const uint8_t* s,
                      const uint8_t* e, const uint8_t* qx, const uint8_t* qy) {
    if (!isP256(c, field)) {
        return -1;
    }
    return p256::verifyEcdsa(r, s, e, qx, qy) ? 1 : 0;
}

bool ecIsOnCurve(const EcParams& c, EcFieldKind field, const uint8_t* x, const uint8_t* y) {
    if (isP256(c, field)) {
        return p256::isOnCurve(x, y);
    }
    return withField(c, field, [&](auto on) { return on.isOnCurve(c, x, y); });
}

bool pointMultiply(const mp_int& k, const _zvEccPoint& base, _zvEccPoint& out,
                   const _zvEccCurve& curve, LogBase& log) {
    LogContextExitor ctx(log, "pointMultiply");
    EcParams c;
    if (!loadEcParams(curve, c)) {
        log.logError("Big integer calculations failed.");
        return false;
    }
    uint8_t kb[EcParams::MaxBytes];
    uint8_t px[EcParams::MaxBytes];
    uint8_t py[EcParams::MaxBytes];
    uint8_t rx[EcParams::MaxBytes];
    uint8_t ry[EcParams::MaxBytes];
    // Reduced only when not below n, so that an ordinary scalar takes no division.
    mp_int reduced;
    const int rc = k.compareMagnitude(c.nInt) >= 0 ? k.modulo(c.nInt, reduced) : k.copyTo(reduced);
    bool ok = rc == mp_int::Ok && !reduced.isZero() && mpToFixedBytes(reduced, kb, c.byteSize) &&
              mpToFixedBytes(base.x, px, c.byteSize) && mpToFixedBytes(base.y, py, c.byteSize);
    if (ok) {
        ok = ecMultiplySecret(c, EcFieldKind::Montgomery, kb, px, py, rx, ry) == 0;
    }
    if (ok) {
        out.m_format = 4;
        ok = out.x.loadUnsignedBytes(rx, c.byteSize) && out.y.loadUnsignedBytes(ry, c.byteSize);
        out.z.setDigit(1);
    }
    os::secureZero(kb, sizeof kb);
    return ok;
}

}  // namespace zavora
