// The other forms of an EC key: raw points and scalars, JSON Web Keys, the XML key values, and
// the pieces that the SSH and PuTTY key parsers hand over.

#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "crypto/ec/zvEccKey.h"
#include "doc/json/ClsJsonObject.h"
#include "doc/xml/ClsXml.h"
#include "encoding/codec/ContentCoding.h"
#include "encoding/codec/SshMessage.h"

namespace zavora {

namespace {

// A raw key carries no curve name, so its length picks one of these. secp256r1 and secp256k1 both
// have 32-byte scalars, and length alone can't tell them apart.
constexpr const char* kOidSecp256r1 = "1.2.840.10045.3.1.7";
constexpr const char* kOidSecp384r1 = "1.3.132.0.34";
constexpr const char* kOidSecp521r1 = "1.3.132.0.35";
constexpr const char* kOidSecp256k1 = "1.3.132.0.10";

// The shortest OpenSSH private blob: four strings, the point of a 256-bit curve among them.
constexpr uint32_t kMinOpenSshBlob = 57;
// PuTTY pads an encrypted private blob to the cipher's block (16 bytes for AES); the padding
// stays after decryption.
constexpr uint32_t kPuttyBlockSize = 16;

// The length field of the SSH string at the start of the blob, when it has one.
bool leadingStringLength(const DataBuffer& blob, uint32_t& len) {
    // This position is a local one, so the caller's stays at 0 and the same string can still be
    // read whole afterwards.
    uint32_t pos = 0;
    return SshMessage::parseUint32(blob, pos, len);
}

// The OpenSSH layout: key type, curve name, point (read and not used) and the scalar's bytes
// into d.
bool readOpenSshBlob(const DataBuffer& blob, DataBuffer& d, LogBase& log) {
    uint32_t pos = 0;
    StringBuffer name;
    if (!SshMessage::parseString(blob, pos, name)) {
        log.logError("no long curve name");
        return false;
    }
    log.logDataSb("curveName", name);
    if (!SshMessage::parseString(blob, pos, name)) {
        log.logError("no alt curve name");
        return false;
    }
    log.logDataSb("altCurveName", name);
    // The point has to be read although it goes unused: that moves pos on to the scalar behind it.
    DataBuffer embedded;
    if (!SshMessage::parseBinaryString(blob, pos, embedded, log)) {
        log.logError("no embedded ecc point");
        return false;
    }
    if (!SshMessage::parseBinaryString(blob, pos, d, log)) {
        log.logError("no private key within ecdsa private key blob");
        return false;
    }
    return true;
}

}  // namespace

// The length alone chooses the curve: one format byte plus two coordinates, so 1 + 2 * 32 = 65 for
// a 256-bit curve. A secp256k1 point has that length too and is taken as secp256r1.
bool _zvEccKey::_loadEccPublicRaw(const DataBuffer& raw, LogBase& log) {
    LogContextExitor ctx(log, "_loadEccPublicRaw");
    clearEccKey();
    const uint32_t n = raw.getSize();
    if (n == 0) {
        return false;
    }
    // 4 marks an uncompressed point. The compressed forms, 2 and 3, hold only x and are refused
    // here.
    if (raw.byteAt(0) != 4) {
        log.logError("Not a raw ECC public key.");
        return false;
    }
    log.logDataUint32("szRawPublicKey", n);
    // 521 bits round up to 66 bytes a coordinate, hence 1 + 2 * 66 = 133.
    const char* oid = n == 65 ? kOidSecp256r1 : n == 97 ? kOidSecp384r1 : n == 133 ? kOidSecp521r1
                                                                                    : nullptr;
    if (oid == nullptr) {
        log.logError("Invalid ECC public key size.");
        return false;
    }
    if (!m_curve.loadCurveByOid(oid, log)) {
        return false;
    }
    if (!m_point.loadEccPoint(raw, log)) {
        log.logError("Failed to load ECC point.");
        clearEccKey();
        return false;
    }
    return true;
}

// The scalar must come at the curve's full width. One with its leading zero bytes stripped, say 31
// bytes for a 256-bit curve, matches no length and is refused.
bool _zvEccKey::loadEccPrivateRaw(const DataBuffer& raw, bool preferSecp256k1, LogBase& log) {
    LogContextExitor ctx(log, "loadEccPrivateRaw");
    clearEccKey();
    const uint32_t n = raw.getSize();
    if (!m_scalar.loadUnsignedBytes(raw.getData(), static_cast<int>(n))) {
        log.logError("Failed to parse K");
        return false;
    }
    const char* oid = n == 32   ? (preferSecp256k1 ? kOidSecp256k1 : kOidSecp256r1)
                      : n == 48 ? kOidSecp384r1
                      : n == 66 ? kOidSecp521r1
                                : nullptr;
    bool ok = oid != nullptr;
    if (!ok) {
        log.logError("Invalid ECC key size.");
    } else if (!m_curve.loadCurveByOid(oid, log)) {
        // genPubKey needs the curve and the scalar already in place. It fills m_point and fails on
        // a zero scalar.
        ok = false;
    } else if (!genPubKey(log)) {
        log.logError("Failed to generate EC public key from private.");
        ok = false;
    }
    // The scalar was stored before its length was checked, so every failure from there on has to
    // clear the key.
    if (!ok) {
        clearEccKey();
        return false;
    }
    m_keyType = 1;
    return true;
}

bool _zvEccKey::loadAnyJwk(ClsJsonObject& json, LogBase& log) {
    LogContextExitor ctx(log, "loadAnyJwk");
    clearEccKey();
    LogNull quiet;
    bool ok = true;
    // A JWK without "d" is an ordinary public key, so the lookup logs to the quiet log and
    // m_keyType is left as clearEccKey set it.
    if (json.hasPath("d", quiet)) {
        m_keyType = 1;
        ok = loadJwkMpInt(json, "d", m_scalar);
    }
    StringBuffer crv;
    if (ok && !json.getStringAtPath("crv", crv, quiet)) {
        log.logError("JWK crv member in ECC key is missing");
        ok = false;
    }
    if (ok && !m_curve.loadCurveByName(crv.getString(), log)) {
        log.logError("Invalid ECC curve name");
        log.logDataSb("crv", crv);
        ok = false;
    }
    if (ok) {
        // The same affine form that genPubKey writes. z must not stay zero, because sharedSecret
        // refuses a peer point whose z is zero.
        m_point.m_format = 4;
        m_point.z.setDigit(1);
        ok = loadJwkMpInt(json, "x", m_point.x) && loadJwkMpInt(json, "y", m_point.y);
    }
    if (!ok) {
        clearEccKey();
    }
    return ok;
}

// Two forms are accepted: a PublicKey child with a base64 point and a NamedCurve URI, or base64
// DER as the element's own text, which is what toEccPrivateKeyXml writes.
bool _zvEccKey::loadAnyXml(ClsXml& xml, LogBase& log) {
    LogContextExitor ctx(log, "loadAnyXml");
    clearEccKey();
    if (xml.hasChildWithTag("*:PublicKey")) {
        StringBuffer curve;
        StringBuffer text;
        DataBuffer point;
        (void)xml.getChildAttrValue("*:NamedCurve", "URI", curve);
        (void)curve.replaceFirst("urn:oid:", "", false);
        // By now "urn:oid:1.3.132.0.34" has become "1.3.132.0.34". A missing URI isn't caught
        // here; the curve lookup in loadSshPubKey decides on it.
        if (!xml.getChildContentSb("*:PublicKey", text, false) ||
            !point.appendEncoded(text.getString(), "base64")) {
            return false;
        }
        return loadSshPubKey(curve.getString(), point, log);
    }
    StringBuffer text;
    // The text may be a private key, so the buffer is marked secure before anything is put in it.
    text.setSecure(true);
    if (!xml.getContentSb(text)) {
        return false;
    }
    if (!ContentCoding::isBase64Text(text.getString(), text.getSize())) {
        text.secureClear();
        return false;
    }
    DataBuffer der;
    der.m_secure = true;
    if (!der.appendEncoded(text.getString(), "base64")) {
        return false;
    }
    // Only the DER is passed on; the curve attribute of ECCKeyValue isn't read.
    return loadEccDer(der, log);
}

bool _zvEccKey::toEccPrivateKeyXml(StringBuffer& out, LogBase& log) {
    LogContextExitor ctx(log, "toEccPrivateKeyXml");
    out.secureClear();
    out.setSecure(true);
    DataBuffer der;
    const bool ok = toEccPkcs1PrivateKeyDer(der, log) && out.append("<ECCKeyValue curve=\"") &&
                    out.appendSb(m_curve.m_name) && out.append("\">") &&
                    der.encodeDb("base64", out) && out.append("</ECCKeyValue>");
    // The chain stops at its first failure, which can leave half an element with key text in out.
    if (!ok) {
        out.secureClear();
    }
    return ok;
}

bool _zvEccKey::loadSshPubKey(const char* curveName, const DataBuffer& point, LogBase& log) {
    LogContextExitor ctx(log, "loadSshPubKey");
    clearEccKey();
    if (!m_curve.loadCurveByName(curveName, log)) {
        return false;
    }
    if (!m_point.loadEccPoint(point, log)) {
        log.logError("Failed to load ECC point.");
        clearEccKey();
        return false;
    }
    return true;
}

// The point comes from the caller and isn't derived from the scalar, unlike in loadEccPrivateRaw.
bool _zvEccKey::loadPrivateFromPuttySsh(const char* curveName, const DataBuffer& point,
                                        DataBuffer& privBlob, LogBase& log) {
    LogContextExitor ctx(log, "loadPrivateFromPuttySsh");
    clearEccKey();
    m_keyType = 1;
    privBlob.m_secure = true;
    if (!m_curve.loadCurveByName(curveName, log)) {
        clearEccKey();
        return false;
    }
    const uint32_t size = privBlob.getSize();
    uint32_t first = 0;
    uint32_t pos = 0;
    DataBuffer d;
    d.m_secure = true;
    bool ok = false;
    // An mpint may have a leading zero byte, hence byteSize + 1. With a 32-byte curve, a 33-byte
    // scalar padded to 48 bytes leaves 48 - 4 - 33 = 11, below 16, and passes. An OpenSSH blob
    // starts with its key type, 19 bytes for "ecdsa-sha2-nistp256"; the strings after it leave far
    // more than 15 bytes, so it falls through. The size >= 4 + first test must precede the
    // unsigned subtraction, which would otherwise wrap.
    if (leadingStringLength(privBlob, first) && first <= m_curve.m_byteSize + 1 &&
        size >= 4 + first && size - 4 - first < kPuttyBlockSize) {
        // PuTTY: the scalar alone, as one mpint (and the cipher's padding when the key file
        // was encrypted).
        ok = SshMessage::parseBinaryString(privBlob, pos, d, log);
        if (!ok) {
            log.logError("no private key within ecdsa private key blob");
        }
    } else if (size < kMinOpenSshBlob) {
        // The blob is private key material: only its size goes to the log.
        log.logError("Unrecognized private key blob format.");
        log.logDataUint32("dbPrivBlobSize", size);
    } else {
        ok = readOpenSshBlob(privBlob, d, log);
    }
    // Both layouts meet here. The bytes are read as unsigned, so an mpint's leading zero doesn't
    // change the value.
    if (ok && !m_scalar.loadUnsignedBytes(d.getData(), static_cast<int>(d.getSize()))) {
        log.logError("Failed to parse private key bytes");
        ok = false;
    }
    if (ok && !m_point.loadEccPoint(point, log)) {
        log.logError("Failed to load ECC point");
        ok = false;
    }
    if (!ok) {
        clearEccKey();
    }
    return ok;
}

}  // namespace zavora
