// Fuzz target: the TLS client handshake against a scripted server. The first
// input byte picks the client's options (TLS 1.3 offered or not, the allowed
// versions, ALPN, a remembered session offered); the rest is everything the
// server says (records carrying ServerHello and its extensions,
// HelloRetryRequest, Certificate, ServerKeyExchange, CertificateRequest,
// ServerHelloDone, NewSessionTicket, EncryptedExtensions, CertificateVerify,
// Finished, alerts, ChangeCipherSpec, application data). The channel runs the
// handshake as a connection does, without verifying the server
// (fuzz_tls_client) or requiring the chain to
// validate to the fixed root of fuzz/data and to name the host
// (fuzz_tls_client_verify).
//
// Checked: no application data is taken in before the handshake completes
// (a failed handshake leaves none held for the caller); with verification on,
// a handshake succeeds only with a server certificate.

#include <cstddef>
#include <cstdint>

#include "FuzzSupport.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "net/socket/ZavoraSocket.h"
#include "net/socket/clsTls.h"
#include "net/tls/SChannelZavora.h"
#include "net/tls/TlsInternal.h"
#include "net/tls/TlsProtocolTestAccess.h"

#ifndef ZV_FUZZ_TLS_VERIFY
#define ZV_FUZZ_TLS_VERIFY 0
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > zvfuzz::ScriptedPeer::kMaxScript) {
        return 0;
    }
    zvfuzz::useFixedRoot();
    zvfuzz::resetDeterminism();
    zvfuzz::ExactCopy in(data + 1, size - 1);
    const uint8_t options = data[0];

    zavora::LogNull log;
    zavora::_clsTls settings;
    zvfuzz::applyTlsOptions(options, settings, log);
    settings.RequireSslCertVerify = ZV_FUZZ_TLS_VERIFY != 0;
    if ((options & 0x10) != 0) {
        settings.alpnProtocol.setFromUtf8("http/1.1");
    }

    // Bit 0x20: a remembered TLS 1.2 session is offered (id 0x11 x 32, the
    // id the seeds' ServerHellos carry; ECDHE_RSA_WITH_AES_128_GCM_SHA256
    // with extended_master_secret; no remembered chain), so that a resumed
    // ServerHello is held to it.
    zavora::TlsSessionInfo session;
    if ((options & 0x20) != 0) {
        (void)session.sessionId.appendByteN(0x11, 32);
        (void)session.masterSecret.appendByteN(0x4d, 48);
        session.minorVersion = 3;
        session.cipherSuite[0] = 0xc0;
        session.cipherSuite[1] = 0x2f;
        session.extendedMasterSecret = true;
        session.keyExchangeKind = 3;
    }

    zavora::SChannelZavora channel;
    {
        zavora::ZavoraSocket sock;
        zvfuzz::ScriptedPeer server(sock, false);
        if (!server.ok() || !server.say(in.data(), in.size())) {
            return 0;
        }
        zavora::SocketParams sp(nullptr);
        if ((options & 0x20) != 0) {
            sp.m_resumeTlsSession = true;
            sp.m_tlsSessionInfo = &session;
        }
        const bool ok = channel.convertToTls(zavora::StringBuffer("fuzz.test"), settings, sock,
                                              2000, sp, log);
        zavora::TlsProtocol& engine = channel.getEngine();
        if (!ok) {
            ZV_FUZZ_CHECK(zavora::TlsProtocolTestAccess::appData(engine).getSize() == 0,
                          "application data taken in before the handshake completed");
        } else {
            ZV_FUZZ_CHECK(!ZV_FUZZ_TLS_VERIFY || channel.getServerCert() != nullptr,
                          "verified handshake without a server certificate");
            // Whatever follows the handshake is read as application data.
            for (int i = 0; i < 8; ++i) {
                zavora::DataBuffer got;
                bool renegotiated = false;
                bool closeNotify = false;
                if (!channel.scReceiveBytes(got, 200, false, renegotiated, sp, log,
                                             closeNotify)) {
                    break;
                }
            }
        }
        channel.forceClose(log, true);
    }
    return 0;
}
