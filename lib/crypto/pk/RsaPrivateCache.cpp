#include "crypto/pk/RsaPrivateCache.h"

#include <cstring>
#include <new>

#include "core/base/CritSecExitor.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/os/SecureZero.h"
#include "crypto/bignum/Montgomery64.h"
#include "crypto/bignum/mp_int.h"
#include "crypto/pk/rsa_key.h"
#include "crypto/random/RandomSource.h"

namespace zavora {

namespace {

__extension__ typedef unsigned __int128 Uint128;

// Attempts at a blinding value before giving up (each fails only when the random value shares
// a factor with n or is 0 or 1).
constexpr int kAttempts = 8;

// Limbs that are wiped when they go.
class Limbs {
public:
    Limbs() = default;
    explicit Limbs(size_t n) { (void)allocate(n); }
    ~Limbs() { release(); }
    Limbs(const Limbs&) = delete;
    Limbs& operator=(const Limbs&) = delete;

    bool allocate(size_t n) {
        release();
        p_ = new (std::nothrow) uint64_t[n]();
        n_ = p_ != nullptr ? n : 0;
        return p_ != nullptr;
    }
    void release() {
        if (p_ != nullptr) {
            os::secureZero(p_, n_ * sizeof(uint64_t));
            delete[] p_;
            p_ = nullptr;
            n_ = 0;
        }
    }
    uint64_t* get() const { return p_; }

private:
    uint64_t* p_ = nullptr;
    size_t n_ = 0;
};

// Limbs of a secret number from its digit count only (at least one).
int secretLimbs(const mp_int& v) { return Montgomery64::exponentLimbs(v, 1); }

bool isZero(const uint64_t* a, int n) {
    uint64_t any = 0;
    for (int i = 0; i < n; ++i) {
        any |= a[i];
    }
    return any == 0;
}

// r (na + nb limbs) = a b + c, c of nc <= na + nb limbs. Fixed loops: the time depends on the
// limb counts only.
void multiplyAdd(uint64_t* r, const uint64_t* a, int na, const uint64_t* b, int nb,
                 const uint64_t* c, int nc) {
    std::memset(r, 0, static_cast<size_t>(na + nb) * sizeof(uint64_t));
    std::memcpy(r, c, static_cast<size_t>(nc) * sizeof(uint64_t));
    for (int i = 0; i < na; ++i) {
        uint64_t carry = 0;
        for (int j = 0; j < nb; ++j) {
            const Uint128 t = static_cast<Uint128>(a[i]) * b[j] + r[i + j] + carry;
            r[i + j] = static_cast<uint64_t>(t);
            carry = static_cast<uint64_t>(t >> 64);
        }
        // Adds into the words above; the sum is below 2^(64 (na + nb)), so nothing is lost.
        for (int k = i + nb; k < na + nb; ++k) {
            const Uint128 t = static_cast<Uint128>(r[k]) + carry;
            r[k] = static_cast<uint64_t>(t);
            carry = static_cast<uint64_t>(t >> 64);
        }
    }
}

}  // namespace

struct RsaPrivateCache::Setup {
    // The numbers the set-up was made from, to notice a change.
    mp_int n;
    mp_int e;
    mp_int p;
    mp_int q;
    mp_int qinv;
    MontgomeryModulus modN;
    MontgomeryModulus modP;
    MontgomeryModulus modQ;
    int eLimbs = 0;
    size_t scratchWords = 0;
    // e, qinv R mod p, p - 2, q - 2, then the kept blinding values r^e R mod n, r^-1 R mod p
    // and r^-1 R mod q.
    Limbs words;
    uint64_t* e64 = nullptr;
    uint64_t* qinvR = nullptr;
    uint64_t* pMinus2 = nullptr;
    uint64_t* qMinus2 = nullptr;
    uint64_t* blindE = nullptr;
    uint64_t* blindP = nullptr;
    uint64_t* blindQ = nullptr;

    bool matches(const rsa_key& key) const {
        return key.n.compareSigned(n) == 0 && key.e.compareSigned(e) == 0 &&
               key.p.compareSigned(p) == 0 && key.q.compareSigned(q) == 0 &&
               key.qinv.compareSigned(qinv) == 0;
    }

    // Prepares the key's numbers; false when p, q or n is not an odd number above 1, qinv or e
    // is negative, or memory runs out.
    bool make(const rsa_key& key) {
        if (key.n.copyTo(n) != mp_int::Ok || key.e.copyTo(e) != mp_int::Ok ||
            key.p.copyTo(p) != mp_int::Ok || key.q.copyTo(q) != mp_int::Ok ||
            key.qinv.copyTo(qinv) != mp_int::Ok || e.sign != 0 || qinv.sign != 0 || !modN.set(n) ||
            !modP.set(p) || !modQ.set(q)) {
            return false;
        }
        const int ln = modN.limbs();
        const int lp = modP.limbs();
        const int lq = modQ.limbs();
        eLimbs = (e.bitCount() + 63) / 64;
        if (eLimbs == 0) {
            eLimbs = 1;
        }
        scratchWords = modN.scratchWords();
        for (const MontgomeryModulus* m : {&modP, &modQ}) {
            if (m->scratchWords() > scratchWords) {
                scratchWords = m->scratchWords();
            }
        }
        const int qinvLimbs = secretLimbs(qinv);
        const size_t total = static_cast<size_t>(eLimbs + 3 * lp + 2 * lq + ln);
        Limbs scratch(scratchWords + static_cast<size_t>(qinvLimbs + lp));
        if (!words.allocate(total) || scratch.get() == nullptr) {
            return false;
        }
        e64 = words.get();
        qinvR = e64 + eLimbs;
        pMinus2 = qinvR + lp;
        qMinus2 = pMinus2 + lp;
        blindE = qMinus2 + lq;
        blindP = blindE + ln;
        blindQ = blindP + lp;
        Montgomery64::loadLimbs(e, e64, eLimbs);
        // qinv R mod p: qinv reduced, then multiplied by R^2 / R.
        uint64_t* s = scratch.get();
        uint64_t* qinv64 = s + scratchWords;
        uint64_t* reduced = qinv64 + qinvLimbs;
        Montgomery64::loadLimbs(qinv, qinv64, qinvLimbs);
        modP.reduce(reduced, qinv64, qinvLimbs, s);
        modP.multiply(qinvR, reduced, modP.rr(), s);
        mp_int t;
        if (p.subtractDigit(2, t) != mp_int::Ok) {
            return false;
        }
        Montgomery64::loadLimbs(t, pMinus2, lp);
        if (q.subtractDigit(2, t) != mp_int::Ok) {
            return false;
        }
        Montgomery64::loadLimbs(t, qMinus2, lq);
        return true;
    }

    // outP = gp^ep mod p and outQ = gq^eq mod q (gp below p, gq below q; exponents of
    // expP and expQ limbs), constant time; the two together when p and q have as many limbs.
    bool powerHalves(const uint64_t* gp, const uint64_t* ep, int expP, uint64_t* outP,
                     const uint64_t* gq, const uint64_t* eq, int expQ, uint64_t* outQ) const {
        if (modP.limbs() == modQ.limbs() && expP == expQ) {
            const uint64_t* const base[2] = {gp, gq};
            const uint64_t* const exp[2] = {ep, eq};
            const uint64_t* const m[2] = {modP.modulus(), modQ.modulus()};
            const uint64_t* const rr[2] = {modP.rr(), modQ.rr()};
            uint64_t* const out[2] = {outP, outQ};
            return Montgomery64::powerConstantTimePair(base, exp, expP, m, rr, modP.limbs(), out);
        }
        return Montgomery64::powerConstantTime(gp, ep, expP, modP.modulus(), modP.rr(),
                                               modP.limbs(), outP) &&
               Montgomery64::powerConstantTime(gq, eq, expQ, modQ.modulus(), modQ.rr(),
                                               modQ.limbs(), outQ);
    }

    // Fresh blinding values for a random r into rE, rInvP and rInvQ (Montgomery forms).
    bool freshBlinding(uint64_t* rE, uint64_t* rInvP, uint64_t* rInvQ, LogBase& log) const {
        const int ln = modN.limbs();
        const int lp = modP.limbs();
        const int lq = modQ.limbs();
        Limbs work(scratchWords + static_cast<size_t>(2 * ln + 2 * lp + 2 * lq));
        if (work.get() == nullptr) {
            log.logError("Memory error");
            return false;
        }
        uint64_t* s = work.get();
        uint64_t* raw = s + scratchWords;
        uint64_t* r = raw + ln;
        uint64_t* rp = r + ln;
        uint64_t* rq = rp + lp;
        uint64_t* invP = rq + lq;
        uint64_t* invQ = invP + lp;
        const int nBytes = n.unsignedByteCount();
        for (int attempt = 0; attempt < kAttempts; ++attempt) {
            DataBuffer rb;
            rb.m_secure = true;
            if (!genRandomBytesLogged(static_cast<uint32_t>(nBytes), rb, log)) {
                return false;
            }
            mp_int rv;
            const bool loaded = rv.loadUnsignedBytes(rb.getData(), static_cast<int>(rb.getSize()));
            rb.secureClear();
            if (!loaded) {
                log.logError("Memory error");
                return false;
            }
            Montgomery64::loadLimbs(rv, raw, ln);
            modN.reduce(r, raw, ln, s);
            modP.reduce(rp, r, ln, s);
            modQ.reduce(rq, r, ln, s);
            // r^-1 = r^(p - 2) mod p: an extended Euclid's steps would depend on r and p.
            if (!powerHalves(rp, pMinus2, lp, invP, rq, qMinus2, lq, invQ)) {
                break;
            }
            const bool aboveOne = r[0] > 1 || !isZero(r + 1, ln - 1);
            if (!aboveOne || isZero(invP, lp) || isZero(invQ, lq)) {
                continue;
            }
            // r^e with the public exponent; then the three values into Montgomery form.
            if (!Montgomery64::powerVariableTime(r, e64, eLimbs, modN.modulus(), modN.rr(), ln,
                                                 raw)) {
                break;
            }
            modN.multiply(rE, raw, modN.rr(), s);
            modP.multiply(rInvP, invP, modP.rr(), s);
            modQ.multiply(rInvQ, invQ, modQ.rr(), s);
            return true;
        }
        log.logError("Failed to make an RSA blinding value.");
        return false;
    }
};

struct RsaPrivateCache::PublicSetup {
    // The numbers the set-up was made from, to notice a change.
    mp_int n;
    mp_int e;
    MontgomeryModulus modN;
    int eLimbs = 0;
    Limbs e64;

    bool matches(const rsa_key& key) const {
        return key.n.compareSigned(n) == 0 && key.e.compareSigned(e) == 0;
    }

    // False when n is not an odd number above 1, e is negative, or memory runs out.
    bool make(const rsa_key& key) {
        if (key.n.copyTo(n) != mp_int::Ok || key.e.copyTo(e) != mp_int::Ok || e.sign != 0 ||
            !modN.setPublic(n)) {
            return false;
        }
        eLimbs = Montgomery64::exponentLimbs(e, 1);
        if (!e64.allocate(static_cast<size_t>(eLimbs))) {
            return false;
        }
        Montgomery64::loadLimbs(e, e64.get(), eLimbs);
        return true;
    }
};

RsaPrivateCache::RsaPrivateCache() = default;

RsaPrivateCache::~RsaPrivateCache() = default;

void RsaPrivateCache::reset() {
    CritSecExitor guard(&m_lock);
    m_setup.reset();
    m_public.reset();
    m_uses = 0;
}

bool RsaPrivateCache::publicOperation(const rsa_key& key, const mp_int& x, mp_int& y) {
    y.setZero();
    const PublicSetup* s = nullptr;
    {
        CritSecExitor guard(&m_lock);
        if (m_public == nullptr || !m_public->matches(key)) {
            m_public.reset();
            std::unique_ptr<PublicSetup> made(new (std::nothrow) PublicSetup());
            if (made != nullptr && made->make(key)) {
                m_public = std::move(made);
            }
        }
        s = m_public.get();
    }
    if (s == nullptr) {
        return x.powerModulo(key.e, key.n, y) == mp_int::Ok;
    }
    const int ln = s->modN.limbs();
    Limbs work(2 * static_cast<size_t>(ln));
    if (work.get() == nullptr) {
        return false;
    }
    uint64_t* x64 = work.get();
    uint64_t* y64 = x64 + ln;
    Montgomery64::loadLimbs(x, x64, ln);
    if (!Montgomery64::powerVariableTime(x64, s->e64.get(), s->eLimbs, s->modN.modulus(),
                                         s->modN.rr(), ln, y64)) {
        return false;
    }
    if (Montgomery64::storeLimbs(y64, ln, y) != mp_int::Ok) {
        y.setZero();
        return false;
    }
    return true;
}

const RsaPrivateCache::Setup* RsaPrivateCache::setupFor(const rsa_key& key) {
    if (m_setup != nullptr && m_setup->matches(key)) {
        return m_setup.get();
    }
    m_setup.reset();
    m_uses = 0;
    std::unique_ptr<Setup> s(new (std::nothrow) Setup());
    if (s == nullptr || !s->make(key)) {
        return nullptr;
    }
    m_setup = std::move(s);
    return m_setup.get();
}

bool RsaPrivateCache::nextBlinding(const Setup& s, uint64_t* rE, uint64_t* rInvP, uint64_t* rInvQ,
                                   LogBase& log) {
    const size_t ln = static_cast<size_t>(s.modN.limbs());
    const size_t lp = static_cast<size_t>(s.modP.limbs());
    const size_t lq = static_cast<size_t>(s.modQ.limbs());
    Limbs scratch(s.scratchWords);
    if (scratch.get() == nullptr) {
        log.logError("Memory error");
        return false;
    }
    {
        CritSecExitor guard(&m_lock);
        if (m_uses > 0 && m_uses < kBlindingUses && m_setup.get() == &s) {
            // r -> r^2: (r^2)^e = (r^e)^2 and (r^2)^-1 = (r^-1)^2, each kept times R.
            s.modN.multiply(s.blindE, s.blindE, s.blindE, scratch.get());
            s.modP.multiply(s.blindP, s.blindP, s.blindP, scratch.get());
            s.modQ.multiply(s.blindQ, s.blindQ, s.blindQ, scratch.get());
            std::memcpy(rE, s.blindE, ln * sizeof(uint64_t));
            std::memcpy(rInvP, s.blindP, lp * sizeof(uint64_t));
            std::memcpy(rInvQ, s.blindQ, lq * sizeof(uint64_t));
            ++m_uses;
            return true;
        }
    }
    // A fresh r, drawn outside the lock.
    if (!s.freshBlinding(rE, rInvP, rInvQ, log)) {
        return false;
    }
    CritSecExitor guard(&m_lock);
    if (m_setup.get() == &s) {
        std::memcpy(s.blindE, rE, ln * sizeof(uint64_t));
        std::memcpy(s.blindP, rInvP, lp * sizeof(uint64_t));
        std::memcpy(s.blindQ, rInvQ, lq * sizeof(uint64_t));
        m_uses = 1;
    }
    return true;
}

bool RsaPrivateCache::privateOperation(const rsa_key& key, const mp_int& x, mp_int& y,
                                       LogBase& log) {
    y.setZero();
    const Setup* s = nullptr;
    {
        CritSecExitor guard(&m_lock);
        s = setupFor(key);
    }
    if (s == nullptr) {
        log.logError("Failed to make an RSA blinding value.");
        return false;
    }
    const int ln = s->modN.limbs();
    const int lp = s->modP.limbs();
    const int lq = s->modQ.limbs();
    const int expP = Montgomery64::exponentLimbs(key.dp, lp);
    const int expQ = Montgomery64::exponentLimbs(key.dq, lq);
    const int expBoth = lp == lq ? (expP > expQ ? expP : expQ) : 0;
    const int ep = expBoth != 0 ? expBoth : expP;
    const int eq = expBoth != 0 ? expBoth : expQ;
    const int ly = lp + lq > ln ? lp + lq : ln;
    Limbs work(s->scratchWords + static_cast<size_t>(4 * ln + 4 * lp + 3 * lq + ep + eq + ly));
    if (work.get() == nullptr) {
        log.logError("Memory error");
        return false;
    }
    uint64_t* scratch = work.get();
    uint64_t* rE = scratch + s->scratchWords;
    uint64_t* rInvP = rE + ln;
    uint64_t* rInvQ = rInvP + lp;
    uint64_t* x64 = rInvQ + lq;
    uint64_t* xb = x64 + ln;
    uint64_t* check = xb + ln;
    uint64_t* xp = check + ln;
    uint64_t* xq = xp + lp;
    uint64_t* m1 = xq + lq;
    uint64_t* m2 = m1 + lp;
    uint64_t* h = m2 + lq;
    uint64_t* dp = h + lp;
    uint64_t* dq = dp + ep;
    uint64_t* y64 = dq + eq;  // ly words
    if (!nextBlinding(*s, rE, rInvP, rInvQ, log)) {
        return false;
    }
    // x r^e mod n, then mod p and mod q.
    Montgomery64::loadLimbs(x, x64, ln);
    s->modN.multiply(xb, x64, rE, scratch);
    s->modP.reduce(xp, xb, ln, scratch);
    s->modQ.reduce(xq, xb, ln, scratch);
    // (x r^e)^dp = x^dp r mod p, as e dp = 1 mod p - 1; the same mod q.
    Montgomery64::loadLimbs(key.dp, dp, ep);
    Montgomery64::loadLimbs(key.dq, dq, eq);
    if (!s->powerHalves(xp, dp, ep, m1, xq, dq, eq, m2)) {
        log.logError("Memory error");
        return false;
    }
    // Times r^-1 (kept times R): m1 = x^dp mod p, m2 = x^dq mod q.
    s->modP.multiply(m1, m1, rInvP, scratch);
    s->modQ.multiply(m2, m2, rInvQ, scratch);
    // h = (m1 - m2) qinv mod p, with qinv kept times R; y = m2 + h q.
    s->modP.reduce(h, m2, lq, scratch);
    s->modP.subtract(h, m1, h);
    s->modP.multiply(h, h, s->qinvR, scratch);
    multiplyAdd(y64, h, lp, s->modQ.modulus(), lq, m2, lq);
    // y < p q = n: its limbs above n's are zero. y^e must give x back.
    if (!Montgomery64::powerVariableTime(y64, s->e64, s->eLimbs, s->modN.modulus(), s->modN.rr(),
                                         ln, check)) {
        log.logError("Memory error");
        return false;
    }
    // public data: y^e and the input x, equal unless a fault or a wrong key number made y
    if (std::memcmp(check, x64, static_cast<size_t>(ln) * sizeof(uint64_t)) != 0 ||
        !isZero(y64 + ln, ly - ln)) {
        log.logError("RSA private key operation failed its check.");
        return false;
    }
    if (Montgomery64::storeLimbs(y64, ln, y) != mp_int::Ok) {
        y.setZero();
        log.logError("Memory error");
        return false;
    }
    return true;
}

}  // namespace zavora
