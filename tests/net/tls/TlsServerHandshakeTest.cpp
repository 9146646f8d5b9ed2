// The server handshake over an accepted loopback connection: openssl
// s_client against it (TLS 1.2 and older versions, each key exchange, the
// master secret equal to s_client's key log, data echoed both ways), client
// authentication, and our own client against it.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "core/containers/zvStringTable.h"
#include "core/io/SocketParams.h"
#include "net/socket/ZavoraSocket.h"
#include "net/socket/clsTcp.h"
#include "net/socket/clsTls.h"
#include "net/tls/SChannelZavora.h"
#include "net/tls/TlsChannelStream.h"
#include "net/tls/TlsEndpoint.h"
#include "net/tls/TlsKeyTestUtil.h"
#include "net/tls/TlsProtocol.h"
#include "net/tls/TlsProtocolTestAccess.h"
#include "pki/winsys/SysServices.h"
#include "pki/x509/CertChainRef.h"
#include "support/CertChain.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/RecordingLog.h"
#include "support/TempDir.h"
#include "support/TestPaths.h"

namespace zavora {
namespace {

using zvtest::RecordingLog;
using zvtest::TempDir;

// A root, an RSA server leaf for localhost under it, an RSA client leaf
// under it, and a client leaf under another root; made once.
struct ServerPki {
    TempDir dir;
    bool ok = false;
    ServerPki() {
        bool done = false;
        const std::string out = zvtest::runCommand(
            "cd '" + dir.path() +
                "' && printf '[req]\\ndistinguished_name=dn\\n[dn]\\n' > req.cnf"
                " && printf 'basicConstraints=CA:FALSE\\nsubjectAltName=DNS:localhost\\n' > sv.ext"
                " && printf 'basicConstraints=CA:FALSE\\nextendedKeyUsage=clientAuth\\n' > cl.ext"
                " && for r in root other; do openssl req -x509 -newkey rsa:2048 -nodes"
                "    -keyout $r.key -subj \"/CN=Test $r CA\" -config req.cnf"
                "    -addext basicConstraints=critical,CA:TRUE -days 2 -out $r.pem || exit 1; done"
                " && openssl req -new -newkey rsa:2048 -nodes -keyout server.key -subj "
                "'/CN=localhost' -config req.cnf -out server.csr"
                " && openssl x509 -req -in server.csr -CA root.pem -CAkey root.key -days 2"
                "    -extfile sv.ext -set_serial 7 -out server.pem"
                " && openssl x509 -in server.pem -outform DER -out server.der"
                " && openssl rsa -in server.key -outform DER -traditional -out server.key.der"
                " && for c in root other; do openssl req -new -newkey rsa:2048 -nodes"
                "    -keyout client-$c.key -subj \"/CN=client of $c\" -config req.cnf"
                "    -out client-$c.csr"
                " && openssl x509 -req -in client-$c.csr -CA $c.pem -CAkey $c.key -days 2"
                "    -extfile cl.ext -set_serial 9 -out client-$c.pem || exit 1; done"
                " && openssl x509 -in client-root.pem -outform DER -out client-root.der"
                " && openssl rsa -in client-root.key -outform DER -traditional"
                "    -out client-root.key.der"
                " 2>&1",
            &done);
        ok = done;
        EXPECT_TRUE(ok) << out;
    }
    std::string file(const std::string& n) const { return dir.file(n); }
    static ServerPki& get() {
        static ServerPki pki;
        return pki;
    }
};

// A chain of one certificate with its RSA key (files NAME.der, NAME.key.der).
CertChainRef* chainOf(const std::string& name, LogBase& log) {
    ServerPki& pki = ServerPki::get();
    return zvtest::chainOfDerFiles(pki.file(name + ".der"), pki.file(name + ".key.der"), log);
}

std::string lower(std::string s) {
    for (char& c : s) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// A listener on 127.0.0.1 and one server connection run on a thread: the
// handshake, then every received chunk echoed back prefixed with "echo:"
// until the peer closes or 10 s pass.
class OneServer {
public:
    OneServer() {
        m_listen = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (m_listen < 0 || ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(m_listen, 1) != 0 ||
            ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            ADD_FAILURE() << "listener";
            return;
        }
        port = ntohs(a.sin_port);
        settings.minAcceptableRsaSize = 1024;
    }
    ~OneServer() {
        join();
        if (m_listen >= 0) {
            ::close(m_listen);
        }
        if (chain != nullptr) {
            chain->decRefCount();
        }
    }

    void start(bool echo = true) {
        if (chain == nullptr) {
            chain = chainOf("server", log);
        }
        m_thread = std::thread([this, echo] {
            timeval tv{15, 0};
            (void)::setsockopt(m_listen, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            for (int n = 0; n < connections; ++n) {
                if (n != 0) {
                    ep.closeConnection(0, nullptr, log, true);
                    sp.initFlags();
                }
                if (!serveOne(echo)) {
                    break;
                }
            }
        });
    }
    // Ends the wait for the next connection (accept fails at once).
    void stopAccepting() { (void)::shutdown(m_listen, SHUT_RDWR); }
    void join() {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    std::string masterSecret() const {
        return lower(zvtest::toHex(zvtest::dbBytes(TlsProtocolTestAccess::masterSecret(tls))));
    }
    std::string clientRandom() const {
        return TlsProtocolTestAccess::clientHello(tls) == nullptr
                   ? ""
                   : lower(zvtest::toHex(
                         zvtest::dbBytes(TlsProtocolTestAccess::clientHello(tls)->m_random)));
    }

    uint16_t port = 0;
    TlsEndpoint ep;
    TlsProtocol tls;
    SocketParams sp{nullptr};
    RecordingLog log;
    _clsTls settings;
    // Socket writes of the handshake: one per flight.
    uint32_t handshakeWrites = 0;
    CertChainRef* chain = nullptr;
    std::vector<std::string> caNames;
    bool renegotiateAfterFirst = false;
    // Connections accepted one after the other, and the handshakes of them
    // that completed.
    int connections = 1;
    std::atomic<int> established{0};
    std::atomic<bool> renegotiated{false};
    std::atomic<bool> handshakeOk{false};
    std::atomic<int> failReason{0};
    std::string received;

private:
    // Accepts one connection and runs the handshake, then (with echo) its
    // echo of what the client sends until the client stops. False when no
    // connection came.
    bool serveOne(bool echo) {
        const int fd = ::accept(m_listen, nullptr, nullptr);
        if (fd < 0) {
            return false;
        }
        {
            TlsEndpoint::SocketPin pin = ep.lockSocket();
            (void)pin->adoptAcceptedHandle(fd);
        }
        tls.resetTlsState(true, false, log);
        for (const std::string& ca : caNames) {
            (void)tls.acceptableCaNames()->appendToTable(false, StringBuffer(ca.c_str()));
        }
        handshakeOk = tls.serverHandshake(false, false, settings, ep, 10000, sp, chain, log);
        handshakeWrites = TlsProtocolTestAccess::records(tls).socketWrites();
        failReason = sp.m_connectFailReason;
        if (handshakeOk) {
            ++established;
        }
        if (!handshakeOk || !echo) {
            return true;
        }
        for (int i = 0; i < 100; ++i) {
            DataBuffer in;
            bool reneg = false;
            if (!tls.receiveApplicationData(ep, in, 10000, false, reneg, sp, log)) {
                break;
            }
            received.append(reinterpret_cast<const char*>(in.getData()), in.getSize());
            if (renegotiateAfterFirst && i == 0) {
                renegotiated =
                    tls.serverHandshake(true, false, settings, ep, 10000, sp, nullptr, log);
            }
            const std::string reply =
                "echo:" + std::string(reinterpret_cast<const char*>(in.getData()), in.getSize());
            if (!tls.sendApplicationData(reinterpret_cast<const uint8_t*>(reply.data()),
                                         static_cast<uint32_t>(reply.size()), ep, 5000, sp, log)) {
                break;
            }
        }
        return true;
    }

    int m_listen = -1;
    std::thread m_thread;
};

// s_client's input stays open until the answer or an error has come back (at
// most 60 s: a loaded machine can take longer than 15 s for a handshake and an
// echo), so that a slow handshake does not end the session before the
// server's answer.
std::string sClient(uint16_t port, const std::string& args, const std::string& keylog) {
    ServerPki& pki = ServerPki::get();
    const std::string out = keylog + ".out";
    (void)zvtest::runCommand(
        "(printf 'ping\\n'; i=0; while [ $i -lt 300 ] && ! grep -qE 'echo:ping|^pong|:error:' '" + out +
        "' 2>/dev/null; do sleep 0.2; i=$((i+1)); done) | timeout 60 openssl s_client -connect "
        "127.0.0.1:" +
        std::to_string(port) + " -CAfile '" + pki.file("root.pem") +
        "' -verify_return_error -keylogfile '" + keylog + "' " + args + " >'" + out + "' 2>&1");
    return TempDir::read(out);
}

// s_client against the server, started for it and joined after.
std::string sClientAgainst(OneServer& server, const std::string& args, const std::string& keylog) {
    server.start();
    const std::string out = sClient(server.port, args, keylog);
    server.join();
    return out;
}

std::string loggedSecret(const std::string& keylog, const std::string& clientRandom) {
    const std::string head = "CLIENT_RANDOM " + clientRandom + " ";
    for (const std::string& line : zvtest::splitLines(TempDir::read(keylog))) {
        if (line.compare(0, head.size(), head) == 0) {
            return lower(line.substr(head.size()));
        }
    }
    return "";
}

struct SClientCase {
    const char* args;
    const char* suite;  // our name of the chosen suite
};

TEST(TlsServerHandshakeLive, OpensslClientEachVersionAndKeyExchange) {
    ASSERT_TRUE(ServerPki::get().ok);
    const std::vector<SClientCase> cases = {
        {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
        {"-tls1_2 -cipher ECDHE-RSA-CHACHA20-POLY1305",
         "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
        {"-tls1_2 -cipher DHE-RSA-AES256-SHA256", "TLS_DHE_RSA_WITH_AES_256_CBC_SHA256"},
        {"-tls1_2 -cipher AES128-SHA", "TLS_RSA_WITH_AES_128_CBC_SHA"},
        {"-tls1_2 -cipher AES256-GCM-SHA384", "TLS_RSA_WITH_AES_256_GCM_SHA384"},
        {"-tls1_1 -cipher ECDHE-RSA-AES128-SHA@SECLEVEL=0", "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
        {"-tls1_1 -cipher DHE-RSA-AES256-SHA@SECLEVEL=0", "TLS_DHE_RSA_WITH_AES_256_CBC_SHA"},
        {"-tls1 -cipher AES128-SHA@SECLEVEL=0", "TLS_RSA_WITH_AES_128_CBC_SHA"},
        {"-tls1 -cipher ECDHE-RSA-AES128-SHA@SECLEVEL=0", "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
    };
    for (const SClientCase& c : cases) {
        SCOPED_TRACE(c.args);
        OneServer server;
        TempDir dir;
        const std::string keylog = dir.file("keys.txt");
        const std::string out = sClientAgainst(server, c.args, keylog);
        ASSERT_TRUE(server.handshakeOk) << out << server.log.text();
        EXPECT_STREQ(server.tls.suite().name, c.suite);
        EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
        EXPECT_NE(out.find("echo:ping"), std::string::npos) << out;
        EXPECT_EQ(server.received, "ping\n");
        EXPECT_EQ(loggedSecret(keylog, server.clientRandom()), server.masterSecret());
    }
}

struct SClientChoiceCase {
    const char* args;
    bool accepted;
    const char* said;  // in s_client's output
};

// The ServerKeyExchange is signed with a scheme from the client's
// signature_algorithms (in our order), X25519 is taken for TLS 1.2 ECDHE,
// a fallback below our highest version is refused (RFC 7507), and a client
// that offers the extended master secret gets it.
TEST(TlsServerHandshakeLive, OpensslClientSignatureSchemesCurvesAndFallback) {
    ASSERT_TRUE(ServerPki::get().ok);
    const std::vector<SClientChoiceCase> cases = {
        {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256@SECLEVEL=0 -sigalgs RSA+SHA1", true,
         "Peer signing digest: SHA1"},
        {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256 -sigalgs rsa_pss_rsae_sha256", true,
         "Peer signature type: RSA-PSS"},
        {"-tls1_2 -cipher DHE-RSA-AES128-GCM-SHA256 -sigalgs RSA+SHA512", true,
         "Peer signing digest: SHA512"},
        {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256 -curves X25519", true,
         "Server Temp Key: X25519"},
        {"-tls1_1 -fallback_scsv -cipher DEFAULT@SECLEVEL=0", false, "inappropriate fallback"},
    };
    for (const SClientChoiceCase& c : cases) {
        SCOPED_TRACE(c.args);
        OneServer server;
        TempDir dir;
        const std::string keylog = dir.file("keys.txt");
        const std::string out = sClientAgainst(server, c.args, keylog);
        EXPECT_EQ(server.handshakeOk, c.accepted) << out << server.log.text();
        EXPECT_NE(out.find(c.said), std::string::npos) << out;
        if (c.accepted) {
            EXPECT_NE(out.find("echo:ping"), std::string::npos) << out;
            EXPECT_NE(out.find("Extended master secret: yes"), std::string::npos) << out;
            EXPECT_EQ(loggedSecret(keylog, server.clientRandom()), server.masterSecret());
        }
    }
}

struct SClientStep {
    const char* line;  // sent to s_client's input
    const char* from;  // the output is searched from the first line matching this
    const char* grep;  // for this, before the next line goes
};

// s_client (TLS 1.2) fed line by line: each line goes once the output shows
// what the step before it waited for (60 s at most each), and the input
// stays open until the last step's text has come.
std::string sClientSteps(uint16_t port, const std::vector<SClientStep>& steps) {
    ServerPki& pki = ServerPki::get();
    TempDir dir;
    const std::string out = dir.file("out");
    std::string feed = "w() { i=0; while [ $i -lt 300 ] && ! sed -n \"/$1/,\\$p\" '" + out +
                       "' 2>/dev/null | grep -qE \"$2\"; do sleep 0.2; i=$((i+1)); done; }; (";
    for (const SClientStep& step : steps) {
        feed += std::string("printf '") + step.line + "\\n'; w '" + step.from + "' '" + step.grep +
                "'; ";
    }
    (void)zvtest::runCommand(
        feed + ") | timeout 90 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
        " -CAfile '" + pki.file("root.pem") + "' -verify_return_error -tls1_2 >'" + out + "' 2>&1");
    return TempDir::read(out);
}

// s_client's "R" line renegotiates; the data before and after it is echoed.
// The "two" goes once s_client checked the server's certificate again, in
// the new handshake.
TEST(TlsServerHandshakeLive, OpensslClientRenegotiates) {
    ASSERT_TRUE(ServerPki::get().ok);
    OneServer server;
    server.start();
    const std::string out = sClientSteps(
        server.port,
        {{"one", "^", "echo:one"}, {"R", "RENEGOTIATING", "^depth=0"}, {"two", "^", "echo:two"}});
    server.join();
    ASSERT_TRUE(server.handshakeOk) << out << server.log.text();
    EXPECT_NE(out.find("RENEGOTIATING"), std::string::npos) << out;
    EXPECT_NE(out.find("echo:one"), std::string::npos) << out;
    EXPECT_NE(out.find("echo:two"), std::string::npos) << out << server.log.text();
    EXPECT_EQ(server.received, "one\ntwo\n") << server.log.text();
}

// The server asks for a new handshake with a HelloRequest; s_client
// answers it and the data goes on under the new keys.
TEST(TlsServerHandshakeLive, ServerStartedRenegotiation) {
    ASSERT_TRUE(ServerPki::get().ok);
    OneServer server;
    server.renegotiateAfterFirst = true;
    server.start();
    // The server echoes "one" after the new handshake.
    const std::string out =
        sClientSteps(server.port, {{"one", "^", "echo:one"}, {"two", "^", "echo:two"}});
    server.join();
    ASSERT_TRUE(server.handshakeOk) << out << server.log.text();
    EXPECT_TRUE(server.renegotiated) << server.log.text();
    EXPECT_NE(server.log.text().find("Client renegotiation verify data is correct."),
              std::string::npos);
    EXPECT_NE(out.find("echo:two"), std::string::npos) << out << server.log.text();
    EXPECT_EQ(server.received, "one\ntwo\n") << server.log.text();
}

struct ClientAuthCase {
    const char* name;
    const char* args;  // s_client's certificate arguments
    bool accepted;
    int failReason;  // when refused
    const char* alertText;  // s_client's report of our alert, when refused
};

// With acceptable CA names set, a certificate is required and must chain
// to one of them; s_client proves its key with a CertificateVerify.
TEST(TlsServerHandshakeLive, ClientCertificatesAgainstTheAcceptableCas) {
    ASSERT_TRUE(ServerPki::get().ok);
    ServerPki& pki = ServerPki::get();
    winsys::setCurrentUserRootPath(pki.file("root.pem").c_str());
    const std::string own = "-cert '" + pki.file("client-root.pem") + "' -key '" +
                            pki.file("client-root.key") + "' -cert_chain '" +
                            pki.file("root.pem") + "'";
    const std::string other = "-cert '" + pki.file("client-other.pem") + "' -key '" +
                              pki.file("client-other.key") + "' -cert_chain '" +
                              pki.file("other.pem") + "'";
    const std::vector<ClientAuthCase> cases = {
        {"tls 1.2", "-tls1_2", true, 0, ""},
        {"tls 1.0", "-tls1 -cipher DEFAULT@SECLEVEL=0", true, 0, ""},
        // The client's Certificate (its certificate and the root) cut into
        // records of 512 bytes.
        {"tls 1.2 in records of 512 bytes", "-tls1_2 -max_send_frag 512", true, 0, ""},
        {"tls 1.0 in records of 512 bytes", "-tls1 -cipher DEFAULT@SECLEVEL=0 -max_send_frag 512",
         true, 0, ""},
        {"no certificate", "-tls1_2", false, 121, "handshake failure"},
        {"another ca", "-tls1_2", false, 121, "unsupported certificate"},
    };
    for (const ClientAuthCase& c : cases) {
        SCOPED_TRACE(c.name);
        OneServer server;
        server.caNames = {"CN=Test root CA"};
        server.start();
        TempDir dir;
        std::string args = c.args;
        if (std::string(c.name) == "another ca") {
            args += " " + other;
        } else if (c.accepted) {
            args += " " + own;
        }
        const std::string out = sClient(server.port, args, dir.file("k.txt"));
        server.join();
        EXPECT_EQ(server.handshakeOk, c.accepted) << out << server.log.text();
        if (c.accepted) {
            EXPECT_NE(out.find("echo:ping"), std::string::npos)
                << out << "received: " << server.received << server.log.text();
            ASSERT_NE(TlsProtocolTestAccess::clientCertificates(server.tls), nullptr);
            EXPECT_EQ(TlsProtocolTestAccess::clientCertificates(server.tls)->numCerts(), 2);
        } else {
            EXPECT_EQ(server.failReason, c.failReason) << server.log.text();
            EXPECT_NE(out.find(c.alertText), std::string::npos) << out;
        }
    }
}

// RFC 5246 7.4.4: the CertificateRequest, as openssl s_client -trace decodes
// it, asks for the rsa_sign certificate type alone and, in TLS 1.2, for the
// rsa_pkcs1 hashes the CertificateVerify check takes, in our order (before
// TLS 1.2 it carries no signature_algorithms); an RSA client certificate
// then completes the handshake.
TEST(TlsServerHandshakeLive, TheCertificateRequestAsksOnlyForWhatTheServerChecks) {
    ServerPki& pki = ServerPki::get();
    ASSERT_TRUE(pki.ok);
    winsys::setCurrentUserRootPath(pki.file("root.pem").c_str());
    const std::string own = " -cert '" + pki.file("client-root.pem") + "' -key '" +
                            pki.file("client-root.key") + "' -cert_chain '" + pki.file("root.pem") +
                            "'";
    struct Case {
        const char* args;
        std::vector<std::string> request;  // s_client's lines up to the CA names
    };
    const std::vector<Case> cases = {
        {"-tls1_2",
         {"certificate_types (len=1)", "rsa_sign (1)", "signature_algorithms (len=8)",
          "rsa_pkcs1_sha256 (0x0401)", "rsa_pkcs1_sha384 (0x0501)", "rsa_pkcs1_sha512 (0x0601)",
          "rsa_pkcs1_sha1 (0x0201)"}},
        {"-tls1 -cipher DEFAULT@SECLEVEL=0", {"certificate_types (len=1)", "rsa_sign (1)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        OneServer server;
        server.caNames = {"CN=Test root CA"};
        TempDir dir;
        const std::string out = sClientAgainst(server, c.args + own + " -trace", dir.file("k.txt"));
        EXPECT_TRUE(server.handshakeOk) << out << server.log.text();
        std::vector<std::string> request;
        bool inRequest = false;
        for (const std::string& line : zvtest::splitLines(out)) {
            const std::string text =
                line.substr(std::min(line.find_first_not_of(' '), line.size()));
            if (text.rfind("CertificateRequest, Length=", 0) == 0) {
                inRequest = true;
            } else if (inRequest && text.rfind("certificate_authorities", 0) == 0) {
                break;
            } else if (inRequest) {
                request.push_back(text);
            }
        }
        EXPECT_EQ(request, c.request) << out;
    }
}

// Our client against our server, for the suites and versions no installed
// tool still speaks.
struct OwnCase {
    int versionCode;
    const char* suite;
};

bool ownClientRoundTrip(OneServer& server, _clsTls& settings, std::string& reply,
                        RecordingLog& log, TlsProtocol& tls) {
    TlsEndpoint ep;
    SocketParams sp(nullptr);
    {
        TlsEndpoint::SocketPin pin = ep.lockSocket();
        _clsTcp tcp;
        if (!pin->connectSocket(StringBuffer("127.0.0.1"), server.port, tcp, sp, log)) {
            return false;
        }
    }
    tls.resetTlsState(true, false, log);
    if (!tls.clientHandshake(false, StringBuffer("localhost"), ep, settings, 10000, sp, log)) {
        return false;
    }
    const std::string msg = "hello";
    if (!tls.sendApplicationData(reinterpret_cast<const uint8_t*>(msg.data()), 5, ep, 5000, sp,
                                 log)) {
        return false;
    }
    for (int i = 0; i < 10 && reply.size() < 10; ++i) {
        DataBuffer out;
        bool reneg = false;
        if (!tls.receiveApplicationData(ep, out, 5000, false, reneg, sp, log)) {
            break;
        }
        reply.append(reinterpret_cast<const char*>(out.getData()), out.getSize());
    }
    (void)tls.sendCloseNotify(ep, 2000, sp, log);
    return true;
}

TEST(TlsServerHandshakeOwnClient, OldVersionsAndCiphers) {
    ASSERT_TRUE(ServerPki::get().ok);
    const std::vector<OwnCase> cases = {
        {30, "TLS_RSA_WITH_AES_128_CBC_SHA"},
        {30, "TLS_RSA_WITH_RC4_128_MD5"},
        {30, "TLS_RSA_WITH_RC4_128_SHA"},
        {30, "TLS_DHE_RSA_WITH_AES_256_CBC_SHA"},
        {30, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
        {30, "TLS_DHE_RSA_WITH_3DES_EDE_CBC_SHA"},
        {31, "TLS_RSA_WITH_DES_CBC_SHA"},
        {31, "TLS_DHE_RSA_WITH_DES_CBC_SHA"},
        {31, "TLS_RSA_WITH_3DES_EDE_CBC_SHA"},
        {32, "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA"},
        {32, "TLS_RSA_WITH_RC4_128_SHA"},
        {33, "TLS_DHE_RSA_WITH_3DES_EDE_CBC_SHA"},
        {33, "TLS_ECDHE_RSA_WITH_RC4_128_SHA"},
        {33, "TLS_RSA_WITH_AES_256_GCM_SHA384"},
    };
    for (const OwnCase& c : cases) {
        SCOPED_TRACE(c.suite);
        SCOPED_TRACE(c.versionCode);
        OneServer server;
        server.start();
        _clsTls settings;
        settings.allowedTlsVersions = c.versionCode;
        settings.allowedCiphers.setFromUtf8(c.suite);
        settings.minAcceptableRsaSize = 1024;
        RecordingLog log;
        TlsProtocol tls;
        std::string reply;
        EXPECT_TRUE(ownClientRoundTrip(server, settings, reply, log, tls)) << log.text();
        server.join();
        ASSERT_TRUE(server.handshakeOk) << server.log.text();
        EXPECT_STREQ(server.tls.suite().name, c.suite);
        EXPECT_STREQ(tls.suite().name, c.suite);
        EXPECT_EQ(server.tls.negotiatedMinor(), c.versionCode - 30);
        EXPECT_EQ(reply, "echo:hello");
        EXPECT_EQ(server.masterSecret(),
                  lower(zvtest::toHex(zvtest::dbBytes(TlsProtocolTestAccess::masterSecret(tls)))));
    }
}

// Byte-buffer blocks of 16 KiB or more taken while the hook is installed,
// from any thread.
std::atomic<int> g_largeBlocks{0};

bool countLargeBlock(size_t n) {
    if (n >= 16384) {
        g_largeBlocks.fetch_add(1, std::memory_order_relaxed);
    }
    return true;
}

// A full handshake, a short echo and close_notify, both engines in this
// process: what the connection's heap takes in large blocks. Small secrets,
// hello fields and records are reserved to their size; only the two
// handshake transcripts and the server's first flight (which carries the
// certificate) may take the buffer's large growth step. Were every short
// buffer given that step, a handshake would take dozens of such blocks and
// the allocator would shrink and regrow its heap around each connection.
TEST(TlsServerHandshakeOwnClient, AHandshakeTakesFewLargeBlocks) {
    ASSERT_TRUE(ServerPki::get().ok);
    const std::vector<OwnCase> cases = {
        {33, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
        {33, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
        {33, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384"},
        {33, "TLS_RSA_WITH_AES_128_GCM_SHA256"},
        {31, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA"},
    };
    for (const OwnCase& c : cases) {
        SCOPED_TRACE(c.suite);
        OneServer server;
        _clsTls settings;
        settings.allowedTlsVersions = c.versionCode;
        settings.allowedCiphers.setFromUtf8(c.suite);
        settings.minAcceptableRsaSize = 1024;
        RecordingLog log;
        std::string reply;
        int blocks = 0;
        {
            TlsProtocol tls;
            // The server's certificate and key are loaded before counting.
            server.chain = chainOf("server", server.log);
            g_largeBlocks = 0;
            DataBuffer::setTestHooks(countLargeBlock, nullptr);
            server.start();
            const bool ok = ownClientRoundTrip(server, settings, reply, log, tls);
            server.join();
            DataBuffer::setTestHooks(nullptr, nullptr);
            blocks = g_largeBlocks.load();
            EXPECT_TRUE(ok) << log.text();
            EXPECT_STREQ(tls.suite().name, c.suite);
        }
        ASSERT_TRUE(server.handshakeOk) << server.log.text();
        EXPECT_EQ(reply, "echo:hello");
        EXPECT_LE(blocks, 3);
    }
}

struct ChoiceCase {
    const char* name;
    int serverVersions;
    const char* serverCiphers;
    int clientVersions;
    const char* clientCiphers;
    const char* chosen;  // null: refused
    int failReason;
};

// The server's version and suite choice against what our client offers.
TEST(TlsServerHandshakeOwnClient, VersionAndSuiteChoice) {
    ASSERT_TRUE(ServerPki::get().ok);
    const std::vector<ChoiceCase> cases = {
        {"exact 1.2 refuses 1.0", 33, "", 31, "", nullptr, 117},
        {"aes prefers 256", 0, "aes", 0, "", "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", 0},
        {"aes takes 128 when alone", 0, "AES", 0, "AES128", "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA",
         0},
        {"named suite", 0, "TLS_RSA_WITH_AES_128_GCM_SHA256", 0, "",
         "TLS_RSA_WITH_AES_128_GCM_SHA256", 0},
        {"nothing in common", 0, "3DES", 0, "AES128", nullptr, 118},
    };
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.name);
        OneServer server;
        server.settings.allowedTlsVersions = c.serverVersions;
        server.settings.allowedCiphers.setFromUtf8(c.serverCiphers);
        server.start();
        _clsTls settings;
        settings.allowedTlsVersions = c.clientVersions;
        settings.allowedCiphers.setFromUtf8(c.clientCiphers);
        settings.minAcceptableRsaSize = 1024;
        RecordingLog log;
        TlsProtocol tls;
        std::string reply;
        const bool ok = ownClientRoundTrip(server, settings, reply, log, tls);
        server.join();
        EXPECT_EQ(ok, c.chosen != nullptr) << log.text();
        EXPECT_EQ(server.handshakeOk, c.chosen != nullptr) << server.log.text();
        if (c.chosen != nullptr) {
            EXPECT_STREQ(server.tls.suite().name, c.chosen);
            EXPECT_EQ(reply, "echo:hello");
            // ServerHello..ServerHelloDone, then ChangeCipherSpec+Finished;
            // the client's hello, then its key exchange..Finished, then the
            // request and close_notify.
            EXPECT_EQ(server.handshakeWrites, 2u);
            EXPECT_EQ(TlsProtocolTestAccess::records(tls).socketWrites(), 4u);
        } else {
            EXPECT_EQ(server.failReason, c.failReason) << server.log.text();
        }
    }
}

// ---- Crafted ClientHellos on a raw connection ----

using Bytes = std::vector<uint8_t>;

// A ClientHello record: version, suites, null compression, then the tail
// as given (extensions block or stray bytes).
Bytes clientHelloRecord(uint8_t minor, const std::vector<uint16_t>& suites, const Bytes& tail) {
    Bytes body = {3, minor};
    for (int i = 0; i < 32; ++i) {
        body.push_back(static_cast<uint8_t>(i));
    }
    body.push_back(0);
    body.push_back(0);
    body.push_back(static_cast<uint8_t>(2 * suites.size()));
    for (uint16_t id : suites) {
        body.push_back(static_cast<uint8_t>(id >> 8));
        body.push_back(static_cast<uint8_t>(id));
    }
    body.push_back(1);
    body.push_back(0);
    body.insert(body.end(), tail.begin(), tail.end());
    Bytes msg = {1, 0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
    msg.insert(msg.end(), body.begin(), body.end());
    Bytes rec = {22, 3, 1, static_cast<uint8_t>(msg.size() >> 8), static_cast<uint8_t>(msg.size())};
    rec.insert(rec.end(), msg.begin(), msg.end());
    return rec;
}

// An extensions block holding the given extensions (type, data).
Bytes extensions(const std::vector<std::pair<uint16_t, Bytes>>& exts) {
    Bytes all;
    for (const auto& [type, data] : exts) {
        all.push_back(static_cast<uint8_t>(type >> 8));
        all.push_back(static_cast<uint8_t>(type));
        all.push_back(static_cast<uint8_t>(data.size() >> 8));
        all.push_back(static_cast<uint8_t>(data.size()));
        all.insert(all.end(), data.begin(), data.end());
    }
    Bytes block = {static_cast<uint8_t>(all.size() >> 8), static_cast<uint8_t>(all.size())};
    block.insert(block.end(), all.begin(), all.end());
    return block;
}

// Sends the bytes and collects the answer until the server closes (at most
// 5 s).
Bytes rawExchange(uint16_t port, const Bytes& out) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Bytes in;
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ADD_FAILURE() << "connect";
        return in;
    }
    timeval tv{5, 0};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    (void)::send(fd, out.data(), out.size(), 0);
    // Our side of the flight ends here: the server's answer is complete
    // when it has sent ServerHelloDone or an alert.
    uint8_t buf[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        in.insert(in.end(), buf, buf + n);
        if (in.size() >= 4 && in[in.size() - 4] == 14 && in[in.size() - 1] == 0 && in[0] == 22) {
            break;
        }
    }
    ::close(fd);
    return in;
}

struct CraftedCase {
    const char* name;
    uint8_t minor;
    std::vector<uint16_t> suites;
    Bytes tail;
    int serverMinor;    // of the ServerHello; -1: an alert is expected
    int alert;          // the alert description when refused
    uint32_t curve;     // the ECDHE curve expected, or 0
    const char* logged; // an error the server log must hold, or null
    const char* serverExts = nullptr;  // the ServerHello's extension types ("65281,11")
};

// The body of the first handshake message of the type in a plaintext
// answer; empty when there is none.
Bytes handshakeBody(const Bytes& in, uint8_t type) {
    Bytes stream;
    for (size_t pos = 0; pos + 5 <= in.size();) {
        const size_t n = (size_t{in[pos + 3]} << 8) | in[pos + 4];
        if (in[pos] == 22 && pos + 5 + n <= in.size()) {
            stream.insert(stream.end(), in.begin() + static_cast<long>(pos + 5),
                          in.begin() + static_cast<long>(pos + 5 + n));
        }
        pos += 5 + n;
    }
    for (size_t pos = 0; pos + 4 <= stream.size();) {
        const size_t n = (size_t{stream[pos + 1]} << 16) | (size_t{stream[pos + 2]} << 8) |
                         stream[pos + 3];
        if (pos + 4 + n > stream.size()) {
            break;
        }
        if (stream[pos] == type) {
            return Bytes(stream.begin() + static_cast<long>(pos + 4),
                         stream.begin() + static_cast<long>(pos + 4 + n));
        }
        pos += 4 + n;
    }
    return {};
}

// The extension types of the ServerHello that starts the server's answer,
// comma-separated; "?" when it does not parse.
std::string serverHelloExtensions(const Bytes& in) {
    // Record header, handshake header, version, random, session id, suite,
    // compression.
    size_t pos = 5 + 4 + 2 + 32;
    if (in.size() < pos + 1 || in[5] != 2) {
        return "?";
    }
    pos += 1 + in[pos] + 2 + 1;
    const size_t end = 9 + ((size_t{in[6]} << 16) | (size_t{in[7]} << 8) | in[8]);
    std::string types;
    if (pos == end) {
        return types;
    }
    if (in.size() < end || pos + 2 > end) {
        return "?";
    }
    pos += 2;
    while (pos + 4 <= end) {
        types += (types.empty() ? "" : ",") + std::to_string((in[pos] << 8) | in[pos + 1]);
        pos += 4 + ((size_t{in[pos + 2]} << 8) | in[pos + 3]);
    }
    return pos == end ? types : "?";
}

TEST(TlsServerHandshakeCrafted, FirstClientHellos) {
    ASSERT_TRUE(ServerPki::get().ok);
    const Bytes curves384 = {0, 2, 0, 24};
    const Bytes x25519Only = {0, 2, 0, 29};
    const Bytes x448Only = {0, 2, 0, 30};
    const Bytes uncompressed = {1, 0};
    const Bytes sha1Only = {0, 2, 2, 1};
    const Bytes md5Only = {0, 2, 1, 1};
    const Bytes renegData = {12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const std::vector<CraftedCase> cases = {
        {"legacy 3.4 gets TLS 1.2", 4, {0x002f}, {}, 3, 0, 0, nullptr, ""},
        {"two trailing bytes are no extensions", 3, {0x002f}, {0, 0}, 3, 0, 0, nullptr},
        {"extensions length 0 before more bytes", 3, {0x002f}, {0, 0, 0xff, 1, 0, 1, 0}, -1, 50,
         0, "ClientHello extensions do not add up to the message length."},
        {"secp384r1 only", 3, {0xc013}, extensions({{10, curves384}}), 3, 0, 24, nullptr, ""},
        {"x25519 only", 3, {0xc013}, extensions({{10, x25519Only}}), 3, 0, 29, nullptr, ""},
        {"no supported_groups takes secp256r1", 3, {0xc013}, {}, 3, 0, 23, nullptr, ""},
        {"ec_point_formats answered", 3, {0xc013},
         extensions({{10, curves384}, {11, uncompressed}}), 3, 0, 24, nullptr, "11"},
        {"extended_master_secret answered", 3, {0x002f}, extensions({{23, {}}}), 3, 0, 0, nullptr,
         "23"},
        {"extended_master_secret not in SSL 3.0", 0, {0x002f}, extensions({{23, {}}}), 0, 0, 0,
         nullptr, ""},
        {"no listed curve", 3, {0xc013}, extensions({{10, x448Only}}), -1, 40, 0,
         "Unable to select suitable cipher suite."},
        {"no listed curve, another suite", 3, {0xc013, 0x002f}, extensions({{10, x448Only}}), 3,
         0, 0, nullptr, ""},
        {"sha1 only signs with sha1", 3, {0xc013}, extensions({{13, sha1Only}}), 3, 0, 23,
         nullptr},
        {"md5 only: no signed key exchange", 3, {0xc013}, extensions({{13, md5Only}}), -1, 40, 0,
         "Unable to select suitable cipher suite."},
        {"fallback at TLS 1.1", 2, {0x002f, 0x5600}, {}, -1, 86, 0,
         "Client signals a fallback to a version below the highest we support."},
        {"fallback at TLS 1.2", 3, {0x002f, 0x5600}, {}, 3, 0, 0, nullptr},
        {"version 2.0", 0, {0x002f}, {}, -1, 70, 0, "Unexpected SSL/TLS major version number."},
        {"no shared suite", 3, {0x0001}, {}, -1, 40, 0, "Unable to select suitable cipher suite."},
        {"empty renegotiation_info", 3, {0x002f}, extensions({{0xff01, {0}}}), 3, 0, 0, nullptr,
         "65281"},
        {"first hello with renegotiated_connection", 3, {0x002f},
         extensions({{0xff01, renegData}}), -1, 40, 0,
         "Client renegotiation verify data does not match."},
    };
    for (const CraftedCase& c : cases) {
        SCOPED_TRACE(c.name);
        OneServer server;
        server.start(false);
        Bytes hello = clientHelloRecord(c.minor, c.suites, c.tail);
        if (std::string(c.name) == "version 2.0") {
            hello[9] = 2;
        }
        const Bytes in = rawExchange(server.port, hello);
        server.join();
        ASSERT_GE(in.size(), 7u) << server.log.text();
        if (c.serverMinor >= 0) {
            ASSERT_EQ(in[0], 22) << server.log.text();
            EXPECT_EQ(in[5], 2);  // ServerHello
            EXPECT_EQ(in[9], 3);
            EXPECT_EQ(in[10], c.serverMinor);
        } else if (c.alert != 0) {
            ASSERT_EQ(in[0], 21) << server.log.text();
            EXPECT_EQ(in[5], 2);
            EXPECT_EQ(in[6], c.alert);
        }
        if (c.curve != 0) {
            ASSERT_NE(TlsProtocolTestAccess::serverKeyExchange(server.tls), nullptr);
            EXPECT_EQ(TlsProtocolTestAccess::serverKeyExchange(server.tls)->m_namedCurve, c.curve);
        }
        if (c.serverExts != nullptr) {
            EXPECT_EQ(serverHelloExtensions(in), c.serverExts);
        }
        if (std::string(c.name) == "sha1 only signs with sha1") {
            // The scheme follows the signed parameters: curve type, curve,
            // point length and a 65-byte point.
            const Bytes ske = handshakeBody(in, 12);
            ASSERT_GE(ske.size(), 71u);
            EXPECT_EQ(ske[69], 2);
            EXPECT_EQ(ske[70], 1);
        }
        if (c.logged != nullptr) {
            EXPECT_NE(server.log.text().find(std::string("error: ") + c.logged), std::string::npos)
                << server.log.text();
            EXPECT_FALSE(server.handshakeOk);
        }
        if (std::string(c.name) == "no listed curve") {
            EXPECT_EQ(server.failReason, 118);
        }
    }
}

// A renegotiating ClientHello must carry the client verify data of the
// handshake before; our client sends crafted ones under the keys in force.
TEST(TlsServerHandshakeCrafted, RenegotiationInfoOfASecondClientHello) {
    ASSERT_TRUE(ServerPki::get().ok);
    struct Case {
        const char* name;
        Bytes tail;
        const char* logged;
    };
    const Bytes wrong = {12, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    const std::vector<Case> cases = {
        {"without renegotiation_info", {},
         "Client does not support the secure renegotiation_info extension."},
        {"empty renegotiation_info", extensions({{0xff01, {0}}}),
         "Client renegotiation verify data does not match."},
        {"other verify data", extensions({{0xff01, wrong}}),
         "Client renegotiation verify data does not match."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OneServer server;
        server.start();
        TlsEndpoint ep;
        SocketParams sp(nullptr);
        RecordingLog log;
        TlsProtocol tls;
        _clsTls settings;
        settings.minAcceptableRsaSize = 1024;
        settings.allowedTlsVersions = 33;
        {
            TlsEndpoint::SocketPin pin = ep.lockSocket();
            _clsTcp tcp;
            ASSERT_TRUE(pin->connectSocket(StringBuffer("127.0.0.1"), server.port, tcp, sp, log));
        }
        tls.resetTlsState(true, false, log);
        ASSERT_TRUE(tls.clientHandshake(false, StringBuffer("localhost"), ep, settings, 10000, sp,
                                        log))
            << log.text();
        const Bytes rec = clientHelloRecord(3, {0x002f}, c.tail);
        DataBuffer msg;
        (void)msg.append(rec.data() + 5, static_cast<uint32_t>(rec.size() - 5));
        ASSERT_TRUE(tls.sendHandshakeMessages(msg, 3, 3, ep, 5000, sp, log));
        DataBuffer out;
        bool reneg = false;
        EXPECT_FALSE(tls.receiveApplicationData(ep, out, 5000, false, reneg, sp, log));
        server.join();
        EXPECT_NE(server.log.text().find(std::string("error: ") + c.logged), std::string::npos)
            << server.log.text();
        EXPECT_EQ(tls.lastAlertDescrip(), 40) << log.text();
    }
}

// A client driven step by step through the engine's own pieces, so that a
// flight can be changed: a Certificate without its CertificateVerify, or a
// corrupted encrypted premaster secret.
struct SteppedClient {
    TlsEndpoint ep;
    SocketParams sp{nullptr};
    RecordingLog log;
    TlsProtocol tls;
    _clsTls settings;

    bool connect(uint16_t port, int versionCode) {
        {
            TlsEndpoint::SocketPin pin = ep.lockSocket();
            _clsTcp tcp;
            if (!pin->connectSocket(StringBuffer("127.0.0.1"), port, tcp, sp, log)) {
                return false;
            }
        }
        tls.resetTlsState(true, false, log);
        // As the handshake does once its hello is out.
        TlsProtocolTestAccess::recordState(tls) = TlsRecordState::ClientAwaitServerHello;
        settings.minAcceptableRsaSize = 1024;
        settings.allowedCiphers.setFromUtf8("TLS_RSA_WITH_AES_128_CBC_SHA");
        StringBuffer json;
        tls.setAllowedVersions(versionCode, json, log);
        if (!tls.ensureTlsSettings()) {
            return false;
        }
        tls.tlsSettings()->copyTlsSettings(settings);
        return true;
    }

    bool helloToServerHelloDone(uint16_t port) {
        if (!connect(port, 33) || !tls.initClientHello(false, settings, sp, log) ||
            !tls.sendClientHello(false, false, ep, 5000, sp, log)) {
            return false;
        }
        return readToServerHelloDone();
    }

    bool readToServerHelloDone() {
        for (;;) {
            TlsIncomingSummary summary;
            if (!tls.readHandshakeMessages(summary, false, ep, 5000, sp, log)) {
                return false;
            }
            TlsHandshakeMessage* m = tls.dequeueNextMessage(log);
            if (m == nullptr) {
                return false;
            }
            switch (m->m_handshakeType) {
                case tls::kServerHello:
                    TlsProtocolTestAccess::serverHello(tls) = static_cast<TlsServerHello*>(m);
                    break;
                case tls::kCertificate:
                    TlsProtocolTestAccess::serverCertificates(tls) =
                        static_cast<TlsCertificates*>(m);
                    break;
                case tls::kCertificateRequest:
                    TlsProtocolTestAccess::certificateRequest(tls) =
                        static_cast<TlsCertificateRequest*>(m);
                    break;
                case tls::kServerHelloDone:
                    m->decRefCount();
                    return true;
                default:
                    m->decRefCount();
                    return false;
            }
        }
    }

    // An RSA ClientKeyExchange (a byte in the middle of its keys flipped
    // when asked). The server's key turns up to one flip in 33,000 into a
    // block that starts 00 02 and may unpad to another 48-byte secret, which
    // the server would take without a word: openssl decrypts each flip with
    // that key and the first one whose block does not start so is sent.
    bool sendKeyExchange(bool corrupt = false) {
        TlsProtocolTestAccess::keyExchangeKind(tls) = 1;
        if (!tls.buildClientKeyExchangeRsa(log)) {
            return false;
        }
        if (corrupt) {
            DataBuffer& keys = TlsProtocolTestAccess::clientKeyExchange(tls)->m_exchangeKeys;
            bool corrupted = false;
            for (uint32_t at = keys.getSize() / 2; !corrupted && at < keys.getSize(); ++at) {
                keys.getData()[at] ^= 0x5a;
                const std::string block = rawServerKeyDecrypt(keys);
                corrupted = block.size() == keys.getSize() && (block[0] != 0 || block[1] != 2);
                if (!corrupted) {
                    keys.getData()[at] ^= 0x5a;
                }
            }
            if (!corrupted) {
                return false;
            }
        }
        return tls.sendClientKeyExchange(ep, 5000, sp, log);
    }

    // The RSA block (no padding removed) the server's private key makes of
    // this ciphertext, as openssl computes it; empty when openssl fails.
    static std::string rawServerKeyDecrypt(const DataBuffer& ct) {
        TempDir dir;
        const std::string in = dir.write(
            "ct.bin", std::string(reinterpret_cast<const char*>(ct.getData()), ct.getSize()));
        bool ok = false;
        (void)zvtest::runCommand("openssl pkeyutl -decrypt -inkey '" +
                                     ServerPki::get().file("server.key") +
                                     "' -pkeyopt rsa_padding_mode:none -in '" + in + "' -out '" +
                                     dir.file("block.bin") + "' 2>&1",
                                 &ok);
        return ok ? TempDir::read(dir.file("block.bin")) : std::string();
    }

    // After the key exchange: the keys, then ChangeCipherSpec, with our new
    // keys in force from there on.
    bool sendChangeCipherSpec() {
        if (!tls.computeMasterSecret(log) || !tls.derive_keys(ep, sp, true, log) ||
            !tls.sendChangeCipherSpec(ep, 5000, sp, log)) {
            return false;
        }
        tls.installOutgoingParams(TlsProtocolTestAccess::pendingWrite(tls));
        TlsProtocolTestAccess::pendingWrite(tls) = TlsSecurityParams::createNew();
        return true;
    }

    // Key exchange (corrupted when asked), ChangeCipherSpec and Finished.
    bool keyExchangeToFinished(bool corrupt) {
        return sendKeyExchange(corrupt) && sendChangeCipherSpec() &&
               tls.buildFinished(ep, sp, true, log) && tls.sendFinished(true, ep, 5000, sp, log);
    }
};

// An SSL 2.0 CLIENT-HELLO (RFC 5246 E.2): msg_type, version, the three
// lengths, 3-byte cipher specs, session id and challenge, behind a 2-byte
// length with the top bit set.
Bytes ssl2ClientHello(uint8_t major, uint8_t minor, const Bytes& specs, const Bytes& challenge) {
    Bytes msg = {1, major, minor, 0, static_cast<uint8_t>(specs.size()), 0, 0, 0,
                 static_cast<uint8_t>(challenge.size())};
    msg.insert(msg.end(), specs.begin(), specs.end());
    msg.insert(msg.end(), challenge.begin(), challenge.end());
    Bytes rec = {static_cast<uint8_t>(0x80 | (msg.size() >> 8)), static_cast<uint8_t>(msg.size())};
    rec.insert(rec.end(), msg.begin(), msg.end());
    return rec;
}

// An SSL 2.0-format hello offering TLS gets a TLS ServerHello; one without
// SSL 3.0/TLS, or whose lengths do not add up, gets its alert.
TEST(TlsServerHandshakeCrafted, Ssl2FormatClientHellos) {
    ASSERT_TRUE(ServerPki::get().ok);
    const Bytes challenge(16, 0x3c);
    const Bytes specs = {0x01, 0x00, 0x80, 0x00, 0x00, 0x2f, 0x00, 0x00, 0xff};
    Bytes badLengths = ssl2ClientHello(3, 1, specs, challenge);
    badLengths[6] = 8;  // cipher_spec_length 8 of 9 bytes
    struct Case {
        const char* name;
        Bytes wire;
        int alert;  // 0: a ServerHello for TLS 1.0
    };
    const std::vector<Case> cases = {
        {"offers TLS 1.0", ssl2ClientHello(3, 1, specs, challenge), 0},
        {"SSL 2.0 only", ssl2ClientHello(0, 2, specs, challenge), 70},
        {"SSL 2.0 ciphers only", ssl2ClientHello(3, 1, {0x01, 0x00, 0x80}, challenge), 40},
        {"lengths do not add up", badLengths, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OneServer server;
        server.start(false);
        const Bytes in = rawExchange(server.port, c.wire);
        server.join();
        ASSERT_GE(in.size(), 7u) << server.log.text();
        if (c.alert == 0) {
            ASSERT_EQ(in[0], 22) << server.log.text();
            EXPECT_EQ(in[5], 2);
            EXPECT_EQ(in[9], 3);
            EXPECT_EQ(in[10], 1);
            EXPECT_EQ(serverHelloExtensions(in), "65281");
        } else {
            ASSERT_EQ(in[0], 21) << server.log.text();
            EXPECT_EQ(in[6], c.alert) << server.log.text();
        }
    }
}

// The whole handshake after an SSL 2.0-format hello: the client's Finished
// covers the SSL 2.0 message as RFC 5246 E.2 says, and the server agrees.
TEST(TlsServerHandshakeCrafted, AHandshakeStartedWithAnSsl2FormatHello) {
    ASSERT_TRUE(ServerPki::get().ok);
    OneServer server;
    server.start(false);
    SteppedClient client;
    ASSERT_TRUE(client.connect(server.port, 31)) << client.log.text();
    Bytes challenge;
    for (uint8_t i = 0; i < 20; ++i) {
        challenge.push_back(static_cast<uint8_t>(0x40 + i));
    }
    const Bytes wire = ssl2ClientHello(3, 1, {0x00, 0x00, 0x2f}, challenge);
    TlsClientHello* hello = TlsClientHello::createNew();
    ASSERT_NE(hello, nullptr);
    hello->m_majorVersion = 3;
    hello->m_minorVersion = 1;
    const Bytes random = [&] {
        Bytes r(12, 0);
        r.insert(r.end(), challenge.begin(), challenge.end());
        return r;
    }();
    ASSERT_TRUE(hello->m_random.append(random.data(), 32));
    ASSERT_TRUE(hello->m_cipherSuites.append("\x00\x2f", 2));
    // An SSL 2.0 hello offers no compression.
    ASSERT_TRUE(hello->m_compressionMethods.appendByte(0));
    TlsProtocolTestAccess::clientHello(client.tls) = hello;
    ASSERT_TRUE(TlsProtocolTestAccess::handshakeMessages(client.tls)
                    .append(wire.data() + 2, static_cast<uint32_t>(wire.size() - 2)));
    DataBuffer raw;
    ASSERT_TRUE(raw.append(wire.data(), static_cast<uint32_t>(wire.size())));
    uint32_t sent = 0;
    ASSERT_TRUE(client.ep.sendBytes(raw, 5000, sent, client.log, client.sp));
    ASSERT_TRUE(client.readToServerHelloDone()) << client.log.text();
    EXPECT_TRUE(client.keyExchangeToFinished(false)) << client.log.text();
    server.join();
    EXPECT_TRUE(server.handshakeOk) << server.log.text();
    EXPECT_STREQ(server.tls.suite().name, "TLS_RSA_WITH_AES_128_CBC_SHA");
    EXPECT_EQ(server.tls.negotiatedMinor(), 1);
}

TEST(TlsServerHandshakeCrafted, ACorruptedPremasterFailsAtTheClientFinished) {
    ASSERT_TRUE(ServerPki::get().ok);
    OneServer server;
    server.start(false);
    SteppedClient client;
    ASSERT_TRUE(client.helloToServerHelloDone(server.port)) << client.log.text();
    EXPECT_TRUE(client.keyExchangeToFinished(true)) << client.log.text();
    server.join();
    EXPECT_FALSE(server.handshakeOk);
    // The handshake goes on with a random premaster secret; the client's
    // Finished record, protected with keys the server does not share, is
    // the first thing to fail.
    EXPECT_EQ(server.failReason, 109) << server.log.text();
    const std::string text = server.log.text();
    const size_t proceeding = text.find("error: Failed to decrypt premaster secret, but proceeding");
    EXPECT_NE(proceeding, std::string::npos) << text;
    EXPECT_NE(text.find("error: Failed to read the HANDSHAKE_FINISHED message.", proceeding),
              std::string::npos)
        << text;
}

TEST(TlsServerHandshakeCrafted, ACertificateWithoutCertificateVerifyIsRefused) {
    ASSERT_TRUE(ServerPki::get().ok);
    winsys::setCurrentUserRootPath(ServerPki::get().file("root.pem").c_str());
    OneServer server;
    server.caNames = {"CN=Test root CA"};
    server.start(false);
    SteppedClient client;
    ASSERT_TRUE(client.helloToServerHelloDone(server.port)) << client.log.text();
    ASSERT_NE(TlsProtocolTestAccess::certificateRequest(client.tls), nullptr);
    TlsProtocolTestAccess::clientCertChain(client.tls) = chainOf("client-root", client.log);
    ASSERT_TRUE(client.tls.sendClientCertificates(client.ep, 5000, client.sp, client.log));
    (void)client.keyExchangeToFinished(false);
    server.join();
    EXPECT_FALSE(server.handshakeOk);
    EXPECT_EQ(server.failReason, 124) << server.log.text();
    EXPECT_NE(server.log.text().find(
                  "error: Client certificate was not followed by CertificateVerify."),
              std::string::npos)
        << server.log.text();
}

struct ClientFlightCase {
    const char* name;
    Bytes certificate;  // a raw Certificate message, or empty for our chain
    int cvByte;         // the CertificateVerify byte to change (-1: the last)
    uint8_t cvXor;
    int alert;          // what the client receives
    int failReason;
};

// A client flight the server refuses, with the alert sent before the close:
// a Certificate whose lengths do not add up (decode_error) or whose
// certificate does not load (bad_certificate); a CertificateVerify whose
// signature does not verify (decrypt_error), whose lengths do not add up
// (decode_error), or whose algorithm the CertificateRequest did not list
// (MD5 with RSA: illegal_parameter).
TEST(TlsServerHandshakeCrafted, BadClientCertificatesAndVerifiesGetTheirAlert) {
    ASSERT_TRUE(ServerPki::get().ok);
    winsys::setCurrentUserRootPath(ServerPki::get().file("root.pem").c_str());
    const std::vector<ClientFlightCase> cases = {
        {"signature does not verify", {}, -1, 0x01, 51, 124},
        {"md5 with rsa", {}, 4, 0x01 ^ 0x04, 47, 124},
        {"signature length off", {}, 7, 0x01, 50, 109},
        {"certificate lengths do not add up", {11, 0, 0, 7, 0, 0, 5, 0, 0, 1, 0x30}, 0, 0, 50, 109},
        {"certificate does not load", {11, 0, 0, 7, 0, 0, 4, 0, 0, 1, 0x30}, 0, 0, 42, 109},
    };
    for (const ClientFlightCase& c : cases) {
        SCOPED_TRACE(c.name);
        OneServer server;
        server.caNames = {"CN=Test root CA"};
        server.start(false);
        SteppedClient client;
        ASSERT_TRUE(client.helloToServerHelloDone(server.port)) << client.log.text();
        if (!c.certificate.empty()) {
            DataBuffer msg;
            ASSERT_TRUE(msg.append(c.certificate.data(),
                                   static_cast<uint32_t>(c.certificate.size())));
            ASSERT_TRUE(client.tls.sendHandshakeMessages(msg, 3, 3, client.ep, 5000, client.sp,
                                                         client.log));
        } else {
            CertChainRef* chain = chainOf("client-root", client.log);
            TlsProtocolTestAccess::clientCertChain(client.tls) = chain;
            ASSERT_TRUE(client.tls.sendClientCertificates(client.ep, 5000, client.sp, client.log));
            ASSERT_TRUE(client.sendKeyExchange()) << client.log.text();
            DataBuffer keyDer;
            ASSERT_TRUE(chain->getPrivateKeyDer(0, keyDer, client.log));
            DataBuffer cv;
            ASSERT_TRUE(client.tls.buildCertificateVerify(keyDer, nullptr, cv, client.log))
                << client.log.text();
            const uint32_t at = c.cvByte < 0 ? cv.getSize() - 1 : static_cast<uint32_t>(c.cvByte);
            cv.getData()[at] ^= c.cvXor;
            ASSERT_TRUE(TlsProtocolTestAccess::handshakeMessages(client.tls).appendDb(cv));
            ASSERT_TRUE(
                client.tls.sendHandshakeMessages(cv, 3, 3, client.ep, 5000, client.sp, client.log));
            (void)client.tls.sendChangeCipherSpec(client.ep, 5000, client.sp, client.log);
        }
        server.join();
        EXPECT_FALSE(server.handshakeOk);
        EXPECT_EQ(server.failReason, c.failReason) << server.log.text();
        DataBuffer out;
        bool reneg = false;
        EXPECT_FALSE(client.tls.receiveApplicationData(client.ep, out, 3000, false, reneg,
                                                       client.sp, client.log));
        EXPECT_EQ(client.tls.lastAlertDescrip(), c.alert) << client.log.text();
    }
}

// ---- A handshake message the server's state does not expect ----

// How far the stepped client goes before it sends the wrong message.
enum class ClientStage {
    Connected,             // nothing sent
    ServerFlightRead,      // hello sent, ServerHelloDone read
    KeyExchangeSent,       // then the ClientKeyExchange
    ChangeCipherSpecSent,  // then ChangeCipherSpec, our keys in force
};

struct WrongMessageCase {
    const char* name;
    bool certRequested;  // the server asks for a client certificate
    ClientStage stage;
    Bytes message;      // handshake header and body
    const char* state;  // the server state named in its log
    int alert;
    int failReason;
};

// In each state of the server handshake, a message that does not belong
// there ends it with the fatal alert, before any further message is acted
// upon; the server's log names the state it was in.
TEST(TlsServerHandshakeCrafted, AMessageOutOfPlaceInEachStateGetsItsAlert) {
    ASSERT_TRUE(ServerPki::get().ok);
    winsys::setCurrentUserRootPath(ServerPki::get().file("root.pem").c_str());
    const Bytes finished = {20, 0, 0, 12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const Bytes keyExchange = {16, 0, 0, 4, 0, 2, 1, 2};
    const Bytes certVerify = {15, 0, 0, 4, 4, 1, 0, 0};
    const Bytes helloRequest = {0, 0, 0, 0};
    const Bytes serverHelloDone = {14, 0, 0, 0};
    const Bytes emptyCertificate = {11, 0, 0, 3, 0, 0, 0};
    const Bytes helloRec = clientHelloRecord(3, {0x002f}, {});
    const Bytes clientHello(helloRec.begin() + 5, helloRec.end());
    using S = ClientStage;
    const std::vector<WrongMessageCase> cases = {
        {"Finished instead of ClientHello", false, S::Connected, finished, "ServerAwaitClientHello",
         10, 102},
        {"ClientKeyExchange instead of ClientHello", false, S::Connected, keyExchange,
         "ServerAwaitClientHello", 10, 102},
        {"HelloRequest from the client", false, S::Connected, helloRequest,
         "ServerAwaitClientHello", 10, 102},
        {"Finished instead of ClientKeyExchange", false, S::ServerFlightRead, finished,
         "ServerAwaitKeyExchange", 10, 102},
        {"CertificateVerify instead of ClientKeyExchange", false, S::ServerFlightRead, certVerify,
         "ServerAwaitKeyExchange", 10, 102},
        {"unrequested Certificate", false, S::ServerFlightRead, emptyCertificate,
         "ServerAwaitKeyExchange", 10, 102},
        {"a second ClientHello", false, S::ServerFlightRead, clientHello, "ServerAwaitKeyExchange",
         10, 102},
        {"ServerHelloDone from the client", false, S::ServerFlightRead, serverHelloDone,
         "ServerAwaitKeyExchange", 10, 102},
        {"Finished instead of the requested Certificate", true, S::ServerFlightRead, finished,
         "ServerAwaitCertificate", 10, 102},
        {"CertificateVerify instead of the requested Certificate", true, S::ServerFlightRead,
         certVerify, "ServerAwaitCertificate", 10, 102},
        {"Finished before ChangeCipherSpec", false, S::KeyExchangeSent, finished,
         "ServerAwaitCertificateVerify", 10, 102},
        {"a second ClientKeyExchange", false, S::KeyExchangeSent, keyExchange,
         "ServerAwaitCertificateVerify", 10, 102},
        {"ClientKeyExchange instead of Finished", false, S::ChangeCipherSpecSent, keyExchange,
         "ServerAwaitFinished", 10, 102},
        {"CertificateVerify instead of Finished", false, S::ChangeCipherSpecSent, certVerify,
         "ServerAwaitFinished", 10, 102},
    };
    for (const WrongMessageCase& c : cases) {
        SCOPED_TRACE(c.name);
        OneServer server;
        if (c.certRequested) {
            server.caNames = {"CN=Test root CA"};
        }
        server.start(false);
        SteppedClient client;
        TlsProtocol& tls = client.tls;
        if (c.stage == S::Connected) {
            ASSERT_TRUE(client.connect(server.port, 33)) << client.log.text();
        } else {
            ASSERT_TRUE(client.helloToServerHelloDone(server.port)) << client.log.text();
        }
        if (c.stage == S::KeyExchangeSent || c.stage == S::ChangeCipherSpecSent) {
            ASSERT_TRUE(client.sendKeyExchange()) << client.log.text();
        }
        if (c.stage == S::ChangeCipherSpecSent) {
            ASSERT_TRUE(client.sendChangeCipherSpec()) << client.log.text();
        }
        DataBuffer msg;
        ASSERT_TRUE(msg.append(c.message.data(), static_cast<uint32_t>(c.message.size())));
        ASSERT_TRUE(tls.sendHandshakeMessages(msg, 3, 3, client.ep, 5000, client.sp, client.log));
        server.join();
        EXPECT_FALSE(server.handshakeOk);
        EXPECT_EQ(server.failReason, c.failReason) << server.log.text();
        const std::string text = server.log.text();
        EXPECT_NE(text.find(std::string("tlsState = ") + c.state), std::string::npos) << text;
        DataBuffer out;
        bool reneg = false;
        EXPECT_FALSE(
            tls.receiveApplicationData(client.ep, out, 3000, false, reneg, client.sp, client.log));
        EXPECT_EQ(tls.lastAlertDescrip(), c.alert) << client.log.text();
    }
}

// ---- Application data the handshake's state does not allow ----

bool sendText(TlsProtocol& tls, TlsEndpoint& ep, SocketParams& sp, const std::string& text,
              RecordingLog& log) {
    return tls.sendApplicationData(reinterpret_cast<const uint8_t*>(text.data()),
                                   static_cast<uint32_t>(text.size()), ep, 5000, sp, log);
}

// The server refused the early request with unexpected_message, naming its
// state, and answered nothing.
void expectRefusedEarlyData(OneServer& server, SteppedClient& client, const char* state) {
    server.join();
    EXPECT_FALSE(server.handshakeOk);
    EXPECT_EQ(server.failReason, 102) << server.log.text();
    const std::string text = server.log.text();
    EXPECT_NE(text.find("error: Record not allowed in the current TLS state."), std::string::npos)
        << text;
    EXPECT_NE(text.find(std::string("tlsState = ") + state), std::string::npos) << text;
    EXPECT_NE(text.find("record = ApplicationData"), std::string::npos) << text;
    EXPECT_EQ(server.received, "");
    DataBuffer out;
    bool reneg = false;
    EXPECT_FALSE(client.tls.receiveApplicationData(client.ep, out, 3000, false, reneg, client.sp,
                                                   client.log));
    EXPECT_EQ(client.tls.lastAlertDescrip(), 10) << client.log.text();
}

TEST(TlsServerHandshakeCrafted, ApplicationDataBeforeTheClientsChangeCipherSpecIsRefused) {
    ASSERT_TRUE(ServerPki::get().ok);
    OneServer server;
    server.start();
    SteppedClient client;
    ASSERT_TRUE(client.helloToServerHelloDone(server.port)) << client.log.text();
    ASSERT_TRUE(client.sendKeyExchange()) << client.log.text();
    // In the clear, after the ClientKeyExchange.
    ASSERT_TRUE(sendText(client.tls, client.ep, client.sp, "GET /early", client.log));
    expectRefusedEarlyData(server, client, "ServerAwaitCertificateVerify");
}

TEST(TlsServerHandshakeCrafted, ApplicationDataBetweenChangeCipherSpecAndFinishedIsRefused) {
    ASSERT_TRUE(ServerPki::get().ok);
    OneServer server;
    server.start();
    SteppedClient client;
    ASSERT_TRUE(client.helloToServerHelloDone(server.port)) << client.log.text();
    ASSERT_TRUE(client.sendKeyExchange() && client.sendChangeCipherSpec()) << client.log.text();
    // Under the new keys, before the Finished that would authenticate them.
    ASSERT_TRUE(sendText(client.tls, client.ep, client.sp, "GET /early", client.log));
    expectRefusedEarlyData(server, client, "ServerAwaitFinished");
}

// A renegotiation the client starts, with a request between its ClientHello
// and the rest of its flight: under the keys of the completed handshake the
// request is taken (RFC 5246 6.2.1), and the renegotiation goes on waiting
// for the client's key exchange, which never comes.
TEST(TlsServerHandshakeCrafted, ApplicationDataInterleavedInARenegotiationIsTaken) {
    ASSERT_TRUE(ServerPki::get().ok);
    OneServer server;
    server.start();
    SteppedClient client;
    TlsProtocol& tls = client.tls;
    {
        TlsEndpoint::SocketPin pin = client.ep.lockSocket();
        _clsTcp tcp;
        ASSERT_TRUE(pin->connectSocket(StringBuffer("127.0.0.1"), server.port, tcp, client.sp,
                                       client.log));
    }
    tls.resetTlsState(true, false, client.log);
    client.settings.minAcceptableRsaSize = 1024;
    client.settings.allowedTlsVersions = 33;
    ASSERT_TRUE(tls.clientHandshake(false, StringBuffer("localhost"), client.ep, client.settings,
                                    10000, client.sp, client.log))
        << client.log.text();
    ASSERT_TRUE(sendText(tls, client.ep, client.sp, "one", client.log));
    DataBuffer echo;
    bool reneg = false;
    ASSERT_TRUE(tls.receiveApplicationData(client.ep, echo, 5000, false, reneg, client.sp,
                                           client.log));
    ASSERT_TRUE(tls.initClientHello(false, client.settings, client.sp, client.log));
    ASSERT_TRUE(tls.sendClientHello(false, true, client.ep, 5000, client.sp, client.log));
    ASSERT_TRUE(sendText(tls, client.ep, client.sp, "GET /interleaved", client.log));
    server.join();
    const std::string text = server.log.text();
    EXPECT_EQ(text.find("error: Record not allowed in the current TLS state."), std::string::npos)
        << text;
    EXPECT_NE(text.find("error: Failed to read beginning of SSL/TLS record."), std::string::npos)
        << text;
    EXPECT_EQ(server.received, "one");
}

// ---- A scripted client (tls12_scripted_client.py) against the server ----

struct ScriptedCase {
    const char* mode;
    const char* said;         // the script's report
    bool clientCert = false;  // the server asks for a client certificate
};

// Each mode of the python client against a fresh server; the script's report
// is its first alert, or what the mode reports.
void runScripted(const std::vector<ScriptedCase>& cases) {
    ServerPki& pki = ServerPki::get();
    ASSERT_TRUE(pki.ok);
    winsys::setCurrentUserRootPath(pki.file("root.pem").c_str());
    for (const ScriptedCase& c : cases) {
        SCOPED_TRACE(c.mode);
        OneServer server;
        if (c.clientCert) {
            server.caNames = {"CN=Test root CA"};
        }
        server.start();
        const std::string out = pki.file(std::string(c.mode) + ".out");
        std::string cmd =
            "cd '" + zvtest::sourceDir() +
            "/tests/net/tls' && timeout 30 /usr/bin/python3 tls12_scripted_client.py " +
            std::to_string(server.port) + " " + c.mode + " '" + out + "'";
        if (c.clientCert) {
            cmd += " '" + pki.file("client-root.pem") + "' '" + pki.file("client-root.key") + "'";
        }
        const std::string py = zvtest::runCommand(cmd + " 2>&1");
        server.join();
        EXPECT_EQ(TempDir::read(out), std::string(c.said) + "\n") << py << server.log.text();
    }
}

// RFC 5246 6.2.1 and 6.2.3, RFC 8446 5: records longer than the protection
// in force allows get record_overflow; a handshake message longer than its
// type may be, illegal_parameter; messages that do not add up, decode_error,
// as does an SSL 2.0-format record too short to hold a message, at once, and
// a client Certificate holding an entry of no bytes (RFC 5246 7.4.2:
// ASN.1Cert is <1..2^24-1>).
TEST(TlsServerScripted, RecordsAndMessagesOfTheWrongSize) {
    runScripted({
        {"established", "echo:ping"},
        {"plain-overflow", "alert 2 22"},
        {"record-65535", "alert 2 22"},
        {"chacha-overflow", "alert 2 22"},
        {"gcm-ciphertext-overflow", "alert 2 22"},
        {"cke-too-long", "alert 2 47"},
        {"ch-truncated-48", "alert 2 50"},
        {"cke-x25519-0", "alert 2 50"},
        {"cv-empty", "alert 2 50"},
        {"sslv2-empty", "alert 2 50 after under 5 s"},
        {"cert-empty-entry", "alert 2 50", true},
    });
}

// Values that parse but may not be used get illegal_parameter at once: EC
// points off the curve (RFC 8422 5.11, never the RSA random-premaster path),
// DH values outside 1 < Yc < p - 1 or longer than p (RFC 7919 5.1), x25519
// keys of another length, a compression list without the null method (RFC
// 5246 7.4.1.2), ec_point_formats without the uncompressed form (RFC 8422
// 5.1.2).
TEST(TlsServerScripted, KeyExchangeAndHelloValuesTheServerRefuses) {
    runScripted({
        {"cke-p256-zero", "alert 2 47"},
        {"cke-p256-one", "alert 2 47"},
        {"cke-p256-offcurve", "alert 2 47"},
        {"cke-x25519-31", "alert 2 47"},
        {"cke-x25519-33", "alert 2 47"},
        {"dhe-zero", "alert 2 47"},
        {"dhe-one", "alert 2 47"},
        {"dhe-pm1", "alert 2 47"},
        {"dhe-p", "alert 2 47"},
        {"dhe-long", "alert 2 47"},
        {"comp-no-null", "alert 2 47"},
        {"ecpf-no-uncompressed", "alert 2 47"},
    });
}

// RFC 8446 4.1.3: a server able to speak TLS 1.2 that a client takes down to
// TLS 1.1 or 1.0 marks its random; RFC 5746 3.7 and RFC 7627 5.3: a
// renegotiation with the SCSV, or without the extended master secret the
// session has, is refused; application data under the session's keys amid a
// renegotiation (between two pieces of the ClientKeyExchange) is taken and
// answered once it ends; a CertificateRequest lists every hash the
// CertificateVerify check takes, and a client certificate signed with each
// is taken.
TEST(TlsServerScripted, DowngradeRenegotiationAndClientAuth) {
    runScripted({
        {"downgrade-1", "sentinel 00"},
        {"downgrade-2", "sentinel 00"},
        {"downgrade-3", "no sentinel"},
        {"reneg-scsv-and-ri", "alert 2 40"},
        {"reneg-no-ems", "alert 2 40"},
        {"reneg-data-in-cke", "echo:one echo:GET /mid"},
        {"cv-sha256", "established 0401,0501,0601,0201", true},
        {"cv-sha384", "established 0401,0501,0601,0201", true},
        {"cv-sha512", "established 0401,0501,0601,0201", true},
    });
}

// RFC 5246 6.2.1 to 6.2.3: a record's length is read from all 16 bits of its
// header. A ClientHello padded to fill a record of 2^14 bytes is taken; one
// of 2^14 + 1 bytes, or a length with the top bit set, gets record_overflow.
// Under AES-GCM keys a record of 2^14 + 2048 bytes is read whole and fails
// its tag (bad_record_mac); one byte more, or 0x8005 or 0xFFFF, gets
// record_overflow before it is read.
TEST(TlsServerScripted, RecordLengthsPastTheMostAreAnOverflow) {
    runScripted({
        {"plain-record-16384", "echo:ping"},
        {"plain-record-16385", "alert 2 22"},
        {"plain-record-32773", "alert 2 22"},
        {"plain-record-65535", "alert 2 22"},
        {"gcm-record-18432", "alert 2 20"},
        {"gcm-record-18433", "alert 2 22"},
        {"gcm-record-32773", "alert 2 22"},
        {"gcm-record-65535", "alert 2 22"},
    });
}

// CVE-2016-8610: four warning alerts (or empty handshake records) in a row
// during the handshake are taken and the fifth is refused with
// unexpected_message; after the handshake 32 empty application-data records
// in a row are taken and the 33rd is refused.
TEST(TlsServerScripted, RunsOfRecordsThatCarryNothingAreBounded) {
    runScripted({
        {"warnings-4", "echo:ping"},
        {"warnings-5", "alert 2 10"},
        {"empty-4", "echo:ping"},
        {"empty-5", "alert 2 10"},
        {"empty-data-32", "echo:ping"},
        {"empty-data-33", "alert 2 10"},
    });
}

// RFC 5246 E.2: an SSL 2.0-format ClientHello is taken only as a
// connection's first record. Alone it starts a handshake that completes (a
// DHE suite: the hello has no extensions to offer curves); after a record
// holding the first bytes of a TLS ClientHello (part of its header, the
// whole header, the header and some of the body) it is refused with
// insufficient_security, with nothing of the server's flight sent. (OpenSSL
// reads it there as a record of a wrong version: protocol_version.)
TEST(TlsServerScripted, AnSsl2FormatHelloOnlyAsTheFirstRecord) {
    runScripted({
        {"sslv2-alone", "echo:ping"},
        {"sslv2-after-1", "alert 2 71"},
        {"sslv2-after-3", "alert 2 71"},
        {"sslv2-after-4", "alert 2 71"},
        {"sslv2-after-8", "alert 2 71"},
    });
}

// RFC 5246 6.2.1: a handshake message may be cut into as many records as its
// sender likes. The scripted client cuts every message it sends (ClientHello,
// Certificate, ClientKeyExchange, CertificateVerify, Finished) into records
// of 1, 8 and 100 bytes: each handshake completes and the echo comes back.
TEST(TlsServerScripted, HandshakeMessagesCutIntoSmallRecords) {
    runScripted({
        {"frag-1", "echo:ping"},
        {"frag-8", "echo:ping"},
        {"frag-100", "echo:ping"},
        {"cert-frag-1", "echo:ping", true},
        {"cert-frag-8", "echo:ping", true},
        {"cert-frag-100", "echo:ping", true},
    });
}

// The ClientHello and the Finished cut into two records at every place: each
// handshake completes. The same cuts with a ChangeCipherSpec between the two
// records, the Finished's first part in the clear, would change the keys
// inside a message (RFC 5246 7.1, RFC 8446 5.1): unexpected_message.
TEST(TlsServerScripted, ShortMessagesCutAtEveryPlace) {
    ServerPki& pki = ServerPki::get();
    ASSERT_TRUE(pki.ok);
    struct Case {
        const char* mode;
        const char* said;  // the script's report of each connection
        bool completes;
    };
    for (const Case& c :
         {Case{"split-hello-all", "echo:ping", true}, Case{"split-finished-all", "echo:ping", true},
          Case{"ccs-in-hello-all", "alert 2 10", false},
          Case{"ccs-in-finished-all", "alert 2 10", false}}) {
        SCOPED_TRACE(c.mode);
        OneServer server;
        server.connections = 1000;
        server.start();
        const std::string out = pki.file(std::string(c.mode) + ".out");
        const std::string py = zvtest::runCommand(
            "cd '" + zvtest::sourceDir() +
            "/tests/net/tls' && timeout 120 /usr/bin/python3 tls12_scripted_client.py " +
            std::to_string(server.port) + " " + c.mode + " '" + out + "' 2>&1");
        server.stopAccepting();
        server.join();
        const std::vector<std::string> lines = zvtest::splitLines(TempDir::read(out));
        // A Finished of 16 bytes, a ClientHello of more.
        ASSERT_GE(lines.size(), 15u) << py;
        for (size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i], std::to_string(i + 1) + " " + c.said) << server.log.text();
        }
        EXPECT_EQ(server.established.load(), c.completes ? static_cast<int>(lines.size()) : 0);
        if (!c.completes) {
            EXPECT_EQ(server.failReason.load(), static_cast<int>(tls::kFailUnexpectedMessage));
        }
    }
}

// ---- The channel ----

// An accepted connection taken into a socket marked as the server end: the
// channel runs the server handshake with its chain and acceptable CA; the
// same socket without a chain is refused with 104.
TEST(TlsServerChannel, ConvertToTlsOnAnAcceptedSocket) {
    ASSERT_TRUE(ServerPki::get().ok);
    ServerPki& pki = ServerPki::get();
    winsys::setCurrentUserRootPath(pki.file("root.pem").c_str());
    for (const bool withChain : {false, true}) {
        SCOPED_TRACE(withChain);
        const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ASSERT_EQ(::listen(lfd, 1), 0);
        ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
        const uint16_t port = ntohs(a.sin_port);
        RecordingLog log;
        SChannelZavora channel;
        CertChainRef* chain = chainOf("server", log);
        if (withChain) {
            channel.setServerCertChain(chain);
            ASSERT_TRUE(channel.addAcceptableClientCaDn("CN=Test root CA"));
        }
        std::atomic<bool> ok{false};
        std::atomic<int> reason{0};
        std::string received;
        std::thread server([&] {
            timeval tv{15, 0};
            (void)::setsockopt(lfd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            ZavoraSocket accepted;
            ASSERT_TRUE(accepted.adoptAcceptedHandle(::accept(lfd, nullptr, nullptr)));
            _clsTls settings;
            settings.minAcceptableRsaSize = 1024;
            SocketParams sp(nullptr);
            ok = channel.convertToTls(StringBuffer(""), settings, accepted, 10000, sp, log);
            reason = sp.m_connectFailReason;
            if (!ok) {
                return;
            }
            DataBuffer in;
            bool reneg = false;
            bool closeNotify = false;
            if (channel.scReceiveBytes(in, 10000, false, reneg, sp, log, closeNotify)) {
                received.assign(reinterpret_cast<const char*>(in.getData()), in.getSize());
                uint32_t sent = 0;
                (void)channel.sendBytes(reinterpret_cast<const uint8_t*>("pong\n"), 5, 5000, sent,
                                        log, sp);
            }
        });
        TempDir dir;
        const std::string out =
            sClient(port, "-tls1_2 -cert '" + pki.file("client-root.pem") + "' -key '" +
                              pki.file("client-root.key") + "'",
                    dir.file("k.txt"));
        server.join();
        ::close(lfd);
        chain->decRefCount();
        if (!withChain) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(reason, 104);
            EXPECT_NE(log.text().find("error: No server certificate has been specified."),
                      std::string::npos);
            continue;
        }
        ASSERT_TRUE(ok) << out << log.text();
        EXPECT_EQ(received, "ping\n");
        EXPECT_NE(out.find("pong"), std::string::npos) << out << log.text();
        EXPECT_NE(out.find("Verify return code: 0 (ok)"), std::string::npos) << out;
        ASSERT_NE(TlsProtocolTestAccess::clientCertificates(channel.getEngine()), nullptr);
        EXPECT_GE(TlsProtocolTestAccess::clientCertificates(channel.getEngine())->numCerts(), 1);
    }
}

// RFC 5246 7.2.1: a client that closes first (python's ssl,
// close_notify_peer.py) gets the server channel's close_notify in answer when
// the channel's stream closes; a quick close sends nothing more.
TEST(TlsServerChannel, TheClientsCloseNotifyIsAnsweredUnlessTheCloseIsQuick) {
    ServerPki& pki = ServerPki::get();
    ASSERT_TRUE(pki.ok);
    for (const bool quick : {false, true}) {
        SCOPED_TRACE(quick ? "quick close" : "close");
        zvtest::LoopbackListener listener;
        ASSERT_TRUE(listener.ok());
        RecordingLog log;
        SChannelZavora channel;
        CertChainRef* chain = chainOf("server", log);
        channel.setServerCertChain(chain);
        chain->decRefCount();
        std::atomic<bool> closeNotify{false};
        std::string received;
        std::thread server([&] {
            ZavoraSocket accepted;
            if (!accepted.adoptAcceptedHandle(listener.accept(15000))) {
                return;
            }
            _clsTls settings;
            settings.minAcceptableRsaSize = 1024;
            SocketParams sp(nullptr);
            if (!channel.convertToTls(StringBuffer(""), settings, accepted, 10000, sp, log)) {
                return;
            }
            // "ping", then the client's close_notify.
            for (int i = 0; i < 10 && !closeNotify; ++i) {
                DataBuffer in;
                bool reneg = false;
                bool peerCloseNotify = false;
                if (!channel.scReceiveBytes(in, 10000, false, reneg, sp, log, peerCloseNotify)) {
                    break;
                }
                received.append(reinterpret_cast<const char*>(in.getData()), in.getSize());
                closeNotify = peerCloseNotify;
            }
            RefPin<TlsChannelStream> stream(TlsChannelStream::createNew(channel));
            stream->close(StreamClose{.quick = quick, .maxWaitMs = 5000, .halfClose = true}, log);
        });
        TempDir dir;
        const std::string out = dir.file("peer.out");
        (void)zvtest::runCommand("cd '" + zvtest::sourceDir() +
                                 "/tests/net/tls' && timeout 30 /usr/bin/python3 "
                                 "close_notify_peer.py client " +
                                 std::to_string(listener.port()) + " '" + out + "' 1.2 2>&1");
        server.join();
        EXPECT_EQ(received, "ping") << log.text();
        EXPECT_TRUE(closeNotify);
        EXPECT_EQ(TempDir::read(out), quick ? "closed\n" : "close_notify\n") << log.text();
    }
}

}  // namespace
}  // namespace zavora
