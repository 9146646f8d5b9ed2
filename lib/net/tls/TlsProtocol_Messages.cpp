// Parsing of the certificate messages a peer sends: Certificate,
// CertificateRequest and CertificateVerify, in their TLS 1.2 and TLS 1.3
// forms. Each parsed message is queued for the handshake.

#include "core/base/ByteOrder.h"
#include "core/base/CritSecExitor.h"
#include "core/containers/zvStringTable.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "core/text/XString.h"
#include "net/tls/TlsIds.h"
#include "net/tls/TlsProtocol.h"
#include "pki/x509/DistinguishedName.h"
#include "pki/x509/ZavoraX509.h"

namespace zavora {

namespace {

// Reads three bytes with no check of its own, so callers first make sure that many are left. The
// bytes 00 01 2C give 300.
uint32_t be24(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
}

// Releases a message on every early return.
template <class T>
struct MsgRef {
    // The one reference this holder owns, or null after release. A copy of the holder would give
    // the same reference back twice.
    T* m;
    ~MsgRef() {
        if (m != nullptr) {
            m->decRefCount();
        }
    }
    // Hands the reference to the caller and empties the holder, so the destructor then does
    // nothing. The parsers use it only in the final queueMessage call.
    T* release() {
        T* r = m;
        m = nullptr;
        return r;
    }
};

}  // namespace

// Walks the certificate list with pos, comparing each length with len - pos before using it. As
// pos never passes len, that subtraction cannot wrap, whereas a test such as pos + n > len could
// overflow. m_parseAlert holds the alert that fits a failure and returns to 0 only when the whole
// message has parsed.
bool TlsProtocol::processCertificates(const uint8_t* msg, uint32_t len, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "processTlsCertificates");
    const bool tls13 = m_negotiatedMajor == 3 && m_negotiatedMinor == tls::kTls13;
    // Every early return below is a length that does not add up, except
    // a certificate that does not load.
    m_parseAlert = tls::kDecodeError;
    uint32_t pos = 0;
    if (tls13) {
        // The certificate_request_context (RFC 8446 4.4.2).
        if (msg == nullptr || len < 1 || msg[0] > len - 1) {
            log.logError("Invalid Certificate handshake message.");
            return false;
        }
        if (log.m_debugLogging) {
            log.logDataLong("requestContextLen", msg[0]);
        }
        // The context replaces the one from any earlier message. Its length byte was checked
        // above, so pos lands at most on len.
        m_certRequestContext.clear();
        (void)m_certRequestContext.appendExact(msg + 1, msg[0]);
        pos = 1 + msg[0];
    }
    // The len test comes first so that len - pos is at least meaningful for the shortest form: 3
    // bytes of list length, plus the context's length byte in TLS 1.3. The last test catches a
    // context that leaves too little behind it.
    if (msg == nullptr || len < (tls13 ? 4u : 3u) || len - pos < 3) {
        log.logError("Zero-length Certificate message");
        return false;
    }
    const uint32_t total = be24(msg + pos);
    pos += 3;
    // The list must fill the message exactly, so trailing bytes are refused as well as missing
    // ones. In TLS 1.2 a message of 303 bytes must announce 300.
    if (total != len - pos) {
        log.logError("Total certificate message length is incorrect.");
        log.logDataLong("totalLen", static_cast<int32_t>(total));
        log.logDataLong("msgLen", static_cast<int32_t>(len));
        return false;
    }
    MsgRef<TlsCertificates> certs{TlsCertificates::createNew()};
    if (certs.m == nullptr) {
        return false;
    }
    while (pos < len) {
        if (len - pos < 3) {
            log.logError("Certificate message too short (1)");
            return false;
        }
        const uint32_t n = be24(msg + pos);
        pos += 3;
        if (n > len - pos) {
            log.logError("Certificate message too short (2)");
            return false;
        }
        // RFC 5246 7.4.2, RFC 8446 4.4.2: an entry is 1 to 2^24-1 bytes
        // long; one of no bytes does not decode (decode_error, not
        // bad_certificate).
        if (n == 0) {
            log.logError("Certificate message holds an empty certificate.");
            return false;
        }
        DataBuffer der;
        if (!der.appendExact(msg + pos, n)) {
            return false;
        }
        pos += n;
        // Only TLS 1.3 entries carry extensions. Without this step the two length bytes would be
        // taken for the start of the next certificate's length.
        if (tls13) {
            // Each entry's extensions are skipped.
            if (len - pos < 2) {
                log.logError("Certificate message too short (3)");
                return false;
            }
            const uint32_t extLen = loadBe16(msg + pos);
            pos += 2;
            if (extLen > len - pos) {
                log.logError("Certificate message too short (4)");
                return false;
            }
            pos += extLen;
        }
        ZavoraX509* cert = ZavoraX509::createNew();
        if (cert == nullptr) {
            return false;
        }
        // Unlike the messages held by MsgRef, the certificate is given its reference explicitly.
        // The decRefCount that pairs with it comes after the logging, which still reads cert, and
        // before the failure return, so both outcomes pass it.
        cert->incRefCount();
        const bool ok = cert->loadX509Der(der, log) && certs.m->appendCert(cert);
        if (ok && log.m_verboseLogging) {
            LogContextExitor certCtx(log, "Certificate");
            // The details are only for the log, so errors met while reading them go to a null log
            // and do not affect the result.
            LogNull quiet;
            XString text;
            (void)cert->dn_getDN(true, true, text, quiet);
            log.logDataX("certDN", text);
            text.clear();
            (void)cert->getSerialNumber(text);
            log.logDataX("certSerial", text);
            text.clear();
            (void)cert->getIssuerCN(text, quiet);
            log.logDataX("certIssuerCN", text);
        }
        cert->decRefCount();
        if (!ok) {
            log.logError("Failed to load a certificate of the Certificate message.");
            // The framing was sound and the content was not, so the alert changes from
            // decode_error to bad_certificate.
            m_parseAlert = tls::kBadCertificate;
            return false;
        }
    }
    // An empty list is not an error at this level: a client may answer a CertificateRequest with
    // no certificate. Whoever takes the message from the queue has to decide whether that is
    // acceptable.
    if (certs.m->numCerts() == 0) {
        log.logInfo("Warning, no certificates were received!");
    }
    log.logDataLong("numCerts", certs.m->numCerts());
    log.logInfo("Queueing Certificates message...");
    m_parseAlert = 0;
    return queueMessage(certs.release());
}

namespace {

// Returns null for a type it does not know, and the caller then writes the number instead. The
// codes are those on the wire, which is why they jump from 4 to 64.
const char* certTypeName(int32_t type) {
    switch (type) {
        case 1:
            return "RSA Sign";
        case 2:
            return "DSS Sign";
        case 3:
            return "RSA Fixed DH";
        case 4:
            return "DSS Fixed DH";
        case 64:
            return "ECDSA Sign";
        default:
            return nullptr;
    }
}

// The code indexes the table directly, so the order of the names is the wire numbering; a code
// outside it is written as a number. 3 gives "ecdsa" and 8 gives "8".
void appendSigName(int32_t sig, StringBuffer& out) {
    static constexpr const char* kNames[] = {"anonymous", "rsa", "dsa", "ecdsa"};
    if (sig >= 0 && sig < 4) {
        (void)out.append(kNames[sig]);
    } else {
        (void)out.appendInt(sig);
    }
}

// Uses the wire's hash codes, where 4 is sha256. These are not the ids composeVerifyData takes.
void appendHashName(int32_t hash, StringBuffer& out) {
    static constexpr const char* kNames[] = {"none",   "md5",    "sha1",  "sha224",
                                             "sha256", "sha384", "sha512"};
    if (hash >= 0 && hash < 7) {
        (void)out.append(kNames[hash]);
    } else {
        (void)out.appendInt(hash);
    }
}

// "name[index]" for a JSON path member.
void indexedName(const char* name, uint32_t index, StringBuffer& out) {
    out.clear();
    (void)out.append(name);
    (void)out.appendChar('[');
    (void)out.appendUInt64(index);
    (void)out.appendChar(']');
}

// Returns false so that a caller can log and leave in one statement. The value of where tells the
// otherwise identical log messages apart, so each call needs its own; 3 is taken by the check that
// logs its lengths itself.
bool certRequestTooShort(LogBase& log, int32_t where) {
    log.logError("CertificateRequest message too short");
    log.logDataLong("tooShortLoc", where);
    return false;
}

}  // namespace

// Handles the form used up to TLS 1.2; processTls13CertificateRequest reads the later one. While
// parsing, it collects the types, signature pairs and CA names in the request and writes the same
// values under the JSON path. Those JSON entries are made as it goes, so a message refused halfway
// has already left some.
bool TlsProtocol::processCertificateRequest(const uint8_t* msg, uint32_t len, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "processCertificateRequest");
    MsgRef<TlsCertificateRequest> req{TlsCertificateRequest::createNew()};
    if (req.m == nullptr) {
        return false;
    }
    // Three bytes are the least any version needs: the count of types and the two-byte length of
    // the CA names.
    if (msg == nullptr || len < 3) {
        log.logError("Invalid CertificateRequest message");
        return false;
    }
    StringBuffer jsonPath;
    (void)jsonPath.appendSb(m_jsonPath);
    (void)jsonPath.append(".certificateRequest");
    StringBuffer name;

    // RFC 5246 7.4.4: certificate_types, supported_signature_algorithms (TLS
    // 1.2), certificate_authorities.
    uint32_t pos = 0;
    const uint32_t numTypes = msg[pos++];
    log.logDataLong("NumCertificateTypes", static_cast<int32_t>(numTypes));
    for (uint32_t i = 0; i < numTypes; ++i) {
        if (pos >= len) {
            return certRequestTooShort(log, 1);
        }
        const int32_t type = msg[pos++];
        log.logDataLong("certType", type);
        indexedName("allowedCertTypes", i, name);
        const char* typeName = certTypeName(type);
        StringBuffer number;
        if (typeName == nullptr) {
            (void)number.appendInt(type);
        }
        log.updateJsonPath(jsonPath, name.getString(),
                           typeName != nullptr ? typeName : number.getString());
        req.m->addCertType(type, log);
    }
    // Earlier versions have no such list, and reading one there would take the length of the CA
    // names for it.
    if (m_negotiatedMinor == tls::kTls12) {
        if (len - pos < 2) {
            return certRequestTooShort(log, 22);
        }
        const uint32_t n = loadBe16(msg + pos);
        pos += 2;
        // Equality is refused too, because the length of the CA names must still follow the list.
        if (n >= len - pos) {
            return certRequestTooShort(log, 23);
        }
        // Testing i + 1 keeps both bytes of a pair inside the list. With n = 4 the pairs start at
        // 0 and 2 and are named with index 0 and 1.
        for (uint32_t i = 0; i + 1 < n; i += 2) {
            const int32_t hash = msg[pos + i];
            const int32_t sig = msg[pos + i + 1];
            {
                LogContextExitor pairCtx(log, "signatureAndHashAlgorithm");
                log.logDataLong("hashAlg", hash);
                log.logDataLong("sigAlg", sig);
            }
            StringBuffer value;
            // The wire puts the hash first, but the text and addSigHashPair take the signature
            // first. The bytes 4 and 1 become "rsa,sha256".
            appendSigName(sig, value);
            (void)value.appendChar(',');
            appendHashName(hash, value);
            indexedName("serverSupportedSigAlgs", i / 2, name);
            log.updateJsonPath(jsonPath, name.getString(), value.getString());
            (void)req.m->addSigHashPair(sig, hash);
        }
        pos += n;
    }
    if (len - pos < 2) {
        return certRequestTooShort(log, 2);
    }
    const uint32_t total = loadBe16(msg + pos);
    pos += 2;
    // The names must end where the message ends, which lets the loop below run until pos reaches
    // len. A total of 0 is valid and leaves the name table empty.
    if (total != len - pos) {
        log.logError("CertificateRequest message too short");
        log.logDataLong("tooShortLoc", 3);
        log.logDataLong("totalLen", static_cast<int32_t>(total));
        log.logDataLong("msgLen", static_cast<int32_t>(len));
        return false;
    }
    uint32_t numNames = 0;
    while (pos < len) {
        if (len - pos < 2) {
            return certRequestTooShort(log, 4);
        }
        const uint32_t n = loadBe16(msg + pos);
        pos += 2;
        if (n > len - pos) {
            return certRequestTooShort(log, 5);
        }
        DataBuffer der;
        if (!der.appendExact(msg + pos, n)) {
            return false;
        }
        pos += n;
        DistinguishedName dn;
        // pos has already moved past the name, so pos - n is its first byte, which must be the
        // SEQUENCE tag 0x30. The test for n == 0 has to come first: an empty name at the end of
        // the message would otherwise read one byte beyond it.
        XString text;
        // A Name is a SEQUENCE OF RelativeDistinguishedName.
        if (n == 0 || msg[pos - n] != 0x30 || !dn.loadDer(der, log)) {
            log.logError("Invalid DistinguishedName DER");
            return false;
        }
        dn.toDnString(text, log);
        log.logDataX("DistinguishedName", text);
        indexedName("acceptableCertAuthDNs", numNames, name);
        log.updateJsonPath(jsonPath, name.getString(), text.getUtf8());
        if (!req.m->m_caNames->appendToTable(true, *text.getUtf8Sb())) {
            return false;
        }
        // Counted only after the name is stored, so the index in the JSON path matches the order
        // of the names, starting at 0.
        ++numNames;
    }
    log.logDataLong("NumDistinguishedNames", static_cast<int32_t>(numNames));
    log.logInfo("CertificateRequest message is OK.");
    log.logInfo("Queueing CertificateRequest message.");
    return queueMessage(req.release());
}

namespace {

// The missing_extension alert of TLS 1.3, for a message that is well formed but lacks a required
// extension.
constexpr uint8_t kMissingExtension = 109;

}  // namespace

// Reports malformed input by sending the alert itself, which is why it needs ep and sp, where
// processCertificates leaves the alert in m_parseAlert. The request is created only after the
// whole message has been checked. Of its content just the context is kept; the signature schemes
// are checked for form and not stored.
bool TlsProtocol::processTls13CertificateRequest(const uint8_t* msg, uint32_t len, TlsEndpoint& ep,
                                                 SocketParams& sp, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "processTls13CertificateRequest");
    // Logs the reason, sends the alert and returns false, so that a check can refuse in one
    // statement.
    auto refuse = [&](const char* text, uint8_t alert) {
        log.logError(text);
        (void)sendFatalAlert(sp, alert, ep, log);
        return false;
    };
    // certificate_request_context<0..255>, then extensions<2..2^16-1> that
    // fill the rest of the message.
    if (msg == nullptr || len < 1 || msg[0] > len - 1) {
        return refuse("CertificateRequest context is truncated.", tls::kDecodeError);
    }
    const uint32_t contextLen = msg[0];
    uint32_t pos = 1 + contextLen;
    if (len - pos < 2) {
        return refuse("CertificateRequest extensions length is missing.", tls::kDecodeError);
    }
    const uint32_t extTotal = loadBe16(msg + pos);
    pos += 2;
    // Needs its own check: with no bytes left a length of 0 would match below, and the refusal
    // would then be reported as a missing extension instead of a decode error.
    if (extTotal == 0) {
        return refuse("CertificateRequest has no extensions.", tls::kDecodeError);
    }
    if (extTotal != len - pos) {
        log.logDataUint32("extensionsLen", extTotal);
        log.logDataUint32("bytesLeft", len - pos);
        return refuse("CertificateRequest extensions length does not match the message.",
                      tls::kDecodeError);
    }
    bool sigAlgs = false;
    while (pos < len) {
        // Four bytes are the extension's type and length, two each; the body is measured against
        // what remains after them.
        if (len - pos < 4) {
            return refuse("CertificateRequest extension is truncated.", tls::kDecodeError);
        }
        const uint32_t type = loadBe16(msg + pos);
        const uint32_t n = loadBe16(msg + pos + 2);
        pos += 4;
        if (n > len - pos) {
            return refuse("CertificateRequest extension is truncated.", tls::kDecodeError);
        }
        if (type == tls::kExtSignatureAlgorithms) {
            // supported_signature_algorithms<2..2^16-2>: whole 2-byte schemes.
            if (sigAlgs || n < 4 || loadBe16(msg + pos) != n - 2 || (n % 2) != 0) {
                return refuse("Invalid signature_algorithms in CertificateRequest.",
                              tls::kDecodeError);
            }
            sigAlgs = true;
        }
        // Extensions of other types are passed over by their length, so an unknown one does not
        // fail the message.
        pos += n;
    }
    if (!sigAlgs) {
        return refuse("CertificateRequest has no signature_algorithms extension.",
                      kMissingExtension);
    }
    MsgRef<TlsCertificateRequest> req{TlsCertificateRequest::createNew()};
    if (req.m == nullptr || !req.m->m_requestContext.appendExact(msg + 1, contextLen)) {
        return false;
    }
    if (log.m_verboseLogging) {
        log.logDataUint32("requestContextLen", contextLen);
    }
    log.logInfo("Queueing CertificateRequest message.");
    return queueMessage(req.release());
}

// Only splits the message and queues it; the signature is not verified here. As in
// processCertificates, m_parseAlert keeps the alert for a failure until the message has parsed.
bool TlsProtocol::processCertificateVerify(const uint8_t* msg, uint32_t len, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "processCertificateVerify");
    m_parseAlert = tls::kDecodeError;
    if (msg == nullptr || len == 0) {
        log.logError("Zero-length CertificateVerify message");
        return false;
    }
    MsgRef<TlsCertificateVerify> cv{TlsCertificateVerify::createNew()};
    if (cv.m == nullptr) {
        return false;
    }
    // head counts the bytes before the signature: the two-byte length alone before TLS 1.2, and
    // the algorithm's two bytes as well from then on.
    uint32_t head = 2;
    if (m_negotiatedMinor >= tls::kTls12) {
        // The SignatureAndHashAlgorithm (TLS 1.2) or SignatureScheme (TLS 1.3).
        if (len < 4) {
            log.logError("Certificate verify message too short (a)");
            return false;
        }
        // In TLS 1.3 these two bytes are a single scheme code, so 0x0804 is stored as hash 8 and
        // signature 4. Code that reads the fields must take the version into account.
        cv.m->m_hashAlg = msg[0];
        cv.m->m_sigAlg = msg[1];
        head = 4;
        if (log.m_debugLogging) {
            log.logDataLong("certVerifyHashAlg", msg[0]);
            log.logDataLong("certVerifySigAlg", msg[1]);
            log.logDataLong("signatureLen", loadBe16(msg + 2));
        }
        // The signature must fill the rest of the message: one of 256 bytes makes a message of
        // 260. This exact match is what lets the copy below take len - head bytes.
        if (loadBe16(msg + 2) != len - 4) {
            log.logError("Invalid certificate verify signature length.");
            return false;
        }
    } else if (len < 2 || loadBe16(msg) != len - 2) {
        log.logError("Invalid signature length -- does not match message length + 2.");
        return false;
    }
    if (!cv.m->m_signature.appendExact(msg + head, len - head)) {
        return false;
    }
    log.logInfo("Queueing CertificateVerify message.");
    m_parseAlert = 0;
    return queueMessage(cv.release());
}

}  // namespace zavora
