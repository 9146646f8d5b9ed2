/*
 * Loads a DSA key from XML, from a PKCS #1 style sequence or from PKCS #8 and public-key
 * structures, and writes it back as XML, DER or PEM. The loaders fill p, q, g, y and x and set
 * m_keyType to 1 once a private value has passed checkPrivateNumbers; a public key keeps the 0 set
 * by clear. The private writers depend on that type and refuse anything but 1. The XML writer and
 * the PEM writers are built on the DER writers, so the order of the numbers in the DER decides
 * what they produce.
 */
#include "crypto/pk/dsa_key.h"

#include <new>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "crypto/asn1/Asn1.h"
#include "crypto/pk/KeyAsn.h"
#include "crypto/pk/PemArmour.h"
#include "doc/xml/ClsXml.h"

namespace zavora {

namespace {

// The algorithm identifier of a DSA key: newDsaAlgorithm writes it, and loadDsaPkcs8Asn refuses a
// key that carries a different one.
constexpr const char* kOidDsa = "1.2.840.10040.4.1";
constexpr const char* kInvalidPkcs8 = "Invalid PKCS8 ASN.1 for DSA key";

// SEQUENCE { id-dsa, SEQUENCE { p, q, g } } with one reference for the
// caller; null when memory runs out.
Asn1* newDsaAlgorithm(const dsa_key& key) {
    // Built inside out: the numbers go into params, then the OID and params into alg, because the
    // algorithm sequence holds the OID first and the parameters second. The && chain stops at the
    // first failure, and the two holders then release what was built.
    AsnRef params(Asn1::newSequence());
    AsnRef alg(Asn1::newSequence());
    const bool ok = params.get() != nullptr && alg.get() != nullptr &&
                    appendAsnNode(*params.get(), newAsnNumber(key.p)) &&
                    appendAsnNode(*params.get(), newAsnNumber(key.q)) &&
                    appendAsnNode(*params.get(), newAsnNumber(key.g)) &&
                    appendAsnNode(*alg.get(), Asn1::newOid(kOidDsa));
    if (!ok || !alg->appendPart(params.get())) {
        return nullptr;
    }
    // The parent now holds a reference of its own; the holders keep theirs.
    params->incRefCount();
    alg->incRefCount();
    return alg.get();
}

// The DER of one INTEGER holding the number, into the emptied, secure output.
bool encodeNumber(const mp_int& v, DataBuffer& out, LogBase& log) {
    AsnRef node(newAsnNumber(v));
    return node.get() != nullptr && encodeDerSecure(*node.get(), out, log);
}

}  // namespace

dsa_key::dsa_key() = default;

dsa_key::~dsa_key() = default;

// Yields null rather than an exception when memory runs out, so the caller has to test the result.
dsa_key* dsa_key::createNewObject() { return new (std::nothrow) dsa_key(); }

// Brings the object back to an empty public key. The loaders also call it after failures, so that
// numbers read before the error do not stay behind.
void dsa_key::clear() {
    m_keyType = 0;
    m_qLen = 20;
    p.setZero();
    q.setZero();
    g.setZero();
    y.setZero();
    x.setZero();
    clearKeyAttributes();
}

// Range test run before a key is marked private: p odd and above 2, 1 < g < p and 0 < x < q. The
// odd p matters to loadPrivateValue, which uses it as the modulus of the constant-time
// exponentiation. With p = 23, q = 11 and g = 4, x = 3 passes and x = 11 fails. Neither the
// primality of p and q nor the match of y with x is tested.
bool dsa_key::checkPrivateNumbers(LogBase& log) const {
    const bool ok = p.isOdd() && p.compareDigit(2) > 0 && g.compareDigit(1) > 0 &&
                    g.compareMagnitude(p) < 0 && !x.isZero() && x.compareMagnitude(q) < 0;
    if (!ok) {
        log.logError("DSA key numbers out of range.");
    }
    return ok;
}

bool dsa_key::copyFrom(const dsa_key& other) {
    // Without this test a copy onto itself would erase its own source in the clear below.
    if (&other == this) {
        return true;
    }
    clear();
    const bool ok = other.p.copyTo(p) == mp_int::Ok && other.q.copyTo(q) == mp_int::Ok &&
                    other.g.copyTo(g) == mp_int::Ok && other.y.copyTo(y) == mp_int::Ok &&
                    other.x.copyTo(x) == mp_int::Ok && copyKeyAttributes(other);
    if (!ok) {
        clear();
        return false;
    }
    // The type is taken over after all the numbers have been copied, so a failed copy does not
    // leave an object marked private.
    m_keyType = other.m_keyType;
    m_qLen = other.m_qLen;
    return true;
}

// ---- XML ----

bool dsa_key::loadAnyXml(ClsXml& xml, LogBase& log) {
    LogContextExitor ctx(log, "loadAnyXml");
    clear();
    // Adds a plainer message for the commonest sign of a wrong document; the refusal itself comes
    // from the reads that follow.
    if (!xml.hasChildWithTag("*:P")) {
        log.logError("Unable to find P");
    }
    if (!xmlChildToMpInt(xml, "*:P", p, log) || !xmlChildToMpInt(xml, "*:Q", q, log) ||
        !xmlChildToMpInt(xml, "*:G", g, log) || !xmlChildToMpInt(xml, "*:Y", y, log)) {
        clear();
        return false;
    }
    // X is optional. A missing or unreadable X is not an error: its messages go to the quiet log,
    // x is set back to zero and the key stays public with m_keyType 0. An X that can be read but
    // is out of range does fail the load.
    if (xml.tagMatches("*:DSAKeyValue", false) || xml.hasChildWithTag("*:X")) {
        LogNull quiet;
        if (xmlChildToMpInt(xml, "*:X", x, quiet)) {
            if (!checkPrivateNumbers(log)) {
                clear();
                return false;
            }
            m_keyType = 1;
        } else {
            x.setZero();
        }
    }
    return true;
}

// Gets the values by encoding the key as PKCS #1 DER and decoding it again, so the base64 text
// comes from the INTEGER elements. A public key is refused by the DER writer, and the output then
// stays empty.
bool dsa_key::toDsaPrivateKeyXml(StringBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "toDsaPrivateKeyXml");
    out.secureClear();
    // Set before the first append, as the text will contain X.
    out.setSecure(true);
    DataBuffer der;
    if (!toDsaPkcs1PrivateKeyDer(der, log)) {
        return false;
    }
    AsnRef seq(decodeDerBytes(der.getData(), der.getSize(), log));
    if (seq.get() == nullptr) {
        return false;
    }
    static constexpr const char* kTags[5] = {"P", "Q", "G", "Y", "X"};
    bool ok = out.append("<DSAKeyValue>");
    for (int32_t i = 0; ok && i < 5; ++i) {
        // Part 0 is the version number, so P is part 1 and X is part 5, in the order of kTags.
        Asn1* v = seq->getPart(i + 1);
        ok = v != nullptr && out.append("<") && out.append(kTags[i]) && out.append(">") &&
             v->getIntegerBase64(out) && out.append("</") && out.append(kTags[i]) &&
             out.append(">");
    }
    ok = ok && out.append("</DSAKeyValue>");
    if (!ok) {
        // Wipes the partial text, which may already hold some of the key.
        out.secureClear();
        return false;
    }
    return true;
}

// ---- DER ----

bool dsa_key::loadDsaPkcs1Asn(Asn1& node, LogBase& log) {
    LogContextExitor ctx(log, "loadDsaPkcs1Asn");
    // Six parts: the version, then p, q, g, y and x. This test comes before anything is written,
    // so a node of the wrong shape leaves the present key unchanged, unlike the later failures,
    // which clear it.
    if (!node.isSequence() || node.numParts() != 6) {
        log.logError("Invalid ASN.1 for DSA key");
        return false;
    }
    mp_int* const numbers[5] = {&p, &q, &g, &y, &x};
    for (int32_t i = 0; i < 5; ++i) {
        Asn1* part = node.getPart(i + 1);
        if (part == nullptr || !part->isInteger() || !part->getMpInt(*numbers[i])) {
            log.logError("Failed to parse DSA bignums");
            clear();
            return false;
        }
    }
    if (!checkPrivateNumbers(log)) {
        clear();
        return false;
    }
    m_qLen = 20;
    m_keyType = 1;
    return true;
}

// Reads the domain parameters shared by the public and the private form. The count of 3 is checked
// first, which is why getPart is used below without a null test.
bool dsa_key::loadParams(Asn1* params, LogBase& log) {
    if (params == nullptr || !params->isSequence() || params->numParts() != 3) {
        log.logError(kInvalidPkcs8);
        return false;
    }
    mp_int* const numbers[3] = {&p, &q, &g};
    for (int32_t i = 0; i < 3; ++i) {
        Asn1* part = params->getPart(i);
        if (!part->isInteger() || !part->getMpInt(*numbers[i])) {
            log.logError("Failed to parse DSS param bignums");
            clear();
            return false;
        }
    }
    m_qLen = 20;
    return true;
}

// Needs p, q and g in place already: the range check and the computation of y both use them.
bool dsa_key::loadPrivateValue(Asn1& octets, LogBase& log) {
    DataBuffer content;
    content.m_secure = true;
    if (!octets.isOctetString() || !octets.getContentBytes(content) || content.getSize() == 0) {
        log.logError("Failed to parse DSA private key from octet string.");
        clear();
        return false;
    }
    // RFC 5958 and RFC 3279: the OCTET STRING holds the DER of INTEGER x.
    // Content that is not exactly one INTEGER is x's own bytes.
    LogNull quiet;
    uint32_t consumed = 0;
    AsnRef inner(DecodeToAsn(content.getData(), content.getSize(), consumed, quiet));
    bool got = false;
    // All the bytes must be consumed for the INTEGER reading to count. Content 02 01 05 is decoded
    // whole and gives x = 5; content 02 01 05 07 leaves one byte over, so all four bytes are taken
    // as x = 02010507 hex.
    if (inner.get() != nullptr && consumed == content.getSize() && inner->isInteger() &&
        inner->m_primitive) {
        got = inner->getMpInt(x);
    } else {
        got = x.loadUnsignedBytes(content.getData(), static_cast<int>(content.getSize()));
    }
    if (!got) {
        log.logError("Failed to parse DSA private key from octet string.");
        clear();
        return false;
    }
    // Has to come before the exponentiation, which relies on an odd p and a g below p.
    if (!checkPrivateNumbers(log)) {
        clear();
        return false;
    }
    // The file carries no public value: y = g^x mod p, in time that does not
    // depend on x.
    if (g.powerModuloConstantTime(x, p, y) != mp_int::Ok) {
        log.logError("Failed to compute the DSA public key.");
        clear();
        return false;
    }
    m_keyType = 1;
    return true;
}

bool dsa_key::loadDsaPkcs8Asn(Asn1& node, LogBase& log) {
    LogContextExitor ctx(log, "loadDsaPkcs8Asn");
    clear();
    Asn1* part0 = node.getPart(0);
    if (part0 == nullptr) {
        log.logError(kInvalidPkcs8);
        return false;
    }
    // The first part tells the two layouts apart. A public key starts with the algorithm sequence
    // and has its key in part 1; a private key starts with the version, which moves the algorithm
    // to part 1 and the key to part 2.
    const bool isPublic = part0->isSequence();
    Asn1* algorithm = isPublic ? part0 : node.getPart(1);
    Asn1* keyElement = node.getPart(isPublic ? 1 : 2);
    Asn1* oid = algorithm != nullptr ? algorithm->getPart(0) : nullptr;
    if (oid == nullptr || !oid->isOid() || keyElement == nullptr) {
        log.logError(kInvalidPkcs8);
        return false;
    }
    StringBuffer oidText;
    if (!oid->getOidText(oidText)) {
        log.logError(kInvalidPkcs8);
        return false;
    }
    if (!oidText.equals(kOidDsa)) {
        log.logError("The OID is not for DSA.");
        return false;
    }
    // The parameters are loaded before the key element because loadPrivateValue cannot check x or
    // compute y without them.
    if (!loadParams(algorithm->getPart(1), log)) {
        return false;
    }
    if (!isPublic) {
        return loadPrivateValue(*keyElement, log);
    }
    if (!keyElement->isBitString() || !keyElement->getBitStringMpInt(y, log)) {
        log.logError("Failed to parse DSA public key from bitstring.");
        clear();
        return false;
    }
    // The type is still 0 from the clear at the start, which marks the key as public.
    return true;
}

bool dsa_key::toDsaPkcs1PrivateKeyDer(DataBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "toIgnBked6MawkpapQqtIsp");
    resetSecureDer(out);
    if (m_keyType != 1) {
        log.logError("Not a private key.");
        return false;
    }
    // The version 0 goes in first, followed by the numbers in the order that loadDsaPkcs1Asn and
    // the XML writer read them.
    AsnRef seq(Asn1::newSequence());
    if (seq.get() == nullptr || !appendAsnNode(*seq.get(), Asn1::newInteger(0))) {
        return false;
    }
    const mp_int* const numbers[5] = {&p, &q, &g, &y, &x};
    for (const mp_int* v : numbers) {
        if (!appendAsnNode(*seq.get(), newAsnNumber(*v))) {
            return false;
        }
    }
    return encodeDerSecure(*seq.get(), out, log);
}

bool dsa_key::toDsaPkcs8PrivateKeyDer(DataBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "toTwlAelt8YzhuurhKlyAuc");
    resetSecureDer(out);
    if (m_keyType != 1) {
        log.logError("Not a private key.");
        return false;
    }
    DataBuffer xDer;
    // A failed encoding of x gives a null holder, so the one null test below covers that failure
    // as well as a lack of memory. The OCTET STRING holds the DER of an INTEGER, the first of the
    // two forms loadPrivateValue accepts. The public value is not written; the loader computes it
    // again.
    AsnRef seq(encodeNumber(x, xDer, log) ? Asn1::newSequence() : nullptr);
    const bool ok = seq.get() != nullptr && appendAsnNode(*seq.get(), Asn1::newInteger(0)) &&
                    appendAsnNode(*seq.get(), newDsaAlgorithm(*this)) &&
                    appendAsnNode(*seq.get(), Asn1::newOctetString(xDer.getData(), xDer.getSize()));
    return ok && encodeDerSecure(*seq.get(), out, log);
}

// Has no test of the key type, as it writes just the parameters and y: a private key can be
// exported as its public half this way.
bool dsa_key::toDsaPkcs8PublicKeyDer(DataBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "toDsaPkcs8PublicKeyDer");
    resetSecureDer(out);
    DataBuffer yDer;
    AsnRef seq(encodeNumber(y, yDer, log) ? Asn1::newSequence() : nullptr);
    const bool ok = seq.get() != nullptr && appendAsnNode(*seq.get(), newDsaAlgorithm(*this)) &&
                    appendAsnNode(*seq.get(), Asn1::newBitString(yDer.getData(), yDer.getSize()));
    return ok && encodeDerSecure(*seq.get(), out, log);
}

bool dsa_key::toDsaPrivateKeyPem(bool pkcs1, StringBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "toDsaPrivateKeyPem");
    DataBuffer der;
    const bool ok = pkcs1 ? toDsaPkcs1PrivateKeyDer(der, log) : toDsaPkcs8PrivateKeyDer(der, log);
    if (!ok) {
        return false;
    }
    // Set before the PEM text is written, since it contains the private value. When the DER step
    // fails, the function has returned earlier and out is untouched.
    out.setSecure(true);
    return pemEncodeDer(pkcs1 ? "DSA PRIVATE KEY" : "PRIVATE KEY", der, out);
}

bool dsa_key::toDsaPublicKeyPem(StringBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "toDsaPublicKeyPem");
    DataBuffer der;
    if (!toDsaPkcs8PublicKeyDer(der, log)) {
        return false;
    }
    // The output is not marked secure here, because the DER holds public numbers alone.
    return pemEncodeDer("PUBLIC KEY", der, out);
}

}  // namespace zavora
