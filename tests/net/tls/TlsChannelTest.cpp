// The TLS channel of a connection object: the host-name check of the server
// certificate (against openssl verify's verdicts and the RFC 6125 wildcard
// rules), the required-property check, and live HTTPS through Socket2 to
// openssl s_server and nginx on the loopback: the three ways of starting
// TLS, the certificate-check switch, close_notify both ways and the peer's
// answered, an optional client-certificate request answered without one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "net/conn/ConnTestUtil.h"
#include "net/conn/FakeSshTransport.h"
#include "net/conn/Socket2.h"
#include "net/socket/clsTls.h"
#include "net/tls/SChannelZavora.h"
#include "net/tls/TlsChannelTestUtil.h"
#include "net/tls/TlsHostName.h"
#include "pki/store/SystemCerts.h"
#include "pki/winsys/SysServices.h"
#include "pki/x509/Certificate.h"
#include "support/Hex.h"
#include "support/Peer.h"
#include "support/RecordingLog.h"
#include "support/ScopedEnv.h"
#include "support/TestPaths.h"

namespace zavora {

// Reaches what the channel keeps to itself: the server certificate and the
// required property, which nothing in the library sets.
class SChannelZavoraTestAccess {
public:
    // adopt takes over the reference that createFromX509 returns, so the wrapper belongs to the
    // channel's pin and nothing is released here. The caller keeps its own pin on the X509.
    static void setServerCert(SChannelZavora& ch, ZavoraX509* cert) {
        ch.m_serverCert = RefPin<Certificate>::adopt(Certificate::createFromX509(cert));
    }
    // Name and value are replaced together, so nothing of an earlier requirement is left when the
    // same channel is used for several rows.
    static void setRequirement(SChannelZavora& ch, const char* name, const char* value) {
        (void)ch.m_reqName.setString(name);
        (void)ch.m_reqValue.setString(value);
    }
};

namespace {

using zvtest::ChannelPki;
using zvtest::hasLine;

// The test root in the current user's ROOT store for the scope.
class RootInStore {
public:
    // The path is set for the whole process, not for one connection. An object of this class has
    // to be in scope before the handshake that is to find the root.
    RootInStore() { winsys::setCurrentUserRootPath(ChannelPki::get().file("root.pem").c_str()); }
    // The destructor does not bring back an earlier path. Scopes must therefore not be nested: the
    // end of the inner one would take the root away from the outer one too.
    ~RootInStore() { winsys::setCurrentUserRootPath(""); }
    // A copy would reset the path at its own end while the first object is still in scope, so
    // copying is ruled out.
    RootInStore(const RootInStore&) = delete;
    RootInStore& operator=(const RootInStore&) = delete;
};

// ---- Host names ----

TEST(TlsHostName, WildcardsFollowRfc6125) {
    struct Row {
        const char* presented;
        const char* host;
        bool match;
    };
    // The star stands for exactly one whole, non-empty leftmost label. With "*.example.test",
    // "a.example.test" fits, "a.b.example.test" has one label too many, "example.test" one too
    // few, and ".example.test" an empty one. A star that shares its label with other letters, or
    // stands further right, matches nothing.
    const Row rows[] = {
        {"*.example.test", "a.example.test", true},
        {"*.example.test", "A.EXAMPLE.TEST", true},
        {"*.example.test", "a.b.example.test", false},
        {"*.example.test", "example.test", false},
        {"*.example.test", ".example.test", false},
        {"f*.example.test", "foo.example.test", false},
        {"*oo.example.test", "foo.example.test", false},
        {"a.*.example.test", "a.b.example.test", false},
        {"*.*.example.test", "a.b.example.test", false},
        // A wildcard needs two labels after it.
        {"*.test", "example.test", false},
        {"*", "example", false},
        // Case and one trailing dot on either side.
        {"Example.Test", "example.test", true},
        {"example.test.", "example.test", true},
        {"example.test", "example.test.", true},
        {"example.test", "example.test..", false},
        {"*.example.test", "a.example.test.", true},
        // No wildcard in the host itself, no empty labels.
        {"*.example.test", "*.example.test", false},
        {"example.test", "example..test", false},
        {"example.test", "example.tes", false},
        {"", "example.test", false},
    };
    // Each pair is passed with explicit lengths, because the function takes counted names and not
    // C strings.
    for (const Row& r : rows) {
        EXPECT_EQ(tlsDnsNameMatches(r.presented, static_cast<uint32_t>(std::strlen(r.presented)),
                                    r.host, static_cast<uint32_t>(std::strlen(r.host))),
                  r.match)
            << r.presented << " vs " << r.host;
    }
    // A NUL inside a presented name does not end it early.
    const char nul[] = "example.test\0.evil.test";
    // sizeof(nul) - 1 is 23: 12 characters of "example.test", the NUL, and 10 more of
    // ".evil.test". With strlen the length would be 12 and the name would match, so the full
    // length is what this check depends on.
    EXPECT_FALSE(tlsDnsNameMatches(nul, sizeof(nul) - 1, "example.test", 12));
}

TEST(TlsHostName, VerdictsEqualOpensslVerify) {
    ChannelPki& pki = ChannelPki::get();
    ASSERT_TRUE(pki.ok);
    // Each of these five leaves isolates one rule: a CN alone, a CN beside a dNSName, a CN beside
    // an iPAddress only, a full wildcard and a partial one. The "server" certificate used below
    // comes with the PKI and is not made here.
    ASSERT_TRUE(pki.leaf("cnonly", "/CN=cn.example.test", ""));
    ASSERT_TRUE(pki.leaf("cnsan", "/CN=cn.example.test", "DNS:alt.example.test"));
    ASSERT_TRUE(pki.leaf("cnip", "/CN=cn.example.test", "IP:10.1.2.3"));
    ASSERT_TRUE(pki.leaf("wild", "/CN=wild", "DNS:*.example.test"));
    ASSERT_TRUE(pki.leaf("partial", "/CN=partial", "DNS:f*.example.test"));
    struct Row {
        const char* cert;
        const char* host;
        // Passed to the openssl helper only, which has to be told whether to check a name or an
        // address. The library function gets just the host text and tells the two apart itself.
        bool ip;
        bool match;
        // openssl accepts partial wildcards by default, and reads the CN
        // beside a subjectAltName that holds no dNSName
        bool opensslAgrees;
    };
    // Two rows differ from openssl on purpose. For "cnip" and "cn.example.test" the iPAddress
    // entry is enough to rule out the CN here, while openssl still reads it. For "partial" and
    // "foo.example.test" openssl lets "f*" match "foo". "bar.example.test" fails on both sides,
    // since it does not begin with f.
    const Row rows[] = {
        {"server", "localhost", false, true, true},
        {"server", "LOCALHOST", false, true, true},
        {"server", "other.test", false, false, true},
        {"server", "127.0.0.1", true, true, true},
        {"server", "::1", true, true, true},
        {"server", "127.0.0.2", true, false, true},
        {"server", "::2", true, false, true},
        // The CN counts only without any subjectAltName; never for an
        // address.
        {"cnonly", "cn.example.test", false, true, true},
        {"cnsan", "cn.example.test", false, false, true},
        {"cnsan", "alt.example.test", false, true, true},
        {"cnip", "cn.example.test", false, false, false},
        {"cnip", "10.1.2.3", true, true, true},
        {"wild", "a.example.test", false, true, true},
        {"wild", "a.b.example.test", false, false, true},
        {"wild", "example.test", false, false, true},
        {"partial", "foo.example.test", false, false, false},
        {"partial", "bar.example.test", false, false, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.cert) + " " + r.host);
        RefPin<ZavoraX509> cert(pki.load(r.cert));
        // ASSERT leaves the whole test, not just this row, so the rows after a certificate that
        // does not load are not run.
        ASSERT_TRUE(cert);
        LogNull quiet;
        EXPECT_EQ(tlsCertMatchesHostName(*cert, r.host, quiet), r.match);
        if (r.opensslAgrees) {
            EXPECT_EQ(zvtest::opensslAcceptsHost(r.cert, r.host, r.ip), r.match);
        } else {
            // The difference is asserted, not skipped: if openssl came to give our verdict for
            // such a row, the test would fail and the row's flag would have to change.
            EXPECT_NE(zvtest::opensslAcceptsHost(r.cert, r.host, r.ip), r.match);
        }
    }
    // Address literals: brackets are taken off; a name that looks like an
    // address is compared only with iPAddress entries.
    RefPin<ZavoraX509> server(pki.load("server"));
    ASSERT_TRUE(server);
    LogNull quiet;
    EXPECT_TRUE(tlsCertMatchesHostName(*server, "[::1]", quiet));
    // This is the long spelling of ::1. It can match the certificate's address entry only if the
    // host text is parsed to an address first; a comparison of the strings would fail.
    EXPECT_TRUE(tlsCertMatchesHostName(*server, "[0:0:0:0:0:0:0:1]", quiet));
    // "localhost" without brackets matches this certificate, as the table shows. In brackets it
    // must not: they are accepted round an address, not as another way to write a name.
    EXPECT_FALSE(tlsCertMatchesHostName(*server, "[localhost]", quiet));
    EXPECT_FALSE(tlsCertMatchesHostName(*server, "", quiet));
}

// ---- Certificate checks on a channel ----

TEST(SChannelZavoraChecks, RequiredPropertyMatchesOrGives108) {
    ChannelPki& pki = ChannelPki::get();
    ASSERT_TRUE(pki.ok);
    SChannelZavora ch;
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    // No server certificate: 104, whatever is required.
    EXPECT_FALSE(ch.checkServerCertRequirement(sp, log));
    EXPECT_EQ(sp.m_connectFailReason, 104u);
    EXPECT_TRUE(hasLine(log, "error: No server cert.")) << log.text();

    RefPin<ZavoraX509> cert(pki.load("server"));
    ASSERT_TRUE(cert);
    // One channel with one certificate serves all rows below; between rows just the requirement
    // changes.
    SChannelZavoraTestAccess::setServerCert(ch, cert.get());
    struct Row {
        const char* name;
        const char* value;
        bool ok;
        // The line that logs the certificate's actual value after a mismatch. It is null for the
        // rows that pass, and is read only when ok is false.
        const char* actualLine;
    };
    // The property name is compared without regard to case ("subjectcn" works). The logged line
    // has its own spelling, "subjectCN", whatever the caller wrote. The issuer is the intermediate
    // that signed the leaf, not the root, so asking for the root's CN fails.
    const Row rows[] = {
        {"", "", true, nullptr},
        {"SubjectCN", "localhost", true, nullptr},
        {"subjectcn", "localhost", true, nullptr},
        {"SubjectCN", "other", false, "data: subjectCN = localhost"},
        {"IssuerCN", "Zv Channel Test Intermediate", true, nullptr},
        {"IssuerCN", "Zv Channel Test Root", false,
         "data: issuerCN = Zv Channel Test Intermediate"},
        {"SubjectDN", "CN=localhost", true, nullptr},
        {"IssuerDN", "CN=x", false, "data: issuerDN = CN=Zv Channel Test Intermediate"},
        // A name that is none of the four passes.
        {"Serial", "1", true, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.name) + "=" + r.value);
        SChannelZavoraTestAccess::setRequirement(ch, r.name, r.value);
        // Fresh parameters and a fresh log for each row: a 108 or an error line left from the row
        // before would otherwise be taken for this row's result.
        SocketParams rsp(nullptr);
        zvtest::RecordingLog rlog;
        EXPECT_EQ(ch.checkServerCertRequirement(rsp, rlog), r.ok) << rlog.text();
        if (r.ok) {
            EXPECT_EQ(rsp.m_connectFailReason, 0u);
        } else {
            EXPECT_EQ(rsp.m_connectFailReason, 108u);
            EXPECT_TRUE(hasLine(rlog, "error: SSL server requirement does not match."))
                << rlog.text();
            EXPECT_TRUE(hasLine(rlog, r.actualLine)) << rlog.text();
        }
    }
}

TEST(SChannelZavoraChecks, RequiredVerificationWithoutACertificateGives104AndCloses) {
    zvtest::LoopbackListener listener;
    ASSERT_TRUE(listener.ok());
    SChannelZavora ch;
    {
        // The socket is connected directly through the endpoint, without a handshake, so the
        // channel has an open socket but no server certificate. The pin ends with this block,
        // before the check below closes the endpoint.
        TlsEndpoint::SocketPin sock = ch.getEndpoint().lockSocket();
        ASSERT_TRUE(sock);
        _clsTcp tcp;
        SocketParams sp(nullptr);
        LogNull quiet;
        ASSERT_TRUE(
            sock->connectSocket(StringBuffer("127.0.0.1"), listener.port(), tcp, sp, quiet));
    }
    // Accepting after the connect on the same thread works because the kernel completes a TCP
    // connection to a listening socket before accept is called.
    const int server = listener.accept(2000);
    ASSERT_GE(server, 0);
    // The socket has to be valid here, or the check after the failure would hold without the
    // channel having closed anything.
    EXPECT_FALSE(ch.isSocketInvalid());
    _clsTls settings;
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    EXPECT_FALSE(ch.checkServerCert(true, settings, StringBuffer("localhost"), sp, log));
    // The same code as for a property check without a certificate, but with another log line; the
    // code alone does not tell the two apart.
    EXPECT_EQ(sp.m_connectFailReason, 104u);
    EXPECT_TRUE(hasLine(log, "error: No server certificate is available.")) << log.text();
    EXPECT_TRUE(ch.isSocketInvalid());
    ::close(server);
}

// ---- Live: openssl s_server ----

class ChannelLive : public zvtest::WwwServerTest {};

TEST_F(ChannelLive, WithoutVerificationASelfSignedServerConnects) {
    // The server's chain is self-signed and no root is installed for it, so this connect can
    // succeed only because verification is off in the default settings.
    startServer("self");
    RefPin<Socket2> conn = zvtest::newSocket2();
    _clsTls settings;
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    log.m_verboseLogging = true;
    ASSERT_TRUE(conn->socket2Connect(StringBuffer("localhost"), m_server.port(), true, settings,
                                     10000, sp, log))
        << log.text();
    EXPECT_EQ(conn->getConnectionKind(), Socket2::kKindTls);
    EXPECT_TRUE(hasLine(log, "info: Not verifying server certificate...")) << log.text();
    EXPECT_TRUE(
        hasLine(log, "info: Set the RequireSslCertVerify property to enable verification."));
    EXPECT_TRUE(hasLine(log, "info: SSL/TLS Channel Established."));
    std::string body;
    LogNull quiet;
    // A page is fetched as well, since a finished handshake alone does not show that application
    // data passes in both directions.
    ASSERT_TRUE(zvtest::httpGet(*conn, "localhost", "/page.txt", body, quiet));
    EXPECT_EQ(body, m_page);
}

TEST_F(ChannelLive, AChainThatDoesNotValidateGives106) {
    startServer("self");
    RefPin<Socket2> conn = zvtest::newSocket2();
    _clsTls settings;
    settings.RequireSslCertVerify = true;
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    EXPECT_FALSE(conn->socket2Connect(StringBuffer("localhost"), m_server.port(), true, settings,
                                      10000, sp, log));
    EXPECT_EQ(sp.m_connectFailReason, 106u);
    EXPECT_TRUE(hasLine(log, "error: SSL server certificate verification failed.")) << log.text();
    // The number in brackets depends on the way TLS was started: the implicit connect logs (3),
    // while establishTls on an open connection logs (1), as the resumed-session test expects.
    EXPECT_TRUE(hasLine(log, "error: Server certificate verification failed. (3)"));
}

TEST_F(ChannelLive, AValidChainForAnotherHostGives106AndCloses) {
    // The CN is "localhost", the very host that is asked for, but the certificate also has a
    // dNSName. That rules the CN out, so the name check must fail although the subject looks
    // right.
    ASSERT_TRUE(ChannelPki::get().leaf("elsewhere", "/CN=localhost", "DNS:elsewhere.test"));
    startServer("elsewhere");
    // The root is needed for the chain to validate. Without it the connect would give 106 for the
    // chain, and the host-name check would not be what is tested.
    RootInStore root;
    RefPin<Socket2> conn = zvtest::newSocket2();
    _clsTls settings;
    settings.RequireSslCertVerify = true;
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    log.m_verboseLogging = true;
    EXPECT_FALSE(conn->socket2Connect(StringBuffer("localhost"), m_server.port(), true, settings,
                                      10000, sp, log));
    // The chain itself validates; only the name fails.
    EXPECT_TRUE(hasLine(log, "info: Server certificate is verified.")) << log.text();
    EXPECT_TRUE(hasLine(log, "error: The server certificate does not match the host name."));
    EXPECT_TRUE(hasLine(log, "data: hostname = localhost"));
    // The code is 106 for a bad chain and for a wrong name alike. Only the log lines above tell
    // them apart, which is why this test reads them.
    EXPECT_EQ(sp.m_connectFailReason, 106u);
    EXPECT_TRUE(Socket2TestAccess::tls(*conn).isSocketInvalid());
}

// The local machine's ROOT store is the bundle SSL_CERT_FILE names.
TEST_F(ChannelLive, ARootFromSslCertFileAnchorsTheChain) {
    startServer("server");
    // There is no RootInStore in this test, so the anchor has to come from the file the variable
    // names. The variable is set for the scope only, so that later tests do not see the root.
    zvtest::ScopedEnv bundle("SSL_CERT_FILE", ChannelPki::get().file("root.pem"));
    RefPin<Socket2> conn = zvtest::newSocket2();
    _clsTls settings;
    settings.RequireSslCertVerify = true;
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    ASSERT_TRUE(conn->socket2Connect(StringBuffer("localhost"), m_server.port(), true, settings,
                                     10000, sp, log))
        << log.text();
    std::string body;
    LogNull quiet;
    ASSERT_TRUE(zvtest::httpGet(*conn, "localhost", "/page.txt", body, quiet));
    EXPECT_EQ(body, m_page);
}

TEST_F(ChannelLive, ConvertToTlsOnAConnectionOpenedBefore) {
    startServer("server");
    RefPin<Socket2> conn = zvtest::newSocket2();
    _clsTls settings;
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    log.m_verboseLogging = true;
    RootInStore root;
    settings.RequireSslCertVerify = true;
    // With the TLS argument false this opens plain TCP. RequireSslCertVerify is already on, but
    // there is no certificate to check yet, and the kind stays kKindTcp until establishTls.
    ASSERT_TRUE(conn->socket2Connect(StringBuffer("127.0.0.1"), m_server.port(), false, settings,
                                     10000, sp, log));
    EXPECT_EQ(conn->getConnectionKind(), Socket2::kKindTcp);
    ASSERT_TRUE(conn->establishTls(StringBuffer("localhost"), settings, 10000, sp, log))
        << log.text();
    EXPECT_EQ(conn->getConnectionKind(), Socket2::kKindTls);
    EXPECT_TRUE(hasLine(log, "info: Secure Channel Established.")) << log.text();
    EXPECT_TRUE(hasLine(log, "info: Server certificate is verified."));
    std::string body;
    LogNull quiet;
    ASSERT_TRUE(zvtest::httpGet(*conn, "localhost", "/page.txt", body, quiet));
    EXPECT_EQ(body, m_page);
}

// A session resumed by convertToTls is checked as a full handshake is: made
// with verification off, it is resumed by a call that requires verification,
// and the self-signed chain it remembers is refused (106), as it is by an
// implicit connect; without verification the same session resumes and the
// page comes.
TEST_F(ChannelLive, ConvertToTlsChecksTheChainOfAResumedSession) {
    // The server is held to TLS 1.2, where the session is complete when the handshake ends. In TLS
    // 1.3 the tickets come after the handshake, so a session read straight after the connect might
    // not be resumable.
    startServer("self", {"-tls1_2"});
    // The parameters below hold a plain pointer to this object, so it has to outlive each connect
    // that is given it.
    TlsSessionInfo session;
    _clsTls settings;
    LogNull quiet;
    {
        RefPin<Socket2> first = zvtest::newSocket2();
        SocketParams sp(nullptr);
        ASSERT_TRUE(first->socket2Connect(StringBuffer("localhost"), m_server.port(), true,
                                          settings, 10000, sp, quiet));
        ASSERT_TRUE(first->getTlsSessionInfo(session));
        // The session is already copied out into the variable, so this connection can be closed
        // before the session is used.
        first->closeConnection(true, true, 2000, quiet, nullptr, false);
    }
    {
        RefPin<Socket2> conn = zvtest::newSocket2();
        SocketParams sp(nullptr);
        ASSERT_TRUE(conn->socket2Connect(StringBuffer("127.0.0.1"), m_server.port(), false,
                                         settings, 10000, sp, quiet));
        // Set after the plain TCP connect and before establishTls, the call that does the
        // handshake and so the one that can offer the session.
        sp.m_resumeTlsSession = true;
        sp.m_tlsSessionInfo = &session;
        ASSERT_TRUE(conn->establishTls(StringBuffer("localhost"), settings, 10000, sp, quiet));
        // Without this check a server that had quietly done a full handshake would pass as well,
        // as the page would come all the same.
        EXPECT_TRUE(Socket2TestAccess::tls(*conn).getEngine().isSessionReused());
        std::string body;
        ASSERT_TRUE(zvtest::httpGet(*conn, "localhost", "/page.txt", body, quiet));
        EXPECT_EQ(body, m_page);
    }
    settings.RequireSslCertVerify = true;
    RefPin<Socket2> conn = zvtest::newSocket2();
    SocketParams sp(nullptr);
    ASSERT_TRUE(conn->socket2Connect(StringBuffer("127.0.0.1"), m_server.port(), false, settings,
                                     10000, sp, quiet));
    sp.m_resumeTlsSession = true;
    sp.m_tlsSessionInfo = &session;
    zvtest::RecordingLog log;
    log.m_verboseLogging = true;
    EXPECT_FALSE(conn->establishTls(StringBuffer("localhost"), settings, 10000, sp, log));
    // This line shows that the server took the session, so the refusal that follows is that of a
    // resumed handshake and not of a new one.
    EXPECT_TRUE(hasLine(log, "info: Server will allow for re-using the session.")) << log.text();
    EXPECT_TRUE(hasLine(log, "info: Verifying server certificate...")) << log.text();
    EXPECT_TRUE(hasLine(log, "error: Server certificate verification failed. (1)"));
    EXPECT_EQ(sp.m_connectFailReason, 106u);

    // The implicit connect checks it too (the session is made anew: the
    // server forgets one whose resumption ended in a fatal alert).
    {
        RefPin<Socket2> again = zvtest::newSocket2();
        SocketParams asp(nullptr);
        // The session has to be made with separate settings: "settings" now requires verification,
        // and with it the self-signed chain would be refused before there was a session to save.
        _clsTls off;
        ASSERT_TRUE(again->socket2Connect(StringBuffer("localhost"), m_server.port(), true, off,
                                          10000, asp, quiet));
        // This overwrites the session used above, and the implicit connect below then offers the
        // new one.
        ASSERT_TRUE(again->getTlsSessionInfo(session));
        again->closeConnection(true, true, 2000, quiet, nullptr, false);
    }
    RefPin<Socket2> implicit = zvtest::newSocket2();
    SocketParams isp(nullptr);
    isp.m_resumeTlsSession = true;
    isp.m_tlsSessionInfo = &session;
    zvtest::RecordingLog ilog;
    EXPECT_FALSE(implicit->socket2Connect(StringBuffer("localhost"), m_server.port(), true,
                                          settings, 10000, isp, ilog));
    EXPECT_EQ(isp.m_connectFailReason, 106u) << ilog.text();
}

TEST_F(ChannelLive, TlsThroughAnSshTunnel) {
    startServer("server");
    RefPin<zvtest::FakeSshTransport> transport = zvtest::newTransport();
    RefPin<Socket2> conn = zvtest::newSocket2();
    // The transport is installed before the connect, so that socket2Connect finds it and opens its
    // connection through the tunnel and not by a socket of its own.
    zvtest::install(*conn, transport.get(), -1);
    RootInStore root;
    _clsTls settings;
    settings.RequireSslCertVerify = true;
    SocketParams sp(nullptr);
    zvtest::RecordingLog log;
    // The TLS peer is named by address here, so the check has to be met by the certificate's
    // iPAddress entry for 127.0.0.1.
    ASSERT_TRUE(conn->socket2Connect(StringBuffer("127.0.0.1"), m_server.port(), true, settings,
                                     10000, sp, log))
        << log.text();
    EXPECT_EQ(conn->getConnectionKind(), Socket2::kKindTls);
    EXPECT_TRUE(hasLine(log, "info: Secure Channel through SSH Established.")) << log.text();
    // The tunnel has to stay attached after the handshake: TLS runs on top of it and does not
    // replace it.
    EXPECT_TRUE(conn->getSshTransport());
    std::string body;
    LogNull quiet;
    ASSERT_TRUE(zvtest::httpGet(*conn, "127.0.0.1", "/page.txt", body, quiet));
    EXPECT_EQ(body, m_page);
}

// s_server in its echo mode answers a close_notify with its own.
TEST_F(ChannelLive, ShutdownSendsAndReadsCloseNotify) {
    ChannelPki& pki = ChannelPki::get();
    // "timeout 60" ends the process if the test does not, and "-naccept 1" makes it serve a single
    // connection. None of the web-server options is given, so s_server keeps to its plain mode and
    // no page can be fetched in this test.
    ASSERT_TRUE(m_server.startListening(
        {"timeout", "60", "openssl", "s_server", "-accept", "127.0.0.1:{port}", "-cert",
         pki.file("server.pem"), "-key", pki.file("server.key"), "-quiet", "-naccept", "1"}));
    RefPin<Socket2> conn = zvtest::newSocket2();
    _clsTls settings;
    SocketParams sp(nullptr);
    LogNull quiet;
    ASSERT_TRUE(conn->socket2Connect(StringBuffer("localhost"), m_server.port(), true, settings,
                                     10000, sp, quiet));
    SChannelZavora& ch = Socket2TestAccess::tls(*conn);
    zvtest::RecordingLog log;
    log.m_verboseLogging = true;
    // Without halfClose the endpoint stays for the caller.
    EXPECT_TRUE(ch.shutdownChannel(false, true, 5000, log, nullptr)) << log.text();
    EXPECT_TRUE(hasLine(log, "info: sending close notify...")) << log.text();
    EXPECT_TRUE(hasLine(log, "info: reading SSL/TLS close notify..."));
    EXPECT_FALSE(hasLine(log, "error: Failed to send SSL/TLS close notify."));
    // The log line above only says that a read was begun. The engine's flag shows that the peer's
    // alert really arrived.
    EXPECT_TRUE(ch.getEngine().peerCloseNotify());
    EXPECT_FALSE(ch.isSocketInvalid());
    // With it the endpoint is closed too.
    EXPECT_TRUE(ch.shutdownChannel(true, true, 5000, log, nullptr));
    EXPECT_TRUE(ch.isSocketInvalid());
    // An endpoint without a socket handle: success at once.
    zvtest::RecordingLog after;
    EXPECT_TRUE(ch.shutdownChannel(true, true, 5000, after, nullptr));
}

// A peer that completes the handshake and then never answers.
TEST_F(ChannelLive, ShutdownWithASilentPeerFailsAfterTheWaitAndStillCloses) {
    ChannelPki& pki = ChannelPki::get();
    // The script takes the port, the certificate and the key as arguments 1 to 3. Its sleep of 30
    // s keeps the socket open with nobody reading it, so the client sees neither an alert nor an
    // end of stream during its wait.
    const std::string script = m_dir.write(
        "silent.py",
        "import socket, ssl, sys, time\n"
        "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
        "ctx.load_cert_chain(sys.argv[2], sys.argv[3])\n"
        "ls = socket.socket(); ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
        "ls.bind(('127.0.0.1', int(sys.argv[1]))); ls.listen(1)\n"
        "c, _ = ls.accept()\n"
        "s = ctx.wrap_socket(c, server_side=True)\n"
        "time.sleep(30)\n");
    ASSERT_TRUE(m_server.startListening({"timeout", "40", "/usr/bin/python3", script, "{port}",
                                         pki.file("server.pem"), pki.file("server.key")}));
    RefPin<Socket2> conn = zvtest::newSocket2();
    _clsTls settings;
    SocketParams sp(nullptr);
    LogNull quiet;
    ASSERT_TRUE(conn->socket2Connect(StringBuffer("localhost"), m_server.port(), true, settings,
                                     10000, sp, quiet));
    SChannelZavora& ch = Socket2TestAccess::tls(*conn);
    zvtest::RecordingLog log;
    log.m_verboseLogging = true;
    const auto start = std::chrono::steady_clock::now();
    // The wait is 500 ms. The result is false because no answer came, even though the log calls
    // that common and not an error; callers must not take false to mean that the socket is still
    // open.
    EXPECT_FALSE(ch.shutdownChannel(true, true, 500, log, nullptr));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    // The lower bound leaves 100 ms of slack below the 500 ms wait and shows that the call did
    // wait. The upper one is far below the script's 30 s, so a call that waited for the peer to go
    // away would fail.
    EXPECT_GE(ms, 400);
    EXPECT_LT(ms, 5000);
    EXPECT_TRUE(hasLine(
        log, "info: Did not receive SSL/TLS close notify (this is common and not an error)."))
        << log.text();
    EXPECT_TRUE(ch.isSocketInvalid());
}

// RFC 5246 7.2.1, RFC 8446 6.1: a peer that closes first (python's ssl,
// close_notify_peer.py) gets our close_notify in answer when the connection
// object closes without starting the exchange itself, or when a read past
// the peer's close_notify closes the connection; a quick close sends
// nothing more and does not wait for the peer.
TEST_F(ChannelLive, ThePeersCloseNotifyIsAnsweredUnlessTheCloseIsQuick) {
    ChannelPki& pki = ChannelPki::get();
    enum class Close { AfterTheAlert, ReadPastTheAlert, Quick };
    struct Case {
        const char* name;
        bool tls13;
        Close close;
        // The text the peer writes to its output file: "close_notify" if our alert reached it,
        // "closed" if the connection ended without one.
        const char* said;  // what the peer saw
    };
    const std::vector<Case> cases = {
        {"close after the alert", false, Close::AfterTheAlert, "close_notify\n"},
        {"close after the alert, TLS 1.3", true, Close::AfterTheAlert, "close_notify\n"},
        {"a read past the alert", false, Close::ReadPastTheAlert, "close_notify\n"},
        {"quick close", false, Close::Quick, "closed\n"},
        {"quick close, TLS 1.3", true, Close::Quick, "closed\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one output file. It is removed before each peer starts, since the text
        // of the case before would otherwise be read as this one's.
        const std::string out = m_dir.file("peer.out");
        (void)std::remove(out.c_str());
        zvtest::PeerProcess peer;
        ASSERT_TRUE(peer.startListening(
            {"timeout", "40", "/usr/bin/python3",
             zvtest::sourceDir() + "/tests/net/tls/close_notify_peer.py", "server", "{port}", out,
             c.tls13 ? "1.3" : "1.2", pki.file("server.pem"), pki.file("server.key")}));
        RefPin<Socket2> conn = zvtest::newSocket2();
        _clsTls settings;
        SocketParams sp(nullptr);
        zvtest::RecordingLog log;
        // The version is steered from both ends: the peer is started for just one, and the client
        // takes up TLS 1.3 only with this option, which is read from the log object and so must be
        // set before the connect.
        if (c.tls13) {
            log.m_uncommonOptions.setString("EnableTls13");
        }
        ASSERT_TRUE(conn->socket2Connect(StringBuffer("localhost"), peer.port(), true, settings,
                                         10000, sp, log))
            << log.text();
        // "hello", then the peer's close_notify ends the stream.
        DataBuffer got;
        SocketParams rsp(nullptr);
        // The data and the alert may come in one read or in several, so the loop runs until the
        // flag is set. The limit of 10 keeps a peer that sends no alert from holding the test for
        // ever.
        for (int i = 0; i < 10 && !rsp.m_receivedCloseNotify; ++i) {
            ASSERT_TRUE(conn->receiveOnce(got, 65536, 10000, rsp, log)) << log.text();
        }
        ASSERT_TRUE(rsp.m_receivedCloseNotify);
        EXPECT_EQ(zvtest::str(got), "hello");
        // The clock starts after the reads, so that the time measured is that of the close alone.
        const auto start = std::chrono::steady_clock::now();
        if (c.close == Close::ReadPastTheAlert) {
            SocketParams again(nullptr);
            // New parameters are used because the flags in rsp are already set. This read finds no
            // data, must fail, and must itself answer the alert and close the socket;
            // closeConnection is not called in this case.
            EXPECT_FALSE(conn->receiveOnce(got, 65536, 10000, again, log));
            EXPECT_TRUE(again.m_connectionClosed);
            EXPECT_TRUE(conn->isSocketInvalid());
        } else {
            // The last argument asks for the quick close. The 5000 ms limit is above the 2000 ms
            // allowed below, so a quick close that waited up to its limit would be noticed too.
            conn->closeConnection(true, false, 5000, log, nullptr, c.close == Close::Quick);
        }
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
        // The peer is another process and writes its verdict in its own time, so the file is
        // waited for and not just read once.
        const std::string said = zvtest::TempDir::readOnceWritten(out);
        EXPECT_EQ(said, c.said) << log.text();
        if (c.close == Close::Quick) {
            // The peer waits 10 s for an answer: a close that drained the
            // connection would have waited for it.
            EXPECT_LT(ms, 2000);
        }
    }
}

// ---- Live: nginx ----

// nginx serving dir/www over TLS 1.2 and 1.3 on 127.0.0.1 and ::1 with the
// PKI's server chain; `http` and `server` are lines added to those blocks.
bool startChannelNginx(const zvtest::OpenDir& dir, zvtest::PeerProcess& nginx, uint16_t& port,
                       const std::string& http, const std::string& server) {
    ChannelPki& pki = ChannelPki::get();
    // The results of both calls are not looked at: if a directory is missing, it shows later, when
    // nginx or the fetch fails. The modes leave room for an nginx worker that runs as another
    // user.
    mkdir(dir.file("www").c_str(), 0755);
    mkdir(dir.file("tmp").c_str(), 0777);
    const std::string d = dir.path();
    // startDaemon hands the lambda a port and gets back the command to run. The whole
    // configuration is written anew from that port in each call, so the file and the port tried
    // cannot drift apart.
    const bool started = zvtest::startDaemon(
        nginx,
        [&](uint16_t p) {
            const std::string ps = std::to_string(p);
            // The head leaves its http block open, and the two closing braces at the end are for
            // the server and the http block. Text in "http" therefore lands before the server
            // block, and text in "server" inside it.
            std::string conf = zvtest::nginxConfigHead(d) + http;
            conf += " types { application/octet-stream bin; }\n server {\n";
            conf += "  listen 127.0.0.1:" + ps + " ssl;\n  listen [::1]:" + ps + " ssl;\n";
            conf += "  ssl_certificate " + pki.file("server-chain.pem") + ";\n";
            conf += "  ssl_certificate_key " + pki.file("server.key") + ";\n";
            conf += "  ssl_protocols TLSv1.2 TLSv1.3;\n  root " + d + "/www;\n" + server;
            conf += " }\n}\n";
            dir.write("nginx.conf", conf);
            return zvtest::nginxArgv(d);
        },
        port);
    // The EXPECT prints nginx's error log but does not end the test; the caller has to ASSERT the
    // returned value for that.
    EXPECT_TRUE(started) << zvtest::TempDir::read(dir.file("nginx.err"));
    return started;
}

class ChannelNginx : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so the tests may rely on a started
        // nginx and on m_file.
        if (access("/usr/sbin/nginx", X_OK) != 0) {
            GTEST_SKIP() << "nginx is not installed";
        }
        ASSERT_TRUE(ChannelPki::get().ok);
        ASSERT_TRUE(startChannelNginx(m_dir, m_nginx, m_port, " access_log off;\n", ""));
        // 5 * 1048576 is 5,242,880 bytes. A TLS record carries at most 16,384 bytes of plaintext,
        // so a fetch spans at least 320 records. Random bytes make lost, repeated or swapped
        // records show up in the comparison.
        const zvtest::Bytes bytes = zvtest::randomBytes(5 * 1048576, 48);
        m_file.assign(bytes.begin(), bytes.end());
        m_dir.write("www/five.bin", m_file);
        chmod(m_dir.file("www/five.bin").c_str(), 0644);
    }

    // The order matters: members are destroyed in reverse, so m_nginx goes before the directory it
    // serves from.
    zvtest::OpenDir m_dir;
    zvtest::PeerProcess m_nginx;
    uint16_t m_port = 0;
    std::string m_file;
};

TEST_F(ChannelNginx, FetchesFiveMebibytesOverTls12AndTls13ByNameAndAddress) {
    struct Row {
        const char* host;
        const char* options;  // the log's uncommon options
        int versionCode;
        const char* version;
    };
    // The version code is 0 in each row, so the version is decided by the option alone: TLS 1.2
    // without EnableTls13 and TLS 1.3 with it, from a server that offers both. "[::1]" keeps its
    // brackets for the connect, the certificate check and the request.
    const Row rows[] = {
        {"localhost", "", 0, "TLS 1.2"},
        {"127.0.0.1", "", 0, "TLS 1.2"},
        {"[::1]", "", 0, "TLS 1.2"},
        {"localhost", "EnableTls13", 0, "TLS 1.3"},
        {"127.0.0.1", "EnableTls13", 0, "TLS 1.3"},
        {"[::1]", "EnableTls13", 0, "TLS 1.3"},
    };
    RootInStore root;
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.host) + " " + r.version);
        RefPin<Socket2> conn = zvtest::newSocket2();
        _clsTls settings;
        settings.RequireSslCertVerify = true;
        settings.allowedTlsVersions = r.versionCode;
        SocketParams sp(nullptr);
        zvtest::RecordingLog log;
        log.m_uncommonOptions.setString(r.options);
        ASSERT_TRUE(
            conn->socket2Connect(StringBuffer(r.host), m_port, true, settings, 10000, sp, log))
            << log.text();
        EXPECT_STREQ(Socket2TestAccess::tls(*conn).getEngine().getVersionName(), r.version);
        std::string body;
        LogNull quiet;
        ASSERT_TRUE(zvtest::httpGet(*conn, r.host, "/five.bin", body, quiet));
        // The comparison is made inside EXPECT_TRUE so that a failure prints just the size
        // received and not two texts of five mebibytes.
        EXPECT_TRUE(body == m_file) << body.size();
        conn->closeConnection(true, true, 2000, quiet, nullptr, false);
    }
}

TEST_F(ChannelNginx, RemoteServerCertsGoToARepository) {
    ChannelPki& pki = ChannelPki::get();
    RefPin<Socket2> conn = zvtest::newSocket2();
    _clsTls settings;
    SocketParams sp(nullptr);
    LogNull quiet;
    zvtest::RecordingLog log;
    log.m_verboseLogging = true;
    // Not a TLS connection yet.
    EXPECT_EQ(conn->getRemoteServerCerts(nullptr, log), nullptr);
    EXPECT_TRUE(hasLine(log, "error: Connection is not SSL/TLS.")) << log.text();
    ASSERT_TRUE(
        conn->socket2Connect(StringBuffer("localhost"), m_port, true, settings, 10000, sp, quiet));

    RefPin<SystemCerts> repo(SystemCerts::createNew());
    ASSERT_TRUE(repo);
    RefPin<ZavoraX509> intermediate(pki.load("int"));
    RefPin<ZavoraX509> leaf(pki.load("server"));
    ASSERT_TRUE(intermediate && leaf);
    StringBuffer intKeyId;
    StringBuffer leafKeyId;
    ASSERT_TRUE(intermediate->getSubjectKeyIdentifier(intKeyId, quiet));
    ASSERT_TRUE(leaf->getSubjectKeyIdentifier(leafKeyId, quiet));
    // The repository must not hold the intermediate yet, or finding it afterwards would not show
    // that the call added it.
    EXPECT_EQ(repo->repository().crpFindBySubjectKeyId(intKeyId.getString(), quiet), nullptr);

    // Without a repository nothing is added; the leaf comes back either way.
    Certificate* got = conn->getRemoteServerCerts(nullptr, quiet);
    ASSERT_NE(got, nullptr);
    Certificate* again = conn->getRemoteServerCerts(repo.get(), quiet);
    EXPECT_EQ(again, got);
    XString subject;
    ASSERT_TRUE(got->getSubjectDN(subject, quiet));
    EXPECT_STREQ(subject.getUtf8(), "CN=localhost");
    // nginx sent the leaf and the intermediate: both are in the repository.
    EXPECT_NE(repo->repository().crpFindBySubjectKeyId(intKeyId.getString(), quiet), nullptr);
    EXPECT_NE(repo->repository().crpFindBySubjectKeyId(leafKeyId.getString(), quiet), nullptr);
}

// nginx asking for an optional client certificate (ssl_verify_client
// optional): the client answers without one and the file comes; nginx's
// access log shows the version and NONE for $ssl_client_verify.
TEST(ChannelNginxClientCert, OptionalRequestIsAnsweredWithoutACertificate) {
    if (access("/usr/sbin/nginx", X_OK) != 0) {
        GTEST_SKIP() << "nginx is not installed";
    }
    ChannelPki& pki = ChannelPki::get();
    ASSERT_TRUE(pki.ok);
    // The directory is declared before the process so that it is destroyed after it.
    zvtest::OpenDir dir;
    zvtest::PeerProcess nginx;
    uint16_t port = 0;
    const std::string accessLog = dir.file("access.log");
    // nginx needs ssl_client_certificate to be set when it asks for client certificates. The root
    // is given there, though no certificate comes to be checked against it.
    ASSERT_TRUE(startChannelNginx(
        dir, nginx, port,
        " log_format verify '$ssl_protocol $ssl_client_verify $request_uri';\n access_log " +
            accessLog + " verify;\n",
        "  ssl_verify_client optional;\n  ssl_client_certificate " + pki.file("root.pem") + ";\n"));
    const std::string file = "a small file over a connection asked for a certificate\n";
    dir.write("www/small.bin", file);
    chmod(dir.file("www/small.bin").c_str(), 0644);
    struct Row {
        const char* options;  // the log's uncommon options
        const char* version;
        const char* logged;
    };
    // The query string differs per row because both requests go to one access log. It keeps the
    // line of the first row from satisfying the second.
    const Row rows[] = {
        {"EnableTls13", "TLS 1.3", "TLSv1.3 NONE /small.bin?tls13"},
        {"", "TLS 1.2", "TLSv1.2 NONE /small.bin?tls12"},
    };
    RootInStore root;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.version);
        RefPin<Socket2> conn = zvtest::newSocket2();
        _clsTls settings;
        settings.RequireSslCertVerify = true;
        SocketParams sp(nullptr);
        zvtest::RecordingLog log;
        log.m_uncommonOptions.setString(r.options);
        ASSERT_TRUE(
            conn->socket2Connect(StringBuffer("localhost"), port, true, settings, 10000, sp, log))
            << log.text();
        EXPECT_STREQ(Socket2TestAccess::tls(*conn).getEngine().getVersionName(), r.version);
        EXPECT_TRUE(hasLine(log, "info: Dequeued CertificateRequest message.")) << log.text();
        EXPECT_TRUE(hasLine(log, "info: Sending 0-length certificate (this is normal)."));
        std::string body;
        LogNull quiet;
        // The query is cut from the expected log line: from "TLSv1.3 NONE /small.bin?tls13" this
        // takes "?tls13", so the request is for "/small.bin?tls13" and request and expectation
        // cannot differ. nginx serves the same file whatever the query.
        const std::string query = std::string(r.logged).substr(std::string(r.logged).find('?'));
        ASSERT_TRUE(zvtest::httpGet(*conn, "localhost", "/small.bin" + query, body, quiet));
        EXPECT_EQ(body, file);
        conn->closeConnection(true, true, 2000, quiet, nullptr, false);
        // nginx writes the line when the request ends; it may come a moment
        // after the reply.
        bool logged = false;
        // At most 50 tries with 40 ms between them, about 2 s in all; the loop ends as soon as the
        // line is found.
        for (int i = 0; i < 50 && !logged; ++i) {
            logged = zvtest::TempDir::read(accessLog).find(r.logged) != std::string::npos;
            if (!logged) {
                std::this_thread::sleep_for(std::chrono::milliseconds(40));
            }
        }
        EXPECT_TRUE(logged) << zvtest::TempDir::read(accessLog);
    }
}

}  // namespace
}  // namespace zavora
