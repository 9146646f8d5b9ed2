// The client's key exchange: the ServerKeyExchange parsed and its signature
// checked with the server certificate's key, the ClientKeyExchange of each
// method (RSA, DHE, ECDHE) with the premaster secret it leaves, and the
// TLS 1.3 (EC)DHE shared secret of the ServerHello's key share.

#include <cstring>

#include "core/base/ByteOrder.h"
#include "core/base/CritSecExitor.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/os/SecureZero.h"
#include "crypto/bignum/ZavoraBignum.h"
#include "crypto/ec/Curve25519.h"
#include "crypto/ec/zvEccKey.h"
#include "crypto/pk/DsaVerify.h"
#include "crypto/pk/KeyAsn.h"
#include "crypto/pk/RsaOperations.h"
#include "crypto/pk/ZavoraDh.h"
#include "crypto/pk/dsa_key.h"
#include "crypto/pk/rsa_key.h"
#include "crypto/random/RandomSource.h"
#include "crypto/random/zvPrngR250.h"
#include "net/socket/clsTls.h"
#include "net/tls/TlsEndpoint.h"
#include "net/tls/TlsIds.h"
#include "net/tls/TlsProtocol.h"
#include "net/tls/TlsReader.h"
#include "pki/x509/ZavoraX509.h"

namespace zavora {

namespace {

// Takes the client from the server's key exchange message to its own reply and the premaster
// secret in m_keys. processServerKeyExchange parses the message into a TlsServerKeyExchange and
// queues it with its signature still unchecked; the DHE and ECDHE builders call
// verifyServerKeyExchange before they use any of its values. A builder starts with
// newClientKeyExchange, leaves the bytes for the server in m_clientKeyExchange and the secret in
// m_keys, and sendClientKeyExchange then frames and sends those bytes. TLS 1.3 has no such
// messages: computeTls13SharedSecret combines the ServerHello's share with the private keys that
// gen_key_shares kept.
constexpr uint32_t kCurveSecp256r1 = tls::kGroupSecp256r1;
constexpr uint32_t kCurveSecp384r1 = tls::kGroupSecp384r1;
constexpr uint32_t kCurveSecp521r1 = tls::kGroupSecp521r1;
constexpr uint32_t kCurveX25519 = tls::kGroupX25519;

// RFC 4492 5.1.1, ids 1 to 25.
constexpr const char* kCurveNames[] = {
    "sect163k1", "sect163r1", "sect163r2", "sect193r1", "sect193r2", "sect233k1", "sect233r1",
    "sect239k1", "sect283k1", "sect283r1", "sect409k1", "sect409r1", "sect571k1", "sect571r1",
    "secp160k1", "secp160r1", "secp160r2", "secp192k1", "secp192r1", "secp224k1", "secp224r1",
    "secp256k1", "secp256r1", "secp384r1", "secp521r1"};

// A 2-byte length and that many bytes appended to out.
bool readVec16(TlsReader& r, DataBuffer& out) {
    // An empty vector counts as read and leaves out as it was. A zero-length p, g or Ys therefore
    // still parses, and checkServerDhParams is what refuses it.
    TlsReader v;
    return r.vector16(v) && (v.left() == 0 || out.appendExact(v.current(), v.left()));
}

// The TLS 1.2 hash byte of a ServerKeyExchange as a digest id; 0 for hash
// byte 0 (none).
HashAlgorithmId kexHashId(uint32_t hashByte, uint32_t sigByte) {
    // Hash bytes 1, 2, 4, 5 and 6 are MD5, SHA-1, SHA-256, SHA-384 and SHA-512 (RFC 5246
    // 7.4.1.4.1). Byte 8 names no hash: it opens the RSA-PSS schemes of RFC 8446, where the second
    // byte picks the digest. Scheme 0x0805 thus gives id 2, the same as hash byte 5. A result of 0
    // makes verifyServerKeyExchange refuse the message.
    switch (hashByte) {
        case 0:
            return 0;
        case 1:
            return 5;
        case 2:
            return 1;
        case 4:
            return 7;
        case 5:
            return 2;
        case 6:
            return 3;
        case 8:
            return sigByte == 5 || sigByte == 10 ? 2 : sigByte == 6 || sigByte == 11 ? 3 : 7;
        default:
            return 7;
    }
}

}  // namespace

// ==== Points and keys ====

bool tlsEcPointBytes(const _zvEccKey& key, DataBuffer& out) {
    // Builds the uncompressed point: the byte 4, then x and y, each padded on the left with zeros
    // to the curve's field size. A number can have fewer bytes than the field, and the peer
    // expects a fixed length, so each is stored against the right end of its slot.
    const uint32_t size = key.m_curve.m_byteSize;
    const int xn = key.m_point.x.unsignedByteCount();
    const int yn = key.m_point.y.unsignedByteCount();
    if (size == 0 || xn > static_cast<int>(size) || yn > static_cast<int>(size)) {
        return false;
    }
    // 66 bytes is the field size of secp521r1, the largest curve negotiated here. The zeros of the
    // initializer are the padding: on secp256r1 an x of 31 bytes goes to buf + 2, which leaves
    // buf[1] at 0, and the whole point is 65 bytes.
    uint8_t buf[1 + 2 * 66] = {4};
    if (size > 66) {
        return false;
    }
    return key.m_point.x.storeUnsignedBytes(buf + 1 + size - static_cast<uint32_t>(xn),
                                            static_cast<uint32_t>(xn)) == mp_int::Ok &&
           key.m_point.y.storeUnsignedBytes(buf + 1 + 2 * size - static_cast<uint32_t>(yn),
                                            static_cast<uint32_t>(yn)) == mp_int::Ok &&
           out.appendExact(buf, 1 + 2 * size);
}

// Loads a peer's public point on a named curve, the reverse of tlsEcPointBytes. The key is cleared
// first, so its former contents are gone even when this fails, and after a failure it must not be
// used.
bool tlsEcPublicKeyFromPoint(const char* curveName, const uint8_t* point, uint32_t len,
                             _zvEccKey& key, LogBase& log) {
    key.clearEccKey();
    if (!key.m_curve.loadCurveByName(curveName, log)) {
        return false;
    }
    const uint32_t size = key.m_curve.m_byteSize;
    // Accepts the uncompressed form alone: 65 bytes on secp256r1, 97 on secp384r1, 133 on
    // secp521r1, each starting with 4. The exact length is also what keeps the two coordinate
    // reads below inside the buffer.
    if (point == nullptr || len != 1 + 2 * size || point[0] != 4) {
        return false;
    }
    if (!key.m_point.x.loadUnsignedBytes(point + 1, static_cast<int>(size)) ||
        !key.m_point.y.loadUnsignedBytes(point + 1 + size, static_cast<int>(size))) {
        return false;
    }
    (void)key.m_point.z.setUint32(1);
    // The wire form carries only x and y; with z at 1 they stand as they are for the point's
    // coordinates.
    key.m_keyType = 0;
    return true;
}

// Doubles as the test for an EC certificate key: getServerCertPublicKey takes a false result to
// mean "not EC". A key on a curve other than the three below is reported that way too, and a
// failed load leaves the key cleared.
bool tlsEcPublicKeyFromSpki(const DataBuffer& spki, _zvEccKey& key, LogBase& log) {
    // The key forms' loader reads the SubjectPublicKeyInfo; the engine takes
    // certificate keys on the three curves it negotiates.
    if (!key.loadEccDer(spki, log)) {
        key.clearEccKey();
        return false;
    }
    const StringBuffer& name = key.m_curve.m_name;
    if (!name.equals("secp256r1") && !name.equals("secp384r1") && !name.equals("secp521r1")) {
        log.logError("Unsupported ECC curve in the server certificate.");
        key.clearEccKey();
        return false;
    }
    return true;
}

bool tlsDsaPublicKeyFromSpki(const DataBuffer& spki, dsa_key& key, LogBase& log) {
    AsnRef node(decodeDerBytes(spki.getData(), spki.getSize(), log));
    // A structure that decodes to a private key is refused, since a certificate can only supply a
    // public one. verifyServerKeyExchange also uses this method as a probe to tell DSA from RSA,
    // so failure is an ordinary outcome there.
    if (node.get() == nullptr || !key.loadDsaPkcs8Asn(*node.get(), log) || key.isPrivate()) {
        key.clear();
        return false;
    }
    return true;
}

// The table starts at id 1, hence the shift by one: id 23 reads entry 22, "secp256r1". Having a
// name does not mean a curve is accepted: id 22 gives "secp256k1", which processEcDheKx turns
// down. Ids outside 1 to 25, other than x25519's, give null, so callers have to test for it.
const char* TlsProtocol::getCurveName(uint32_t id) {
    if (id == kCurveX25519) {
        return "x25519";
    }
    return id >= 1 && id <= 25 ? kCurveNames[id - 1] : nullptr;
}

// ==== The server's certificate key ====

bool TlsProtocol::getServerCertPublicKey(DataBuffer& out, bool& isEc, LogBase& log) {
    // verifyServerKeyExchange and the RSA builder already hold this lock when they call here, so
    // it has to stay re-entrant. The same goes for processEcDheKx, which processServerKeyExchange
    // enters with the lock held.
    CritSecExitor lock(this);
    out.clear();
    isEc = false;
    // Entry 0 is the server's own certificate; in a TLS certificate list the issuers come after
    // it.
    ZavoraX509* cert = TlsCertificates::certAt(m_serverCertificates, 0, log);
    if (cert == nullptr || !cert->x509_getPublicKey(out, log)) {
        return false;
    }
    // EC and DSA keys come as a whole SubjectPublicKeyInfo (a SEQUENCE);
    // an RSA key as the RSAPublicKey SEQUENCE. Tell them by the algorithm.
    _zvEccKey probe;
    // An RSA or DSA key makes the probe fail as a matter of course, so its errors go to a null
    // log. isEc false therefore leaves open which of the two the key is.
    LogNull quiet;
    isEc = tlsEcPublicKeyFromSpki(out, probe, quiet);
    return true;
}

// ==== ServerKeyExchange ====

bool TlsProtocol::processServerKeyExchange(const uint8_t* msg, uint32_t len, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "processServerKeyExchange");
    if (msg == nullptr || len < 3) {
        log.logError("Invalid ServerKeyExchange message");
        return false;
    }
    // The suite and version decide how the message is read, so a ServerHello has to be known
    // first. One that is still waiting in the incoming queue is taken from it here, and
    // m_serverHello then keeps it for the later steps.
    if (m_serverHello == nullptr) {
        log.logInfo("Need to get SERVER_HELLO from incoming queueu..");
        m_serverHello = static_cast<TlsServerHello*>(dequeueServerHello(log));
        if (m_serverHello == nullptr) {
            log.logError("No server hello received yet.");
            return false;
        }
    }
    if (!ensureTlsSettings()) {
        return false;
    }
    recordNegotiatedNames(*m_tlsSettings);
    // ECDHE messages have another layout and are parsed and queued entirely by processEcDheKx.
    // Beyond those only DHE with RSA is accepted: in plain RSA key exchange the server sends no
    // such message, so its arrival is an error.
    const uint32_t kx = m_suite.keyExchange;
    if (kx == tls::kKexEcdheRsa || kx == tls::kKexEcdheEcdsa) {
        return processEcDheKx(msg, len, log);
    }
    if (kx != tls::kKexDheRsa) {
        log.logError("Unexpected ServerKeyExchange message.");
        return false;
    }
    TlsServerKeyExchange* ske = TlsServerKeyExchange::createNew();
    if (ske == nullptr) {
        return false;
    }
    TlsReader r(msg, len);
    bool ok = readVec16(r, ske->m_dhP) && readVec16(r, ske->m_dhG) && readVec16(r, ske->m_dhYs);
    if (ok && log.m_verboseLogging) {
        log.logDataUint32("dh_p_len", ske->m_dhP.getSize());
        log.logDataUint32("dh_g_len", ske->m_dhG.getSize());
        log.logDataUint32("dh_Ys_len", ske->m_dhYs.getSize());
    }
    // The signature covers the parameters exactly as they came, so the bytes read so far are
    // copied raw. With a p of 256 bytes, a g of 1 and a Ys of 256 that is 2+256+2+1+2+256 = 519
    // bytes. The copy has to be taken before the scheme bytes and the signature are read, as those
    // are not signed.
    ok = ok && ske->m_signedParams.appendExact(msg, len - r.left());
    // Only TLS 1.2 puts the two scheme bytes in front of the signature. Reading them in an older
    // version would swallow the signature's length field.
    if (ok && m_negotiatedMinor == tls::kTls12) {
        ok = r.u8(ske->m_hashAlg) && r.u8(ske->m_sigAlg);
        if (ok && log.m_verboseLogging) {
            log.logDataLong("selectHashAlg", static_cast<int32_t>(ske->m_hashAlg));
            log.logDataLong("selectSignAlg", static_cast<int32_t>(ske->m_sigAlg));
        }
    }
    uint32_t sigLen = 0;
    ok = ok && r.u16(sigLen);
    if (!ok) {
        log.logError("ServerKeyExchange message too short");
        ske->decRefCount();
        return false;
    }
    // The signature has to fill the rest of the message exactly; neither missing nor trailing
    // bytes are accepted. From createNew on, each early return has to release ske, until
    // queueMessage is handed it.
    if (sigLen != r.left()) {
        log.logError("Invalid signature length.");
        log.logDataUint32("msgLen", r.left() + 2);
        ske->decRefCount();
        return false;
    }
    if (!ske->m_signature.appendExact(r.current(), r.left())) {
        ske->decRefCount();
        return false;
    }
    log.logInfo("Queueing ServerKeyExchange message.");
    return queueMessage(ske);
}

bool TlsProtocol::processEcDheKx(const uint8_t* msg, uint32_t len, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "processEcDheKx");
    if (msg == nullptr || len == 0) {
        log.logError("Zero length message.");
        return false;
    }
    TlsReader r(msg, len);
    uint32_t curveType = 0;
    uint32_t curve = 0;
    uint32_t pointLen = 0;
    const uint8_t* point = nullptr;
    (void)r.u8(curveType);
    // Type 3 is a named curve (RFC 4492 5.4). The explicit curve descriptions, types 1 and 2, are
    // not supported.
    if (curveType != 3) {
        log.logDataLong("curveType", static_cast<int32_t>(curveType));
        log.logError("Unsupported curve type.");
        return false;
    }
    if (!r.u16(curve)) {
        log.logError("ServerKeyExchange message too short");
        return false;
    }
    const char* name = getCurveName(curve);
    // These four curves are the ones the ECDHE builder can work with, and getCurveName has a name
    // for each, so name is not null where it is logged.
    if (curve == kCurveSecp256r1 || curve == kCurveSecp384r1 || curve == kCurveSecp521r1 ||
        curve == kCurveX25519) {
        log.logData("namedCurve", name);
    } else {
        log.logDataLong("namedCurve", static_cast<int32_t>(curve));
        log.logError("Unsupported named curve.");
        return false;
    }
    // The length is a single byte, so the copy into m_ecPoint is at most 255 bytes. Whether it
    // suits the curve is not tested here: buildClientKeyExchangeECDHE wants 32 bytes for x25519,
    // and tlsEcPublicKeyFromPoint checks the other curves.
    if (!r.u8(pointLen) || !r.take(pointLen, point)) {
        log.logError("ServerKeyExchange message too short");
        return false;
    }
    TlsServerKeyExchange* ske = TlsServerKeyExchange::createNew();
    if (ske == nullptr) {
        return false;
    }
    ske->m_namedCurve = curve;
    ske->m_ecPointLen = pointLen;
    if (pointLen != 0) {
        std::memcpy(ske->m_ecPoint, point, pointLen);
    }
    // The signed part is the curve type (1 byte), the curve id (2), the point's length (1) and the
    // point: 4 + 65 = 69 bytes for secp256r1.
    bool ok = ske->m_signedParams.appendExact(msg, 4 + pointLen);
    if (ok && m_negotiatedMinor == tls::kTls12) {
        ok = r.u8(ske->m_hashAlg) && r.u8(ske->m_sigAlg);
    }
    uint32_t sigLen = 0;
    ok = ok && r.u16(sigLen);
    if (!ok) {
        log.logError("ServerKeyExchange message too short");
        ske->decRefCount();
        return false;
    }
    if (sigLen != r.left()) {
        log.logError("Invalid ECDHE signature length.");
        log.logDataUint32("msgLen", r.left() + 2);
        log.logDataUint32("sigLen", sigLen);
        ske->decRefCount();
        return false;
    }
    if (!ske->m_signature.appendExact(r.current(), r.left())) {
        ske->decRefCount();
        return false;
    }
    ske->m_ecdhe = true;
    log.logInfo("Queueing ServerKeyExchange message.");
    return queueMessage(ske);
}

// ==== Signature check ====

bool TlsProtocol::checkServerRsaKey(rsa_key& key, const DataBuffer& der, LogBase& log) {
    // Parsing alone is not enough: the modulus must also reach the minimum in the settings, which
    // initClientHello may have changed from the AllowedCiphers list. The RSA key exchange makes
    // the same size check in its own builder.
    if (!key.loadRsaDer(der, log)) {
        log.logError("Unable to parse RSA public key.");
        return false;
    }
    if (!ensureTlsSettings()) {
        return false;
    }
    return m_tlsSettings->checkMinRsaKeySize(static_cast<int32_t>(key.getModulusBitLen()), log);
}

// Proves that the holder of the certificate's key signed the server's parameters. It picks the
// signature algorithm, computes the digest with composeVerifyData and checks the signature with
// the key of the first certificate. The DHE and ECDHE builders go no further when this returns
// false.
bool TlsProtocol::verifyServerKeyExchange(LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "verifyServerKeyExchange");
    if (m_clientHello == nullptr) {
        log.logError("No client hello.");
        return false;
    }
    if (m_serverHello == nullptr) {
        log.logError("No server hello.");
        return false;
    }
    if (m_serverKeyExchange == nullptr) {
        log.logError("No server key exchange.");
        return false;
    }
    DataBuffer keyDer;
    bool isEc = false;
    if (!getServerCertPublicKey(keyDer, isEc, log)) {
        log.logError("Failed to get the server cert's public key.");
        return false;
    }
    const TlsServerKeyExchange& ske = *m_serverKeyExchange;
    const bool tls12 = m_negotiatedMinor == tls::kTls12;
    // 1 RSA, 2 DSA, 3 ECDSA, 4 RSA-PSS.
    uint32_t alg = 0;
    // In TLS 1.2 the message names its own algorithm, and hash byte 8 has to be tested first
    // because the second byte then belongs to the PSS scheme: 0x0804 has 4 there, which is no
    // plain signature algorithm. Older versions carry no such bytes, so the certificate's key type
    // decides.
    if (tls12 && ske.m_hashAlg == 8) {
        alg = 4;
    } else if (tls12 && ske.m_sigAlg != 0) {
        alg = ske.m_sigAlg;
    } else if (isEc) {
        alg = 3;
    } else {
        // Without the scheme bytes the key decides: RSA, else DSA.
        dsa_key probe;
        LogNull quiet;
        alg = tlsDsaPublicKeyFromSpki(keyDer, probe, quiet) ? 2 : 1;
    }
    HashAlgorithmId hash = 0;
    if (tls12) {
        hash = kexHashId(ske.m_hashAlg, ske.m_sigAlg);
        if (hash == 0) {
            log.logError("Unsupported server key exchange hash algorithm");
            log.logDataLong("hashAlg", 0);
            return false;
        }
    }
    DataBuffer digest;
    if (!composeVerifyData(static_cast<int32_t>(hash), digest, log)) {
        return false;
    }
    // Two results are kept apart: ran says the check could be carried out, valid says the
    // signature matched. Success needs both. An unsupported algorithm leaves ran false and so ends
    // in the failure below.
    bool ran = false;
    bool valid = false;
    const uint8_t* sig = ske.m_signature.getData();
    const uint32_t sigLen = ske.m_signature.getSize();
    if (alg == 1 || alg == 4) {
        rsa_key key;
        if (!checkServerRsaKey(key, keyDer, log)) {
            return false;
        }
        // Before TLS 1.2 an RSA signature covers the MD5 and SHA-1 digests joined, 36 bytes with
        // no hash identifier, so it needs a check of its own.
        if (!tls12) {
            ran = verifySslSig(sig, sigLen, digest.getData(), digest.getSize(), valid, key, log);
        } else if (alg == 4) {
            valid = verifyRsaPss(sig, sigLen, digest.getData(), digest.getSize(), hash, hash, key,
                                 log);
            // verifyRsaPss returns the verdict itself and has no separate sign that it ran, so a
            // failure of any kind is reported as an invalid signature.
            ran = true;
        } else {
            ran = verifyHashDefault(sig, sigLen, digest.getData(), digest.getSize(), hash, 1, hash,
                                    valid, key, 0, log);
        }
    } else if (alg == 3) {
        _zvEccKey key;
        // The algorithm may come from the message while isEc comes from the certificate. An ECDSA
        // scheme with a certificate key of another type stops here, and the DSA branch makes the
        // opposite test.
        if (!isEc || !tlsEcPublicKeyFromSpki(keyDer, key, log)) {
            log.logError("Unable to parse ECC public key.");
            return false;
        }
        // Before TLS 1.2 the signature covers the SHA-1 digest alone.
        const uint32_t off = tls12 ? 0 : 16;
        ran = key.eccVerifyHash(sig, sigLen, digest.getData() + off, digest.getSize() - off, valid,
                                log);
    } else if (alg == 2) {
        dsa_key key;
        if (isEc || !tlsDsaPublicKeyFromSpki(keyDer, key, log)) {
            log.logError("Unable to parse DSA public key.");
            return false;
        }
        if (log.m_verboseLogging) {
            log.logInfo(tls12 ? "bSelectable DSA..." : "non-Selectable DSA...");
        }
        // Before TLS 1.2 the signature covers the SHA-1 digest alone.
        const uint32_t off = tls12 ? 0 : 16;
        ran = dsaVerifyDerSig(sig, sigLen, digest.getData() + off, digest.getSize() - off, key,
                              valid, log);
    } else {
        log.logError("Unsupported kex signature algorithm.");
        log.logDataLong("sigAlg", static_cast<int32_t>(alg));
    }
    if (!ran) {
        log.logError(
            "Failed to verify server key exchange signature with server certificate's public "
            "key.");
        return false;
    }
    if (!valid) {
        log.logError("Server key exchange signature was not valid.");
        return false;
    }
    log.logInfo("ServerKeyExchange signature is valid.");
    return true;
}

// ==== ClientKeyExchange ====

bool TlsProtocol::newClientKeyExchange(LogBase& log) {
    // The old object is dropped and the pointer cleared before the hellos are tested, so a failure
    // here leaves nothing for sendClientKeyExchange to send. Once this succeeds the object exists
    // with its keys still to be filled in; if a builder fails after that, its caller must not go
    // on to send.
    if (m_clientKeyExchange != nullptr) {
        m_clientKeyExchange->decRefCount();
        m_clientKeyExchange = nullptr;
    }
    if (m_clientHello == nullptr || m_serverHello == nullptr) {
        log.logError("Cannot build ClientKeyExchange, missing hello objects.");
        return false;
    }
    m_clientKeyExchange = TlsClientKeyExchange::createNew();
    return m_clientKeyExchange != nullptr;
}

bool TlsProtocol::buildClientKeyExchangeRsa(LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "buildClientKeyExchangeRsa");
    if (!newClientKeyExchange(log)) {
        return false;
    }
    if (!m_keys.randomPremasterSecret(static_cast<uint8_t>(m_clientHello->m_majorVersion),
                                      static_cast<uint8_t>(m_clientHello->m_minorVersion), log)) {
        return false;
    }
    // Set for RSA alone, whose premaster secret starts with a version. The DHE and ECDHE builders
    // set it to false, since their secret is a bare agreed value.
    m_checkPremasterVersion = true;
    DataBuffer keyDer;
    bool isEc = false;
    rsa_key key;
    if (!getServerCertPublicKey(keyDer, isEc, log) || !key.loadRsaDer(keyDer, log)) {
        log.logError("Invalid public key DER.");
        return false;
    }
    if (isEc) {
        log.logError("Expected an RSA key here..");
        return false;
    }
    if (!ensureTlsSettings() ||
        !m_tlsSettings->checkMinRsaKeySize(static_cast<int32_t>(key.getModulusBitLen()), log)) {
        log.logError("RSA key size is not correct.");
        return false;
    }
    DataBuffer& out = m_clientKeyExchange->m_exchangeKeys;
    // An RSA ciphertext is as long as the modulus, rounded up to whole bytes: 2048 bits give (2048
    // + 7) / 8 = 256. Any other length counts as a failed encryption.
    if (!padAndEncrypt(m_keys.premasterSecret().getData(), m_keys.premasterSecret().getSize(),
                       nullptr, 0, 1, 1, 1, key, 0, true, out, log) ||
        out.getSize() != (key.getModulusBitLen() + 7) / 8) {
        log.logError("Failed to encrypt with server certificate's public key.");
        return false;
    }
    log.logInfo("Encrypted pre-master secret with server certificate RSA public key is OK.");
    return true;
}

namespace {

// A big-endian number without its leading zero bytes.
void stripZeros(const uint8_t*& p, uint32_t& n) {
    // Moves the caller's own pointer and length, which are passed by reference. The length is
    // tested first, so an empty buffer is never read, and a number of zeros alone ends with length
    // 0.
    while (n > 0 && *p == 0) {
        ++p;
        --n;
    }
}

// -1, 0 or 1 as a is below, equal to or above b (both big-endian).
int compareBe(const uint8_t* a, uint32_t an, const uint8_t* b, uint32_t bn) {
    // With the zeros gone, the longer number is the larger one. Without this step 00 05 would
    // count as above 09 merely for having two bytes. The pointers are copies here, so the caller's
    // stay where they were.
    stripZeros(a, an);
    stripZeros(b, bn);
    if (an != bn) {
        return an < bn ? -1 : 1;
    }
    for (uint32_t i = 0; i < an; ++i) {
        if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
    }
    return 0;
}

// The server's finite-field group and public value (RFC 5246 7.4.3, RFC
// 7919 3, NIST SP 800-56A 5.6.2.3.1): p of 2048 to 8192 bits and odd, g and
// Ys in [2, p-2]. Smaller groups are within reach of precomputation.
// False with the alert to send: insufficient_security for a group too small
// (RFC 7919 4), illegal_parameter for anything else.
bool checkServerDhParams(const DataBuffer& pBuf, const DataBuffer& gBuf, const DataBuffer& ysBuf,
                         uint8_t& alert, LogBase& log) {
    alert = tls::kIllegalParameter;
    const uint8_t* p = pBuf.getData();
    uint32_t pn = pBuf.getSize();
    stripZeros(p, pn);
    uint32_t bits = pn * 8;
    // Takes one bit off for each zero bit at the top of the first byte: 256 bytes starting with
    // 0x7F make 2047 bits and are refused. An empty or all-zero p has 0 bits and is reported as
    // too small, so the reads of p[pn - 1] below have at least 256 bytes to work on.
    for (uint8_t top = pn != 0 ? p[0] : 0; bits != 0 && (top & 0x80) == 0; top <<= 1) {
        --bits;
    }
    if (bits < 2048 || bits > 8192) {
        log.logError(bits < 2048 ? "The server's DHE group is too small (below 2048 bits)."
                                 : "The server's DHE group is too large (above 8192 bits).");
        log.logDataUint32("dhPrimeBits", bits);
        if (bits < 2048) {
            alert = tls::kInsufficientSecurity;
        }
        return false;
    }
    if ((p[pn - 1] & 1) == 0) {
        log.logError("The server's DHE prime is even.");
        return false;
    }
    // p - 2: p is odd and above 2, so only the borrow of the last byte runs.
    DataBuffer pm2;
    if (!pm2.appendExact(p, pn)) {
        return false;
    }
    uint8_t* q = pm2.getData();
    uint32_t i = pn - 1;
    uint32_t sub = 2;
    // Subtracts from the last byte upwards and goes on while there is a borrow. An ending of 05 01
    // becomes 04 FF: 1 - 2 wraps to FF and the 1 carried over turns 05 into 04. An ending above 1
    // stops after one round.
    while (sub != 0) {
        const uint32_t v = q[i];
        q[i] = static_cast<uint8_t>(v - sub);
        sub = v < sub ? 1 : 0;
        if (i == 0) {
            break;
        }
        --i;
    }
    const uint8_t two = 2;
    // Leading zeros do not matter, and an empty value counts as 0. The bounds shut out 0, 1 and
    // p-1: with a public value of 1 or p-1 the shared secret could only be 1 or p-1, whatever the
    // client's exponent.
    auto inRange = [&](const DataBuffer& x) {
        return compareBe(x.getData(), x.getSize(), &two, 1) >= 0 &&
               compareBe(x.getData(), x.getSize(), pm2.getData(), pm2.getSize()) <= 0;
    };
    if (!inRange(gBuf)) {
        log.logError("The server's DHE generator is outside [2, p-2].");
        return false;
    }
    if (!inRange(ysBuf)) {
        log.logError("The server's DHE public value is outside [2, p-2].");
        return false;
    }
    return true;
}

}  // namespace

bool TlsProtocol::buildClientKeyExchangeDh(uint8_t& alert, LogBase& log) {
    // The alert has a meaning only when this returns false. Failures up to and including the
    // signature check leave this value; from checkServerDhParams on, the one set there holds.
    alert = tls::kInternalError;
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "buildClientKeyExchangeDh");
    if (!newClientKeyExchange(log)) {
        return false;
    }
    if (m_serverKeyExchange == nullptr) {
        log.logError("Cannot build ClientKeyExchange (DH), missing ServerKeyExchange");
        return false;
    }
    // The signature comes before any use of p, g and Ys, so values the server did not sign never
    // reach the arithmetic. Their range is a separate matter: a valid signature says nothing about
    // the strength of the group.
    if (!verifyServerKeyExchange(log)) {
        return false;
    }
    const TlsServerKeyExchange& ske = *m_serverKeyExchange;
    if (!checkServerDhParams(ske.m_dhP, ske.m_dhG, ske.m_dhYs, alert, log)) {
        return false;
    }
    ZavoraDh dh;
    ZavoraBignum ys;
    // The exponent's size follows the server's public value in bits, so a Ys of 256 bytes asks for
    // 2048. The client's own value e goes out in the message, while K stays here as the premaster
    // secret.
    if (!dh.setPGBytes(ske.m_dhP, ske.m_dhG) || !dh.create_E(8 * ske.m_dhYs.getSize(), log) ||
        !ys.fromBigEndian(ske.m_dhYs.getData(), ske.m_dhYs.getSize()) || !dh.computeK(ys)) {
        log.logError("Diffie-Hellman key exchange failed.");
        return false;
    }
    DataBuffer& premaster = m_keys.freshPremasterSecret();
    if (!dh.e.toBigEndian(m_clientKeyExchange->m_exchangeKeys) || !dh.K.toBigEndian(premaster)) {
        return false;
    }
    m_checkPremasterVersion = false;
    return true;
}

bool TlsProtocol::buildClientKeyExchangeECDHE(LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "buildClientKeyExchangeECDHE");
    if (!newClientKeyExchange(log)) {
        return false;
    }
    if (m_serverKeyExchange == nullptr) {
        log.logError("Cannot build ClientKeyExchange (ECDHE), missing ServerKeyExchange");
        return false;
    }
    if (!verifyServerKeyExchange(log)) {
        return false;
    }
    log.logInfo("Verified server key exchange.");
    const TlsServerKeyExchange& ske = *m_serverKeyExchange;
    DataBuffer& premaster = m_keys.freshPremasterSecret();
    m_checkPremasterVersion = false;
    DataBuffer& keys = m_clientKeyExchange->m_exchangeKeys;
    if (ske.m_namedCurve == kCurveX25519) {
        uint8_t priv[32];
        uint8_t pub[32];
        uint8_t copy[32];
        uint8_t secret[32];
        if (!genRandomFill(sizeof priv, priv)) {
            log.logError("Failed to generate 32 random bytes.");
            return false;
        }
        (void)curve25519PublicKey(priv, pub, copy);
        // Once the private key exists, the outcome is kept in ok rather than returned at once, so
        // that the three secret buffers are wiped on success and failure alike. A new check
        // belongs in this chain; an early return would skip the wiping.
        bool ok = false;
        if (ske.m_ecPointLen != 32) {
            log.logError("Server's x25519 public key is missing or not valid.");
        } else if (!curve25519SharedSecret(copy, ske.m_ecPoint, secret)) {
            log.logError("X25519 shared secret is all zeros.");
        } else {
            ok = premaster.appendExact(secret, 32) && keys.appendExact(pub, 32);
        }
        os::secureZero(priv, sizeof priv);
        os::secureZero(copy, sizeof copy);
        os::secureZero(secret, sizeof secret);
        return ok;
    }
    const char* name = getCurveName(ske.m_namedCurve);
    if (name == nullptr) {
        log.logError("Unsupported ECDHE curve.");
        log.logDataLong("namedCurveId", static_cast<int32_t>(ske.m_namedCurve));
        return false;
    }
    log.logData("namedCurve", name);
    _zvEccKey mine;
    _zvPrngR250 rng;
    // The new key lives only for this exchange: its public point goes straight into the message's
    // keys, 65 bytes for secp256r1, and the private part is used once below. The server's point
    // has to be loaded on the same named curve for the two to combine.
    if (!mine.generateNewKey_ecc(name, rng, log) || !tlsEcPointBytes(mine, keys)) {
        log.logError("Failed to generate new ECC key.");
        return false;
    }
    _zvEccKey server;
    if (!tlsEcPublicKeyFromPoint(name, ske.m_ecPoint, ske.m_ecPointLen, server, log)) {
        log.logError("Failed to load server's ECDH public key.");
        return false;
    }
    return mine.sharedSecret(server, premaster, log);
}

bool TlsProtocol::sendClientKeyExchange(TlsEndpoint& ep, uint32_t timeoutMs, SocketParams& sp,
                                        LogBase& log) {
    CritSecExitor lock(this);
    if (m_clientKeyExchange == nullptr) {
        log.logError("No ClientKeyExchange to send!");
        return false;
    }
    const DataBuffer& keys = m_clientKeyExchange->m_exchangeKeys;
    const uint32_t n = keys.getSize();
    const bool ssl3 = m_negotiatedMinor == tls::kSsl30;
    const bool ecdhe = m_keyExchangeKind == 3;
    // The ECDH point has a 1-byte length and DH_Yc a 2-byte one in every
    // version; the encrypted premaster secret has its 2-byte length from
    // TLS 1.0 on (RFC 6101 5.6.7, RFC 5246 7.4.7, RFC 8422 5.7).
    const uint32_t prefix = ecdhe ? 1 : (ssl3 && m_keyExchangeKind == 1) ? 0 : 2;
    if (n > 0xFFFF || (ecdhe && n > 255)) {
        return false;
    }
    DataBuffer msg;
    msg.m_secure = true;
    // A handshake header is the type and a 3-byte length. The top length byte is written as 0,
    // which is why keys above 0xFFFF bytes are refused beforehand.
    bool ok = msg.ensureCapacity(4 + prefix + n) && msg.appendByte(tls::kClientKeyExchange) &&
              msg.appendByte(0) && msg.appendUint16Be(static_cast<uint16_t>(n + prefix));
    if (prefix == 1) {
        ok = ok && msg.appendByte(static_cast<uint8_t>(n));
    } else if (prefix == 2) {
        ok = ok && msg.appendUint16Be(static_cast<uint16_t>(n));
    }
    // The transcript takes the message with its handshake header but without record framing, the
    // form the Finished hashes cover. It is added before sending, in message order, and if that
    // fails nothing is sent.
    ok = ok && msg.appendDb(keys) && m_keys.transcript().appendDb(msg);
    if (!ok) {
        return false;
    }
    if (log.m_debugLogging) {
        log.logDataHexDb("handshakeHashData_out", msg);
        log.logDataUint32("hashedDataLen", msg.getSize());
    }
    return sendHandshakeMessages(msg, m_negotiatedMajor, m_negotiatedMinor, ep, timeoutMs, sp,
                                 log);
}

// ==== TLS 1.3 ====

bool TlsProtocol::computeTls13SharedSecret(const TlsServerHello& hello, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "computeTls13SharedSecret");
    const DataBuffer& peer = hello.m_keyShareData;
    DataBuffer& premaster = m_keys.freshPremasterSecret();
    if (hello.m_keyShareGroup == kCurveX25519) {
        // gen_key_shares fills this key only when the hello carried an x25519 share. A server that
        // picks a group for which no share was sent therefore ends here, or at the null test of
        // the secp256r1 branch.
        if (m_x25519Private.getSize() != 32) {
            log.logError("Missing our auto-generated x25519 private key");
            return false;
        }
        if (peer.getSize() != 32) {
            log.logError("ServerHello x25519 public key is missing or not the correct size.");
            return false;
        }
        uint8_t secret[32];
        const bool ok =
            curve25519SharedSecret(m_x25519Private.getData(), peer.getData(), secret);
        if (!ok) {
            log.logError("X25519 shared secret is all zeros.");
        }
        const bool stored = ok && premaster.appendExact(secret, sizeof secret);
        os::secureZero(secret, sizeof secret);
        return stored;
    }
    if (hello.m_keyShareGroup == kCurveSecp256r1) {
        // An uncompressed secp256r1 point is 1 + 2 * 32 = 65 bytes; tlsEcPublicKeyFromPoint then
        // checks the leading 4.
        if (peer.getSize() != 65) {
            log.logError("ServerHello secp256r1 public key is missing or not the correct size.");
            return false;
        }
        if (m_p256KeyShare == nullptr) {
            log.logError("Missing our auto-generated secp256r1 private key");
            return false;
        }
        _zvEccKey server;
        if (!tlsEcPublicKeyFromPoint("secp256r1", peer.getData(), peer.getSize(), server, log)) {
            log.logError("Failed to load/parse ServerHello secp256r1 public key.");
            return false;
        }
        // The agreed value goes into the same buffer as the premaster secret of the older
        // versions. The key pair is not deleted here; gen_key_shares replaces it when it next
        // makes a secp256r1 share.
        if (!m_p256KeyShare->sharedSecret(server, premaster, log)) {
            log.logError("Failed to calculate secp256r1 shared secret.");
            return false;
        }
        return true;
    }
    log.logError("Invalid ServerHello key_share group");
    log.logDataLong("key_share_group", static_cast<int32_t>(hello.m_keyShareGroup));
    return false;
}

}  // namespace zavora
