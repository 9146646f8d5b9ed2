#pragma once
// DSA signature verification (FIPS 186-4 section 4.7) in the three forms the
// library meets: DER (X.509, TLS), the SSH "ssh-dss" blob and the bare 40-byte
// r || s; and the SSH fingerprint of a DSA public key. There is no DSA signing.

#include <cstdint>

namespace zavora {

class LogBase;
class StringBuffer;
class dsa_key;
class mp_int;

// Each verifier clears `valid` first and returns whether the check ran: a
// well-formed signature that does not match is true with `valid` clear, a
// failure (with the reason in the log) is false with `valid` clear. Callers
// test both. The hash is cut to its leftmost min(N, hash bits) bits, N being
// the bit length of q, as FIPS 186-4 prescribes. The functions keep no state
// and only read the key.

// The core check with r and s: "null hash input in DSA verify" for a missing
// or empty hash, "Invalid r/s in DSA signature validation" unless 0 < r < q
// and 0 < s < q.
bool dsaVerifyRs(const mp_int& r, const mp_int& s, const uint8_t* hash, uint32_t hashLen,
                 const dsa_key& key, bool& valid, LogBase& log);
// A DER SEQUENCE { INTEGER r, INTEGER s }, read strictly (decodeDerSignature):
// BER forms, trailing bytes and non-minimal or negative INTEGERs are refused.
// "null input to DSA verify" for a missing signature or hash.
bool dsaVerifyDerSig(const uint8_t* sig, uint32_t sigLen, const uint8_t* hash, uint32_t hashLen,
                     const dsa_key& key, bool& valid, LogBase& log);
// An SSH signature: 40 bytes are r || s; anything else is the blob of the SSH
// string "ssh-dss" ("Expected ssh-dss") and the string of r || s, whose length
// is skipped ("Failed to get r/s" when fewer than 40 bytes follow it). The
// hash is the data itself when preHashed, else its SHA-1 digest (RFC 4253).
// Log context "dssVerifySig".
bool dssVerifySig(const dsa_key& key, const uint8_t* sig, uint32_t sigLen, bool preHashed,
                  const uint8_t* data, uint32_t dataLen, bool& valid, LogBase& log);
// "ssh-dss <bits of p> <MD5 of the public-key blob as aa:bb:...>" into the
// cleared output; the blob is the SSH string "ssh-dss" and the mpints of p,
// q, g and y. False only when memory runs out.
bool sshDssFingerprint(const dsa_key& key, StringBuffer& out);

}  // namespace zavora
