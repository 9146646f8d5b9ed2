#pragma once
// Helpers of the elliptic-curve tests: keys from hex, digests, openssl's text forms.

#include <string>
#include <vector>

#include "crypto/ec/zvEccKey.h"
#include "support/Hex.h"

namespace ectest {

// A public key on the named curve with the affine point (x, y); fails the test when the curve
// does not load.
void setPublicKey(zavora::_zvEccKey& key, const char* curve, const zvtest::Bytes& x,
                  const zvtest::Bytes& y);
// A private key on the named curve with the scalar (the point left zero).
void setPrivateKey(zavora::_zvEccKey& key, const char* curve, const zvtest::Bytes& d);

// The EC key of PEM text read through the key container's PEM path (its first private key
// with wantPrivate, else its first public key); fails the test when it does not load.
void loadPemKey(const std::string& pem, bool wantPrivate, zavora::_zvEccKey& key);

// The digest of the bytes with a hash named as Wycheproof names it ("SHA-224" from python's
// hashlib, the others from the library).
zvtest::Bytes digest(const std::string& sha, const zvtest::Bytes& msg);
// The digests of many messages at once (one python run for SHA-224).
std::vector<zvtest::Bytes> digests(const std::string& sha, const std::vector<zvtest::Bytes>& msgs);

// The bytes of a hex field of openssl's -text output ("priv:", "pub:", "Prime:" ...), the
// colon-separated lines after the label joined; empty when the label is absent.
zvtest::Bytes opensslHexField(const std::string& text, const std::string& label);

// The number of the bytes, as an integer.
void loadBytes(zavora::mp_int& v, const zvtest::Bytes& b);
// Exactly len big-endian bytes of the number.
zvtest::Bytes fixedBytes(const zavora::mp_int& v, size_t len);

}  // namespace ectest
