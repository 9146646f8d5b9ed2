#pragma once
// What one RSA key keeps between its operations (rsa_key::m_private). For the public
// operation: n prepared for Montgomery arithmetic (R^2 mod n by long division, n being public)
// and e in limbs, as a verifier of many signatures by one key wants. For the private ones:
//  - the set-up made on the first operation: n, p and q prepared for Montgomery arithmetic
//    (limbs, -1/m mod 2^64, R^2 mod m, made without a division), qinv R mod p, p - 2, q - 2
//    and e in limbs;
//  - the blinding values for a random r: r^e R mod n, r^-1 R mod p and r^-1 R mod q. Each
//    operation squares them (r becomes r^2, still unknown outside and still invertible); after
//    kBlindingUses operations a fresh r is drawn.
// A change of the key's numbers since the set-up was made (a loader that does not clear the
// key first) makes both again. Its own lock makes it safe to share between threads that use
// the same key; the key's owner must not change the key's numbers while an operation runs
// (rsa_key's rule). Everything is wiped when reset or destroyed.

#include <cstdint>
#include <memory>

#include "core/base/ZavoraCritSec.h"

namespace zavora {

class LogBase;
class mp_int;
class rsa_key;

class RsaPrivateCache {
public:
    // Operations served by one random r.
    static constexpr int kBlindingUses = 32;

    RsaPrivateCache();
    ~RsaPrivateCache();
    RsaPrivateCache(const RsaPrivateCache&) = delete;
    RsaPrivateCache& operator=(const RsaPrivateCache&) = delete;

    // y = x^d mod n for 0 <= x < n with the key's CRT numbers: x is multiplied by r^e, each
    // half runs the constant-time exponentiation and is multiplied by r^-1 mod p or mod q, the
    // halves are recombined with qinv, and y^e must give x back (a fault in dp, dq or qinv
    // would otherwise hand out a value that factors n). Every reduction modulo p or q goes
    // through Montgomery products (no division, whose time depends on the values). False, y
    // zero, with "RSA private key operation failed its check.", "Failed to make an RSA
    // blinding value." (or the random source's message), or "Memory error" for a key whose
    // numbers cannot be prepared (p or q even or below 3) or when memory runs out.
    bool privateOperation(const rsa_key& key, const mp_int& x, mp_int& y, LogBase& log);

    // y = x^e mod n for 0 <= x < n with the key's n and e, over the kept public set-up (made
    // when missing or when n or e changed). A key whose n is even or below 3, or whose e is
    // negative, takes mp_int::powerModulo. False, y zero, when memory runs out or the
    // exponentiation fails.
    bool publicOperation(const rsa_key& key, const mp_int& x, mp_int& y);

    // Forgets the set-up and the blinding values (the key's numbers are changing).
    void reset();

    // The set-up of one key's numbers, and of its public numbers alone (defined in the source).
    struct Setup;
    struct PublicSetup;

private:
    // Under m_lock: the set-up for the key's current numbers, made when missing or stale
    // (which also drops the blinding values). Null when it cannot be made.
    const Setup* setupFor(const rsa_key& key);
    // The blinding values for the next operation into rE (n's limbs), rInvP and rInvQ (p's
    // and q's), squared from the kept ones or made from a fresh r. False, logged, when no
    // value could be made.
    bool nextBlinding(const Setup& s, uint64_t* rE, uint64_t* rInvP, uint64_t* rInvQ, LogBase& log);

    ZavoraCritSec m_lock;
    std::unique_ptr<Setup> m_setup;
    std::unique_ptr<PublicSetup> m_public;
    int m_uses = 0;  // 0: no blinding values kept
};

}  // namespace zavora
