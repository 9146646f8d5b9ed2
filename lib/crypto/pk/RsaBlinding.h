#pragma once
// The blinding values of one RSA private key, kept between private operations: r^e mod n and
// r^-1 mod p, r^-1 mod q for a random r. A fresh r costs two modular inverses and r^e; each
// later operation squares the three values instead (r becomes r^2, still unknown outside and
// still invertible), and after kUses operations a fresh r is drawn. The key owns one
// (rsa_key::m_blinding); its own lock makes it safe to share between threads that use the
// same key.

#include <cstdint>

#include "core/base/ZavoraCritSec.h"
#include "crypto/bignum/mp_int.h"

namespace zavora {

class LogBase;
class rsa_key;

class RsaBlinding {
public:
    // Operations served by one random r.
    static constexpr int kUses = 32;

    RsaBlinding() = default;
    RsaBlinding(const RsaBlinding&) = delete;
    RsaBlinding& operator=(const RsaBlinding&) = delete;

    // The values for the next private operation with the key (its n, e, p and q; a change of
    // them since the last call draws a fresh r). False with "Failed to make an RSA blinding
    // value." (or the random source's message) when no value could be made; the outputs are
    // then unspecified.
    bool next(const rsa_key& key, mp_int& rE, mp_int& rInvP, mp_int& rInvQ, LogBase& log);

    // Forgets the values (the key's numbers are changing).
    void reset();

private:
    // Draws r and computes the three values; false when they cannot be made.
    static bool fresh(const rsa_key& key, mp_int& rE, mp_int& rInvP, mp_int& rInvQ,
                      LogBase& log);

    ZavoraCritSec m_lock;
    int m_uses = 0;  // 0: nothing kept
    // The key the values belong to, and the values.
    mp_int m_n;
    mp_int m_e;
    mp_int m_p;
    mp_int m_rE;
    mp_int m_rInvP;
    mp_int m_rInvQ;
};

}  // namespace zavora
