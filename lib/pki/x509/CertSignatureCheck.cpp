#include "pki/x509/CertSignatureCheck.h"

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "crypto/pk/rsa_key.h"

namespace zavora {

bool certRsaPkcs1Verify(rsa_key& /*key*/, const DataBuffer& /*signature*/,
                        const DataBuffer& /*digest*/, HashAlgorithmId /*hashId*/, bool& valid,
                        LogBase& log) {
    valid = false;
    log.logError("RSA signature verification is not available.");
    return false;
}

bool certRsaPssVerify(rsa_key& /*key*/, const DataBuffer& /*signature*/,
                      const DataBuffer& /*digest*/, HashAlgorithmId /*hashId*/,
                      HashAlgorithmId /*mgfHashId*/, bool& valid, LogBase& log) {
    valid = false;
    log.logError("RSA-PSS signature verification is not available.");
    return false;
}

bool certDsaVerify(const DataBuffer& /*spkiDer*/, const DataBuffer& /*signature*/,
                   const DataBuffer& /*digest*/, bool& valid, LogBase& log) {
    valid = false;
    log.logError("DSA signature verification is not available.");
    return false;
}

bool certEcdsaVerify(const DataBuffer& /*spkiDer*/, const DataBuffer& /*signature*/,
                     const DataBuffer& /*digest*/, bool& valid, LogBase& log) {
    valid = false;
    log.logError("ECDSA signature verification is not available.");
    return false;
}

}  // namespace zavora
