// The key container's calls into the certificate layer: the PKCS #8
// protection of lib/pki/pkcs, and a stand-in for the PEM container, which
// fails with a message that names what is missing.

#include "crypto/pk/KeyPemHooks.h"

#include "core/log/LogBase.h"
#include "core/buffer/DataBuffer.h"
#include "pki/asn1/Asn1.h"
#include "pki/pkcs/Pkcs8.h"

namespace zavora {

bool keyHookIsPkcs8Encrypted(Asn1& root, LogBase& log) {
    return root.isSequence() && Pkcs8::isPkcs8Encrypted(root, log);
}

bool keyHookPkcs8Decrypt(Asn1& root, XString& password, _zvPublicKey& key, int32_t& failPoint,
                         LogBase& log) {
    DataBuffer decrypted;
    decrypted.m_secure = true;
    int fp = 0;
    const bool ok = Pkcs8::pkcs8_decrypt(root, password, decrypted, &key, fp, log);
    failPoint = fp;
    return ok;
}

bool keyHookPkcs8Encrypt(DataBuffer& keyDer, XString& password, int32_t cipherAlg, int32_t keyBits,
                         int32_t ivLen, DataBuffer& out, LogBase& log) {
    return Pkcs8::getPkcs8Encrypted(keyDer, password, cipherAlg, keyBits,
                                    static_cast<uint32_t>(ivLen), out, log);
}

bool keyHookLoadPem(bool /*wantPrivate*/, XString& /*password*/, XString& /*text*/,
                    _zvPublicKey& /*key*/, LogBase& log) {
    log.logError("PEM key files are not supported in this build.");
    return false;
}

}  // namespace zavora
