#pragma once
// The OAuth 1.0a parameters of one HTTP object.

#include <cstdint>

#include "core/base/ZavoraQSorter.h"
#include "core/buffer/DataBuffer.h"
#include "core/text/StringBuffer.h"

namespace zavora {

// The values from which the OAuth 1.0a Authorization value is built, and
// the comparison that orders the signature's name/value parameters. The
// secrets, the nonce, the signature and the RSA key are marked secure and
// wiped when the object is destroyed.
class OAuth1Params : public ZavoraQSorter {
public:
    OAuth1Params();
    // Wipes the consumer secret, token secret, nonce, signature and RSA key.
    ~OAuth1Params() override;
    OAuth1Params(const OAuth1Params&) = delete;
    OAuth1Params& operator=(const OAuth1Params&) = delete;

    // `a` and `b` point to StringPair* cells: by name, then by value, both
    // in byte order (whatever the mode).
    int32_t compare(int32_t mode, const void* a, const void* b) override;

    // Wipes the secret members.
    void secureClearSecrets();

    StringBuffer realm;
    StringBuffer consumerKey;
    StringBuffer consumerSecret;
    StringBuffer token;
    StringBuffer tokenSecret;
    // "HMAC-SHA1" is used when empty.
    StringBuffer signatureMethod;
    // Written for every signature.
    StringBuffer timestamp;
    StringBuffer nonce;
    // "oob" is used when empty.
    StringBuffer callback;
    StringBuffer verifier;
    // DER private key for the RSA signature methods.
    DataBuffer rsaPrivateKey;
    // The last signature computed.
    StringBuffer signature;
};

}  // namespace zavora
