#include "pki/x509/CertSignatureCheck.h"

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "crypto/asn1/Asn1.h"
#include "crypto/ec/EcArith.h"
#include "crypto/ec/zvEccKey.h"
#include "crypto/pk/DsaVerify.h"
#include "crypto/pk/KeyAsn.h"
#include "crypto/pk/Pkcs1Padding.h"
#include "crypto/pk/RsaOperations.h"
#include "crypto/pk/dsa_key.h"
#include "crypto/pk/rsa_key.h"
#include "crypto/pk/zvPublicKey.h"

namespace zavora {

namespace {

// The public key of an elliptic-curve SubjectPublicKeyInfo, read by the key
// forms' loader (named curves, and explicit parameters equal to a named
// curve), then checked to be a point of the curve: the arithmetic assumes one.
bool loadEcSpki(const DataBuffer& spkiDer, _zvEccKey& key, LogBase& log) {
    DataBuffer point;
    if (!key.loadEccDer(spkiDer, log) || !key.exportPublicPoint(point, log)) {
        key.clearEccKey();
        return false;
    }
    const uint32_t size = key.m_curve.m_byteSize;
    const uint8_t* xy = point.getData() + 1;
    EcParams c;
    if (!loadEcParams(key.m_curve, c) || key.m_point.x.compareMagnitude(c.pInt) >= 0 ||
        key.m_point.y.compareMagnitude(c.pInt) >= 0 ||
        !ecIsOnCurve(c, EcFieldKind::Montgomery, xy, xy + size)) {
        log.logError("Invalid ECC public key point.");
        key.clearEccKey();
        return false;
    }
    return true;
}

}  // namespace

bool certRsaPkcs1Verify(rsa_key& key, const DataBuffer& signature, const DataBuffer& digest,
                        HashAlgorithmId hashId, bool& valid, LogBase& log) {
    valid = false;
    if (digest.getSize() != hashLength(hashId)) {
        log.logError("The digest does not fit the signature algorithm.");
        return false;
    }
    // The v1.5 check that names its hash by the digest's length (the same
    // four hashes as the certificate algorithms), builds the whole expected
    // block and compares it, with no retry on reversed bytes.
    return verifyHashSsh(signature.getData(), signature.getSize(), digest.getData(),
                         digest.getSize(), valid, key, log);
}

bool certRsaPssVerify(rsa_key& key, const DataBuffer& signature, const DataBuffer& digest,
                      HashAlgorithmId hashId, HashAlgorithmId mgfHashId, int32_t saltLen,
                      bool& valid, LogBase& log) {
    valid = false;
    DataBuffer em;
    if (signature.getSize() == 0 || signature.getSize() > (key.getModulusBitLen() + 7) / 8 ||
        !rsaKeyOperation(signature.getData(), signature.getSize(), 0, key, true, em, log)) {
        log.logError("Failed to open the RSA-PSS signature.");
        return false;
    }
    if (em.getSize() == 0 || em.lastByte() != 0xBC) {
        log.logError("Invalid PSS padding.");
        return true;
    }
    // The salt length and the MGF1 hash are the ones the algorithm names,
    // with no retries under other hashes.
    bool verified = false;
    if (!pssDecodeSaltLen(digest.getData(), digest.getSize(), hashId, em.getData(), em.getSize(),
                          mgfHashId, saltLen, key.getModulusBitLen(), verified, log)) {
        return true;
    }
    valid = verified;
    return true;
}

bool certDsaVerify(const DataBuffer& spkiDer, const DataBuffer& signature, const DataBuffer& digest,
                   bool& valid, LogBase& log) {
    valid = false;
    dsa_key key;
    AsnRef spki(decodeDerBytes(spkiDer.getData(), spkiDer.getSize(), log));
    if (spki.get() == nullptr || !key.loadDsaPkcs8Asn(*spki.get(), log) || key.isPrivate()) {
        log.logError("Failed to load DSA public key.");
        return false;
    }
    return dsaVerifyDerSig(signature.getData(), signature.getSize(), digest.getData(),
                           digest.getSize(), key, valid, log);
}

bool certEcdsaVerify(const DataBuffer& spkiDer, const DataBuffer& signature,
                     const DataBuffer& digest, bool& valid, LogBase& log) {
    valid = false;
    _zvEccKey key;
    if (!loadEcSpki(spkiDer, key, log)) {
        log.logError("Failed to load ECC public key.");
        return false;
    }
    log.logDataUint32("modulusBitLen", key.getCurveBitLength());
    return ecdsaVerifyDerOnly(key, signature.getData(), signature.getSize(), digest.getData(),
                              digest.getSize(), valid, log);
}

}  // namespace zavora
