// Client certificates: the chain handle and its operations, and the client
// handshake against openssl s_server that requires a certificate (-Verify)
// from a root it trusts, in TLS 1.2 (the DigestInfo forms) and TLS 1.0 (the
// 36-byte form); in TLS 1.3 a request, optional or required, is answered
// without a certificate.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "doc/json/ClsJsonObject.h"
#include "net/conn/ConnTestUtil.h"
#include "net/socket/clsTcp.h"
#include "net/socket/clsTls.h"
#include "net/tls/TlsEndpoint.h"
#include "net/tls/TlsProtocol.h"
#include "net/tls/TlsProtocolTestAccess.h"
#include "pki/winsys/MsCertificate.h"
#include "pki/winsys/SysServices.h"
#include "pki/x509/CertChainRef.h"
#include "pki/x509/Certificate.h"
#include "pki/x509/ClsCertChain.h"
#include "support/CertChain.h"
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
    return zvtest::chainOfDerFiles(pki.file("client.der"),
                                   withKey ? pki.file("client.key.der") : std::string(), log);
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
    TlsProtocolTestAccess::negotiatedMajor(engine) = 3;
    TlsProtocolTestAccess::negotiatedMinor(engine) = tls::kTls12;
    TlsProtocolTestAccess::serverHello(engine) = TlsServerHello::createNew();
    TlsProtocolTestAccess::certificateRequest(engine) = TlsCertificateRequest::createNew();
    (void)TlsProtocolTestAccess::certificateRequest(engine)->addSigHashPair(1, 4);
    (void)TlsProtocolTestAccess::handshakeMessages(engine).append("transcript", 10);
    DataBuffer msg;
    log.reset();
    EXPECT_FALSE(engine.buildCertificateVerify(DataBuffer(), handed, msg, log));
    EXPECT_NE(log.text().find("enter: msCngSignWithCert"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("error: Failed to RSA sign via MS CNG API."), std::string::npos);
    // Before TLS 1.2 the 36 bytes go to the CryptoAPI form.
    TlsProtocolTestAccess::negotiatedMinor(engine) = 1;
    log.reset();
    EXPECT_FALSE(engine.buildCertificateVerify(DataBuffer(), handed, msg, log));
    EXPECT_NE(log.text().find("enter: msCalcSslCertVerify"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("error: Failed to RSA sign via MS Crypto API."), std::string::npos);
    winsys::testHookPrivateKeyAcquire(0);
    ref->decRefCount();
}

// s_server on the loopback with the PKI's certificate, asking for a client
// certificate from the root with verifyFlag ("-verify" optional, "-Verify"
// required), serving its page once; `extra` appended.
std::vector<std::string> sServerArgv(const char* verifyFlag,
                                     const std::vector<std::string>& extra) {
    ClientPki& pki = ClientPki::get();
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
                                     verifyFlag,
                                     "1",
                                     "-CAfile",
                                     pki.file("root.pem"),
                                     "-verify_return_error",
                                     "-www",
                                     "-naccept",
                                     "1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
}

// One client connection, with the client chain when asked.
struct LiveClient {
    TlsEndpoint ep;
    TlsProtocol tls;
    SocketParams sp{nullptr};
    RecordingLog log;
    _clsTls settings;

    LiveClient(bool withCert, const char* options) {
        log.m_uncommonOptions.setString(options);
        if (withCert) {
            CertChainRef* ref = makeChain(true, log);
            settings.setClientCertChain(ref);
            ref->decRefCount();
        }
    }

    // Connects and runs the handshake.
    bool handshake(uint16_t port) {
        {
            TlsEndpoint::SocketPin pin = ep.lockSocket();
            _clsTcp tcp;
            if (!pin->connectSocket(StringBuffer("127.0.0.1"), port, tcp, sp, log)) {
                ADD_FAILURE() << "no connection\n" << log.text();
                return false;
            }
        }
        tls.resetTlsState(true, false, log);
        return tls.clientHandshake(false, StringBuffer("localhost"), ep, settings, 10000, sp, log);
    }

    bool sendGet() {
        const std::string req = "GET / HTTP/1.0\r\n\r\n";
        return tls.sendApplicationData(reinterpret_cast<const uint8_t*>(req.data()),
                                       static_cast<uint32_t>(req.size()), ep, 5000, sp, log);
    }

    // Receives until the end of s_server's page; false when a receive fails
    // first.
    bool readPage(std::string& page) {
        for (int i = 0; i < 100 && page.find("</HTML>") == std::string::npos &&
                        page.find("</html>") == std::string::npos;
             ++i) {
            DataBuffer out;
            bool reneg = false;
            if (!tls.receiveApplicationData(ep, out, 5000, false, reneg, sp, log)) {
                return false;
            }
            page.append(reinterpret_cast<const char*>(out.getData()), out.getSize());
        }
        return true;
    }
};

struct LiveCase {
    const char* what;
    std::vector<std::string> serverArgs;
};

TEST(TlsClientCertLive, ServerRequiringACertificateAcceptsOurs) {
    ASSERT_TRUE(ClientPki::get().ok);
    const LiveCase cases[] = {
        {"TLS 1.2", {"-tls1_2"}},
        {"TLS 1.2, RSA with SHA-256 only", {"-tls1_2", "-client_sigalgs", "RSA+SHA256"}},
        {"TLS 1.0", {"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"}},
    };
    for (const LiveCase& c : cases) {
        SCOPED_TRACE(c.what);
        zvtest::PeerProcess server;
        ASSERT_TRUE(server.startListening(sServerArgv("-Verify", c.serverArgs)));
        LiveClient client(true, "");
        ASSERT_TRUE(client.handshake(server.port())) << client.log.text();
        EXPECT_NE(client.log.text().find("info: Sending client-side certificate(s)..."),
                  std::string::npos);
        ASSERT_TRUE(client.sendGet());
        std::string page;
        (void)client.readPage(page);
        // s_server's page shows the client certificate it verified.
        EXPECT_NE(page.find("client one"), std::string::npos) << page;
    }
}

// Without a client certificate the server's -Verify refuses the handshake.
TEST(TlsClientCertLive, NoCertificateIsRefused) {
    ASSERT_TRUE(ClientPki::get().ok);
    zvtest::PeerProcess server;
    ASSERT_TRUE(server.startListening(sServerArgv("-Verify", {"-tls1_2"})));
    LiveClient client(false, "");
    EXPECT_FALSE(client.handshake(server.port()));
    EXPECT_NE(client.log.text().find("info: Sending 0-length certificate (this is normal)."),
              std::string::npos);
}

// TLS 1.3: a request is answered by an empty Certificate, also when a client
// certificate is configured (which TLS 1.3 does not send). A server for which
// the certificate is optional (-verify) serves the page and shows no client
// certificate; one that requires it (-Verify) ends the connection with
// certificate_required, which the client reads as the first record after
// its Finished: the receive fails and the alert is logged.
TEST(TlsClientCertLive, Tls13RequestIsAnsweredWithoutACertificate) {
    ASSERT_TRUE(ClientPki::get().ok);
    struct Case {
        const char* what;
        const char* verify;
        bool withCert;
        bool served;
    };
    const Case cases[] = {
        {"optional, no certificate configured", "-verify", false, true},
        {"optional, certificate configured", "-verify", true, true},
        {"required, no certificate configured", "-Verify", false, false},
        {"required, certificate configured", "-Verify", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        zvtest::PeerProcess server;
        ASSERT_TRUE(server.startListening(sServerArgv(c.verify, {"-tls1_3"})));
        LiveClient client(c.withCert, "EnableTls13");
        RecordingLog& log = client.log;
        ASSERT_TRUE(client.handshake(server.port())) << log.text();
        EXPECT_STREQ(client.tls.getVersionName(), "TLS 1.3");
        EXPECT_TRUE(zvtest::hasLine(log, "info: Sending 0-length certificate (this is normal)."))
            << log.text();
        EXPECT_EQ(zvtest::hasLine(log, "info: The client certificate is not sent in TLS 1.3."),
                  c.withCert);
        if (c.served) {
            ASSERT_TRUE(client.sendGet());
        }
        std::string page;
        const auto start = std::chrono::steady_clock::now();
        const bool read = client.readPage(page);
        if (c.served) {
            EXPECT_TRUE(read) << log.text();
            EXPECT_NE(page.find("Protocol  : TLSv1.3"), std::string::npos) << page;
            EXPECT_NE(page.find("no client certificate available"), std::string::npos) << page;
            EXPECT_EQ(client.tls.lastAlertDescrip(), 0);
        } else {
            EXPECT_FALSE(read);
            EXPECT_EQ(page, "");
            EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
            // certificate_required (RFC 8446 6.2).
            EXPECT_EQ(client.tls.lastAlertLevel(), 2);
            EXPECT_EQ(client.tls.lastAlertDescrip(), 116);
            EXPECT_TRUE(zvtest::hasLine(log, "data: descrip = certificate required")) << log.text();
            EXPECT_TRUE(zvtest::hasLine(log, "data: level = fatal"));
        }
    }
}

}  // namespace
}  // namespace zavora
