// Names of versions, alerts and handshake messages; the message and session
// holders.

#include "net/tls/TlsInternal.h"

#include <new>

#include "core/log/LogBase.h"
#include "core/os/SecureZero.h"

namespace zavora {

namespace {

struct CodeName {
    uint32_t code;
    const char* name;
};

constexpr CodeName kAlertNames[] = {
    {0, "close notify"},
    {10, "unexpected message"},
    {20, "bad record mac"},
    {21, "decryption failed"},
    {22, "record overflow"},
    {30, "decompression failure"},
    {40, "handshake failure"},
    {42, "bad certificate"},
    {43, "unsupported certificate"},
    {44, "certificate revoked"},
    {45, "certificate expired"},
    {46, "certificate unknown"},
    {47, "illegal parameter"},
    {48, "unknown certificate authority"},
    {49, "access denied"},
    {50, "decode error"},
    {51, "decrypt error"},
    {60, "export restriction"},
    {70, "protocol version"},
    {71, "insufficient security"},
    {80, "internal error"},
    {90, "user canceled"},
    {100, "no renegotiation"},
    {112, "SNI unrecognized name"},
};

constexpr CodeName kHandshakeNames[] = {
    {0, "HelloRequest"},        {1, "ClientHello"},      {2, "ServerHello"},
    {3, "HelloVerifyRequest"},  {4, "NewSessionTicket"}, {5, "EndOfEarlyData"},
    {8, "EncryptedExtensions"}, {11, "Certificate"},     {12, "ServerKeyExchange"},
    {13, "CertificateRequest"}, {14, "ServerHelloDone"}, {15, "CertificateVerify"},
    {16, "ClientKeyExchange"},  {20, "Finished"},        {21, "CertificateUrl"},
    {22, "CertificateStatus"},
};

constexpr CodeName kExtensionNames[] = {
    {0, "server_name"},
    {5, "status_request"},
    {10, "elliptic_curves"},
    {11, "ec_point_formats"},
    {13, "signature_algorithms"},
    {21, "padding"},
    {23, "extended_master_secret"},
    {28, "record_size_limit"},
    {35, "SessionTicket"},
    {43, "supported_versions"},
    {45, "psk_key_exchange_modes"},
    {51, "key_share"},
    {13172, "next_protocol_negotiation"},
    {65281, "renegotiation_info"},
};

template <size_t N>
const char* lookup(const CodeName (&table)[N], uint32_t code) {
    for (const CodeName& e : table) {
        if (e.code == code) {
            return e.name;
        }
    }
    return nullptr;
}

}  // namespace

const char* tlsVersionName(uint32_t major, int32_t minor) {
    static constexpr const char* kNames[] = {"SSL 3.0", "TLS 1.0", "TLS 1.1", "TLS 1.2", "TLS 1.3"};
    if (major != 3 || minor < 0 || minor > tls::kTls13) {
        return nullptr;
    }
    return kNames[minor];
}

const char* tlsAlertName(uint32_t descrip) { return lookup(kAlertNames, descrip); }

const char* tlsHandshakeName(int32_t type) {
    return type < 0 ? nullptr : lookup(kHandshakeNames, static_cast<uint32_t>(type));
}

void getHelloExtensionName(uint32_t type, uint32_t len, LogBase& log) {
    const char* name = lookup(kExtensionNames, type);
    if (name != nullptr) {
        log.logData("HelloExtension", name);
    } else {
        log.logDataUint32("HelloExtension", type);
    }
    log.logDataUint32("HelloExtensionLen", len);
}

TlsHandshakeMessage* TlsHandshakeMessage::createNew(int32_t type) {
    TlsHandshakeMessage* m = new (std::nothrow) TlsHandshakeMessage();
    if (m != nullptr) {
        m->m_handshakeType = type;
        m->incRefCount();
    }
    return m;
}

TlsFinished* TlsFinished::createNew() {
    TlsFinished* m = new (std::nothrow) TlsFinished();
    if (m != nullptr) {
        m->m_handshakeType = tls::kFinished;
        m->incRefCount();
    }
    return m;
}

TlsFinished::~TlsFinished() { os::secureZero(m_verifyData, sizeof m_verifyData); }

TlsClientKeyExchange* TlsClientKeyExchange::createNew() {
    TlsClientKeyExchange* m = new (std::nothrow) TlsClientKeyExchange();
    if (m != nullptr) {
        m->m_handshakeType = tls::kClientKeyExchange;
        m->m_exchangeKeys.m_secure = true;
        m->incRefCount();
    }
    return m;
}

TlsSessionInfo::TlsSessionInfo() {
    sessionId.m_secure = true;
    masterSecret.m_secure = true;
    (void)sessionId.ensureCapacity(128);
    (void)masterSecret.ensureCapacity(64);
}

TlsSessionInfo::~TlsSessionInfo() {
    sessionId.secureClear();
    masterSecret.secureClear();
    if (serverCerts != nullptr) {
        serverCerts->decRefCount();
        serverCerts = nullptr;
    }
}

}  // namespace zavora
