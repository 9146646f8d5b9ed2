// Parsing of the certificate messages a peer sends: Certificate,
// CertificateRequest and CertificateVerify, in their TLS 1.2 and TLS 1.3
// forms. Each parsed message is queued for the handshake.

#include "core/base/ByteOrder.h"
#include "core/base/CritSecExitor.h"
#include "core/log/LogBase.h"
#include "core/log/LogContextExitor.h"
#include "net/tls/TlsProtocol.h"
#include "pki/x509/ZavoraX509.h"

namespace zavora {

namespace {

uint32_t be24(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
}

// Releases a message on every early return.
template <class T>
struct MsgRef {
    T* m;
    ~MsgRef() {
        if (m != nullptr) {
            m->decRefCount();
        }
    }
    T* release() {
        T* r = m;
        m = nullptr;
        return r;
    }
};

}  // namespace

bool TlsProtocol::processCertificates(const uint8_t* msg, uint32_t len, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "processCertificates");
    const bool tls13 = m_negotiatedMajor == 3 && m_negotiatedMinor == tls::kTls13;
    uint32_t pos = 0;
    if (tls13) {
        // The certificate_request_context.
        if (len < 1 || msg[0] > len - 1) {
            log.logError("Invalid Certificate message.");
            return false;
        }
        pos = 1 + msg[0];
    }
    if (len - pos < 3 || be24(msg + pos) != len - pos - 3) {
        log.logError("Invalid Certificate message.");
        return false;
    }
    pos += 3;
    MsgRef<TlsCertificates> certs{TlsCertificates::createNew()};
    if (certs.m == nullptr) {
        return false;
    }
    while (pos < len) {
        if (len - pos < 3 || be24(msg + pos) > len - pos - 3) {
            log.logError("Invalid Certificate message.");
            return false;
        }
        const uint32_t n = be24(msg + pos);
        pos += 3;
        DataBuffer der;
        if (!der.append(msg + pos, n)) {
            return false;
        }
        pos += n;
        if (tls13) {
            // Each entry's extensions.
            if (len - pos < 2 || loadBe16(msg + pos) > len - pos - 2) {
                log.logError("Invalid Certificate message.");
                return false;
            }
            pos += 2 + loadBe16(msg + pos);
        }
        ZavoraX509* cert = ZavoraX509::createNew();
        if (cert == nullptr) {
            return false;
        }
        cert->incRefCount();
        const bool ok = cert->loadX509Der(der, log) && certs.m->appendCert(cert);
        cert->decRefCount();
        if (!ok) {
            log.logError("Failed to load a certificate of the Certificate message.");
            return false;
        }
    }
    log.logDataLong("numCerts", certs.m->numCerts());
    return queueMessage(certs.release());
}

bool TlsProtocol::processCertificateRequest(const uint8_t* msg, uint32_t len, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "processCertificateRequest");
    MsgRef<TlsCertificateRequest> req{TlsCertificateRequest::createNew()};
    if (req.m == nullptr) {
        return false;
    }
    if (m_negotiatedMinor == tls::kTls13) {
        // Context and extensions; the client answers none of it.
        if (len < 1 || msg[0] > len - 1 || len - 1 - msg[0] < 2 ||
            loadBe16(msg + 1 + msg[0]) != len - 3 - msg[0]) {
            log.logError("Invalid CertificateRequest message.");
            return false;
        }
        return queueMessage(req.release());
    }
    uint32_t pos = 0;
    if (len < 1 || msg[0] > len - 1) {
        log.logError("Invalid CertificateRequest message.");
        return false;
    }
    for (uint32_t i = 0; i < msg[0]; ++i) {
        req.m->addCertType(msg[1 + i], log);
    }
    pos = 1 + msg[0];
    if (m_negotiatedMinor == tls::kTls12) {
        if (len - pos < 2 || loadBe16(msg + pos) > len - pos - 2 || (loadBe16(msg + pos) & 1)) {
            log.logError("Invalid CertificateRequest message.");
            return false;
        }
        const uint32_t n = loadBe16(msg + pos);
        pos += 2;
        for (uint32_t i = 0; i < n; i += 2) {
            (void)req.m->addSigHashPair(msg[pos + i + 1], msg[pos + i]);
        }
        pos += n;
    }
    // The acceptable issuers' names are not used by a client without
    // certificates; their framing is checked.
    if (len - pos < 2 || loadBe16(msg + pos) != len - pos - 2) {
        log.logError("Invalid CertificateRequest message.");
        return false;
    }
    return queueMessage(req.release());
}

bool TlsProtocol::processCertificateVerify(const uint8_t* msg, uint32_t len, LogBase& log) {
    CritSecExitor lock(this);
    LogContextExitor ctx(log, "processCertificateVerify");
    const bool withScheme = m_negotiatedMinor >= tls::kTls12;
    const uint32_t head = withScheme ? 4 : 2;
    if (len < head || loadBe16(msg + head - 2) != len - head) {
        log.logError("Invalid CertificateVerify message.");
        return false;
    }
    MsgRef<TlsCertificateVerify> cv{TlsCertificateVerify::createNew()};
    if (cv.m == nullptr) {
        return false;
    }
    if (withScheme) {
        cv.m->m_hashAlg = msg[0];
        cv.m->m_sigAlg = msg[1];
    }
    if (!cv.m->m_signature.append(msg + head, len - head)) {
        return false;
    }
    return queueMessage(cv.release());
}

}  // namespace zavora
