// A host given as an address text is checked for the address the connection
// reaches: the certificate host check and the connect read the text once,
// as the system's resolver reads it (readHostAddress: a leading zero makes a
// dotted part octal, "0x" hexadecimal, fewer than four parts fill the rest).
// A table through the host check, each text beside the address getaddrinfo
// gives for it and openssl's verdict (openssl reads a leading zero as
// decimal and no other form); then live, openssl s_server on 127.0.0.1 and a
// connection with verification required: a leaf for 177.0.0.1 is refused at
// "0177.0.0.1", which reaches 127.0.0.1, and a leaf for 127.0.0.1 is taken
// there, at its octal and its hexadecimal text, with no server_name sent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/stat.h>

#include <string>

#include "core/io/SocketParams.h"
#include "core/log/LogNull.h"
#include "net/conn/ConnTestUtil.h"
#include "net/conn/Socket2.h"
#include "net/socket/clsTls.h"
#include "net/tls/TlsChannelTestUtil.h"
#include "net/tls/TlsHostName.h"
#include "pki/winsys/SysServices.h"
#include "pki/x509/ZavoraX509.h"
#include "support/Peer.h"
#include "support/RecordingLog.h"

namespace zavora {
namespace {

using zvtest::ChannelPki;
using zvtest::hasLine;

// The address getaddrinfo (AI_NUMERICHOST) reads from an IPv4 text; "" when
// it reads none.
std::string resolverAddress(const std::string& text) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_flags = AI_NUMERICHOST;
    addrinfo* list = nullptr;
    if (getaddrinfo(text.c_str(), nullptr, &hints, &list) != 0) {
        return "";
    }
    char out[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr, out, sizeof(out));
    freeaddrinfo(list);
    return out;
}

bool makeLeaves() {
    return ChannelPki::get().ok && ChannelPki::get().leaf("ip177", "/CN=ip177", "IP:177.0.0.1");
}

TEST(TlsHostAddress, AnAddressTextIsCheckedForTheAddressItReaches) {
    ASSERT_TRUE(makeLeaves());
    struct Row {
        const char* cert;  // "ip177": IP:177.0.0.1; "server": IP:127.0.0.1 (and ::1)
        const char* host;
        const char* reaches;
        bool match;
        bool opensslAgrees;
    };
    const Row rows[] = {
        {"ip177", "177.0.0.1", "177.0.0.1", true, true},
        {"ip177", "0177.0.0.1", "127.0.0.1", false, false},
        {"ip177", "0261.0.0.1", "177.0.0.1", true, false},
        {"ip177", "0xb1.0.0.1", "177.0.0.1", true, false},
        {"ip177", "177.1", "177.0.0.1", true, false},
        {"ip177", "2969567233", "177.0.0.1", true, false},
        {"server", "127.0.0.1", "127.0.0.1", true, true},
        {"server", "0177.0.0.1", "127.0.0.1", true, false},
        {"server", "127.000.000.001", "127.0.0.1", true, true},
        {"server", "0x7f.0.0.1", "127.0.0.1", true, false},
        {"server", "127.1", "127.0.0.1", true, false},
        {"server", "127.0.0.010", "127.0.0.8", false, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.cert) + " " + r.host);
        EXPECT_EQ(resolverAddress(r.host), r.reaches);
        RefPin<ZavoraX509> cert(ChannelPki::get().load(r.cert));
        ASSERT_TRUE(cert);
        LogNull quiet;
        EXPECT_EQ(tlsCertMatchesHostName(*cert, r.host, quiet), r.match);
        EXPECT_EQ(zvtest::opensslAcceptsHost(r.cert, r.host, true) == r.match, r.opensslAgrees);
    }
}

// RFC 6066 3: the server_name carries host names, never an address. What
// the connect reads as an address is sent as none, whatever its spelling.
TEST(TlsHostAddress, NoServerNameForAnyAddressText) {
    struct Row {
        const char* host;
        const char* sni;  // nullptr: no server_name
    };
    const Row rows[] = {
        {"example.com", "example.com"},
        {" example.com ", "example.com"},
        {"a.0x7f", "a.0x7f"},
        {"127.0.0.1", nullptr},
        {"0177.0.0.1", nullptr},
        {"0x7f.0.0.1", nullptr},
        {"0x7f.1", nullptr},
        {"2130706433", nullptr},
        {"::1", nullptr},
        {"[::1]", nullptr},
        {"[fe80::1]", nullptr},
        {"1.2.3.4.5", nullptr},
        {"localhost", nullptr},
        {"LocalHost", nullptr},
        {"", nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.host);
        StringBuffer sni;
        EXPECT_EQ(tlsSniForHost(r.host, sni), r.sni != nullptr);
        EXPECT_STREQ(sni.getString(), r.sni != nullptr ? r.sni : "");
    }
}

// openssl s_server -WWW on 127.0.0.1 with a leaf of the test PKI, and the
// test root in the current user's ROOT store.
class HostAddressLive : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(makeLeaves());
        winsys::setCurrentUserRootPath(ChannelPki::get().file("root.pem").c_str());
        mkdir(m_dir.file("www").c_str(), 0755);
        m_dir.write("www/page.txt", "the page");
    }
    void TearDown() override { winsys::setCurrentUserRootPath(""); }

    void startServer(const std::string& name) {
        ChannelPki& pki = ChannelPki::get();
        const std::string cmd = "cd '" + m_dir.file("www") +
                                "' && exec timeout 60 openssl s_server -accept 127.0.0.1:{port} "
                                "-cert " +
                                pki.file(name + ".pem") + " -key " + pki.file(name + ".key") +
                                " -cert_chain " + pki.file("int.pem") + " -WWW -quiet";
        ASSERT_TRUE(m_server.startListening({"sh", "-c", cmd}));
    }

    // Connects with TLS and verification required to host at the server's
    // port; true when the channel was established.
    bool connect(const std::string& host, RefPin<Socket2>& conn, SocketParams& sp,
                 zvtest::RecordingLog& log) {
        conn = zvtest::newSocket2();
        log.m_verboseLogging = true;
        _clsTls settings;
        settings.RequireSslCertVerify = true;
        return conn->socket2Connect(StringBuffer(host.c_str()), m_server.port(), true, settings,
                                    10000, sp, log);
    }

    zvtest::TempDir m_dir;
    zvtest::PeerProcess m_server;
};

TEST_F(HostAddressLive, ALeafForTheDecimalReadingIsRefusedAtTheOctalAddress) {
    startServer("ip177");
    for (const char* host : {"0177.0.0.1", "127.0.0.1"}) {
        SCOPED_TRACE(host);
        RefPin<Socket2> conn;
        SocketParams sp(nullptr);
        zvtest::RecordingLog log;
        EXPECT_FALSE(connect(host, conn, sp, log));
        // The connection reached the server on 127.0.0.1 and its chain
        // validated; the address does not match.
        EXPECT_TRUE(hasLine(log, "info: Server certificate is verified.")) << log.text();
        EXPECT_TRUE(hasLine(log, "error: The server certificate does not match the host name."))
            << log.text();
        EXPECT_TRUE(hasLine(log, std::string("data: hostname = ") + host)) << log.text();
        EXPECT_EQ(sp.m_connectFailReason, 106u);
    }
}

TEST_F(HostAddressLive, ALeafForTheAddressReachedIsTakenAtItsOctalAndHexTexts) {
    startServer("server");
    for (const char* host : {"0177.0.0.1", "0x7f.0.0.1"}) {
        SCOPED_TRACE(host);
        RefPin<Socket2> conn;
        SocketParams sp(nullptr);
        zvtest::RecordingLog log;
        ASSERT_TRUE(connect(host, conn, sp, log)) << log.text();
        // An address is never sent as the server_name (RFC 6066 3).
        EXPECT_EQ(log.text().find("sniHostname"), std::string::npos) << log.text();
        std::string body;
        LogNull quiet;
        ASSERT_TRUE(zvtest::httpGet(*conn, "127.0.0.1", "/page.txt", body, quiet));
        EXPECT_EQ(body, "the page");
    }
}

}  // namespace
}  // namespace zavora
