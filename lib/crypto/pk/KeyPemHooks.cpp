// The key container's calls into the certificate layer: the PKCS #8
// protection and the PEM container of lib/pki/pkcs.

#include "crypto/pk/KeyPemHooks.h"

#include "core/log/LogBase.h"
#include "core/buffer/DataBuffer.h"
#include "pki/asn1/Asn1.h"
#include "pki/pkcs/ClsPem.h"
#include "pki/pkcs/Pkcs8.h"

namespace zavora {

bool keyHookIsPkcs8Encrypted(Asn1& root, LogBase& log) {
    // The sequence test comes first, so the PKCS #8 check is not called on another kind of node.
    return root.isSequence() && Pkcs8::isPkcs8Encrypted(root, log);
}

bool keyHookPkcs8Decrypt(Asn1& root, XString& password, _zvPublicKey& key, int32_t& failPoint,
                         LogBase& log) {
    DataBuffer decrypted;
    // The plaintext key lands in this local buffer, so it is marked secure before the call; the
    // caller receives the key through `key` alone.
    decrypted.m_secure = true;
    int fp = 0;
    const bool ok = Pkcs8::pkcs8_decrypt(root, password, decrypted, &key, fp, log);
    // Copied whatever the result, so that the caller can read it after a failure too.
    failPoint = fp;
    return ok;
}

bool keyHookPkcs8Encrypt(DataBuffer& keyDer, XString& password, int32_t cipherAlg, int32_t keyBits,
                         int32_t ivLen, DataBuffer& out, LogBase& log) {
    return Pkcs8::getPkcs8Encrypted(keyDer, password, cipherAlg, keyBits,
                                    static_cast<uint32_t>(ivLen), out, log);
}

bool keyHookLoadPem(bool wantPrivate, XString& password, XString& text, _zvPublicKey& key,
                    LogBase& log) {
    ClsPem* pem = ClsPem::createNew();
    if (pem == nullptr) {
        return false;
    }
    (void)pem->loadPem(text, password, log);
    // The load result is ignored, so success depends on whether the container yields a key of the
    // wanted kind.
    const bool ok = wantPrivate ? pem->getFirstValidPrivateKey(key, log)
                                : pem->getFirstValidPublicKey(key, log);
    // The container is released on both outcomes, after the key has been taken from it.
    pem->decRefCountChecked();
    return ok;
}

}  // namespace zavora
