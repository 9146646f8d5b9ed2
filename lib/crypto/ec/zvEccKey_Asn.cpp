// The ASN.1 forms of an EC key: SubjectPublicKeyInfo (named curve or explicit parameters),
// SEC 1 ECPrivateKey (RFC 5915), PKCS #8 PrivateKeyInfo, and their PEM armour.

#include <cstring>

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "crypto/asn1/Asn1.h"
#include "crypto/asn1/AsnItem.h"
#include "crypto/ec/EcArith.h"
#include "crypto/ec/zvEccKey.h"
#include "crypto/pk/KeyAsn.h"
#include "crypto/pk/PemArmour.h"

namespace zavora {

namespace {

// The algorithm OID that both a SubjectPublicKeyInfo and a PKCS #8 wrapper must carry here. It
// says only that the key is an EC key; the curve stands in the parameters next to it.
constexpr const char* kOidEcPublicKey = "1.2.840.10045.2.1";
constexpr const char* kOidPrimeField = "1.2.840.10045.1.1";

// The curves written and accepted with explicit parameters, with the SEC 2 seed of their
// coefficients (none for secp256k1).
struct ExplicitCurve {
    // Must be the canonical name of the curve table, because it is compared with m_name of a
    // loaded curve as well as used for the lookup.
    const char* name;
    const char* seedHex;
};
// One table serves the writer, the reader and hasExplicitForm, so a row added here is at once
// written, accepted and reported.
constexpr ExplicitCurve kExplicitCurves[] = {
    {"secp256r1", "C49D360886E704936A6678E1139D26B7819F7E90"},
    {"secp384r1", "A335926AA319A27A1D00896A6773A4827ACDAC73"},
    {"secp521r1", "D09E8800291CB85396CC6717393284AAA0DA64BA"},
    {"secp256k1", nullptr},
};

// The bytes without their leading zero bytes, keeping at least one byte when keepOne.
void stripZeros(const uint8_t*& p, uint32_t& n, bool keepOne) {
    // Only the caller's pointer and length move; no byte is copied or changed. For 00 00 05 the
    // result is 05 with n = 1. For 00 00 it is one 00 byte with keepOne, and n = 0 without it.
    while (n > (keepOne ? 1u : 0u) && p[0] == 0) {
        ++p;
        --n;
    }
}

// Whether the node is an INTEGER (integer) or OCTET STRING holding the unsigned number of the
// big-endian bytes: leading zero bytes on either side do not count; a negative INTEGER or an
// empty one never matches.
bool holdsNumber(Asn1* node, bool integer, const uint8_t* want, uint32_t wantLen) {
    if (node == nullptr || !node->m_primitive || node->m_tagClass != Asn1::kUniversal ||
        (integer ? !node->isInteger() : !node->isOctetString())) {
        return false;
    }
    DataBuffer content;
    if (!node->getContentBytes(content)) {
        return false;
    }
    const uint8_t* p = content.getData();
    uint32_t n = content.getSize();
    // The top bit of the first content byte is the sign of an INTEGER, so it must be tested before
    // the zeros are stripped. Afterwards 00 FF (255) and FF (-1) would look alike.
    if (integer && (n == 0 || (p[0] & 0x80) != 0)) {
        return false;
    }
    // Both sides are stripped because their widths differ. The prime of secp256r1 starts with FF,
    // so its INTEGER has 33 bytes with the leading 00 while the table side has 32. A zero on both
    // sides ends with n = 0 and matches without a memcmp.
    stripZeros(p, n, false);
    stripZeros(want, wantLen, false);
    // public data: a curve parameter against the table
    return n == wantLen && (n == 0 || std::memcmp(p, want, n) == 0);
}

// Whether the node is INTEGER 1.
bool isIntegerOne(Asn1* node) {
    if (node == nullptr || !node->isInteger()) {
        return false;
    }
    DataBuffer content;
    // The content must be the single byte 01; a padded 00 01 is not accepted.
    return node->getContentBytes(content) && content.getSize() == 1 && content.byteAt(0) == 1;
}

// The uncompressed base point of the curve: 04, Gx, Gy.
bool basePointBytes(const EcParams& c, DataBuffer& out) {
    // Both coordinates keep their full width, leading zeros included, so a 32-byte curve gives 1 +
    // 32 + 32 = 65 bytes. matchExplicitCurve compares these bytes exactly, so a base point in
    // compressed form does not match.
    const auto size = static_cast<uint32_t>(c.byteSize);
    return out.appendByte(4) && out.append(c.gx, size) && out.append(c.gy, size);
}

// The curve's numbers, from the table by name; false when the name or its texts do not load.
bool tableParams(const char* name, _zvEccCurve& curve, EcParams& c) {
    // A failed lookup is reported only through the result; the callers log a message of their own.
    // The curve has to be loaded first, as loadEcParams reads its texts, and it stays with the
    // caller, who may need its OID.
    LogNull quiet;
    return curve.loadCurveByName(name, quiet) && loadEcParams(curve, c);
}

// SEQUENCE { id-ecPublicKey, parameters } with one reference for the caller; null (the
// parameters released) when memory runs out.
Asn1* newEcAlgorithm(Asn1* parameters) {
    return asnConstructed(Asn1::newSequence(), {Asn1::newOid(kOidEcPublicKey), parameters});
}

// An OCTET STRING of the number's bytes without leading zeros (at least one byte).
Asn1* newFieldElement(const uint8_t* p, uint32_t n) {
    stripZeros(p, n, true);
    return Asn1::newOctetString(p, n);
}

// A non-negative INTEGER of the big-endian bytes, without their leading zeros.
Asn1* newUnsigned(const uint8_t* p, uint32_t n) {
    stripZeros(p, n, true);
    return Asn1::newUnsignedInteger(p, n);
}

// ECParameters (SEC 1 specifiedCurve) of one of the explicit curves, with one reference for
// the caller; null when the curve has no explicit form or memory runs out.
Asn1* newExplicitParameters(const _zvEccCurve& keyCurve) {
    const ExplicitCurve* row = nullptr;
    for (const ExplicitCurve& e : kExplicitCurves) {
        if (keyCurve.m_name.equals(e.name)) {
            row = &e;
        }
    }
    _zvEccCurve curve;
    EcParams c;
    // The numbers come from the table again by the row's name, not from the texts of the key's
    // curve. A curve without a row ends here.
    if (row == nullptr || !tableParams(row->name, curve, c)) {
        return nullptr;
    }
    const auto size = static_cast<uint32_t>(c.byteSize);
    DataBuffer base;
    DataBuffer seed;
    if (!basePointBytes(c, base) ||
        (row->seedHex != nullptr && !seed.appendEncoded(row->seedHex, "hex"))) {
        return nullptr;
    }
    Asn1* coefficients = asnConstructed(
        Asn1::newSequence(), {newFieldElement(c.a, size), newFieldElement(c.b, size)});
    // The seed goes in as a third element after a and b. The r1 curves thus get three elements and
    // secp256k1 two, the two counts that matchExplicitCurve allows.
    if (coefficients != nullptr && row->seedHex != nullptr) {
        coefficients = asnConstructed(coefficients,
                                      {Asn1::newBitString(seed.getData(), seed.getSize())});
    }
    // The order is version, field, coefficients, base point, order n and cofactor.
    // matchExplicitCurve reads the same six elements by their index 0 to 5, so a change here needs
    // the same change there.
    return asnConstructed(
        Asn1::newSequence(),
        {Asn1::newInteger(1),
         asnConstructed(Asn1::newSequence(),
                        {Asn1::newOid(kOidPrimeField), newUnsigned(c.p, size)}),
         coefficients, Asn1::newOctetString(base.getData(), base.getSize()),
         newUnsigned(c.n, size), Asn1::newInteger(1)});
}

}  // namespace

bool _zvEccKey::exportPublicPoint(DataBuffer& out, LogBase& log) const {
    LogContextExitor ctx(log, "exportPublicPoint");
    // The point does not know its width, so the curve's byte size is passed in; a curve must be
    // loaded before the export.
    return m_point.exportEccPoint(m_curve.m_byteSize, out, log);
}

// ---- Readers ----

bool _zvEccKey::matchExplicitCurve(Asn1& params, StringBuffer& curveOid, LogBase& log) {
    curveOid.clear();
    // These may be null when elements are missing; the chain below tests each one before it is
    // used.
    Asn1* field = params.getPart(1);
    Asn1* coefficients = params.getPart(2);
    Asn1* base = params.getPart(3);
    StringBuffer fieldType;
    DataBuffer baseBytes;
    // The order of the tests matters, as each one guards those after it: field has two parts
    // before its first is read, and base is an OCTET STRING before its bytes are taken. Exactly
    // six elements are required, so parameters that leave out the cofactor are refused. Element 4,
    // the order n, is not tested here because holdsNumber does that itself.
    const bool shapeOk =
        params.isSequence() && params.numParts() == 6 && isIntegerOne(params.getPart(0)) &&
        field != nullptr && field->isSequence() && field->numParts() == 2 &&
        field->getPart(0)->getOidText(fieldType) && fieldType.equals(kOidPrimeField) &&
        coefficients != nullptr && coefficients->isSequence() &&
        (coefficients->numParts() == 2 || coefficients->numParts() == 3) && base != nullptr &&
        base->isOctetString() && base->getContentBytes(baseBytes) &&
        isIntegerOne(params.getPart(5));
    if (shapeOk) {
        for (const ExplicitCurve& e : kExplicitCurves) {
            _zvEccCurve curve;
            EcParams c;
            DataBuffer want;
            if (!tableParams(e.name, curve, c) || !basePointBytes(c, want)) {
                // Numbers that do not load end the search, and the parameters are then refused
                // like unknown ones.
                break;
            }
            const auto size = static_cast<uint32_t>(c.byteSize);
            // The base point alone does not decide. A curve that shares it but differs in p, a, b
            // or n must not pass for the named one, because from here on only the OID is kept and
            // the arithmetic uses the table's numbers.
            if (want.equals(baseBytes) && holdsNumber(field->getPart(1), true, c.p, size) &&
                holdsNumber(coefficients->getPart(0), false, c.a, size) &&
                holdsNumber(coefficients->getPart(1), false, c.b, size) &&
                holdsNumber(params.getPart(4), true, c.n, size)) {
                return curveOid.appendSb(curve.m_oid);
            }
        }
    }
    log.logError("Unsupported explicit ECC curve parameters.");
    return false;
}

bool _zvEccKey::parseAldId(Asn1& alg, StringBuffer& algOid, StringBuffer& curveOid,
                           LogBase& log) {
    LogContextExitor ctx(log, "parseAldId");
    algOid.clear();
    curveOid.clear();
    // With exactly two elements both getPart calls below are sure to find a node. An identifier
    // without parameters fails, since nothing would name the curve.
    if (alg.numParts() != 2 || !alg.getPart(0)->getOidText(algOid)) {
        return false;
    }
    Asn1* params = alg.getPart(1);
    // A SEQUENCE means explicit parameters; anything else is read as a named-curve OID. Either way
    // curveOid ends as dotted text, so the callers need not know which form was used.
    if (params->isSequence()) {
        return matchExplicitCurve(*params, curveOid, log);
    }
    return params->getOidText(curveOid);
}

bool _zvEccKey::loadEccDer(const DataBuffer& der, LogBase& log) {
    LogContextExitor ctx(log, "loadEccDer");
    // loadAnyEccAsn clears the key too, but it is not reached when the bytes do not decode, and
    // the old key must be gone then as well.
    clearEccKey();
    AsnRef root(decodeDerBytes(der.getData(), der.getSize(), log));
    if (root.get() == nullptr) {
        log.logError("Failed to decode ECC key ASN.1");
        return false;
    }
    if (!loadAnyEccAsn(*root.get(), log)) {
        // The DER may hold a private key: shown only to a verbose log.
        if (log.m_verboseLogging) {
            logDerAsXml(der, log);
        }
        return false;
    }
    return true;
}

bool _zvEccKey::loadAnyEccAsn(Asn1& root, LogBase& log) {
    LogContextExitor ctx(log, "loadAnyEccAsn");
    clearEccKey();
    // The first two elements choose the form: a SEQUENCE first is a SubjectPublicKeyInfo, an
    // INTEGER followed by a SEQUENCE is PKCS #8, and an INTEGER followed by something else goes to
    // the SEC 1 reader. A root that is no SEQUENCE leaves first null and is refused.
    Asn1* first = root.isSequence() ? root.getPart(0) : nullptr;
    Asn1* second = root.getPart(1);
    if (first == nullptr) {
        log.logError("Invalid ASN.1 for ECC key.");
        return false;
    }
    StringBuffer algOid;
    StringBuffer curveOid;
    if (first->isSequence()) {
        // SubjectPublicKeyInfo.
        if (!parseAldId(*first, algOid, curveOid, log)) {
            log.logError("Failed to parse AlgorithmIdentifier");
            log.logError("Invalid ASN.1 for ECC key.");
            return false;
        }
        if (!algOid.equals(kOidEcPublicKey)) {
            log.logError("Not an ECC key.");
            return false;
        }
        if (second == nullptr) {
            log.logError("Invalid ASN.1 for ECC key.");
            return false;
        }
        if (!second->isBitString()) {
            log.logError("Expected an ASN.1 bitstring.");
            return false;
        }
        LogContextExitor pub(log, "loadEccPublicAsn");
        clearEccKey();
        if (log.m_verboseLogging) {
            log.logDataSb("curveOid", curveOid);
        }
        // The curve is set before the point is read, so a bad point leaves a key with a curve and
        // no point; the caller must drop the key on false.
        if (!m_curve.loadCurveByOid(curveOid.getString(), log)) {
            return false;
        }
        DataBuffer bits;
        if (!second->getContentBytes(bits)) {
            return false;
        }
        if (log.m_verboseLogging) {
            log.logDataUint32("dbPubKeySize", bits.getSize());
        }
        if (!m_point.loadEccPoint(bits, log)) {
            log.logError("Failed to load ECC point.");
            return false;
        }
        m_keyType = 0;
        return true;
    }
    // A point with no algorithm element before it, so nothing names its curve.
    if (first->isBitString()) {
        log.logError("The ECC curve OID is unknown.");
        log.logError("Invalid ASN.1 for ECC key.");
        return false;
    }
    if (!first->isInteger() || second == nullptr) {
        log.logError("Invalid ASN.1 for ECC key.");
        return false;
    }
    // Not wrapped, so the root itself is the SEC 1 structure. No curve is passed in, and the key
    // must then carry its own or it fails with "curve OID not found.".
    if (!second->isSequence()) {
        return loadEccPrivateDer(root, nullptr, log);
    }
    // PKCS #8 PrivateKeyInfo: the curve of the algorithm parameters goes to the SEC 1 reader.
    if (!parseAldId(*second, algOid, curveOid, log)) {
        log.logError("Invalid ASN.1 for ECC key.");
        return false;
    }
    if (!algOid.equals(kOidEcPublicKey)) {
        log.logError("Not an ECC key.");
        return false;
    }
    // The OCTET STRING holds a complete SEC 1 DER of its own, which is decoded a second time
    // below. Elements after it are not read here.
    Asn1* octets = root.getPart(2);
    if (octets == nullptr || !octets->isOctetString()) {
        log.logError("Invalid ASN.1 for ECC key.");
        return false;
    }
    DataBuffer inner;
    // Marked before it is filled, because the bytes contain the private scalar.
    inner.m_secure = true;
    // Content that cannot be read and content that does not decode both give a null reference, so
    // one test covers the two.
    AsnRef sec1(octets->getContentBytes(inner)
                    ? decodeDerBytes(inner.getData(), inner.getSize(), log)
                    : nullptr);
    if (sec1.get() == nullptr) {
        log.logError("Failed to decode ECC key ASN.1");
        return false;
    }
    return loadEccPrivateDer(*sec1.get(), curveOid.getString(), log);
}

bool _zvEccKey::loadEccPrivateDer(Asn1& seq, const char* curveOid, LogBase& log) {
    LogContextExitor ctx(log, "loadEccPrivateDer");
    clearEccKey();
    bool ok = false;
    bool curveFound = false;
    bool pointFound = false;
    Asn1* kNode = seq.getPart(1);
    // An INTEGER 1 is required in front, which also turns away a PKCS #8 structure with version 0
    // passed here directly.
    if (!seq.isSequence() || !isIntegerOne(seq.getPart(0)) || kNode == nullptr ||
        !kNode->isOctetString()) {
        log.logError("Did not get octets for K");
    } else {
        DataBuffer k;
        k.m_secure = true;
        if (!kNode->getContentBytes(k) || k.getSize() == 0) {
            log.logError("Failed to get K bytes");
        } else if (!m_scalar.loadUnsignedBytes(k.getData(), static_cast<int>(k.getSize()))) {
            log.logError("Failed to parse K");
        } else {
            ok = true;
        }
    }
    // The optional elements: the first curve and the first public point count.
    bool examined = ok;
    for (int32_t i = 2; examined && i < seq.numParts() && !(curveFound && pointFound); ++i) {
        // The wrapper's tag number is not tested; what it holds decides. An OID or a SEQUENCE is
        // taken as the curve, a BIT STRING as the point, and other content is passed over.
        Asn1* inner = seq.getPart(i)->getPart(0);
        if (inner == nullptr) {
            examined = false;
            ok = false;
        } else if ((inner->isOid() || inner->isSequence()) && !curveFound) {
            StringBuffer oid;
            if (inner->isOid()) {
                (void)inner->getOidText(oid);
                if (log.m_verboseLogging) {
                    log.logDataSb("curveOid", oid);
                }
            }
            // Explicit parameters are first turned into the OID of the curve they equal, so both
            // forms load through the same table lookup.
            curveFound = (inner->isOid() || matchExplicitCurve(*inner, oid, log)) &&
                         m_curve.loadCurveByOid(oid.getString(), log);
            if (!curveFound) {
                log.logError("Failed to load curve by OID.");
                examined = false;
            }
        } else if (inner->isBitString() && !pointFound) {
            DataBuffer bits;
            pointFound = inner->getContentBytes(bits) && m_point.loadEccPoint(bits, log);
            if (!pointFound) {
                log.logError("Failed to load ECC point.");
                examined = false;
            }
        }
    }
    if (ok && !pointFound && log.m_verboseLogging) {
        log.logInfo("No public key bits found.");
    }
    // The curve inside the key comes first; the wrapper's OID is used only when none was loaded
    // above. The two are not compared.
    if (ok && !curveFound) {
        if (curveOid != nullptr && curveOid[0] != '\0') {
            log.logData("passedInCurveOid", curveOid);
            curveFound = m_curve.loadCurveByOid(curveOid, log);
            if (!curveFound) {
                log.logData("oidNotFound", curveOid);
            }
        }
        if (!curveFound) {
            log.logError("curve OID not found.");
            ok = false;
        }
    }
    if (ok && !pointFound) {
        if (log.m_verboseLogging) {
            log.logInfo("computing the public key...");
        }
        // genPubKey multiplies the base point by the scalar, so it has to wait until both the
        // scalar and the curve are set.
        ok = genPubKey(log);
    }
    // The one exit for failures from all steps above. The scalar may already be loaded by then,
    // and clearing removes it along with the curve and point.
    if (!ok) {
        clearEccKey();
        log.logError("Invalid ASN.1 for ECC private key.");
        return false;
    }
    // Set last, so isPrivate is false until the whole key has been read.
    m_keyType = 1;
    if (log.m_verboseLogging) {
        log.logInfo("ECC parsing success.");
    }
    return true;
}

// ---- Writers ----

bool _zvEccKey::toEccPkcs1PrivateKeyDer(DataBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "toAzwPboj8FrehkhxSfqJek");
    // Done before the first test that can fail, so a false result never leaves an earlier key's
    // bytes in the output.
    resetSecureDer(out);
    if (m_scalar.isZero()) {
        log.logError("k is empty");
        return false;
    }
    DataBuffer d;
    d.m_secure = true;
    // The scalar is written at its own length, not padded to the curve's size: d = 5 becomes the
    // single byte 05. loadEccPrivateDer reads the bytes as a number, so it gets the same d back.
    if (!m_scalar.appendUnsignedBytes(d)) {
        return false;
    }
    // The public point is not written. A reader has to compute it from d, as loadEccPrivateDer
    // does when it finds no BIT STRING.
    AsnRef seq(asnConstructed(
        Asn1::newSequence(),
        {Asn1::newInteger(1), Asn1::newOctetString(d.getData(), d.getSize()),
         asnConstructed(Asn1::newContextConstructed(0),
                        {Asn1::newOid(m_curve.m_oid.getString())})}));
    return seq.get() != nullptr && encodeDerSecure(*seq.get(), out, log);
}

bool _zvEccKey::toEccPkcs8PrivateKeyDer(DataBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "toDnhJrqb6TjsmpswJzvBfz");
    resetSecureDer(out);
    // Tested before the SEC 1 writer runs, since a public key has a zero scalar and would
    // otherwise be reported as "k is empty".
    if (m_keyType != 1) {
        log.logError("Not a private key.");
        return false;
    }
    // Needs no marking here, because the SEC 1 writer resets its output as a secure buffer before
    // it writes the scalar.
    DataBuffer sec1;
    if (!toEccPkcs1PrivateKeyDer(sec1, log)) {
        return false;
    }
    // The curve OID ends up in the DER twice, once in the algorithm parameters and once inside the
    // SEC 1 structure.
    AsnRef seq(asnConstructed(
        Asn1::newSequence(),
        {Asn1::newInteger(0), newEcAlgorithm(Asn1::newOid(m_curve.m_oid.getString())),
         Asn1::newOctetString(sec1.getData(), sec1.getSize())}));
    // The attributes become the last element of the sequence, so they must be added before it is
    // encoded.
    return seq.get() != nullptr && appendKeyAttributesAsn(*seq.get(), log) &&
           encodeDerSecure(*seq.get(), out, log);
}

namespace {

// SubjectPublicKeyInfo { algorithm, BIT STRING point } into the emptied, secure output; the
// algorithm node (with the caller's reference) is released.
bool writeSpki(const _zvEccKey& key, Asn1* algorithm, DataBuffer& out, LogBase& log) {
    DataBuffer point;
    if (!key.exportPublicPoint(point, log)) {
        // asnConstructed takes over the algorithm's reference further down, but this exit comes
        // before that call, so the node is released by hand. It is null when the caller ran out of
        // memory building it.
        if (algorithm != nullptr) {
            algorithm->decRefCount();
        }
        return false;
    }
    AsnRef seq(asnConstructed(Asn1::newSequence(),
                              {algorithm, Asn1::newBitString(point.getData(), point.getSize())}));
    return seq.get() != nullptr && encodeDerSecure(*seq.get(), out, log);
}

}  // namespace

bool _zvEccKey::toPublicKeyDer(DataBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "toPublicKeyDer");
    resetSecureDer(out);
    Asn1* params = newExplicitParameters(m_curve);
    if (params == nullptr) {
        log.logError("No explicit form for this curve.");
        log.logDataSb("curve", m_curve.m_name);
        return false;
    }
    // The reference to params passes to newEcAlgorithm and that of the result to writeSpki, so
    // nothing is left to release here on success or failure.
    return writeSpki(*this, newEcAlgorithm(params), out, log);
}

bool _zvEccKey::hasExplicitForm() const {
    // Compares names only and builds nothing. It walks the same table with the same comparison as
    // newExplicitParameters, so the two agree on which curves qualify.
    for (const ExplicitCurve& e : kExplicitCurves) {
        if (m_curve.m_name.equals(e.name)) {
            return true;
        }
    }
    return false;
}

bool _zvEccKey::toPublicKeyDer_shortFmt(DataBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "toPublicKeyDer_shortFmt");
    resetSecureDer(out);
    return writeSpki(*this, newEcAlgorithm(Asn1::newOid(m_curve.m_oid.getString())), out, log);
}

bool _zvEccKey::toEccPrivateKeyPem(bool sec1, StringBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "toEccPrivateKeyPem");
    DataBuffer der;
    const bool ok = sec1 ? toEccPkcs1PrivateKeyDer(der, log) : toEccPkcs8PrivateKeyDer(der, log);
    if (!ok) {
        return false;
    }
    // Marked before the armoured text is written, as it carries the private scalar in base64. A
    // DER that could not be made returns earlier and leaves the output as it was.
    out.setSecure(true);
    return pemEncodeDer(sec1 ? "EC PRIVATE KEY" : "PRIVATE KEY", der, out);
}

bool _zvEccKey::toEccPublicKeyPem(bool namedCurve, StringBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "toEccPublicKeyPem");
    DataBuffer der;
    const bool ok = namedCurve ? toPublicKeyDer_shortFmt(der, log) : toPublicKeyDer(der, log);
    // When the DER fails, the armour step is skipped and out keeps what it held.
    return ok && pemEncodeDer("PUBLIC KEY", der, out);
}

}  // namespace zavora
