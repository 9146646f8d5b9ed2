#pragma once
// Helpers of the DSA tests: loading a key from DER through the tree loaders.

#include <string>

#include "crypto/pk/dsa_key.h"
#include "support/Hex.h"

namespace dsatest {

// Decodes the DER and loads it with loadDsaPkcs1Asn when it is a SEQUENCE of
// six INTEGERs, else with loadDsaPkcs8Asn. False when either fails.
bool loadDer(const zvtest::Bytes& der, zavora::dsa_key& key, zavora::LogBase& log);
// The file of tests/data/crypto/dsakey.
std::string fixturePath(const std::string& name);
// The DER inside a PEM file of tests/data/crypto/dsakey.
zvtest::Bytes fixtureDer(const std::string& name);
// The big-endian bytes of the number (empty for zero).
zvtest::Bytes numberBytes(const zavora::mp_int& v);

}  // namespace dsatest
