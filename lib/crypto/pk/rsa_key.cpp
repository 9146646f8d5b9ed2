/*
 * Turns RSA keys into numbers from DER, XML or JWK input, and back into DER, PEM or XML text. DER
 * input is first told apart by structure; a wrapped key is unpacked by the PKCS #8 loader, which
 * hands the inner bytes to the PKCS #1 loader. Whichever loader reads the private numbers ends in
 * one shared check that p*q equals n, and a loaded key becomes private only there. The writers
 * rest on the two PKCS #1 writers, and the XML writer even decodes that DER again to get its
 * values. Loading clears the key first, so a failed load also loses the previous key.
 */
#include "crypto/pk/rsa_key.h"

#include <new>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "crypto/asn1/Asn1.h"
#include "crypto/asn1/AsnItem.h"
#include "crypto/pk/KeyAsn.h"
#include "crypto/pk/PemArmour.h"
#include "doc/json/ClsJsonObject.h"
#include "doc/xml/ClsXml.h"

namespace zavora {

namespace {

// The PKCS #8 loader accepts all three identifiers, but the writers emit only this first one. A
// key read under the PSS identifier is therefore written back as plain rsaEncryption, and its
// algorithm parameters are not kept.
constexpr const char* kOidRsaEncryption = "1.2.840.113549.1.1.1";
constexpr const char* kOidRsaPss = "1.2.840.113549.1.1.10";
constexpr const char* kOidSha256WithRsa = "1.2.840.113549.1.1.11";

// SEQUENCE { rsaEncryption, NULL } with one reference for the caller; null
// when memory runs out.
Asn1* newRsaAlgorithm() {
    Asn1* alg = Asn1::newSequence();
    if (alg != nullptr && (!appendAsnNode(*alg, Asn1::newOid(kOidRsaEncryption)) ||
                           !appendAsnNode(*alg, Asn1::newNull()))) {
        // The reference is still held here, so the half-built sequence must be released before
        // reporting failure.
        alg->decRefCount();
        return nullptr;
    }
    return alg;
}

}  // namespace

rsa_key::rsa_key() = default;

rsa_key::~rsa_key() = default;

rsa_key* rsa_key::createNewObject() {
    return new (std::nothrow) rsa_key();
}

void rsa_key::clearRsaKey() {
    m_modulusBitLen = 0;
    m_keyType = 0;
    e.setZero();
    n.setZero();
    d.setZero();
    p.setZero();
    q.setZero();
    dp.setZero();
    dq.setZero();
    qinv.setZero();
    // The cached Montgomery set-up and blinding values belong to the old n, p and q; kept past
    // this point they would give wrong results with the next key.
    m_private.reset();
    clearKeyAttributes();
}

bool rsa_key::copyFrom(const rsa_key& other) {
    // Copying a key onto itself has to stop here, because the clearing below would wipe the
    // source.
    if (&other == this) {
        return true;
    }
    clearRsaKey();
    // The chain stops at the first failed copy, and the clearing below then removes the numbers
    // already copied. The private-operation cache is not copied: it stays reset in the new key.
    const bool ok = other.e.copyTo(e) == mp_int::Ok && other.n.copyTo(n) == mp_int::Ok &&
                    other.d.copyTo(d) == mp_int::Ok && other.p.copyTo(p) == mp_int::Ok &&
                    other.q.copyTo(q) == mp_int::Ok && other.dp.copyTo(dp) == mp_int::Ok &&
                    other.dq.copyTo(dq) == mp_int::Ok && other.qinv.copyTo(qinv) == mp_int::Ok &&
                    copyKeyAttributes(other);
    if (!ok) {
        clearRsaKey();
        return false;
    }
    // Size and type are set last, so the key does not report itself private while numbers are
    // still missing.
    m_modulusBitLen = other.m_modulusBitLen;
    m_keyType = other.m_keyType;
    return true;
}

uint32_t rsa_key::getModulusBitLen() const {
    // A forced length wins over the real one: with 2048 set and an n of 2047 bits the result is
    // 2048. Loading resets the forced length to 0, so it has to be set after the load.
    if (m_modulusBitLen != 0) {
        return m_modulusBitLen;
    }
    return static_cast<uint32_t>(n.bitCount());
}

bool rsa_key::acceptPrivateNumbers(LogBase& log) {
    // A key whose primes do not make n signs wrongly, and one wrong CRT
    // signature gives away a factor of n: such a key is refused.
    mp_int product;
    // With p = 3 and q = 11 an n of 33 passes and an n of 35 fails. The tests against 1 are needed
    // because p = 1 with q = n would also multiply to n. The sign is compared separately since the
    // magnitude comparison leaves it out.
    const bool consistent = p.compareDigit(1) > 0 && q.compareDigit(1) > 0 &&
                            p.multiply(q, product) == mp_int::Ok &&
                            product.compareMagnitude(n) == 0 && product.sign == n.sign;
    if (!consistent) {
        log.logError("RSA private key is inconsistent.");
        clearRsaKey();
        return false;
    }
    m_keyType = 1;
    return true;
}

void rsa_key::dropPrivateNumbers() {
    // n, e and the type are left alone. The type is still 0 from the clearing at the start of the
    // loader, which is what makes the key public.
    d.setZero();
    p.setZero();
    q.setZero();
    dp.setZero();
    dq.setZero();
    qinv.setZero();
}

// ---- DER ----

bool rsa_key::loadRsaDer(const DataBuffer& der, LogBase& log) {
    LogContextExitor ctx(log, "loadRsaDer");
    clearRsaKey();
    // The reference holder releases the decoded tree on every return below.
    AsnRef root(decodeDerBytes(der.getData(), der.getSize(), log));
    if (root.get() == nullptr) {
        return false;
    }
    LogContextExitor inner(log, "rsa_loadAnyAsn");
    if (!root->isSequence() || root->numParts() < 2) {
        log.logError("Invalid ASN.1 for RSA key");
        return false;
    }
    Asn1* part0 = root->getPart(0);
    Asn1* part1 = root->getPart(1);
    // The position of the algorithm identifier, itself a SEQUENCE, tells the forms apart: part 0
    // in a SubjectPublicKeyInfo, part 1 after the version in a PrivateKeyInfo. In PKCS #1 both
    // parts are INTEGERs.
    if ((part0 != nullptr && part0->isSequence()) || (part1 != nullptr && part1->isSequence())) {
        return loadRsaPkcs8Asn(*root.get(), log);
    }
    return loadRsaPkcs1Asn(*root.get(), log);
}

bool rsa_key::loadRsaPkcs1Asn(Asn1& node, LogBase& log) {
    LogContextExitor ctx(log, "loadRsaPkcs1Asn");
    clearRsaKey();
    const int32_t parts = node.numParts();
    if (!node.isSequence() || parts < 2) {
        log.logError("Invalid ASN.1 for PKCS1 RSA key");
        return false;
    }
    // Two parts are n and e alone; the type stays 0 from the clearing above.
    if (parts == 2) {
        if (!node.getPart(0)->getMpInt(n) || !node.getPart(1)->getMpInt(e)) {
            log.logError("Failed to parse RSA bignums");
            clearRsaKey();
            return false;
        }
        return true;
    }
    // The order is that of the RSAPrivateKey sequence and must match the writer's list. Part 0 is
    // the version and is not read, so part i goes to numbers[i - 1]: part 1 to n, part 8 to qinv.
    mp_int* const numbers[8] = {&n, &e, &d, &p, &q, &dp, &dq, &qinv};
    // All eight parts are checked before one is read, so a sequence that is too short fails while
    // the key is still empty and needs no clean-up.
    for (int32_t i = 1; i <= 8; ++i) {
        if (node.getPart(i) == nullptr) {
            log.logError("Invalid ASN.1 for PKCS1 RSA key");
            return false;
        }
    }
    for (int32_t i = 1; i <= 8; ++i) {
        if (!node.getPart(i)->getMpInt(*numbers[i - 1])) {
            log.logError("Failed to parse RSA bignums");
            clearRsaKey();
            return false;
        }
    }
    return acceptPrivateNumbers(log);
}

bool rsa_key::loadRsaPkcs8Asn(Asn1& node, LogBase& log) {
    LogContextExitor ctx(log, "loadRsaPkcs8Asn");
    clearRsaKey();
    Asn1* part0 = node.getPart(0);
    if (part0 == nullptr) {
        log.logError("Invalid PKCS8 ASN.1 for RSA key");
        log.logError("part 0 is missing.");
        return false;
    }
    // A leading SEQUENCE means algorithm at 0 and BIT STRING at 1; otherwise part 0 is the
    // version, the algorithm is at 1 and the OCTET STRING at 2.
    const bool isPublic = part0->isSequence();
    Asn1* algorithm = isPublic ? part0 : node.getPart(1);
    Asn1* keyString = node.getPart(isPublic ? 1 : 2);
    Asn1* oid = algorithm != nullptr ? algorithm->getPart(0) : nullptr;
    if (keyString == nullptr || oid == nullptr) {
        log.logError("Invalid PKCS8 ASN.1 for RSA key");
        if (keyString == nullptr) {
            log.logError(isPublic ? "BITSTRING is missing." : "OCTETSTRING is missing");
        }
        if (oid == nullptr) {
            log.logError("OID is missing.");
        }
        return false;
    }
    // Either string type passes this test; a public key held in an OCTET STRING is refused further
    // down, where got stays false.
    if (!oid->isOid() || !(keyString->isBitString() || keyString->isOctetString())) {
        log.logError("Unexpected ASN.1 types for OID or BITSTRING/OCTETSTRING.");
        log.logError("Invalid PKCS8 ASN.1 for RSA key");
        return false;
    }
    StringBuffer oidText;
    if (!oid->getOidText(oidText)) {
        log.logError("Failed to get the OID.");
        log.logError("Invalid PKCS8 ASN.1 for RSA key");
        return false;
    }
    if (!oidText.equals(kOidRsaEncryption) && !oidText.equals(kOidRsaPss) &&
        !oidText.equals(kOidSha256WithRsa)) {
        log.logError("The OID is not for RSA.");
        return false;
    }

    DataBuffer inner;
    // For a private key these bytes hold all its secret numbers, so the buffer is marked before it
    // is filled.
    inner.m_secure = true;
    bool got = false;
    if (isPublic) {
        got = keyString->isBitString() && keyString->getBitString(inner);
    } else {
        got = keyString->getContentBytes(inner);
    }
    // When the content could not be taken out, decoding is skipped and the null result shares the
    // error path of undecodable content.
    AsnRef pkcs1(got ? decodeDerBytes(inner.getData(), inner.getSize(), log) : nullptr);
    if (pkcs1.get() == nullptr) {
        log.logError("Invalid PKCS8 ASN.1 for RSA key");
        return false;
    }
    if (!loadRsaPkcs1Asn(*pkcs1.get(), log)) {
        return false;
    }
    if (isPublic) {
        return true;
    }

    // The optional attributes can be stored only now, because the PKCS #1 loader clears the key
    // together with its attributes. Failing to convert them does not fail the load: the key is
    // kept without attributes.
    Asn1* attributes = node.getPart(3);
    if (attributes != nullptr) {
        DataBuffer der;
        StringBuffer xml;
        xml.setSecure(true);
        if (attributes->encodeToDer(der, false, log) && der_to_xml(der, true, true, xml, log)) {
            m_keyAttributes.secureClear();
            if (!m_keyAttributes.appendSb(xml)) {
                // A failed append must not leave cut-off XML behind, as the writers would later
                // try to parse it.
                m_keyAttributes.secureClear();
            }
            if (log.m_verboseLogging) {
                log.logDataSb("pkcs8_attrs", m_keyAttributes);
            }
        }
    }
    return true;
}

// ---- XML and JWK ----

bool rsa_key::loadAnyXml(ClsXml& xml, LogBase& log) {
    LogContextExitor ctx(log, "loadAnyXml");
    clearRsaKey();
    if (!xmlChildToMpInt(xml, "*:Modulus", n, log) ||
        !xmlChildToMpInt(xml, "*:Exponent", e, log)) {
        clearRsaKey();
        return false;
    }
    // An element that is no RSAKeyValue and has no P is taken as public without further reading. A
    // public RSAKeyValue goes on, stops at the missing P, which is logged, and is still loaded as
    // public below.
    if (!xml.tagMatches("*:RSAKeyValue", false) && !xml.hasChildWithTag("*:P")) {
        return true;
    }
    const bool all = xmlChildToMpInt(xml, "*:P", p, log) && xmlChildToMpInt(xml, "*:Q", q, log) &&
                     xmlChildToMpInt(xml, "*:DP", dp, log) &&
                     xmlChildToMpInt(xml, "*:DQ", dq, log) &&
                     xmlChildToMpInt(xml, "*:InverseQ", qinv, log) &&
                     xmlChildToMpInt(xml, "*:D", d, log);
    // Reading stops at the first missing number, so those read before it have to be dropped.
    if (!all) {
        dropPrivateNumbers();
        return true;
    }
    return acceptPrivateNumbers(log);
}

bool rsa_key::loadAnyJwk(ClsJsonObject& json, LogBase& log) {
    LogContextExitor ctx(log, "loadAnyJwk");
    clearRsaKey();
    if (!loadJwkMpInt(json, "n", n) || !loadJwkMpInt(json, "e", e)) {
        clearRsaKey();
        return false;
    }
    // A JWK without d is an ordinary public key, so the lookup is kept out of the caller's log.
    LogNull quiet;
    if (!json.hasPath("d", quiet)) {
        return true;
    }
    const bool all = loadJwkMpInt(json, "p", p) && loadJwkMpInt(json, "q", q) &&
                     loadJwkMpInt(json, "dp", dp) && loadJwkMpInt(json, "dq", dq) &&
                     loadJwkMpInt(json, "qi", qinv) && loadJwkMpInt(json, "d", d);
    // The member d only announces a private key; if p, for example, is absent, the key loads as
    // public with success.
    if (!all) {
        dropPrivateNumbers();
        return true;
    }
    return acceptPrivateNumbers(log);
}

// ---- Writers ----

bool rsa_key::writePkcs1Private(DataBuffer& out, LogBase& log) {
    // Emptying comes before the type test, so a public key leaves an empty output and not the
    // caller's old bytes.
    resetSecureDer(out);
    if (m_keyType != 1) {
        log.logError("Not a private key.");
        return false;
    }
    AsnRef seq(Asn1::newSequence());
    // Version 0 marks a two-prime key, the only kind the loader's p*q = n check lets through.
    if (seq.get() == nullptr || !appendAsnNode(*seq.get(), Asn1::newInteger(0))) {
        return false;
    }
    const mp_int* const numbers[8] = {&n, &e, &d, &p, &q, &dp, &dq, &qinv};
    for (const mp_int* v : numbers) {
        if (!appendAsnNode(*seq.get(), newAsnNumber(*v))) {
            return false;
        }
    }
    return encodeDerSecure(*seq.get(), out, log);
}

bool rsa_key::writePkcs1Public(DataBuffer& out, LogBase& log) {
    resetSecureDer(out);
    // Only n and e are read, so there is no type test and a private key yields its public half.
    AsnRef seq(Asn1::newSequence());
    if (seq.get() == nullptr || !appendAsnNode(*seq.get(), newAsnNumber(n)) ||
        !appendAsnNode(*seq.get(), newAsnNumber(e))) {
        return false;
    }
    return encodeDerSecure(*seq.get(), out, log);
}

bool rsa_key::toRsaPkcs1PrivateKeyDer(DataBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "toMcnBwoc7CchvszbDqhSbf");
    return writePkcs1Private(out, log);
}

bool rsa_key::toRsaPkcs1PublicKeyDer(DataBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "toRsaPkcs1PublicKeyDer");
    return writePkcs1Public(out, log);
}

bool rsa_key::toRsaPkcs8PrivateKeyDer(DataBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "toYwxNnmj4KanywwoSfpLsr");
    DataBuffer pkcs1;
    // A failed inner writer gives a null sequence, which makes the chain below stop at once, so
    // all failures share one exit.
    AsnRef seq(writePkcs1Private(pkcs1, log) ? Asn1::newSequence() : nullptr);
    const bool ok =
        seq.get() != nullptr && appendAsnNode(*seq.get(), Asn1::newInteger(0)) &&
        appendAsnNode(*seq.get(), newRsaAlgorithm()) &&
        appendAsnNode(*seq.get(), Asn1::newOctetString(pkcs1.getData(), pkcs1.getSize())) &&
        appendKeyAttributesAsn(*seq.get(), log);
    // The steps so far have not touched the output, so it is emptied here to keep old content from
    // passing for a result.
    if (!ok) {
        resetSecureDer(out);
        return false;
    }
    return encodeDerSecure(*seq.get(), out, log);
}

bool rsa_key::toRsaSpkiPublicKeyDer(DataBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "toRsaSpkiPublicKeyDer");
    DataBuffer pkcs1;
    AsnRef seq(writePkcs1Public(pkcs1, log) ? Asn1::newSequence() : nullptr);
    // The key goes into a BIT STRING, the type the loader requires for a public key; the private
    // form uses an OCTET STRING.
    const bool ok = seq.get() != nullptr && appendAsnNode(*seq.get(), newRsaAlgorithm()) &&
                    appendAsnNode(*seq.get(), Asn1::newBitString(pkcs1.getData(), pkcs1.getSize()));
    if (!ok) {
        resetSecureDer(out);
        return false;
    }
    return encodeDerSecure(*seq.get(), out, log);
}

bool rsa_key::toRsaPrivateKeyPem(bool pkcs1, StringBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "toRsaPrivateKeyPem");
    DataBuffer der;
    const bool ok = pkcs1 ? toRsaPkcs1PrivateKeyDer(der, log) : toRsaPkcs8PrivateKeyDer(der, log);
    if (!ok) {
        return false;
    }
    // Marked before the PEM text is appended, so that the private text is covered from its first
    // byte.
    out.setSecure(true);
    return pemEncodeDer(pkcs1 ? "RSA PRIVATE KEY" : "PRIVATE KEY", der, out);
}

bool rsa_key::toRsaPublicKeyPem(bool pkcs1, StringBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "toRsaPublicKeyPem");
    DataBuffer der;
    const bool ok = pkcs1 ? toRsaPkcs1PublicKeyDer(der, log) : toRsaSpkiPublicKeyDer(der, log);
    if (!ok) {
        return false;
    }
    return pemEncodeDer(pkcs1 ? "RSA PUBLIC KEY" : "PUBLIC KEY", der, out);
}

bool rsa_key::toRsaPrivateKeyXml(StringBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "toRsaPrivateKeyXml");
    out.secureClear();
    out.setSecure(true);
    DataBuffer der;
    if (!toRsaPkcs1PrivateKeyDer(der, log)) {
        return false;
    }
    // The DER is decoded again because the base64 conversion, with its padding, is a method of the
    // ASN.1 parts.
    AsnRef seq(decodeDerBytes(der.getData(), der.getSize(), log));
    if (seq.get() == nullptr) {
        return false;
    }
    // Checked before any text is written, since the loop below uses the parts without a null test.
    for (int32_t i = 1; i <= 8; ++i) {
        if (seq->getPart(i) == nullptr) {
            return false;
        }
    }
    const uint32_t bits = getModulusBitLen();
    // Rounds up to whole bytes: 2047 bits give 255 + 1 = 256, and 2048 bits also give 256. The CRT
    // numbers are then padded to 128.
    const uint32_t c = bits / 8 + (bits % 8 != 0 ? 1 : 0);
    log.logDataUint32("modulusByteLen", c);

    // Element, part of the PKCS #1 sequence, and the size it is padded to
    // (0: e, not padded).
    struct Field {
        const char* tag;
        int32_t part;
        uint32_t padTo;
    };
    const Field fields[8] = {{"Modulus", 1, c},  {"Exponent", 2, 0}, {"D", 3, c},
                             {"P", 4, c / 2},    {"Q", 5, c / 2},    {"DP", 6, c / 2},
                             {"DQ", 7, c / 2},   {"InverseQ", 8, c / 2}};
    bool ok = out.append("<RSAKeyValue>");
    // Once one append fails, ok stays false and the remaining elements add nothing.
    for (const Field& f : fields) {
        Asn1* v = seq->getPart(f.part);
        ok = ok && out.append("\r\n\t<") && out.append(f.tag) && out.append(">");
        ok = ok && (f.padTo == 0 ? v->getUnsignedBase64(out, true)
                                 : v->getUnsignedBase64Padded(out, true, f.padTo));
        ok = ok && out.append("</") && out.append(f.tag) && out.append(">");
    }
    ok = ok && out.append("\r\n</RSAKeyValue>");
    // The text may already contain private numbers, so a partial result is wiped.
    if (!ok) {
        out.secureClear();
        return false;
    }
    return true;
}

}  // namespace zavora
