// The client's side of certificate authentication: the digest of the
// handshake a CertificateVerify signs (RFC 6101 5.6.8, RFC 2246 7.4.8,
// RFC 5246 7.4.8) and the message itself, signed with an RSA private key.

#include <cstring>

#include "core/base/CritSecExitor.h"
#include "core/buffer/DataBuffer.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/text/XString.h"
#include "crypto/asn1/Asn1.h"
#include "crypto/hash/HashAlgorithm.h"
#include "crypto/pk/RsaOperations.h"
#include "crypto/pk/rsa_key.h"
#include "net/socket/clsTls.h"
#include "net/tls/TlsProtocol.h"
#include "pki/winsys/MsKeySigning.h"
#include "pki/x509/AlgorithmIdentifier.h"
#include "pki/x509/CertChainRef.h"
#include "pki/x509/Certificate.h"

namespace zavora {

namespace {

// These ids select a digest inside the program and are not the numbers sent on the wire. SHA-256,
// for example, is 7 here but 4 in the TLS 1.2 hash byte, so an id must be mapped before it goes
// into a message.
constexpr HashAlgorithmId kHashSha1 = 1;
constexpr HashAlgorithmId kHashSha384 = 2;
constexpr HashAlgorithmId kHashSha512 = 3;
constexpr HashAlgorithmId kHashMd5 = 5;
constexpr HashAlgorithmId kHashSha256 = 7;
// Stands for the MD5 and SHA-1 digests side by side, which every version before TLS 1.2 signs. It
// is only a label for the result; hashBytes is never called with it here.
constexpr HashAlgorithmId kHashMd5Sha1 = 16;

// TLS 1.2 HashAlgorithm and SignatureAlgorithm bytes (RFC 5246 7.4.1.4.1).
constexpr uint8_t kTlsHashMd5 = 1;
constexpr uint8_t kTlsHashSha1 = 2;
constexpr uint8_t kTlsHashSha256 = 4;
constexpr uint8_t kTlsSigRsa = 1;

// The SSL 3.0 CertificateVerify hash of one digest: hash(master, pad2,
// hash(transcript, master, pad1)).
void ssl3CertVerifyHash(HashAlgorithmId id, uint32_t padLen, const uint8_t* transcript,
                        uint32_t transcriptLen, const DataBuffer& master, DataBuffer& out) {
    // The buffer is laid out as transcript, master secret, then padLen bytes of 0x36. The hash
    // depends on this order, so the appends can't be rearranged.
    DataBuffer inner;
    (void)inner.append(transcript, transcriptLen);
    (void)inner.appendDb(master);
    for (uint32_t i = 0; i < padLen; ++i) {
        (void)inner.appendByte(0x36);
    }
    DataBuffer innerHash;
    hashBytes(inner.getData(), inner.getSize(), id, innerHash);
    DataBuffer outer;
    (void)outer.appendDb(master);
    for (uint32_t i = 0; i < padLen; ++i) {
        (void)outer.appendByte(0x5c);
    }
    (void)outer.appendDb(innerHash);
    // The result goes into the caller's out, which is not cleared first, because the caller
    // collects two digests in one buffer.
    hashBytes(outer.getData(), outer.getSize(), id, out);
    // Both buffers hold a copy of the master secret, so they are wiped before their memory is
    // released.
    inner.secureClear();
    outer.secureClear();
}

}  // namespace

// Writes the handshake digest to out, which must have room for 64 bytes. hashId works both ways:
// when sending, it receives the chosen algorithm; when checking under TLS 1.2, the caller must set
// it beforehand. Before TLS 1.2 it is overwritten in both directions. outLen stays 0 on failure.
bool TlsProtocol::calcCertVerify(bool forSending, bool preferSha1, uint8_t* out, uint32_t& outLen,
                                 HashAlgorithmId& hashId, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "calcCertVerify");
    outLen = 0;
    // When sending, everything recorded so far is covered. When checking, only the prefix up to
    // the saved length counts, since a CertificateVerify does not sign itself. The next test keeps
    // that saved length inside the buffer.
    const uint32_t len = forSending ? m_keys.transcript().getSize() : m_keys.lenBeforeCertVerify();
    if (len == 0 || len > m_keys.transcript().getSize()) {
        log.logError("No handshake data for CertificateVerify hash.");
        return false;
    }
    const uint8_t* transcript = m_keys.transcript().getData();
    DataBuffer digest;
    if (m_negotiatedMinor == tls::kSsl30) {
        log.logInfo("Calculating cert verify MAC for SSL v3.0");
        // SSL 3.0 pads with 48 bytes for MD5 and 40 for SHA-1. Both calls share digest and rely on
        // the second adding to the first: 16 + 20 = 36 bytes, MD5 in front.
        ssl3CertVerifyHash(kHashMd5, 48, transcript, len, m_keys.masterSecret(), digest);
        ssl3CertVerifyHash(kHashSha1, 40, transcript, len, m_keys.masterSecret(), digest);
        hashId = kHashMd5Sha1;
    } else if (m_negotiatedMinor < tls::kTls12) {
        log.logInfo("Calculating cert verify MAC for TLS 1.0/1.1");
        // TLS 1.0 and 1.1 keep the same 36-byte layout, MD5 before SHA-1, but hash the transcript
        // alone, without the master secret.
        hashBytes(transcript, len, kHashMd5, digest);
        hashBytes(transcript, len, kHashSha1, digest);
        hashId = kHashMd5Sha1;
    } else {
        log.logInfo("Calculating cert verify MAC for TLS 1.2");
        if (forSending) {
            // The server's request lists the signature and hash pairs it accepts, so without it
            // there is nothing to choose from.
            if (m_certificateRequest == nullptr) {
                log.logError(
                    "Cannot choose signature and hash algorithm; no server cert request message.");
                return false;
            }
            if (preferSha1) {
                hashId = kHashSha1;
            } else {
                // RSA with SHA-1, then with MD5, then with SHA-256.
                const uint8_t order[3] = {kTlsHashSha1, kTlsHashMd5, kTlsHashSha256};
                const HashAlgorithmId ids[3] = {kHashSha1, kHashMd5, kHashSha256};
                // Zero means nothing chosen yet. It has to be reset, as a value left by the caller
                // would end the search before it began.
                hashId = 0;
                // The local order decides, not the server's. If the server lists RSA with SHA-256
                // and then RSA with SHA-1, the first pass already finds SHA-1. If it lists only
                // RSA with SHA-256, two passes find nothing and the third picks it. The break
                // leaves just the inner loop; the hashId test ends the outer one.
                for (int k = 0; k < 3 && hashId == 0; ++k) {
                    for (uint32_t i = 0; i < m_certificateRequest->m_numSigHashPairs; ++i) {
                        if (m_certificateRequest->m_sigAlgs[i] == kTlsSigRsa &&
                            m_certificateRequest->m_hashAlgs[i] == order[k]) {
                            hashId = ids[k];
                            break;
                        }
                    }
                }
                // Reached also when the server's RSA pairs name only other hashes, such as
                // SHA-384, which is accepted when checking but not offered when sending.
                if (hashId == 0) {
                    log.logError(
                        "Failed to choose signature and hash algorithm for client cert verify -- "
                        "no supported algorithms available.");
                    return false;
                }
            }
        } else if (hashId != kHashSha1 && hashId != kHashMd5 && hashId != kHashSha256 &&
                   hashId != kHashSha384 && hashId != kHashSha512) {
            log.logError("Unsupported hash algorithm chosen");
            return false;
        }
        hashBytes(transcript, len, hashId, digest);
    }
    // 64 bytes is the length of SHA-512, the longest digest used here, and the size the caller's
    // array must have. An empty digest means that hashing failed.
    if (digest.getSize() == 0 || digest.getSize() > 64) {
        return false;
    }
    std::memcpy(out, digest.getData(), digest.getSize());
    outLen = digest.getSize();
    return true;
}

// Builds the complete handshake message in out without sending it or adding it to the transcript.
// A non-empty keyDer is signed with directly and takes precedence; with an empty one, cert must be
// given and its key provider signs. The transcript must already hold every earlier handshake
// message, because calcCertVerify hashes all of it.
bool TlsProtocol::buildCertificateVerify(const DataBuffer& keyDer, Certificate* cert,
                                         DataBuffer& out, LogBase& log) {
    CritSecExitor lock(this);
    out.clear();
    if (keyDer.getSize() == 0 && cert == nullptr) {
        log.logError("No private key was provided for the client certificate.");
        return false;
    }
    if (m_serverHello == nullptr) {
        log.logError("No ServerHello available for sending ClientCertVerify");
        return false;
    }
    uint8_t digest[64];
    uint32_t digestLen = 0;
    HashAlgorithmId hashId = 0;
    // Through the key providers SHA-1 is preferred.
    if (!calcCertVerify(true, keyDer.getSize() == 0, digest, digestLen, hashId, log)) {
        log.logError("Failed to calculate the cert verify hash.");
        return false;
    }
    log.logDataLong("certVerifyHashAlg", hashId);
    log.logDataLong("privateKeySize", static_cast<int32_t>(keyDer.getSize()));

    // Stays unloaded when a key provider signs; later uses of it are all guarded by keyDer being
    // non-empty.
    rsa_key key;
    if (keyDer.getSize() > 0) {
        if (!key.loadRsaDer(keyDer, log) || !key.isPrivate()) {
            log.logError("Invalid RSA DER private key.");
            return false;
        }
        // Has to come before the size check, which reads the minimum through m_tlsSettings.
        if (!ensureTlsSettings()) {
            log.logError("TLS options failure.");
            return false;
        }
        if (!m_tlsSettings->checkMinRsaKeySize(static_cast<int32_t>(key.getModulusBitLen()), log)) {
            log.logError("RSA key size verification failure.");
            return false;
        }
    }
    const bool tls12 = m_negotiatedMinor >= tls::kTls12;
    DataBuffer toSign;
    uint8_t hashByte = 0;
    if (tls12) {
        // DigestInfo ::= SEQUENCE { digestAlgorithm AlgorithmIdentifier,
        //                           digest OCTET STRING }
        hashByte = hashId == kHashSha1     ? kTlsHashSha1
                   : hashId == kHashSha256 ? kTlsHashSha256
                   : hashId == kHashMd5    ? kTlsHashMd5
                                           : 0;
        // The three hashes calcCertVerify can choose for sending all have a wire byte. This stops
        // the message if a hash is added there but not to the mapping above.
        if (hashByte == 0) {
            log.logDataLong("invalidHashAlg", hashId);
            return false;
        }
        AlgorithmIdentifier algId;
        (void)algId.setHashAlgorithm(hashId);
        log.logDataSb("algorithmIdentifierOid", algId.m_oid);
        Asn1* info = Asn1::newSequence();
        Asn1* alg = algId.toAsn1(log, true);
        Asn1* octets = Asn1::newOctetString(digest, digestLen);
        bool ok = info != nullptr && alg != nullptr && octets != nullptr && info->appendPart(alg) &&
                  info->appendPart(octets);
        if (ok) {
            // With both parts attached to the sequence, their pointers are cleared so that the
            // loop below releases info alone.
            alg = nullptr;
            octets = nullptr;
            ok = info->encodeToDer(toSign, false, log);
        }
        for (Asn1* a : {info, alg, octets}) {
            if (a != nullptr) {
                a->decRefCount();
            }
        }
        if (!ok) {
            return false;
        }
    } else {
        (void)toSign.append(digest, digestLen);
    }
    DataBuffer signature;
    if (keyDer.getSize() == 0) {
        // The certificate's key is held by a key provider.
        XString pin;
        (void)cert->getSmartCardPin(pin);
        MsCertificate* ms = cert->getMsCertificate(log);
        // TLS 1.2 hands the provider the DigestInfo together with the modulus length, which is
        // read from the certificate's public key. Earlier versions pass the bare 36-byte digest to
        // the other API.
        if (tls12) {
            DataBuffer publicKey;
            if (!cert->getPublicKeyDer(publicKey, log)) {
                log.logError("Unable to get certificate's public key DER.");
                return false;
            }
            rsa_key pub;
            const bool isRsa = pub.loadRsaDer(publicKey, log);
            if (!isRsa) {
                log.logError("Unable to load public key DER.");
                return false;
            }
            log.logDataBool("key_is_rsa", isRsa);
            if (!msCngSignWithCert(ms, pin, true, false, hashId, pub.getModulusBitLen(),
                                   toSign.getData(), toSign.getSize(), signature, log)) {
                log.logError("Failed to RSA sign via MS CNG API.");
                return false;
            }
            log.logInfo("Signed CertificateVerify using MS CNG.");
        } else if (!msCalcSslCertVerify(ms, pin, digest, digestLen, hashId, signature, log)) {
            log.logError("Failed to RSA sign via MS Crypto API.");
            return false;
        }
    } else if (!signSslSig(toSign.getData(), toSign.getSize(), key, signature, log)) {
        log.logError("Failed to RSA sign.");
        return false;
    }
    // The signature is as long as the modulus (RFC 8017 8.2.1).
    const uint32_t k = keyDer.getSize() > 0 ? (key.getModulusBitLen() + 7) / 8 : 0;
    // A signature whose top bytes are zero may come back short. For a 2048-bit key k is (2048 + 7)
    // / 8 = 256, so a 255-byte result gets one zero in front. With a key provider k is 0 and the
    // signature is left as it came.
    if (signature.getSize() < k) {
        DataBuffer padded;
        for (uint32_t i = signature.getSize(); i < k; ++i) {
            (void)padded.appendByte(0);
        }
        (void)padded.appendDb(signature);
        signature.clear();
        (void)signature.appendDb(padded);
    }
    log.logDataLong("signatureSize", static_cast<int32_t>(signature.getSize()));
    // Counts the two-byte signature length and, in TLS 1.2, the two algorithm bytes before it. A
    // 256-byte signature gives 260, sent as 00 01 04, while its own length field reads 01 00.
    const uint32_t bodyLen = signature.getSize() + (tls12 ? 4 : 2);
    const uint8_t header[4] = {tls::kCertificateVerify, static_cast<uint8_t>(bodyLen >> 16),
                               static_cast<uint8_t>(bodyLen >> 8), static_cast<uint8_t>(bodyLen)};
    const uint8_t sigLen[2] = {static_cast<uint8_t>(signature.getSize() >> 8),
                               static_cast<uint8_t>(signature.getSize())};
    bool ok = out.append(header, 4);
    if (tls12) {
        const uint8_t scheme[2] = {hashByte, kTlsSigRsa};
        ok = ok && out.append(scheme, 2);
    }
    ok = ok && out.append(sigLen, 2) && out.appendDb(signature);
    return ok;
}

bool TlsProtocol::sendCertificateVerify(const DataBuffer& keyDer, Certificate* cert,
                                        TlsEndpoint& ep, uint32_t timeoutMs, SocketParams& sp,
                                        LogBase& log) {
    // buildCertificateVerify and calcCertVerify take the same lock again, so it must be one that a
    // thread can enter repeatedly.
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "sendCertificateVerify");
    log.logInfo("Sending ClientCertVerify message...");
    DataBuffer msg;
    if (!buildCertificateVerify(keyDer, cert, msg, log)) {
        return false;
    }
    // The message joins the transcript only after it is built, or it would be part of its own
    // digest. It must still be recorded, because the later Finished hash covers it. If recording
    // fails, nothing is sent.
    return m_keys.transcript().appendDb(msg) &&
           sendHandshakeMessages(msg, m_negotiatedMajor, m_negotiatedMinor, ep, timeoutMs, sp, log);
}

// Produces the body without the handshake header: a three-byte total, then each certificate behind
// its own three-byte length. One certificate of 1000 bytes gives 00 03 E8 and the data, with 00 03
// EB (1003) in front. A null or empty chain gives 00 00 00 and succeeds.
bool TlsProtocol::buildCertificatesMessage(CertChainRef* chain, DataBuffer& out, LogBase& log) {
    out.clear();
    DataBuffer list;
    const int32_t n = chain != nullptr ? chain->numCerts() : 0;
    for (int32_t i = 0; i < n; ++i) {
        DataBuffer der;
        // An empty certificate is refused, as is one too long for a 24-bit length. A single bad
        // entry fails the whole list rather than being skipped.
        if (!chain->getCertBinary(i, der, log) || der.getSize() == 0 || der.getSize() > 0xffffff) {
            log.logError("Failed to get certificate DER.");
            return false;
        }
        const uint8_t len[3] = {static_cast<uint8_t>(der.getSize() >> 16),
                                static_cast<uint8_t>(der.getSize() >> 8),
                                static_cast<uint8_t>(der.getSize())};
        if (!list.ensureCapacity(list.getSize() + 3 + der.getSize()) || !list.append(len, 3) ||
            !list.appendDb(der)) {
            return false;
        }
    }
    const uint8_t total[3] = {static_cast<uint8_t>(list.getSize() >> 16),
                              static_cast<uint8_t>(list.getSize() >> 8),
                              static_cast<uint8_t>(list.getSize())};
    return list.getSize() <= 0xffffff && out.ensureCapacity(out.getSize() + 3 + list.getSize()) &&
           out.append(total, 3) && out.appendDb(list);
}

bool TlsProtocol::sendClientCertificates(TlsEndpoint& ep, uint32_t timeoutMs, SocketParams& sp,
                                         LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "sendClientCertificates");
    // A missing chain is no error: an empty list is sent, which is how a TLS client says it has no
    // certificate to offer.
    if (m_clientCertChain == nullptr) {
        log.logInfo("The client cert chain is NULL.");
    } else {
        m_clientCertChain->certChain(log);
    }
    DataBuffer body;
    if (!buildCertificatesMessage(m_clientCertChain, body, log)) {
        return false;
    }
    DataBuffer msg;
    const uint8_t header[4] = {tls::kCertificate, static_cast<uint8_t>(body.getSize() >> 16),
                               static_cast<uint8_t>(body.getSize() >> 8),
                               static_cast<uint8_t>(body.getSize())};
    // Recorded before sending, so that the digest made later for CertificateVerify includes this
    // message.
    return msg.append(header, 4) && msg.appendDb(body) && m_keys.transcript().appendDb(msg) &&
           sendHandshakeMessages(msg, m_negotiatedMajor, m_negotiatedMinor, ep, timeoutMs, sp, log);
}

}  // namespace zavora
