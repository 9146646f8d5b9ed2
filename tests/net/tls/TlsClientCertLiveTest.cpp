// Client certificates: the chain handle and its operations, and the client
// handshake against openssl s_server that requires a certificate (-Verify)
// from a root it trusts, in TLS 1.2 (the DigestInfo forms) and TLS 1.0 (the
// 36-byte form).

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "doc/json/ClsJsonObject.h"
#include "net/conn/TlsEndpoint.h"
#include "net/socket/clsTcp.h"
#include "net/socket/clsTls.h"
#include "net/tls/TlsProtocol.h"
#include "pki/winsys/MsCertificate.h"
#include "pki/winsys/SysServices.h"
#include "pki/x509/CertChainRef.h"
#include "pki/x509/Certificate.h"
#include "pki/x509/ClsCertChain.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"

namespace zavora {
namespace {

using zvtest::RecordingLog;
using zvtest::TempDir;

// A root, and an RSA client certificate with its key under it, made once.
struct ClientPki {
    TempDir dir;
    bool ok = false;
    ClientPki() {
        bool done = false;
        const std::string out = zvtest::runCommand(
            "cd '" + dir.path() +
                "' && printf '[req]\\ndistinguished_name=dn\\n[dn]\\n' > req.cnf"
                " && printf 'basicConstraints=critical,CA:TRUE\\nkeyUsage=critical,keyCertSign\\n' "
                "> ca.ext"
                " && printf 'basicConstraints=CA:FALSE\\nextendedKeyUsage=clientAuth\\n' > cl.ext"
                " && openssl req -x509 -newkey rsa:2048 -nodes -keyout root.key -subj '/CN=Client "
                "Root'"
                "    -config req.cnf -addext basicConstraints=critical,CA:TRUE -days 2 -out "
                "root.pem"
                " && openssl req -new -newkey rsa:2048 -nodes -keyout client.key -subj '/CN=client "
                "one'"
                "    -config req.cnf -out client.csr"
                " && openssl x509 -req -in client.csr -CA root.pem -CAkey root.key -days 2"
                "    -extfile cl.ext -set_serial 0x0102 -out client.pem"
                " && openssl x509 -in client.pem -outform DER -out client.der"
                " && openssl rsa -in client.key -outform DER -traditional -out client.key.der"
                " 2>&1",
            &done);
        ok = done;
        EXPECT_TRUE(ok) << out;
    }
    std::string file(const std::string& n) const { return dir.file(n); }
    static ClientPki& get() {
        static ClientPki pki;
        return pki;
    }
};

// The client chain: the client certificate with its private key.
CertChainRef* makeChain(bool withKey, LogBase& log) {
    ClientPki& pki = ClientPki::get();
    const std::string der = TempDir::read(pki.file("client.der"));
    Certificate* cert =
        Certificate::createFromBinary(reinterpret_cast<const uint8_t*>(der.data()),
                                      static_cast<uint32_t>(der.size()), nullptr, log);
    EXPECT_NE(cert, nullptr);
    if (withKey) {
        const std::string key = TempDir::read(pki.file("client.key.der"));
        DataBuffer keyDer;
        (void)keyDer.append(key.data(), static_cast<uint32_t>(key.size()));
        EXPECT_TRUE(cert->setPrivateKeyDer(keyDer, log));
    }
    ClsCertChain* chain = ClsCertChain::createNew();
    EXPECT_TRUE(chain->appendCert(cert));
    CertChainRef* ref = CertChainRef::createNew();
    ref->incRefCount();
    ref->setChain(chain);
    chain->decRefCount();
    return ref;
}

TEST(CertChainRef, NullAndEmptyChainsAnswerAsEmpty) {
    CertChainRef* ref = CertChainRef::createNew();
    ref->incRefCount();
    RecordingLog log;
    DataBuffer out;
    EXPECT_EQ(ref->numCerts(), 0);
    EXPECT_FALSE(ref->getCertBinary(0, out, log));
    EXPECT_FALSE(ref->getPrivateKeyDer(0, out, log));
    ref->certChain(log);
    EXPECT_NE(log.text().find("info: The certificate chain is empty."), std::string::npos);
    ClsCertChain* empty = ClsCertChain::createNew();
    ref->setChain(empty);
    empty->decRefCount();
    log.reset();
    ref->certChain(log);
    EXPECT_NE(log.text().find("info: The certificate chain is empty.."), std::string::npos);
    ref->decRefCount();
}

TEST(CertChainRef, ChainGivesItsDerKeyAndLogs) {
    ASSERT_TRUE(ClientPki::get().ok);
    RecordingLog log;
    CertChainRef* ref = makeChain(true, log);
    EXPECT_EQ(ref->numCerts(), 1);
    DataBuffer der;
    ASSERT_TRUE(ref->getCertBinary(0, der, log));
    const std::string want = TempDir::read(ClientPki::get().file("client.der"));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(der.getData()), der.getSize()), want);
    DataBuffer key;
    ASSERT_TRUE(ref->getPrivateKeyDer(0, key, log)) << log.text();
    const std::string keyWant = TempDir::read(ClientPki::get().file("client.key.der"));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(key.getData()), key.getSize()), keyWant);
    EXPECT_FALSE(ref->getCertBinary(1, der, log));
    log.reset();
    ref->certChain(log);
    EXPECT_NE(log.text().find("data: subjectDN = CN=client one"), std::string::npos) << log.text();
    ref->logChain("tls", log);
    StringBuffer json;
    ASSERT_NE(log.getJsonRecord(), nullptr);
    LogNull quiet;
    (void)log.getJsonRecord()->emitSb(json, quiet);
    EXPECT_NE(std::string(json.getString()).find("\"clientCertChain\""), std::string::npos)
        << json.getString();
    EXPECT_NE(std::string(json.getString()).find("client one"), std::string::npos);
    EXPECT_NE(std::string(json.getString()).find("0102"), std::string::npos);
    ref->decRefCount();
}

// A certificate without a key: false from getPrivateKeyDer.
TEST(CertChainRef, CertificateWithoutKey) {
    ASSERT_TRUE(ClientPki::get().ok);
    RecordingLog log;
    CertChainRef* ref = makeChain(false, log);
    DataBuffer key;
    EXPECT_FALSE(ref->getPrivateKeyDer(0, key, log));
    ref->decRefCount();
}

// A certificate whose key the provider will not export: the chain hands the
// certificate back (true) so that the caller signs through the provider, and
// getPrivateKeyDer answers false. The CertificateVerify then goes through the
// provider's signing path, which here has no key to sign with.
TEST(CertChainRef, KeyThatCannotBeExportedHandsBackTheCertificate) {
    ASSERT_TRUE(ClientPki::get().ok);
    const std::string der = TempDir::read(ClientPki::get().file("client.der"));
    KeyProviderInfo record;
    (void)record.cspName.append("Microsoft Enhanced Cryptographic Provider v1.0");
    (void)record.keyContainerName.append("client box");
    RecordingLog log;
    winsys::testHookPrivateKeyAcquire(winsys::kNteSilentContext);
    MsCertificate* ms = msCert_createFromDer(reinterpret_cast<const uint8_t*>(der.data()),
                                             static_cast<uint32_t>(der.size()), &record, log);
    ASSERT_NE(ms, nullptr);
    Certificate* cert = Certificate::createFromMsCert(ms, true, log);
    ASSERT_NE(cert, nullptr);
    ClsCertChain* chain = ClsCertChain::createNew();
    ASSERT_TRUE(chain->appendCert(cert));
    CertChainRef* ref = CertChainRef::createNew();
    ref->incRefCount();
    ref->setChain(chain);
    chain->decRefCount();

    DataBuffer key;
    Certificate* handed = nullptr;
    bool notExportable = false;
    log.reset();
    EXPECT_TRUE(ref->getPrivateKey(0, key, &handed, notExportable, log)) << log.text();
    EXPECT_TRUE(notExportable);
    EXPECT_EQ(handed, cert);
    EXPECT_EQ(key.getSize(), 0u);
    EXPECT_NE(log.text().find("error: Unable to export the private key."), std::string::npos);
    EXPECT_FALSE(ref->getPrivateKeyDer(0, key, log));

    // TLS 1.2: the DigestInfo goes to the provider's CNG path.
    TlsProtocol engine;
    engine.m_negotiatedMajor = 3;
    engine.m_negotiatedMinor = tls::kTls12;
    engine.m_serverHello = TlsServerHello::createNew();
    engine.m_certificateRequest = TlsCertificateRequest::createNew();
    (void)engine.m_certificateRequest->addSigHashPair(1, 4);
    (void)engine.m_handshakeMessages.append("transcript", 10);
    DataBuffer msg;
    log.reset();
    EXPECT_FALSE(engine.buildCertificateVerify(DataBuffer(), handed, msg, log));
    EXPECT_NE(log.text().find("enter: msCngSignWithCert"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("error: Failed to RSA sign via MS CNG API."), std::string::npos);
    // Before TLS 1.2 the 36 bytes go to the CryptoAPI form.
    engine.m_negotiatedMinor = 1;
    log.reset();
    EXPECT_FALSE(engine.buildCertificateVerify(DataBuffer(), handed, msg, log));
    EXPECT_NE(log.text().find("enter: msCalcSslCertVerify"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("error: Failed to RSA sign via MS Crypto API."), std::string::npos);
    winsys::testHookPrivateKeyAcquire(0);
    ref->decRefCount();
}

struct LiveCase {
    const char* what;
    std::vector<std::string> serverArgs;
};

TEST(TlsClientCertLive, ServerRequiringACertificateAcceptsOurs) {
    ClientPki& pki = ClientPki::get();
    ASSERT_TRUE(pki.ok);
    const LiveCase cases[] = {
        {"TLS 1.2", {"-tls1_2"}},
        {"TLS 1.2, RSA with SHA-256 only", {"-tls1_2", "-client_sigalgs", "RSA+SHA256"}},
        {"TLS 1.0", {"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"}},
    };
    for (const LiveCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> argv = {"timeout",
                                         "30",
                                         "openssl",
                                         "s_server",
                                         "-accept",
                                         "127.0.0.1:{port}",
                                         "-cert",
                                         pki.file("client.pem"),
                                         "-key",
                                         pki.file("client.key"),
                                         "-Verify",
                                         "1",
                                         "-CAfile",
                                         pki.file("root.pem"),
                                         "-verify_return_error",
                                         "-www",
                                         "-naccept",
                                         "1"};
        argv.insert(argv.end(), c.serverArgs.begin(), c.serverArgs.end());
        zvtest::PeerProcess server;
        ASSERT_TRUE(server.startListening(argv));
        TlsEndpoint ep;
        TlsProtocol tls;
        SocketParams sp(nullptr);
        RecordingLog log;
        _clsTls settings;
        CertChainRef* ref = makeChain(true, log);
        settings.setClientCertChain(ref);
        ref->decRefCount();
        {
            TlsEndpoint::SocketPin pin = ep.lockSocket();
            _clsTcp tcp;
            ASSERT_TRUE(pin->connectSocket(StringBuffer("127.0.0.1"), server.port(), tcp, sp, log));
        }
        tls.resetTlsState(true, false, log);
        ASSERT_TRUE(
            tls.clientHandshake(false, StringBuffer("localhost"), ep, settings, 10000, sp, log))
            << log.text();
        EXPECT_NE(log.text().find("info: Sending client-side certificate(s)..."),
                  std::string::npos);
        const std::string req = "GET / HTTP/1.0\r\n\r\n";
        ASSERT_TRUE(tls.sendApplicationData(reinterpret_cast<const uint8_t*>(req.data()),
                                            static_cast<uint32_t>(req.size()), ep, 5000, sp, log));
        std::string page;
        for (int i = 0; i < 100 && page.find("</HTML>") == std::string::npos &&
                        page.find("</html>") == std::string::npos;
             ++i) {
            DataBuffer out;
            bool reneg = false;
            if (!tls.receiveApplicationData(ep, out, 5000, false, reneg, sp, log)) {
                break;
            }
            page.append(reinterpret_cast<const char*>(out.getData()), out.getSize());
        }
        // s_server's page shows the client certificate it verified.
        EXPECT_NE(page.find("client one"), std::string::npos) << page;
    }
}

// Without a client certificate the server's -Verify refuses the handshake.
TEST(TlsClientCertLive, NoCertificateIsRefused) {
    ClientPki& pki = ClientPki::get();
    ASSERT_TRUE(pki.ok);
    zvtest::PeerProcess server;
    ASSERT_TRUE(server.startListening(
        {"timeout", "30", "openssl", "s_server", "-accept", "127.0.0.1:{port}", "-cert",
         pki.file("client.pem"), "-key", pki.file("client.key"), "-Verify", "1", "-CAfile",
         pki.file("root.pem"), "-verify_return_error", "-tls1_2", "-www", "-naccept", "1"}));
    TlsEndpoint ep;
    TlsProtocol tls;
    SocketParams sp(nullptr);
    RecordingLog log;
    _clsTls settings;
    {
        TlsEndpoint::SocketPin pin = ep.lockSocket();
        _clsTcp tcp;
        ASSERT_TRUE(pin->connectSocket(StringBuffer("127.0.0.1"), server.port(), tcp, sp, log));
    }
    tls.resetTlsState(true, false, log);
    EXPECT_FALSE(
        tls.clientHandshake(false, StringBuffer("localhost"), ep, settings, 10000, sp, log));
    EXPECT_NE(log.text().find("info: Sending 0-length certificate (this is normal)."),
              std::string::npos);
}

}  // namespace
}  // namespace zavora
