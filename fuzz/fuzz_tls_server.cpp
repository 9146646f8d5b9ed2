// Fuzz target: the TLS server handshake against a scripted client. The first
// input byte picks the server's options (TLS 1.3 enabled, the allowed
// versions, client authentication asked for); the rest is everything the
// client says: ClientHello records with every extension or the SSLv2-format
// hello, Certificate, ClientKeyExchange, CertificateVerify, ChangeCipherSpec,
// Finished, alerts, application data. The server presents the fixed RSA leaf
// of fuzz/data; a client certificate is checked against the root beside it,
// the only trust anchor of the process.
//
// Checked: no application data is taken in before the handshake completes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "core/buffer/DataBuffer.h"
#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "core/text/StringBuffer.h"
#include "net/socket/ZavoraSocket.h"
#include "net/socket/clsTls.h"
#include "net/tls/SChannelZavora.h"
#include "net/tls/TlsProtocolTestAccess.h"
#include "pki/x509/CertChainRef.h"
#include "pki/x509/Certificate.h"
#include "pki/x509/ClsCertChain.h"

namespace {

// The server's chain: the leaf with its private key (one reference, kept).
zavora::CertChainRef* serverChain() {
    static zavora::CertChainRef* chain = [] () -> zavora::CertChainRef* {
        zavora::LogNull log;
        const std::string der = zvfuzz::dataFile("tls_leaf.der");
        const std::string key = zvfuzz::dataFile("tls_leaf.key.der");
        zavora::Certificate* cert = zavora::Certificate::createFromBinary(
            reinterpret_cast<const uint8_t*>(der.data()), static_cast<uint32_t>(der.size()),
            nullptr, log);
        if (cert == nullptr) {
            return nullptr;
        }
        zavora::DataBuffer keyDer;
        (void)keyDer.append(key.data(), static_cast<uint32_t>(key.size()));
        if (!cert->setPrivateKeyDer(keyDer, log)) {
            return nullptr;
        }
        zavora::ClsCertChain* certs = zavora::ClsCertChain::createNew();
        if (certs == nullptr || !certs->appendCert(cert)) {
            return nullptr;
        }
        zavora::CertChainRef* ref = zavora::CertChainRef::createNew();
        if (ref == nullptr) {
            return nullptr;
        }
        ref->incRefCount();
        ref->setChain(certs);
        certs->decRefCount();
        return ref;
    }();
    return chain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > zvfuzz::ScriptedPeer::kMaxScript) {
        return 0;
    }
    zavora::CertChainRef* chain = serverChain();
    ZV_FUZZ_CHECK(chain != nullptr, "the server chain of fuzz/data loads");
    zvfuzz::useFixedRoot();
    zvfuzz::resetDeterminism();
    zvfuzz::ExactCopy in(data + 1, size - 1);
    const uint8_t options = data[0];

    zavora::LogNull log;
    zavora::_clsTls settings;
    zvfuzz::applyTlsOptions(options, settings, log);

    zavora::SChannelZavora channel;
    channel.setServerCertChain(chain);
    if ((options & 0x10) != 0) {
        (void)channel.addAcceptableClientCaDn("CN=Fuzz Root");
    }
    zavora::ZavoraSocket sock;
    zvfuzz::ScriptedPeer client(sock, true);
    if (!client.ok() || !client.say(in.data(), in.size())) {
        return 0;
    }
    zavora::SocketParams sp(nullptr);
    const bool ok = channel.convertToTls(zavora::StringBuffer(""), settings, sock, 2000, sp, log);
    if (!ok) {
        ZV_FUZZ_CHECK(zavora::TlsProtocolTestAccess::appData(channel.getEngine()).getSize() == 0,
                      "application data taken in before the handshake completed");
    } else {
        for (int i = 0; i < 8; ++i) {
            zavora::DataBuffer got;
            bool renegotiated = false;
            bool closeNotify = false;
            if (!channel.scReceiveBytes(got, 200, false, renegotiated, sp, log, closeNotify)) {
                break;
            }
        }
    }
    channel.forceClose(log, true);
    return 0;
}
