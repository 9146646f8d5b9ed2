// Stand-ins for the PKCS #8 protection and the PEM container, which the
// certificate layer provides: each fails with a message that names what is
// missing. The recognition of an EncryptedPrivateKeyInfo is its shape only.

#include "crypto/pk/KeyPemHooks.h"

#include "core/log/LogBase.h"
#include "core/text/StringBuffer.h"
#include "pki/asn1/Asn1.h"

namespace zavora {

bool keyHookIsPkcs8Encrypted(Asn1& root, LogBase& /*log*/) {
    // SEQUENCE of 2 or 3 elements whose first is a SEQUENCE (the algorithm),
    // or the PKCS #7 data OID followed by a SEQUENCE.
    const int32_t n = root.numParts();
    Asn1* first = root.getPart(0);
    if (!root.isSequence() || n < 2 || n > 3 || first == nullptr) {
        return false;
    }
    if (first->isSequence()) {
        return true;
    }
    StringBuffer oid;
    Asn1* second = root.getPart(1);
    return first->isOid() && first->getOidText(oid) && oid.equals("1.2.840.113549.1.7.1") &&
           second != nullptr && second->isSequence();
}

bool keyHookPkcs8Decrypt(Asn1& /*root*/, XString& /*password*/, _zvPublicKey& /*key*/,
                         int32_t& failPoint, LogBase& log) {
    failPoint = 0;
    log.logError("Encrypted PKCS8 keys are not supported in this build.");
    return false;
}

bool keyHookPkcs8Encrypt(DataBuffer& /*keyDer*/, XString& /*password*/, int32_t /*cipherAlg*/,
                         int32_t /*keyBits*/, int32_t /*ivLen*/, DataBuffer& /*out*/,
                         LogBase& log) {
    log.logError("Encrypted PKCS8 keys are not supported in this build.");
    return false;
}

bool keyHookLoadPem(bool /*wantPrivate*/, XString& /*password*/, XString& /*text*/,
                    _zvPublicKey& /*key*/, LogBase& log) {
    log.logError("PEM key files are not supported in this build.");
    return false;
}

}  // namespace zavora
