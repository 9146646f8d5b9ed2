// The key container's loaders: which reader gets which input, and in what
// order. The readers themselves belong to the key classes and the SSH key
// files.

#include "core/base/clsBaseHolder.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "crypto/asn1/Asn1.h"
#include "crypto/asn1/AsnItem.h"
#include "crypto/ec/zvEccKey.h"
#include "crypto/pk/KeyAsn.h"
#include "crypto/pk/KeyPemHooks.h"
#include "crypto/pk/Pkcs8.h"
#include "crypto/pk/dsa_key.h"
#include "crypto/pk/rsa_key.h"
#include "crypto/pk/zvPublicKey.h"
#include "doc/json/ClsJsonObject.h"
#include "doc/xml/ClsXml.h"

namespace zavora {

namespace {

// Sorts key material by its shape and fills the container through m_rsa, m_dsa or m_ecc. Text
// enters at loadAnyString and leaves for the PEM, JWK, XML, OpenSSH or base64 DER path; binary
// keys enter at loadAnyDer or, with a password, at loadAnyDerPw, and both turn to loadAnyAsn to
// find the key kind. A key member is used only after initNewKey has succeeded for its kind, and a
// reader that fails is followed by clear(), so no half-filled key stays behind.
constexpr const char* kBadAsn = "Invalid ASN.1 for public/private key";

// One-line OpenSSH public keys of every kind the blob reader knows.
bool looksLikeSshPublicLine(const StringBuffer& text) {
    // Matches anywhere in the text, not only at its start. The open-ended "ecdsa-sha2-" covers the
    // curve suffixes, such as ecdsa-sha2-nistp256.
    return text.containsSubstring("ssh-dss") || text.containsSubstring("ssh-rsa") ||
           text.containsSubstring("ssh-ed25519") || text.containsSubstring("ecdsa-sha2-");
}

}  // namespace

// The first test that matches decides alone: when its reader fails, no later format is tried.
// wantPrivate matters only to the PEM path.
bool _zvPublicKey::loadAnyString(bool wantPrivate, XString& text, LogBase& log) {
    LogContextExitor ctx(log, "loadAnyString");
    clear();
    const StringBuffer* sb = text.getUtf8Sb();
    if (sb == nullptr) {
        return false;
    }
    // Four dashes are enough here, so both "-----BEGIN" of PEM and "---- BEGIN" of RFC 4716 go to
    // loadPem, which separates them.
    if (sb->containsSubstringNoCase("BEGIN") && sb->containsSubstring("----")) {
        return loadPem(wantPrivate, text, log);
    }
    if (sb->containsSubstring("\"kty\"")) {
        return loadAnyJwk(*sb, log);
    }
    // A loose filter: "KeyValue" takes in RSAKeyValue, DSAKeyValue and ECKeyValue. loadAnyXml then
    // judges the root tag itself.
    if (sb->containsSubstringNoCase("KeyValue") || sb->containsSubstringNoCase("PublicKey")) {
        return loadAnyXml(*sb, log);
    }
    if (looksLikeSshPublicLine(*sb)) {
        XString comment;
        return loadOpenSshPublicKey(text, comment, log);
    }
    DataBuffer der;
    der.m_secure = true;
    if (!der.appendEncoded(sb->getString(), "base64")) {
        return false;
    }
    const uint32_t n = der.getSize();
    log.logDataUint32("szDer", n);
    // An uncompressed EC point is 0x04, X and Y: 1 + 2 * 32 = 65 bytes for P-256, 1 + 2 * 48 = 97
    // for P-384, 1 + 2 * 66 = 133 for P-521. Since 0x04 is also the ASN.1 OCTET STRING tag, DER
    // gets the first try, with a quiet log because failure is the normal case for a point.
    if ((n == 65 || n == 97 || n == 133) && der.firstByte() == 0x04) {
        LogNull quiet;
        if (loadAnyDer(der, quiet)) {
            return true;
        }
        LogContextExitor raw(log, "loadEccPublicRaw");
        if (initNewKey(kKindEcc) && m_ecc->_loadEccPublicRaw(der, log)) {
            return true;
        }
        clear();
    }
    // For a point-shaped input this is the second DER try, made so that the errors now reach the
    // caller's log.
    return loadAnyDer(der, log);
}

bool _zvPublicKey::loadAnyDer(const DataBuffer& der, LogBase& log) {
    LogContextExitor ctx(log, "loadAnyDer");
    clear();
    uint32_t consumed = 0;
    AsnRef root(DecodeToAsn(der.getData(), der.getSize(), consumed, log));
    if (root.get() == nullptr) {
        return false;
    }
    if (loadAnyAsn(*root.get(), log)) {
        return true;
    }
    (void)logDerAsXml(der, log);
    return false;
}

// The first two parts of the outer SEQUENCE tell the format: a SEQUENCE first means
// SubjectPublicKeyInfo, an INTEGER before a SEQUENCE means PKCS #8, and an INTEGER before anything
// else means a bare key without an OID.
bool _zvPublicKey::loadAnyAsn(Asn1& root, LogBase& log) {
    LogContextExitor ctx(log, "loadAnyAsn");
    clear();
    Asn1* first = root.getPart(0);
    Asn1* second = root.getPart(1);
    if (!root.isSequence() || root.numParts() < 2 || first == nullptr || second == nullptr) {
        log.logError(kBadAsn);
        return false;
    }
    Asn1* oid = nullptr;
    if (first->isSequence()) {
        // SubjectPublicKeyInfo.
        oid = first->getPart(0);
    } else if (first->isInteger() && second->isSequence()) {
        // PKCS #8 PrivateKeyInfo.
        oid = second->getPart(0);
    } else if (first->isInteger()) {
        // A bare key is told by its number of parts. DSA has 6 (version, p, q, g, y, x), an RSA
        // public key 2 (n, e), and an RSA private key 9, or more with extra primes. Of the
        // remaining counts, a leading 1 is taken as the version of an ECPrivateKey.
        const int32_t parts = root.numParts();
        bool ok = false;
        if (parts == 6) {
            ok = initNewKey(kKindDsa) && m_dsa->loadDsaPkcs1Asn(root, log);
        } else if (parts == 2 || parts >= 9) {
            ok = initNewKey(kKindRsa) && m_rsa->loadRsaPkcs1Asn(root, log);
        } else if (first->asInt() == 1) {
            ok = initNewKey(kKindEcc) && m_ecc->loadAnyEccAsn(root, log);
        } else {
            log.logError(kBadAsn);
        }
        if (!ok) {
            clear();
        }
        return ok;
    } else {
        log.logError(kBadAsn);
        return false;
    }

    // Both wrapped formats meet here: oid is the first part of their AlgorithmIdentifier, and it
    // is null when that sequence is empty.
    if (oid == nullptr || !oid->isOid()) {
        log.logError("No PKCS8 \tAlgorithmIdentifier");
        log.logError(kBadAsn);
        return false;
    }
    StringBuffer oidText;
    bool ok = false;
    // Three OIDs lead to RSA: rsaEncryption (ending 1.1.1), sha256WithRSAEncryption (1.1.11) and
    // RSASSA-PSS (1.1.10). The readers get the whole root, which may be either the public or the
    // private wrapper.
    if (!oid->getOidText(oidText)) {
        log.logError("Failed to get OID.");
    } else if (oidText.equals("1.2.840.113549.1.1.1") || oidText.equals("1.2.840.113549.1.1.11") ||
               oidText.equals("1.2.840.113549.1.1.10")) {
        ok = initNewKey(kKindRsa) && m_rsa->loadRsaPkcs8Asn(root, log);
    } else if (oidText.equals("1.2.840.10045.2.1")) {
        ok = initNewKey(kKindEcc) && m_ecc->loadAnyEccAsn(root, log);
    } else if (oidText.equals("1.2.840.10040.4.1")) {
        ok = initNewKey(kKindDsa) && m_dsa->loadDsaPkcs8Asn(root, log);
    } else {
        log.logError("Unrecognized PKCS8 OID.");
        log.logDataSb("oid", oidText);
    }
    if (!ok) {
        clear();
        log.logError(kBadAsn);
    }
    return ok;
}

// Length is judged first, then structure: 32 bytes are a raw scalar, other input is tried as
// encrypted PKCS #8, then as plain ASN.1, and last as a raw scalar of 48 or 66 bytes.
bool _zvPublicKey::loadAnyDerPw(const DataBuffer& bytes, XString& password, LogBase& log) {
    LogContextExitor ctx(log, "loadAnyDerPw");
    clear();
    const uint32_t n = bytes.getSize();
    if (n == 32) {
        const StringBuffer* pw = password.getUtf8Sb();
        // A bare scalar does not name its curve, so the password doubles as the choice: "bitcoin"
        // or "secp256k1", in any letter case, sets k1.
        const bool k1 =
            pw != nullptr && (pw->equalsIgnoreCase("bitcoin") || pw->equalsIgnoreCase("secp256k1"));
        if (initNewKey(kKindEcc) && m_ecc->loadEccPrivateRaw(bytes, k1, log)) {
            return true;
        }
        clear();
        return false;
    }
    // Decoded quietly, because input that is not ASN.1 may still be a raw scalar and is no error
    // yet.
    AsnRef root([&] {
        LogNull quiet;
        uint32_t consumed = 0;
        return DecodeToAsn(bytes.getData(), n, consumed, quiet);
    }());
    if (root.get() != nullptr) {
        LogNull quiet;
        if (root.get()->isSequence() && Pkcs8::isPkcs8Encrypted(*root.get(), quiet)) {
            DataBuffer decrypted;
            decrypted.m_secure = true;
            int failPoint = 0;
            // The decrypted bytes are not read again here: this method relies on the call to fill
            // the container through the "this" it is given. A failure, such as a wrong password,
            // is final and gets no raw try.
            if (Pkcs8::pkcs8_decrypt(*root.get(), password, decrypted, this, failPoint, log)) {
                return true;
            }
            log.logDataLong("failPoint", failPoint);
            clear();
            return false;
        }
        if (loadAnyAsn(*root.get(), log)) {
            return true;
        }
        // A raw P-384 or P-521 scalar is random bytes, which now and then
        // happen to read as ASN.1: such a length still gets the raw try.
        if ((n == 48 || n == 66) && loadRawEccScalar(bytes, log)) {
            return true;
        }
        (void)logDerAsXml(bytes, log);
        return false;
    }
    // 48 bytes hold a 384-bit scalar and 66 bytes a 521-bit one rounded up to whole bytes. Other
    // lengths that are not ASN.1 fail.
    return (n == 48 || n == 66) && loadRawEccScalar(bytes, log);
}

bool _zvPublicKey::loadRawEccScalar(const DataBuffer& bytes, LogBase& log) {
    clear();
    if (initNewKey(kKindEcc) && m_ecc->loadEccPrivateRaw(bytes, false, log)) {
        return true;
    }
    clear();
    return false;
}

bool _zvPublicKey::loadAnyJwk(const StringBuffer& jsonText, LogBase& log) {
    LogContextExitor ctx(log, "loadAnyJwk");
    clear();
    ClsJsonObject* json = ClsJsonObject::createNew();
    _clsOwner jsonOwner;
    // The owner takes the object at once, so the early returns below need no release of their own.
    jsonOwner.m_obj = json;
    if (json == nullptr) {
        return false;
    }
    DataBuffer text;
    text.m_secure = true;
    if (!text.append(jsonText.getString(), jsonText.getSize()) ||
        !json->loadJsonDb(text, log)) {
        log.logError("Failed to load JSON.");
        return false;
    }
    StringBuffer kty;
    LogNull quiet;
    if (!json->getStringAtPath("kty", kty, quiet)) {
        log.logError("kty member is missing.");
        return false;
    }
    // Stays false for other kty values, such as "OKP" or "oct"; the comparison is case-sensitive.
    bool ok = false;
    if (kty.equals("RSA")) {
        ok = initNewKey(kKindRsa) && m_rsa->loadAnyJwk(*json, log);
    } else if (kty.equals("EC")) {
        ok = initNewKey(kKindEcc) && m_ecc->loadAnyJwk(*json, log);
    }
    if (!ok) {
        clear();
    }
    return ok;
}

bool _zvPublicKey::loadAnyXml(const StringBuffer& xmlText, LogBase& log) {
    LogContextExitor ctx(log, "loadAnyXml");
    clear();
    ClsXml* xml = ClsXml::createNew();
    _clsOwner xmlOwner;
    xmlOwner.m_obj = xml;
    if (xml == nullptr) {
        return false;
    }
    if (!xml->loadXmlText(xmlText, true, log)) {
        log.logError("Failed to load XML");
        return false;
    }
    ClsXml& x = *xml;
    bool ok = false;
    if (x.tagMatches("*:RSAKeyValue", false) || x.tagMatches("*:RSAPublicKey", false)) {
        ok = initNewKey(kKindRsa) && m_rsa->loadAnyXml(x, log);
    } else if (x.tagMatches("*:DSAKeyValue", false) || x.tagMatches("*:DSAPublicKey", false)) {
        ok = initNewKey(kKindDsa) && m_dsa->loadAnyXml(x, log);
    } else if (x.tagMatches("*:ECKeyValue", false) || x.tagMatches("*:ECCKeyValue", false) ||
               x.tagMatches("*:ECCPublicKey", false)) {
        ok = initNewKey(kKindEcc) && m_ecc->loadAnyXml(x, log);
    } else {
        log.logError("Unrecognized key XML.");
        log.logDataSb("xml", xmlText);
    }
    if (!ok) {
        clear();
    }
    return ok;
}

bool _zvPublicKey::loadPem(bool wantPrivate, XString& text, LogBase& log) {
    LogContextExitor ctx(log, "loadPem");
    clear();
    const StringBuffer* sb = text.getUtf8Sb();
    if (sb == nullptr) {
        return false;
    }
    XString comment;
    // Matches "BEGIN SSH2 PUBLIC KEY" but not "BEGIN OPENSSH PRIVATE KEY", which goes on to
    // loadPem2.
    if (sb->containsSubstring("BEGIN SSH")) {
        return loadRfc4716PublicKey(text, comment, log);
    }
    if (looksLikeSshPublicLine(*sb)) {
        return loadOpenSshPublicKey(text, comment, log);
    }
    // This path has no password to offer; a caller that has one uses loadPem2.
    XString password;
    return loadPem2(wantPrivate, password, text, log);
}

bool _zvPublicKey::loadPem2(bool wantPrivate, XString& password, XString& text, LogBase& log) {
    LogContextExitor ctx(log, "loadPem2");
    clear();
    if (!keyHookLoadPem(wantPrivate, password, text, *this, log)) {
        log.logError(wantPrivate ? "Failed to find a valid private key."
                                 : "Failed to find a valid public key.");
        // The hook works directly on this container, so a failed try may have left something in
        // it.
        clear();
        return false;
    }
    return true;
}

bool _zvPublicKey::loadPemBlock(const char* label, const DataBuffer& body, XString& password,
                                LogBase& log) {
    StringBuffer l;
    (void)l.append(label);
    // A substring test, so "RSA PRIVATE KEY", "ENCRYPTED PRIVATE KEY" and "OPENSSH PRIVATE KEY"
    // all enter here. The body's first bytes, not the label, then pick the OpenSSH reader.
    if (l.containsSubstring("PRIVATE KEY")) {
        if (body.getSize() >= 14 && body.beginsWith("openssh-key-v1", 14)) {
            return loadOpenSshKeyV1(body, password, log);
        }
        return loadAnyDerPw(body, password, log);
    }
    if (l.containsSubstring("PUBLIC KEY")) {
        return loadAnyDer(body, log);
    }
    return false;
}

}  // namespace zavora
