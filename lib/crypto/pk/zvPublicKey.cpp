/*
 * Owns one RSA, DSA, EC or Ed25519 key at a time and checks signatures with it. The kind is found
 * by testing the owning pointers, which relies on no more than one being non-null; initNewKey and
 * copyFrom keep to that by clearing before they build anything. The DigestInfo reader is static
 * and uses no key: it hands out a digest only after the decoding, the shape test and a re-encoding
 * all agree. The TLS 1.3 check hashes the content once, then goes to RSASSA-PSS for an RSA key or
 * to the DER-only ECDSA check for an EC key.
 */
#include "crypto/pk/zvPublicKey.h"

#include <new>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/text/StringBuffer.h"
#include "crypto/asn1/Asn1.h"
#include "crypto/bignum/mp_int.h"
#include "crypto/ec/zvEccKey.h"
#include "crypto/pk/DerSignature.h"
#include "crypto/pk/KeyAsn.h"
#include "crypto/pk/RsaOperations.h"
#include "crypto/pk/dsa_key.h"
#include "crypto/pk/rsa_key.h"
#include "crypto/pk/zvEd25519.h"

namespace zavora {

namespace {

// The held key of a class with a _zvKeyBase (RSA, DSA, EC), or null.
_zvKeyBase* keyBaseOf(const _zvPublicKey& k) {
    if (k.m_rsa != nullptr) {
        return k.m_rsa;
    }
    if (k.m_dsa != nullptr) {
        return k.m_dsa;
    }
    // With an Ed25519 key or an empty container this pointer is null as well, and that is how
    // callers learn that there is nowhere to keep attributes.
    return k.m_ecc;
}

// Whether the node or a node below it was read with a long-form length.
// (The encoder writes such a length again, so re-encoding does not show it;
// every DigestInfo is shorter than 128 bytes, so none is due.)
bool anyLongForm(Asn1& node) {
    if (node.m_longFormLength) {
        return true;
    }
    // The whole tree is walked because a long-form length may sit on an inner element, such as the
    // OID, while the outer SEQUENCE has a short one.
    for (int32_t i = 0; i < node.numParts(); ++i) {
        if (anyLongForm(*node.getPart(i))) {
            return true;
        }
    }
    return false;
}

// The DigestInfo's hash: a hash id with an OID whose digest has the length of
// the OCTET STRING; 0 when the block is not such a DigestInfo.
HashAlgorithmId digestInfoHash(Asn1& root) {
    Asn1* alg = root.getPart(0);
    Asn1* digest = root.getPart(1);
    // The parts were fetched before their number is known, so the null tests belong to the shape
    // test. Exactly two parts are allowed, which leaves no room for an extra element beside the
    // digest.
    if (!root.isSequence() || root.numParts() != 2 || alg == nullptr || !alg->isSequence() ||
        digest == nullptr || !digest->isOctetString() || !digest->m_primitive) {
        return 0;
    }
    const int32_t parts = alg->numParts();
    Asn1* oid = alg->getPart(0);
    Asn1* params = alg->getPart(1);
    StringBuffer oidText;
    if (parts < 1 || parts > 2 || oid == nullptr || !oid->getOidText(oidText)) {
        return 0;
    }
    // Parameters may be absent (params is null) or an empty NULL. Anything else is refused, so
    // that no unexamined bytes can ride along in the algorithm part.
    if (params != nullptr &&
        (params->m_tag != Asn1::kTagNull || params->m_tagClass != Asn1::kUniversal ||
         !params->m_primitive || params->m_contentLength != 0)) {
        return 0;
    }
    const HashAlgorithmId id = hashAlgIdFromOid(oidText);
    // The length ties the digest to its OID: with the SHA-256 OID an OCTET STRING of 32 bytes
    // passes and one of 20 bytes gives 0. An unknown OID gives id 0 and stops before hashLength is
    // asked.
    return id != 0 && digest->m_contentLength == hashLength(id) ? id : 0;
}

}  // namespace

_zvPublicKey::~_zvPublicKey() { clear(); }

_zvPublicKey* _zvPublicKey::createNewObject() { return new (std::nothrow) _zvPublicKey(); }

void _zvPublicKey::clear() {
    delete m_rsa;
    delete m_dsa;
    delete m_ecc;
    delete m_ed25519;
    // The pointers must go back to null, because the container is used again after clear() and the
    // destructor calls it once more; a stale pointer would be deleted twice.
    m_rsa = nullptr;
    m_dsa = nullptr;
    m_ecc = nullptr;
    m_ed25519 = nullptr;
}

bool _zvPublicKey::isEmpty() const {
    return m_rsa == nullptr && m_dsa == nullptr && m_ecc == nullptr && m_ed25519 == nullptr;
}

bool _zvPublicKey::initNewKey(KeyKindId kind) {
    // Clearing comes before the kind is looked at, so an unknown kind also costs the container its
    // earlier key.
    clear();
    switch (kind) {
        case kKindRsa:
            m_rsa = rsa_key::createNewObject();
            return m_rsa != nullptr;
        case kKindDsa:
            m_dsa = dsa_key::createNewObject();
            return m_dsa != nullptr;
        case kKindEcc:
            m_ecc = _zvEccKey::createNewObject();
            return m_ecc != nullptr;
        case kKindEd25519:
            m_ed25519 = new (std::nothrow) _zvEd25519();
            return m_ed25519 != nullptr;
        default:
            return false;
    }
}

bool _zvPublicKey::copyFrom(const _zvPublicKey& other) {
    // Without this test, copying a container onto itself would delete the key in clear() before it
    // could be read.
    if (&other == this) {
        return true;
    }
    clear();
    bool ok = true;
    if (other.m_rsa != nullptr) {
        ok = initNewKey(kKindRsa) && m_rsa->copyFrom(*other.m_rsa);
    } else if (other.m_dsa != nullptr) {
        ok = initNewKey(kKindDsa) && m_dsa->copyFrom(*other.m_dsa);
    } else if (other.m_ecc != nullptr) {
        ok = initNewKey(kKindEcc) && m_ecc->copyFrom(*other.m_ecc);
    } else if (other.m_ed25519 != nullptr) {
        // The new Ed25519 object starts with empty buffers, so appending makes an exact copy. A
        // public-only key has an empty m_privKey, and the copy therefore stays public.
        ok = initNewKey(kKindEd25519) && m_ed25519->m_pubKey.appendDb(other.m_ed25519->m_pubKey) &&
             m_ed25519->m_privKey.appendDb(other.m_ed25519->m_privKey);
    }
    // A copy that failed halfway is dropped, so callers never see a key with some of its numbers
    // missing.
    if (!ok) {
        clear();
    }
    return ok;
}

bool _zvPublicKey::isPrivateKey() const {
    if (m_rsa != nullptr) {
        return m_rsa->m_keyType == 1;
    }
    if (m_dsa != nullptr) {
        return m_dsa->m_keyType == 1;
    }
    if (m_ecc != nullptr) {
        return m_ecc->m_keyType == 1;
    }
    return m_ed25519 != nullptr && m_ed25519->m_privKey.getSize() != 0;
}

int _zvPublicKey::getBitLength() const {
    if (m_rsa != nullptr) {
        return static_cast<int>(m_rsa->getModulusBitLen());
    }
    if (m_dsa != nullptr) {
        return m_dsa->getBitLength();
    }
    if (m_ecc != nullptr) {
        return static_cast<int>(m_ecc->getCurveBitLength());
    }
    return 0;
}

bool _zvPublicKey::setKeyAttributes(const char* text, LogBase& log) {
    _zvKeyBase* key = keyBaseOf(*this);
    // Text for a key that cannot hold attributes is ignored and counts as success, so loading a
    // PEM block does not fail over it.
    return text == nullptr || key == nullptr || key->setKeyAttributes(text, log);
}

bool _zvPublicKey::getKeyAttributesText(StringBuffer& out, LogBase& log) {
    _zvKeyBase* key = keyBaseOf(*this);
    return key == nullptr || key->toKeyAttributesText(out, log);
}

bool _zvPublicKey::unpackCertVerifyAsn(const DataBuffer& block, DataBuffer& digest, LogBase& log) {
    LogContextExitor ctx(log, "unpackCertVerifyAsn");
    digest.clear();
    uint32_t consumed = 0;
    AsnRef root(DecodeToAsn(block.getData(), block.getSize(), consumed, log));
    if (root.get() == nullptr) {
        log.logError("Failed to decode digest ASN.1.");
        return false;
    }
    // The decoder stops at the end of the first element. Bytes after it are refused here, since
    // the digest could otherwise match while the rest of the block went unnoticed.
    if (consumed != block.getSize()) {
        log.logError("ASN.1 has additional data.");
        return false;
    }
    // Exactly the DER of one DigestInfo: re-encoding gives the same bytes.
    DataBuffer again;
    // The shape test comes first: a non-zero hash id proves that the root has two parts, which the
    // getPart(1) below depends on. The long-form test is separate because the encoder would
    // reproduce such a length and the byte comparison would still succeed.
    if (digestInfoHash(*root.get()) == 0 || anyLongForm(*root.get()) ||
        !root->encodeToDer(again, false, log) || !again.equals(block)) {
        log.logError("The DigestInfo is not well formed.");
        return false;
    }
    return root->getPart(1)->getContentBytes(digest) && digest.getSize() != 0;
}

bool _zvPublicKey::verifyTls13Signature(int32_t padding, HashAlgorithmId hashId,
                                        const DataBuffer& content, const DataBuffer& signature,
                                        bool& verified, LogBase& log) {
    LogContextExitor ctx(log, "verifyTls13Signature");
    verified = false;
    if (m_rsa == nullptr && m_ecc == nullptr) {
        log.logError("Need to support non-RSA/ECC keys...");
        return false;
    }
    // The padding matters for RSA keys only; an EC key ignores it. Any value other than 1 goes on
    // to the PSS check.
    if (m_rsa != nullptr && padding == 1) {
        log.logError("PKCS#1 v1.5 signatures are not allowed in TLS 1.3 CertificateVerify.");
        return false;
    }
    DataBuffer hash;
    // Both key kinds verify this hash, not the content itself. Its size also sets the PSS salt
    // length, for example 32 bytes with SHA-256.
    hashBytes(content.getData(), content.getSize(), hashId, hash);
    if (m_rsa != nullptr) {
        // RFC 8446 4.2.3: MGF1 with the signature's hash, and a salt as long
        // as that hash's output.
        const bool ok = verifyRsaPss(signature.getData(), signature.getSize(), hash.getData(),
                                     hash.getSize(), hashId, hashId,
                                     static_cast<int32_t>(hash.getSize()), *m_rsa, log);
        verified = ok;
        return ok;
    }
    return ecdsaVerifyDerOnly(*m_ecc, signature.getData(), signature.getSize(), hash.getData(),
                              hash.getSize(), verified, log);
}

UnshroudedKey2* UnshroudedKey2::createNewObject() { return new (std::nothrow) UnshroudedKey2(); }

bool ecdsaVerifyDerOnly(_zvEccKey& key, const uint8_t* sig, uint32_t sigLen, const uint8_t* hash,
                        uint32_t hashLen, bool& valid, LogBase& log) {
    valid = false;
    mp_int r;
    mp_int s;
    // Only the success of this decoding counts; r and s are then dropped and the key parses the
    // signature again. Without this step, a raw r || s, 64 bytes for P-256, would reach
    // eccVerifyHash and be accepted as a second encoding of the same signature.
    if (sig == nullptr || sigLen == 0 || !decodeDerSignature(sig, sigLen, r, s, log)) {
        return false;
    }
    return key.eccVerifyHash(sig, sigLen, hash, hashLen, valid, log);
}

}  // namespace zavora
